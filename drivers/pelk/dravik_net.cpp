// Dravik's network link: opens the network driver and its sockets, sends each request as a
// datagram and takes its reply, listens for unsolicited frames, freezes sockets that fail and
// releases them later, and closes everything at the end.
#include <unistd.h>

#include <cstring>

#include "dravik.h"
#include "kvclock.h"
#include "kvkernel.h"
#include "qpdtgr.h"

namespace {

// Seconds a failed socket stays frozen before drv_net_release may free it again.
constexpr int kFreezeS = 10;

bool eths(int com) { return com == 9 || com == 10; }

// Status 0 makes drv_post end the task, or call on_end and come back, so a caller must still
// return at once after this.
void fatal(DRAVIK* d, const char* key, const char* fmt = nullptr, long a = 0, long b = 0, long c = 0, long e = 0) {
  char t[96] = "";
  if (fmt) std::snprintf(t, sizeof t, fmt, a, b, c, e);
  drv_post(d, key, t, 0);
}

// nsock is the index of the last socket, not a count, hence the <=. Busy and frozen sockets count
// as well: with nsock 3 and the last one listening the result is 3.
int sending_sockets(const DRV_NET& n) {
  int c = 0;
  for (int i = 0; i <= n.nsock; i++)
    if (n.skt[i].hdl >= 0 && n.skt[i].state != DRV_SKT_LISTEN) c++;
  return c;
}

// Waits for the network once a second for up to 180 s; false when a stop was asked for.
bool connect_wait(DRAVIK* d, DRV_SOCKET& s) {
  const int tries = 180;
  for (int i = 0; i < tries; i++) {
    // Success also fills s.local, which drv_net_send later uses as the source address of its
    // datagrams.
    if (net_localinfo(s.hdl, &s.local, &s.st) == 0) return true;
    char t[64];
    std::snprintf(t, sizeof t, "%d -> %d (%ld s)", d->net.first, d->net.last, long(tries - i - 1));
    drv_post(d, "CONNECTING", t, 3);
    if (drv_stopping(d)) return false;
    uint32_t until = kvclock_deadline(kvclock_scaled(1));
    while (!kvclock_reached(until)) usleep(10000);
  }
  char t[16];
  std::snprintf(t, sizeof t, "%d", d->lport);
  // Running out of tries also returns false, after a post with status 0. The caller tells the two
  // cases apart with drv_stopping.
  drv_post(d, "NOCONECT", t, 0);
  return false;
}

// Leaves hdl negative on failure. The caller has to test it, since drv_post comes back when on_end
// is set.
void attach(DRAVIK* d, int i, int number) {
  DRV_SOCKET& s = d->net.skt[i];
  s.st = d->net.cfg;
  s.hdl = net_attach(d->net.hdl, number, &s.st);
  if (s.hdl < 0) {
    char t[16];
    std::snprintf(t, sizeof t, "%d", number);
    return drv_post(d, "NOSOCKET", t, 0);
  }
  if (d->debug) drv_log(d, "ATT_SKT %d", number);
}

// Posts the listening socket's receive; on failure it is tried again at a later pass.
void post_listen(DRAVIK* d) {
  // The listening socket is the one at index nsock, so this may only be called once drv_net_open
  // has attached it.
  DRV_SOCKET& s = d->net.skt[d->net.nsock];
  if (net_receive(s.hdl, s.rbuf, NET_BUF_SIZE, -1, &s.st) < 0) {
    if (d->debug) drv_log(d, "Erreur Receive on Socket %d extinfo %d", d->net.nsock, s.st.ext);
    // While rerecv is set, no receive is pending on the listening socket. drv_net_receive then
    // skips it, and calls this again once rerecv_at is reached.
    d->net.rerecv = true;
    d->net.rerecv_at = kvclock_deadline(kvclock_scaled(1));
    return;
  }
  d->net.rerecv = false;
}

// The status class of a refusal by its second byte.
uint8_t refusal_class(uint8_t b) {
  // drv_reply_error turns these classes into message keys: a second byte of 9 gives 0x82, which is
  // posted as SEND_RSRC.
  switch (b) {
    case 1: return 0x85;
    case 2: case 9: case 11: return 0x82;
    case 3: case 12: return 0x83;
    case 4: return 0x84;
    default: return 0x81;
  }
}

// The frame into the record, cut to max bytes: 128, 255 for the reply of a diagnostic request,
// 129 for an unsolicited frame (its payload from byte 2 on).
void set_frame(DRAVIK* d, DRV_REPLY* r, const uint8_t* p, int n, int max = DRV_FRAME_MAX) {
  if (n > max) {
    std::printf("Rcvd %d bytes, max is %d. Truncating.\n", n, max);
    std::fflush(stdout);
    n = max;
  }
  (void)d;
  // A negative length would become a huge size_t in the memcpy.
  if (n < 0) n = 0;
  std::memcpy(r->frame, p, size_t(n));
  r->len = uint16_t(n);
}

// What the single byte means depends on r->cls: in a DRV_CLS_FRAME record 1 becomes ERRDTGR and 3
// BADUNSOL, while in a DRV_CLS_NETERR record it is a send error code.
void set_code(DRV_REPLY* r, uint8_t code) {
  r->frame[0] = code;
  r->len = 1;
}

// The payload of a reply on a request socket, as the record takes it.
void take_reply(DRAVIK* d, int i, DRV_REPLY* r, int len, bool again) {
  // The caller has already set cls to DRV_CLS_FRAME; only a refusal changes it here.
  DRV_SOCKET& s = d->net.skt[i];
  int flen = 0;
  uint8_t* p = dtgr5_extract(s.rbuf, len, &flen);
  if (!p || flen <= 0) return set_code(r, 1);  // ERRDTGR
  if (p[0] == 0xFD || p[0] == 0xFF) {
    if (d->debug) {
      drv_log(d, "Dtgr Refused socket %d ", i);
      drv_dump(d, p, flen);
    }
    // A refusal of one byte has no reason byte and gets the default class.
    r->cls = flen > 1 ? refusal_class(p[1]) : 0x81;
    // The refusal is stored before asking again, so it stands if nothing more comes, and the next
    // receive may overwrite rbuf.
    set_frame(d, r, p, flen);
    // Class 0x83 is final, and the again flag limits the recursion to one further receive.
    if (r->cls == 0x83 || again) return;
    // Asked once more: an answer that still comes is taken as above.
    int n = net_receive(s.hdl, s.rbuf, NET_BUF_SIZE, int(kvclock_scaled(300, 1000)), &s.st);
    if (n > 0) {
      // The class goes back to a plain frame first, because the second answer may be a normal
      // reply.
      r->cls = DRV_CLS_FRAME;
      take_reply(d, i, r, n, true);
    }
    return;
  }
  // 0xFC begins an unsolicited frame, which does not belong on a request socket.
  if (p[0] == 0xFC) return set_code(r, 3);  // BADUNSOL
  set_frame(d, r, p, flen, s.diag ? DRV_DIAG_MAX : DRV_FRAME_MAX);
  d->net.bytes += uint32_t(r->len);
  if (d->debug >= 4) {
    drv_log(d, "Receive on Socket %d", i);
    drv_dump(d, r->frame, r->len);
  }
}

}  // namespace

