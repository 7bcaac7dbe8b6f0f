// Dravik's requests: a DCT row's template copied into a request buffer with the values of its
// tags, the station's diagnostic session number and zone mask; and the station session data.
#include <cmath>
#include <cstring>
#include <limits>

#include "dravik.h"
#include "pelkdiag.h"

namespace {

// These offsets count from the start of the template, not of the frame. The session fields must
// therefore be patched in the template before drv_build_request copies the frame out of it.
constexpr int T_SESSION1 = 19, T_MMI = 20, T_MMI0 = 21, T_SESSION2 = 25, T_ZONE = 26, T_NOBJ = 30;
constexpr uint8_t REQ_MULTI = 0x37, REQ_SESSION = 0x83;

// COM 9 and 10 use the eth rules of drv_put_value: the descriptor's type byte is then a message's
// byte count, and the tag's kind decides whether 32 bits hold a float.
bool eths(int com) { return com == 9 || com == 10; }
uint16_t get16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
// Low byte first whatever the host's order: 0x1234 is stored as 34 12.
void put16(uint8_t* b, uint32_t v) {
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
void put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i));
}

DRV_STATION* station(DRAVIK* d, uint16_t lsta) {
  for (DRV_STATION& s : d->stations)
    if (s.lsta == lsta) return &s;
  return nullptr;
}

// A value as a number by its tag kind.
double as_number(int kind, const KV_VALUE* v) {
  // Message and unknown kinds count as 0, and so does a float that is not a number.
  switch (kind) {
    case KV_DIGITAL: return v->i != 0 ? 1 : 0;
    case KV_ANALOG: return v->i;
    case KV_FLOAT: return std::isnan(v->f) ? 0 : v->f;
    case KV_LONG: return v->l;
    default: return 0;
  }
}

// Clamped to [lo, hi], then truncated.
int64_t clamp_int(double x, double lo, double hi) {
  // Both comparisons below are false for NaN, and converting NaN to an integer is undefined, so it
  // is caught first.
  if (std::isnan(x)) return 0;
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return int64_t(x);
}

// Bytes of the template that one descriptor and the object it names may take.
bool tpl_has(const DRV_TABLE& t, const DRV_ROW& r, int at, int n) {
  // The sum is made in 64 bits, so a large tpl_off cannot wrap round and pass the test.
  return uint64_t(r.tpl_off) + uint64_t(at) + uint64_t(n) <= t.tpls.size();
}

}  // namespace

// A descriptor is three bytes: offset in the frame, type, bit mask. False means an unknown type or
// a value that would end beyond flen; the frame is then unchanged.
bool drv_put_value(uint8_t* f, int flen, const uint8_t* desc, int kind, const KV_VALUE* v, bool floats, bool eth) {
  int off = desc[0], type = desc[1];
  uint8_t mask = desc[2];
  if (kind == KV_MESSAGE) {
    // A message tag's text goes in as bytes.
    int n = eth ? type : type == 16 ? 2 : type == 32 ? 4 : 0;
    if (n <= 0) return type == 1 || type == 8 || type == 16 || type == 32;
    if (off + n > flen) return false;
    // Clearing first pads a short text with zeros: "AB" in 4 bytes becomes 41 42 00 00. A longer
    // text is cut to n.
    std::memset(f + off, 0, size_t(n));
    int len = v->msg.text ? v->msg.len : 0;
    if (len > n) len = n;
    if (len > 0) std::memcpy(f + off, v->msg.text, size_t(len));
    return true;
  }
  double x = as_number(kind, v);
  switch (type) {
    case 1:
      if (off + 1 > flen) return false;
      // Bits outside the mask keep the template's value: F0 with mask 08 becomes F8 for a nonzero
      // x and stays F0 for zero.
      f[off] = uint8_t((f[off] & ~mask) | (x != 0 ? mask : 0));
      return true;
    case 8:
      if (off + 1 > flen) return false;
      // The range joins signed and unsigned bytes: -1 gives FF, 200 gives C8, and 300 is held at
      // 255.
      f[off] = uint8_t(clamp_int(x, -128, 255));
      return true;
    case 16:
      if (off + 2 > flen) return false;
      put16(f + off, uint32_t(clamp_int(x, -32768, 65535)));
      return true;
    case 32: {
      if (off + 4 > flen) return false;
      bool as_float = eth ? kind == KV_FLOAT : floats;
      if (as_float) {
        double m = std::numeric_limits<float>::max();
        // A double beyond float's range is clamped before the conversion, so an infinity becomes
        // the largest finite float.
        float fl = float(x < -m ? -m : x > m ? m : x);
        uint32_t u;
        std::memcpy(&u, &fl, 4);
        put32(f + off, u);
      } else {
        put32(f + off, uint32_t(clamp_int(x, -2147483648.0, 4294967295.0)));
      }
      return true;
    }
    default: return false;
  }
}

