// kvcom_conn.cpp: a connection's reader, requests with bounded waits, exported objects and the
// serving of incoming frames.

#include "kvcom_conn.h"

#include "kvcom_apartment.h"
#include "kvcom_cp.h"

#include "kvcom_pool.h"
#include "kvcom_remote.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
thread_local const KvComPeer *t_peer = nullptr;

struct PeerScope {
  const KvComPeer *old;
  explicit PeerScope(const KvComPeer *p) : old(t_peer) { t_peer = p; }
  ~PeerScope() { t_peer = old; }
};

bool read_all(int fd, uint8_t *p, size_t n)
{
  while (n) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}
} // namespace

const KvComPeer *kvcom_call_peer()
{
  return t_peer;
}

int kvcom_call_timeout_ms()
{
  const char *s = getenv("KVCOM_CALL_TIMEOUT");
  if (s && *s) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (*end == 0 && v > 0 && v <= 24L * 3600 * 1000)
      return int(v);
  }
  return 30000;
}

bool kvcom_peer_of(int fd, KvComPeer *out)
{
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  out->pid = cred.pid;
  out->uid = cred.uid;
  out->gid = cred.gid;
  out->groups.clear();
  gid_t groups[256];
  socklen_t glen = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0)
    out->groups.assign(groups, groups + glen / sizeof(gid_t));
  return true;
}

KvComConnection::KvComConnection(int fd, const KvComPeer &peer, bool server) : fd_(fd), peer_(peer), server_(server)
{
  // A peer that stops reading blocks only writes to itself, and at most for the call time-out.
  int ms = kvcom_call_timeout_ms();
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

KvComConnection::~KvComConnection()
{
  flush_releases(); // a last proxy released with its connection: the peer learns it before the close
  close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  ::close(fd_);
}

void KvComConnection::start()
{
  // The reader holds the connection only weakly through `this`: the owner joins it in the destructor.
  reader_ = std::thread([this] { reader(); });
}

bool KvComConnection::closed() const
{
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void KvComConnection::close()
{
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_)
      return;
    closed_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR); // wakes the reader
  fail_all();
}

void KvComConnection::fail_all()
{
  std::map<uint64_t, Export> gone;
  std::map<uint64_t, std::function<void()>> closers;
  std::vector<std::shared_ptr<KvComApartment>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(exports_);
    export_ids_.clear();
    closers.swap(closers_);
    for (auto &[id, p] : pending_)
      if (p->waiter)
        waiters.push_back(p->waiter);
    cv_.notify_all(); // pending requests see closed_
  }
  for (auto &w : waiters)
    w->wake();
  for (auto &[id, e] : gone)
    drop_in_home(e, e.refs, true, false);
  for (auto &[id, f] : closers)
    kvcom_pool_run(std::move(f));
}

void KvComConnection::drop_in_home(const Export &e, uint32_t refs, bool last, bool on_pool)
{
  auto job = [e, refs, last](bool) {
    if (last)
      let_go(e);
    for (uint32_t i = 0; i < refs; i++)
      e.obj->Release();
  };
  // An object of a single-threaded apartment is let go on its thread, as its calls are served.
  if (e.home && e.home->post(job))
    return;
  if (on_pool)
    kvcom_pool_run([job] { job(true); });
  else
    job(true); // multithreaded, or its apartment has ended: released here and now
}

void KvComConnection::let_go(const Export &e)
{
  if (!e.ext)
    return;
  e.ext->ReleaseConnection(EXTCONN_STRONG, 0, TRUE);
  e.ext->Release();
}

uint64_t KvComConnection::on_close(std::function<void()> f)
{
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    lock.unlock();
    kvcom_pool_run(std::move(f));
    return 0;
  }
  uint64_t id = next_closer_++;
  closers_[id] = std::move(f);
  return id;
}

void KvComConnection::cancel_on_close(uint64_t id)
{
  std::lock_guard<std::mutex> lock(mu_);
  closers_.erase(id);
}

