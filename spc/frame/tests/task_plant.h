// The plant of the tests that run Qualtrend's data task as a process on a real Rowvault (SQLite
// and PostgreSQL) and steer it through tags: the data task started and stopped, tags waited for
// with a bound, the database read back through its own client, and the records a registered
// graph task (the IPC peer) receives, parsed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spckit_app.h"
#include "spckit_feed.h"
#include "spckit_ipc.h"

namespace taskplant {

using namespace spckit;

// The tags of the collecting applications of these tests: state, disable, collect trigger and
// collect status, the two dimensions' values and the characteristic's counts.
const uint32_t STATE = tag(T_ANA, 0), DISABLE = tag(T_MSG, 0), CTRIG = tag(T_DIG, 1), CSTAT = tag(T_MSG, 1),
               BORE = tag(T_FLT, 1), LENGTH = tag(T_FLT, 2), FAILS = tag(T_LNG, 1), DEFECTS = tag(T_LNG, 2);

// An application that collects on its collect trigger: BORE and LENGTH from their value tags,
// SCRATCH from its fails and defects tags.
inline AppCfg collecting_app(const std::string& name, const std::string& loc, const std::string& subg,
                             const std::string& plan) {
  AppCfg a = app_def(name, loc, subg, plan);
  a.hdr.state_tag = STATE;
  a.hdr.disable_tag = DISABLE;
  a.hdr.ctrig_tag = CTRIG;
  a.hdr.cstat_tag = CSTAT;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE"), length = coll_rec(DORC_DIMN, "LENGTH"),
                scratch = coll_rec(DORC_CHAR, "SCRATCH");
  bore.value_tag = BORE;
  length.value_tag = LENGTH;
  scratch.value_tag = NOTAG;
  scratch.fails_tag = FAILS;
  scratch.defects_tag = DEFECTS;
  a.coll = {bore, length, scratch};
  return a;
}

// An application that is always enabled (LINE2) and whose calc tag set shows no calculation: its
// calculate trigger (priority 36, after every handler of the calc tag sets) closes the passes a
// test waits for, as the feeder's pulse of it reads 0 again.
const uint32_t PASS_STATE = tag(T_ANA, 1), PASS_ACCEPT = tag(T_DIG, 14), PASS_CALC = tag(T_DIG, 9);
inline AppCfg pass_app(const std::string& plan) {
  AppCfg a = app_def("REF", "LINE2", "S1", plan);
  a.hdr.state_tag = PASS_STATE;
  a.hdr.accept_tag = PASS_ACCEPT;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE");
  bore.value_tag = LENGTH;
  a.coll = {bore};
  SPCCT_CALCCTL none = calc_rec(CALC_CP, "NONE");
  none.calc_tag = PASS_CALC;
  a.calc = {none};
  return a;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The rows of a query's output: one vector of fields per line.
inline std::vector<std::vector<std::string>> split_rows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
      size_t bar = line.find('|', s);
      f.push_back(line.substr(s, bar == std::string::npos ? std::string::npos : bar - s));
      if (bar == std::string::npos) break;
      s = bar + 1;
    }
    rows.push_back(f);
  }
  return rows;
}

inline double num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// One record a registered graph task received: its kind and the row (the body after the kind).
struct Record {
  int kind = -1;
  std::vector<uint8_t> row;
  int32_t i32(size_t at) const {
    int32_t v = 0;
    if (at + 4 <= row.size()) std::memcpy(&v, row.data() + at, 4);
    return v;
  }
  int16_t i16(size_t at) const {
    int16_t v = 0;
    if (at + 2 <= row.size()) std::memcpy(&v, row.data() + at, 2);
    return v;
  }
};

// The record of an event "cb NAME type=8 ... rk=K ... hex=..." of the IPC peer (hexev 1).
inline Record parse_record(const std::string& ev) {
  Record r;
  size_t k = ev.find(" rk=");
  size_t h = ev.find("hex=");
  if (k == std::string::npos || h == std::string::npos) return r;
  r.kind = std::atoi(ev.c_str() + k + 4);
  std::string hex = ev.substr(h + 4);
  for (size_t i = 4; i + 1 < hex.size(); i += 2) r.row.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return r;
}

// The data task and the database of a test, once on each backend.
class TaskDb : public DbPlantTest {
 protected:
  void TearDown() override {
    if (task_) stop_task();
  }
  void start_task(const std::string& trace_level = "-L5") {
    task_ = std::make_unique<Task>(p(), std::vector<std::string>{"-TDATA", trace_level});
  }
  // Asks the data task to stop, as the kernel's console does: its exit code.
  int stop_task() {
    db_->signal_stop("spcdata");
    int rc = task_->wait_exit(60000);
    task_.reset();
    return rc;
  }
  bool until_int(uint32_t t, int v, int ms = 30000) {
    return kvkit::eventually([&] { return p().read_int(t) == v; }, ms, 10);
  }
  bool until_text(uint32_t t, const std::string& v, int ms = 30000) {
    return kvkit::eventually([&] { return p().read_text(t) == v; }, ms, 10);
  }
  bool until_trace(const std::string& part, int ms = 30000) {
    return kvkit::eventually([&] { return has(p().trace("sd"), part); }, ms, 20);
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) { return split_rows(db_->query(sql)); }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
  std::unique_ptr<Task> task_;
};

}  // namespace taskplant
