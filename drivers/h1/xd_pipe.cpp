// The device layer of Xtidrv: handle_request (main thread) puts each buffered read and write of
// a data set into its device's read or write pipe; the read thread fetches from the PLC and the
// write thread writes to it, each answering in the data set's reply mailbox. Every kernel call
// of the threads goes through the signal task inside the owner lock.
#include "xd_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kvclock.h"

using namespace xdi;

namespace {

enum { E_PIPE_WRITE = 72, E_KIND = 73, E_PIPE_CREATE = 74, E_THREAD = 75, E_PIPE_READ = 78, E_WRITE = 80,
       E_SHORT = 81, E_FULL = 85, E_COUNT = 86, E_MBX_FULL = 87, E_READ_OFF = 350, E_WRITE_OFF = 351,
       E_EMPTY = 357, E_NO_ROOM = 485 };

}  // namespace

namespace xdi {

Layer& L() {
  static Layer* l = new Layer;  // outlives threads still ending at exit
  return *l;
}

// The disable bytes are set by the main thread (disable tags) and by the threads (-c).
uint8_t disabled(H1_DEVICE* d, int f) { return __atomic_load_n(&d->disable[f], __ATOMIC_ACQUIRE); }
void set_disabled(H1_DEVICE* d, int f, uint8_t v) { __atomic_store_n(&d->disable[f], v, __ATOMIC_RELEASE); }

void post(const char* key, std::initializer_list<MSG_ARG> args, int status) {
  OwnerLock g;
  dl_post_message(L().opt.post, key, status, args);
}

void write_status(MCI_DEVICE* m, int code) {
  H1_DEVICE* d = m->dev;
  if (dl_tag_kind(d->status_tag) == DL_KIND_NONE) return;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.i = int16_t(code);
  OwnerLock g;
  if (kv_write(L().opt.post->task_id, &d->status_tag, 1, &v) != 0)
    dl_post_message(L().opt.post, "KVWRITE", DL_ST_ERROR, {kv_get_errno(L().opt.post->task_id) + 400});
  else
    m->shown = code;
}

void device_error(MCI_DEVICE* m, int f, int code) {
  m->flags[f] |= 1;
  write_status(m, code);
}

void error_reply(MCI_DATASET* rec, int f, int code) {
  OwnerLock g;
  if (int rc = send_error_reply(&L().opt.setup, rec, code))
    dl_post_message(L().opt.post, "IMX_SEND_ERROR", DL_ST_ERROR, {rc, rec->name});
  dl_log(L().opt.post, f == 0 ? "DBG_READ_ERROR" : "DBG_WRITE_ERROR", 2, {rec->name, code});
}

void exchange_ok(MCI_DEVICE* m) {
  if (m->doubt_left.load() > 0) return;  // the read connection has not yet shown itself in step
  bool shows_error;
  {
    OwnerLock g;
    shows_error = m->shown != 0;  // also before the first write: it may hold an old error
  }
  if (shows_error) write_status(m, 0);
}

bool clear_error(MCI_DEVICE* m, int f) {
  if (m->doubt_left.load() > 0) return false;
  H1_DEVICE* d = m->dev;
  d->last_error[f] = 0;
  if (d->last_error[0] || d->last_error[1] || d->last_error[2]) {
    exchange_ok(m);
    return true;
  }
  {
    OwnerLock g;
    dl_post_message(L().opt.post, "RUN", DL_ST_RUNNING);
  }
  write_status(m, 0);
  return true;
}

void thread_ended() {
  std::lock_guard<std::mutex> g(L().end_m);
  if (--L().threads == 0) L().end_cv.notify_all();
}

void apply_address(MCI_DEVICE* m) {
  unsigned gen = m->addr_gen.load();
  if (gen == m->applied_gen) return;
  std::lock_guard<std::mutex> g(m->addr_m);
  std::memcpy(m->dev->mac, m->want_mac, sizeof m->dev->mac);
  std::memcpy(m->dev->ip, m->want_ip, sizeof m->dev->ip);
  m->applied_gen = gen;
}

}  // namespace xdi

