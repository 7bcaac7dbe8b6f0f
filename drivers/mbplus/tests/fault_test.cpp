// Plusnet under faults of the road, with the driver's and the devices' status and message tags
// checked: a transaction-mode device that never answers, a server killed and started again, a
// device behind a silent proxy, a reply that comes after its time-out, and seeded damage of the
// requests and datagrams the devices send. A second device goes on being read throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kvmutate.h"
#include "pn_enginefix.h"

namespace fault_test {

namespace {

using namespace pnrun;

constexpr uint32_t kB = tag(T_MBX, 3);       // the second device's answers go here
constexpr uint32_t kBStatus = tag(T_ANA, 1);  // its status tag

class PlusnetFault : public PlusnetEngine {
 protected:
  // The second device PLC2 (node 8, route A 3) with one register set, control tag DIG 4.
  void add_second(unsigned slave = 0) {
    pnt::Dev b;
    b.name = "PLC2";
    b.node = 8;
    b.status = kBStatus;
    b.slave = slave;
    b.sets = {{kDec, tag(T_DIG, 4), 4, 1, 2, tag(T_DIG, 20), tag(T_DIG, 20), tag(T_DIG, 12)}};
    more_ = {b};
  }
  // One read of the second device, answered with data within the bound.
  bool read_b() {
    std::vector<uint8_t> b = {0, 0, 0, 0, 0, 0, 0, 0};
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = 8;
    m.SrcTag = kB;
    m.Type = 2;
    m.User2 = tag(T_DIG, 4);
    if (kv_write_mbx(me_, kPd, &m) != 0) return false;
    MBXMSG h{};
    std::vector<uint8_t> a;
    return recv(kB, &h, &a, 10000) && (h.Type & 0xF) == 3;
  }
  // Reads of the second device answered while the test's own request still waits for its
  // answer, up to `enough`: a driver that holds the second device behind the first answers none
  // of them before the first fails. A read counts only when the first is still unanswered after it.
  int b_reads_while_mine_waits(int enough) {
    int n = 0;
    while (n < enough && count(kMine) == 0) {
      if (!read_b()) return -1;
      if (count(kMine) == 0) n++;
    }
    return n;
  }
  // The first device's wait is 20 of these seconds: long enough for the second device's reads
  // below to be answered on a loaded machine, short enough to keep the test quick.
  static constexpr int kSecondMs = 100;
  static constexpr int kReadsWhileWaiting = 20;
  std::string b_map() { return "dm DM.3.8.0.0.0 " + nlt::lo(srv_->port()) + "\n"; }
  int dev_status() { return kvkit::read_int(me_, kDevStatus); }
};

// A transaction-mode device that never answers: its request opens the path, fails after the
// 20 (scaled) seconds with return code 5 and closes the path; meanwhile the other device goes
// on being read, many times over before the first fails.
TEST_F(PlusnetFault, TransactionModeGivesUpAfterItsWaitWhileOthersGoOn) {
  dev_.transaction = 1;
  rebuild_ = tag(T_DIG, 30);  // holds the failure on the tags until it changes
  add_second();
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(silent_.port()) + "\n" + b_map();
  kvkit::Program p;
  extra_env_["KVDRV_SECOND_MS"] = std::to_string(kSecondMs);
  start_on_server(p, {set(0, 4, 1, 2)}, "-d1");
  EXPECT_EQ(silent_.accepted(), 0);
  ASSERT_TRUE(read_b()) << p.output();
  uint32_t t0 = nlt::now_ms();
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return silent_.requests() == 1; }, 5000)) << p.output();
  EXPECT_EQ(b_reads_while_mine_waits(kReadsWhileWaiting), kReadsWhileWaiting) << p.output();
  std::vector<uint8_t> b = answer(p, 11);
  uint32_t waited = nlt::now_ms() - t0;
  EXPECT_EQ(w(b, 4), 5);
  EXPECT_GE(waited, 20u * kSecondMs - 20u);
  EXPECT_TRUE(kvkit::eventually([&] { return dev_status() == 5; }, 10000)) << dev_status();
  EXPECT_EQ(text(), "READ job of device PLC1 failed while reading (error 5)");
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(kvkit::read_int(me_, kBStatus), 0);
  // The rebuild resets the job, but the device has not answered: its status keeps the error.
  ASSERT_EQ(kvkit::write_int(me_, rebuild_, 1, true), 0);
  // The path was closed: once the job is reset, the next request opens a new one (those before
  // are answered at once with the job's error).
  EXPECT_TRUE(kvkit::eventually([&] {
    if (request(2, 0, 0, 0, 0, 0) != 0) return false;
    MBXMSG h{};
    std::vector<uint8_t> a;
    EXPECT_TRUE(recv(kMine, &h, &a, 10000) && (h.Type & 0xF) == 11 && w(a, 4) == 5);
    return silent_.accepted() == 2;
  }, 10000)) << p.output();
  EXPECT_EQ(dev_status(), 5);
  EXPECT_EQ(status(), 2);
  EXPECT_NE(p.output().find("READ job of device PLC1 failed while reading (error 5)"), std::string::npos) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A server that takes each connection and closes it at once, counting them.
