// h1plc: a simulated SINEC H1 PLC on the loopback for the driver's tests. It serves FETCH and
// WRITE requests on RFC 1006 connections (memory per area and block, 'S' and '5' headers, an
// error number per area, a mode without acknowledgement), calls the driver's listener from an
// address of its own to send frames of its own, and suffers the faults the tests ask for.
// Usage: h1plc [<listen address>:<port>]   (default 127.0.0.1:0; it prints "PORT <n>")
// Commands, one per line on standard input, one answer line each:
//   mem <area> <block> <byte offset> <hex>     set memory        get <area> <block> <offset> <n>
//   err <area> <n>     size <area> <n>     noack 0|1     tpdu <code>     answer [<hex>|-] (the next answer)
//   fault none | close <n> | delay <ms> | silence | trickle <ms> | badheader | short
//         | oversize <n> | wrongop | split <n> | twice (every answer sent twice)
//   connect <port> <from ip> <calling tsap> <called tsap>    (a TSAP of "-" is empty)
//   send <S|5> <op> <area> <block> <start> <count> [<hex>]   sendhex <hex>   disc
//   stats   last   raw   wait_conns <n> <ms>   quit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "h1plc.h"

namespace h1sim {

namespace {

int g_active = -1;               // the connection to the driver's listener
size_t g_active_piece = 2045;    // DT data of that connection
int g_answer_ms = 3000;          // how long the active side waits for an acknowledgement

bool loopback_addr(const std::string& text, sockaddr_in* sa, bool need_port) {
  std::string host = text;
  long port = 0;
  size_t c = text.rfind(':');
  if (c != std::string::npos) {
    host = text.substr(0, c);
    char* end = nullptr;
    port = std::strtol(text.c_str() + c + 1, &end, 10);
    if (*end || port < 0 || port > 65535) return false;
  } else if (need_port) {
    return false;
  }
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return false;
  return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;  // a test peer stays on the loopback
}

long num(const std::string& s, bool* ok) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end) *ok = false;
  return v;
}

std::string tsap_arg(const std::string& s) { return s == "-" ? "" : s; }

void close_active() {
  if (g_active >= 0) close(g_active);
  g_active = -1;
}

std::string connect_driver(long port, const std::string& from, const std::string& calling, const std::string& called) {
  close_active();
  sockaddr_in src{}, dst{};
  if (!loopback_addr(from, &src, false) || !loopback_addr("127.0.0.1:" + std::to_string(port), &dst, true))
    return "ERR address";
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 || connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(s);
    return "FAILED connect";
  }
  Bytes c = cr(0x2222, calling, called, 11);
  Bytes pkt;
  Tpdu t;
  if (!write_all(s, c.data(), c.size()) || read_tpkt(s, &pkt, 5000) != 0 ||
      parse_tpdu(pkt.data() + TPKT_HDR, pkt.size() - TPKT_HDR, &t) != 0) {
    close(s);
    return "FAILED no answer";
  }
  if (t.code == DR) {
    close(s);
    return "REFUSED";
  }
  if (t.code != CC) {
    close(s);
    return "FAILED not a CC";
  }
  g_active = s;
  g_active_piece = (size_t(1) << (t.size_code ? t.size_code : 7)) - 3;
  return "CONNECTED";
}

// Sends a frame on the active connection and waits for the driver's acknowledgement.
std::string send_active(const Bytes& frame) {
  if (g_active < 0) return "ERR not connected";
  Faults f;
  bool no_ack;
  {
    std::lock_guard<std::mutex> g(g_plc.m);
    f = g_plc.faults;
    no_ack = g_plc.no_ack;
  }
  size_t piece = f.split > 0 ? std::min(size_t(f.split), g_active_piece) : g_active_piece;
  if (send_tsdu(g_active, frame, piece, f.trickle_ms) != 0) {
    close_active();
    return "CLOSED";
  }
  if (no_ack) return "SENT";
  Bytes a;
  if (read_tsdu(g_active, &a, g_answer_ms) != 0) {
    // Closed by the driver, or nothing within the time: tell which.
    pollfd q{g_active, POLLIN, 0};
    char c;
    bool closed = poll(&q, 1, 0) > 0 && recv(g_active, &c, 1, MSG_PEEK) <= 0;
    if (closed) close_active();
    return closed ? "CLOSED" : "NOANSWER";
  }
  return "ACK " + hex(a);
}

std::string set_fault(std::istringstream& in) {
  std::string what, arg;
  in >> what >> arg;
  bool ok = true;
  long n = arg.empty() ? 0 : num(arg, &ok);
  if (!ok) return "ERR number";
  std::lock_guard<std::mutex> g(g_plc.m);
  Faults& f = g_plc.faults;
  g_plc.answered = 0;
  if (what == "none") f = Faults{};
  else if (what == "close") f.close_after = int(n);
  else if (what == "delay") f.delay_ms = int(n);
  else if (what == "silence") f.silence = true;
  else if (what == "trickle") f.trickle_ms = int(n);
  else if (what == "badheader") f.bad_header = true;
  else if (what == "short") f.short_answer = true;
  else if (what == "oversize") f.oversize = int(n);
  else if (what == "wrongop") f.wrong_op = true;
  else if (what == "split") f.split = int(n);
  else if (what == "twice") f.twice = true;
  else return "ERR fault";
  return "OK";
}

}  // namespace

