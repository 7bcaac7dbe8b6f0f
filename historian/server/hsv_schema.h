// hsv_schema.h: the schema table ct/dbschema.ct: by schema name, the columns and indexes of the
// tables that clients may ask the historian to create (SCHM), among them the operator-event table
// that OPER fills. Read once at start-up into a list; the CREATE TABLE and CREATE INDEX statements
// of a table are built from its schema.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HSOPEN;
struct KVCM_FILE;

// Field roles: the names by which OPER requests name their values.
enum {
  HSV_ROLE_DATA = 0,
  HSV_ROLE_TIME = 1,
  HSV_ROLE_SAMPLE = 2,
  HSV_ROLE_BATCH = 3,
  HSV_ROLE_OPERNAME = 4,
  HSV_ROLE_TMSTAMP = 5,
  HSV_ROLE_EVNTYPE = 6,
  HSV_ROLE_EVNTMSG = 7,
  HSV_ROLE_TAGNAME = 8,
  HSV_ROLE_VALUE = 9,
  HSV_ROLE_OLDVALUE = 10,
  HSV_ROLE_CLIENT = 11,
  HSV_ROLE_LAST = 11,
};

// Record sizes of the file.
enum {
  HSV_SCH_HDR = 24,       // schema header: char[20] name, u32 maximum record count
  HSV_SCH_FIELD = 62,     // field record
  HSV_SCH_IDXHDR = 20,    // header of an index table: the schema name
  HSV_SCH_INDEX = 260,    // index record
  HSV_SCH_TAGLOG = 52,    // tag-log record
};

// One field record (62 bytes in the file): i16 role, char[33] column, char[18] type, char[9]
// dimension. The texts are terminated here.
struct HSV_FIELD {
  int16_t role;
  char column[34];
  char type[19];
  char dim[10];           // empty: none
};

// One index record (260 bytes): char[256] column list ('+' or ',' between the columns), u16
// number, u16 unique flag.
struct HSV_INDEX {
  char columns[257];
  uint16_t number;
  uint16_t unique;
};

struct HSV_SCHEMA {
  char name[21];
  uint32_t max_records;
  std::vector<HSV_FIELD> fields;
  std::vector<HSV_INDEX> indexes;
  HSV_SCHEMA* next;
};

// The schemas, newest first.
extern HSV_SCHEMA* hsv_schemas;

// The name of a field role (DATA ... CLIENT), null for another number.
const char* hsv_role_name(int role);
// Decodes a 62-byte field record and a 260-byte index record.
void hsv_field_decode(const uint8_t* rec, HSV_FIELD* out);
void hsv_index_decode(const uint8_t* rec, HSV_INDEX* out);

// Shows S_LOADING for ct/dbschema.ct and loads it from the Kvapp directory (a missing file leaves
// the list empty). Format errors are fatal; a schema with a bad field is reported and left out.
// Returns a CT result code (0).
int hsv_load_schemas();
// Every record of the selected table of a CT file (the configuration table's loader reads its
// tables with it too). Records are read one by one, so a count that the file does not hold fails
// before much is allocated. 0, or -1 when a record cannot be read.
int hsv_ct_records(KVCM_FILE* f, std::vector<uint8_t>* out);
// The first schema whose name equals the given one without case, or null.
HSV_SCHEMA* hsv_find_schema(const char* name);
void hsv_free_schemas();

// The statements that create the table from the schema: CREATE TABLE first, then one CREATE INDEX
// per index, with the index names in *index_names.
std::string hsv_create_table_sql(const HSV_SCHEMA* sch, const char* table);
std::vector<std::string> hsv_create_index_sql(const HSV_SCHEMA* sch, const char* table,
                                              std::vector<std::string>* index_names);

// Creates the table from the schema on the client session's database session: 0; -1 when the
// database refused (the error block is built, what was made is dropped again); HSSCHNOMATCH (25)
// when there is no such schema; HSNDXEXISTS (24, the error block built) when an index name of the
// new table is used already (two table names that agree in their first 15 characters): then
// nothing is created or dropped.
int hsv_create_table(HSOPEN* s, const char* schema, const char* table);
