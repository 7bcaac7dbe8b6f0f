// The link against the simulated PLC on the loopback: fetch and write of every element size in
// both header variants, a device without acknowledgement, TSDUs in pieces, every state a
// disconnect meets, the receive path with its listener, and each fault the PLC can show, each
// followed by a good exchange.
#include <dirent.h>

#include <future>

#include "h1_fixture.h"

namespace h1_link_test {

namespace {

using h1t::Bytes;
using h1t::H1Test;
using h1t::pattern;

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

TEST_F(H1Test, FetchAndWriteEveryElementSizeInBothHeaders) {
  struct Case {
    int type;  // 2: the '5' header
    uint8_t area, block;
    uint8_t size;
  } cases[] = {{0, 2, 0, 1}, {0, 1, 10, 2}, {0, 0x78, 0x2C, 2}, {2, 3, 0, 1}, {2, 1, 7, 2}, {2, 27, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " area " << int(c.area) << " size " << int(c.size));
    free_device(&dev);
    make_device(&dev, c.type);
    connect_all();
    const uint16_t start = 3, count = 5;
    Bytes data = pattern(size_t(count) * c.size, uint8_t(c.area));
    std::string off = std::to_string(start * c.size);
    ASSERT_EQ(cmd("mem " + std::to_string(c.area) + " " + std::to_string(c.block) + " " + off + " " + h1sim::hex(data)), "OK");
    H1_TRANSFER t;
    ASSERT_EQ(do_fetch(c.area, c.block, start, count, c.size, &t), 0);
    EXPECT_EQ(t.count, count);
    ASSERT_EQ(t.len, int(data.size()));
    EXPECT_EQ(Bytes(t.data, t.data + t.len), data);
    h1sim::Request r;
    r.letter = c.type == 2 ? '5' : 'S';
    r.op = 5;
    r.area = c.area;
    r.block = c.block;
    r.start = start;
    r.count = count;
    EXPECT_EQ(cmd("last"), "LAST " + h1sim::hex(h1sim::request_header(r)));

    Bytes w = pattern(data.size(), 0x40);
    ASSERT_EQ(do_write(c.area, c.block, start, w, c.size), 0);
    EXPECT_EQ(cmd("get " + std::to_string(c.area) + " " + std::to_string(c.block) + " " + off + " " + std::to_string(w.size())),
              "DATA " + h1sim::hex(w));
    r.op = 3;
    Bytes frame = h1sim::request_header(r);
    frame.insert(frame.end(), w.begin(), w.end());
    EXPECT_EQ(cmd("last"), "LAST " + h1sim::hex(frame));
  }
}

TEST_F(H1Test, WithoutAcknowledgement) {
  dev.no_ack[H1_F_READ] = dev.no_ack[H1_F_WRITE] = 1;
  connect_all();
  H1_TRANSFER t;
  EXPECT_EQ(do_fetch(1, 10, 0, 4, 2, &t), H1_E_NOACK);
  ASSERT_EQ(cmd("noack 1"), "OK");
  Bytes w = pattern(40);
  ASSERT_EQ(do_write(1, 10, 0, w, 2), 0);  // only the data, no header, no answer
  ASSERT_TRUE(h1t::wait_until([&] { return cmd("raw") == "RAW " + h1sim::hex(w); }, 5000));
  // A write without data has nothing to send.
  EXPECT_EQ(do_write(1, 10, 0, Bytes{}, 2), H1_E_REQUEST);
}

TEST_F(H1Test, PiecesOfATsduOf128) {
  write_map("tsdu 128\n");
  connect_all();
  EXPECT_EQ(dev.tsdu[H1_F_READ], 128);
  Bytes w = pattern(1000);
  ASSERT_EQ(do_write(1, 3, 0, w, 2), 0);  // sent in eight pieces with T_MORE
  EXPECT_EQ(cmd("get 1 3 0 1000"), "DATA " + h1sim::hex(w));
  // The answer comes in pieces of 100 bytes: received while T_MORE is set.
  ASSERT_EQ(cmd("fault split 100"), "OK");
  H1_TRANSFER t;
  ASSERT_EQ(do_fetch(1, 3, 0, 500, 2, &t), 0);
  EXPECT_EQ(Bytes(t.data, t.data + t.len), w);
  // As large as the buffer takes.
  Bytes big = pattern(H1_BUF_SIZE - H1_HDR, 9);
  ASSERT_EQ(cmd("mem 1 4 0 " + h1sim::hex(big)), "OK");
  ASSERT_EQ(do_fetch(1, 4, 0, uint16_t(big.size() / 2), 2, &t), 0);
  EXPECT_EQ(Bytes(t.data, t.data + t.len), big);
}

TEST_F(H1Test, RequestsThatCannotBeFramedAreRefusedBeforeSending) {
  connect_all();
  H1_TRANSFER t;
  EXPECT_EQ(do_fetch(1, 1, 0, 4, 0, &t), H1_E_REQUEST);                       // element size 0
  EXPECT_EQ(do_fetch(1, 1, 0, 4, 2, &t, H1_W0_START_LESS1), H1_E_REQUEST);    // start 0 counted from 1
  EXPECT_EQ(do_fetch(1, 1, 0, 3000, 2, &t), H1_E_REQUEST);                    // larger than the buffer
  EXPECT_EQ(cmd("stats").rfind("STATS frames=0 ", 0), 0u);  // nothing went out
  // Start 1 counted from 1 is start 0 on the wire.
  ASSERT_EQ(do_fetch(1, 1, 1, 4, 2, &t, H1_W0_START_LESS1), 0);
  EXPECT_EQ(cmd("last").substr(5 + 20, 4), "0000");
  // No connection, no request.
  ASSERT_EQ(h1disconnect(&dev, H1_F_READ), 0);
  EXPECT_EQ(do_fetch(1, 1, 1, 4, 2, &t), H1_E_NOTOPEN);
}

TEST_F(H1Test, ConnectFailures) {
  // Nobody listens where the map sends the PLC: a connection error, never 0.
  uint16_t dead = h1t::free_port();
  write_map("plc 0800060100FF 127.0.0.1:" + std::to_string(dead) + "\n");
  H1_DEVICE d{};
  make_device(&d, 0, "0800060100FF");
  int rc = h1_connect(&d, H1_F_READ);
  EXPECT_GT(rc, 0);
  EXPECT_LT(rc, 100);
  EXPECT_EQ(d.ep[H1_F_READ], -1);
  free_device(&d);
  // A type without provider and without MAC.
  make_device(&d, 3, "", "127.0.0.1");
  EXPECT_EQ(h1_connect(&d, H1_F_READ), H1_E_NOPROVIDER);
  free_device(&d);
  // Known by its IP address only.
  make_device(&d, 0, "", "127.0.0.1");
  ASSERT_EQ(h1_connect(&d, H1_F_READ), 0);
  EXPECT_EQ(cmd("wait_conns 1 5000"), "OK");
  free_device(&d);
  EXPECT_EQ(cmd("wait_conns 0 5000"), "OK");
}

TEST_F(H1Test, StartFailsOnAMapThatDoesNotParse) {
  write_map("plc nonsense\n");
  EXPECT_NE(h1init(&h1t::station()), 0);
  write_map();
  EXPECT_EQ(h1init(&h1t::station()), 0);
}

TEST_F(H1Test, DisconnectInEveryState) {
  const int before = open_fds();
  uint8_t a[H1_ADDR_SIZE];
  auto bound = [&](unsigned qlen) {
    int fd = t_open("\\\\.\\Tbh_BJosi", O_RDWR, nullptr);
    struct t_bind req {};
    req.addr = netbuf{H1_ADDR_SIZE, unsigned(h1_bind_address(a)), reinterpret_cast<char*>(a)};
    req.qlen = qlen;
    EXPECT_EQ(t_bind(fd, &req, nullptr), 0);
    return fd;
  };
  // Closed already: nothing to do.
  EXPECT_EQ(h1disconnect(&dev, H1_F_READ), 0);
  EXPECT_EQ(h1disconnect(nullptr, 0), 0);
  EXPECT_EQ(h1disconnect(&dev, 3), 0);
  // T_UNBND and T_IDLE.
  dev.ep[0] = t_open("\\\\.\\Tbh_BJosi", O_RDWR, nullptr);
  ASSERT_EQ(t_getstate(dev.ep[0]), T_UNBND);
  EXPECT_EQ(h1disconnect(&dev, 0), 0);
  EXPECT_EQ(dev.ep[0], -1);
  dev.ep[0] = bound(0);
  ASSERT_EQ(t_getstate(dev.ep[0]), T_IDLE);
  EXPECT_EQ(h1disconnect(&dev, 0), 0);
  EXPECT_EQ(dev.ep[0], -1);
  // T_DATAXFER and T_OUTREL: the PLC sees its connections go.
  connect_all();
  ASSERT_EQ(cmd("wait_conns 2 5000"), "OK");
  ASSERT_EQ(t_sndrel(dev.ep[1]), 0);
  ASSERT_EQ(t_getstate(dev.ep[1]), T_OUTREL);
  EXPECT_EQ(h1disconnect(&dev, 0), 0);
  EXPECT_EQ(h1disconnect(&dev, 1), 0);
  EXPECT_EQ(dev.ep[0], -1);
  EXPECT_EQ(dev.ep[1], -1);
  EXPECT_EQ(cmd("wait_conns 0 5000"), "OK");
  // T_INCON: a listening endpoint with a call waiting; the call is refused.
  dev.ep[2] = bound(1);
  plc.send("connect " + std::to_string(listen_port) + " 127.0.0.5 RECV01 KVLOCAL1");
  H1_CALL call;
  h1_call_init(&call);
  ASSERT_EQ(t_listen(dev.ep[2], &call.call), 0);
  ASSERT_EQ(t_getstate(dev.ep[2]), T_INCON);
  EXPECT_EQ(h1disconnect(&dev, 2), 0);
  EXPECT_EQ(plc.line(), "REFUSED");
  // A handle that is stale (closed behind the record's back) is simply forgotten.
  dev.ep[0] = bound(0);
  t_close(dev.ep[0]);
  EXPECT_EQ(h1disconnect(&dev, 0), 0);
  EXPECT_EQ(dev.ep[0], -1);
  // Nothing was left open.
  EXPECT_EQ(open_fds(), before);
}

// A station that takes the TCP connection and never confirms it: the connect waits in
// T_OUTCON, and a disconnect from another thread ends it.
TEST_F(H1Test, DisconnectWhileConnecting) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof sa;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(s, 4), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l), 0);
  write_map("plc 0800060100EE 127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "\n");
  H1_DEVICE d{};
  make_device(&d, 0, "0800060100EE");
  std::future<int> rc = std::async(std::launch::async, [&] { return h1_connect(&d, H1_F_READ); });
  ASSERT_TRUE(h1t::wait_until([&] {
    int fd = __atomic_load_n(&d.ep[0], __ATOMIC_SEQ_CST);
    return fd != -1 && t_getstate(fd) == T_OUTCON;
  }, 5000));
  EXPECT_EQ(h1disconnect(&d, H1_F_READ), 0);
  EXPECT_EQ(d.ep[0], -1);
  ASSERT_EQ(rc.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int r = rc.get();
  EXPECT_GT(r, 0);
  EXPECT_LT(r, 100);
  EXPECT_EQ(d.ep[0], -1);
  free_device(&d);
  close(s);
}

TEST_F(H1Test, UnblockReleasesAReceiveThatWaits) {
  connect_all();
  // The read connection used as a receive connection: nothing comes.
  dev.ep[2] = dev.ep[0];
  dev.ep[0] = -1;
  std::future<int> rc = std::async(std::launch::async, [&] {
    H1_MATCH m;
    return h1receive(&dev, &m);
  });
  ASSERT_EQ(rc.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  h1unblock(&dev, H1_F_RECV);
  ASSERT_EQ(rc.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(rc.get(), 0);
  EXPECT_EQ(dev.ep[2], -1);
}

// The PLC calls the listener from its own address, the call is accepted as the device's
// receive connection, and each frame it sends is taken apart and acknowledged.
class H1Inbound : public H1Test {
 protected:
  H1_DEVICE listener{};
  void SetUp() override {
    H1Test::SetUp();
    make_device(&listener, 0);
  }
  void TearDown() override {
    free_device(&listener);
    H1Test::TearDown();
  }
  // Listens for one call from the PLC (from `from` with the TSAP) and accepts it on dev.
  void accept_from(const char* from, const char* tsap, H1_CALLER* caller) {
    std::future<int> got = std::async(std::launch::async, [&] {
      H1_CALL call;
      int r = H1Listen(&listener, caller, &call);
      return r ? r : h1accept(&listener, &dev, &call);
    });
    ASSERT_TRUE(h1t::wait_until([&] { return listener.ep[2] != -1; }, 5000));
    EXPECT_EQ(cmd("connect " + std::to_string(listen_port) + " " + from + " " + tsap + " KVLOCAL1"), "CONNECTED");
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(got.get(), 0);
    EXPECT_EQ(listener.ep[2], -1);  // the next listen opens a new endpoint
    ASSERT_NE(dev.ep[2], -1);
  }
  // The PLC sends its command line; the receive returns what it took.
  int receive(const std::string& line, H1_MATCH* m, std::string* plc_says) {
    std::future<int> rc = std::async(std::launch::async, [&] { return h1receive(&dev, m); });
    *plc_says = cmd(line);
    EXPECT_EQ(rc.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return rc.get();
  }
};

TEST_F(H1Inbound, FramesAreTakenApartAndAcknowledged) {
  H1_CALLER caller;
  accept_from("127.0.0.5", "RECV01", &caller);
  EXPECT_EQ(caller.has_mac, 1);
  EXPECT_EQ(h1sim::hex(caller.mac, 6), "08000601A2B4");
  EXPECT_STREQ(caller.tsap, "RECV01");
  EXPECT_EQ(caller.tsap_len, 6);

  const std::string ack = "ACK " + h1sim::hex(H1_RECEIVE_ACK, H1_HDR);
  struct Case {
    std::string send;
    uint8_t area, block;
    uint32_t start;
    uint16_t count;
    uint8_t size;
  } cases[] = {
      {"send S 3 1 10 4 4 " + h1sim::hex(pattern(8)), 1, 10, 4, 4, 2},   // data block in words
      {"send S 3 1 10 4 8 " + h1sim::hex(pattern(8)), 1, 10, 4, 8, 1},   // in bytes: count = length
      {"send S 3 2 0 0 3 " + h1sim::hex(pattern(3)), 2, 0, 0, 3, 1},     // flags
      {"send 5 3 27 0 9 2 " + h1sim::hex(pattern(8)), 27, 0, 10, 2, 4},  // counted from 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    H1_MATCH m;
    std::string says;
    ASSERT_EQ(receive(c.send, &m, &says), 0);
    EXPECT_EQ(says, ack);
    EXPECT_EQ(m.area, c.area);
    EXPECT_EQ(m.block, c.block);
    EXPECT_EQ(m.start, c.start);
    EXPECT_EQ(m.count, c.count);
    EXPECT_EQ(m.elem_size, c.size);
    EXPECT_EQ(m.data_len, uint32_t(c.count) * c.size);
  }
  // Split into pieces of 5 bytes.
  ASSERT_EQ(cmd("fault split 5"), "OK");
  H1_MATCH m;
  std::string says;
  ASSERT_EQ(receive("send S 3 1 10 0 20 " + h1sim::hex(pattern(40)), &m, &says), 0);
  EXPECT_EQ(says, ack);
  EXPECT_EQ(Bytes(m.data, m.data + m.data_len), pattern(40));
}

TEST_F(H1Inbound, FramesThatCannotBeRightDropTheConnection) {
  H1_CALLER caller;
  struct Case {
    std::string send;
    int want;
  } cases[] = {
      {"sendhex 5335100103", H1_E_FRAME},                                           // shorter than a header
      {"sendhex 533510010304" + std::string(20, '0'), H1_E_FRAME},                  // an acknowledgement
      {"send S 3 11 0 0 1 00", H1_E_FRAME},                                         // area not accepted
      {"send S 3 1 10 0 3000 00", H1_E_FRAME},                                      // cannot fit the buffer
      {"send S 3 1 10 0 8 0102", H1_E_TIMEOUT},                                     // the rest never comes
      {"sendhex " + h1sim::hex(pattern(H1_BUF_SIZE + 100)), H1_E_FRAME},            // larger than the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    accept_from("127.0.0.5", "RECV01", &caller);
    H1_MATCH m;
    std::string says;
    EXPECT_EQ(receive(c.send, &m, &says), c.want);
    EXPECT_EQ(says, "CLOSED");
    EXPECT_EQ(dev.ep[2], -1);
    EXPECT_EQ(dev.state[2], H1_ST_CLOSED);
    // A fresh connection works.
    accept_from("127.0.0.5", "RECV01", &caller);
    ASSERT_EQ(receive("send S 3 2 0 0 2 0102", &m, &says), 0);
    EXPECT_EQ(says, "ACK " + h1sim::hex(H1_RECEIVE_ACK, H1_HDR));
  }
}

TEST_F(H1Inbound, CallerByAddressRejectAndRawFrames) {
  // From an address the map does not know: the caller is its IP address.
  H1_CALLER caller;
  accept_from("127.0.0.6", "RECV02", &caller);
  EXPECT_EQ(caller.has_mac, 0);
  EXPECT_EQ(caller.has_ip, 1);
  EXPECT_EQ(h1sim::hex(caller.ip, 4), "7F000006");
  EXPECT_STREQ(caller.tsap, "RECV02");

  // A call nobody wants.
  std::future<int> got = std::async(std::launch::async, [&] {
    H1_CALL call;
    H1_CALLER c;
    int r = H1Listen(&listener, &c, &call);
    return r ? r : h1reject(&listener, &call);
  });
  ASSERT_TRUE(h1t::wait_until([&] { return listener.ep[2] != -1; }, 5000));
  EXPECT_EQ(cmd("connect " + std::to_string(listen_port) + " 127.0.0.5 RECVXX KVLOCAL1"), "REFUSED");
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), 0);

  // A device without acknowledgement takes raw data as a frame of area 0.
  dev.no_ack[2] = 1;
  ASSERT_EQ(cmd("noack 1"), "OK");
  accept_from("127.0.0.5", "RECV01", &caller);
  H1_MATCH m;
  std::string says;
  ASSERT_EQ(receive("sendhex 0A0B0C0D0E", &m, &says), 0);
  EXPECT_EQ(says, "SENT");
  EXPECT_EQ(m.area, 0);
  EXPECT_EQ(m.count, 5);
  EXPECT_EQ(m.elem_size, 1);
  EXPECT_EQ(h1sim::hex(m.data, m.data_len), "0A0B0C0D0E");
  free_device(&listener);
}

// Each fault of the PLC gives its code; a connection the fault put out of step is gone, and a
// good exchange follows on a fresh one.
TEST_F(H1Test, EachFaultGivesItsCodeAndTheNextExchangeWorks) {
  ASSERT_EQ(cmd("mem 1 10 0 " + h1sim::hex(pattern(8))), "OK");
  Bytes huge = h1sim::ack_header('S', 6, 0);
  Bytes more = pattern(5000);
  huge.insert(huge.end(), more.begin(), more.end());
  struct Case {
    std::string setup;
    bool is_fetch;
    int want;       // -1: any connection error
    bool dropped;
  } cases[] = {
      {"fault close 0", true, -1, true},
      {"fault close 0", false, -1, true},
      {"fault delay 300", true, 0, false},
      {"fault delay 1500", true, H1_E_TIMEOUT, true},
      {"fault silence", false, H1_E_TIMEOUT, true},
      {"fault trickle 2", true, 0, false},
      {"fault trickle 100", true, H1_E_TIMEOUT, true},
      {"fault badheader", true, H1_E_FRAME, true},
      {"fault short", false, H1_E_SHORT, true},
      {"fault oversize 2", true, H1_E_FRAME, true},
      {"fault oversize 1", false, H1_E_FRAME, true},
      {"fault wrongop", true, H1_E_FRAME, true},
      {"fault wrongop", false, H1_E_FRAME, true},
      {"fault split 3", true, 0, false},
      {"err 1 3", true, 303, false},
      {"err 1 7", false, 307, false},
      {"answer " + h1sim::hex(huge), true, H1_E_FRAME, true},
      {"answer 53351001030602", true, H1_E_SHORT, true},
      {"answer " + h1sim::hex(h1sim::ack_header('S', 6, 0)) + "0102030405", true, H1_E_TIMEOUT, true},  // half an element
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup + (c.is_fetch ? " fetch" : " write"));
    connect_all();
    ASSERT_EQ(cmd(c.setup), "OK");
    H1_TRANSFER t;
    int rc = c.is_fetch ? do_fetch(1, 10, 0, 4, 2, &t) : do_write(1, 10, 0, pattern(8), 2);
    if (c.want < 0) {
      EXPECT_GT(rc, 0);
      EXPECT_LT(rc, 100);
    } else {
      EXPECT_EQ(rc, c.want);
    }
    int f = c.is_fetch ? 0 : 1;
    EXPECT_EQ(dev.ep[f] == -1, c.dropped);
    ASSERT_EQ(cmd("fault none"), "OK");
    ASSERT_EQ(cmd("err 1 0"), "OK");
    ASSERT_EQ(cmd("answer"), "OK");  // no answer of the case may stay for the next exchange
    if (c.dropped) {
      ASSERT_EQ(h1_connect(&dev, f), 0);
    }
    if (c.is_fetch) {
      ASSERT_EQ(do_fetch(1, 10, 0, 4, 2, &t), 0);
      EXPECT_EQ(Bytes(t.data, t.data + t.len), pattern(8));
    } else {
      ASSERT_EQ(do_write(1, 10, 0, pattern(8), 2), 0);
    }
    h1disconnect(&dev, 0);
    h1disconnect(&dev, 1);
  }
}

}  // namespace

}  // namespace h1_link_test
