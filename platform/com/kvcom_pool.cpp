// kvcom_pool.cpp: a growing pool of detached worker threads, and the shares of it that each client
// process and each user may hold.

#include "kvcom_pool.h"

#include "kvcom_class.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

// The jobs of each client: those running, and those waiting for a share.
struct Client {
  uid_t uid = 0;
  int running = 0;
  std::deque<std::function<void()>> waiting;
};
struct Shares {
  std::mutex mu;
  std::map<pid_t, Client> clients;
  std::map<uid_t, int> users; // jobs running per user
};

Shares &shares()
{
  static Shares *s = new Shares;
  return *s;
}

void client_job_done(pid_t pid, uid_t uid);

// Starts the client's job on the pool (its share counted already); the share goes back when the
// job is done.
void start_for(pid_t pid, uid_t uid, std::function<void()> job)
{
  kvcom_pool_run([pid, uid, job = std::move(job)]() mutable {
    job();
    job = nullptr; // what the job held goes before its share is given back
    client_job_done(pid, uid);
  });
}

// Takes the next waiting job of client c, when its shares allow (under the lock).
bool take_next(Shares &s, Client &c, std::function<void()> *next)
{
  if (c.waiting.empty() || c.running >= kvcom_pool_share() || s.users[c.uid] >= kvcom_pool_user_share())
    return false;
  *next = std::move(c.waiting.front());
  c.waiting.pop_front();
  c.running++;
  s.users[c.uid]++;
  return true;
}

void client_job_done(pid_t pid, uid_t uid)
{
  Shares &s = shares();
  std::vector<std::pair<pid_t, std::function<void()>>> start;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.clients.find(pid);
    if (it != s.clients.end()) {
      it->second.running--;
      if (--s.users[uid] == 0)
        s.users.erase(uid);
      std::function<void()> next;
      if (take_next(s, it->second, &next))
        start.emplace_back(pid, std::move(next));
      else if (it->second.running == 0 && it->second.waiting.empty())
        s.clients.erase(it);
    }
    // The user's share freed a place: another client of that user may be waiting for it.
    for (auto &[other, c] : s.clients) {
      if (!start.empty())
        break;
      std::function<void()> next;
      if (other != pid && c.uid == uid && take_next(s, c, &next)) {
        start.emplace_back(other, std::move(next));
      }
    }
  }
  for (auto &[p, job] : start)
    start_for(p, uid, std::move(job));
}

} // namespace

void kvcom_pool_run_for(pid_t pid, uid_t uid, std::function<void()> job)
{
  Shares &s = shares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Client &c = s.clients[pid];
    c.uid = uid; // a pid taken over by a process of another user once the old one's jobs are gone
    c.waiting.push_back(std::move(job));
    std::function<void()> next;
    if (!take_next(s, c, &next))
      return;
    job = std::move(next);
  }
  start_for(pid, uid, std::move(job));
}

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

int kvcom_pool_user_share()
{
  return kMaxWorkers / 2;
}

int kvcom_pool_workers()
{
  Pool &p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.workers;
}
