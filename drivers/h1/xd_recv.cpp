// The inbound side of Xtidrv: one listener takes the PLCs' own connections and hands each to
// the receive thread of the device it belongs to; that thread takes the frames the PLC sends,
// finds the data set they fall into and sends the received part as an unsolicited message to
// the data set's reply mailbox.
#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "kvclock.h"
#include "xd_internal.h"

namespace xdi {

namespace {

constexpr int E_PEER_GONE = TLOOK;  // the PLC ended its connection: no fault of ours

bool block_matters(int area) { return area == 1 || area == 10 || (area >= 120 && area <= 134); }

// Sleeps up to ms in short steps, sooner when the layer stops.
void pause_ms(uint32_t ms) {
  uint32_t end = kvclock_deadline(ms);
  while (!L().stop && !kvclock_reached(end)) dl_sleep(kvclock_left(end) < 50 ? kvclock_left(end) : 50);
}

// The records of the device's data sets, in the order of the configuration.
std::vector<XD_HOLDER*> sets_of(MCI_DEVICE* m) {
  std::vector<XD_HOLDER*> v;
  for (auto& h : L().holders)
    if (h->dev == m) v.push_back(h.get());
  return v;
}

void deliver(MCI_DEVICE* m, XD_HOLDER* h, const XD_MATCH& got, const H1_MATCH& f) {
  MCI_DATASET rec = h->rec;
  static thread_local uint8_t body[BODY_MAX];
  int size = rec.elem_size ? rec.elem_size : 1;
  uint32_t bytes = got.bytes;
  if (bytes > FRAME_DATA) bytes = FRAME_DATA;
  set_reply_head(&rec, body, uint16_t(DS_HEAD + bytes));
  DS_HEAD_REC head = ds_get_head(body);
  head.start = uint16_t(got.start);
  head.count = uint16_t(bytes / uint32_t(size));
  ds_put_head(body, head);
  std::memcpy(body + DS_HEAD, f.data + got.offset, bytes);
  rec.msg.Type = uint16_t((rec.msg.Type & ~DS_TYPE_KIND) | DS_UNSOLICITED);
  dl_log(L().opt.post, "DBG_RECV_RSP", 3, {rec.name, head.start, head.count});
  OwnerLock g;
  if (int s = send_reply(&L().opt.setup, &rec)) {
    m->flags[H1_F_RECV] |= 1;
    dl_post_message(L().opt.post, "IMX_SEND", DL_ST_ERROR, {s, rec.name});
  }
}

void receive_one(MCI_DEVICE* m, const H1_MATCH& f) {
  for (XD_HOLDER* h : sets_of(m)) {
    XD_MATCH got;
    int rc = match_receive(h->rec, h->addr, f, &got);
    if (rc == XD_MATCH_PART) {
      // Delivered, it would lose bytes (or be an empty message): refused, and said so.
      post("COM_RECV", {H1_E_UNITS, m->dev->name});
      device_error(m, H1_F_RECV, H1_E_UNITS);
      return;
    }
    if (rc == 0) {
      deliver(m, h, got, f);
      return;
    }
  }
  dl_log(L().opt.post, "receive_thread() - no matching DS found, %s...", 8, {m->dev->name});
}

}  // namespace

void receive_thread(MCI_DEVICE* m) {
  H1_DEVICE* d = m->dev;
  while (!L().running && !L().stop) dl_sleep(kvclock_scaled(1, 20));
  while (!L().stop) {
    dl_log(L().opt.post, "receive_thread() - waiting on a connection, %s...", 8, {d->name});
    m->recv_sem->acquire();
    if (L().stop) break;
    dl_log(L().opt.post, "receive_thread() - attempting to read incoming data, %s...", 8, {d->name});
    H1_MATCH f;
    int rc = h1receive(d, &f);
    if (rc) {
      dl_log(L().opt.post, "receive_thread() - h1receive error %d, %s...", 8, {rc, d->name});
      bool moved = m->reconnect[H1_F_RECV].exchange(0);  // cut off by an address change
      if (!L().stop && !moved && rc != E_PEER_GONE && rc != H1_E_NOTOPEN) {
        post("COM_RECV", {rc, d->name});
        device_error(m, H1_F_RECV, rc);
      }
      // A connection the listener is replacing is its business; any other one is done.
      if (!m->accepting.exchange(0)) h1disconnect(d, H1_F_RECV);
      continue;
    }
    dl_log(L().opt.post, "receive_thread() - h1receive completed, %s...", 8, {d->name});
    m->recv_sem->release();  // the connection stays usable
    if (disabled(d, H1_F_RECV)) continue;
    m->flags[H1_F_RECV] = m->flags[H1_F_RECV] ? 2 : 0;
    receive_one(m, f);
    if (m->flags[H1_F_RECV] == 2) {
      clear_error(m, H1_F_RECV);
      m->flags[H1_F_RECV] = 0;
    }
  }
  dl_sleep(100);
  if (int rc = h1disconnect(d, H1_F_RECV)) post("COM_DISCONNECT", {rc, "RECV", d->name});
  thread_ended();
}

namespace {

// Whether the caller is the device: its MAC (any case) or, for a device without one, its IP
// address, and its receive TSAP (lengths first).
bool caller_is(MCI_DEVICE* m, const H1_CALLER& c, const char* caller_mac) {
  char mac[14], ip[16];
  {
    std::lock_guard<std::mutex> g(m->addr_m);
    std::memcpy(mac, m->want_mac, sizeof mac);
    std::memcpy(ip, m->want_ip, sizeof ip);
  }
  H1_DEVICE* d = m->dev;
  dl_log(L().opt.post, "  mac %s ?= %s\n", 9, {mac, caller_mac});
  dl_log(L().opt.post, "  tsap %s ?= %s\n", 9, {std::string(d->tsap[2], d->tsap_len[2]), c.tsap});
  bool who;
  if (mac[0]) {
    who = c.has_mac && strncasecmp(mac, caller_mac, 12) == 0 && std::strlen(mac) == 12;
  } else {
    uint8_t a[4];
    who = ip[0] && c.has_ip && inet_pton(AF_INET, ip, a) == 1 && std::memcmp(a, c.ip, 4) == 0;
  }
  return who && c.tsap_len == d->tsap_len[2] && std::memcmp(c.tsap, d->tsap[2], c.tsap_len) == 0;
}

void take_call(H1_DEVICE* ls, const H1_CALLER& c, H1_CALL* call) {
  char caller_mac[13] = "";
  if (c.has_mac) dl_hex_encode(caller_mac, c.mac, 6);
  caller_mac[12] = 0;
  dl_log(L().opt.post, "listen_thread() - incoming connection request from %s\n", 6, {caller_mac});
  MCI_DEVICE* found = nullptr;
  int i = 0;
  for (auto& m : L().devices) {
    dl_log(L().opt.post, "\nlisten_thread() - comparing against device entry %d...\n", 9, {i++});
    if (caller_is(m.get(), c, caller_mac)) {
      found = m.get();
      break;
    }
  }
  if (!found) {
    dl_log(L().opt.post, "listen_thread() - Failed to find a match for %s, %s\n", 6, {caller_mac, c.tsap});
    post("COM_TP4REJECT", {0, caller_mac, c.tsap}, DL_ST_RUNNING);
    pause_ms(1000);
    h1reject(ls, call);
    return;
  }
  H1_DEVICE* d = found->dev;
  dl_log(L().opt.post, "listen_thread() - Found a match for %s, %s\n", 7, {caller_mac, c.tsap});
  dl_log(L().opt.post, "listen_thread() - Disconnecting previous inbound connection (if any)...\n", 8);
  found->accepting = 1;
  h1disconnect(d, H1_F_RECV);
  dl_log(L().opt.post, "listen_thread() - Accepting inbound connection...\n", 6);
  int rc;
  {
    std::lock_guard<std::mutex> g(found->connect_m);
    apply_address(found);
    rc = h1accept(ls, d, call);
  }
  if (rc) {
    dl_log(L().opt.post, "listen_thread() - Accept failed, err=%d - disconnecting\n", 6, {rc});
    if (int e = h1disconnect(ls, H1_F_RECV)) {
      dl_log(L().opt.post, "listen_thread() - Disconnect failed, err=%d\n", 6, {e});
      post("COM_DISCONNECT", {e, "RECV", d->name});
    }
    post("COM_ACCEPT", {rc, d->name});
    return;
  }
  dl_log(L().opt.post, "DBG_RECV_CONNECT", 4, {d->name});
  if (d->last_error[H1_F_RECV]) clear_error(found, H1_F_RECV);
  found->recv_sem->release();
}

}  // namespace

void listen_thread() {
  Layer& l = L();
  pause_ms(500);
  while (!l.stop && l.listen_stop == 0) {
    H1_CALLER c;
    H1_CALL call;
    int rc = H1Listen(&l.listener, &c, &call);
    if (rc) {
      if (l.listen_stop || l.stop) break;
      char mac[13] = "";
      if (c.has_mac) dl_hex_encode(mac, c.mac, 6);
      mac[12] = 0;
      post("COM_LISTEN", {rc, mac, c.tsap}, DL_ST_RUNNING);
      pause_ms(500);
      continue;
    }
    take_call(&l.listener, c, &call);
  }
  l.listen_stop = 2;
}

}  // namespace xdi

