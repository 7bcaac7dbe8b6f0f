// A task process built on the task class, driven by one command per line on standard input; each
// answer is one line beginning "= " (the class's own console output comes between them).
//
//   kvtask_probe env MSGFILE | explicit APP DOMAIN USER MSGFILE | diag     and then:
//   state                   = id lasterr debug log exact logerror sleep open
//   ident                   = name|description|app|domain|user|kvapp ("-" for none)
//   path                    = the log path
//   log LEVEL KEY [ARG]     one log line; ARG a number or a text
//   status CODE KEY [ARG]   ReportStatus; KEY "-" for none
//   fsize BYTES             files of this process grow to at most BYTES (SIGXFSZ ignored)
//   threads N LINES         N threads log LINES lines each at level 1 ("LINE" with thread, line)
//   stop | run | errno | exit | quit
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvtask.h"

namespace {

void answer(const std::string& s) {
  std::printf("= %s\n", s.c_str());
  std::fflush(stdout);
}

std::string shown(const char* s) { return s ? s : "-"; }

MSG_ARG arg_of(const std::string& a) {
  char* end = nullptr;
  long long v = std::strtoll(a.c_str(), &end, 10);
  if (!a.empty() && end && *end == 0) return MSG_ARG(v);
  return MSG_ARG(a.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string form = argc > 1 ? argv[1] : "";
  std::unique_ptr<kvtask> t;
  if (form == "env" && argc > 2) t = std::make_unique<kvtask>("KVTPROBE", "task class probe", argv[2]);
  else if (form == "explicit" && argc > 5)
    t = std::make_unique<kvtask>("KVTPROBE", "task class probe", argv[2], argv[3], argv[4], argv[5]);
  else if (form == "diag") t = std::make_unique<kvtask>(kvtask_form::diag, "KVTDIAG", "Diagnostic probe");
  else {
    std::fprintf(stderr, "usage: kvtask_probe env MSGFILE | explicit APP DOMAIN USER MSGFILE | diag\n");
    return 2;
  }
  answer("ready " + std::to_string(t->TaskId()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "state") {
      std::ostringstream o;
      o << t->TaskId() << " " << t->LastError() << " " << t->DebugLevel() << " " << t->LogLevel() << " "
        << t->ExactLevels() << " " << t->LogErrorState() << " " << t->SleepInterval() << " " << t->LogFileOpen();
      answer(o.str());
    } else if (cmd == "ident") {
      answer(shown(t->TaskName()) + "|" + shown(t->Description()) + "|" + shown(t->AppName()) + "|" +
             shown(t->Domain()) + "|" + shown(t->User()) + "|" + shown(t->Kvapp()));
    } else if (cmd == "path") {
      answer(t->LogPath());
    } else if (cmd == "log" || cmd == "status") {
      int n = 0;
      std::string key, a;
      in >> n >> key;
      std::getline(in >> std::ws, a);
      const char* k = key == "-" ? nullptr : key.c_str();
      if (cmd == "log") {
        if (a.empty()) t->LogMessage(n, k);
        else t->LogMessage(n, k, {arg_of(a)});
        answer("0");
      } else {
        answer(std::to_string(a.empty() ? t->ReportStatus(n, k) : t->ReportStatus(n, k, {arg_of(a)})));
      }
    } else if (cmd == "fsize") {
      rlim_t n = 0;
      in >> n;
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl{n, n};
      answer(std::to_string(setrlimit(RLIMIT_FSIZE, &rl)));
    } else if (cmd == "threads") {
      int n = 0, lines = 0;
      in >> n >> lines;
      std::vector<std::thread> th;
      for (int k = 0; k < n; k++)
        th.emplace_back([&t, k, lines] {
          for (int i = 0; i < lines; i++) t->LogMessage(1, "LINE", {k, i});
        });
      for (auto& x : th) x.join();
      answer("0");
    } else if (cmd == "stop") {
      answer(std::to_string(t->StopRequested()));
    } else if (cmd == "run") {
      answer(std::to_string(t->Run()));
    } else if (cmd == "errno") {
      answer(std::to_string(t->GetErrno()));
    } else if (cmd == "exit") {
      t->Exit();
      answer("0");
    } else if (cmd == "quit") {
      break;
    } else {
      answer("? " + cmd);
    }
  }
  return 0;
}