class Closer {
 public:
  Closer() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lfd_, 64) == 0 &&
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &l) == 0)
      port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd q{lfd_, POLLIN, 0};
        if (poll(&q, 1, 20) != 1) continue;
        int c = accept(lfd_, nullptr, nullptr);
        if (c < 0) continue;
        accepted_++;
        close(c);
      }
    });
  }
  ~Closer() {
    stop_ = true;
    th_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
};

// A server that drops every connection: after a netlib error the READ job connects again at
// most once a (scaled) second, however many reads come meanwhile; those are answered at once
// with the error.
TEST_F(PlusnetFault, ConnectsAfterAConnectionErrorComeAtMostOnceASecond) {
  Closer closer;
  ASSERT_NE(closer.port(), 0);
  map_ = "timeout 20\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(closer.port()) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)}, "-d1");
  // Reads one after the other, each answered before the next: most come within a second of the
  // last failure and are answered with its error; only one a second connects.
  const int requests = 60;
  uint32_t t0 = nlt::now_ms();
  int errors = 0;
  for (int k = 0; k < requests; k++) {
    ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    MBXMSG h{};
    std::vector<uint8_t> a;
    ASSERT_TRUE(recv(kMine, &h, &a, 10000)) << p.output();
    if ((h.Type & 0xF) == 11) errors++;
  }
  uint32_t took = nlt::now_ms() - t0;
  int connects = closer.accepted();
  EXPECT_EQ(errors, requests) << "the server answers nothing";
  // The connects of the start (READ and WRITE), then one per 50 ms second and one more.
  int most = 2 + int(took / 50) + 2;
  EXPECT_LE(connects, most) << connects << " connects in " << took << " ms";
  // And they go on: the jobs try again.
  EXPECT_TRUE(kvkit::eventually([&] {
    request(2, 0, 0, 0, 0, 0);
    MBXMSG h{};
    std::vector<uint8_t> a;
    recv(kMine, &h, &a, 10000);
    return closer.accepted() > connects;
  }, 10000));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A Modbus TCP server in a process of its own (libmodbus, one thread), so that it can be killed.
class ServerProcess {
 public:
  ServerProcess(int port, uint16_t value) {
    pid_ = fork();
    if (pid_ == 0) {
      serve(port, value);
      _exit(0);
    }
  }
  ~ServerProcess() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static void serve(int port, uint16_t value) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
    for (int i = 0; i < 100; i++) map->tab_registers[i] = value;
    int lfd = -1;
    for (int tries = 0; tries < 100 && lfd < 0; tries++) {
      lfd = modbus_tcp_listen(ctx, 4);
      if (lfd < 0) usleep(20000);  // the port of the killed server may still be taken
    }
    fd_set all;
    FD_ZERO(&all);
    FD_SET(lfd, &all);
    int top = lfd;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      fd_set r = all;
      if (select(top + 1, &r, nullptr, nullptr, nullptr) < 0) continue;
      for (int fd = 0; fd <= top; fd++) {
        if (!FD_ISSET(fd, &r)) continue;
        if (fd == lfd) {
          int c = accept(lfd, nullptr, nullptr);
          if (c >= 0) {
            FD_SET(c, &all);
            if (c > top) top = c;
          }
          continue;
        }
        modbus_set_socket(ctx, fd);
        int n = modbus_receive(ctx, q);
        if (n > 0) modbus_reply(ctx, q, n, map);
        else if (n < 0) {
          close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
  }
  int pid_ = -1;
};

// The server killed: COM_ERROR, the device's status tag holds the error, the driver's status 2
// (the job stays failed until its rebuild tag changes); the server started again on its port and
// the rebuild tag changed: data again, the device's status 0 and the driver running.
TEST_F(PlusnetFault, ServerKilledAndStartedAgain) {
  rebuild_ = tag(T_DIG, 30);
  int port = nlt::free_port();
  auto server = std::make_unique<ServerProcess>(port, 0x1234);
  ASSERT_TRUE(kvkit::eventually([&] { return listening(port); }, 10000));
  add_second();
  map_ = "timeout 20\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(port) + "\n" + b_map();
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)}, "-d1");
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 3);
  EXPECT_EQ(b[8] << 8 | b[9], 0x1234);

  server->kill();
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  b = answer(p, 11);
  int err = w(b, 4);
  EXPECT_GT(err, 0);
  EXPECT_LT(err, 100);
  EXPECT_EQ(dev_status(), err);
  EXPECT_NE(text().find("READ job of device PLC1 failed while reading"), std::string::npos) << text();
  EXPECT_EQ(status(), 2);
  EXPECT_TRUE(read_b());  // the other device is served meanwhile
  EXPECT_EQ(kvkit::read_int(me_, kBStatus), 0);

  server = std::make_unique<ServerProcess>(port, 0x4321);
  ASSERT_TRUE(kvkit::eventually([&] { return listening(port); }, 10000));
  ASSERT_EQ(kvkit::write_int(me_, rebuild_, 1, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] {
    if (request(2, 0, 0, 0, 0, 0) != 0) return false;
    MBXMSG h{};
    std::vector<uint8_t> a;
    return recv(kMine, &h, &a, 10000) && (h.Type & 0xF) == 3 && a.size() == 12 && (a[8] << 8 | a[9]) == 0x4321;
  }, 20000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return dev_status() == 0 && status() == 1; }, 10000)) << p.output();
  EXPECT_EQ(text(), "Plusnet: running");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// The PLC's port refuses connections: each reset connects again (a non-blocking connect may