using namespace xdi;

int match_receive(const MCI_DATASET& rec, const S5_ADDRESS& addr, const H1_MATCH& f, XD_MATCH* out) {
  int size = rec.elem_size ? rec.elem_size : 1;
  const uint32_t S = rec.tmpl_start, N = rec.tmpl_count;
  const uint32_t fsize = f.elem_size ? f.elem_size : 1;
  if (f.area == 0) {
    // A frame without address: any data set large enough takes it from its start, in whole
    // elements only.
    if (uint64_t(N) * uint32_t(size) < f.data_len) return -1;
    if (f.data_len % uint32_t(size)) return XD_MATCH_PART;
    *out = XD_MATCH{S, 0, f.data_len};
    return 0;
  }
  if (f.area != addr.area) return -1;
  if (block_matters(f.area) && f.block != (addr.block & 0xFF)) return -1;
  // The frame's count in the data set's elements (a frame may count bytes of a word area): a
  // part of an element cannot be delivered.
  uint64_t n64 = f.count;
  if (fsize != uint32_t(size)) {
    uint64_t b = uint64_t(f.count) * fsize;
    if (b % uint32_t(size)) return XD_MATCH_PART;
    n64 = b / uint32_t(size);
  }
  // Exactly the overlap of [S, S + N) and [s, s + n), in elements.
  const uint64_t s = f.start;
  uint64_t lo = s > S ? s : S, hi = (s + n64) < uint64_t(S) + N ? s + n64 : uint64_t(S) + N;
  if (lo >= hi) return -1;
  uint64_t offset = (lo - s) * uint32_t(size), bytes = (hi - lo) * uint32_t(size);
  if (offset + bytes > f.data_len) return -1;  // never more than the frame brought
  *out = XD_MATCH{uint32_t(lo), uint32_t(offset), uint32_t(bytes)};
  return 0;
}

