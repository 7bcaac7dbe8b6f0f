// What the transport's tests share: a map file in a temporary directory with free loopback
// ports, address records, endpoints ready to connect or listen, a raw TCP peer, and bounded
// waits.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvclock.h"
#include "kvtestkit.h"
#include "kvxti.h"
#include "xti_addr.h"

namespace xtk {

using Bytes = std::vector<uint8_t>;

// The second of every time limit is 100 ms in these tests (read once per process, so this runs
// before the first test).
inline const bool kShortSecond = [] {
  setenv("KVDRV_SECOND_MS", "100", 0);
  return true;
}();

// A free TCP port on the loopback, chosen by the system.
inline uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
    close(s);
    return 0;
  }
  close(s);
  return ntohs(sa.sin_port);
}

// The test's XTI map, named by KVXTIMAP for the whole process while it lives.
struct MapFile {
  kvkit::TempDir dir{"kvxti"};
  std::string path = dir.path + "/xti.map";
  uint16_t port = free_port();
  explicit MapFile(const std::string& extra = "") {
    write("listen 127.0.0.1:" + std::to_string(port) + "\n" +
          "plc 08000601A2B3 127.0.0.1:" + std::to_string(port) + "\n" + extra);
    setenv("KVXTIMAP", path.c_str(), 1);
  }
  ~MapFile() { unsetenv("KVXTIMAP"); }
  void write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
};

inline const uint8_t kMac[6] = {0x08, 0x00, 0x06, 0x01, 0xA2, 0xB3};

// A 52-byte address record and its netbuf.
struct Addr {
  char b[XTI_ADDR_SIZE] = {};
  netbuf nb{XTI_ADDR_SIZE, 0, b};
  Addr() = default;
  Addr(const Bytes& net, const std::string& tsap) {
    XTI_ADDR a{};
    a.net_len = uint8_t(net.size());
    if (!net.empty()) std::memcpy(a.net, net.data(), net.size());
    a.tsap_len = uint8_t(tsap.size());
    std::memcpy(a.tsap, tsap.data(), tsap.size());
    xti_addr_put(nb, a);
  }
  Addr(const Addr&) = delete;
};

inline Bytes nsap(const uint8_t mac[6]) { return {0x49, 0x80, 0x00, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0xFE}; }
inline Bytes loopback_ip() { return {127, 0, 0, 1}; }

// A call record with room for what t_listen and t_connect give back.
struct Call {
  Addr addr;
  char opt[255] = {};
  char udata[52] = {};
  t_call c{};
  Call() {
    c.addr = addr.nb;
    c.opt = netbuf{sizeof opt, 0, opt};
    c.udata = netbuf{sizeof udata, 0, udata};
  }
  Call(const Bytes& net, const std::string& tsap) : addr(net, tsap) {
    c.addr = addr.nb;
    c.opt = netbuf{0, 0, nullptr};
    c.udata = netbuf{0, 0, nullptr};
  }
  Call(const Call&) = delete;
  // The address the layer wrote into the call.
  XTI_ADDR got() const {
    XTI_ADDR a{};
    xti_addr_parse(c.addr, &a);
    return a;
  }
};

// An endpoint opened and bound to the TSAP (qlen > 0 listens). -1 on failure.
inline int bound(const std::string& tsap, unsigned qlen = 0, int oflag = O_RDWR) {
  int fd = t_open("\\\\.\\Tbh_BJosi", oflag, nullptr);
  if (fd == -1) return -1;
  Addr a(Bytes{}, tsap);
  struct t_bind req{a.nb, qlen};
  if (t_bind(fd, &req, nullptr) != 0) {
    t_close(fd);
    return -1;
  }
  return fd;
}

// Waits (bounded) until pred holds.
inline bool wait_until(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Most conditions hold within microseconds: a few yields first, then millisecond naps.
  for (int i = 0; !pred(); i++) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (i < 100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The scheduler state of a thread of this process ('S' while it sleeps in a wait).
inline char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : '?';
}

inline pid_t my_tid() { return pid_t(syscall(SYS_gettid)); }

inline int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// A raw TCP peer on the loopback.
struct Raw {
  int fd = -1;
  Raw() = default;
  explicit Raw(int f) : fd(f) {}
  Raw(Raw&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Raw& operator=(Raw&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Raw() {
    if (fd >= 0) close(fd);
  }
  // From a source address of the loopback (each simulated station has its own 127.0.0.x).
  static Raw connect_to(uint16_t port, const char* from = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        close(s);
        return Raw();
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(s);
      return Raw();
    }
    return Raw(s);
  }
  bool send_all(const Bytes& b) const {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Exactly n bytes within ms, or fewer when the peer closed or the time ran out.
  Bytes recv_n(size_t n, int ms = 5000) const {
    Bytes b;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (b.size() < n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t c[4096];
      ssize_t k = ::recv(fd, c, std::min(sizeof c, n - b.size()), 0);
      if (k <= 0) break;
      b.insert(b.end(), c, c + k);
    }
    return b;
  }
  // One TPKT (empty when none came).
  Bytes recv_tpkt(int ms = 5000) const {
    Bytes h = recv_n(4, ms);
    if (h.size() < 4) return {};
    size_t len = size_t((h[2] << 8) | h[3]);
    if (len < 4) return h;
    Bytes rest = recv_n(len - 4, ms);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  }
  // True once the peer has closed (EOF or reset) within ms.
  bool closed_within(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      uint8_t c[4096];
      ssize_t k = ::recv(fd, c, sizeof c, 0);
      if (k <= 0) return true;
    }
  }
};

// A raw listening socket on a port (the stations' side of a connect).
struct RawServer {
  int fd = -1;
  uint16_t port = 0;
  RawServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) == 0)
      port = ntohs(sa.sin_port);
  }
  ~RawServer() {
    if (fd >= 0) close(fd);
  }
  Raw accept_one(int ms = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return Raw();
    return Raw(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
};

}  // namespace xtk