// With one sending socket it is frozen even though nothing else can send meanwhile. With two or
// more, another must be free: nsock 3, frozen 1, sending 4 and free_others 0 gives false,
// free_others 1 gives true.
bool drv_should_freeze(int ext, int frozen, int nsock, int sending, int free_others) {
  if (ext == 11 || ext == 20 || frozen >= nsock) return false;
  return sending < 2 || free_others > 0;
}

// A null key means nothing is posted, and status -1 leaves the station's status tag alone. The
// code is what drv_net_send returns and what drv_net_receive puts into a network error record.
DRV_SENDERR drv_send_error(int ext) {
  switch (ext) {
    case 1: case 17: return {"SEND_DEAD", 1, 0x10};
    case 11: return {"SEND_FULL", -1, 0x82};
    case 13: return {"SEND_TIMEOUT", 3, 0x80};
    case 18: return {"SEND_BADPARA", 1, 0x81};
    case 20: return {"SEND_REMACK", 1, 0x81};
    default: return {nullptr, -1, DRV_SEND_OTHER};
  }
}

void drv_net_open(DRAVIK* d) {
  DRV_NET& n = d->net;
  // -1 marks a socket as not attached, which the loops here and drv_net_close rely on if opening
  // stops halfway.
  for (DRV_SOCKET& s : n.skt) s.hdl = -1;
  n.hdl = net_open(d->driver.c_str(), &n.cfg);
  if (n.hdl < 0) {
    std::printf("DRAVIK: Failed to open driver %s.\n", d->driver.c_str());
    std::fflush(stdout);
    return drv_post(d, "ERRNETOPEN", d->driver.c_str(), 0);
  }
  if (d->debug) drv_log(d, "OPN_D: %s, hdl %d", d->driver.c_str(), n.hdl);
  int first = n.first, last = n.last;
  // Ports 10 to 12 give nsock 2, that is three sockets with indices 0 to 2.
  n.nsock = last - first;
  if (n.nsock > 15) n.nsock = 15;
  if (n.nsock < 0) n.nsock = 0;
  bool unsol = d->unsol;
  if (d->com == 5) {
    uint8_t blk[4] = {NET_IOCTL_SOCKETS, 0, 0, 0};
    if (net_ioctl(n.hdl, NET_IOCTL_GETDRV, blk, sizeof blk) != 0) {
      if (d->debug) drv_log(d, "ERR_IOCTL %d Base=%d, Nbr=%d", n.cfg.ext, blk[2], blk[3]);
      return drv_post(d, "BADUTWDRV", nullptr, 0);
    }
    int base = blk[2], count = blk[3];
    if (d->debug) drv_log(d, "GFDRV Base=%d, Nbr=%d", base, count);
    // A driver that reports no sockets is taken to offer exactly the configured range.
    if (count == 0) {
      base = first;
      count = last - first + 1;
    }
    if (count > 15) count = 15;
    if (count < 2) return drv_post(d, "DRV5MINI", nullptr, 0);
    if (last <= first) return drv_post(d, "CNF5MINI", nullptr, 0);
    // The configured ports must lie inside the driver's range: base 20 and count 4 allow 20 to 23,
    // so 22 to 24 is refused.
    if (first < base || last > base + count - 1 || last - first > 15)
      return fatal(d, "BADCNFSLAVE", "lport: %ld -> %ld - driver: %ld -> %ld", first, last, base, base + count - 1);
    n.base = first;
    n.nsock = last - first;
  } else if (d->com == 8) {
    n.nsock = n.nsock < 1 ? 1 : n.nsock > 2 ? 2 : n.nsock;
    unsol = false;
  } else if (eths(d->com)) {
    n.nsock = 15;
    n.base = 16;
  } else {
    n.base = 16;
  }
  // Stored back because com 8 switches unsolicited frames off whatever was configured.
  d->unsol = unsol;
  for (int i = 0; i <= n.nsock; i++) {
    DRV_SOCKET& s = n.skt[i];
    s.st = n.cfg;
    s.state = DRV_SKT_FREE;
    bool last_one = i == n.nsock;
    // For com 5 the first port goes to the last index: ports 20 to 22 give socket 0 port 21,
    // socket 1 port 22 and socket 2 port 20. Other types pass -1, except for a listening socket,
    // which gets n.base.
    int number = d->com == 5 ? (last_one ? first : first + 1 + i) : -1;
    if (last_one && unsol) number = d->com == 5 ? first : n.base;
    attach(d, i, number);
    if (s.hdl < 0) return;
    if (!connect_wait(d, s)) {
      if (drv_stopping(d)) return drv_post(d, "SHUTDOWN", nullptr, 0);
      return;
    }
    if (last_one && unsol) {
      // The state is set before the first receive is posted, so this socket is never picked for
      // sending.
      s.state = DRV_SKT_LISTEN;
      post_listen(d);
    }
  }
  drv_post(d, nullptr, "HALVORN AUTOMATION Pelk Driver V6.1", 1);
  d->stats.tick60 = drv_timer(kvclock_ms(), kvclock_scaled(30));
}

