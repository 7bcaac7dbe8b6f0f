// A kernel task for the Statefix tests: reads one command per line from standard input, makes
// the kernel call and answers "= <result> <errno>". The identity comes from KVNAME, KVDOMAIN
// and KVUSER. Commands that block (a lock behind another holder, a change wait, a hang inside
// the critical section) answer when they return; after "stoponterm" the task only waits for its
// stop (SIGTERM included) and exits 0 once it has deregistered.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "kvkernel.h"
#include "kvstop.h"
#include "kvshm.h"

static int16_t g_task = -1;

static void out(long r) {
  int e = g_task >= 0 ? kv_get_errno(g_task) : 0;
  std::printf("= %ld %d\n", r, r < 0 ? e : 0);
  std::fflush(stdout);
}

static uint32_t tag_of(const std::string& s) {
  unsigned a = 0, b = 0;
  std::sscanf(s.c_str(), "%u:%u", &a, &b);
  return uint32_t(b) << 16 | a;
}

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "reg") {
      std::string n;
      in >> n;
      int r = kv_register_task(n.c_str(), ("task " + n).c_str());
      if (r >= 0) g_task = int16_t(r);
      out(r);
    } else if (cmd == "pid") {
      out(long(getpid()));
    } else if (cmd == "exit") {
      out(kv_exit_task(g_task));
    } else if (cmd == "lock") {
      out(kv_lock(g_task));
    } else if (cmd == "unlock") {
      out(kv_unlock(g_task));
    } else if (cmd == "read") {  // a short kernel operation
      std::string t;
      in >> t;
      uint32_t tag = tag_of(t);
      KV_VALUE v{};
      out(kv_read(g_task, &tag, 1, &v));
    } else if (cmd == "write") {
      std::string t;
      int val = 0;
      in >> t >> val;
      uint32_t tag = tag_of(t);
      KV_VALUE v{};
      v.i = int16_t(val);
      out(kv_write(g_task, &tag, 1, &v));
    } else if (cmd == "cwait") {  // sleep in the kernel until the tag changes
      std::string t;
      in >> t;
      uint32_t tag = tag_of(t);
      int pos = 0;
      KV_VALUE v{};
      out(kv_change_wait(g_task, &tag, 1, &pos, &v));
    } else if (cmd == "crithang") {  // enter the critical section and never leave
      out(ker_enter_critical(g_task));
      for (;;) pause();
    } else if (cmd == "stoponterm") {  // from now on SIGTERM stops the task in order, and it exits 0
      std::string n;
      in >> n;
      out(kv_stop_on_signals(g_task, n.c_str()));
      while (kv_test_term(g_task) != 1) usleep(2000);
      return kv_exit_task(g_task) == 0 ? 0 : 3;
    } else if (cmd == "term") {
      out(kv_test_term(g_task));
    } else if (cmd == "quit") {
      out(0);
      return 0;
    } else if (!cmd.empty()) {
      out(-999);
    }
  }
  return 0;
}
