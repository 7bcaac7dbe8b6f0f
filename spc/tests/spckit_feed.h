// The feeder task of the SPC tests (spc_feeder) as a process of the plant: it writes an
// application's measurement tags, then its collect or accept trigger, and waits (bounded) for the
// data task to reset the trigger to 0 before the next sample, since two changes of a trigger
// before one dispatch reach its handler as one.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "spckit_ipc.h"

namespace spckit {

inline std::string feeder() { return std::string(KV_TEST_BIN_DIR) + "/spc_feeder"; }

// A tag as the feeder names it: TYPE:ELEM.
inline std::string tag_text(uint32_t t) { return std::to_string(t & 0xFFFF) + ":" + std::to_string(t >> 16); }

class Feeder {
 public:
  explicit Feeder(const Plant& p, const std::string& user = "U1", const std::string& domain = "D1")
      : task_(p, std::vector<std::string>{feeder()}, user, domain) {}

  bool ok() const { return task_.ok(); }
  std::string cmd(const std::string& c, int ms = 60000) { return task_.cmd(c, ms); }

  // A number (converted to the tag's kind) or a text written: true when the kernel took it.
  bool num(uint32_t tag, double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return cmd("num " + tag_text(tag) + " " + b) == "0";
  }
  bool text(uint32_t tag, const std::string& t) { return cmd("text " + tag_text(tag) + " " + t) == "0"; }
  // The triggers written 1 in one dispatch of the data task (in this order, under one kernel
  // lock), then each read 0 again within ms: "0", or "timeout TYPE:ELEM". The feeder looks at
  // them every 5 ms, or every poll_us microseconds when given.
  std::string pulse(const std::vector<uint32_t>& triggers, int ms = 30000, int poll_us = 0) {
    std::string c = "pulse -t " + std::to_string(ms);
    if (poll_us > 0) c += " -p " + std::to_string(poll_us);
    for (uint32_t t : triggers) c += " " + tag_text(t);
    return cmd(c, ms + 30000);
  }
  // The writes that fn makes reach the data task in one dispatch (the kernel lock held over them).
  template <class F>
  bool together(F fn) {
    if (cmd("lock") != "0") return false;
    bool ok = fn();
    return cmd("unlock") == "0" && ok;
  }
  // One sample: the values written in order, then the trigger pulsed.
  std::string sample(const std::vector<std::pair<uint32_t, double>>& values, uint32_t trigger) {
    for (const auto& [t, v] : values)
      if (!num(t, v)) return "cannot write " + tag_text(t);
    return pulse({trigger});
  }
  int quit() { return task_.quit(); }

 private:
  Peer task_;
};

}  // namespace spckit
