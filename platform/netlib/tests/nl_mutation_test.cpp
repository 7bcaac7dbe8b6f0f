// Seeded, bounded mutation of everything a peer can send: replies to a master path, requests to
// a slave path, global-data datagrams. Never a write past the caller's room, always a return
// code, and the next good exchange is right.
#include <gtest/gtest.h>

#include <cstring>

#include "kvmutate.h"
#include "nl_testutil.h"

namespace nl_mutation_test {

using namespace nlt;

namespace {

// Random but repeatable damage is done to valid messages, which are then fed to a master path, a
// slave path and a global-data adapter. Seeds drive the generator, and failure messages of the two
// path tests name seed and round so that a case can be run again. Received data go into a buffer
// larger than the room announced to the library, and the bytes behind that room must keep their
// fill value. Every test also sends undamaged messages over the same handle or adapter and demands
// the right result, which shows that no damage is carried over.
constexpr uint8_t kCanary = 0xA5;

// A buffer with a canary behind the room the caller gives.
struct Guarded {
  uint8_t b[600];
  explicit Guarded() { std::memset(b, kCanary, sizeof b); }
  // Checks from room up to the end of the 600 bytes. Bytes below room may hold anything, since the
  // library may write there.
  bool intact(int room) const {
    for (size_t i = size_t(room); i < sizeof b; i++)
      if (b[i] != kCanary) return false;
    return true;
  }
};

TEST(Mutation, GarbledRepliesToAMasterPath) {
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    std::mutex mu;
    bool garble = true;
    ScriptServer srv([&](const ScriptServer::Req& r) {
      // The values are 0x1234 and the transaction id, so an undamaged reply is 7 bytes for the
      // caller: unit, function, byte count 4 and four data bytes.
      Bytes pdu{r.pdu[0], 4, 0x12, 0x34, uint8_t(r.tid >> 8), uint8_t(r.tid)};
      std::string good = ScriptServer::frame(r.tid, r.unit, pdu);
      std::lock_guard<std::mutex> g(mu);
      if (!garble) return std::vector<std::string>{good};
      kvmut::Bytes m = kvmut::mutated(kvmut::Bytes(good.begin(), good.end()), rng, 3, 600);
      return std::vector<std::string>{std::string(m.begin(), m.end())};
    });
    MapEnv env("dm DM.6.0.0.0.0 " + lo(srv.port()) + "\n");
    NCB* h = ncb_open("DM.6", 0);
    ASSERT_NE(h, nullptr);
    const Bytes req{0, 3, 0, 0, 0, 2};
    for (int round = 0; round < kvmut::rounds(12); round++) {
      {
        std::lock_guard<std::mutex> g(mu);
        garble = true;
      }
      // The smallest rooms, 5 and 6, are too short even for an undamaged 7-byte reply, so the
      // no-room case is met as well.
      int room = 5 + int(rng.below(256));
      Guarded buf;
      // The short time-out of 1 keeps a round quick when the damaged reply is dropped as not ours.
      // The wait of 5000 ms is far longer, so a request still pending after it is stuck.
      ASSERT_EQ(ncb_send(h, int(req.size()), req.data(), 1), 0);
      int rc = wait_receive(h, buf.b, room, 5000);
      EXPECT_NE(rc, NCB_RC_PENDING) << "seed " << seed << " round " << round;
      EXPECT_LT(rc, 100);
      EXPECT_TRUE(buf.intact(room)) << "seed " << seed << " round " << round;
      if (rc == 0) {
        EXPECT_LE(int(h->ncb_length), room);
      }
      {
        std::lock_guard<std::mutex> g(mu);
        garble = false;
      }
      // The same handle is used again at once, so leftover bytes or a late reply from the damaged
      // round would show up here.
      Guarded good;
      ASSERT_EQ(ncb_send(h, int(req.size()), req.data(), 80), 0);
      rc = wait_receive(h, good.b, 260, 10000);
      ASSERT_EQ(rc, 0) << "seed " << seed << " round " << round << ": " << ncb_rc_text(rc);
      ASSERT_EQ(h->ncb_length, 7);
      // Only the first four bytes are compared; the last two hold the transaction id, which the
      // test does not know.
      EXPECT_EQ(Bytes(good.b, good.b + 4), (Bytes{6, 3, 4, 0x12})) << "seed " << seed << " round " << round;
    }
    ncb_close(h);
  }
}

// Gives a connected socket that the caller must close, or -1 when the connect fails.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Mutation, GarbledRequestsToASlavePath) {
  int port = free_port();
  MapEnv env("ds 4 " + lo(port) + "\n");
  NCB* h = ncb_open("DS.4", 0);
  ASSERT_NE(h, nullptr);
  const std::string good = ScriptServer::frame(0x4242, 3, {16, 0, 10, 0, 2, 4, 0, 1, 0, 2});
  // The marker of a round differs from the garbled template in unit, address and count, so that
  // no garbled frame passes for it, and carries the round's number as its address.
  uint16_t count = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(20); round++) {
      // The counter runs on across seeds, so a marker left over from an earlier round has another
      // address. Round 258, for example, gives hi 1 and lo8 2.
      uint8_t hi = uint8_t(++count >> 8), lo8 = uint8_t(count);
      const std::string marker_frame = ScriptServer::frame(0x7777, 200, {16, hi, lo8, 0, 1, 2, 0xAB, 0xCD});
      const Bytes marker_req{200, 16, hi, lo8, 0, 1, 2, 0xAB, 0xCD};
      // Byte 0 of the answer is 0, yet the client must see unit 200 and transaction 0x7777 again:
      // the path restores both from the request it handed out.
      const Bytes marker_ans{0, 16, hi, lo8, 0, 1};
      int bad = connect_to(port);
      ASSERT_GE(bad, 0);
      for (int i = 0; i < 3; i++) {
        kvmut::Bytes m = kvmut::mutated(kvmut::Bytes(good.begin(), good.end()), rng, 4, 600);
        // The path may already have closed this connection over a broken frame, so a failed write
        // only ends the sending and not the test.
        if (write(bad, m.data(), m.size()) < 0) break;
      }
      // A good request from another client marks the end of the round.
      int ok = connect_to(port);
      ASSERT_EQ(write(ok, marker_frame.data(), marker_frame.size()), ssize_t(marker_frame.size()));
      bool marker = false;
      for (uint32_t end = now_ms() + 5000; !marker && int32_t(now_ms() - end) < 0;) {
        // The marker request is 9 bytes long, so a room below 9 makes the receive refuse it.
        int room = 1 + int(rng.below(300));
        Guarded buf;
        int rc = ncb_receive(h, buf.b, room);
        EXPECT_TRUE(buf.intact(room)) << "seed " << seed << " round " << round;
        if (rc == NCB_RC_PENDING) {
          usleep(200);
          continue;
        }
        if (rc == NCB_RC_NO_ROOM) {
          // Perhaps it was the marker: it goes again (a second copy is a stale one next round).
          ASSERT_EQ(write(ok, marker_frame.data(), marker_frame.size()), ssize_t(marker_frame.size()));
          continue;
        }
        ASSERT_EQ(rc, 0) << ncb_rc_text(rc);
        ASSERT_LE(int(h->ncb_length), room);
        Bytes got(buf.b, buf.b + h->ncb_length);
        if (got == marker_req) {
          marker = true;
          EXPECT_EQ(ncb_send(h, 6, marker_ans.data(), 80), 0);
        } else {
          // Anything but this round's marker is answered with exception 1, for example function 16
          // with 0x90. A request too short to have a function gets a plain 0x80.
          uint8_t exc[3] = {0, uint8_t(got.size() > 1 ? got[1] | 0x80 : 0x80), 1};
          int src = ncb_send(h, 3, exc, 80);
          // A lost connection is accepted here, because the client that sent the damaged request
          // may have been cut off before its answer.
          EXPECT_TRUE(src == 0 || src == NCB_RC_LOST) << ncb_rc_text(src);
        }
      }
      // The marker is taken unless the room drawn for it was too small; then it is retried.
      if (!marker) {
        ASSERT_EQ(write(ok, marker_frame.data(), marker_frame.size()), ssize_t(marker_frame.size()));
        Guarded buf;
        for (int tries = 0; tries < 10 && !marker; tries++) {
          ASSERT_EQ(wait_receive(h, buf.b, 260), 0);
          marker = Bytes(buf.b, buf.b + h->ncb_length) == marker_req;
        }
        ASSERT_TRUE(marker) << "seed " << seed << " round " << round;
        EXPECT_EQ(ncb_send(h, 6, marker_ans.data(), 80), 0);
      }
      pollfd p{ok, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "seed " << seed << " round " << round;
      char b[64];
      ssize_t n = read(ok, b, sizeof b);
      // A failed or empty read becomes an empty string, so the comparison fails instead of
      // building a string from a negative length.
      EXPECT_EQ(std::string(b, size_t(n > 0 ? n : 0)), ScriptServer::frame(0x7777, 200, {16, hi, lo8, 0, 1}))
          << "seed " << seed << " round " << round;
      close(ok);
      close(bad);
    }
  }
  NCB_STATS st{};
  ncb_stats(h, &st);
  // Without this lower bound the test could pass although the damage never reached the frame
  // header.
  EXPECT_GT(st.st_bad_frames, 10u) << "the garbled requests broke the framing at times";
  EXPECT_GT(st.st_received, uint32_t(kvmut::seeds().size() * 20));
  ncb_close(h);
}

