// Xtidrv against a PLC that sends every fetch answer a second time, late, on the same connection.
// No H1 answer names its request, so a copy can be taken for the answer of a later request: every
// read whose answer may have been the copy is answered as failed before any further good answer,
// the device status shows the error until the connection has carried clean exchanges again, and
// no read after that is shifted.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "h1plc_codec.h"
#include "xd_road_fixture.h"

namespace xd_latecopy_test {

namespace {

using namespace xdt;
using h1sim::Bytes;
using Clock = std::chrono::steady_clock;

// The PLC: RFC 1006 on the loopback, fetches answered `think_ms` after they arrive with two bytes
// per element (the block, then a number that grows with every answer), write requests
// acknowledged. A copy of every fetch answer is due `late_ms` after it: it goes out on its own
// while the PLC has nothing to answer, or in one piece with the next answer, just before it.
class LateCopyPlc {
 public:
  LateCopyPlc(int late_ms, int think_ms) : late_(late_ms), think_(think_ms) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ok_ = lfd_ >= 0 && bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lfd_, 8) == 0 &&
          getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) th_ = std::thread([this] { run(); });
  }
  ~LateCopyPlc() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    for (Conn& c : conns_) close(c.fd);
    if (lfd_ >= 0) close(lfd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  void copies(bool on) { copying_ = on; }
  int copies_sent() const { return sent_; }
  int copies_due() const { return due_; }
  int connections() const { return open_; }
  int answering() const { return asked_; }  // fetches whose answer has not gone out yet

 private:
  struct Conn {
    int fd;
    Bytes in, tsdu;
    std::deque<std::pair<Clock::time_point, Bytes>> copies;  // due times and DTs
    bool confirmed = false;                                // its connection request was confirmed
    bool asked = false;                                    // a fetch waits for its answer
    Clock::time_point answer_at;
    Bytes answer;
  };

  static int ms_until(Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left < 0 ? 0 : int(left) + 1;
  }
  static bool send_all(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t k = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += size_t(k);
    }
    return true;
  }
  // The copies due now, in front of `then`.
  Bytes due_copies(Conn& c, const Bytes& then = {}) {
    Bytes out;
    while (!c.copies.empty() && c.copies.front().first <= Clock::now()) {
      out.insert(out.end(), c.copies.front().second.begin(), c.copies.front().second.end());
      c.copies.pop_front();
      sent_++;
      due_--;
    }
    out.insert(out.end(), then.begin(), then.end());
    return out;
  }
  // One request TSDU: false when it cannot be served (the connection goes).
  bool request(Conn& c) {
    h1sim::Request r;
    if (h1sim::parse_request(c.tsdu.data(), c.tsdu.size(), &r) != 0) return false;
    if (r.op == 3) return send_all(c.fd, h1sim::dt(h1sim::ack_header(r.letter, 4, 0).data(), 16, true));
    Bytes a = h1sim::ack_header(r.letter, 6, 0);
    for (unsigned i = 0; i < r.count; i++) {
      a.push_back(r.block);
      a.push_back(uint8_t(++seq_));
    }
    c.answer = h1sim::dt(a.data(), a.size(), true);
    c.asked = true;
    asked_++;
    c.answer_at = Clock::now() + std::chrono::milliseconds(think_);
    return true;
  }
  // Bytes that came: connection requests confirmed, whole TSDUs served.
  bool input(Conn& c) {
    uint8_t buf[4096];
    ssize_t k = recv(c.fd, buf, sizeof buf, 0);
    if (k <= 0) return false;
    c.in.insert(c.in.end(), buf, buf + k);
    while (c.in.size() >= h1sim::TPKT_HDR) {
      int len = h1sim::tpkt_length(c.in.data());
      if (len < h1sim::TPKT_HDR) return false;
      if (c.in.size() < size_t(len)) break;
      h1sim::Tpdu t;
      if (h1sim::parse_tpdu(c.in.data() + h1sim::TPKT_HDR, size_t(len - h1sim::TPKT_HDR), &t) != 0) return false;
      c.in.erase(c.in.begin(), c.in.begin() + len);
      if (t.code == h1sim::CR) {
        uint8_t code = t.size_code && t.size_code < 11 ? t.size_code : 11;
        if (!send_all(c.fd, h1sim::cc(t.src, 0x4711, code, t.calling, t.called))) return false;
        c.confirmed = true;
        open_++;
      } else if (t.code == h1sim::DT) {
        c.tsdu.insert(c.tsdu.end(), t.data.begin(), t.data.end());
        if (t.eot) {
          if (c.asked || !request(c)) return false;  // one request at a time, as the driver sends them
          c.tsdu.clear();
        }
      } else {
        return false;
      }
    }
    return true;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> q = {{lfd_, POLLIN, 0}};
      int wait = 20;  // how often the stop is looked at
      for (Conn& c : conns_) {
        q.push_back({c.fd, POLLIN, 0});
        if (c.asked) wait = std::min(wait, ms_until(c.answer_at));
        else if (!c.copies.empty()) wait = std::min(wait, ms_until(c.copies.front().first));
      }
      if (poll(q.data(), q.size(), wait) < 0) continue;
      if (q[0].revents & POLLIN) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_.push_back(Conn{fd, {}, {}, {}, false, false, {}, {}});
        }
      }
      for (size_t i = 0; i < conns_.size(); i++) {
        Conn& c = conns_[i];
        bool alive = true;
        if (q.size() > i + 1 && q[i + 1].fd == c.fd && (q[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) alive = input(c);
        if (alive && c.asked && Clock::now() >= c.answer_at) {
          c.asked = false;
          asked_--;
          alive = send_all(c.fd, due_copies(c, c.answer));
          if (copying_) {
            c.copies.push_back({Clock::now() + std::chrono::milliseconds(late_), c.answer});
            due_++;
          }
        } else if (alive && !c.asked && !c.copies.empty() && c.copies.front().first <= Clock::now()) {
          alive = send_all(c.fd, due_copies(c));
        }
        if (!alive) {
          due_ -= int(c.copies.size());
          if (c.asked) asked_--;
          close(c.fd);
          if (c.confirmed) open_--;
          conns_.erase(conns_.begin() + long(i));
          i--;
        }
      }
    }
  }

  const int late_, think_;
  int lfd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false}, copying_{true};
  std::atomic<int> sent_{0}, due_{0}, open_{0}, asked_{0};
  std::vector<Conn> conns_;
  uint8_t seq_ = 0;
};

