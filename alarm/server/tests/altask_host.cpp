// A host of the alarm task for the tests: it runs the task on a service thread as the alarm
// server does (register, "Init", signal 15 allowed, "INIT", set-up, "Running", the run loop,
// "Normal Shutdown", shutdown) and calls the task's list operations from other threads on line
// commands, as the alarm server's COM objects will. Every answer is one line beginning "= ".
//
//   gate | wait MS             the set-up gate (0 shut, 1 open)
//   groups                     = n=N NAME...
//   active                     = none | n=N SEQ:STATE:AID...
//   ack SEQ...                 AcknowledgeAlarm of those records of the active list
//   ackex OP SEQ...            AcknowledgeAlarmEx of those records ("-" for no operator)
//   ackrec OP STATE:SEQ...     AcknowledgeAlarmEx of made-up records (AID 1000 + SEQ)
//   acks                       = n=N SEQ/AID/OP...   (queued acknowledgements)
//   entries                    = n=N SEQ/AID/OP/TEXT (queued logbook entries, TEXT to its end)
//   logbook AID SEQ OP TEXT    SetLogBookEntry (the text to the end of the line)
//   lbget AID SEQ              = none | TEXT
//   lbcount                    = N
//   lookups N                  four threads, N rounds each of lookups in every list
//   running                    = 0|1
// The environment gives the identity: KVNAME, KVUSER, KVDOMAIN ("shared" when unset).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvalgate.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"
#include "lbcoll.h"

