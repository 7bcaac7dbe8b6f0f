// The IPC peer of the SPC tests (spc_ipcpeer) as a process of the plant: commands answered by
// one line "= ...", events ("EV ...") collected on the way and waited for with a bound; and raw
// mailbox messages written and read by the plant's peer task, for a test that plays the other
// side of the registration protocol itself.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "spckit.h"

namespace spckit {

inline std::string ipcpeer() { return std::string(KV_TEST_BIN_DIR) + "/spc_ipcpeer"; }

class Peer {
 public:
  // role "DATA" or "GRAPH"; the task of user and domain (its trace at level 6).
  Peer(const Plant& p, const std::string& role, const std::string& user = "U1", const std::string& domain = "D1")
      : Peer(p, std::vector<std::string>{ipcpeer(), "-T" + role, "-L6"}, user, domain) {}
  // Another program of the same protocol ("ready <task id>" first, then "= ..." answers).
  Peer(const Plant& p, const std::vector<std::string>& argv, const std::string& user = "U1",
       const std::string& domain = "D1") {
    child_.start(argv, p.env(user, domain));
    std::string l = child_.line(20000);
    if (l.rfind("ready ", 0) == 0) task_ = int16_t(std::stoi(l.substr(6)));
    else ADD_FAILURE() << "peer did not start: " << l;
  }
  ~Peer() { quit(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return task_ >= 0; }
  int16_t task() const { return task_; }

  // The answer of a command, without its "= ".
  std::string cmd(const std::string& c, int ms = 15000) {
    child_.send(c);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      std::string l = child_.line(left > 0 ? left : 1);
      if (l == "TIMEOUT" || l == "EOF") return l;
      if (l.rfind("= ", 0) == 0) return l.substr(2);
      if (l == "=") return "";
      if (l.rfind("EV ", 0) == 0) events_.push_back(l.substr(3));
    }
  }
  // Waits for an event that begins with `start` and takes it; "" after ms.
  std::string event(const std::string& start, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (it->rfind(start, 0) == 0) {
          std::string e = *it;
          events_.erase(it);
          return e;
        }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      std::string l = child_.line(left);
      if (l.rfind("EV ", 0) == 0) events_.push_back(l.substr(3));
      else if (l == "TIMEOUT" || l == "EOF") return "";
    }
  }
  // The events collected so far (taken).
  std::vector<std::string> events() {
    while (child_.answered(0)) {
      std::string l = child_.line(0);
      if (l.rfind("EV ", 0) == 0) events_.push_back(l.substr(3));
    }
    std::vector<std::string> v(events_.begin(), events_.end());
    events_.clear();
    return v;
  }
  // Waits (bounded) until the command answers `want`.
  bool until(const std::string& c, const std::string& want, int ms = 15000) {
    return kvkit::eventually([&] { return cmd(c) == want; }, ms, 20);
  }
  // Ends the peer with "quit" (its leak check runs then) and reaps it: its exit code.
  int quit() {
    if (done_) return code_;
    done_ = true;
    child_.send("quit");
    code_ = child_.wait_exit(30000);
    EXPECT_EQ(code_, 0) << "the peer did not end cleanly (a sanitizer report is on the standard error)";
    return code_;
  }
  kvkit::Child& child() { return child_; }

 private:
  kvkit::Child child_;
  int16_t task_ = -1;
  std::deque<std::string> events_;
  bool done_ = false;
  int code_ = -1;
};

// Raw messages of the plant's peer task.
inline int put_msg(const Plant& p, int16_t inst_task, uint32_t mbx, uint16_t type, uint16_t user1, uint32_t user2,
                   uint32_t src_tag, const std::vector<uint8_t>& body = {}) {
  MBXMSG m{};
  m.body = body.empty() ? nullptr : const_cast<uint8_t*>(body.data());
  m.size = m.len = uint16_t(body.size());
  m.SrcTag = src_tag;
  m.Type = type;
  m.User1 = user1;
  m.User2 = user2;
  return kv_write_app_mbx(p.peer(), inst_task, mbx, &m);
}

struct RawMsg {
  uint16_t type = 0, user1 = 0, len = 0;
  uint32_t user2 = 0, src_tag = 0;
  int16_t src_task = -1;
  std::vector<uint8_t> body;
};

// The next message of the mailbox in the peer task's instance, waited for at most ms.
inline bool take_msg(const Plant& p, uint32_t mbx, RawMsg* out, int ms = 15000) {
  return kvkit::eventually(
      [&] {
        uint8_t b[65536];
        MBXMSG m{};
        m.body = b;
        m.size = 65535;
        if (kv_read_mbx(p.peer(), mbx, &m, 0) != 0) return false;
        out->type = m.Type;
        out->user1 = m.User1;
        out->user2 = m.User2;
        out->src_tag = m.SrcTag;
        out->src_task = m.SrcTsk;
        out->len = m.len;
        out->body.assign(b, b + m.len);
        return true;
      },
      ms, 5);
}

inline int count_msgs(const Plant& p, uint32_t mbx) {
  uint16_t n = 0;
  return kv_count_mbx(p.peer(), mbx, &n) == 0 ? n : -1;
}

}  // namespace spckit
