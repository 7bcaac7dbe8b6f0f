// netfault.h: a TCP or UDP proxy on loopback that puts faults between a driver and its peer, as
// lines on standard input ask (the command list is in README.md).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kvmutate.h"

namespace netfault {

// The faults in force; every command changes them, `pass` clears them all.
struct Faults {
  uint32_t delay_ms = 0;  // both directions
  uint32_t late_ms = 0;   // answers (peer to client) only
  uint32_t trickle_ms = 0;  // one byte per interval, both directions
  bool silence = false;   // answers swallowed (UDP: everything)
  bool hold = false;      // new connects are not completed (TCP)
  int garble_down = 0;    // percent of answer chunks mutated
  int garble_up = 0;      // percent of request chunks mutated
  std::unique_ptr<kvmut::Rng> rng;
};

struct Stats {
  uint64_t conns = 0, up_bytes = 0, down_bytes = 0, swallowed = 0, garbled = 0, drops = 0;
};

// One command line; the answer to print ("ok ..." or "error ..."), *drop set by `drop`, *quit by
// `quit`.
std::string apply_command(const std::string& line, Faults* f, const Stats& st, bool* drop, bool* quit);

// Reads what standard input holds into *pending and carries out every whole line in it: after a
// `drop` on_drop runs (and the drop is counted), after every line after_line runs (if given), then
// the answer is printed. False once standard input has ended.
bool serve_commands(std::string* pending, Faults* f, Stats* st, bool* quit, const std::function<void()>& on_drop,
                    const std::function<void()>& after_line = nullptr);

uint32_t now_ms();
bool parse_addr(const std::string& text, sockaddr_in* out);
std::string addr_text(const sockaddr_in& a);

// The proxies: run until stdin ends or `quit`; 0, or 1 when they cannot start.
int run_tcp(const sockaddr_in& listen_at, const sockaddr_in& target);
int run_udp(const sockaddr_in& listen_at, const sockaddr_in& target);

}  // namespace netfault
