// Dravik's table scheduler and transmitter. The scheduler walks the exception-write tables (a
// changed tag sends its row), then the block-write and the read tables (a changed trigger sends
// every row of its table, one per step); the transmitter sends the queued requests of each drop
// while the drop's window allows.
#include <unistd.h>

#include <cstring>

#include "dravik.h"
#include "kvkernel.h"

namespace {

// The upper half of a tag is its element, the lower half its type; element 0xFFFF stands for no
// tag.
bool no_tag(uint32_t tag) { return (tag >> 16) == 0xFFFF; }

// A value read for the request, message text into buf.
bool read_value(DRAVIK* d, uint32_t tag, KV_VALUE* v, char* buf, uint16_t size) {
  // For a message tag v points into buf, so buf must live as long as v is used.
  std::memset(v, 0, sizeof *v);
  uint16_t k = 0;
  if (no_tag(tag) || kv_get_tag_info(&tag, 1, &k, nullptr) != 0) return false;
  if (k == KV_MESSAGE) {
    v->msg.text = buf;
    v->msg.size = size;
  }
  return kv_read(d->task, &tag, 1, v) == 0;
}

// Puts a built request on its drop's queue: the row busy, length, tag count, sequence number.
void queue_request(DRAVIK* d, DRV_REQ* b, int ntags) {
  DRV_TABLE& t = d->tables[b->kind][b->table];
  uint8_t* tp = t.tpl(t.rows[b->row]);
  // The top bit marks the row as having a request out, until drv_finish_row clears it. The
  // exception scan tests it before sending the row again.
  tp[DRV_T_BUSY] |= 0x80;
  b->ntags = uint16_t(ntags);
  b->seq = drv_take_seq(&d->next_seq);
  // 0xFFFF means that no drop has been set, so the template's own is taken.
  if (b->drop == 0xFFFF) b->drop = tp[DRV_T_DROP];
  // A drop beyond the configured ones, or one without a window, goes to drop 0's queue.
  int q = b->drop <= d->high_drop && d->drops[b->drop].window > 0 ? b->drop : 0;
  b->drop = uint16_t(q);
  // The queue holds the buffer from here on, so callers must clear their pointer to it.
  drv_rq_append(&d->rq, q, b);
}

void trace_exception(DRAVIK* d, int kind, uint32_t tag, const KV_VALUE& v, const DRV_REQ* b) {
  if (d->debug < 9) return;
  const uint8_t* f = b->frame;
  int type = int(tag & 0xFFFF), elem = int(tag >> 16);
  const char* names[] = {"DIG", "ANA", "FLT", "MSG", "LANA"};
  if (kind == KV_MESSAGE) {
    std::printf("DRAVIK: Exc.Wrt from MSG tag %d:%d, msg data=%02X,%02X,%02X,%02X,%02X...\n", type, elem, f[0], f[1], f[2],
                f[3], f[4]);
  } else if (kind == KV_FLOAT) {
    std::printf("DRAVIK: Exc.Wrt from FLT tag %d:%d, val=%f, msg data=%02X,%02X,%02X,%02X,%02X...\n", type, elem, v.f, f[0],
                f[1], f[2], f[3], f[4]);
  } else if (kind >= 0 && kind <= KV_LONG) {
    std::printf("DRAVIK: Exc.Wrt from %s tag %d:%d, val=%d, msg data=%02X,%02X,%02X,%02X,%02X...\n", names[kind], type,
                elem, kind == KV_LONG ? int(v.l) : int(v.i), f[0], f[1], f[2], f[3], f[4]);
  }
  std::fflush(stdout);
}

// The exception scan from the current table and position: DRV_S_EXC_SCAN after one change was
// handled, DRV_S_BWR when the scan is through.
int exception_scan(DRAVIK* d, DRV_SCHED& s) {
  while (size_t(s.table) < d->exc_tags.size()) {
    const std::vector<uint32_t>& tags = d->exc_tags[size_t(s.table)];
    while (size_t(s.pos) < tags.size()) {
      int pos = s.pos;
      // The value lands in the union by the tag's kind: a message's text in the buffer.
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      char text[256] = {};
      v.msg.text = text;
      v.msg.size = sizeof text - 1;
      // The search starts at s.pos and puts the index it found in pos. A failure, or an index
      // before the start, ends this table's scan.
      if (kv_change_read(d->task, tags.data(), int(tags.size()), &pos, &v) != 0 || pos < s.pos) break;
      // Moved on before the change is handled, so the next step resumes behind this tag. With
      // changes at 2 and 5, the first step handles 2 and the next one searches from 3. A tag that
      // keeps changing cannot hold up those after it.
      s.pos = pos + 1;
      int row = d->exc_rows[size_t(s.table)][size_t(pos)];
      DRV_TABLE& t = d->tables[DRV_EXC][size_t(s.table)];
      const DRV_ROW& r = t.rows[size_t(row)];
      uint16_t kind = 0;
      uint32_t tag = tags[size_t(pos)];
      kv_get_tag_info(&tag, 1, &kind, nullptr);
      if (t.tpl(r)[DRV_T_BUSY] & 0x80) {
        if (d->opt_e) continue;  // dropped: the row's previous request is still out
        if (d->debug >= 2) {
          std::printf("DRAVIK: changed_send() Warning - pending changes for tag=%d:%d\n", int(tag & 0xFFFF), int(tag >> 16));
          std::fflush(stdout);
        }
        // Without -E the change is kept: after this pause a second request is queued even if the
        // first is still out. The whole main loop waits meanwhile.
        usleep(200000);
      }
      if (!drv_build_request(d, s.buf, DRV_EXC, s.table, row, &v, true)) {
        if (d->debug >= 9) {
          std::printf("DRAVIK: Exc.Wrt from tag %d:%d skipped.\n", int(tag & 0xFFFF), int(tag >> 16));
          std::fflush(stdout);
        }
        // s.buf was not queued, so it stays for the next step.
        return DRV_S_EXC_SCAN;
      }
      trace_exception(d, kind, tag, v, s.buf);
      queue_request(d, s.buf, 1);
      s.buf = nullptr;
      return DRV_S_EXC_SCAN;
    }
    s.table++;
    s.pos = 0;
  }
  // The next scan begins at the first table again; s.pos is already 0 here.
  s.table = 0;
  return DRV_S_BWR;
}

// One step of the block-write or read tables: run_state while there is more, next when through.
int table_step(DRAVIK* d, DRV_SCHED& s, int kind, int run_state, int next) {
  std::vector<DRV_TABLE>& tabs = d->tables[kind];
  // While a table is being sent, triggered stays set and the search is skipped, so each call goes
  // straight to the next row.
  if (!s.triggered) {
    for (; size_t(s.table) < tabs.size(); s.table++) {
      DRV_TABLE& t = tabs[size_t(s.table)];
      uint32_t trig = kind == DRV_BWR ? t.write_trigger : t.read_trigger;
      uint32_t dis = kind == DRV_BWR ? t.write_disable : t.read_disable;
      uint16_t k = 0;
      if (no_tag(trig) || kv_get_tag_info(&trig, 1, &k, nullptr) != 0 || k == KV_MAILBOX) continue;
      KV_VALUE v;
      char text[256] = {};
      int pos = 0;
      std::memset(&v, 0, sizeof v);
      if (k == KV_MESSAGE) {
        v.msg.text = text;
        v.msg.size = sizeof text - 1;
      }
      // This read comes before the disable and progress checks, so a trigger found on a disabled
      // or unfinished table starts nothing.
      if (kv_change_read(d->task, &trig, 1, &pos, &v) != 0) continue;
      KV_VALUE dv;
      bool disabled = false;
      // A disable tag that is absent or cannot be read leaves the table enabled, and so does a
      // message tag. The text buffer can be shared, as the trigger's value is not used again.
      if (read_value(d, dis, &dv, text, sizeof text - 1)) {
        uint16_t dk = 0;
        kv_get_tag_info(&dis, 1, &dk, nullptr);
        disabled = dk == KV_FLOAT ? dv.f != 0 : dk == KV_LONG ? dv.l != 0 : dk == KV_MESSAGE ? false : dv.i != 0;
      }
      // A restart now would reset the count while requests of the earlier run are still to be
      // counted down.
      if (t.outstanding > 0) {
        if (d->debug >= 9) {
          drv_log(d, "Tab [%d][%d] triggered but still in progress, %d pending", kind, s.table, t.outstanding);
          std::printf("Tab [%d][%d] triggered but still in progress, %d pending\n", kind, s.table, t.outstanding);
          std::fflush(stdout);
        }
        continue;
      }
      if (disabled) continue;
      // Set to the full number of rows before the first is sent, so early replies cannot finish
      // the table too soon. With 3 rows it goes 3, 2, 1, 0, and the last drv_finish_row finishes
      // the table.
      t.outstanding = int(t.rows.size());
      t.idle = false;
      drv_write_number(d, kind == DRV_BWR ? t.write_status : t.read_status, 0, false);
      s.triggered = true;
      s.row = 0;
      break;
    }
    if (!s.triggered) {
      s.table = 0;
      return next;
    }
  }
  DRV_TABLE& t = tabs[size_t(s.table)];
  if (size_t(s.row) < t.rows.size()) {
    const DRV_ROW& r = t.rows[size_t(s.row)];
    KV_VALUE v;
    char text[80] = {};
    // Just the row's first tag is read here; for a frame of several objects drv_build_request
    // reads the tags itself. Without a value the template's bytes are sent.
    bool have = kind == DRV_BWR && r.ntags > 0 && read_value(d, t.tag(r, 0), &v, text, sizeof text - 1);
    if (drv_build_request(d, s.buf, kind, s.table, s.row, have ? &v : nullptr, false)) {
      queue_request(d, s.buf, r.ntags);
      s.buf = nullptr;
    } else {
      drv_finish_row(d, kind, s.table, s.row);  // nothing to send: the row is done
    }
    s.row++;
  }
  if (size_t(s.row) >= t.rows.size()) {
    // An empty table has no row whose end could finish it, so it is finished here.
    if (t.rows.empty()) drv_finish_table(d, kind, s.table);
    // All rows are handed over, though replies may still be due. The search goes on with the
    // following table.
    s.triggered = false;
    s.table++;
  }
  return run_state;
}

}  // namespace

