// Traces of the database layer's data areas at level 3: the columns of a parameter or result area
// and the rows they hold, for DSQL, PREP, EXEC and FLTR. They go to the daily log when its level is 3 or more, else
// to the console when its level is.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hsv_da.h"
#include "rowvault.h"

namespace {

// Each trace function builds its whole text in one string and passes it to emit once, after wanted
// has ruled out the work of formatting text that no output would take. The row trace depends on
// the column descriptions: a column's values lie in one block of fixed-length cells, one per row,
// with an optional array of null indicators beside it.
constexpr int kLevel = 3;

bool wanted() { return (hsv_log_is_open() && hsv.log_level >= kLevel) || hsv.trace_level >= kLevel; }

void emit(const std::string& text)
{
  if (hsv_log_is_open() && hsv.log_level >= kLevel)
    hsv_tlog(kLevel, "%s", text.c_str());
  else
    hsv_tcon(kLevel, "%s", text.c_str());
}

const char* type_name(int t)
{
  switch (t) {
  case 0:
  case 1:
    return "SHORT";
  case 2:
    return "DOUBLE";
  case 3:
    return "STRING";
  case 4:
    return "LONG";
  default:
    return "?";
  }
}

const char* sub_name(int s)
{
  // Only the low byte is the subtype, as mark_modes adds the mode above it: 50 with mode 1 becomes
  // 306, and 306 & 0xFF is 50 again.
  switch (s & 0xFF) {
  case HSV_SUB_TEXT:
    return "TEXT";
  case HSV_SUB_NUMBER:
    return "NUMBER";
  case HSV_SUB_DATE:
    return "DATE";
  default:
    return "NONE";
  }
}

const char* mode_name(int m)
{
  switch (m) {
  case HSV_MODE_RESULT:
    return "OUT";
  case HSV_MODE_PARAM:
    return "IN";
  case HSV_MODE_INOUT:
    return "INOUT";
  default:
    return "-";
  }
}

void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* fmt, ...)
{
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  // One call adds at most 511 characters; anything longer is cut, not overrun.
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  s += b;
}

}  // namespace

void hsv_trace_area(const char* label, const SVDA* da)
{
  if (!wanted())
    return;
  std::string s;
  if (!da) {
    add(s, "SVDA: %s IS NULL\n", label);
  } else {
    add(s, "SVDA: %s VARCOUNT %d, MAXROWS %d\n", label, da->ncols, da->cap);
    for (int i = 0; i < da->ncols; i++) {
      const SVCOL& c = da->col[i];
      add(s, "  %d: NAME %.32s (%s,%d) (%s,%d) %s\n", i, c.name, type_name(c.type), c.length, sub_name(c.subtype),
          c.display, mode_name(c.mode));
    }
  }
  emit(s);
}

void hsv_trace_rows(const SVDA* da, int rows)
{
  if (!wanted() || !da)
    return;
  // The blocks are read only up to the area's row capacity, whatever count the caller gives.
  if (rows > da->cap)
    rows = da->cap;
  std::string s;
  add(s, "DATA ROWS = %d DATA COLUMNS = %d:", rows, da->ncols);
  for (int r = 0; r < rows; r++) {
    add(s, "\nROW %d of %d: ", r + 1, rows);
    for (int i = 0; i < da->ncols; i++) {
      const SVCOL& c = da->col[i];
      if (i > 0 && i % 5 == 0)
        s += "\n";
      add(s, "%d = ", i);
      // A column without indicators is never null by row, only when it has no value block.
      if (!c.value || (c.ind && c.ind[r] < 0)) {
        s += "NULL ";
        continue;
      }
      // With a length of 8, row 2 starts at byte 16.
      const uint8_t* v = c.value + size_t(r) * size_t(c.length);
      switch (c.type) {
      case 0:
      case 1: {
        int16_t x;
        // Copied, not cast, because a cell may start at an unaligned address.
        std::memcpy(&x, v, 2);
        add(s, "%d ", x);
        break;
      }
      case 2: {
        double x;
        std::memcpy(&x, v, 8);
        add(s, "%lf ", x);
        break;
      }
      case 3:
        // A string that fills its cell may have no closing zero, so the length bounds the scan.
        add(s, "'%.*s' ", int(strnlen(reinterpret_cast<const char*>(v), size_t(c.length))),
            reinterpret_cast<const char*>(v));
        break;
      case 4: {
        int32_t x;
        std::memcpy(&x, v, 4);
        add(s, "%ld ", long(x));
        break;
      }
      default:
        s += "? ";
      }
    }
  }
  s += "\n";
  emit(s);
}