class XtidrvLateCopy : public XtidrvRoad {
 protected:
  struct Want {
    uint32_t ctrl;
    uint8_t block;
  };
  // One read of the first word of a data set. Error answers of code 44 that come before its own
  // answer are doubts cast on earlier reads: each clears the data set it names from `shifted`
  // and finds the device status showing an error. Its own answer, when good, must come after a
  // doubt for every earlier read that was shifted; a good answer that is not this PLC's answer
  // to it (another block, or a number not above the last good one) is shifted itself.
  void read_once(const Want& w) {
    ASSERT_EQ(send(DS_READ, w.ctrl, kWordW0, 1, 0), 0);
    bool doubted = false;
    for (;;) {
      MBXMSG h{};
      Bytes b;
      ASSERT_TRUE(recv(&h, &b)) << "no answer";
      int kind = h.Type & 0xF;
      if (kind == DS_ERR_READ && code_of(b) == 44) {
        doubts_++;
        doubted = true;
        shifted_.erase(h.User2);
        EXPECT_NE(kvkit::read_int(me_, kDevStatus), 0) << "a doubt while the status shows none";
        continue;
      }
      ASSERT_EQ(h.User2, w.ctrl);
      if (kind != DS_READ_ANSWER) {
        failed_++;
        return;
      }
      ASSERT_EQ(b.size(), 10u);
      EXPECT_TRUE(shifted_.empty()) << "a shifted answer was not doubted before the next good one";
      shifted_.clear();
      if (b[8] != w.block || !(b[9] > last_)) {
        shifted_.insert(w.ctrl);
      } else {
        last_ = b[9];
        good_++;
      }
      // A doubt is not cleared by the one good exchange that follows it.
      if (doubted) {
        EXPECT_NE(kvkit::read_int(me_, kDevStatus), 0);
      }
      return;
    }
  }
  void run_case(int late_ms) {
    SCOPED_TRACE(testing::Message() << "copies " << late_ms << " ms late");
    LateCopyPlc plc(late_ms, 10);
    ASSERT_TRUE(plc.ok());
    cfg_.devices[0].sets.push_back({kDec1, tag(T_DIG, 2), "DS_OTHER", 1, 11, 0, 8});
    kvkit::Program p;
    ASSERT_TRUE(start(p, "-d1", "100", {{h1t::kMac, "127.0.0.1:" + std::to_string(plc.port())}})) << p.output();
    ASSERT_TRUE(kvkit::eventually([&] { return plc.connections() == 2; }, 20000));
    const Want sets[2] = {{tag(T_DIG, 0), 10}, {tag(T_DIG, 2), 11}};
    for (int i = 0; i < 40; i++) {
      SCOPED_TRACE(i);
      read_once(sets[i % 2]);
      if (HasFatalFailure()) return;
      // The next fetch goes once the PLC's answer to the last one is out. A PLC that answers a
      // request only after the next has gone keeps every later answer one behind, which nothing
      // in the protocol shows (the driver's README says so): that is not what this test is about,
      // and on a loaded machine this PLC's thread could be that late.
      ASSERT_TRUE(kvkit::eventually([&] { return plc.answering() == 0; }, 20000));
    }
    EXPECT_GT(plc.copies_sent(), 0);
    // No more copies: once those still due have gone, a few clean exchanges clear the status.
    plc.copies(false);
    ASSERT_TRUE(kvkit::eventually([&] { return plc.copies_due() == 0; }, 20000));
    for (int i = 0; i < 12 && (i < 4 || kvkit::read_int(me_, kDevStatus) != 0); i++) {
      read_once(sets[i % 2]);
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(shifted_.empty());
    EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 0) << p.output();
    EXPECT_TRUE(kvkit::eventually([&] { return status() == 1; }, 10000)) << p.output();
    EXPECT_GT(good_, 40 / 2);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
    std::printf("copies %d ms late: %d sent, %d doubts, %d good, %d failed\n", late_ms, plc.copies_sent(), doubts_,
                good_, failed_);
  }

  std::set<uint32_t> shifted_;  // data sets whose last good answer was another request's
  int last_ = 0, doubts_ = 0, good_ = 0, failed_ = 0;
};

TEST_F(XtidrvLateCopy, CopiesSixtyMillisecondsLate) { run_case(60); }
TEST_F(XtidrvLateCopy, CopiesTwoHundredMillisecondsLate) { run_case(200); }

}  // namespace

}  // namespace xd_latecopy_test
