// Damaged request messages into the live test driver (seeded, bounded): heads, kinds, Type bits,
// stations, lengths, User2 and reply mailboxes. Every message is taken out of the request mailbox
// (answered or dropped), the driver keeps running, and a good request afterwards is answered. Run
// under ASan and UBSan, nothing is read or written past a buffer.
#include "ds_fixture.h"
#include "kvmutate.h"

namespace mutate_test {

using namespace dst;

namespace {

// The test picks a sound request, damages its body one to three times, sometimes replaces header
// fields, and puts it into the driver's request mailbox without waiting for an answer. Every 25
// rounds, and after each seed, it waits until that mailbox is drained and then empties the reply
// mailboxes. A sound definition and read then show that the driver still works, and the program is
// stopped at the end so that its exit code and full output can be checked.
struct Good {
  int kind, station;
  uint32_t user2;
  std::vector<uint8_t> body;
};

// The order matters: the test uses entry 1 as its sound read and entry 6 as its sound definition.
// Station 9's read finds a data set once its describe with the name has been handled.
std::vector<Good> goods() {
  auto with = [](std::vector<uint8_t> a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
  };
  return {
      {DS_DESCRIBE, kStation, kWordsCtl, request(0x3, 0, 0, 0)},
      {DS_READ, kStation, kWordsCtl, request(0x2003, 8, 100, DS_CODE_WHOLE)},
      {DS_WRITE, kStation, kWordsCtl, request(0x2003, 2, 102, DS_CODE_WHOLE, {1, 2, 3, 4})},
      {DS_WRITE, kStation, kWordsCtl, request(0x2203, 1, 101, 0x105, {1, 0})},
      {DS_WRITE, kStation, kLongsCtl, request(0x1003, 1, 1, 0x408, {0x7F})},
      {DS_WRITE, kStation, kBitsCtl, request(0x1003, 1, 3, 0x400, {0x55})},
      {DS_DESCRIPTION, kStation, kWordsCtl, with(request(0x2003, 8, 100, DS_CODE_WHOLE), "DS_WORDS")},
      {DS_DESCRIBE, 9, tag(T_CTRL, 7), with(request(0x3, 0, 0, 0), "DS_WORDS")},
      {DS_READ, 9, tag(T_CTRL, 7), request(0x2003, 8, 100, DS_CODE_WHOLE)},
  };
}

}  // namespace

TEST(DatasetMutation, DamagedRequestsAreAnsweredOrDropped) {
  Plant plant;
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p));
  ASSERT_TRUE(plant.running()) << p.output();
  const std::vector<Good> good = goods();
  // The draws below use the list sizes 8 and 6 as fixed numbers, and the trigger write takes the
  // first three tags, so these must stay control tags.
  const uint32_t tags[] = {kWordsCtl, kBitsCtl, kLongsCtl, kOtherCtl, tag(T_CTRL, 7), kReq, kWordsRpl, kMine};
  const uint32_t replies[] = {kWordsRpl, kLongsRpl, kMine, kReq, tag(T_RPL, 2), tag(T_TEXT, 0)};
  auto clear_replies = [&] {
    for (uint32_t m : {kWordsRpl, kLongsRpl, kMine, tag(T_RPL, 2)}) plant.clear(m);
  };
  for (uint64_t seed : kvmut::seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    kvmut::Rng rng(seed);
    const int rounds = kvmut::rounds(150);
    for (int round = 0; round < rounds; round++) {
      const Good& g = good[rng.below(good.size())];
      kvmut::Bytes body = g.body;
      int n = 1 + int(rng.below(3));
      for (int i = 0; i < n; i++) kvmut::mutate_once(body, rng, 4096);
      if (rng.chance(5)) body.clear();
      int kind = rng.chance(30) ? int(rng.below(16)) : g.kind;
      int station = rng.chance(20) ? int(rng.byte()) : g.station;
      uint16_t bits = rng.chance(20) ? uint16_t(rng.below(16) << 4) : 0;
      uint32_t user2 = rng.chance(20) ? (rng.chance(50) ? tags[rng.below(8)] : kvmut::edge_number(rng)) : g.user2;
      // About 80% keep kMine, 12% get a listed mailbox and 8% an edge number.
      uint32_t src = rng.chance(20) ? (rng.chance(60) ? replies[rng.below(6)] : kvmut::edge_number(rng)) : kMine;
      std::vector<uint8_t> b(body.begin(), body.end());
      MBXMSG m{};
      // The message points into b, which therefore has to live until the write returns.
      m.body = b.empty() ? nullptr : b.data();
      m.size = m.len = uint16_t(b.size());
      m.SrcTag = src;
      // Station 9 with bits 0x40 and kind 2 gives 0x0942.
      m.Type = uint16_t(station << 8 | bits | kind);
      m.User2 = user2;
      m.User1 = uint16_t(rng.next());
      ASSERT_EQ(kv_write_mbx(plant.me(), kReq, &m), 0);
      if (rng.chance(5)) kvkit::write_int(plant.me(), tags[rng.below(3)], int(rng.below(3)));
      if (round % 25 == 24) {
        // Draining comes first, so that answers to waiting requests are cleared too and do not
        // pile up.
        ASSERT_TRUE(plant.drained()) << "round " << round << "\n" << p.output();
        clear_replies();
      }
    }
    ASSERT_TRUE(plant.drained()) << p.output();
    clear_replies();
    // A good definition and a good read afterwards: answered.
    ASSERT_EQ(plant.send(DS_DESCRIPTION, kStation, kWordsCtl, good[6].body), 0);
    ASSERT_EQ(plant.send(DS_READ, kStation, kWordsCtl, good[1].body), 0);
    Msg a = plant.recv(kWordsRpl);
    EXPECT_EQ(a.kind(), DS_READ_ANSWER) << p.output();
    // The head takes 8 bytes and 8 words take 16. The definition sent first matters, as a damaged
    // one may have changed the template.
    EXPECT_EQ(a.h.len, 24);
    clear_replies();
  }
  EXPECT_EQ(plant.status(), 1);
  kvkit::Program stop;
  ASSERT_TRUE(stop.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", plant.name(), "U1", "DSDRV", "1"}));
  EXPECT_EQ(stop.wait_exit(20000), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  // Checked after the exit, so that reports written while stopping are included.
  EXPECT_TRUE(kvkit::sanitizer_clean(p.output())) << p.output();
}

}  // namespace mutate_test
