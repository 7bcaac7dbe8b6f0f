// Buffered writes of the WRITE job: whole-element writes cut to the data set, encoded writes into
// the device's holding registers, and bit or byte writes fitted to the data set's elements, which
// either become whole-element writes or exception writes (read the element, change the bit or
// byte, write the element back).
#include "pn_write.h"

#include <cstring>

namespace {

constexpr int DATA = 16;

int ctrl_lo(const PN_DATASET& s) { return int(s.ctrl & 0xFFFF); }
int ctrl_hi(const PN_DATASET& s) { return int(s.ctrl >> 16); }

int refuse(PN_DRIVER* d, int dev, int set, int error) {
  pn_write_refused(d, dev, set, error);
  return PN_WRITE_REFUSED;
}

// A whole-element write: the request's range cut to the data set, the data as they lie.
int whole_write(PN_DRIVER* d, int dev, int set) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  const PN_DATASET& s = c.sets[size_t(set)];
  PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  PN_JOB& j = d->dev[size_t(dev)].link.job[PN_JOB_WRITE];
  MCI_MSG* m = &st.wr;
  uint32_t first = mci_first(m), count = mci_count(m);
  uint32_t last = uint32_t(s.first) + s.count - 1;
  if (first < s.first) {
    dl_post_message(&d->task, "PD_W_RANGE", 2, {c.name, int(s.type), int(s.first), int(s.count)});
    return refuse(d, dev, set, PN_E_RANGE);
  }
  if (count == 0 || first > last) {
    dl_post_message(&d->task, "PD_W_RANGE", 2, {c.name, int(s.type), int(first), int(count)});
    return refuse(d, dev, set, PN_E_RANGE);
  }
  if (first + count - 1 > last) count = last - first + 1;
  // Never more elements than the message's data hold.
  int have = m->hdr.len - MCI_HEAD;
  int fit = s.elem_size ? have / s.elem_size : have * 8;
  if (int(count) > fit) {
    if (fit <= 0) return refuse(d, dev, set, MCI_E_SHORT);
    count = uint32_t(fit);
  }
  j.type = s.type;
  j.first = uint16_t(first);
  j.count = uint16_t(count);
  j.elem_size = s.elem_size;
  j.flags = s.flags;
  return pn_start_write(c, &d->link, &d->dev[size_t(dev)].link);
}

// The letter of a data-type code in an encoded write, 0 for none.
char code_letter(int code) {
  if (code < 0x300) return 'F';
  if (code == 0x400 || code == 0x500) return 'R';
  if (code == 0x408 || code == 0x508) return 'L';
  if (code == 0x600 || code == 0x700) return 'W';
  if (code >= 0x800 && code <= 0xAFF) return 'D';
  return 0;
}

// An encoded write: a block of holding registers at the device's first encoded register: type
// letter, code letter, first element, bit number + 1, 0xFF, then the request's data.
int encoded_write(PN_DRIVER* d, int dev, int set) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  const PN_DATASET& s = c.sets[size_t(set)];
  MCI_MSG* m = &d->dev[size_t(dev)].sets[size_t(set)].wr;
  PN_LINKDEV& ld = d->dev[size_t(dev)].link;
  int code = mci_code(m);
  char letter = code_letter(code);
  if (!letter) return refuse(d, dev, set, PN_E_NO_LETTER);
  int dlen = m->hdr.len - MCI_HEAD;
  int bytes = 6 + dlen;
  int regs = (bytes + 1) / 2;  // an odd byte padded to a whole register
  if (dlen < 0 || regs * 2 > PN_PATH_DATA || regs > 123 || c.encoded_first == 0 ||
      uint32_t(c.encoded_first) + uint32_t(regs) - 1 > 65536u) {
    dl_post_message(&d->task, "PD_W_RANGE", 2, {c.name, int(s.type), int(c.encoded_first), regs});
    return refuse(d, dev, set, PN_E_RANGE);
  }
  uint8_t* b = ld.write + DATA;
  std::memmove(b + 6, b, size_t(dlen));
  b[0] = uint8_t(s.type <= 4 ? "OI?AH"[s.type] : '?');
  b[1] = uint8_t(letter);
  uint16_t first = mci_first(m);
  b[2] = uint8_t(first >> 8);
  b[3] = uint8_t(first);
  b[4] = code < 0x300 ? uint8_t((code & 0xFF) + 1) : 0;
  b[5] = 0xFF;
  if (bytes & 1) b[bytes] = 0;
  PN_JOB& j = ld.job[PN_JOB_WRITE];
  j.type = 4;
  j.first = c.encoded_first;
  j.count = uint16_t(regs);
  j.elem_size = 2;
  j.flags = 0x100;
  return pn_start_write(c, &d->link, &ld);
}

