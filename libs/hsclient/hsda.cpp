// hsda.cpp: historian data areas and their descriptor lists and rows on the wire.
#include "hsda.h"

#include <cstdlib>
#include <cstring>

// Each pointer in the zeroed columns starts as null, so a new column counts as unbound until
// hs_da_alloc_rows gives it storage. The columns lie directly behind the header, so one free
// releases both.
HS_DA* hs_da_new(int n) {
  if (n < 0 || n > INT16_MAX) return nullptr;
  // Header and columns in one zero-filled block.
  void* block = std::calloc(1, sizeof(HS_DA) + size_t(n) * sizeof(HS_COL));
  if (!block) return nullptr;
  HS_DA* da = static_cast<HS_DA*>(block);
  da->cap = 1;
  da->ncols = int16_t(n);
  da->col = reinterpret_cast<HS_COL*>(da + 1);
  return da;
}

// Nulling the pointers makes a second call harmless and lets bound() see the column as unbound.
// The capacity and the rows in use stay as they were.
void hs_da_free_data(HS_DA* da) {
  if (!da) return;
  for (int i = 0; i < da->ncols; i++) {
    std::free(da->col[i].data);
    std::free(da->col[i].ind);
    da->col[i].data = nullptr;
    da->col[i].ind = nullptr;
  }
}

void hs_da_free(HS_DA* da) {
  if (!da) return;
  for (int i = 0; i < da->ncols; i++) std::free(da->col[i].name);
  std::free(da);
}

// Bad arguments leave the old storage in place, but once the old storage is freed a memory failure
// leaves every column unbound.
int hs_da_alloc_rows(HS_DA* da, int rows) {
  if (!da || rows < 1 || rows > INT16_MAX) return -1;
  hs_da_free_data(da);
  for (int i = 0; i < da->ncols; i++) {
    HS_COL& c = da->col[i];
    if (c.length <= 0) continue;  // nothing to store: the column stays unbound
    c.data = static_cast<uint8_t*>(std::calloc(size_t(rows), size_t(c.length)));
    c.ind = static_cast<int16_t*>(std::calloc(size_t(rows), sizeof(int16_t)));
    // This also covers a column that got only one of its two blocks, as freeing a null pointer
    // does nothing.
    if (!c.data || !c.ind) {
      hs_da_free_data(da);
      return HSMEMORY;
    }
  }
  da->cap = int16_t(rows);
  da->used = 1;
  return 0;
}

int hs_da_set_name(HS_DA* da, int col, const char* name) {
  if (!da || col < 0 || col >= da->ncols) return -1;
  char* copy = nullptr;
  if (name) {
    // The copy is made before the old name is freed, so a memory failure keeps the old name, and a
    // column's own name may be passed in.
    copy = strdup(name);
    if (!copy) return HSMEMORY;
  }
  std::free(da->col[col].name);
  da->col[col].name = copy;
  return 0;
}

static bool bound(const HS_COL& c) { return c.data != nullptr && c.ind != nullptr && c.length > 0; }

int hs_da_count_bound(const HS_DA* da, int* bytes) {
  int n = 0;
  if (da)
    for (int i = 0; i < da->ncols; i++)
      if (bound(da->col[i])) n++;
  if (bytes) *bytes = 8 * n;
  return n;
}

// Two bound columns of 4 and 10 bytes give 5 + 11 = 16 bytes a row and 614400 / 16 = 38400 rows.
// The sum fits 32 bits even for 32767 columns of the largest length.
int hs_da_row_size(const HS_DA* da, int32_t* row_size, int32_t* rows_per_msg) {
  int n = 0;
  int32_t size = 0;
  if (da)
    for (int i = 0; i < da->ncols; i++)
      if (bound(da->col[i])) {
        n++;
        size += da->col[i].length + 1;
      }
  if (row_size) *row_size = size;
  if (rows_per_msg) *rows_per_msg = size ? int32_t(HS_ROWS_MAX / uint32_t(size)) : int32_t(HS_ROWS_NOSIZE);
  return n;
}

