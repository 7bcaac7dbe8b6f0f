// hsv_rows.h: rows of server data areas on the wire: the request rows of EXEC and FLTR (a flag
// byte per column, 0 null, any other a value; then the values) and the reply rows of FTCH and of
// pushed rows (flags 0 null, 1 value, 2 value cut short; texts zero-terminated, other values their
// length). Every received length is checked against the body and the column.
#pragma once

#include <cstdint>

#include "hsproto.h"
#include "hsv_da.h"

// Bytes of the largest reply row of the area: a flag and the value length per column.
uint32_t hsv_row_bytes(const SVDA* da);
// Reads `count` request rows into rows 0.. of the area (at most its capacity; the rest are read
// past). A column in result mode gets indicator 0. Returns the rows stored, or -1 for a malformed
// row (the reader is failed).
int hsv_rows_get(SVDA* da, HS_RD* r, int count);
// Writes row `row` of the area in the reply form.
int hsv_row_put(HS_WR* w, const SVDA* da, int row);
// The same for the outputs of a procedure call: columns that were only given (parameter mode)
// are marked as not sent, so that the caller keeps its own values; with row -1 every column is.
int hsv_row_put_outputs(HS_WR* w, const SVDA* da, int row);
// The descriptor list of a reply (DESC, DSQL, UNIQ): u16 count, per column type, length, subtype,
// display and the name.
int hsv_put_named_descs(HS_WR* w, const SVDA* da);
// Bytes of that list.
uint32_t hsv_named_descs_bytes(const SVDA* da);
