// hsda.h: historian data areas (HS_DA), the columns and row values of a statement's parameters or
// results, and their wire forms: descriptor lists and rows.
//
// A column takes part in rows and in the descriptor lists of requests only when it has value
// storage (a bound column). Received descriptor lists and rows are checked before anything is
// stored: a list whose count does not fit its bytes, a descriptor the area cannot hold, a value
// that runs past the body, a row offset outside the area: the decode fails and no byte is written
// outside the area's storage. A received text longer than its column is cut to the column.
//
// The typed access to single values (dbs_*) is the database client library's; this is the half
// that the historian client and the historian share.
#pragma once

#include <cstdint>

#include "hsproto.h"

struct HS_COL {
  int16_t type;    // HS_T_*
  int16_t length;  // bytes per value; a text's length includes its NUL
  int16_t code;    // the descriptor's third word (HS_CODE_TEXT for a text)
  int16_t fourth;  // the descriptor's fourth word (a text's character count)
  uint8_t* data;   // cap × length bytes, or null: the column is not bound
  int16_t* ind;    // one null indicator per row: -1 null, 0 value, others from reply flags
  char* name;      // own copy, or null
};

struct HS_DA {
  int16_t cap;     // row capacity
  int16_t used;    // rows in use
  int16_t ncols;   // column count
  HS_COL* col;     // the ncols columns, in the same block as the header
};

// A new area of n columns (0 to 32767): capacity 1, no rows in use, no storage, zero-filled.
HS_DA* hs_da_new(int n);
// Value storage (rows × length bytes, zeroed) and indicators for every column with a length above
// 0, replacing any storage it had: capacity = rows, rows in use = 1. Returns 0, HSMEMORY (all
// storage freed again), or -1 for a null area or rows outside 1 to 32767.
int hs_da_alloc_rows(HS_DA* da, int rows);
// Frees every column's storage and indicators.
void hs_da_free_data(HS_DA* da);
// Frees the names and the area itself, not the storage (hs_da_free_data does that).
void hs_da_free(HS_DA* da);
// Replaces a column's name by a copy (null: none); 0, -1 for a bad column, HSMEMORY.
int hs_da_set_name(HS_DA* da, int col, const char* name);

// Bound columns; *bytes (may be null) = 8 per bound column (their descriptors).
int hs_da_count_bound(const HS_DA* da, int* bytes);
// Bound columns; *row_size = their lengths plus one flag byte each (the largest encoded row),
// *rows_per_msg = 614400 / row size (24576 when the row size is 0). Either out may be null.
int hs_da_row_size(const HS_DA* da, int32_t* row_size, int32_t* rows_per_msg);

// Descriptor list of a request: u16 count and the bound columns' descriptors.
int hs_da_put_descs(HS_WR* w, const HS_DA* da);
// Descriptor list of a reply (DESC, DSQL, UNIQ): u16 count and every column's descriptor and name.
int hs_da_put_named_descs(HS_WR* w, const HS_DA* da);
// Reads a descriptor list (with names when `named`) into a new area without storage; an empty list
// gives no area (*out null). With a null out the list is only checked and skipped. Returns 0, -1
// for a malformed list (the reader is failed), HSMEMORY.
int hs_da_get_descs(HS_RD* r, HS_DA** out, int named);

// One row: flags (0 null for an indicator below 0, 1 for 0, 2 for one above 0) and values (a text
// cut to its column's length - 1 and a NUL, any other type its length in bytes).
int hs_da_put_row(HS_WR* w, const HS_DA* da, int row);
// Rows from `first` to the rows in use; it stops before a row once the encoded rows plus one row of
// the largest size could pass 614400 bytes, but always writes at least one row when there is one.
// *rows_out gets the number written. Returns 0, or -1 when the writer is full or an argument bad.
int hs_da_put_rows(HS_WR* w, const HS_DA* da, int first, int* rows_out);

// Reads `count` rows of a reply (FTCH, EXEC of a procedure call, pushed rows) into rows offset,
// offset + 1, ... : flag 0 null, 3 not sent (value and indicator stay), k any other value present
// with indicator k - 1 (0 for a non-text column). Only the rows that fit the capacity from the
// offset are stored; the others are read past. Returns the rows stored, or -1 for a malformed row
// or an offset outside 0 to the capacity (the reader is failed).
int hs_da_get_rows(HS_DA* da, HS_RD* r, int count, int offset);
// The same for the rows of a request (EXEC, FLTR): flag 0 null, any other a value (indicator 0).
int hs_da_get_req_rows(HS_DA* da, HS_RD* r, int count, int offset);
