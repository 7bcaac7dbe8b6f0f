// hsv_da.h: the historian's server data areas (SVDA): the columns of a statement's parameters or
// results with their value buffers, null indicators and database buffers; and the value pool,
// blocks of 1280 KB from which the buffers of many small areas are carved.
//
// An area's buffers come either from one allocation per column (hsv_da_alloc) or, all columns
// together, from the pool (hsv_da_alloc_pooled). A pooled area holds its piece of a block until its
// buffers are freed; a block whose pieces are all freed is empty again. Pieces of live areas never
// overlap, so that one statement's values are never another's.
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
  int16_t dbtype;     // database type from a description (96 CHAR), 0 when not described
};

struct SVDA {
  int16_t ncols;
  int16_t cap;        // row capacity
  int16_t used;       // rows in use
  SVCOL* col;
  void* pooled;       // the pool piece holding every buffer, or null
};

// A new area of n columns (0 to 1000) without buffers, capacity 0; null when out of memory.
SVDA* hsv_da_new(int n);
// A copy of the columns without buffers.
SVDA* hsv_da_copy(const SVDA* da);
// Buffers for `rows` rows (1 to 32767) for every column; 0, or -1 (no buffers left then).
int hsv_da_alloc(SVDA* da, int rows);
// The same with every buffer carved from one piece of the value pool. 0, or -1 (out of memory, or
// an area above the pool's largest piece).
int hsv_da_alloc_pooled(SVDA* da, int rows);
// Frees every buffer of the area; the columns stay.
void hsv_da_free_bufs(SVDA* da);
// Frees the buffers and the area; null is ignored.
void hsv_da_free(SVDA* da);
// 1 when both areas describe the same columns: count, type, length, subtype, display, mode and
// nullability of every column (both null also counts).
int hsv_da_same_desc(const SVDA* a, const SVDA* b);
// Columns of the area; 0 for null.
inline int hsv_da_cols(const SVDA* da) { return da ? da->ncols : 0; }

// ---- value pool (hsv_pool.cpp) ----

constexpr uint32_t HSV_POOL_ROOM = 1310720;    // bytes of room in one block
constexpr uint32_t HSV_POOL_MAX = 10238976;    // largest piece served
// A piece of at least n bytes (8-byte aligned, zeroed), from the first block with room, or a new
// block; a piece above the room of a block gets a block of its own. Null when out of memory or n
// is 0 or above HSV_POOL_MAX.
void* hsv_pool_get(uint32_t n);
// Gives a piece back; a block without pieces becomes empty (a block of its own is freed).
void hsv_pool_put(void* piece);
// Blocks in the pool and pieces handed out (tests).
int hsv_pool_blocks();
int hsv_pool_pieces();
// Frees every block (at exit).
void hsv_pool_free_all();

// ---- traces of data areas at level 3 (hsv_da_trace.cpp) ----

// The columns of an area ("SVDA: label VARCOUNT n, MAXROWS m" and a line per column).
void hsv_trace_area(const char* label, const SVDA* da);
// The first `rows` rows of an area, five values to a line.
void hsv_trace_rows(const SVDA* da, int rows);
