// kvcom_pool.cpp: a growing pool of detached worker threads.

#include "kvcom_pool.h"

#include "kvcom_class.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr int kMaxWorkers = 64;

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int workers = 0;
  int idle = 0;
};

// Never destroyed: detached workers may still wait on it while the process exits.
Pool &pool()
{
  static Pool *p = new Pool;
  return *p;
}

void worker()
{
  // Named, so that the pool's workers (which never end) can be told from other threads of the
  // process by anyone who looks at it (/proc/<pid>/task/*/comm, a debugger).
  pthread_setname_np(pthread_self(), "kvcom-pool");
  // Incoming calls run in the multithreaded apartment: the objects they reach may use COM.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Pool &p = pool();
  std::unique_lock<std::mutex> lock(p.mu);
  for (;;) {
    p.idle++;
    p.cv.wait(lock, [&] { return !p.jobs.empty(); });
    p.idle--;
    std::function<void()> job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr; // what the job held goes before the worker waits again
    lock.lock();
  }
}

} // namespace

void kvcom_pool_run(std::function<void()> job)
{
  Pool &p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  p.jobs.push_back(std::move(job));
  if (p.idle < int(p.jobs.size()) && p.workers < kMaxWorkers) {
    p.workers++;
    std::thread(worker).detach();
  }
  p.cv.notify_one();
}

int kvcom_pool_share()
{
  return kMaxWorkers / 4;
}

int kvcom_pool_workers()
{
  Pool &p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.workers;
}