// drv_end calls this, possibly from a failure inside drv_net_open, so sockets that were never
// attached are skipped. A second call does nothing, since hdl is then -1.
void drv_net_close(DRAVIK* d) {
  DRV_NET& n = d->net;
  if (n.hdl < 0) return;
  for (int i = 0; i < DRV_MAX_SOCKETS; i++) {
    DRV_SOCKET& s = n.skt[i];
    if (s.hdl < 0) continue;
    // Pending requests are flushed before the detach; a failure is only logged, so the remaining
    // sockets are still closed.
    if (net_flush(s.hdl, NET_FLUSH_ALL, &s.st) < 0 && d->debug)
      drv_log(d, "ERR_FLUSH_S %d sta %d ext %d", i, s.st.status, s.st.ext);
    if (net_detach(s.hdl, &s.st) < 0) {
      if (d->debug) drv_log(d, "ERR_DET_S %d sta %d ext %d", i, s.st.status, s.st.ext);
    } else if (d->debug) {
      drv_log(d, "DET_S %d Ok", i);
    }
    s.hdl = -1;
  }
  net_close(n.hdl);
  n.hdl = -1;
  if (d->debug) drv_log(d, "CLS_D");
}

// Only starts the exchange: the reply is picked up later by drv_net_receive from the same socket.
// Returns DRV_SENT, DRV_NOSOCKET or the code of drv_send_error.
int drv_net_send(DRAVIK* d, const uint8_t* tpl, int tpl_size, uint16_t seq, uint16_t lsta) {
  DRV_NET& n = d->net;
  if (tpl_size < DRV_T_FRAME) return DRV_SEND_OTHER;
  // The length byte counts six more than the frame itself: 20 means 14 frame bytes.
  int flen = int(tpl[DRV_T_LEN]) - 6;
  if (flen < 0 || flen > DRV_FRAME_MAX || DRV_T_FRAME + flen > tpl_size) return DRV_SEND_OTHER;
  int drop = tpl[DRV_T_DROP];
  // With two sending sockets or more, one drop never holds the last of them.
  int sending = sending_sockets(n), held = 0;
  for (int i = 0; i <= n.nsock; i++)
    if (n.skt[i].hdl >= 0 && n.skt[i].drop == drop &&
        (n.skt[i].state == DRV_SKT_BUSY || n.skt[i].state == DRV_SKT_FROZEN))
      held++;
  int pick = -1;
  // With four sending sockets a drop may hold three; its fourth request is turned away even if a
  // socket is free.
  if (sending < 2 || held < sending - 1) {
    for (int k = 0; k <= n.nsock; k++) {
      // The search starts after the socket used last: nsock 3 and cursor 2 try 3, 0, 1, 2.
      int i = (n.send_cursor + 1 + k) % (n.nsock + 1);
      if (n.skt[i].hdl >= 0 && n.skt[i].state == DRV_SKT_FREE) {
        pick = i;
        break;
      }
    }
  }
  if (pick < 0) {
    if (d->debug >= 2) {
      std::printf("DRAVIK: com_send_qn - no free buffer for write.\n");
      std::fflush(stdout);
    }
    n.no_socket++;
    return DRV_NOSOCKET;
  }
  n.send_cursor = pick;
  DRV_SOCKET& s = n.skt[pick];
  const uint8_t* a = tpl + DRV_T_ADR;
  // Byte 4 packs module and channel: 0x35 is module 3, channel 5, while 0xFE stands for module 0,
  // channel 254.
  int module = a[4] == 0xFE ? 0 : a[4] >> 4, channel = a[4] == 0xFE ? 0xFE : a[4] & 0x0F;
  char text[40];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d.%d.%d", a[1], a[2], a[3], module, channel, a[5]);
  DTGR_ADR adr;
  dtgr5_init_def_adr(&adr);
  adr.kind = DTGR_ADR_KIND;
  dtgr5_init_srce_adr(&adr, &s.local);
  dtgr5_init_adr(&adr, text);
  int len = dtgr5_build(s.sbuf, NET_BUF_SIZE, &adr, tpl + DRV_T_FRAME, flen);
  if (d->debug >= 3 && len > 0) {
    drv_log(d, "Send sur socket %d to station %02X.%02X", pick, a[1], a[2]);
    drv_dump(d, s.sbuf, len);
  }
  uint16_t tmo = uint16_t(tpl[DRV_T_TIMEOUT] | tpl[DRV_T_TIMEOUT + 1] << 8);
  // If the datagram could not be built nothing is sent, and the error path below uses NET_X_BADARG
  // because s.st.ext would be from an earlier call.
  int rc = len < 0 ? -1 : net_sendrcv(s.hdl, s.sbuf, len, s.rbuf, NET_BUF_SIZE, int(kvclock_scaled(tmo)), &s.st);
  if (rc == 0) {
    n.sent++;
    // Marked busy only once the network took the request. After an error the socket stays free and
    // keeps its old fields.
    s.state = DRV_SKT_BUSY;
    // drv_process_reply finds the outstanding request again by this number.
    s.seq = seq;
    s.drop = drop;
    s.diag = tpl[DRV_T_DIAG] == DRV_DIAG_MARK;
    return DRV_SENT;
  }
  n.send_errors++;
  int ext = len < 0 ? int(NET_X_BADARG) : int(s.st.ext);
  DRV_SENDERR e = drv_send_error(ext);
  if (e.key) {
    char t[24];
    std::snprintf(t, sizeof t, "LSTA %d", lsta);
    drv_post(d, e.key, t, 2);
    const DRV_STATION* st = drv_station(d, lsta);
    if (st && e.status >= 0 && (st->status_tag >> 16) != 0xFFFF) {
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      uint32_t tag = st->status_tag;
      uint16_t kind = 0;
      kv_get_tag_info(&tag, 1, &kind, nullptr);
      if (kind == KV_LONG) v.l = e.status;
      else if (kind == KV_FLOAT) v.f = e.status;
      else v.i = int16_t(e.status);
      kv_write(d->task, &tag, 1, &v);
    }
  }
  if (d->debug)
    drv_log(d, "ERR_SENDRCV socket %d to station %02X.%02X status %d ext %d", pick, a[1], a[2], s.st.status, ext);
  return e.code;
}