// succeed at first), but the device status never shows the device healthy while no request has
// succeeded; the reconnects back off. Once a server listens, the first good answer gives 0.
TEST_F(PlusnetFault, TheStatusShowsADeadPlcUntilItAnswers) {
  int port = nlt::free_port();
  map_ = "timeout 20\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(port) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)}, "-d1");
  ASSERT_EQ(kvkit::write_int(me_, kDevStatus, 77, true), 0);  // what a caller set before
  // 30 scaled seconds of polls, through several pauses of the reconnects: never 0.
  int answered = 0;
  for (uint32_t end = nlt::now_ms() + 1500; int32_t(nlt::now_ms() - end) < 0;) {
    ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    MBXMSG h{};
    std::vector<uint8_t> a;
    ASSERT_TRUE(recv(kMine, &h, &a, 10000)) << p.output();
    EXPECT_EQ(h.Type & 0xF, 11);
    answered++;
    int st = dev_status();
    ASSERT_NE(st, 0) << "after " << answered << " reads\n" << p.output();
  }
  EXPECT_EQ(status(), 2);
  auto server = std::make_unique<ServerProcess>(port, 0x2468);
  ASSERT_TRUE(kvkit::eventually([&] { return listening(port); }, 10000));
  // The first good answer comes within the longest pause between reconnects.
  ASSERT_TRUE(kvkit::eventually([&] { return read_answered(); }, 10000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return dev_status() == 0 && status() == 1; }, 5000)) << dev_status();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A fault proxy between the driver and device A's server.
class PlusnetProxy : public PlusnetFault {
 protected:
  bool start_proxy() {
    std::string bin = std::string(KV_BIN_DIR) + "/netfault";
    if (!proxy_.start({bin, "tcp", "127.0.0.1:0", nlt::lo(srv_->port())})) return false;
    std::string l = proxy_.line(10000);
    if (l.rfind("ready 127.0.0.1:", 0) != 0) return false;
    proxy_port_ = std::stoi(l.substr(16));
    return true;
  }
  bool cmd(const std::string& c) { return proxy_.call(c, 5000) == "ok " + c; }
  ~PlusnetProxy() override {
    proxy_.send("quit");
  }
  kvkit::Child proxy_;
  int proxy_port_ = 0;
};