// Fits a bit or byte write to the data set's element size: 0, or 500 / 501.
int fit(MCI_MSG* m, const PN_DATASET& s) {
  uint16_t w0 = mci_word0(m);
  int code = mci_code(m);
  if (s.elem_size == 0) {
    int count = code == 0x100 ? 1 : code == 0x400 || code == 0x500 ? 8 : code == 0x600 || code == 0x700 ? 16
              : code == 0x800 || code == 0x900 ? 32 : code == 0xB00 ? 64 : -1;
    if (count < 0) return PN_E_FIT_CODE;
    mci_set_head(m, w0, uint16_t(count), mci_first(m), MCI_CODE_WHOLE);
    return 0;
  }
  int hs = mci_elem_size(w0);
  if (hs > s.elem_size) return PN_E_FIT_SIZE;
  int limit = s.elem_size == 1 ? 0x400 : s.elem_size == 2 ? 0x600 : s.elem_size == 4 ? 0x800 : 0xB00;
  if (code < limit) mci_convert_value(m, s.elem_size);
  else code = MCI_CODE_WHOLE;
  w0 = mci_word0(m);
  uint16_t size_bits = uint16_t(s.elem_size << 12);
  if (code == MCI_CODE_WHOLE) {
    // The count in elements of the data set (the adjust step may have counted bytes), and the
    // bytes reversed within each element when the byte orders differ.
    int n = mci_count(m) * (hs ? hs : 1) / s.elem_size;
    if ((w0 & MCI_W0_BYTESWAP) != (s.flags & MCI_W0_BYTESWAP))
      for (int k = 0; k < n && MCI_HEAD + (k + 1) * s.elem_size <= m->cap; k++)
        mci_reverse_bytes(m->buf + MCI_HEAD + k * s.elem_size, s.elem_size);
    mci_set_head(m, uint16_t((w0 & 0x0FFF & ~MCI_W0_BYTESWAP) | (s.flags & MCI_W0_BYTESWAP) | size_bits), uint16_t(n),
                 mci_first(m), MCI_CODE_WHOLE);
    return 0;
  }
  mci_set_head(m, uint16_t((w0 & 0x0FFF) | size_bits), 1, mci_first(m), uint16_t(code));
  mci_shift_value(m, s.flags & MCI_W0_BYTESWAP);
  w0 = mci_word0(m);
  mci_set_head(m, uint16_t((w0 & ~MCI_W0_BYTESWAP) | (s.flags & MCI_W0_BYTESWAP)), 1, mci_first(m), uint16_t(code));
  return 0;
}

// Puts the exception write's value into the element read back (at byte 16 of the WRITE buffer):
// 0, or 107 for a bit beyond the element.
int insert_value(PN_JOB& j, uint8_t* e) {
  int code = j.code, size = j.elem_size;
  bool swap = j.flags & MCI_W0_BYTESWAP, lsb_first = j.flags & MCI_W0_BITORDER;
  uint64_t value = 0;
  std::memcpy(&value, j.exc_value, size_t(j.exc_len));
  if (code < 0x300) {
    int bit = code & 0xFF;
    if (bit >= size * 8) return MCI_E_OFFSET;
    if (size == 1) {
      uint8_t mask = uint8_t(lsb_first ? 1u << bit : 0x80u >> bit);
      e[0] = uint8_t(value ? e[0] | mask : e[0] & ~mask);
      return 0;
    }
    if (swap) mci_reverse_bytes(e, size);
    uint32_t v = 0;
    std::memcpy(&v, e, size_t(size));
    uint32_t mask = lsb_first ? 1u << bit : (size == 2 ? 0x8000u : 0x80000000u) >> bit;
    v = value ? v | mask : v & ~mask;
    std::memcpy(e, &v, size_t(size));
    if (swap) mci_reverse_bytes(e, size);
    return 0;
  }
  const uint8_t* vb = j.exc_value;
  if (code == 0x400 || code == 0x500) {
    if (swap) e[1] = vb[1];
    else e[0] = vb[0];
  } else if (code == 0x408 || code == 0x508) {
    if (swap) e[0] = vb[0];
    else e[1] = vb[1];
  }
  return 0;
}

}  // namespace