// The value is converted to the tag's kind: a digital tag gets 0 or 1, an analog one the low 16
// bits. Other kinds, such as messages, are left unwritten.
void drv_write_number(DRAVIK* d, uint32_t tag, int value, bool forced) {
  if (no_tag(tag)) return;
  uint16_t k = 0;
  if (kv_get_tag_info(&tag, 1, &k, nullptr) != 0) return;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (k == KV_FLOAT) v.f = value;
  else if (k == KV_LONG) v.l = value;
  else if (k == KV_DIGITAL) v.i = value != 0;
  else if (k == KV_ANALOG) v.i = int16_t(value);
  else return;
  forced ? kv_forced_write(d->task, &tag, 1, &v) : kv_write(d->task, &tag, 1, &v);
}

void drv_finish_table(DRAVIK* d, int kind, int table) {
  DRV_TABLE& t = d->tables[kind][size_t(table)];
  drv_write_number(d, kind == DRV_BWR ? t.write_done : t.read_done, 1, true);
  drv_write_number(d, kind == DRV_BWR ? t.write_status : t.read_status, 1, false);
  // -1 means finished and reported. drv_statistics looks for 0 when it finishes tables, so after
  // its first pass it does not report this one again.
  t.outstanding = -1;
  t.idle = true;
}

