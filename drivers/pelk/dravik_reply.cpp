// Dravik's replies: a received frame matched to its outstanding request by sequence number (or
// to an unsolicited row by its sender), its errors posted and written into the station's status
// tag, its values put into the row's tags; diagnostic replies handed whole to Diagpost.
#include <unistd.h>

#include <cstring>

#include "dravik.h"
#include "kvclock.h"
#include "kvkernel.h"
#include "pelkdiag.h"

namespace {

bool eths(int com) { return com == 9 || com == 10; }
bool no_tag(uint32_t tag) { return (tag >> 16) == 0xFFFF; }
uint16_t get16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t get32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

void post_lsta(DRAVIK* d, const char* key, uint16_t lsta) {
  char t[24];
  std::snprintf(t, sizeof t, "LSTA %d", lsta);
  drv_post(d, key, t, 2);
}

// The five address numbers of a template address: network, station, gate, module, channel.
void template_numbers(const uint8_t* a, uint8_t out[5]) {
  out[0] = a[1];
  out[1] = a[2];
  out[2] = a[3];
  out[3] = a[4] == 0xFE ? 0 : a[4] >> 4;
  out[4] = a[4] == 0xFE ? 0xFE : a[4] & 0x0F;
}

// The status tag of the class-1 station of the row's LSTA and the template's address.
void station_status(DRAVIK* d, const uint8_t* tpl, uint16_t lsta, int value) {
  for (const DRV_STATION& s : d->stations) {
    if (s.cls != 1 || s.lsta != lsta || std::memcmp(s.adr + 1, tpl + DRV_T_ADR + 1, 5) != 0) continue;
    drv_write_number(d, s.status_tag, value, false);
    return;
  }
}

void write_message(DRAVIK* d, uint32_t tag, const uint8_t* b, int n, uint16_t size, bool forced) {
  char buf[DRV_DIAG_MAX + 1] = {};
  if (n > DRV_DIAG_MAX) n = DRV_DIAG_MAX;
  if (n > 0) std::memcpy(buf, b, size_t(n));
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = buf;
  v.msg.size = size;
  v.msg.len = uint16_t(n);
  forced ? kv_forced_write(d->task, &tag, 1, &v) : kv_write(d->task, &tag, 1, &v);
}

// An unsolicited frame: the row of the sender's address whose frame begins 0xFC.
void unsolicited(DRAVIK* d, const DRV_REPLY* r) {
  for (DRV_TABLE& t : d->tables[DRV_RDU]) {
    for (const DRV_ROW& row : t.rows) {
      const uint8_t* tp = t.tpl(row);
      uint8_t a[5];
      template_numbers(tp + DRV_T_ADR, a);
      int n = get16(tp + DRV_T_OPT) > 27 ? 2 : 5;
      if (std::memcmp(a, r->sender + 1, size_t(n)) != 0) continue;
      if (r->len < 1 || r->frame[0] != 0xFC) continue;
      // The payload begins at byte 2: a shorter frame carries none.
      if (r->len < 2) {
        post_lsta(d, "ERRDTGR", row.lsta);
        station_status(d, tp, row.lsta, 9);
        return;
      }
      uint32_t tag = row.ntags ? t.tag(row, 0) : KV_NOTAG;
      uint16_t k = 0;
      if (!no_tag(tag) && kv_get_tag_info(&tag, 1, &k, nullptr) == 0 && k == KV_MESSAGE) {
        int n2 = r->len - 2 > 127 ? 127 : r->len - 2;
        write_message(d, tag, r->frame + 2, n2, DRV_FRAME_MAX, t.write_mode == 2);
        kv_clear_chng(d->task, &tag, 1);
      }
      return;
    }
  }
  char t[40];
  std::snprintf(t, sizeof t, "%d.%d.%d.%d.%d", r->sender[1], r->sender[2], r->sender[3], r->sender[4], r->sender[5]);
  drv_post(d, "SPURIOUS", t, 2);
}

// Diagpost's task id, looked up again while it is not known.
int16_t diagpost(DRAVIK* d) {
  if (d->diagpost < 0) d->diagpost = int16_t(kv_find_task(d->task, "DIAGPOST"));
  return d->diagpost;
}

// A diagnostic reply to the row's first tag: a message value or a mailbox message.
void diag_reply(DRAVIK* d, const DRV_REPLY* r, uint32_t tag, uint16_t k) {
  int n = r->len > DRV_DIAG_MAX ? DRV_DIAG_MAX : r->len;
  if (k == KV_MAILBOX) {
    uint8_t body[DIAG_BODY_SIZE] = {};
    std::memcpy(body, r->frame, size_t(n));
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.size = DIAG_BODY_SIZE;
    m.len = uint16_t(n);
    m.SrcTag = tag;
    m.Type = DIAG_REPLY_TYPE;
    m.SrcTsk = d->task;
    if (kv_write_app_mbx(d->task, d->task, tag, &m) != 0 && d->debug)
      drv_log(d, "diag reply to mailbox %d:%d not written (%d)", int(tag & 0xFFFF), int(tag >> 16), kv_get_errno(d->task));
    return;
  }
  if (k == KV_LONG) return;
  if (k != KV_MESSAGE) return drv_post(d, nullptr, "Bad TagType for Diag Reply", 2);
  // Wait until Diagpost has read the previous reply, five seconds at the most.
  int16_t dp = diagpost(d);
  for (int i = 0; dp >= 0 && i < 50; i++) {
    uint16_t unread = 0;
    if (kv_test_chng(d->task, dp, &tag, 1, &unread) != 0 || !unread) break;
    if (d->debug) drv_log(d, "DRAVIK: delaying to prevent diag-msg data loss...");
    uint32_t until = kvclock_deadline(kvclock_scaled(1, 10));
    while (!kvclock_reached(until)) usleep(2000);
    if (d->debug) drv_log(d, "Diag msg tag is not being read - check that DIAGPOST task is running.");
    if (d->debug >= 3) {
      std::printf("Diag msg tag is not being read - check that DIAGPOST task is running.\n");
      std::fflush(stdout);
    }
  }
  write_message(d, tag, r->frame, n, DIAG_BODY_SIZE, false);
}

// The values of a reply into the row's tags; the station status value of the row.
int reply_values(DRAVIK* d, DRV_TABLE& t, const DRV_ROW& row, const DRV_REPLY* r) {
  const uint8_t* tp = t.tpl(row);
  const uint8_t* f = r->frame;
  int len = r->len;
  int status = 0;
  uint8_t code = f[0];
  if ((code == DIAG_RESP_MSG || code == DIAG_RESP_LOGON) && len > 7) {
    if (f[7] < 10) {
      uint8_t mmi = len >= 5 ? f[3] : 0;
      if (d->debug >= 7) drv_log(d, "MMI# in response = %d", mmi);
      if (mmi) drv_set_mmi(d, row.lsta, mmi);
    } else if (d->debug >= 7) {
      drv_log(d, "Err stat in msg = %d", f[7]);
    }
  } else if (d->debug >= 7) {
    drv_log(d, "(Resp typ = 0x%02X)", code);
  }
  std::vector<uint32_t> written;
  if (tp[DRV_T_DIAG] == DRV_DIAG_MARK) {
    uint32_t tag = row.ntags ? t.tag(row, 0) : KV_NOTAG;
    uint16_t k = 0;
    if (no_tag(tag) || kv_get_tag_info(&tag, 1, &k, nullptr) != 0) return 0;
    diag_reply(d, r, tag, k);
    if (k == KV_MESSAGE) kv_clear_chng(d->task, &tag, 1);
    return 0;
  }
  bool floats = eths(d->com) ? tp[19] == 10 : (get16(tp + DRV_T_OPT) >> 8) != 0;
  for (int i = 0; i < row.ntags; i++) {
    if (uint64_t(row.tpl_off) + DRV_T_DESC + 3 * i + 3 > t.tpls.size()) break;
    const uint8_t* ds = tp + DRV_T_DESC + 3 * i;
    uint32_t tag = t.tag(row, i);
    uint16_t k = 0;
    if (no_tag(tag) || kv_get_tag_info(&tag, 1, &k, nullptr) != 0) continue;
    if (k == KV_MAILBOX) {
      if (d->debug) drv_log(d, "DRAVIK: Mailbox tags only supported for VoruDadide - write skipped.");
      continue;
    }
    int off = ds[0], type = ds[1];
    if (type != 1 && type != 8 && type != 16 && type != 32) {
      char b[8];
      std::snprintf(b, sizeof b, "%d", type);
      drv_post(d, "BADRESP", b, 2);
      continue;
    }
    int size = type == 16 ? 2 : type == 32 ? 4 : 1;
    if (k == KV_MESSAGE && eths(d->com)) size = type;
    // An object beyond the received frame gets no value; the row ends with ERRDTGR.
    if (off + size > len) {
      status = 9;
      continue;
    }
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    if (k == KV_MESSAGE) {
      int n = eths(d->com) ? type : (type == 16 || type == 32) ? size : 0;
      write_message(d, tag, f + off, n, DRV_FRAME_MAX, false);
      written.push_back(tag);
      continue;
    }
    double x = 0;
    if (type == 1) x = f[off] & ds[2];
    else if (type == 8) x = f[off];
    else if (type == 16) x = int16_t(get16(f + off));
    else if (floats) {
      uint32_t u = get32(f + off);
      float fl;
      std::memcpy(&fl, &u, 4);
      x = fl;
    } else {
      x = int32_t(get32(f + off));
    }
    if (k == KV_FLOAT) v.f = x;
    else if (k == KV_LONG) v.l = x != x ? 0 : x > 2147483647.0 ? 2147483647 : x < -2147483648.0 ? INT32_MIN : int32_t(x);
    else if (k == KV_DIGITAL || k == KV_ANALOG) v.i = x != x ? 0 : x > 32767 ? 32767 : x < -32768 ? -32768 : int16_t(x);
    else continue;
    kv_write(d->task, &tag, 1, &v);
    written.push_back(tag);
  }
  if (!written.empty()) kv_clear_chng(d->task, written.data(), int(written.size()));
  if (status) post_lsta(d, "ERRDTGR", row.lsta);
  return status;
}

}  // namespace

