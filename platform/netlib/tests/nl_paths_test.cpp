// Path texts and the map, handles, adapter status, global data and the rules of a slave path.
#include <gtest/gtest.h>

#include <cstring>

#include "nl_testutil.h"

namespace nl_paths_test {

using namespace nlt;

namespace {

// Path texts, map parsing, handle checks, adapter status, global data and the serving side of a
// path are exercised through the public calls alone. Each test writes a temporary map first, since
// the map decides which paths, adapters and peers exist. Failed opens are judged by the last-error
// record, other calls by their return code and in places by the code kept in the caller's block.
// Where sockets are involved, the tests poll with a deadline, because data arrive some time after
// they were sent.
TEST(Paths, TextsThatOpenAndTextsThatDoNot) {
  int port = free_port();
  MapEnv env("dm DM.3.7.0.0.0 " + lo(port) + "\nds 1 " + lo(free_port()) + "\n");
  // Trailing zero parts may be left out, so DM.3.7 opens the path mapped as DM.3.7.0.0.0. Refused
  // are unmapped paths, a sixth number, a number above 255, empty parts, lower case, a null text
  // and an adapter the map does not have.
  struct Case {
    const char* text;
    int adapter;
    bool opens;
  } cases[] = {
      {"DM.3.7.0.0.0", 0, true}, {"DM.3.7", 0, true},          {"DS.1.0.0.0.0", 0, true},
      {"DM.3.7.0.0.1", 0, false}, {"DM.3.8.0.0.0", 0, false}, {"DS.2.0.0.0.0", 0, false},
      {"DS.1.0.0.0.5", 0, false}, {"DX.3.7.0.0.0", 0, false}, {"DM.3.7.0.0.0.0", 0, false},
      {"DM.3.256.0.0.0", 0, false}, {"DM.3..7", 0, false},     {"DM.3.7.", 0, false},
      {"DM.-3.7", 0, false},      {"dm.3.7", 0, false},       {"", 0, false},
      {nullptr, 0, false},        {"DM.3.7.0.0.0", 1, false},
  };
  for (const Case& c : cases) {
    NCB* h = ncb_open(c.text, c.adapter);
    EXPECT_EQ(h != nullptr, c.opens) << (c.text ? c.text : "(null)") << " " << ncb_last_error()->text;
    if (h) EXPECT_EQ(ncb_close(h), 0);
    else EXPECT_LT(ncb_last_error()->code, 100);
  }
}

TEST(Paths, MapErrorsAreReported) {
  const char* bad[] = {"dm DM.3.7.0.0.0 localhost:502\n", "dm DM.3.7.0.0.0 127.0.0.1:70000\n",
                       "timeout 0\n",                     "adapter 9 node 1\n",
                       "frobnicate\n",                    "ds x 127.0.0.1:1\n",
                       "global 0 bind nowhere\n",         "dm DM.3.7 127.0.0.1:1 unit 300\n"};
  for (const char* text : bad) {
    MapEnv env(text);
    EXPECT_EQ(ncb_open("DM.3.7", 0), nullptr) << text;
    EXPECT_EQ(ncb_last_error()->code, NCB_RC_BAD_MAP) << text;
    EXPECT_NE(std::strstr(ncb_last_error()->text, "line 1"), nullptr) << ncb_last_error()->text;
    EXPECT_NE(std::strstr(ncb_last_error()->text, env.path.c_str()), nullptr) << ncb_last_error()->text;
  }
  // What is wrong with an address is said: a name is not looked up, a port is out of range.
  const std::pair<const char*, const char*> why[] = {
      {"timeout 2\ndm DM.3.7.0.0.0 localhost:502\n", "line 2: 'localhost:502' is not a numeric address"},
      {"ds 1 plc7:502\n", "'plc7:502' is not a numeric address"},
      {"global 0 peer 127.0.0.1:70000\n", "'127.0.0.1:70000' has no port"},
      {"dm DM.3.7 127.0.0.1\n", "'127.0.0.1' is not an address a.b.c.d:port"}};
  // The first text has a valid line before the wrong one, which shows that the reported number
  // counts lines of the map.
  for (const auto& [text, says] : why) {
    MapEnv env(text);
    EXPECT_EQ(ncb_open("DM.3.7", 0), nullptr) << text;
    EXPECT_NE(std::strstr(ncb_last_error()->text, says), nullptr) << ncb_last_error()->text;
  }
  {
    MapEnv env("");
    // Without KVNETLIBMAP the map is looked for as netlib.map in the directory named by KVAPP.
    unsetenv("KVNETLIBMAP");
    kvkit::TempDir app;
    setenv("KVAPP", app.path.c_str(), 1);
    EXPECT_EQ(ncb_open("DM.3.7", 0), nullptr);
    EXPECT_EQ(ncb_last_error()->code, NCB_RC_BAD_MAP);  // no netlib.map in the Kvapp
    EXPECT_NE(std::strstr(ncb_last_error()->text, (app.path + "/netlib.map: ").c_str()), nullptr)
        << ncb_last_error()->text;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next open reads it.
    std::ofstream(app.path + "/netlib.map") << "dm DM.3.7 127.0.0.1:1\n";
    NCB* h = ncb_open("DM.3.7", 0);
    EXPECT_NE(h, nullptr) << ncb_last_error()->text;
    ncb_close(h);
    unsetenv("KVAPP");
  }
}

TEST(Paths, HandlesAreChecked) {
  MapEnv env("dm DM.3.7 " + lo(free_port()) + "\n");
  NCB* h = ncb_open("DM.3.7", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ncb_close(h), 0);
  uint8_t buf[8];
  EXPECT_EQ(ncb_close(h), NCB_RC_NO_HANDLE);
  EXPECT_EQ(ncb_receive(h, buf, 8), NCB_RC_NO_HANDLE);
  EXPECT_EQ(h->ncb_retcode, NCB_RC_NO_HANDLE);  // the closed block stays readable
  // A block that ncb_open did not give out is refused, although it is valid memory.
  NCB mine{};
  EXPECT_EQ(ncb_send(&mine, 2, buf, 0), NCB_RC_NO_HANDLE);
  EXPECT_EQ(ncb_cancel(nullptr), NCB_RC_NO_HANDLE);
  h = ncb_open("DM.3.7", 0);
  ASSERT_NE(h, nullptr);
  // A request needs at least byte 0 and the function, so 2 is the shortest length. The longest is
  // 254, byte 0 plus the 253 bytes Modbus allows; 255 has to be refused before the data are read,
  // as buf holds only 8.
  EXPECT_EQ(ncb_send(h, 1, buf, 0), NCB_RC_BAD_ARG);
  EXPECT_EQ(ncb_send(h, 255, buf, 0), NCB_RC_TOO_LONG);
  EXPECT_EQ(ncb_send(h, 2, nullptr, 0), NCB_RC_BAD_ARG);
  // None of the refused sends left a request behind, so there is nothing to receive.
  EXPECT_EQ(ncb_receive(h, buf, 8), NCB_RC_NO_REQUEST);
  EXPECT_EQ(h->ncb_retcode, NCB_RC_NO_REQUEST);
}

TEST(Adapters, StatusAnswersForTheMapsAdapters) {
  NCB_STATUS_AREA area{};
  NCB_STATUS_BLOCK blk{};
  blk.sb_area = &area;
  {
    MapEnv env("");  // no adapter lines: adapter 0, node 1
    EXPECT_EQ(ncb_status(&blk, 0), 0);
    EXPECT_EQ(area.sa_signature, NCB_STATUS_SIGNATURE);
    EXPECT_EQ(area.sa_present, 1);
    EXPECT_EQ(area.sa_node, 1);
    EXPECT_EQ(ncb_status(&blk, 1), NCB_RC_NO_ADAPTER);
    EXPECT_EQ(ncb_reset(0), 0);
    EXPECT_EQ(ncb_reset(1), NCB_RC_NO_ADAPTER);
  }
  MapEnv env("adapter 0 node 5\nadapter 1 node 6\n");
  for (int a = 0; a < 2; a++) {
    // Cleared for each adapter, so that values left by the one before cannot satisfy the checks.
    area = NCB_STATUS_AREA{};
    EXPECT_EQ(ncb_status(&blk, a), 0);
    uint8_t raw[16];
    // The area is also checked as raw bytes, which fixes its layout and not just its field names:
    // the signature in bytes 0 and 1, low byte first, and the node in the low 12 bits of bytes 4
    // to 7, which is 6 for adapter 1.
    std::memcpy(raw, &area, sizeof raw);
    EXPECT_EQ(raw[0] | raw[1] << 8, 0x55AA);
    EXPECT_EQ((raw[4] | raw[5] << 8 | raw[6] << 16 | raw[7] << 24) & 0xFFF, 5 + a);
    EXPECT_NE(raw[6] | raw[7] << 8, 0);
  }
  EXPECT_EQ(ncb_status(&blk, 2), NCB_RC_NO_ADAPTER);
  // The next status call already follows the rewritten map. 4660 is 0x1234, while 65536 below does
  // not fit the 16-bit signature and makes the map invalid.
  env.write("adapter 0 node 5 signature 4660\n");  // a broken status area: answered, without 0x55AA
  EXPECT_EQ(ncb_status(&blk, 0), 0);
  EXPECT_EQ(area.sa_signature, 4660);
  env.write("adapter 0 node 5 signature 65536\n");
  EXPECT_EQ(ncb_status(&blk, 0), NCB_RC_BAD_MAP);
  blk.sb_area = nullptr;
  EXPECT_EQ(ncb_status(&blk, 0), NCB_RC_BAD_ARG);
}

// Adapter 0 (node 5) and adapter 1 (node 6) of one process send each other global data.
class GlobalData : public ::testing::Test {
 protected:
  // The ports must be declared before env, whose initializer uses them. Each adapter's peer is the
  // address the other one binds.
  int p0 = free_port(SOCK_DGRAM), p1 = free_port(SOCK_DGRAM);
  MapEnv env{"adapter 0 node 5\nadapter 1 node 6\nglobal 0 bind " + lo(p0) + "\nglobal 0 peer " + lo(p1) +
             "\nglobal 1 bind " + lo(p1) + "\nglobal 1 peer " + lo(p0) + "\n"};
  void SetUp() override {
    NCB_STATUS_AREA area{};
    NCB_STATUS_BLOCK blk{};
    blk.sb_area = &area;
    ASSERT_EQ(ncb_status(&blk, 0), 0);  // as the driver starts: both adapters listen from now on
    ASSERT_EQ(ncb_status(&blk, 1), 0);
  }
  // Receives node's data on the adapter (bounded wait for the datagram to come).
  int receive(int node, uint8_t* buf, NCB_DGRAM_BLOCK* blk, int adapter, int timeout = 80) {
    int rc = NCB_RC_TIMEOUT;
    // The signed difference stays right when the millisecond counter wraps: with end at 0x100 and
    // now at 0xFFFFFF00 it is -512, so the wait goes on.
    for (uint32_t end = now_ms() + 5000; int32_t(now_ms() - end) < 0; usleep(500))
      if ((rc = ncb_receive_datagram(blk, node, buf, timeout, adapter)) == 0) break;
    return rc;
  }
};

TEST_F(GlobalData, LatestDataOfTheNodeWithTheirWordCount) {
  NCB_DGRAM_BLOCK send{}, blk{};
  uint8_t buf[64] = {};
  EXPECT_EQ(ncb_receive_datagram(&blk, 5, buf, 80, 1), NCB_RC_TIMEOUT);  // nothing yet
  const uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[4] = {9, 8, 7, 6};
  // The length is given in bytes and comes back in words: 6 bytes arrive as 3 words.
  ASSERT_EQ(ncb_send_datagram(&send, 6, a, 20, 0), 0);
  ASSERT_EQ(receive(5, buf, &blk, 1), 0);
  EXPECT_EQ(blk.db_words, 3);
  EXPECT_EQ(std::memcmp(buf, a, 6), 0);
  ASSERT_EQ(ncb_send_datagram(&send, 4, b, 20, 0), 0);
  // Until the second datagram arrives, a receive may give the first one again, since data are kept
  // and not used up by reading. The word count of 2 tells the new data from the old.
  for (uint32_t end = now_ms() + 5000; blk.db_words != 2 && int32_t(now_ms() - end) < 0; usleep(500))
    ncb_receive_datagram(&blk, 5, buf, 80, 1);
  EXPECT_EQ(blk.db_words, 2);
  EXPECT_EQ(std::memcmp(buf, b, 4), 0);
  EXPECT_EQ(ncb_receive_datagram(&blk, 6, buf, 80, 1), NCB_RC_TIMEOUT);  // another node: nothing
  // Data older than the time-out are not given (1 s = 100 ms here).
  for (uint32_t end = now_ms() + 5000; ncb_receive_datagram(&blk, 5, buf, 1, 1) == 0 && int32_t(now_ms() - end) < 0;)
    usleep(1000);
  // Data that a time-out of 80 still accepted are too old for a time-out of 1.
  EXPECT_EQ(ncb_receive_datagram(&blk, 5, buf, 1, 1), NCB_RC_TIMEOUT);
  EXPECT_EQ(blk.db_retcode, NCB_RC_TIMEOUT);
}

TEST_F(GlobalData, LimitsAndStrangers) {
  NCB_DGRAM_BLOCK blk{};
  uint8_t data[66] = {};
  // An odd length is rounded up to whole words, so 65 bytes count as 33, one more than the 32
  // allowed.
  EXPECT_EQ(ncb_send_datagram(&blk, 65, data, 20, 0), NCB_RC_TOO_LONG);  // 33 words
  EXPECT_EQ(ncb_send_datagram(&blk, 0, data, 20, 0), NCB_RC_BAD_ARG);
  EXPECT_EQ(ncb_send_datagram(&blk, 2, data, 20, 3), NCB_RC_NO_ADAPTER);
  EXPECT_EQ(ncb_receive_datagram(&blk, 256, data, 20, 0), NCB_RC_BAD_ARG);
  EXPECT_EQ(ncb_send_datagram(&blk, 64, data, 20, 0), 0);  // 32 words go
  EXPECT_EQ(blk.db_words, 32);
  uint8_t buf[64];
  EXPECT_EQ(receive(5, buf, &blk, 1), 0);
  // A well-formed datagram from an address that is not a peer of the adapter is not taken.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(p0));
  // Node 7 with one word of data is correct in form, so the sender's address is the only ground
  // for refusing it.
  uint8_t dg[14] = {'K', 'V', 'G', 'D', 1, 0, 7, 0, 1, 0, 0, 0, 0x12, 0x34};
  ASSERT_EQ(sendto(fd, dg, sizeof dg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof dg));
  close(fd);
  usleep(0);
  // Asked many times, so that a datagram taken with some delay would show as well.
  for (int i = 0; i < 50; i++) EXPECT_EQ(ncb_receive_datagram(&blk, 7, buf, 80, 0), NCB_RC_TIMEOUT);
}

TEST(SlavePath, RequestsOfSeveralClientsInOrderEachAnsweredOnItsOwn) {
  int port = free_port();
  MapEnv env("ds 3 " + lo(port) + "\n");
  NCB* h = ncb_open("DS.3", 0);
  ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  // An answer is refused as long as no request has been received.
  EXPECT_EQ(ncb_send(h, 6, "\0\0\0\0\0\0", 20), NCB_RC_NO_REQUEST);
  auto client = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int c1 = client(), c2 = client();
  // ASSERT macros return from the function they stand in, so they fit this lambda, which gives no
  // value. The one above returns a socket and has to use EXPECT.
  auto put = [](int fd, uint16_t tid, uint8_t unit, const Bytes& pdu) {
    std::string f = ScriptServer::frame(tid, unit, pdu);
    ASSERT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size()));
  };
  uint8_t buf[260];
  put(c1, 0x0101, 1, {6, 0, 1, 0, 1});
  ASSERT_EQ(wait_receive(h, buf, sizeof buf), 0);
  EXPECT_EQ(Bytes(buf, buf + h->ncb_length), (Bytes{1, 6, 0, 1, 0, 1}));
  put(c2, 0x0202, 2, {6, 0, 2, 0, 2});
  // The first is answered after the second client's request came in.
  uint8_t ans1[6] = {0, 6, 0, 1, 0, 1};
  // The answer goes to the client whose request was received last, not to the one that wrote last,
  // so c1 gets it while the request of c2 waits.
  EXPECT_EQ(ncb_send(h, 6, ans1, 20), 0);
  ASSERT_EQ(wait_receive(h, buf, sizeof buf), 0);
  EXPECT_EQ(Bytes(buf, buf + h->ncb_length), (Bytes{2, 6, 0, 2, 0, 2}));
  put(c1, 0x0103, 1, {6, 0, 3, 0, 3});
  uint8_t exc[3] = {0, 0x86, 4};
  EXPECT_EQ(ncb_send(h, 3, exc, 20), 0);
  // The third request does not fit a room of 5: refused, and its client gets no answer.
  EXPECT_EQ(wait_receive(h, buf, 5), NCB_RC_NO_ROOM);
  // Tells three outcomes apart: "none" after 5 s of silence, "closed" when the connection has
  // ended, otherwise the bytes of one read.
  auto answer = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return std::string("none");
    char b[64];
    ssize_t n = read(fd, b, sizeof b);
    return n > 0 ? std::string(b, size_t(n)) : std::string("closed");
  };
  // Only the answer to 0x0101 may be there; the refused request 0x0103 must have left nothing on
  // the connection.
  EXPECT_EQ(answer(c1), ScriptServer::frame(0x0101, 1, {6, 0, 1, 0, 1}));
  EXPECT_EQ(answer(c2), ScriptServer::frame(0x0202, 2, {0x86, 4}));
  // A request whose client left before the answer: the send says so.
  put(c2, 0x0204, 2, {6, 0, 4, 0, 4});
  ASSERT_EQ(wait_receive(h, buf, sizeof buf), 0);
  close(c2);
  for (uint32_t end = now_ms() + 5000; int32_t(now_ms() - end) < 0; usleep(500)) {
    NCB_STATS st{};
    ncb_stats(h, &st);
    // Receiving is what lets the path notice that the client has gone. The loop ends once the loss
    // shows in the statistics, and by then the request waiting for an answer is dropped too.
    ncb_receive(h, buf, sizeof buf);
    if (st.st_lost) break;
  }
  EXPECT_EQ(ncb_send(h, 6, ans1, 20), NCB_RC_NO_REQUEST);  // the receive above dropped it
  // Garbage from a client costs only that connection.
  int c3 = client();
  // The length 7 is written out because the text begins with a zero byte, which would end it as a
  // C string.
  ASSERT_EQ(write(c3, "\0\1\0\7\0\0\1", 7), 7);  // protocol id 7
  for (uint32_t end = now_ms() + 5000; int32_t(now_ms() - end) < 0; usleep(500)) {
    NCB_STATS st{};
    ncb_stats(h, &st);
    if (st.st_bad_frames) break;
    // The broken frame must not come up as a request; the receive reports pending until the path
    // has counted it.
    EXPECT_EQ(ncb_receive(h, buf, sizeof buf), NCB_RC_PENDING);
  }
  EXPECT_EQ(answer(c3), "closed");
  // The older connection of c1 still works after c3 was cut off; byte 3 is the low byte of the
  // address, here 5.
  put(c1, 0x0105, 1, {6, 0, 5, 0, 5});
  ASSERT_EQ(wait_receive(h, buf, sizeof buf), 0);
  EXPECT_EQ(buf[3], 5);
  close(c1);
  close(c3);
  NCB_STATS st{};
  ncb_stats(h, &st);
  // The refused request and the client that left are not counted as bad frames, so only the one
  // from c3 remains.
  EXPECT_EQ(st.st_bad_frames, 1u);
  EXPECT_EQ(ncb_close(h), 0);
}

}  // namespace

}  // namespace nl_paths_test