void drv_finish_row(DRAVIK* d, int kind, int table, int row) {
  if (kind < 0 || kind >= DRV_KINDS || table < 0 || size_t(table) >= d->tables[kind].size()) return;
  DRV_TABLE& t = d->tables[kind][size_t(table)];
  // Indices out of range are ignored before anything is touched.
  if (row < 0 || size_t(row) >= t.rows.size()) return;
  t.tpl(t.rows[size_t(row)])[DRV_T_BUSY] &= 0x7F;
  // Exception rows are not counted. The test for more than 0 keeps a late completion from counting
  // a finished table down from -1.
  if ((kind == DRV_BWR || kind == DRV_RD) && t.outstanding > 0 && --t.outstanding == 0) drv_finish_table(d, kind, table);
}

// Takes one step and returns true while a round is under way; main_loop then calls again without
// its sleep, with transmitting and receiving in between. A buffer not used by one step is kept for
// the next, and without a buffer the state does not move.
bool drv_schedule_step(DRAVIK* d) {
  bool exc = !d->tables[DRV_EXC].empty(), bwr = !d->tables[DRV_BWR].empty(), rd = !d->tables[DRV_RD].empty();
  if (d->opt_i) {
    DRV_SCHED& s = d->isch;
    if (!s.buf) s.buf = drv_rq_get(&d->rq);
    if (s.buf) {
      if (s.state == DRV_S_IDLE) {
        if (exc) s.state = DRV_S_EXC;
      } else {
        s.state = exception_scan(d, s);
        // From exception_scan this state means that the scan is through. The separate scheduler
        // has no block writes to go on to, so its round ends.
        if (s.state == DRV_S_BWR) s.state = DRV_S_IDLE;
      }
    }
  }
  DRV_SCHED& s = d->sch;
  if (!s.buf) s.buf = drv_rq_get(&d->rq);
  if (s.buf) {
    switch (s.state) {
      case DRV_S_IDLE:
        // Starts at the first kind that has tables: exceptions (unless -I runs them apart), block
        // writes, then reads.
        s.state = !d->opt_i && exc ? DRV_S_EXC : bwr ? DRV_S_BWR : rd ? DRV_S_RD : DRV_S_IDLE;
        break;
      case DRV_S_EXC:
        if (d->opt_i || !exc) {
          s.state = DRV_S_BWR;
          break;
        }
        s.table = s.pos = 0;
        s.state = exception_scan(d, s);
        break;
      case DRV_S_EXC_SCAN: s.state = d->opt_i ? DRV_S_BWR : exception_scan(d, s); break;
      case DRV_S_BWR:
        if (!bwr) {
          s.state = DRV_S_RD;
          break;
        }
        // Position and trigger are reset on entering the phase; the RUN state continues from where
        // the last step stopped.
        s.table = 0;
        s.triggered = false;
        s.state = table_step(d, s, DRV_BWR, DRV_S_BWR_RUN, DRV_S_RD);
        break;
      case DRV_S_BWR_RUN: s.state = table_step(d, s, DRV_BWR, DRV_S_BWR_RUN, DRV_S_RD); break;
      case DRV_S_RD:
        if (!rd) {
          s.state = DRV_S_IDLE;
          break;
        }
        s.table = 0;
        s.triggered = false;
        s.state = table_step(d, s, DRV_RD, DRV_S_RD_RUN, DRV_S_IDLE);
        break;
      case DRV_S_RD_RUN: s.state = table_step(d, s, DRV_RD, DRV_S_RD_RUN, DRV_S_IDLE); break;
      default: s.state = DRV_S_IDLE; break;
    }
  }
  // Going idle makes the result false, which lets main_loop's inner loop end.
  if (drv_stopping(d)) {
    s.state = DRV_S_IDLE;
    d->isch.state = DRV_S_IDLE;
  }
  return s.state != DRV_S_IDLE || (d->opt_i && d->isch.state != DRV_S_IDLE);
}

