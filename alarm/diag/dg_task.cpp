// dg_task.cpp: the diagnostic interface's start-up, options, run loop and exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>

#include "diagpost.h"
#include "kvstop.h"

const char DG_USAGE[] =
    "DIAGPOST: -dn (Set dbg level)\n        -aKVAPP (Set app path)\n        -?  (This message)\n"
    "        -x  (Only log specified level)\n        -ln (Set log level)\n"
    "        -sn (Set sleep time in ms.)\n        -qn (Set quota for forwarding mbx.)\n";

bool dg_known_option(const char* arg) {
  return arg && arg[0] == '-' && arg[1] && std::strchr("da?xlsqh", arg[1]) != nullptr;
}

diag_task::diag_task() : kvtask(kvtask_form::diag, "DIAGPOST", "Diagnostic Open Interface") {
  if (GetErrno() != 0) {
    ReportStatus(0, "KVTASKSTART", {LastError()});
    return;
  }
  // SIGTERM and SIGINT stop the task as the kernel's stop does (before any thread exists).
  kv_stop_on_signals(TaskId(), TaskName());
  Options();
  if (usage_shown) return;
  ReportStatus(3, "START");
  state = 1;
  config_result = Configure();
  if (config_result != 0) {
    state = 2;
    return;
  }
  ReportStatus(1, "RUN");
  SendLogon(0);
  for (uint32_t r = 0; r < Count(); r++) PlcLogon(int(r));
}

diag_task::~diag_task() {
  if (ctx_) kvdtp_destroy(ctx_);
}

void diag_task::Options() {
  const std::string args = StartArgs();
  size_t at;
  if ((at = args.find("-a")) != std::string::npos && at + 2 < args.size() && args[at + 2] != ' ') {
    SetKvapp(args.substr(at + 2, args.find(' ', at + 2) - (at + 2)).c_str());
  }
  if ((at = args.find("-q")) != std::string::npos && at + 2 < args.size()) {
    quota_ = int32_t(std::strtol(args.c_str() + at + 2, nullptr, 10));
  }
  if (args.find("-?") != std::string::npos || args.find("-h") != std::string::npos) {
    std::fputs(DG_USAGE, stdout);
    std::fflush(stdout);
    usage_shown = true;
  }
}

void diag_task::RunLoop() {
  while (kv_test_term(TaskId()) == 0) {
    const int rc = ctx_ ? kvdtp_wait(ctx_, TaskId()) : -1;
    if (rc == -7) {
      kv_get_signal(TaskId());  // take a signal that ended the wait, or the loop would spin on it
    } else if (rc != 0 && rc != -9) {
      // No trigger context (its creation failed) or a wait that fails at once: wait for the stop
      // without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ReportStatus(0, "STOP");
  kvdtp_destroy(ctx_);
  ctx_ = nullptr;
}
