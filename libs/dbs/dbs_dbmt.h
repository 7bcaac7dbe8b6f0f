// dbs_dbmt.h: name-id tables: a table with an integer id column and a text name column in which
// every name gets a unique number the first time it is used. A handle per table makes sure the
// table and its id counter exist, finds or adds names, looks names up by id and ids by name,
// deletes all entries and closes its cached statements. Ids come from the serial id whose table
// reference is the handle's serial-id table reference and whose key reference is the table's name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbs_session.h"
#include "dbs_table.h"

struct DBS_DBMT {
  char* table;                  // stored behind the record
  const DBS_TBLDEF* def;        // not owned
  const DBS_FIELD* id_field;    // fields of the definition
  const DBS_FIELD* name_field;
  int16_t keep;                 // 1: lookup statements stay prepared between lookups
  char sid_table[32];           // serial-id table reference, "DBMT_SID_TBL" at creation
};

DBS_DBMT* dbs_new_dbmt(const char* table, const DBS_TBLDEF* def, const char* id_col, const char* name_col);
void dbs_free_dbmt(DBS_DBMT* h);
// Checks the table (creating it with its indexes when missing) and creates its counter. 0 / -1.
int dbs_setup_dbmt(DBS_SESSION* s, DBS_DBMT* h);
// The name's id, adding the name under a newly reserved id when it is not there; -1 on failure.
// The name is trimmed in place.
int dbs_add_name_dbmt(DBS_SESSION* s, DBS_DBMT* h, char* name);
// The name's id, 0 when it is absent (error -38) or null, -1 on failure. Trimmed in place.
int dbs_fetch_id_dbmt(DBS_SESSION* s, DBS_DBMT* h, char* name);
// The id's name into out (size bytes with the NUL): 0, or -1 when there is none (error -37) or the
// query failed.
int dbs_fetch_name_dbmt(DBS_SESSION* s, DBS_DBMT* h, long id, char* out, size_t size);
// Deletes every entry and sets the counter back to 0 (creating it when missing). 0 / -1.
int dbs_delete_dbmt(DBS_SESSION* s, DBS_DBMT* h);
// Closes and frees the handle's cached statements in the session. 0 / -1.
int dbs_close_dbmt(DBS_SESSION* s, DBS_DBMT* h);