bool command(const std::string& line, std::string* ans) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  bool ok = true;
  auto n = [&](size_t i) { return i < a.size() ? num(a[i], &ok) : (ok = false, 0L); };
  *ans = "OK";
  if (cmd.empty()) {
    *ans = "";
  } else if (cmd == "quit") {
    return false;
  } else if (cmd == "mem" && a.size() == 4) {
    long area = n(0), block = n(1), off = n(2);
    Bytes d;
    if (!ok || !unhex(a[3], &d) || area < 0 || area > 255 || block < 0 || block > 255 || off < 0 || off > 300000) {
      *ans = "ERR mem";
    } else {
      std::lock_guard<std::mutex> g(g_plc.m);
      Bytes& m = g_plc.area(uint8_t(area), uint8_t(block));
      if (m.size() < size_t(off) + d.size()) m.resize(size_t(off) + d.size());
      std::copy(d.begin(), d.end(), m.begin() + off);
    }
  } else if (cmd == "get" && a.size() == 4) {
    long area = n(0), block = n(1), off = n(2), len = n(3);
    if (!ok || area < 0 || area > 255 || block < 0 || block > 255 || off < 0 || len < 0 || off + len > 300000) {
      *ans = "ERR get";
    } else {
      std::lock_guard<std::mutex> g(g_plc.m);
      Bytes& m = g_plc.area(uint8_t(area), uint8_t(block));
      if (m.size() < size_t(off + len)) m.resize(size_t(off + len));
      *ans = "DATA " + hex(m.data() + off, size_t(len));
    }
  } else if ((cmd == "err" || cmd == "size") && a.size() == 2) {
    long area = n(0), v = n(1);
    if (!ok || area < 0 || area > 255 || v < 0 || v > 255) {
      *ans = "ERR " + cmd;
    } else {
      std::lock_guard<std::mutex> g(g_plc.m);
      (cmd == "err" ? g_plc.err : g_plc.size)[area] = uint8_t(v);
    }
  } else if (cmd == "noack" && a.size() == 1) {
    std::lock_guard<std::mutex> g(g_plc.m);
    g_plc.no_ack = n(0) != 0;
  } else if (cmd == "tpdu" && a.size() == 1) {
    long c = n(0);
    if (!ok || c < 7 || c > 13) {
      *ans = "ERR tpdu";
    } else {
      std::lock_guard<std::mutex> g(g_plc.m);
      g_plc.tpdu_code = uint8_t(c);
    }
  } else if (cmd == "answer" && a.size() <= 1) {
    // No bytes: no answer of its own is waiting any more; "-": an empty answer.
    Bytes d;
    if (!a.empty() && a[0] != "-" && !unhex(a[0], &d)) {
      *ans = "ERR hex";
    } else {
      std::lock_guard<std::mutex> g(g_plc.m);
      g_plc.one_answer = d;
      g_plc.have_one_answer = !a.empty();
    }
  } else if (cmd == "fault") {
    std::istringstream rest(line.substr(line.find("fault") + 5));
    *ans = set_fault(rest);
  } else if (cmd == "connect" && a.size() == 4) {
    long port = n(0);
    *ans = ok ? connect_driver(port, a[1], tsap_arg(a[2]), tsap_arg(a[3])) : "ERR port";
  } else if (cmd == "send" && (a.size() == 6 || a.size() == 7)) {
    Request r;
    r.letter = a[0] == "5" ? '5' : 'S';
    r.op = uint8_t(n(1));
    r.area = uint8_t(n(2));
    r.block = uint8_t(n(3));
    r.start = uint16_t(n(4));
    r.count = uint16_t(n(5));
    Bytes f = request_header(r), d;
    if (!ok || (a.size() == 7 && !unhex(a[6], &d))) {
      *ans = "ERR send";
    } else {
      f.insert(f.end(), d.begin(), d.end());
      *ans = send_active(f);
    }
  } else if (cmd == "sendhex" && a.size() == 1) {
    Bytes d;
    *ans = unhex(a[0], &d) && !d.empty() ? send_active(d) : "ERR hex";
  } else if (cmd == "disc") {
    close_active();
  } else if (cmd == "stats") {
    *ans = "STATS frames=" + std::to_string(g_plc.frames.load()) + " conns=" + std::to_string(g_plc.conns.load()) +
           " accepted=" + std::to_string(g_plc.accepted.load());
  } else if (cmd == "last" || cmd == "raw") {
    std::lock_guard<std::mutex> g(g_plc.m);
    *ans = (cmd == "last" ? "LAST " : "RAW ") + hex(cmd == "last" ? g_plc.last_frame : g_plc.last_raw);
  } else if (cmd == "wait_conns" && a.size() == 2) {
    long want = n(0), ms = n(1);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ok && g_plc.conns.load() != want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *ans = ok && g_plc.conns.load() == want ? "OK" : "TIMEOUT conns=" + std::to_string(g_plc.conns.load());
  } else {
    *ans = "ERR unknown command";
  }
  if (!ok && ans->rfind("ERR", 0) != 0) *ans = "ERR number";
  return true;
}

}  // namespace h1sim

int main(int argc, char** argv) {
  sockaddr_in sa{};
  if (!h1sim::loopback_addr(argc > 1 ? argv[1] : "127.0.0.1:0", &sa, true)) {
    std::fprintf(stderr, "h1plc: listen address must be 127.x.x.x:<port>\n");
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t l = sizeof sa;
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
    std::perror("h1plc: listen");
    return 2;
  }
  std::thread([ls] {
    for (;;) {
      int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Answers go out at once, as a PLC's would: no waiting for the client's acknowledgement.
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(h1sim::serve, c).detach();
    }
  }).detach();
  std::printf("PORT %u\n", unsigned(ntohs(sa.sin_port)));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::string ans;
    if (!h1sim::command(line, &ans)) break;
    if (!ans.empty()) {
      std::printf("%s\n", ans.c_str());
      std::fflush(stdout);
    }
  }
  // Serving threads end with the process.
  std::fflush(stdout);
  _exit(0);
}