void pn_write_refused(PN_DRIVER* d, int dev, int set, int error) {
  PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  st.write_open = false;
  pn_error_completion(d, dev, set, PN_JOB_WRITE, error);
}

int pn_prepare_write(PN_DRIVER* d, int dev, int set) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  const PN_DATASET& s = c.sets[size_t(set)];
  PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  PN_JOB& j = d->dev[size_t(dev)].link.job[PN_JOB_WRITE];
  MCI_MSG* m = &st.wr;
  j.word0 = mci_word0(m);
  j.code = mci_code(m);
  if (j.word0 & 0x10) return encoded_write(d, dev, set);
  if (j.code != MCI_CODE_WHOLE) {
    // The value of a bit or byte write is the message's data: a head alone would carry out
    // whatever the buffer held before.
    int size = mci_elem_size(j.word0);
    if (m->hdr.len < MCI_HEAD + (size ? size : 1)) return refuse(d, dev, set, MCI_E_SHORT);
    if (int rc = mci_adjust(m)) {
      dl_post_message(&d->task, "MCI_ADJUST", 2, {c.name, ctrl_lo(s), ctrl_hi(s), rc});
      return refuse(d, dev, set, rc);
    }
    if (int rc = fit(m, s)) {
      dl_post_message(&d->task, "PD_EVAL_WRITE", 2, {c.name, ctrl_lo(s), ctrl_hi(s), rc});
      return refuse(d, dev, set, rc);
    }
    if (mci_code(m) != MCI_CODE_WHOLE) {
      // An exception write: the element is read first, then written back with the change.
      uint16_t first = mci_first(m);
      if (first < s.first || first > uint32_t(s.first) + s.count - 1) {
        dl_post_message(&d->task, "PD_W_RANGE", 2, {c.name, int(s.type), int(first), 1});
        return refuse(d, dev, set, PN_E_RANGE);
      }
      j.op = PN_OP_EXCEPTION;
      j.error = 0;
      j.type = s.type;
      j.first = first;
      j.count = 1;
      j.elem_size = s.elem_size;
      j.flags = s.flags;
      j.code = mci_code(m);
      j.exc_len = s.elem_size;
      std::memcpy(j.exc_value, m->buf + MCI_HEAD, size_t(s.elem_size));
      st.read_pending = true;
      st.exc_write = true;
      j.state = PN_DEFERRED;
      return 0;
    }
    j.code = MCI_CODE_WHOLE;
  }
  return whole_write(d, dev, set);
}

int pn_retry_write(PN_DRIVER* d, int dev) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  PN_DEVSTATE& ds = d->dev[size_t(dev)];
  PN_JOB& j = ds.link.job[PN_JOB_WRITE];
  if (j.op != PN_OP_EXCEPTION) return pn_retry(c, &d->link, &ds.link, PN_JOB_WRITE);
  int at = ds.cursor[PN_JOB_WRITE];
  if (ds.sets[size_t(at)].exc_write) return 0;  // its read is not done yet
  if (int rc = insert_value(j, ds.link.write + DATA)) {
    pn_write_refused(d, dev, at, rc);
    j.state = PN_READY;
    return 0;
  }
  return pn_start_write(c, &d->link, &ds.link);
}

void pn_exception_read_done(PN_DRIVER* d, int dev, int set) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  PN_DEVSTATE& ds = d->dev[size_t(dev)];
  const PN_JOB& r = ds.link.job[PN_JOB_READ];
  PN_JOB& w = ds.link.job[PN_JOB_WRITE];
  ds.sets[size_t(set)].exc_write = false;
  // The written element must lie among the elements read; element-size bytes are copied.
  int at = int(w.first) - int(r.first);
  if (at < 0 || at >= r.received || w.elem_size <= 0) {
    pn_write_refused(d, dev, set, PN_E_RANGE);
    w.state = PN_READY;
    return;
  }
  std::memcpy(ds.link.write + DATA, ds.link.read + DATA + at * w.elem_size, size_t(w.elem_size));
  dl_log(&d->task, "Exception write: %s", 2, {c.name});
}

void pn_exception_cancel(PN_DRIVER* d, int dev, int set, int error) {
  PN_DEVSTATE& ds = d->dev[size_t(dev)];
  ds.sets[size_t(set)].exc_write = false;
  PN_JOB& w = ds.link.job[PN_JOB_WRITE];
  if (w.op == PN_OP_EXCEPTION && w.state == PN_DEFERRED) {
    w.state = PN_FAILED;
    w.error = uint16_t(error);
    ds.link.error[PN_JOB_WRITE] = uint16_t(error);
  }
}