// Device A behind a proxy that swallows its answers: its read fails with netlib's time-out
// (status tag 6, COM_ERROR, held by the rebuild tag) while device B goes on being read, many
// times over before A fails; A serves again after the rebuild tag changed.
TEST_F(PlusnetProxy, SilentDeviceHoldsBackNoOther) {
  rebuild_ = tag(T_DIG, 30);
  ASSERT_TRUE(start_proxy());
  add_second();
  map_ = "timeout 20\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(proxy_port_) + "\n" + b_map();
  kvkit::Program p;
  extra_env_["KVDRV_SECOND_MS"] = std::to_string(kSecondMs);
  start_on_server(p, {set(0, 4, 1, 2)}, "-d1");
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  answer(p, 3);
  ASSERT_TRUE(read_b()) << p.output();
  ASSERT_TRUE(cmd("silence"));
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(b_reads_while_mine_waits(kReadsWhileWaiting), kReadsWhileWaiting) << p.output();
  std::vector<uint8_t> b = answer(p, 11);
  EXPECT_EQ(w(b, 4), NCB_RC_TIMEOUT);
  EXPECT_EQ(dev_status(), NCB_RC_TIMEOUT);
  EXPECT_NE(text().find("READ job of device PLC1 failed while reading (error 6)"), std::string::npos) << text();
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(kvkit::read_int(me_, kBStatus), 0);
  ASSERT_TRUE(cmd("pass"));
  ASSERT_EQ(kvkit::write_int(me_, rebuild_, 1, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] {
    if (request(2, 0, 0, 0, 0, 0) != 0) return false;
    MBXMSG h{};
    std::vector<uint8_t> a;
    return recv(kMine, &h, &a, 10000) && (h.Type & 0xF) == 3;
  }, 20000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return dev_status() == 0 && status() == 1; }, 10000)) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Replies held back past the time-out: the requests they belonged to fail; none of them is ever
// taken as the answer to a later request, whose data changed in between.
TEST_F(PlusnetProxy, LateReplyIsNeverTheAnswerToTheNextRequest) {
  rebuild_ = tag(T_DIG, 30);  // holds the failure on the tags until it changes
  ASSERT_TRUE(start_proxy());
  with_map([](modbus_mapping_t* m) { m->tab_registers[0] = 0x0001; });
  map_ = "timeout 20\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(proxy_port_) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 1)}, "-d1");
  ASSERT_TRUE(cmd("late 1500"));  // 30 seconds of 50 ms: past a read's time-out of 20
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 11);
  EXPECT_EQ(w(b, 4), NCB_RC_TIMEOUT);
  EXPECT_TRUE(kvkit::eventually([&] { return dev_status() == NCB_RC_TIMEOUT; }, 10000)) << dev_status();
  EXPECT_EQ(text(), "READ job of device PLC1 failed while reading (error 6)");
  EXPECT_EQ(status(), 2);
  with_map([](modbus_mapping_t* m) { m->tab_registers[0] = 0x0002; });
  ASSERT_TRUE(cmd("pass"));
  ASSERT_EQ(kvkit::write_int(me_, rebuild_, 1, true), 0);
  int errors = 0, data = 0;
  for (uint32_t end = nlt::now_ms() + 20000; data < 3 && int32_t(nlt::now_ms() - end) < 0;) {
    ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    MBXMSG h{};
    std::vector<uint8_t> a;
    ASSERT_TRUE(recv(kMine, &h, &a, 10000)) << p.output();
    if ((h.Type & 0xF) == 11) {
      errors++;
      continue;
    }
    ASSERT_EQ(h.Type & 0xF, 3);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[8] << 8 | a[9], 0x0002) << "an old reply was taken";
    data++;
  }
  EXPECT_EQ(data, 3) << errors;
  EXPECT_TRUE(kvkit::eventually([&] { return dev_status() == 0 && status() == 1; }, 10000)) << p.output();
  EXPECT_EQ(text(), "Plusnet: running");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Seeded damage of what the devices send unasked: Modbus TCP frames to the slave path and global
