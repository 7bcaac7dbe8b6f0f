// Element conversions: fit a write addressed to a bit, a byte or an element of another size to
// the data set's element size. The value is the first element after the head, in host (little-
// endian) order; a PLC byte order is undone first through word0's byte-swap bit.
#include <cmath>
#include <cstring>

#include "mci.h"

namespace {

// Room for an element of 8 bytes after the head; a smaller buffer is left alone.
bool has_value(const MCI_MSG* m) { return m->buf && m->cap >= MCI_HEAD + 8; }

bool valid_size(int s) { return s == 1 || s == 2 || s == 4 || s == 8; }

uint64_t load(const uint8_t* p, int s) {
  uint64_t v = 0;
  std::memcpy(&v, p, size_t(s));
  return v;
}
void store(uint8_t* p, int s, uint64_t v) { std::memcpy(p, &v, size_t(s)); }

// Bit offset of a code within an element of size s, or -1 when the code addresses none.
int code_offset(int c, int s) {
  int limit = s == 1 ? 0x400 : s == 2 ? 0x600 : s == 4 ? 0x800 : 0xB00;
  if (c < 0x100 || c >= limit) return -1;
  if (c < 0x300) return c - 0x100;
  if (c < 0x400) return c - 0x300;
  if (c < 0x600) return c - 0x400;
  if (c < 0x800) return c - 0x600;
  return c - 0x800;
}

// A double truncated toward zero to an integer of s bytes; out of range it wraps (low bytes of
// the 64-bit value) rather than being undefined.
uint64_t truncate_double(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return uint64_t(INT64_MAX);
  if (d <= -9.2233720368547758e18) return uint64_t(INT64_MIN);
  return uint64_t(int64_t(std::trunc(d)));
}

void undo_swap(MCI_MSG* m, int s) {
  uint16_t w0 = mci_word0(m);
  if (!(w0 & MCI_W0_BYTESWAP)) return;
  mci_reverse_bytes(m->buf + MCI_HEAD, s);
  mci_set_head(m, uint16_t(w0 & ~MCI_W0_BYTESWAP), mci_count(m), mci_first(m), mci_code(m));
}

void set_size(MCI_MSG* m, int s, uint16_t count) {
  uint16_t w0 = uint16_t((mci_word0(m) & 0x0FFF) | (s << 12));
  mci_set_head(m, w0, count, mci_first(m), mci_code(m));
}

}  // namespace

void mci_reverse_bytes(void* p, int len) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0, j = len - 1; i < j; i++, j--) {
    uint8_t t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

void mci_convert_value(MCI_MSG* m, int target) {
  if (!has_value(m)) return;
  int s = mci_elem_size(mci_word0(m));
  if (!valid_size(s)) return;
  undo_swap(m, s);
  uint8_t* p = m->buf + MCI_HEAD;
  uint64_t v = load(p, s);
  if (s == 8) {
    if (target == 1 || target == 2 || target == 4) {
      double d;
      std::memcpy(&d, &v, 8);
      store(p, 8, 0);
      store(p, target, truncate_double(d));
    }
    return;
  }
  if (target == 8) {
    double d = double(v);
    std::memcpy(p, &d, 8);
  } else if ((target == 2 || target == 4) && target > s) {
    store(p, target, v);  // zero-extended: v holds only the source's bytes
  }
  // An equal or smaller integer target keeps the value in place: its low bytes.
}

void mci_shift_value(MCI_MSG* m, int swap_wanted) {
  if (!has_value(m)) return;
  uint16_t w0 = mci_word0(m);
  int s = mci_elem_size(w0);
  if (!valid_size(s)) return;
  undo_swap(m, s);
  int c = mci_code(m), o = 0;
  if (c >= 0x100 && c < 0x300) o = (w0 & MCI_W0_BITORDER) ? s * 8 - 1 - (c - 0x100) : c - 0x100;
  else if (c >= 0x300 && c < 0x400) o = c - 0x300;
  else if (c >= 0x400 && c < 0x600) o = c - 0x400;
  else if (c >= 0x600 && c < 0x800) o = c - 0x600;
  else if (c >= 0x800 && c < 0xB00) o = c - 0x800;
  else if (c >= 0xB00) o = c - 0xB00;
  uint8_t* p = m->buf + MCI_HEAD;
  if (s != 8) {
    int sh = o & 31;
    uint64_t v = load(p, s);
    v = sh >= s * 8 ? 0 : v << sh;
    store(p, s, v);
  }
  if (swap_wanted) mci_reverse_bytes(p, s);
}

int mci_adjust(MCI_MSG* m) {
  int s = mci_elem_size(mci_word0(m));
  int c = mci_code(m);
  if (s == 0 || c == MCI_CODE_WHOLE) return MCI_E_NOSIZE;
  if (!valid_size(s)) return MCI_E_ESIZE;
  int o = code_offset(c, s);
  if (o < 0) {
    set_size(m, 1, uint16_t(mci_count(m) * s));
    return 0;
  }
  int t = o < 8 ? 1 : o < 16 ? 2 : o < 32 ? 4 : o < 64 ? 8 : 0;
  if (t == 0) return MCI_E_OFFSET;
  mci_convert_value(m, t);
  set_size(m, t, uint16_t(t));
  return 0;
}