int drv_get_mmi(DRAVIK* d, uint16_t lsta) {
  DRV_STATION* s = station(d, lsta);
  // -1 tells an unknown station from one whose session number is 0.
  return s ? s->mmi : -1;
}

void drv_set_mmi(DRAVIK* d, uint16_t lsta, uint8_t mmi) {
  for (size_t i = 0; i < d->stations.size(); i++) {
    if (d->stations[i].lsta != lsta) continue;
    d->stations[i].mmi = mmi;
    std::printf("Updated lsta %d (idx=%zu) with MMI# %d\n", lsta, i, mmi);
    std::fflush(stdout);
    if (d->debug) drv_log(d, "Updated lsta %d (idx=%zu) with MMI# %d", lsta, i, mmi);
    return;
  }
  if (d->debug >= 7) drv_log(d, "Failed to find lsta %d in PLC table", lsta);
}

void drv_clear_mmi(DRAVIK* d, uint16_t lsta) {
  if (station(d, lsta)) return drv_set_mmi(d, lsta, 0);
  if (d->debug >= 7) drv_log(d, "clear_diag_mmi() - Failed to find lsta %d in PLC table", lsta);
}

void drv_set_zone(DRAVIK* d, uint16_t lsta, uint16_t zone) {
  if (DRV_STATION* s = station(d, lsta)) s->zone = zone;
}

uint16_t drv_get_zone(DRAVIK* d, uint16_t lsta) {
  DRV_STATION* s = station(d, lsta);
  return s ? s->zone : 0xFFF;
}

