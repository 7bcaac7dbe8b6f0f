// dbs_table.h: portable table definitions and the SQL built from them: create a table with its
// indexes, a numbered temporary table, pack, drop, check an existing table against a definition,
// bring it into line (by ALTER TABLE or by copying it through a temporary table), copy rows
// between tables, and column lists and INSERT texts.
//
// The SQL types depend on the session's server kind; a probe table "hdttypes" tells how the server
// reports each type. Every table, column and index name is checked to be an identifier (letters,
// digits, '_', '$', '#', at most 30 characters, not starting with a digit) before any SQL is sent;
// values always travel as bound parameters.
//
// Definitions made by dbs_new_tbldef belong to the library and are freed by dbs_free_tbldef.
// A task may also keep its definitions as constant records of the same form: the library reads
// them and never changes or frees them (dbs_free_tbldef, dbs_set_field and dbs_set_index leave a
// definition alone that dbs_new_tbldef did not make).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbs_cursor.h"
#include "dbs_da.h"
#include "dbs_session.h"

// Field types.
enum {
  DBS_FT_SMALLINT = 1,
  DBS_FT_FLOAT = 2,
  DBS_FT_CHAR = 3,
  DBS_FT_INT = 4,
  DBS_FT_DATE = 5,
};

// Type codes of column buffers (the descriptor's third word).
enum { DBS_CODE_TEXT = 50, DBS_CODE_NUMBER = 51, DBS_CODE_DATE = 52 };

enum { DBS_NDX_UNIQUE = 1 };

struct DBS_FIELD {
  int16_t type;       // DBS_FT_*
  int16_t length;     // char: the declared length; other types: the type's length
  const char* name;
  uint32_t reserved;  // the library's: bit 0 marks a name it copied
};

struct DBS_INDEX {
  const char* suffix;      // the index is named table + suffix
  int16_t nfields;
  const int16_t* fields;   // positions in the field array
  int16_t flags;           // DBS_NDX_UNIQUE
  uint32_t reserved;       // the library's: bit 0 suffix copied, bit 1 numbers copied
};

struct DBS_TBLDEF {
  int16_t nfields;
  int16_t nindexes;
  DBS_FIELD* fields;
  DBS_INDEX* indexes;      // null when there are none
  uint32_t owner;          // DBS_TBLDEF_OWNED for a definition of dbs_new_tbldef; 0 in constant records
};
constexpr uint32_t DBS_TBLDEF_OWNED = 0x54424C44u;

// The SQL type of a field type on a server kind.
struct DBS_TYPEREC {
  const char* sql;  // SQL type name
  int16_t kind;     // value type of its column buffer (HS_T_*)
  int16_t code;     // DBS_CODE_*
  int16_t length;   // bytes per value; 0: the field's own length (char)
};

// ---- definitions ----
DBS_TBLDEF* dbs_new_tbldef(int nfields, int nindexes);
void dbs_free_tbldef(DBS_TBLDEF* def);
// Field i (the array grows to i + 1 when needed): char keeps the length, other types take their
// standard length. -1 with DBE_BAD_FLDTYPE for a type outside 1 to 5.
int dbs_set_field(DBS_TBLDEF* def, int i, const char* name, int type, int length);
int dbs_set_index(DBS_TBLDEF* def, int i, const char* suffix, int nfields, const int16_t* fields, int flags);
const DBS_FIELD* dbs_find_field(const DBS_TBLDEF* def, const char* name);
int dbs_field_index(const DBS_TBLDEF* def, const char* name);
// The type record of a field type on a server kind (-1: no particular kind), in a static record
// that the next lookup overwrites; null with DBE_BAD_FLDTYPE for another type.
const DBS_TYPEREC* dbs_field_type(int type, int server_kind);
// The same for the session's server kind, with kind and length as the probe table reports them.
const DBS_TYPEREC* dbs_probe_field_type(DBS_SESSION* s, int type);

// ---- text builders ----
// Names of the first count fields (or of the numbered ones; numbers outside are skipped), each
// followed by the suffix when given, separated by ", ".
int dbs_field_names(const DBS_TBLDEF* def, int count, const int16_t* fields, const char* suffix, char* out,
                    size_t size);
int dbs_build_insert_tbl(const DBS_TBLDEF* def, const char* table, int insert, char* out, size_t size);
// Appends "name type", " (length)" for char, " NULL" on server kind 4. out, or null.
char* dbs_field_sql(char* out, size_t size, int server_kind, const char* table, const char* name, int type,
                    int length);

// ---- column buffers ----
int dbs_define_field_col(HS_DA* da, int col, int server_kind, const DBS_FIELD* field, int with_name);
// A buffer of count columns for the numbered fields (or the first count), with storage for rows
// rows when rows > 0.
HS_DA* dbs_tbldef_cols(const DBS_TBLDEF* def, int server_kind, int rows, int count, const int16_t* fields);

// ---- tables ----
int dbs_create_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table);
int dbs_create_table_sql(DBS_SESSION* s, const char* table, int nfields, const DBS_FIELD* fields);
int dbs_create_indexes(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table);
int dbs_create_index(DBS_SESSION* s, const char* table, const char* index, const char* fields, int unique);
// The name of a new temporary table "HADTnnnn" (in a static buffer the next call overwrites), or
// null.
const char* dbs_create_temp_table(DBS_SESSION* s, const DBS_TBLDEF* def, int with_indexes);
int dbs_pack_table(DBS_SESSION* s, const char* table);          // 0, -22, -1
int dbs_drop_table(DBS_SESSION* s, const char* table);          // 0, -22, -1
int dbs_drop_index(DBS_SESSION* s, const char* index);          // 0 also when there is no such index
int dbs_remove_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table);
int dbs_table_exists(DBS_SESSION* s, const char* table);        // 0, -22, -1
// A new definition of an existing table (no indexes): 0, -22, -1.
int dbs_get_tbldef(DBS_SESSION* s, const char* table, DBS_TBLDEF** out);
// 0, -22, DBS_DIFFERS (-40, error DBE_MIS_FLDNUM, DBE_NO_FIELD, DBE_MIS_FLDTYPE or DBE_MIS_FLDSIZE),
// -1. With exact set the table may have no other columns.
int dbs_check_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table, int exact);
int dbs_check_fields(DBS_SESSION* s, const DBS_TBLDEF* def, const HS_DA* desc, const char* table, int exact);
int dbs_adapt_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table);
int dbs_copy_table(DBS_SESSION* dst, const char* dtable, const DBS_TBLDEF* def, DBS_SESSION* src, const char* stable);
int dbs_copy_rows(DBS_CURSOR* ins, DBS_CURSOR* sel, const DBS_COLMAP* map);
int dbs_rebuild_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table, DBS_COLMAP* map);
int dbs_alter_columns(DBS_SESSION* s, const char* table, const DBS_COLMAP* map);
int dbs_probe_types(DBS_SESSION* s);

// The database's code for "no such index", which a drop of an index counts as success.
constexpr int32_t DBS_DB_NOINDEX = 1418;
