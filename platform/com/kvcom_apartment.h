// kvcom_apartment.h: single-threaded apartments. A thread that enters one (CoInitialize,
// COINIT_APARTMENTTHREADED) owns its objects: calls made to them from other threads and processes
// are queued here and run on that thread, one after the other, when its message loop dispatches
// the COM call message, or while the thread itself waits for the reply of a call it made (so a
// callback into a thread that is calling out never deadlocks). Threads outside such an apartment
// (the multithreaded apartment, and threads that never entered COM) have no apartment object.
#pragma once

#include "kvcom_iface.h"
#include "kvsync.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// The thread message that carries "calls are waiting" to an apartment's thread; in the range of
// registered messages, so that it never meets a program's own WM_USER or WM_APP numbers.
inline constexpr UINT KVCOM_WM_CALL = 0xC0C0;

class KvComApartment {
public:
  explicit KvComApartment(DWORD thread_id) : thread_id_(thread_id) {}
  KvComApartment(const KvComApartment &) = delete;
  KvComApartment &operator=(const KvComApartment &) = delete;

  // A job is called on the apartment's thread with true; with false when the apartment ended
  // before it ran (a call then answers that its object is gone).
  using Job = std::function<void(bool run)>;

  DWORD thread_id() const { return thread_id_; }
  // Queues a job for the apartment's thread (and wakes it: its queue gets KVCOM_WM_CALL, a wait
  // of the thread sees it at once). False once the apartment has ended.
  bool post(Job job);
  // On the apartment's thread: runs the jobs queued, in their order (also those queued meanwhile).
  void run_pending();
  // Tells a wait of the apartment's thread to look again at what it waits for (a reply came).
  void wake();
  // On the apartment's thread: waits until ready() holds or the deadline passes, running the jobs
  // that arrive meanwhile. ready() is looked at after every wake; true when it held.
  bool wait(const std::function<bool()> &ready, std::chrono::steady_clock::time_point deadline);
  // The apartment ends (its thread's last CoUninitialize): queued jobs and later posts get false.
  void close();
  bool closed() const;

private:
  bool take(Job *job);
  const DWORD thread_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  uint64_t wakes_ = 0;
  bool closed_ = false;
  bool posted_ = false; // a KVCOM_WM_CALL is in the thread's queue and not dispatched yet
};

// The calling thread's single-threaded apartment; null in the multithreaded apartment or outside COM.
std::shared_ptr<KvComApartment> kvcom_apartment();
// Called by CoInitializeEx and the last CoUninitialize of a single-threaded thread.
void kvcom_apartment_enter();
void kvcom_apartment_leave();

// Gives a caller in another apartment the interface riid of obj, which lives in apartment `home`
// (null: the multithreaded apartment): a proxy whose calls run there. E_NOINTERFACE when obj does
// not answer riid or this process has no proxy for it.
HRESULT kvcom_apartment_proxy(IUnknown *obj, const std::shared_ptr<KvComApartment> &home, REFIID riid, void **out);