DRV_REPLYERR drv_reply_error(uint8_t cls, const uint8_t* f, int len) {
  switch (cls) {
    case DRV_CLS_FRAME: {
      if (len < 1) return {"ERRDTGR", 9, false};
      switch (f[0]) {
        case 1: return {"ERRDTGR", 9, false};
        case 3: return {"BADUNSOL", 9, false};
        case 0xFD:
        case 0xFF: return {"NAKRECD", 6, false};
        case 0xFE: return {nullptr, 0, false};
        case DIAG_RESP_LOGON:
          if (len > 1 && f[1] == 1) return {nullptr, 0, false};
          return {nullptr, 0, true};
        default: return {nullptr, 0, true};
      }
    }
    case DRV_CLS_NETERR:
      switch (len > 0 ? f[0] : 0) {
        case 2:
        case 4: return {"SEND_ERROR", 9, false};
        case 0x10: return {"SEND_DEAD", 1, false};
        case 0x80: return {"SEND_TIMEOUT", 3, false};
        case 0x81: return {"SEND_REMACK", 1, false};
        default: return {nullptr, 0, false};
      }
    case 0x81: return {"SEND_DEAD", 1, false};
    case 0x82: return {"SEND_RSRC", 1, false};
    case 0x83: return {"SEND_NODST", 1, false};
    case 0x84: return {"SEND_ERRLIG", 1, false};
    case 0x85: return {"SEND_RSBS", 1, false};
    default: return {nullptr, 0, false};
  }
}