bool KvComConnection::send_frame(const std::vector<uint8_t> &frame)
{
  std::lock_guard<std::mutex> lock(write_mu_);
  const uint8_t *p = frame.data();
  size_t n = frame.size();
  while (n) {
    ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0) {
      // A failed or timed-out write leaves the stream cut mid-frame: the connection is over.
      std::fprintf(stderr, "kvcom: write to pid %d failed (%s), connection closed\n", int(peer_.pid),
                   strerror(errno));
      close();
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool KvComConnection::send_oneway(uint8_t kind, const std::vector<uint8_t> &body)
{
  if (closed())
    return false;
  return send_frame(kvwire_frame(kind, 0, body));
}

HRESULT KvComConnection::request(uint8_t kind, const std::vector<uint8_t> &body, std::vector<uint8_t> *reply)
{
  Pending p;
  p.waiter = kvcom_apartment();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_)
      return RPC_E_DISCONNECTED;
    id = next_call_++;
    if (next_call_ == 0)
      next_call_ = 1;
    pending_[id] = &p;
  }
  if (!send_frame(kvwire_frame(kind, id, body))) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
    return RPC_E_DISCONNECTED;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kvcom_call_timeout_ms());
  bool answered = false;
  if (p.waiter) {
    // A single-threaded apartment serves the calls made to it while it waits.
    answered = p.waiter->wait(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return p.done || closed_;
        },
        deadline);
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!p.waiter)
    answered = cv_.wait_until(lock, deadline, [&] { return p.done || closed_; });
  pending_.erase(id);
  if (p.done) {
    *reply = std::move(p.body);
    return S_OK;
  }
  return answered ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
}

uint64_t KvComConnection::export_object(IUnknown *obj)
{
  return export_object(obj, kvcom_apartment());
}

uint64_t KvComConnection::export_object(IUnknown *obj, const std::shared_ptr<KvComApartment> &home)
{
  // The identity is what the peer's calls are served on (each call asks it for its interface).
  IUnknown *ident = nullptr;
  if (FAILED(obj->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&ident))) || !ident) {
    ident = obj;
    ident->AddRef();
  }
  IExternalConnection *ext = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The same object exported again gets the same id: the peer's references add up.
    auto known = export_ids_.find(ident);
    if (known != export_ids_.end()) {
      exports_[known->second].refs++;
      return known->second;
    }
  }
  // First handed to this peer: an object that counts its external connections is told (asked
  // outside the lock, its QueryInterface is the object's own code).
  if (FAILED(ident->QueryInterface(IID_IExternalConnection, reinterpret_cast<void **>(&ext))))
    ext = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    // The peer is gone (its exports were dropped already): nothing is kept that it could never
    // release. The frame that carries the id is not sent.
    uint64_t id = next_object_++;
    lock.unlock();
    if (ext)
      ext->Release();
    ident->Release();
    return id;
  }
  auto known = export_ids_.find(ident);
  if (known != export_ids_.end()) { // exported by another thread meanwhile
    exports_[known->second].refs++;
    lock.unlock();
    if (ext)
      ext->Release();
    return known->second;
  }
  uint64_t id = next_object_++;
  exports_[id] = {ident, 1, ext, home};
  export_ids_[ident] = id;
  if (ext)
    ext->AddConnection(EXTCONN_STRONG, 0);
  return id;
}

void KvComConnection::unexport(uint64_t id)
{
  IUnknown *drop = nullptr;
  Export gone{nullptr, 0, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end())
      return; // the connection ended meanwhile and released it
    drop = it->second.obj;
    if (--it->second.refs == 0) {
      gone = it->second;
      export_ids_.erase(drop);
      exports_.erase(it);
    }
  }
  let_go(gone);
  drop->Release();
}

void KvComConnection::release_remote(uint64_t id, uint32_t refs)
{
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_)
      return;
    releases_[id] += refs;
    if (flush_queued_)
      return;
    flush_queued_ = true;
  }
  // The releaser never waits for the socket (it may be a destructor on any thread).
  std::weak_ptr<KvComConnection> weak = weak_from_this();
  if (weak.expired()) // not owned by a shared_ptr (cannot happen for a started connection)
    return flush_releases();
  kvcom_pool_run([weak] {
    if (std::shared_ptr<KvComConnection> self = weak.lock())
      self->flush_releases();
  });
}