// datagrams. Whatever is delivered lies inside its data set; the driver serves good ones after.
TEST_F(PlusnetFault, DamagedSlaveRequestsAndDatagrams) {
  int slave_port = nlt::free_port(), gbind = nlt::free_port(SOCK_DGRAM);
  int ufd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t ul = sizeof ua;
  ASSERT_EQ(bind(ufd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  getsockname(ufd, reinterpret_cast<sockaddr*>(&ua), &ul);
  dev_.slave = 1;
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(srv_->port()) + "\nds 1 " + nlt::lo(slave_port) +
         "\nglobal 0 bind " + nlt::lo(gbind) + "\nglobal 0 peer " + nlt::lo(ntohs(ua.sin_port)) + "\n";
  struct Range {
    unsigned type, first, count;
  } sets[] = {{0, 1, 40}, {4, 1, 30}, {4, 20, 60}, {5, 1, 32}};
  kvkit::Program p;
  start_on_server(p, {set(0, 0, 1, 40), set(1, 4, 1, 30), set(2, 4, 20, 60), set(3, 5, 1, 32)}, "-d0 -g");
  ASSERT_TRUE(kvkit::eventually([&] { return listening(slave_port); }, 10000)) << p.output();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(gbind));
  sockaddr_in sa = to;
  sa.sin_port = htons(uint16_t(slave_port));
  int tfd = -1;
  auto connect_slave = [&] {
    if (tfd >= 0) close(tfd);
    tfd = socket(AF_INET, SOCK_STREAM, 0);
    return connect(tfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  };
  // Everything the decoder got: each delivery inside a data set of its type.
  int delivered = 0;
  auto drain = [&] {
    while (count(kDec) > 0) {
      MBXMSG h{};
      std::vector<uint8_t> b;
      ASSERT_TRUE(recv(kDec, &h, &b));
      ASSERT_GE(b.size(), 8u);
      int kind = h.Type & 0xF;
      ASSERT_TRUE(kind == 7 || kind == 15) << kind;
      if (kind == 15) continue;
      int set = int(h.User2 >> 16);
      ASSERT_TRUE(set >= 0 && set < 4 && (h.User2 & 0xFFFF) == T_DIG) << h.User2;
      unsigned first = w(b, 2), n = w(b, 1);
      EXPECT_GE(first, sets[set].first);
      EXPECT_LE(first + n, sets[set].first + sets[set].count);
      EXPECT_GE(n, 1u);
      delivered++;
    }
  };
  ASSERT_TRUE(connect_slave());
  nlt::Bytes good16 = {0, 1, 0, 0, 0, 13, 7, 16, 0, 4, 0, 3, 6, 0, 1, 0, 2, 0, 3};
  nlt::Bytes good15 = {0, 2, 0, 0, 0, 9, 7, 15, 0, 2, 0, 10, 2, 0xFF, 0x03};
  nlt::Bytes goodg = {'K', 'V', 'G', 'D', 1, 0, 7, 0, 2, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0; i < kvmut::rounds(40); i++) {
      nlt::Bytes f = kvmut::mutated(rng.chance(50) ? good16 : good15, rng, 3, 300);
      if (send(tfd, f.data(), f.size(), MSG_NOSIGNAL) < 0) {
        ASSERT_TRUE(connect_slave());
      }
      pollfd pf{tfd, POLLIN, 0};
      if (poll(&pf, 1, 20) == 1) {
        uint8_t r[300];
        if (::recv(tfd, r, sizeof r, MSG_DONTWAIT) <= 0) {
          ASSERT_TRUE(connect_slave());
        }
      }
      nlt::Bytes g = kvmut::mutated(goodg, rng, 3, 200);
      sendto(ufd, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      drain();
    }
  }
  close(tfd);
  // Good ones after all that: a register write from libmodbus and new global data.
  modbus_t* c = modbus_new_tcp("127.0.0.1", slave_port);
  modbus_set_slave(c, 7);
  ASSERT_EQ(modbus_connect(c), 0);
  const uint16_t v[2] = {0xBEEF, 0xCAFE};
  EXPECT_EQ(modbus_write_registers(c, 4, 2, v), 2) << modbus_strerror(errno);
  modbus_close(c);
  modbus_free(c);
  bool seen_write = false, seen_global = false;
  ASSERT_TRUE(kvkit::eventually([&] {
    nlt::Bytes g = {'K', 'V', 'G', 'D', 1, 0, 7, 0, 1, 0, 0, 0, 0x5A, 0xA5};
    sendto(ufd, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (count(kDec) > 0) {
      MBXMSG h{};
      std::vector<uint8_t> b;
      if (!recv(kDec, &h, &b)) return false;
      if (b.size() >= 12 && h.User2 == tag(T_DIG, 1) && w(b, 2) == 5 && b[8] == 0xBE && b[10] == 0xCA) seen_write = true;
      if (b.size() >= 10 && h.User2 == tag(T_DIG, 3) && w(b, 1) == 1 && b[8] == 0x5A && b[9] == 0xA5) seen_global = true;
    }
    return seen_write && seen_global;
  }, 20000)) << p.output();
  close(ufd);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace fault_test