void drv_process_reply(DRAVIK* d, const DRV_REPLY* r) {
  DRV_REQ* b = r->seq == DRV_SEQ_UNSOL ? nullptr : drv_rq_find_seq(&d->rq, r->seq);
  // No outstanding request of that number: an unsolicited frame, or SPURIOUS. A network error of
  // the listening socket is no frame at all.
  if (!b && r->cls != DRV_CLS_FRAME) {
    if (d->debug) drv_log(d, "network error code %d without a request", r->frame[0]);
    return;
  }
  if (!b) return unsolicited(d, r);
  DRV_TABLE& t = d->tables[b->kind][b->table];
  const DRV_ROW& row = t.rows[b->row];
  DRV_REPLYERR e = drv_reply_error(r->cls, r->frame, r->len);
  int status = e.status;
  if (e.to_tags) status = reply_values(d, t, row, r);
  drv_finish_row(d, b->kind, b->table, b->row);
  if (e.key && status) post_lsta(d, e.key, row.lsta);
  DRV_DROP& w = d->drops[b->drop <= DRV_MAX_DROP ? b->drop : 0];
  if (w.outstanding > 0) w.outstanding--;
  drv_rq_remove(&d->rq, b);
  drv_rq_give_back(&d->rq, b);
  station_status(d, t.tpl(row), row.lsta, status);
}