void KvComConnection::flush_releases()
{
  std::map<uint64_t, uint32_t> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(releases_);
    flush_queued_ = false;
  }
  if (batch.empty())
    return;
  KvWireWriter w;
  w.u32(uint32_t(batch.size()));
  for (auto &[id, refs] : batch) {
    w.u64(id);
    w.u32(refs);
  }
  send_oneway(KVWIRE_RELEASE, w.data());
}

IUnknown *KvComConnection::find_export(uint64_t id, std::shared_ptr<KvComApartment> *home)
{
  std::lock_guard<std::mutex> lock(mu_);
  auto it = exports_.find(id);
  if (it == exports_.end())
    return nullptr;
  it->second.obj->AddRef();
  if (home)
    *home = it->second.home;
  return it->second.obj;
}

size_t KvComConnection::exported_count() const
{
  std::lock_guard<std::mutex> lock(mu_);
  return exports_.size();
}

void KvComConnection::reader()
{
  for (;;) {
    uint8_t head[KVWIRE_HEADER];
    if (!read_all(fd_, head, sizeof head))
      break;
    KvWireHeader h;
    if (!kvwire_header(head, &h)) {
      std::fprintf(stderr, "kvcom: malformed frame header from pid %d, connection closed\n", int(peer_.pid));
      break;
    }
    std::vector<uint8_t> body(h.length - 8);
    if (!read_all(fd_, body.data(), body.size()))
      break;
    // Closed here meanwhile (a write that failed, the last proxy gone): what the peer sent before it
    // learnt of it is not looked at. Its references went with the close, so a release of them
    // would name objects not held any more.
    if (closed())
      break;
    if (h.kind == KVWIRE_REPLY) {
      std::shared_ptr<KvComApartment> waiter;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(h.call);
        if (it != pending_.end()) {
          it->second->body = std::move(body);
          it->second->done = true;
          waiter = it->second->waiter; // taken now: the request may end as soon as the lock goes
          cv_.notify_all();
        }
      }
      // A reply nobody waits for any more came after its time-out: dropped.
      if (waiter)
        waiter->wake();
      continue;
    }
    if (h.kind == KVWIRE_RELEASE) {
      KvWireReader r(body.data(), body.size());
      uint32_t n;
      struct Drop {
        Export e;
        uint32_t refs;
        bool last;
      };
      std::vector<Drop> drops;
      bool ok = r.count(&n, 12), gone = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        gone = closed_; // closed since the frame was read: nothing is held any more
        for (uint32_t i = 0; ok && !gone && i < n; i++) {
          uint64_t id = r.u64();
          uint32_t refs = r.u32();
          auto it = exports_.find(id);
          if (!r.ok() || it == exports_.end() || refs == 0 || refs > it->second.refs) {
            ok = false;
            break;
          }
          it->second.refs -= refs;
          drops.push_back({it->second, refs, it->second.refs == 0});
          if (it->second.refs == 0) {
            export_ids_.erase(it->second.obj);
            exports_.erase(it);
          }
        }
      }
      // Released on a worker (or the object's apartment): a final release may drop the last hold on
      // this very connection, whose destruction must not run on its own reader.
      for (const Drop &d : drops)
        drop_in_home(d.e, d.refs, d.last, true);
      if (gone)
        break;
      if (!ok || !r.at_end()) {
        std::fprintf(stderr, "kvcom: malformed release from pid %d, connection closed\n", int(peer_.pid));
        break;
      }
      continue;
    }
    if (h.kind == KVWIRE_CLASS && server_) {
      // Answered at once: whoever reads an entry that names this socket learns whether it holds.
      KvWireReader r(body.data(), body.size());
      GUID clsid = r.guid();
      if (!r.at_end()) {
        std::fprintf(stderr, "kvcom: malformed class question from pid %d, connection closed\n", int(peer_.pid));
        break;
      }
      KvWireWriter out;
      out.i32(kvcom_local_serves(clsid) ? S_OK : REGDB_E_CLASSNOTREG);
      kvwire_put_error(out, KvWireError());
      reply(h.call, out.data());
      continue;
    }
    if (h.kind != KVWIRE_CALL && h.kind != KVWIRE_ACTIVATE && h.kind != KVWIRE_PING) {
      std::fprintf(stderr, "kvcom: unexpected frame kind %d from pid %d, connection closed\n", h.kind,
                   int(peer_.pid));
      break;
    }
    if (h.kind == KVWIRE_ACTIVATE && !server_) {
      std::fprintf(stderr, "kvcom: activation sent to a client by pid %d, connection closed\n", int(peer_.pid));
      break;
    }
    dispatch(h.kind, h.call, std::move(body));
  }
  close();
}

