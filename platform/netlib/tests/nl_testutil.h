// Test helpers of the netlib tests: free loopback ports, a map file of the test's own, bounded
// waits on a path, a scripted Modbus TCP server of ours and a libmodbus server on a mapping.
#pragma once

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvtestkit.h"
#include "netlib.h"

namespace nlt {

using Bytes = std::vector<uint8_t>;

// Every time-out of these tests runs on a second of 100 ms.
inline const bool kShortSecond = (setenv("KVDRV_SECOND_MS", "100", 0), true);

// A port of 127.0.0.1 that was free a moment ago (the OS chose it).
inline int free_port(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline std::string lo(int port) { return "127.0.0.1:" + std::to_string(port); }

inline uint32_t now_ms() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The test's map in a temporary directory, named by KVNETLIBMAP; the library is shut down when
// the test ends, so that no path or socket outlives it.
struct MapEnv {
  kvkit::TempDir dir{"nlt"};
  std::string path;
  explicit MapEnv(const std::string& text) {
    path = dir.path + "/netlib.map";
    write(text);
    setenv("KVNETLIBMAP", path.c_str(), 1);
  }
  void write(const std::string& text) {
    std::ofstream(path) << text;
  }
  ~MapEnv() {
    ncb_shutdown();
    unsetenv("KVNETLIBMAP");
  }
};

// ncb_receive until it gives something other than 5, or ms pass (then 5).
inline int wait_receive(NCB* h, uint8_t* buf, int room, int ms = 5000) {
  uint32_t end = now_ms() + uint32_t(ms);
  for (;;) {
    int rc = ncb_receive(h, buf, room);
    if (rc != NCB_RC_PENDING || int32_t(now_ms() - end) >= 0) return rc;
    usleep(200);
  }
}

// A whole request/reply exchange on a master path: the reply frame, or empty with *rc set.
inline Bytes exchange(NCB* h, const Bytes& req, int* rc, int timeout_s = 80, int wait_ms = 10000) {
  *rc = ncb_send(h, int(req.size()), req.data(), timeout_s);
  if (*rc) return {};
  uint8_t buf[260];
  *rc = wait_receive(h, buf, sizeof buf, wait_ms);
  if (*rc) return {};
  return Bytes(buf, buf + h->ncb_length);
}

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A Modbus TCP server of the test's own: every request frame goes to the handler, which gives
// the bytes to write back (a whole MBAP frame, or anything at all; empty: no answer).
class ScriptServer {
 public:
  struct Req {
    uint16_t tid;
    uint8_t unit;
    Bytes pdu;
  };
  using Handler = std::function<std::vector<std::string>(const Req&)>;

  explicit ScriptServer(Handler h) : handler_(std::move(h)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 16);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~ScriptServer() {
    stop_ = true;
    th_.join();
    for (int fd : conns_) close(fd);
    close(lfd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int requests() const { return requests_; }
  // Closes every client connection (from the server's thread) and waits (bounded) until it has.
  bool drop_all(int ms = 5000) {
    int before = drops_;
    drop_ = true;
    for (uint32_t end = now_ms() + uint32_t(ms); drops_ == before;) {
      if (int32_t(now_ms() - end) >= 0) return false;
      usleep(500);
    }
    return true;
  }

  // An MBAP frame of a PDU.
  static std::string frame(uint16_t tid, uint8_t unit, const Bytes& pdu, uint16_t proto = 0) {
    std::string s;
    uint16_t len = uint16_t(pdu.size() + 1);
    char h[7] = {char(tid >> 8), char(tid), char(proto >> 8), char(proto), char(len >> 8), char(len), char(unit)};
    s.append(h, 7);
    s.append(pdu.begin(), pdu.end());
    return s;
  }

 private:
  void run() {
    std::vector<std::string> bufs;
    while (!stop_) {
      if (drop_) {
        for (int fd : conns_) close(fd);
        conns_.clear();
        bufs.clear();
        drop_ = false;
        drops_++;
      }
      std::vector<pollfd> p{{lfd_, POLLIN, 0}};
      for (int fd : conns_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd >= 0) {
          conns_.push_back(fd);
          bufs.emplace_back();
          accepted_++;
        }
      }
      for (size_t i = 1; i < p.size(); i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        size_t ci = i - 1;
        char b[1024];
        ssize_t n = read(conns_[ci], b, sizeof b);
        if (n <= 0) {
          close(conns_[ci]);
          conns_[ci] = -1;
          continue;
        }
        std::string& in = bufs[ci];
        in.append(b, size_t(n));
        while (in.size() >= 7) {
          size_t len = size_t(uint8_t(in[4])) << 8 | uint8_t(in[5]);
          if (in.size() < 6 + len) break;
          Req r{uint16_t(uint8_t(in[0]) << 8 | uint8_t(in[1])), uint8_t(in[6]), Bytes(in.begin() + 7, in.begin() + long(6 + len))};
          in.erase(0, 6 + len);
          requests_++;
          for (const std::string& out : handler_(r))
            if (!out.empty() && write(conns_[ci], out.data(), out.size()) < 0) break;
        }
      }
      for (size_t i = conns_.size(); i-- > 0;)
        if (conns_[i] < 0) {
          conns_.erase(conns_.begin() + long(i));
          bufs.erase(bufs.begin() + long(i));
        }
    }
  }

  Handler handler_;
  int lfd_ = -1, port_ = 0;
  std::vector<int> conns_;
  std::thread th_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> accepted_{0}, requests_{0}, drops_{0};
};

// A libmodbus server (modbus_tcp_listen, modbus_reply) on a mapping of 100 elements of each
// table, in a thread of its own; the test reads and sets the mapping under lock().
class LibmodbusServer {
 public:
  // On a free port, or on `port` (a server that comes back where an earlier one was).
  explicit LibmodbusServer(int port = 0) {
    for (int tries = 0; tries < 20 && lfd_ < 0; tries++) {
      port_ = port ? port : free_port();
      ctx_ = modbus_new_tcp("127.0.0.1", port_);
      lfd_ = modbus_tcp_listen(ctx_, 8);
      if (lfd_ < 0) {
        modbus_free(ctx_);
        ctx_ = nullptr;
      }
    }
    map_ = modbus_mapping_new(100, 100, 100, 100);
    th_ = std::thread([this] { run(); });
  }
  ~LibmodbusServer() {
    stop_ = true;
    th_.join();
    for (int fd : conns_) close(fd);
    if (lfd_ >= 0) close(lfd_);
    modbus_mapping_free(map_);
    if (ctx_) modbus_free(ctx_);
  }
  bool ok() const { return lfd_ >= 0; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }  // connections taken since the start
  int clients() const { return clients_; }    // connections open now
  std::mutex& lock() { return mu_; }
  modbus_mapping_t* mapping() { return map_; }

 private:
  void run() {
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_ && lfd_ >= 0) {
      std::vector<pollfd> p{{lfd_, POLLIN, 0}};
      for (int fd : conns_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd >= 0) {
          conns_.push_back(fd);
          accepted_++;
        }
      }
      for (size_t i = 1; i < p.size(); i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        modbus_set_socket(ctx_, conns_[i - 1]);
        int n = modbus_receive(ctx_, q);
        if (n > 0) {
          std::lock_guard<std::mutex> g(mu_);
          modbus_reply(ctx_, q, n, map_);
        } else if (n < 0) {
          close(conns_[i - 1]);
          conns_[i - 1] = -1;
        }
      }
      for (size_t i = conns_.size(); i-- > 0;)
        if (conns_[i] < 0) conns_.erase(conns_.begin() + long(i));
      clients_ = int(conns_.size());
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int lfd_ = -1, port_ = 0;
  std::vector<int> conns_;
  std::thread th_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, clients_{0};
};

// Runs a slave path's side of an exchange: takes requests and answers each by `answer` (which
// gives the reply frame [address, PDU]) until `done` is true or ms pass.
inline void serve_slave(NCB* h, const std::function<Bytes(const Bytes&)>& answer, const std::function<bool()>& done,
                        int ms = 10000) {
  uint32_t end = now_ms() + uint32_t(ms);
  uint8_t buf[260];
  while (!done() && int32_t(now_ms() - end) < 0) {
    int rc = ncb_receive(h, buf, sizeof buf);
    if (rc == NCB_RC_PENDING) {
      usleep(200);
      continue;
    }
    if (rc) continue;
    Bytes rep = answer(Bytes(buf, buf + h->ncb_length));
    if (!rep.empty()) ncb_send(h, int(rep.size()), rep.data(), 80);
  }
}

inline uint16_t be(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// A server of functions 20 and 21 (no Debian peer serves them), to put behind a ScriptServer:
// files 1..4 of 10000 registers each; a request that breaks the rules gets exception 3 (a bad
// byte count or reference type) or 2 (a file or record out of range).
struct FileServer {
  std::map<int, std::vector<uint16_t>> files;
  std::vector<std::string> faults;

  Bytes answer(const Bytes& pdu) {
    uint8_t fn = pdu[0];
    if (pdu.size() < 2 || pdu[1] + 2u != pdu.size()) return fault(fn, 3, "byte count does not match the frame");
    if (fn == 20) {
      if (pdu[1] < 7 || pdu[1] > 0xF5 || pdu[1] % 7) return fault(fn, 3, "byte count not 7 x n in 0x07..0xF5");
      Bytes rep{20, 0};
      for (size_t at = 2; at < pdu.size(); at += 7) {
        if (pdu[at] != 6) return fault(fn, 3, "reference type not 6");
        uint16_t file = be(pdu, at + 1), rec = be(pdu, at + 3), len = be(pdu, at + 5);
        if (file < 1 || file > 4 || rec > 9999 || len < 1 || rec + len > 10000) return fault(fn, 2, "out of range");
        rep.push_back(uint8_t(1 + 2 * len));
        rep.push_back(6);
        auto& f = file_of(file);
        for (int i = 0; i < len; i++) put16(rep, f[rec + size_t(i)]);
      }
      if (rep.size() - 2 > 0xF5) return fault(fn, 2, "response too long");
      rep[1] = uint8_t(rep.size() - 2);
      return rep;
    }
    if (fn == 21) {
      if (pdu[1] < 7 || pdu[1] > 0xFB) return fault(fn, 3, "byte count not in 0x07..0xFB");
      for (size_t at = 2; at < pdu.size();) {
        if (at + 7 > pdu.size() || pdu[at] != 6) return fault(fn, 3, "sub-request malformed");
        uint16_t file = be(pdu, at + 1), rec = be(pdu, at + 3), len = be(pdu, at + 5);
        if (at + 7 + 2u * len > pdu.size()) return fault(fn, 3, "record data short");
        if (file < 1 || file > 4 || rec > 9999 || len < 1 || rec + len > 10000) return fault(fn, 2, "out of range");
        auto& f = file_of(file);
        for (int i = 0; i < len; i++) f[rec + size_t(i)] = be(pdu, at + 7 + 2u * size_t(i));
        at += 7 + 2u * len;
      }
      return pdu;  // the answer echoes the request
    }
    return fault(fn, 1, "function not served");
  }
  std::vector<uint16_t>& file_of(int n) {
    auto& f = files[n];
    if (f.empty()) f.assign(10000, 0);
    return f;
  }
  Bytes fault(uint8_t fn, uint8_t code, const std::string& why) {
    faults.push_back(why);
    return Bytes{uint8_t(fn | 0x80), code};
  }
};

}  // namespace nlt