// ---- descriptor lists ----

static HS_COLDESC desc_of(const HS_COL& c) { return HS_COLDESC{c.type, c.length, c.code, c.fourth}; }

// The count goes out before the descriptors, so both must use the same bound() test.
int hs_da_put_descs(HS_WR* w, const HS_DA* da) {
  hs_put_u16(w, uint16_t(hs_da_count_bound(da, nullptr)));
  if (da)
    for (int i = 0; i < da->ncols; i++)
      if (bound(da->col[i])) {
        HS_COLDESC d = desc_of(da->col[i]);
        hs_put_coldesc(w, &d);
      }
  return w->fail ? -1 : 0;
}

int hs_da_put_named_descs(HS_WR* w, const HS_DA* da) {
  int n = da ? da->ncols : 0;
  hs_put_u16(w, uint16_t(n));
  for (int i = 0; i < n; i++) {
    HS_COLDESC d = desc_of(da->col[i]);
    hs_put_coldesc(w, &d);
    hs_put_text(w, da->col[i].name);
  }
  return w->fail ? -1 : 0;
}

int hs_da_get_descs(HS_RD* r, HS_DA** out, int named) {
  if (out) *out = nullptr;
  uint16_t n;
  if (hs_get_u16(r, &n) < 0) return -1;
  // Each descriptor takes 8 bytes (and at least one more for its name): a count that the bytes
  // left cannot hold is refused before anything is allocated.
  uint32_t each = named ? 9 : 8;
  if (n > INT16_MAX || uint32_t(n) * each > hs_rd_left(r)) return hs_rd_bad(r);
  HS_DA* da = nullptr;
  // Without an area the loop below still reads and checks each descriptor, which leaves the reader
  // behind the list.
  if (out && n) {
    da = hs_da_new(n);
    if (!da) return HSMEMORY;
  }
  for (int i = 0; i < n; i++) {
    HS_COLDESC d;
    const char* name = nullptr;
    if (hs_get_coldesc(r, &d) < 0 || (named && hs_get_text(r, &name, nullptr) < 0) || hs_coldesc_accept(&d) < 0) {
      hs_da_free(da);
      return hs_rd_bad(r);
    }
    if (da) {
      HS_COL& c = da->col[i];
      c.type = d.type;
      c.length = d.length;
      c.code = d.code;
      c.fourth = d.fourth;
      // Running out of memory does not fail the reader, unlike a malformed list. In both cases
      // *out stays null.
      if (name && hs_da_set_name(da, i, name) != 0) {
        hs_da_free(da);
        return HSMEMORY;
      }
    }
  }
  if (out) *out = da;
  return 0;
}

// ---- rows ----

static uint8_t flag_of(int16_t ind) { return ind < 0 ? HS_ROW_NULL : ind == 0 ? HS_ROW_VALUE : HS_ROW_CUT; }

// All flags come before the first value, because get_row takes them as one block. A null adds its
// flag and no value bytes.
int hs_da_put_row(HS_WR* w, const HS_DA* da, int row) {
  if (!da || row < 0 || row >= da->cap) return -1;
  for (int i = 0; i < da->ncols; i++)
    if (bound(da->col[i])) hs_put_u8(w, flag_of(da->col[i].ind[row]));
  for (int i = 0; i < da->ncols; i++) {
    const HS_COL& c = da->col[i];
    if (!bound(c) || c.ind[row] < 0) continue;
    const uint8_t* v = c.data + size_t(row) * size_t(c.length);
    if (c.type == HS_T_TEXT)
      hs_put_text_n(w, reinterpret_cast<const char*>(v), uint32_t(c.length - 1));
    else
      hs_put_bytes(w, v, uint32_t(c.length));
  }
  return w->fail ? -1 : 0;
}