// Sends at most one request per drop in a call, so a long queue on one drop does not hold back the
// others.
void drv_transmit(DRAVIK* d) {
  for (int drop = 0; drop <= d->high_drop; drop++) {
    DRV_DROP& w = d->drops[drop];
    // With a window of 4, a request goes out while 0 to 3 are unanswered.
    if (!drv_rq_count(&d->rq, drop) || w.outstanding >= w.window) continue;
    DRV_REQ* b = drv_rq_take_head(&d->rq, drop);
    DRV_TABLE& t = d->tables[b->kind][b->table];
    const DRV_ROW& r = t.rows[b->row];
    // The template's head with the request's own frame.
    uint8_t tpl[DRV_T_FRAME + DRV_FRAME_MAX];
    // The frame comes from the request, not the template, which may have been changed by a later
    // build for the same row.
    std::memcpy(tpl, t.tpl(r), DRV_T_FRAME);
    std::memcpy(tpl + DRV_T_FRAME, b->frame, b->len);
    // Puts back the 6 that drv_build_request took off: a 10-byte frame gives 16.
    tpl[DRV_T_LEN] = uint8_t(b->len + 6);
    int rc = drv_net_send(d, tpl, DRV_T_FRAME + b->len, b->seq, r.lsta);
    if (rc == DRV_SENT) {
      w.outstanding++;
      drv_rq_append(&d->rq, d->rq.out_q, b);
    } else if (rc == 0x81) {
      drv_rq_append(&d->rq, d->rq.out_q, b);
      // The row ends here without a reply, so the drop's outstanding count is not raised. The
      // buffer goes back last, because its fields are still needed.
      drv_finish_row(d, b->kind, b->table, b->row);
      drv_rq_remove(&d->rq, b);
      drv_rq_give_back(&d->rq, b);
    } else {
      if (d->debug >= 9) {
        std::printf("DRAVIK transmit() - requeueing request. Drop=%d, outstanding=%d\n", drop, w.outstanding);
        std::fflush(stdout);
      }
      // Back at the head, so the drop's requests keep their order and this one is tried first next
      // time.
      drv_rq_insert_head(&d->rq, drop, b);
      usleep(10000);
    }
  }
}