// Returns 1 with b filled, or 0 when there is nothing to send, and the caller then keeps b.
// Session changes are written into the row's template itself, so they last into its later
// requests. v may be null: the frame then keeps the template's bytes.
int drv_build_request(DRAVIK* d, DRV_REQ* b, int kind, int table, int row, const KV_VALUE* v, bool exception) {
  DRV_TABLE& t = d->tables[kind][size_t(table)];
  const DRV_ROW& r = t.rows[size_t(row)];
  uint8_t* tp = t.tpl(r);
  bool diag = tp[DRV_T_DIAG] == DRV_DIAG_MARK;
  if (diag) {
    int mmi = drv_get_mmi(d, r.lsta);
    if (mmi < 0) {
      if (d->debug >= 7) {
        drv_log(d, "get_diag_mmi() - failed to find lsta %d, using MMI# 0", r.lsta);
        std::printf("get_diag_mmi() - failed to find lsta %d, using MMI# 0\n", r.lsta);
      }
      mmi = 0;
    }
    tp[T_MMI] = uint8_t(mmi);
    tp[T_MMI0] = 0;
    if (d->debug >= 7) {
      if (exception && r.ntags)
        std::printf("qn_req() - Excp, Tag=%d:%d, Len=%d, Ptr=0x%X\n", int(t.tag(r, 0) & 0xFFFF), int(t.tag(r, 0) >> 16),
                    tp[DRV_T_LEN], unsigned(r.tpl_off));
      std::printf("qn_req: get_diag_mmi = %d\n", mmi);
      std::printf("qn_req() - %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n", tp[16], tp[17], tp[18],
                  tp[19], tp[20], tp[21], tp[22], tp[23], tp[24], tp[25], tp[26], tp[27]);
      std::fflush(stdout);
    }
  }
  bool session = diag && tp[DRV_T_FRAME] == REQ_SESSION;
  if (session && exception &&
      ((tp[T_SESSION1] == 1 && tp[T_SESSION2] == 0) || (tp[T_SESSION1] == 0 && tp[T_SESSION2] == 1))) {
    // A long keeps all its 32 bits for the zone test; other kinds are clamped to the 16-bit range
    // first.
    uint32_t value = !v ? 0 : r.kind == KV_LONG ? uint32_t(v->l) : uint32_t(clamp_int(as_number(r.kind, v), -32768, 65535));
    if (diag_is_zone_value(value)) {
      drv_set_zone(d, r.lsta, uint16_t(value));
      // Read before the clear, which sets it to 0. The logout frame still carries the old number,
      // because T_MMI was stamped above.
      int mmi = drv_get_mmi(d, r.lsta);
      drv_clear_mmi(d, r.lsta);
      // Covers an unknown station (-1) as well as session 0.
      if (mmi <= 0) {
        if (d->debug >= 7) drv_log(d, "qn_req() - Not logged in - skipping logout.");
        return 0;
      }
      tp[T_SESSION1] = 0;
      tp[T_SESSION2] = 1;
      tp[DRV_T_LEN] = 16;
      if (d->debug >= 2) {
        std::printf("DRAVIK: qn_req() Got new zoneMask=0x%04X.  Logging off MMI session %d...\n", value & 0xFFFF, mmi);
        std::fflush(stdout);
      }
    } else {
      // A logon frame is 12 bytes: the template's area must hold them.
      if (!tpl_has(t, r, DRV_T_FRAME, 12)) return 0;
      tp[T_SESSION1] = 1;
      tp[T_SESSION2] = 0;
      tp[DRV_T_LEN] = 18;
    }
  } else if (session && !exception && tp[T_SESSION1] == 0) {
    uint16_t zone = drv_get_zone(d, r.lsta);
    put16(tp + T_ZONE, zone);
    if (d->debug >= 2) {
      std::printf("DRAVIK: qn_req() Logging on with zoneMask=0x%04X\n", zone);
      std::fflush(stdout);
    }
  }
  // The length byte counts 6 more than the frame: 16 gives 10 bytes, 18 gives 12. The checks keep
  // the copy inside both b->frame and the template area.
  int flen = tp[DRV_T_LEN] - 6;
  if (flen < 0 || flen > DRV_FRAME_MAX || !tpl_has(t, r, DRV_T_FRAME, flen)) return 0;
  std::memcpy(b->frame, tp + DRV_T_FRAME, size_t(flen));
  b->len = uint16_t(flen);
  b->kind = uint8_t(kind);
  b->table = uint16_t(table);
  b->row = uint16_t(row);
  if (kind == DRV_RD || kind == DRV_RDU) return 1;
  bool floats = (get16(tp + DRV_T_OPT) >> 8) != 0;
  if (tp[DRV_T_FRAME] == REQ_MULTI) {
    // Each object of the frame gets the value of its own tag, in order.
    int nobj = get16(tp + T_NOBJ);
    if (nobj > r.ntags) nobj = r.ntags;
    for (int i = 0; i < nobj; i++) {
      // Later descriptors lie further on, so they would not fit either.
      if (!tpl_has(t, r, DRV_T_DESC + 3 * i, 3)) break;
      uint32_t tag = t.tag(r, i);
      // A skipped object keeps the bytes that the template holds for it.
      if ((tag >> 16) == 0xFFFF) continue;
      uint16_t k = 0;
      if (kv_get_tag_info(&tag, 1, &k, nullptr) != 0 || k == KV_MAILBOX) continue;
      KV_VALUE x;
      std::memset(&x, 0, sizeof x);
      char text[256] = {};
      if (k == KV_MESSAGE) {
        x.msg.text = text;
        x.msg.size = sizeof text - 1;
      }
      if (kv_read(d->task, &tag, 1, &x) != 0) continue;
      drv_put_value(b->frame, flen, tp + DRV_T_DESC + 3 * i, k, &x, floats, eths(d->com));
    }
  } else if (v && r.ntags > 0 && tpl_has(t, r, DRV_T_DESC, 3)) {
    drv_put_value(b->frame, flen, tp + DRV_T_DESC, r.kind, v, floats, eths(d->com));
  }
  return 1;
}
