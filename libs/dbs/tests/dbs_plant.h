// Test plant of the database client library: the historian client's plant (a Kvapp with its own
// kernel application, the historian stand-in as a process, client tasks in forked processes) with
// the installation's message texts of the database client, and helpers that read the stand-in's
// request log by side.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hs_plant.h"
#include "hs_values.h"
#include "kvdbs.h"

namespace dbsplant {

using namespace hsplant;

// The plant, with the installation's texts of the DBE_ keys behind the historian client's own.
class DbsPlant : public Plant {
 public:
  explicit DbsPlant(PlantDef def = {}) : Plant(def) {
    std::ofstream(home() + "/msg/en/hslib.txt", std::ios::app)
        << slurp(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/hslib.txt");
  }
};

// The request lines of the stand-in's log that belong to one function ("" for all).
inline std::vector<std::string> requests(const std::string& log, const std::string& fnc = "") {
  std::vector<std::string> out;
  for (const std::string& l : lines_with(log, "REQ seq="))
    if (fnc.empty() || l.find(" fnc=" + fnc + " ") != std::string::npos) out.push_back(l);
  return out;
}

// Session id -> mode ("READER" / "WRITER") from the OPEN lines of a log.
inline std::map<std::string, std::string> modes(const std::string& log) {
  std::map<std::string, std::string> m;
  for (const std::string& l : requests(log, "OPEN")) m[field(l, "sid")] = field(l, "mode");
  return m;
}

// The side of a request line: "RD", "WR" or "?".
inline std::string side_of(const std::map<std::string, std::string>& m, const std::string& line) {
  auto it = m.find(field(line, "sid"));
  if (it == m.end()) return "?";
  return it->second == "READER" ? "RD" : it->second == "WRITER" ? "WR" : "?";
}

// The quoted SQL text of a request line ("" when none).
inline std::string sql_of(const std::string& line) {
  size_t p = line.find(" sql=\"");
  if (p == std::string::npos) return "";
  std::string out;
  for (size_t i = p + 6; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[++i];
      continue;
    }
    if (line[i] == '"') break;
    out += line[i];
  }
  return out;
}

// "FNC:SIDE" for each request line from `from` on, joined by blanks ("OPEN:RD COMM:WR ...").
inline std::string trail(const std::string& log, size_t from = 0) {
  auto m = modes(log);
  auto reqs = requests(log);
  std::string out;
  for (size_t i = from; i < reqs.size(); i++) {
    if (!out.empty()) out += ' ';
    out += field(reqs[i], "fnc") + ":" + side_of(m, reqs[i]);
  }
  return out;
}

// Under the address sanitizer: whether the child still holds memory nobody points to (1), else 0.
// A client calls it last, after freeing what it made.
#if defined(__SANITIZE_ADDRESS__)
}  // namespace dbsplant
#include <sanitizer/lsan_interface.h>
namespace dbsplant {
inline int leaked() { return __lsan_do_recoverable_leak_check(); }
#else
inline int leaked() { return 0; }
#endif

using kvkit::dump;

// The reply mailbox of client number i, as the sessions take it by address.
struct Boxes {
  uint32_t hist = HISTMBX;
  uint32_t reply;
  explicit Boxes(int i = 0) : reply(reply_mbx(i)) {}
};

// The session list of a client task, on reply mailbox `box`: attach() adds a session of an alias.
// close() (or its going) frees the list and reports whether memory leaked as "leaked", so a
// client declares it first, before what it makes with the sessions.
class Sessions {
 public:
  Sessions(int16_t task, Report& rep, int box = 0) : b_(box), list_(dbs_new_sesslist()), task_(task), rep_(rep) {}
  ~Sessions() { close(); }
  void close() {
    if (!list_) return;
    dbs_free_sesslist(list_);
    list_ = nullptr;
    rep_.set("leaked", leaked());
  }
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  DBS_SESSLIST* list() const { return list_; }
  Boxes& boxes() { return b_; }
  // A session of the alias on the list's mailboxes (or on another reply mailbox).
  DBS_SESSION* attach(const char* alias, uint32_t* reply = nullptr) {
    return dbs_attach_sesslist(list_, alias, &b_.hist, reply ? reply : &b_.reply, task_);
  }

 private:
  Boxes b_;
  DBS_SESSLIST* list_;
  int16_t task_;
  Report& rep_;
};

}  // namespace dbsplant