TEST(Mutation, GarbledDatagrams) {
  int p0 = free_port(SOCK_DGRAM), peer = free_port(SOCK_DGRAM);
  MapEnv env("global 0 bind " + lo(p0) + "\nglobal 0 peer " + lo(peer) + "\n");
  NCB_STATUS_AREA area{};
  NCB_STATUS_BLOCK sb{};
  sb.sb_area = &area;
  ASSERT_EQ(ncb_status(&sb, 0), 0);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  me.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The sending socket is bound to the port the map names as peer, because datagrams from other
  // addresses are not taken.
  me.sin_port = htons(uint16_t(peer));
  to.sin_port = htons(uint16_t(p0));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  // Byte 6 is the node, 9, and byte 8 the word count, 4. The data, four words of two bytes, begin
  // at byte 12.
  kvmut::Bytes good{'K', 'V', 'G', 'D', 1, 0, 9, 0, 4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(100); round++) {
      kvmut::Bytes m = kvmut::mutated(good, rng, 4, 200);
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      NCB_DGRAM_BLOCK blk{};
      Guarded buf;
      int node = int(rng.below(256));
      int rc = ncb_receive_datagram(&blk, node, buf.b, 80, 0);
      // The receive does not wait for the datagram just sent, so a time-out is as valid as data. A
      // damaged datagram may also have been refused or carry another node.
      EXPECT_TRUE(rc == 0 || rc == NCB_RC_TIMEOUT) << rc;
      // The most a datagram may deliver is 32 words, which is 64 bytes.
      EXPECT_TRUE(buf.intact(64));
      if (rc == 0) {
        EXPECT_GE(blk.db_words, 1);
        EXPECT_LE(blk.db_words, 32);
      }
    }
  }
  sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  NCB_DGRAM_BLOCK blk{};
  uint8_t buf[64] = {};
  int rc = NCB_RC_TIMEOUT;
  for (uint32_t end = now_ms() + 5000; rc && int32_t(now_ms() - end) < 0; usleep(500)) {
    rc = ncb_receive_datagram(&blk, 9, buf, 80, 0);
    // Data from a damaged datagram for node 9 may still be the latest, so the loop goes on until
    // the word count and first byte fit the good one.
    if (rc == 0 && (blk.db_words != 4 || buf[0] != 1)) rc = NCB_RC_TIMEOUT;  // an older garbled one
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  close(fd);
}

}  // namespace

}  // namespace nl_mutation_test