namespace {

std::mutex g_out;
std::atomic<bool> g_ended{false};

void answer(const std::string& s) {
  std::lock_guard<std::mutex> l(g_out);
  std::printf("= %s\n", s.c_str());
  std::fflush(stdout);
}

std::string env(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

void service() {
  std::string app = env("KVNAME", ""), user = env("KVUSER", ""), domain = env("KVDOMAIN", "shared");
  {
    CKVAlarmTask task(app.c_str(), domain.c_str(), user.c_str());
    if (task.TaskId() <= 0 || kv_test_term(0) != 0) {
      answer("FAIL register " + std::to_string(task.TaskId()));
    } else {
      kvdalsrv_set_task_id(task.TaskId());
      kvaltask_publish(&task);
      kvdalsrv_set_log(kvaltask_log_protocol);
      task.ReportStatus(KVTASK_RUNNING, "Init");
      kv_mask_signal(task.TaskId(), 15, 0);
      task.ReportStatus(KVTASK_RUNNING, "INIT");
      int rc = task.SetUp();
      answer("SETUP " + std::to_string(rc));
      task.ReportStatus(KVTASK_RUNNING, "Running");
      task.Run();
      task.ReportStatus(KVTASK_STOPPED, "Normal Shutdown");
      // No COM call can queue anything once the shutdown has begun to send what is queued.
      kvdalsrv_set_log(nullptr);
      kvaltask_withdraw();
      task.Shutdown();
    }
  }
  answer("ENDED");
  g_ended = true;
}

std::string text_of(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

BSTR op_bstr(const std::string& op) { return op == "-" ? SysAllocString(u"") : kvcom_bstr_from_utf8(op.c_str()); }

// The records of the active list with these SEQs, as the COM objects pass them.
std::vector<srr_alarm_rec> pick(CKVAlarmTask* t, const std::vector<std::string>& w, size_t from) {
  std::vector<srr_alarm_rec> all, out;
  t->CopyAlarmList(&all);
  for (size_t i = from; i < w.size(); i++)
    for (const srr_alarm_rec& r : all)
      if (std::to_string(r.seq) == w[i]) out.push_back(r);
  return out;
}

std::vector<void*> ptrs(std::vector<srr_alarm_rec>& v) {
  std::vector<void*> p;
  for (srr_alarm_rec& r : v) p.push_back(&r);
  return p;
}

std::string rest_after(const std::string& line, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n; k++) {
    i = line.find_first_not_of(' ', i);
    if (i == std::string::npos) return "";
    i = line.find(' ', i);
    if (i == std::string::npos) return "";
  }
  return i + 1 <= line.size() ? line.substr(i + 1) : "";
}

// Four threads that read every list while the task refills them.
std::string lookups(long rounds) {
  std::atomic<long> found{0}, done{0};
  std::vector<std::thread> th;
  for (int k = 0; k < 4; k++)
    th.emplace_back([&, k] {
      for (long i = 0; i < rounds; i++) {
        KVALTASK_REF t;
        if (!t) return;
        std::vector<srr_alarm_rec> all;
        t->CopyAlarmList(&all);
        for (const srr_alarm_rec& r : all) {
          if (BSTR s = t->GetLogBookEntry(int32_t(r.aid), int32_t(r.seq))) {
            found++;
            SysFreeString(s);
          }
        }
        auto g = t->Groups();
        size_t names = 0;
        for (const srr_group_rec& x : *g) names += strnlen(x.name, sizeof x.name);
        if (k == 0 && names == size_t(-1)) found++;
        std::vector<void*> p = ptrs(all);
        CKVAlarmTask::SortAlarmList(9 + int32_t(i % 14), (i & 1) != 0, &p);
        if (k == 1 && !p.empty() && i % 10 == 0) {
          std::vector<void*> one(p.begin(), p.begin() + 1);
          t->AcknowledgeAlarm(one);
        }
        if (k == 2 && !all.empty() && i % 10 == 0) {
          BSTR op = SysAllocString(u"T2"), text = SysAllocString(u"from a thread");
          t->SetLogBookEntry(int32_t(all[0].aid), int32_t(all[0].seq), op, text);
          SysFreeString(op);
          SysFreeString(text);
        }
        done++;
      }
    });
  for (std::thread& x : th) x.join();
  return "lookups=" + std::to_string(done.load()) + " found=" + std::to_string(found.load());
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  if (w.empty()) return;
  const std::string& c = w[0];
  if (c == "gate") return answer(std::to_string(kvalgate_received()));
  if (c == "wait" && w.size() == 2) return answer(std::to_string(kvalgate_wait(std::atoi(w[1].c_str()))));
  KVALTASK_REF t;
  if (!t) return answer("ERR no task");
  if (c == "running") return answer(t->Running() ? "1" : "0");
  if (c == "groups") {
    auto g = t->Groups();
    std::string s = "n=" + std::to_string(g->size());
    for (const srr_group_rec& r : *g) s += " " + text_of(r.name, sizeof r.name);
    return answer(s);
  }
  if (c == "active") {
    std::vector<srr_alarm_rec> all;
    if (!t->CopyAlarmList(&all)) return answer("none");
    std::string s = "n=" + std::to_string(all.size());
    for (const srr_alarm_rec& r : all)
      s += " " + std::to_string(r.seq) + ":" + std::to_string(r.state) + ":" + std::to_string(r.aid);
    return answer(s);
  }
  if (c == "ack") {
    std::vector<srr_alarm_rec> v = pick(t.get(), w, 1);
    t->AcknowledgeAlarm(ptrs(v));
    return answer("OK " + std::to_string(v.size()));
  }
  if ((c == "ackex" || c == "ackrec") && w.size() >= 2) {
    std::vector<srr_alarm_rec> v;
    if (c == "ackex") {
      v = pick(t.get(), w, 2);
    } else {
      for (size_t i = 2; i < w.size(); i++) {
        srr_alarm_rec r{};
        r.lan_id = 1;
        r.state = uint16_t(std::atoi(w[i].c_str()));
        r.seq = uint32_t(std::atoi(w[i].substr(w[i].find(':') + 1).c_str()));
        r.aid = 1000 + r.seq;
        v.push_back(r);
      }
    }
    BSTR op = op_bstr(w[1]);
    t->AcknowledgeAlarmEx(ptrs(v), op);
    SysFreeString(op);
    return answer("OK " + std::to_string(v.size()));
  }
  if (c == "acks") {
    auto v = t->PendingAcks();
    std::string s = "n=" + std::to_string(v.size());
    for (const srr_ack_rec& r : v)
      s += " " + std::to_string(r.seq) + "/" + std::to_string(r.aid) + "/" + text_of(r.op, sizeof r.op);
    return answer(s);
  }
  if (c == "entries") {
    auto v = t->PendingLogBook();
    std::string s = "n=" + std::to_string(v.size());
    for (const srr_logbook_rec& r : v)
      s += " " + std::to_string(r.seq) + "/" + std::to_string(r.aid) + "/" + text_of(r.op, sizeof r.op) + "/" +
           text_of(r.text, sizeof r.text);
    return answer(s);
  }
  if (c == "logbook" && w.size() >= 5) {
    BSTR op = op_bstr(w[3]);
    BSTR text = kvcom_bstr_from_utf8(rest_after(line, 4).c_str());
    t->SetLogBookEntry(std::atoi(w[1].c_str()), std::atoi(w[2].c_str()), op, text);
    SysFreeString(op);
    SysFreeString(text);
    return answer("OK");
  }
  if (c == "lbget" && w.size() == 3) {
    BSTR s = t->GetLogBookEntry(std::atoi(w[1].c_str()), std::atoi(w[2].c_str()));
    if (!s) return answer("none");
    std::string u = kvcom_bstr_to_utf8(s);
    SysFreeString(s);
    return answer(u);
  }
  if (c == "lbcount") {
    LONG n = -1;
    t->LogBookCollection()->get_Count(&n);
    return answer(std::to_string(n));
  }
  if (c == "lookups" && w.size() == 2) return answer(lookups(std::atol(w[1].c_str())));
  answer("ERR unknown " + c.substr(0, 32));
}

}  // namespace

int main() {
  std::thread svc(service);
  std::string pending;
  bool input = true;
  while (!g_ended) {
    pollfd p{0, POLLIN, 0};
    if (!input || poll(&p, 1, 20) <= 0) {
      if (!input) usleep(20000);
      continue;
    }
    char b[4096];
    ssize_t n = read(0, b, sizeof b);
    if (n <= 0) {
      input = false;
      continue;
    }
    pending.append(b, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      command(line);
    }
  }
  svc.join();
  return 0;
}
