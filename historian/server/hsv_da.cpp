// Server data areas: creation, copies without buffers, buffers by row capacity, comparison.
#include "hsv_da.h"

#include <cstdlib>
#include <cstring>

// Server data areas are built in two steps: the columns come first, zeroed and without buffers,
// and a row capacity is given later. Buffers come either from one calloc per column and kind or
// from a single pool piece, and `pooled` records which, so that the release matches. Both
// allocators drop the old buffers before they get new ones, so values do not survive a resize.
SVDA* hsv_da_new(int n)
{
  if (n < 0 || n > 1000)
    return nullptr;
  SVDA* da = static_cast<SVDA*>(std::calloc(1, sizeof(SVDA)));
  if (!da)
    return nullptr;
  if (n > 0) {
    da->col = static_cast<SVCOL*>(std::calloc(size_t(n), sizeof(SVCOL)));
    if (!da->col) {
      std::free(da);
      return nullptr;
    }
  }
  da->ncols = int16_t(n);
  return da;
}

SVDA* hsv_da_copy(const SVDA* da)
{
  if (!da)
    return nullptr;
  SVDA* c = hsv_da_new(da->ncols);
  if (!c)
    return nullptr;
  c->cap = da->cap;
  c->pooled = nullptr;
  for (int i = 0; i < da->ncols; i++) {
    c->col[i] = da->col[i];
    // The struct assignment copied the source's pointers; they are cleared so that two areas never
    // free the same buffers.
    c->col[i].value = nullptr;
    c->col[i].ind = nullptr;
    c->col[i].dbbuf = nullptr;
  }
  return c;
}

int hsv_da_alloc(SVDA* da, int rows)
{
  if (!da || rows < 1 || rows > 32767)
    return -1;
  hsv_da_free_bufs(da);
  for (int i = 0; i < da->ncols; i++) {
    SVCOL& c = da->col[i];
    // A column of length 0 or less still gets one byte per row, since calloc of size 0 may return
    // null and would pass for lack of memory.
    size_t len = c.length > 0 ? size_t(c.length) : 1;
    c.value = static_cast<uint8_t*>(std::calloc(size_t(rows), len));
    c.ind = static_cast<int16_t*>(std::calloc(size_t(rows), sizeof(int16_t)));
    if ((c.subtype & 0xFF) == HSV_SUB_DATE)
      c.dbbuf = static_cast<uint8_t*>(std::calloc(size_t(rows), 7));
    if (!c.value || !c.ind || ((c.subtype & 0xFF) == HSV_SUB_DATE && !c.dbbuf)) {
      hsv_da_free_bufs(da);
      return -1;
    }
  }
  da->cap = int16_t(rows);
  da->used = 0;
  return 0;
}

namespace {
// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }
}  // namespace

int hsv_da_alloc_pooled(SVDA* da, int rows)
{
  if (!da || rows < 1 || rows > 32767)
    return -1;
  hsv_da_free_bufs(da);
  // For 3 rows, a date column of length 7 adds 24 + 8 + 24 = 56 bytes.
  size_t total = 0;
  for (int i = 0; i < da->ncols; i++) {
    const SVCOL& c = da->col[i];
    size_t len = c.length > 0 ? size_t(c.length) : 1;
    total += align8(size_t(rows) * len) + align8(size_t(rows) * sizeof(int16_t));
    if ((c.subtype & 0xFF) == HSV_SUB_DATE)
      total += align8(size_t(rows) * 7);
  }
  if (total == 0)
    total = 8;
  // Checked while the sum is still a size_t, before the cast to uint32_t could cut it.
  if (total > HSV_POOL_MAX)
    return -1;
  uint8_t* p = static_cast<uint8_t*>(hsv_pool_get(uint32_t(total)));
  if (!p)
    return -1;
  da->pooled = p;
  // Must advance exactly as the sizing loop above counted, or the last columns would run past the
  // piece.
  for (int i = 0; i < da->ncols; i++) {
    SVCOL& c = da->col[i];
    size_t len = c.length > 0 ? size_t(c.length) : 1;
    c.value = p;
    p += align8(size_t(rows) * len);
    c.ind = reinterpret_cast<int16_t*>(p);
    p += align8(size_t(rows) * sizeof(int16_t));
    if ((c.subtype & 0xFF) == HSV_SUB_DATE) {
      c.dbbuf = p;
      p += align8(size_t(rows) * 7);
    }
  }
  da->cap = int16_t(rows);
  da->used = 0;
  return 0;
}

void hsv_da_free_bufs(SVDA* da)
{
  if (!da)
    return;
  // Pooled column pointers lie inside one piece and must not reach free().
  if (da->pooled) {
    hsv_pool_put(da->pooled);
    da->pooled = nullptr;
    for (int i = 0; i < da->ncols; i++)
      da->col[i].value = da->col[i].dbbuf = nullptr, da->col[i].ind = nullptr;
    return;
  }
  for (int i = 0; i < da->ncols; i++) {
    SVCOL& c = da->col[i];
    std::free(c.value);
    std::free(c.ind);
    std::free(c.dbbuf);
    c.value = nullptr;
    c.ind = nullptr;
    c.dbbuf = nullptr;
  }
}

void hsv_da_free(SVDA* da)
{
  if (!da)
    return;
  hsv_da_free_bufs(da);
  std::free(da->col);
  std::free(da);
}

int hsv_da_same_desc(const SVDA* a, const SVDA* b)
{
  // Null counts as zero columns, so the loop never dereferences it.
  if (hsv_da_cols(a) != hsv_da_cols(b))
    return 0;
  for (int i = 0; i < hsv_da_cols(a); i++) {
    const SVCOL& x = a->col[i];
    const SVCOL& y = b->col[i];
    if (x.type != y.type || x.length != y.length || x.subtype != y.subtype || x.display != y.display ||
        x.mode != y.mode || x.nullable != y.nullable)
      return 0;
  }
  return 1;
}
