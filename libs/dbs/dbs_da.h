// dbs_da.h: typed access to data areas (HS_DA, hsda.h) for the database client library: making
// and describing columns, storage for rows, single values with conversion between numbers and
// text, name lists for SQL texts, and column maps between two areas.
//
// Column and row arguments are 16-bit numbers; negative values and values past the area count as
// out of range. The put functions do nothing for a bad column or row, the get functions return
// null or 0. Values are held as the column's value type: 0 and 1 16-bit integers, 2 doubles,
// 3 texts (length bytes with the NUL), 4 32-bit integers. Numbers become texts with "%ld" and
// "%.8g"; texts become numbers with atof, truncated toward zero (and held to the integer type's
// range) for the integer types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsda.h"

HS_DA* dbs_new_cols(int n);
// Storage for rows rows in every column (0 rows does nothing). 0 or -1.
int dbs_alloc_rows(HS_DA* da, int rows);
void dbs_free_cols(HS_DA* da, int with_storage);
// Frees every column's storage and indicators; the column count.
int dbs_drop_rows(HS_DA* da);
int dbs_find_col(const HS_DA* da, const char* name);
// Type 0/1: length 2; 2: 8; 4: 4; 3: length + 1 when code is 50, else length (the fourth word the
// character count). The name (or none) is copied.
int dbs_define_col(HS_DA* da, int col, int type, int code, int length, const char* name);
// a's column takes the value type and length of b's column. 0 (bad arguments set DBE_INVARG).
int dbs_share_col(HS_DA* a, int acol, const HS_DA* b, int bcol);

// The value's bytes (min(size, length)) into buf, which is zero-filled first; a null value leaves
// it zero. buf, or null for bad arguments.
void* dbs_get_raw(const HS_DA* da, int col, int row, void* buf, int size);
// Zero-fills the value and copies min(size, length) bytes (a text's last copied byte becomes NUL);
// null bytes or size 0 make the value null.
void dbs_put_raw(HS_DA* da, int col, int row, const void* bytes, int size);
// The value as a text in buf (size bytes, NUL included): a text column's text, a number's text,
// empty for a null value. buf, or null for bad arguments.
char* dbs_get_text(const HS_DA* da, int col, int row, char* buf, int size);
void dbs_put_text(HS_DA* da, int col, int row, const char* text);
double dbs_get_double(const HS_DA* da, int col, int row);
void dbs_put_double(HS_DA* da, int col, int row, double v);
// Copies a value or a null between areas: a missing source, a null source value or a source column
// without storage make the target null.
void dbs_copy_value(HS_DA* to, int tcol, int trow, const HS_DA* from, int fcol, int frow);
void dbs_null_row(HS_DA* da, int row);

// The names of the first n columns, or of the columns idx[0..n-1] (indexes outside the columns
// add nothing), joined by ",". DBE_Q2LONG when they do not fit.
int dbs_col_names(const HS_DA* da, int n, const int16_t* idx, char* out, size_t size);
// "REGISTER FOR LOG table A,B,..." and "INSERT|LOG INTO table (A,B,...) VALUES (?,?,...)" over
// all columns of the area.
int dbs_build_register_cols(const HS_DA* da, const char* table, char* out, size_t size);
int dbs_build_insert_cols(const HS_DA* da, const char* table, int insert, char* out, size_t size);

// ---- column maps ----
// Difference codes of a pair.
enum {
  DBS_MAP_SAME = 0,
  DBS_MAP_ABSENT = -1,   // the column is in one area only
  DBS_MAP_TYPE = -2,     // value types or type codes differ
  DBS_MAP_LENGTH = -3,   // texts with type code 50 of different lengths
};

struct DBS_COLPAIR {
  int16_t a;     // index in the first area, or -1
  int16_t b;     // index in the second area, or -1
  int16_t code;  // DBS_MAP_*
};

struct DBS_COLMAP {
  HS_DA* a;
  HS_DA* b;
  int16_t n;
  DBS_COLPAIR* pair;  // n pairs, in the same block
};

DBS_COLMAP* dbs_col_map_new(int n);
void dbs_col_map_free(DBS_COLMAP* map);
// One pair per column of a (with its column of b of the same name, or -1), then one per column of
// b that no pair names.
DBS_COLMAP* dbs_col_map(HS_DA* a, HS_DA* b);