namespace {

// A connection error on a connected function drops the connection.
void after_error(MCI_DEVICE* m, int f, int rc) {
  H1_DEVICE* d = m->dev;
  if (d->mode[f] == H1_MODE_PER_REQUEST) {
    h1disconnect(d, f);
    d->state[f] = H1_ST_CLOSED;
  } else if (rc && rc < 100 && d->state[f] == H1_ST_CONNECTED) {
    h1disconnect(d, f);
    d->state[f] = H1_ST_LOST;
    if (L().opt.last_error_answers) set_disabled(d, f, 0xFF);
  }
}

// Connects function f when it needs to; a failure marks function `mark` (with -c; -1: none).
int connect_if_needed(MCI_DEVICE* m, int f, const char* what, int mark) {
  H1_DEVICE* d = m->dev;
  if (d->mode[f] == H1_MODE_KEPT && d->state[f] == H1_ST_CONNECTED) return 0;
  int rc;
  {
    // The other function's connect may have held the lock past the stop's unblock: no new
    // connect then, or nothing would cut it short.
    std::lock_guard<std::mutex> g(m->connect_m);
    if (L().stop) return H1_E_NOTOPEN;
    apply_address(m);
    rc = h1_connect(d, f);
  }
  d->last_error[f] = uint16_t(rc);
  if (f == 0) m->taken[0].valid = m->taken[1].valid = false;  // a new connection: nothing taken on it
  if (rc == 0) {
    d->state[f] = H1_ST_CONNECTED;
    return 0;
  }
  h1disconnect(d, f);
  d->state[f] = H1_ST_CLOSED;
  post("COM_CONNECT", {rc, what, d->name, rc});
  if (L().opt.last_error_answers && mark >= 0) set_disabled(d, mark, 0xFF);
  return rc;
}

// A kept connection is opened as soon as its thread runs. A failure shows in the device status
// and the next request tries again; no request failed, so -c does not answer with it.
void connect_at_start(MCI_DEVICE* m, int f) {
  if (m->dev->mode[f] != H1_MODE_KEPT || L().stop) return;
  if (f == 0) m->conn_sem->acquire();
  int rc = connect_if_needed(m, f, f == 0 ? "READ" : "WRITE", -1);
  if (f == 0) m->conn_sem->release();
  if (rc) device_error(m, f, rc);
}

// Whether a request that failed with rc on a kept connection that was up before it is sent once
// more on a new connection: the connection was found dead (the PLC restarted since) or out of
// step (data waited on it). A request that found no answer in time is not: the PLC is there; nor
// one that an address change (generation `gen` at its start) cut off: it was ended on purpose.
bool send_again(MCI_DEVICE* m, unsigned gen, bool was_up, int rc) {
  return was_up && rc && rc < 100 && rc != H1_E_TIMEOUT && m->addr_gen.load() == gen;
}

constexpr int DOUBT_EXCHANGES = 2;  // clean exchanges on the read connection that end a doubt

// The answer to rec (a buffered read, or the read before a partial write of kind DS_WRITE) was
// taken from the read connection; under conn_sem. An answer that is not the connection's first
// was asked for on a connection found clean before it: one exchange more shown in step.
void answer_taken(MCI_DEVICE* m, const MCI_DATASET* rec, int kind) {
  if (m->taken[0].valid && m->doubt_left.load() > 0) m->doubt_left--;
  m->taken[1] = m->taken[0];
  XD_TAKEN& t = m->taken[0];
  t.valid = true;
  t.rec = *rec;
  std::memset(t.head, 0, sizeof t.head);
  if (rec->msg.body && rec->msg.len >= DS_HEAD) std::memcpy(t.head, rec->msg.body, DS_HEAD);
  t.rec.msg.Type = uint16_t((rec->msg.Type & ~DS_TYPE_KIND) | kind);
}

// A stray answer on the read connection (rc 44: it waited before the request of `cur`; 45: it
// followed the answer taken for `cur`). No H1 answer names its request, so a late copy of an
// equal length cannot be told from the answer: the stream is not trusted any more. Before a
// request, the answer taken last may have been the copy (unless it was the connection's first,
// which no copy can be): it is answered as failed. After an answer, that answer may have been
// it: it is not given, and the request goes again on a new connection. Either way the device
// status shows the error until the new connection has carried clean exchanges. Under conn_sem;
// `tf` is the calling thread's function.
void out_of_step(MCI_DEVICE* m, int rc, int tf, const MCI_DATASET* cur) {
  H1_DEVICE* d = m->dev;
  if (rc == H1_E_STALE) {
    if (!m->taken[0].valid || !m->taken[1].valid) {
      post("COM_STALE", {"READ", d->name}, DL_ST_RUNNING);
      return;
    }
    XD_TAKEN doubted = m->taken[0];
    doubted.rec.msg.body = doubted.head;
    doubted.rec.msg.size = doubted.rec.msg.len = DS_HEAD;
    m->doubt_left = DOUBT_EXCHANGES;
    device_error(m, tf, rc);
    post("COM_OUT_OF_STEP", {d->name, doubted.rec.name, m->taken[1].rec.name, rc});
    error_reply(&doubted.rec, (doubted.rec.msg.Type & DS_TYPE_KIND) == DS_WRITE ? 1 : 0, rc);
    return;
  }
  m->doubt_left = DOUBT_EXCHANGES;
  device_error(m, tf, rc);
  post("COM_OUT_OF_STEP_HELD", {d->name, cur->name, m->taken[0].valid ? m->taken[0].rec.name : "-", rc});
}

// Before the request is sent again: the connection found dead or out of step is ended and made
// again; 0 or the connect's error. `cur` is the request, `mark` the calling thread's function.
int renew(MCI_DEVICE* m, int f, int rc, const char* what, int mark, const MCI_DATASET* cur) {
  H1_DEVICE* d = m->dev;
  if (f == 0 && (rc == H1_E_STALE || rc == H1_E_FOLLOWED)) out_of_step(m, rc, mark, cur);
  else if (rc == H1_E_STALE) post("COM_STALE", {what, d->name}, DL_ST_RUNNING);
  else if (rc == H1_E_FOLLOWED) post("COM_FOLLOWED", {what, d->name}, DL_ST_RUNNING);
  dl_log(L().opt.post, "Request on the %s connection of %s failed (error %d): sent again on a new connection", 2,
         {what, d->name, rc});
  h1disconnect(d, f);
  d->state[f] = H1_ST_CLOSED;
  return connect_if_needed(m, f, what, mark);
}

int pipe_read(MCI_DEVICE* m, int f, MCI_DATASET** out) {
  std::vector<uint8_t>& b = m->buf[f];
  size_t got = 0;
  while (got < sizeof(XD_PIPEHDR)) {
    ssize_t n = read(m->rd[f], b.data() + got, sizeof(XD_PIPEHDR) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_PIPE_READ;
    got += size_t(n);
  }
  XD_PIPEHDR* h = reinterpret_cast<XD_PIPEHDR*>(b.data());
  size_t body = h->rec.msg.len;
  if (body > BODY_MAX) return E_PIPE_READ;
  got = 0;
  while (got < body) {
    ssize_t n = read(m->rd[f], b.data() + sizeof(XD_PIPEHDR) + got, body - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_PIPE_READ;
    got += size_t(n);
  }
  m->free_bytes[f] += int(sizeof(XD_PIPEHDR) + body);
  if ((h->rec.msg.Type & DS_TYPE_KIND) == DS_READ) h->holder->read_pending = 0;
  h->rec.msg.body = b.data() + sizeof(XD_PIPEHDR);
  h->rec.msg.size = uint16_t(b.size() - sizeof(XD_PIPEHDR));
  *out = &h->rec;
  return 0;
}

XD_HOLDER* holder_of(MCI_DATASET* rec) { return static_cast<XD_HOLDER*>(rec->plc_link); }

void read_one(MCI_DEVICE* m, MCI_DATASET* rec) {
  H1_DEVICE* d = m->dev;
  XD_HOLDER* h = holder_of(rec);
  DS_HEAD_REC head = ds_get_head(rec->msg.body);
  dl_log(L().opt.post, "DBG_READ", 2, {rec->name, head.start, head.count});
  if (disabled(d, 0)) {
    error_reply(rec, 0, L().opt.last_error_answers && d->state[0] != H1_ST_CONNECTED && d->last_error[0] ? int(d->last_error[0]) : int(E_READ_OFF));
    return;
  }
  int size = ds_elem_size(head.word0);
  if (size == 0) {  // a data set the device type gives no element size cannot be framed
    device_error(m, 0, DS_E_ELEMSIZE);
    error_reply(rec, 0, DS_E_ELEMSIZE);
    return;
  }
  m->conn_sem->acquire();
  unsigned gen = m->addr_gen.load();
  bool was_up = d->mode[0] == H1_MODE_KEPT && d->state[0] == H1_ST_CONNECTED;
  int rc = connect_if_needed(m, 0, "READ", 0);
  if (rc) {
    device_error(m, 0, rc);
    error_reply(rec, 0, rc);
    m->conn_sem->release();
    return;
  }
  H1_PARAMS p;
  p.area = uint8_t(h->addr.area);
  p.block = uint8_t(h->addr.block);
  p.start = head.start;
  p.count = head.count;
  p.elem_size = uint8_t(size);
  p.word0 = head.word0;
  H1_TRANSFER t;
  rc = fetch(d, &p, &t);
  if (send_again(m, gen, was_up, rc)) {
    rc = renew(m, 0, rc, "READ", 0, rec);
    if (rc == 0) rc = fetch(d, &p, &t);
  }
  if (rc == 0 && t.len <= 0) rc = E_EMPTY;
  if (rc == 0) answer_taken(m, rec, DS_READ);
  d->last_error[0] = uint16_t(rc);
  after_error(m, 0, rc);
  if (rc) {
    device_error(m, 0, rc);
    post("COM_READ", {rc, rec->name});
    error_reply(rec, 0, rc);
    m->conn_sem->release();
    return;
  }
  static thread_local uint8_t out[BODY_MAX];
  uint32_t len = uint32_t(t.len) > FRAME_DATA ? FRAME_DATA : uint32_t(t.len);
  set_reply_head(rec, out, uint16_t(DS_HEAD + len));
  DS_HEAD_REC a = ds_get_head(out);
  a.count = uint16_t(len / uint32_t(size));
  ds_put_head(out, a);
  std::memcpy(out + DS_HEAD, t.data, len);
  rec->msg.Type = uint16_t((rec->msg.Type & ~DS_TYPE_KIND) | DS_READ_ANSWER);
  dl_log(L().opt.post, "DBG_READ_RSP", 3, {rec->name, a.start, a.count});
  {
    OwnerLock g;
    if (int s = send_reply(&L().opt.setup, rec)) {
      m->flags[0] |= 1;
      dl_post_message(L().opt.post, "IMX_SEND", DL_ST_ERROR, {s, rec->name});
    }
  }
  m->conn_sem->release();
  exchange_ok(m);
}

void write_one(MCI_DEVICE* m, MCI_DATASET* rec) {
  H1_DEVICE* d = m->dev;
  XD_HOLDER* h = holder_of(rec);
  DS_HEAD_REC head = ds_get_head(rec->msg.body);
  dl_log(L().opt.post, "DBG_WRITE", 2, {rec->name, head.start, head.count});
  if (uint8_t off = disabled(d, 1)) {
    int code = off == 0xFF && d->last_error[1] ? int(d->last_error[1]) : int(E_WRITE_OFF);
    device_error(m, 1, code);
    error_reply(rec, 1, code);
    return;
  }
  auto fail = [&](const char* key, int rc) {
    d->last_error[1] = uint16_t(rc);
    device_error(m, 1, rc);
    post(key, {rc, rec->name});
    error_reply(rec, 1, rc);
  };
  H1_PARAMS p;
  p.area = uint8_t(h->addr.area);
  p.block = uint8_t(h->addr.block);
  p.start = head.start;
  p.word0 = head.word0;
  int rc = 0;
  if (head.word0 & DS_W0_ENCODED) {
    // The encoded request goes into the device's control area.
    if (d->ctrl.elem_size == 0) return fail("COM_ENC_WRITE", H1_E_ENCODE);
    p.elem_size = uint8_t(rec->elem_size);
    p.data = static_cast<const uint8_t*>(rec->msg.body) + DS_HEAD;
    p.data_len = rec->msg.len > DS_HEAD ? rec->msg.len - DS_HEAD : 0;
    if ((rc = build_rapd_request(d, &p, head.code))) return fail("COM_ENC_WRITE", rc);
    uint32_t bytes = uint32_t(p.count) * uint32_t(p.elem_size ? p.elem_size : 1);
    p.area = d->ctrl.area;
    p.block = uint8_t(d->ctrl.block);
    p.start = d->ctrl.start;
    p.elem_size = d->ctrl.elem_size;
    p.count = uint16_t(bytes / d->ctrl.elem_size);
    p.word0 = uint16_t((head.word0 & ~(DS_W0_BYTESWAP | DS_W0_BITORDER)) |
                       (d->ctrl.flag ? DS_W0_BYTESWAP | DS_W0_BITORDER : 0));
    p.data = nullptr;
    p.data_len = 0;
  } else {
    rc = check_write(rec);
    if (rc != 0 && rc != DS_E_WHOLE && rc != DS_E_WIDER) return fail("COM_WRITE", rc);
    int size = rec->elem_size;
    if (size == 0) return fail("COM_WRITE", DS_E_ELEMSIZE);
    head = ds_get_head(rec->msg.body);
    uint32_t count = rc == 0 ? 1 : head.count;
    uint32_t bytes = count * uint32_t(size);
    if (bytes > FRAME_DATA) return fail("COM_WRITE", E_NO_ROOM);
    // Whole elements of the data set announced with fewer bytes than they take.
    if (DS_HEAD + bytes > rec->msg.len + 0u) return fail("COM_WRITE", DS_E_SHORT);
    uint8_t* data = static_cast<uint8_t*>(rec->msg.body) + DS_HEAD;
    p.start = head.start;
    p.elem_size = uint8_t(size);
    if (rc == 0) {  // a part of an element: read it, merge, write it back
      uint64_t v = ds_partial_value(rec);
      m->conn_sem->acquire();
      unsigned gen = m->addr_gen.load();
      bool read_up = d->mode[0] == H1_MODE_KEPT && d->state[0] == H1_ST_CONNECTED;
      int c = connect_if_needed(m, 0, "READX", 1);
      if (c == 0 && disabled(d, 0) == 0xFF) set_disabled(d, 0, 0);
      H1_PARAMS q = p;
      q.count = 1;
      H1_TRANSFER t;
      int f = c ? c : fetch(d, &q, &t);
      if (!c && send_again(m, gen, read_up, f) && (c = renew(m, 0, f, "READX", 1, rec)) == 0) f = fetch(d, &q, &t);
      if (c) f = c;
      if (f == 0 && t.len < size) f = E_EMPTY;
      if (f == 0) {
        std::memcpy(data, t.data, size_t(size));
        answer_taken(m, rec, DS_WRITE);
      }
      if (!c) after_error(m, 0, f);
      m->conn_sem->release();
      if (f) return fail("COM_EX_READ", f);
      dl_log(L().opt.post, "DBG_EXCEPT", 4, {rec->name});
      merge_partial(rec, v);
    }
    p.count = uint16_t(count);
    dl_log(L().opt.post, "h1_set_ctrl_tx_len with %d * %d = %d\n", 8, {count, size, bytes});
    std::memcpy(d->buf[1] + H1_HDR, data, bytes);
  }
  unsigned gen = m->addr_gen.load();
  bool was_up = d->mode[1] == H1_MODE_KEPT && d->state[1] == H1_ST_CONNECTED;
  if ((rc = connect_if_needed(m, 1, "WRITE", 1))) {
    device_error(m, 1, rc);
    error_reply(rec, 1, rc);
    return;
  }
  // The frame's data, kept for a second send: what came back may have overwritten them.
  uint32_t bytes = uint32_t(p.count) * uint32_t(p.elem_size ? p.elem_size : 1);
  std::vector<uint8_t> sent;
  if (was_up) sent.assign(d->buf[1] + H1_HDR, d->buf[1] + H1_HDR + bytes);
  H1_TRANSFER t;
  rc = write(d, &p, &t);
  if (send_again(m, gen, was_up, rc)) {
    rc = renew(m, 1, rc, "WRITE", 1, rec);
    std::memcpy(d->buf[1] + H1_HDR, sent.data(), sent.size());
    if (rc == 0) rc = write(d, &p, &t);
  }
  d->last_error[1] = uint16_t(rc);
  after_error(m, 1, rc);
  if (rc) return fail("COM_WRITE", rc);
  DS_HEAD_REC a = head;
  ds_put_head(rec->msg.body, a);
  rec->msg.len = DS_HEAD;
  rec->msg.Type = uint16_t((rec->msg.Type & ~DS_TYPE_KIND) | DS_WRITE_ANSWER);
  dl_log(L().opt.post, "DBG_WRITE_RSP", 3, {rec->name, head.start, head.count});
  {
    OwnerLock g;
    if (int s = send_reply(&L().opt.setup, rec)) {
      m->flags[1] |= 1;
      dl_post_message(L().opt.post, "IMX_SEND", DL_ST_ERROR, {s, rec->name});
    }
  }
  exchange_ok(m);
}

void worker(MCI_DEVICE* m, int f) {
  while (!L().running && !L().stop) dl_sleep(kvclock_scaled(1, 20));
  connect_at_start(m, f);
  for (;;) {
    MCI_DATASET* rec = nullptr;
    if (L().stop || pipe_read(m, f, &rec) != 0 || L().stop) break;
    int kind = rec->msg.Type & DS_TYPE_KIND;
    if (kind != (f == 0 ? DS_READ : DS_WRITE)) {
      dl_log(L().opt.post, f == 0 ? "DBG_READ_TYPE" : "DBG_WRITE_TYPE", 6, {rec->name});
      continue;
    }
    m->flags[f] = m->flags[f] ? 2 : 0;
    if (m->reconnect[f].exchange(0)) {
      // The address changed: the next connect goes to the new one.
      if (f == 0) m->conn_sem->acquire();
      h1disconnect(m->dev, f);
      m->dev->state[f] = H1_ST_CLOSED;
      if (f == 0) m->conn_sem->release();
    }
    if (f == 0) read_one(m, rec);
    else write_one(m, rec);
    if (m->flags[f] == 2 && clear_error(m, f)) m->flags[f] = 0;
  }
  if (f == 0) m->conn_sem->acquire();
  if (m->dev->mode[f] != H1_MODE_PER_REQUEST) h1disconnect(m->dev, f);
  if (f == 0) m->conn_sem->release();
  close(m->rd[f]);
  m->rd[f] = -1;
  thread_ended();
}

int pipe_write(XD_PIPEHDR* msg, int f) {
  XD_HOLDER* h = msg->holder;
  MCI_DEVICE* m = h->dev;
  bool read = (msg->rec.msg.Type & DS_TYPE_KIND) == DS_READ;
  if (read && h->read_pending.exchange(1)) return 0;  // the one in the pipe answers it
  int need = int(sizeof(XD_PIPEHDR) + msg->rec.msg.len);
  int rc = 0;
  if (m->free_bytes[f] < need) {
    uint16_t n = 0;
    if (kv_count_mbx(L().setup_main.task, msg->rec.reply_mbx, &n) != 0) rc = E_COUNT;
    else if (n >= DS_MAX_WAITING) rc = E_MBX_FULL;
    else {
      send_error_reply(&L().setup_main, &msg->rec, E_NO_ROOM);
      rc = E_FULL;
    }
  } else {
    ssize_t w = write(m->wr[f], msg, size_t(need));
    if (w < 0) rc = E_WRITE;
    else if (w != need) rc = E_SHORT;  // cannot happen below the counter: a pipe write up to its room is whole
    else m->free_bytes[f] -= need;
  }
  if (rc && read) h->read_pending = 0;
  return rc;
}

int handle_request(MCI_DATASET* rec) {
  Layer& l = L();
  XD_HOLDER* h = holder_of(rec);
  XD_PIPEHDR* msg = reinterpret_cast<XD_PIPEHDR*>(l.staging);
  msg->rec = *rec;
  msg->holder = h;
  msg->rec.msg.body = l.staging + sizeof(XD_PIPEHDR);
  msg->rec.msg.size = uint16_t(sizeof l.staging - sizeof(XD_PIPEHDR));
  int rc = receive_request(&l.setup_main, &msg->rec);
  if (rc) return rc;
  int kind = msg->rec.msg.Type & DS_TYPE_KIND;
  if (kind == DS_DESCRIBE) return 0;
  if (kind != DS_READ && kind != DS_WRITE) return E_KIND;
  DS_HEAD_REC head = ds_get_head(msg->rec.msg.body);
  uint32_t size = ds_elem_size(head.word0) ? ds_elem_size(head.word0) : 1;
  if (msg->rec.msg.len > BODY_MAX || uint32_t(head.count) * size > FRAME_DATA) {
    send_error_reply(&l.setup_main, &msg->rec, E_NO_ROOM);  // more than one frame carries
    return 0;
  }
  return pipe_write(msg, kind == DS_READ ? 0 : 1) ? E_PIPE_WRITE : 0;
}

}  // namespace

int Mci_MT_Init(const XD_LAYER_OPTIONS& opt) {
  Layer& l = L();
  l.opt = opt;
  if (const DS_SETUP* s = dataset_setup()) l.setup_main = *s;
  return 0;
}

MCI_DEVICE* xd_device_create(H1_DEVICE* dev) {
  auto m = std::make_unique<MCI_DEVICE>();
  m->dev = dev;
  for (int f = 0; f < 2; f++) {
    m->buf[f].assign(sizeof(XD_PIPEHDR) + BODY_MAX, 0);
    m->free_bytes[f] = 0;
  }
  m->conn_sem = std::make_unique<XD_SEM>(1, 1);
  m->recv_sem = std::make_unique<XD_SEM>(0, 1);
  std::memcpy(m->want_mac, dev->mac, sizeof m->want_mac);
  std::memcpy(m->want_ip, dev->ip, sizeof m->want_ip);
  L().devices.push_back(std::move(m));
  return L().devices.back().get();
}

MCI_DATASET* register_dataset(MCI_DATASET* rec, MCI_DEVICE* dev, const S5_ADDRESS& addr) {
  auto h = std::make_unique<XD_HOLDER>();
  h->dev = dev;
  h->addr = addr;
  rec->handler = handle_request;
  rec->plc_link = h.get();
  h->registered = dataset_register(rec);
  if (!h->registered) return nullptr;
  h->rec = *h->registered;
  L().holders.push_back(std::move(h));
  return L().holders.back()->registered;
}

int create_threads(MCI_DEVICE* m) {
  Layer& l = L();
  for (int f = 0; f < 2; f++) {
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) return E_PIPE_CREATE;
    int want = (l.opt.pipe_kb + l.opt.pipe_kb / 6 + 2) * 1024;
    int got = fcntl(fd[1], F_SETPIPE_SZ, want);
    if (got < 0) got = fcntl(fd[1], F_GETPIPE_SZ);
    fcntl(fd[1], F_SETFL, O_NONBLOCK);
    m->rd[f] = fd[0];
    m->wr[f] = fd[1];
    // The counter never promises more than the pipe holds: a write within it never blocks.
    int room = l.opt.pipe_kb * 1024;
    m->free_bytes[f] = got > 0 && got < room ? got : room;
    try {
      l.threads++;
      m->th[f] = std::thread(worker, m, f);
    } catch (...) {
      l.threads--;
      return E_THREAD;
    }
  }
  try {
    l.threads++;
    m->th[H1_F_RECV] = std::thread(receive_thread, m);
  } catch (...) {
    l.threads--;
    return E_THREAD;
  }
  return 0;
}

void xd_set_disable(H1_DEVICE* dev, int f, uint8_t value) {
  if (dev && f >= 0 && f < H1_FUNCS) set_disabled(dev, f, value);
}

void xd_set_running() { L().running = 1; }
void Mci_MT_Set_Stop() { L().stop = 1; }

int Mci_MT_Exit() {
  Layer& l = L();
  l.stop = 1;
  for (auto& m : l.devices)
    for (int f = 0; f < 2; f++)
      if (m->wr[f] >= 0) {
        close(m->wr[f]);
        m->wr[f] = -1;
      }
  // Receive threads waiting for a connection wake, see the stop and end.
  for (auto& m : l.devices) m->recv_sem->release();
  std::unique_lock<std::mutex> g(l.end_m);
  bool ended = l.end_cv.wait_for(g, std::chrono::milliseconds(kvclock_scaled(20)), [&] { return l.threads == 0; });
  g.unlock();
  if (!ended) {
    // A thread stuck in the link: unblock its endpoints and give it a moment more.
    for (auto& m : l.devices)
      for (int f = 0; f < H1_FUNCS; f++) {
        h1unblock(m->dev, f);
        m->recv_sem->release();
      }
    g.lock();
    ended = l.end_cv.wait_for(g, std::chrono::milliseconds(kvclock_scaled(2)), [&] { return l.threads == 0; });
    g.unlock();
  }
  if (ended && l.listen_th.joinable()) {
    // A listener that did not end at disconnect_listen (it waited for a device's connect).
    // Asked again unless it has ended meanwhile: a 2 overwritten would never come back.
    int asked = 0;
    l.listen_stop.compare_exchange_strong(asked, 1);
    h1unblock(&l.listener, H1_F_RECV);
    uint32_t end = kvclock_deadline(kvclock_scaled(2));
    while (l.listen_stop != 2 && !kvclock_reached(end)) dl_sleep(10);
    if (l.listen_stop == 2) l.listen_th.join();
    else ended = false;
  }
  if (!ended) return -1;  // nothing a live thread uses is freed
  for (auto& m : l.devices)
    for (int f = 0; f < H1_FUNCS; f++)
      if (m->th[f].joinable()) m->th[f].join();
  l.devices.clear();
  l.holders.clear();
  return 0;
}