std::shared_ptr<KvComApartment> KvComConnection::home_of_call(uint8_t kind, const std::vector<uint8_t> &body)
{
  KvWireReader r(body.data(), body.size());
  if (kind == KVWIRE_CALL) {
    uint64_t id = r.u64();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = r.ok() ? exports_.find(id) : exports_.end();
    return it == exports_.end() ? nullptr : it->second.home;
  }
  if (kind == KVWIRE_ACTIVATE && server_) {
    GUID clsid = r.guid();
    return r.ok() ? kvcom_local_class_home(clsid) : nullptr;
  }
  return nullptr;
}

void KvComConnection::dispatch(uint8_t kind, uint32_t call, std::vector<uint8_t> body)
{
  std::weak_ptr<KvComConnection> weak = weak_from_this();
  std::shared_ptr<KvComApartment> home = home_of_call(kind, body);
  if (!home) {
    run_on_pool([weak, kind, call, body = std::move(body)] {
      // A request that waited for its share while its peer went away: nobody to answer.
      std::shared_ptr<KvComConnection> self = weak.lock();
      if (self && !self->closed())
        self->serve(kind, call, body);
    });
    return;
  }
  // The object (or the class) lives in a single-threaded apartment: the call runs on its thread, in
  // the order the calls came. An apartment that has ended answers that the object is gone.
  auto job = [weak, kind, call, body = std::move(body)](bool run) {
    std::shared_ptr<KvComConnection> self = weak.lock();
    if (!self)
      return;
    if (run)
      return self->serve(kind, call, body);
    KvWireWriter out;
    out.i32(kind == KVWIRE_ACTIVATE ? CO_E_SERVER_EXEC_FAILURE : RPC_E_DISCONNECTED);
    kvwire_put_error(out, KvWireError());
    self->reply(call, out.data());
  };
  if (!home->post(job))
    job(false);
}

void KvComConnection::run_on_pool(std::function<void()> job)
{
  kvcom_pool_run_for(peer_.pid, peer_.uid, std::move(job));
}

void KvComConnection::reply(uint32_t call, const std::vector<uint8_t> &body)
{
  if (!closed())
    send_frame(kvwire_frame(KVWIRE_REPLY, call, body));
}

void KvComConnection::serve(uint8_t kind, uint32_t call, const std::vector<uint8_t> &body)
{
  PeerScope scope(&peer_);
  KvWireReader r(body.data(), body.size());
  KvWireWriter out;
  if (kind == KVWIRE_PING) {
    if (!r.at_end())
      return kvcom_malformed(*this, "ping");
    out.i32(S_OK);
    kvwire_put_error(out, KvWireError());
    return reply(call, out.data());
  }
  if (kind == KVWIRE_ACTIVATE) {
    GUID clsid = r.guid();
    GUID iid = r.guid();
    if (!r.at_end())
      return kvcom_malformed(*this, "activation");
    IUnknown *obj = nullptr;
    HRESULT hr = kvcom_local_create(clsid, iid, &obj);
    out.i32(hr);
    if (SUCCEEDED(hr)) {
      KvComWireObjects objs(shared_from_this());
      objs.put_object(out, obj, iid);
      obj->Release();
    }
    kvwire_put_error(out, KvWireError());
    return reply(call, out.data());
  }
  kvcom_serve_call(*this, call, r);
}