int xd_start_listener(uint8_t type, const char* mac, const char* ip) {
  Layer& l = L();
  l.listener = H1_DEVICE{};
  std::snprintf(l.listener.name, sizeof l.listener.name, "%s", "LISTENER");
  l.listener.dev_type = type;
  std::snprintf(l.listener.mac, sizeof l.listener.mac, "%s", mac ? mac : "");
  std::snprintf(l.listener.ip, sizeof l.listener.ip, "%s", ip ? ip : "");
  for (int f = 0; f < H1_FUNCS; f++) l.listener.ep[f] = -1;
  try {
    l.listen_th = std::thread(listen_thread);
  } catch (...) {
    return -1;
  }
  return 0;
}

int disconnect_listen() {
  Layer& l = L();
  if (!l.listen_th.joinable()) return 0;
  l.listen_stop = 1;
  h1unblock(&l.listener, H1_F_RECV);
  uint32_t end = kvclock_deadline(kvclock_scaled(10));
  while (l.listen_stop != 2 && !kvclock_reached(end)) dl_sleep(100);
  if (l.listen_stop != 2) return -1;
  l.listen_th.join();
  return 0;
}

void disconnect_receive() {
  Layer& l = L();
  int n = int(l.devices.size()), i = 0;
  dl_log(l.opt.post, "disconnect_receive() - num dev = %d", 7, {n});
  for (auto& m : l.devices) {
    h1disconnect(m->dev, H1_F_RECV);
    m->recv_sem->release();
    dl_log(l.opt.post, "disconnect_receive() - disconnected %d of %d", 7, {++i, n});
  }
}

int xd_set_address(MCI_DEVICE* m, const char* mac, const char* ip) {
  if (!m) return -1;
  {
    std::lock_guard<std::mutex> g(m->addr_m);
    if (mac) std::snprintf(m->want_mac, sizeof m->want_mac, "%s", mac);
    if (ip) std::snprintf(m->want_ip, sizeof m->want_ip, "%s", ip);
    m->addr_gen++;
  }
  // Every function reconnects at its next request; a thread blocked on the old PLC returns now.
  for (int f = 0; f < H1_FUNCS; f++) {
    // The receive thread only hears of it when a connection of its own is cut off.
    if (f != H1_F_RECV || __atomic_load_n(&m->dev->ep[f], __ATOMIC_ACQUIRE) != -1) m->reconnect[f] = 1;
    h1unblock(m->dev, f);
  }
  return 0;
}
