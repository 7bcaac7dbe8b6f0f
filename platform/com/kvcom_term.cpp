// kvcom_term.cpp: the SIGTERM and SIGINT watcher of COM servers: a self-pipe written by the
// handler (the signal's number), read by one thread that runs the program's stop or takes the
// process's entries away.

#include "kvcom_term.h"

#include "kvcom_local.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace {

int g_pipe[2] = {-1, -1};
pid_t g_owner = 0;

std::mutex &stop_mutex()
{
  static std::mutex *m = new std::mutex; // lives to the end: the watcher never stops
  return *m;
}

std::function<void()> &stop_action()
{
  static std::function<void()> *f = new std::function<void()>;
  return *f;
}

void on_term(int sig)
{
  int saved = errno;
  if (getpid() != g_owner) {
    // A child forked without exec has the handler but not the watcher: it ends as by default.
    signal(sig, SIG_DFL);
    raise(sig);
  } else {
    char c = char(sig);
    ssize_t r = ::write(g_pipe[1], &c, 1);
    (void)r;
  }
  errno = saved;
}

void watcher()
{
  pthread_setname_np(pthread_self(), "kvcom-term");
  for (;;) {
    char c;
    ssize_t n = ::read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> lock(stop_mutex());
      stop = stop_action();
    }
    if (stop) {
      stop();
      continue;
    }
    kvcom_local_remove_published();
    int sig = c == SIGINT ? SIGINT : SIGTERM;
    signal(sig, SIG_DFL);
    ::kill(getpid(), sig);
    return;
  }
}

} // namespace

void kvcom_term_watch()
{
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old;
    if (sigaction(SIGTERM, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
      return;
    if (pipe2(g_pipe, O_CLOEXEC) != 0)
      return;
    g_owner = getpid();
    try {
      std::thread(watcher).detach();
    } catch (...) {
      return;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    // Ctrl-C at the terminal, unless the program handles SIGINT itself or was started with it
    // ignored (a background job of a script).
    struct sigaction was;
    if (sigaction(SIGINT, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_DFL)
      sigaction(SIGINT, &sa, nullptr);
  });
}

void kvcom_term_set_stop(std::function<void()> stop)
{
  std::lock_guard<std::mutex> lock(stop_mutex());
  stop_action() = std::move(stop);
}
