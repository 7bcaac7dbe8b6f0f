// Rows and descriptor lists of server data areas in the forms of the request protocol.
#include "hsv_rows.h"

#include <cstring>
#include <vector>

uint32_t hsv_row_bytes(const SVDA* da)
{
  uint32_t n = 0;
  for (int i = 0; da && i < da->ncols; i++)
    n += 1 + uint32_t(da->col[i].length > 0 ? da->col[i].length : 0);
  return n;
}

int hsv_rows_get(SVDA* da, HS_RD* r, int count)
{
  int stored = 0;
  std::vector<uint8_t> flags(size_t(da->ncols));
  for (int row = 0; row < count; row++) {
    bool keep = row < da->cap;
    for (int i = 0; i < da->ncols; i++)
      if (hs_get_u8(r, &flags[size_t(i)]) < 0)
        return -1;
    for (int i = 0; i < da->ncols; i++) {
      SVCOL& c = da->col[i];
      size_t len = c.length > 0 ? size_t(c.length) : 0;
      uint8_t* dst = keep && c.value ? c.value + size_t(row) * len : nullptr;
      if (flags[size_t(i)] == 0) {
        if (dst) {
          std::memset(dst, 0, len);
          c.ind[row] = c.mode == 1 ? 0 : -1;
        }
        continue;
      }
      if (c.type == 3) {
        const char* s;
        uint32_t n;
        if (hs_get_text(r, &s, &n) < 0)
          return -1;
        if (dst) {
          std::memset(dst, 0, len);
          // A text is cut to the column: its length with the terminator.
          size_t take = len ? (n < len - 1 ? n : len - 1) : 0;
          std::memcpy(dst, s, take);
          c.ind[row] = 0;
        }
      } else {
        const uint8_t* p;
        if (hs_get_bytes(r, uint32_t(len), &p) < 0)
          return -1;
        if (dst) {
          std::memcpy(dst, p, len);
          c.ind[row] = 0;
        }
      }
    }
    if (keep)
      stored++;
  }
  return stored;
}

namespace {

// One reply row: a flag per column, then the values of the columns flagged as holding one. A
// column is sent unless it is kept back (flag 3, the receiver keeps its own value).
int put_row(HS_WR* w, const SVDA* da, int row, bool (*kept)(const SVCOL&, int))
{
  auto flag = [&](const SVCOL& c) -> uint8_t {
    if (kept && kept(c, row))
      return HS_ROW_NOTSENT;
    if (!c.ind || !c.value || c.ind[row] < 0)
      return HS_ROW_NULL;
    return c.ind[row] == 0 ? HS_ROW_VALUE : HS_ROW_CUT;
  };
  for (int i = 0; i < da->ncols; i++)
    hs_put_u8(w, flag(da->col[i]));
  for (int i = 0; i < da->ncols; i++) {
    const SVCOL& c = da->col[i];
    uint8_t f = flag(c);
    if (f != HS_ROW_VALUE && f != HS_ROW_CUT)
      continue;
    const uint8_t* p = c.value + size_t(row) * size_t(c.length);
    if (c.type == 3)
      hs_put_text_n(w, reinterpret_cast<const char*>(p), c.length > 0 ? uint32_t(c.length - 1) : 0);
    else
      hs_put_bytes(w, p, uint32_t(c.length));
  }
  return w->fail ? -1 : 0;
}

}  // namespace

int hsv_row_put(HS_WR* w, const SVDA* da, int row) { return put_row(w, da, row, nullptr); }

int hsv_row_put_outputs(HS_WR* w, const SVDA* da, int row)
{
  // Row -1: nothing ran, every column is kept back.
  if (row < 0)
    return put_row(w, da, 0, [](const SVCOL&, int) { return true; });
  return put_row(w, da, row, [](const SVCOL& c, int) { return c.mode == HSV_MODE_PARAM; });
}

int hsv_put_named_descs(HS_WR* w, const SVDA* da)
{
  hs_put_u16(w, uint16_t(da ? da->ncols : 0));
  for (int i = 0; da && i < da->ncols; i++) {
    const SVCOL& c = da->col[i];
    hs_put_i16(w, c.type);
    hs_put_i16(w, c.length);
    hs_put_i16(w, c.subtype);
    hs_put_i16(w, c.display);
    hs_put_text_n(w, c.name, sizeof c.name - 1);
  }
  return w->fail ? -1 : 0;
}

uint32_t hsv_named_descs_bytes(const SVDA* da)
{
  return 2 + uint32_t(da ? da->ncols : 0) * (8 + 32);
}