int hs_da_put_rows(HS_WR* w, const HS_DA* da, int first, int* rows_out) {
  if (rows_out) *rows_out = 0;
  if (!da || first < 0) return -1;
  int32_t row_size;
  hs_da_row_size(da, &row_size, nullptr);
  int last = da->used < da->cap ? da->used : da->cap;
  uint32_t start = w->len;
  int n = 0;
  for (int row = first; row < last; row++) {
    // The test assumes the largest row even if nulls make it shorter: at 1000 bytes a row, 614
    // full rows make 614000 and the next would pass 614400. The first row skips the test, so a
    // caller that goes on from first + *rows_out always advances. Bytes written before this call
    // do not count.
    if (n > 0 && (w->len - start) + uint32_t(row_size) > HS_ROWS_MAX) break;
    if (hs_da_put_row(w, da, row) < 0) return -1;
    n++;
  }
  if (rows_out) *rows_out = n;
  return 0;
}

// Reads one row into `row` of the area, or past it when row is -1.
static int get_row(HS_DA* da, HS_RD* r, int row, bool reply) {
  int nb = hs_da_count_bound(da, nullptr);
  const uint8_t* flags;
  if (hs_get_bytes(r, uint32_t(nb), &flags) < 0) return -1;
  int k = 0;
  for (int i = 0; i < da->ncols; i++) {
    HS_COL& c = da->col[i];
    if (!bound(c)) continue;
    // k moves only on bound columns, so the area must have the same columns bound as the sender's
    // row.
    uint8_t f = flags[k++];
    // A null v means the row is read but not stored; its bytes must still be consumed, as the next
    // row starts right after them.
    uint8_t* v = row >= 0 ? c.data + size_t(row) * size_t(c.length) : nullptr;
    if (f == HS_ROW_NULL) {
      if (v) {
        std::memset(v, 0, size_t(c.length));
        c.ind[row] = -1;
      }
      continue;
    }
    // No value bytes follow this flag. In a request the same flag is an ordinary value, hence the
    // test of reply.
    if (reply && f == HS_ROW_NOTSENT) continue;
    if (c.type == HS_T_TEXT) {
      const char* s;
      uint32_t len;
      if (hs_get_text(r, &s, &len) < 0) return -1;
      if (v) {
        // One byte is kept for the NUL: a 12-byte text in a column of length 10 keeps 9 bytes, and
        // the memset supplies the rest.
        uint32_t keep = len < uint32_t(c.length - 1) ? len : uint32_t(c.length - 1);
        std::memset(v, 0, size_t(c.length));
        std::memcpy(v, s, keep);
        // Reply flag 1 gives indicator 0 and flag 2 gives 1, which marks a cut text.
        c.ind[row] = reply ? int16_t(f - 1) : 0;
      }
    } else {
      const uint8_t* p;
      if (hs_get_bytes(r, uint32_t(c.length), &p) < 0) return -1;
      if (v) {
        std::memcpy(v, p, size_t(c.length));
        c.ind[row] = 0;
      }
    }
  }
  return 0;
}

static int get_rows(HS_DA* da, HS_RD* r, int count, int offset, bool reply) {
  // An offset equal to the capacity is allowed: there is no room, so every row is read past and
  // the result is 0.
  if (!da || r->fail || count < 0 || offset < 0 || offset > da->cap) return hs_rd_bad(r);
  int room = da->cap - offset;
  int stored = 0;
  for (int i = 0; i < count; i++) {
    // With capacity 10, offset 8 and count 5, two rows go to 8 and 9, three are read past, and the
    // result is 2. Rows stored before a malformed one stay in the area, and da->used is not
    // changed here.
    int row = i < room ? offset + i : -1;
    if (get_row(da, r, row, reply) < 0) return hs_rd_bad(r);
    if (row >= 0) stored++;
  }
  return stored;
}

int hs_da_get_rows(HS_DA* da, HS_RD* r, int count, int offset) { return get_rows(da, r, count, offset, true); }

int hs_da_get_req_rows(HS_DA* da, HS_RD* r, int count, int offset) { return get_rows(da, r, count, offset, false); }
