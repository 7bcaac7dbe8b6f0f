// SIGTERM and SIGINT as the kernel's stop request (kvstop.h). The signals are taken by sigwait in a
// thread of their own, never in a handler: the kernel's calls take locks and are not safe in a
// handler.
#include "kvstop.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>

#include "kvkernel.h"

int kv_stop_on_signals(int16_t task, const char* name)
{
  if (task < 0 || !name)
    return -1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  struct sigaction was {};
  if (sigaction(SIGINT, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
    sigaddset(&set, SIGINT);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0)
    return -1;
  try {
    std::thread([task, n = std::string(name), set]() {
      int sig = 0;
      while (sigwait(&set, &sig) == 0)
        if (sig == SIGTERM || sig == SIGINT)
          kv_signal_task(task, n.c_str(), KV_SIG_TERM);
    }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return -1;
  }
  return 0;
}
