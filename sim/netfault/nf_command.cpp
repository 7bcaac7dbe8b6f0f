// nf_command.cpp: the command lines of netfault and the small helpers both proxies share.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

#include "netfault.h"

namespace netfault {

// Turns command lines from standard input into changes of the faults, and holds the clock and
// address helpers. serve_commands collects input in the caller's buffer and passes each whole line
// to apply_command, which changes the Faults or sets a flag for the caller to act on. now_ms keeps
// only 32 bits of the monotonic clock and wraps after about 49.7 days, so its times are to be
// compared by unsigned difference.
uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// Does one read per call, which blocks when nothing is waiting. A line may arrive in parts over
// several calls, as the rest stays in *pending; a last line without a newline is never carried
// out.
bool serve_commands(std::string* pending, Faults* f, Stats* st, bool* quit, const std::function<void()>& on_drop,
                    const std::function<void()>& after_line) {
  char b[1024];
  ssize_t n = read(0, b, sizeof b);
  if (n > 0) pending->append(b, size_t(n));
  size_t nl;
  while ((nl = pending->find('\n')) != std::string::npos) {
    std::string line = pending->substr(0, nl);
    pending->erase(0, nl + 1);
    bool drop = false;
    std::string ans = apply_command(line, f, *st, &drop, quit);
    if (drop) {
      // Runs before the answer is printed, so whoever reads "ok drop" knows that on_drop has
      // already returned.
      on_drop();
      st->drops++;
    }
    if (after_line) after_line();
    if (!ans.empty()) {
      std::printf("%s\n", ans.c_str());
      // Output to a pipe is buffered, and without the flush the sender could wait for an answer
      // still held here.
      std::fflush(stdout);
    }
  }
  return n > 0;
}

bool parse_addr(const std::string& text, sockaddr_in* out) {
  size_t c = text.rfind(':');
  if (c == std::string::npos) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + c + 1, &end, 10);
  // The size test refuses an address ending in the colon, which strtol would read as port 0.
  if (*end || port < 0 || port > 65535 || c + 1 == text.size()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, text.substr(0, c).c_str(), &a.sin_addr) != 1) return false;
  // Loopback only: this is a test tool, never a relay onto a network.
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return false;
  *out = a;
  return true;
}

std::string addr_text(const sockaddr_in& a) {
  char h[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, h, sizeof h);
  return std::string(h) + ":" + std::to_string(ntohs(a.sin_port));
}

// The whole word must be a number, so "10x" fails. A value too large for long is clamped by strtol
// and then fails the range test. On failure *out is untouched.
static bool number(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string apply_command(const std::string& line, Faults* f, const Stats& st, bool* drop, bool* quit) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  if (w.empty()) return "";
  // Without a percentage, garbling hits every chunk: "garble 5" means seed 5 and 100 percent.
  long v = 0, pct = 100;
  const std::string& c = w[0];
  if (c == "pass" && w.size() == 1) {
    *f = Faults{};
  } else if (c == "drop" && w.size() == 1) {
    *drop = true;
  } else if ((c == "delay" || c == "late" || c == "trickle") && w.size() == 2 && number(w[1], 0, 600000, &v)) {
    (c == "delay" ? f->delay_ms : c == "late" ? f->late_ms : f->trickle_ms) = uint32_t(v);
  } else if ((c == "garble" || c == "garble-up") && (w.size() == 2 || w.size() == 3) && number(w[1], 0, 1L << 30, &v) &&
             (w.size() == 2 || number(w[2], 0, 100, &pct))) {
    // Both directions draw from this one generator, so a second garble command restarts it for the
    // first direction too.
    f->rng = std::make_unique<kvmut::Rng>(uint64_t(v));
    (c == "garble" ? f->garble_down : f->garble_up) = int(pct);
  } else if (c == "silence" && w.size() == 1) {
    // silence and hold have no command of their own to end them; pass does it.
    f->silence = true;
  } else if (c == "hold" && w.size() == 1) {
    f->hold = true;
  } else if (c == "stats" && w.size() == 1) {
    std::ostringstream o;
    o << "stats conns=" << st.conns << " up=" << st.up_bytes << " down=" << st.down_bytes << " swallowed=" << st.swallowed
      << " garbled=" << st.garbled << " drops=" << st.drops;
    return o.str();
  } else if (c == "quit" && w.size() == 1) {
    *quit = true;
  } else {
    // Unknown words, a wrong number of words and values out of range all end here, with the faults
    // unchanged.
    return "error " + line;
  }
  return "ok " + line;
}

}  // namespace netfault
