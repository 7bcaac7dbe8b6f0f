// kvcom_apartment.cpp: the job queue of a single-threaded apartment, its waits, and the proxies
// that reach an object of another apartment of this process.
//
// A proxy between apartments of one process is the ordinary proxy of a connection: the process
// keeps one connection to itself (a socket pair), whose one end exports objects with the apartment
// they live in and whose other end holds their proxies. So calls between apartments carry their
// values, references, errors and releases exactly as calls between processes do, and are served
// where the object lives: on its apartment's thread, or on the worker pool for the multithreaded one.

#include "kvcom_apartment.h"

#include "kvcom_remote.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The thread's apartment; a thread that ends without its last CoUninitialize ends it all the same,
// so that calls made to it answer at once rather than at their time-out.
struct ThreadApartment {
  std::shared_ptr<KvComApartment> apt;
  ~ThreadApartment()
  {
    if (apt)
      apt->close();
  }
};
thread_local ThreadApartment t_apartment;

void dispatch_call_message(const MSG *)
{
  if (t_apartment.apt)
    t_apartment.apt->run_pending();
}

struct Loopback {
  std::shared_ptr<KvComConnection> exporter, importer;
};

// Made on first use and kept for the life of the process (its ends are never closed).
Loopback *loopback()
{
  static Loopback *lb = [] {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return static_cast<Loopback *>(nullptr);
    KvComPeer self;
    kvcom_peer_of(fds[0], &self);
    auto *l = new Loopback;
    l->exporter = std::make_shared<KvComConnection>(fds[0], self, false);
    l->importer = std::make_shared<KvComConnection>(fds[1], self, false);
    l->exporter->start();
    l->importer->start();
    return l;
  }();
  return lb;
}

} // namespace

bool KvComApartment::post(Job job)
{
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_)
      return false;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    if (posted_)
      return true; // the message already waiting brings this job too
    posted_ = true;
  }
  PostThreadMessage(thread_id_, KVCOM_WM_CALL, 0, 0);
  return true;
}

bool KvComApartment::take(Job *job)
{
  std::lock_guard<std::mutex> lock(mu_);
  if (jobs_.empty())
    return false;
  *job = std::move(jobs_.front());
  jobs_.pop_front();
  return true;
}

void KvComApartment::run_pending()
{
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_ = false; // the message is being dispatched: a later job posts a new one
  }
  Job job;
  while (take(&job)) {
    job(true);
    job = nullptr; // what the job held goes now, on this thread
  }
}

void KvComApartment::wake()
{
  std::lock_guard<std::mutex> lock(mu_);
  wakes_++;
  cv_.notify_all();
}

bool KvComApartment::wait(const std::function<bool()> &ready, std::chrono::steady_clock::time_point deadline)
{
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen = wakes_;
    }
    // A wake after `seen` was read is not lost: the wait below sees the count changed.
    if (ready())
      return true;
    Job job;
    if (take(&job)) {
      job(true);
      // A stream of incoming calls does not stretch the wait beyond its time.
      if (std::chrono::steady_clock::now() >= deadline)
        return ready();
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return wakes_ != seen || !jobs_.empty(); })) {
      lock.unlock();
      return ready();
    }
  }
}

void KvComApartment::close()
{
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    left.swap(jobs_);
  }
  for (Job &j : left)
    j(false);
}

bool KvComApartment::closed() const
{
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<KvComApartment> kvcom_apartment()
{
  return t_apartment.apt;
}

void kvcom_apartment_enter()
{
  static const bool handler_set = [] {
    kvsync_set_message_handler(KVCOM_WM_CALL, dispatch_call_message);
    return true;
  }();
  (void)handler_set;
  t_apartment.apt = std::make_shared<KvComApartment>(GetCurrentThreadId());
}

void kvcom_apartment_leave()
{
  std::shared_ptr<KvComApartment> apt = std::move(t_apartment.apt);
  if (apt)
    apt->close();
}

HRESULT kvcom_apartment_proxy(IUnknown *obj, const std::shared_ptr<KvComApartment> &home, REFIID riid, void **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (!obj)
    return E_INVALIDARG;
  if (home && home->closed())
    return RPC_E_DISCONNECTED;
  Loopback *lb = loopback();
  if (!lb)
    return E_OUTOFMEMORY;
  // Asked here rather than by a call: a proxy is made only for an interface the object has.
  IUnknown *itf = nullptr;
  HRESULT hr = obj->QueryInterface(riid, reinterpret_cast<void **>(&itf));
  if (FAILED(hr))
    return hr;
  uint64_t id = lb->exporter->export_object(itf, home);
  itf->Release();
  KvComProxyManager *m = KvComProxyManager::received(lb->importer, id);
  if (riid == IID_IUnknown) {
    *out = static_cast<IUnknown *>(m);
    return S_OK;
  }
  *out = m->interface_proxy(riid);
  m->Release(); // the interface proxy holds it when there is one; else the reference goes back
  return *out ? S_OK : E_NOINTERFACE;
}