// Delivers at most one result per call; false means nothing is ready.
bool drv_net_receive(DRAVIK* d, DRV_REPLY* r, bool* unsol) {
  DRV_NET& n = d->net;
  *unsol = false;
  if (n.hdl < 0) return false;
  if (n.rerecv && kvclock_reached(n.rerecv_at)) post_listen(d);
  for (int k = 0; k <= n.nsock; k++) {
    // Starting after the socket served last keeps one busy socket from holding back the others.
    int i = (n.recv_cursor + 1 + k) % (n.nsock + 1);
    DRV_SOCKET& s = n.skt[i];
    if (s.hdl < 0 || (s.state != DRV_SKT_BUSY && s.state != DRV_SKT_LISTEN)) continue;
    if (s.state == DRV_SKT_LISTEN && n.rerecv) continue;
    int q = net_query(s.hdl, &s.st);
    // -2 means the request is still pending.
    if (q == -2) continue;
    n.recv_cursor = i;
    std::memset(r, 0, sizeof *r);
    if (q < 0 || s.st.status == -1) {
      n.recv_errors++;
      r->cls = DRV_CLS_NETERR;
      r->seq = s.seq;
      set_code(r, uint8_t(drv_send_error(s.st.ext).code));
      if (d->debug) drv_log(d, "ERR_QUERY skt %d stat %d ext %d", i, s.st.status, s.st.ext);
      if (s.state == DRV_SKT_LISTEN) {
        // The listening socket stays listening: its receive is posted again.
        post_listen(d);
        return true;
      }
      // Freeze the socket, unless the code is 11 or 20, nsock sockets are frozen already, or
      // (with two sending sockets or more) it would leave no other free one.
      int free_others = 0;
      for (int j = 0; j <= n.nsock; j++)
        if (j != i && n.skt[j].hdl >= 0 && n.skt[j].state == DRV_SKT_FREE) free_others++;
      bool freeze = drv_should_freeze(s.st.ext, n.frozen, n.nsock, sending_sockets(n), free_others);
      if (freeze) {
        // A frozen socket keeps its drop, so drv_net_send goes on counting it against that drop.
        s.state = DRV_SKT_FROZEN;
        s.release = drv_timer(kvclock_ms(), kvclock_scaled(kFreezeS));
        n.frozen++;
        if (n.frozen > n.frozen_peak) n.frozen_peak = n.frozen;
      } else {
        s.state = DRV_SKT_FREE;
        s.drop = -1;
      }
      return true;
    }
    // The length used is the smallest of rcvlen, the buffer size and the query's result: 40 and 32
    // give 32.
    int len = s.st.rcvlen < NET_BUF_SIZE ? s.st.rcvlen : NET_BUF_SIZE;
    if (q < len) len = q;
    n.received++;
    if (s.state == DRV_SKT_LISTEN) {
      r->seq = DRV_SEQ_UNSOL;
      r->sender[0] = 0x20;
      r->sender[1] = uint8_t(dtgr_sender_net(s.rbuf, len));
      r->sender[2] = uint8_t(dtgr_sender_station(s.rbuf, len));
      r->sender[3] = uint8_t(dtgr_sender_port(s.rbuf, len));
      r->sender[4] = uint8_t(dtgr_sender_module(s.rbuf, len));
      r->sender[5] = uint8_t(dtgr_sender_channel(s.rbuf, len));
      int flen = 0;
      uint8_t* p = dtgr_req_adr(s.rbuf, len, &flen);
      if (p && flen > 0) set_frame(d, r, p, flen, DRV_UNSOL_MAX);
      else set_code(r, 1);  // ERRDTGR
      // Posted again only after the frame has been copied out, because the new receive uses the
      // same rbuf.
      post_listen(d);
      *unsol = true;
      return true;
    }
    s.state = DRV_SKT_FREE;
    s.drop = -1;
    r->seq = s.seq;
    r->cls = DRV_CLS_FRAME;
    take_reply(d, i, r, len, false);
    return true;
  }
  return false;
}

// Undoes the freeze of drv_net_receive. The flush comes before the socket is free, so that nothing
// left from the failed request meets the next one.
void drv_net_release(DRAVIK* d, uint32_t now) {
  DRV_NET& n = d->net;
  for (int i = 0; i <= n.nsock; i++) {
    DRV_SOCKET& s = n.skt[i];
    if (s.state != DRV_SKT_FROZEN || !drv_timer_passed(s.release, now)) continue;
    net_flush(s.hdl, NET_FLUSH_ALL, &s.st);
    s.state = DRV_SKT_FREE;
    s.drop = -1;
    n.frozen--;
  }
}
