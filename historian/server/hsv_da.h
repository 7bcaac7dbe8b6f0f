// hsv_da.h: the historian's server data areas (SVDA): the columns of a statement's parameters or
// results with their value buffers, null indicators and database buffers.
#pragma once

#include <cstdint>

// Column modes.
enum { HSV_MODE_RESULT = 1, HSV_MODE_PARAM = 2, HSV_MODE_INOUT = 3 };
// Low byte of a subtype word.
enum { HSV_SUB_TEXT = 50, HSV_SUB_NUMBER = 51, HSV_SUB_DATE = 52 };

struct SVCOL {
  int16_t type;       // 0 and 1 16-bit, 2 double, 3 text, 4 32-bit
  int16_t length;     // bytes per value; a text's buffer length with its terminator
  int16_t subtype;    // low byte 50 text, 51 number, 52 date
  int16_t display;    // display width, or the text length of the database description
  int16_t mode;       // HSV_MODE_*
  int16_t nullable;   // 1 when the column may be null
  uint8_t* value;     // cap x length bytes, or null
  int16_t* ind;       // cap indicators: -1 null, 0 value, n > 0 text cut from n characters
  uint8_t* dbbuf;     // 7 bytes per row for dates, or null
  char name[32];
};

struct SVDA {
  int16_t ncols;
  int16_t cap;        // row capacity
  int16_t used;       // rows in use
  SVCOL* col;
};

// A new area of n columns (0 to 1000) without buffers, capacity 0; null when out of memory.
SVDA* hsv_da_new(int n);
// A copy of the columns without buffers.
SVDA* hsv_da_copy(const SVDA* da);
// Buffers for `rows` rows (1 to 32767) for every column; 0, or -1 (no buffers left then).
int hsv_da_alloc(SVDA* da, int rows);
// Frees every buffer of the area; the columns stay.
void hsv_da_free_bufs(SVDA* da);
// Frees the buffers and the area; null is ignored.
void hsv_da_free(SVDA* da);
// 1 when both areas describe the same columns: count, type, length, subtype, display, mode and
// nullability of every column (both null also counts).
int hsv_da_same_desc(const SVDA* a, const SVDA* b);
// Columns of the area; 0 for null.
inline int hsv_da_cols(const SVDA* da) { return da ? da->ncols : 0; }
