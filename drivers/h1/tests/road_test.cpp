// The data-set road through a live driver (dsdrvtask with a stub device): describe, read, write
// (whole and partial), the control-tag trigger, kinds that are refused or not answered, error
// answers 9/11/13 with 61 and 62, foreign stations, received messages too large or too short,
// define, the start-up flush, a station above 255, and a reply mailbox holding too many messages.
#include "ds_fixture.h"

namespace road_test {

using namespace dst;

namespace {

const uint16_t kWords0 = 0x2003;  // word0 of DS_WORDS: size 2, marker 3
const uint16_t kLongs0 = 0x4103;  // DS_LONGS: size 4, swapped bytes

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::vector<uint8_t> with(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The error answer in a mailbox: its kind and code.
std::string error_of(Plant& plant, uint32_t mbx) {
  Msg m = plant.recv(mbx);
  if (!m.ok) return "none";
  DS_HEAD_REC h = m.head();
  if (m.h.len != 12 || ds_elem_size(h.word0) != 2 || h.count != 2) return "bad head";
  return std::to_string(m.kind()) + " " + std::to_string(m.word(0));
}

}  // namespace

TEST(DatasetRoad, EveryKindOfRequest) {
  Plant plant;
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p));
  ASSERT_TRUE(plant.running()) << p.output();
  EXPECT_NE(p.output().find("NOT REGISTERED NOT_IN_OBJ"), std::string::npos) << p.output();

  // Describe: the head of the template, the name as data, length name + 8.
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kWordsCtl, request(0x3, 0, 0, 0)), 0);
  Msg d = plant.recv(kWordsRpl);
  ASSERT_TRUE(d.ok) << p.output();
  EXPECT_EQ(d.kind(), DS_DESCRIPTION);
  EXPECT_EQ(d.h.len, 16);
  EXPECT_EQ(std::string(d.body.begin() + 8, d.body.end()), "DS_WORDS");
  EXPECT_EQ(d.head().count, 8);
  EXPECT_EQ(d.head().start, 100);
  EXPECT_EQ(d.head().word0, kWords0);
  EXPECT_EQ(d.h.Type >> 8, kStation);
  EXPECT_EQ(d.h.User1, 0x7700 | kStation);
  EXPECT_EQ(d.h.SrcTag, KV_NOTAG);
  EXPECT_EQ(d.h.User2, kWordsCtl);

  // A read answers with the data set's memory.
  auto read_words = [&] {
    EXPECT_EQ(plant.send(DS_READ, kStation, kWordsCtl, request(kWords0, 8, 100, DS_CODE_WHOLE)), 0);
    Msg m = plant.recv(kWordsRpl);
    EXPECT_EQ(m.kind(), DS_READ_ANSWER);
    EXPECT_EQ(m.h.len, 24);
    return m.body.size() == 24 ? std::vector<uint8_t>(m.body.begin() + 8, m.body.end()) : std::vector<uint8_t>{};
  };
  std::vector<uint8_t> mem = read_words();
  EXPECT_EQ(mem, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  // A whole write is kept; a partial one (bit 5 of word 101, from the top) is merged.
  ASSERT_EQ(plant.send(DS_WRITE, kStation, kWordsCtl, request(kWords0, 2, 102, DS_CODE_WHOLE, {0xAA, 0xBB, 0xCC, 0xDD})), 0);
  Msg w = plant.recv(kWordsRpl);
  EXPECT_EQ(w.kind(), DS_WRITE_ANSWER);
  EXPECT_EQ(w.h.len, 8);
  ASSERT_EQ(plant.send(DS_WRITE, kStation, kWordsCtl, request(kWords0, 1, 101, 0x105, {1, 0})), 0);
  EXPECT_EQ(plant.recv(kWordsRpl).kind(), DS_WRITE_ANSWER);
  mem = read_words();
  EXPECT_EQ(mem, (std::vector<uint8_t>{0, 1, 2, 7, 0xAA, 0xBB, 0xCC, 0xDD, 8, 9, 10, 11, 12, 13, 14, 15}));

  // The control tag: 1 reads the data set into its reply mailbox, 0 does nothing (the describe
  // after it is the next answer).
  ASSERT_EQ(kvkit::write_int(plant.me(), kWordsCtl, 1), 0);
  Msg t = plant.recv(kWordsRpl);
  EXPECT_EQ(t.kind(), DS_READ_ANSWER);
  EXPECT_EQ(t.head().code, DS_CODE_WHOLE);
  EXPECT_EQ(t.h.len, 24);
  ASSERT_EQ(kvkit::write_int(plant.me(), kWordsCtl, 0), 0);
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kWordsCtl, request(0x3, 0, 0, 0)), 0);
  EXPECT_EQ(plant.recv(kWordsRpl).kind(), DS_DESCRIPTION);

  // Kinds 6, 8, 10, 12 and 14 are taken out with 50; kinds the driver sends itself are taken by
  // the handler without an answer.
  for (int k : {6, 8, 10, 12, 14, 3, 5, 7, 9, 15}) ASSERT_EQ(plant.send(k, kStation, kWordsCtl, request(kWords0, 1, 100, DS_CODE_WHOLE)), 0);
  EXPECT_TRUE(plant.drained()) << p.output();
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kWordsCtl, request(0x3, 0, 0, 0)), 0);
  EXPECT_EQ(plant.recv(kWordsRpl).kind(), DS_DESCRIPTION);
  EXPECT_EQ(plant.count(kWordsRpl), 0);
  EXPECT_EQ(plant.count(kMine), 0);
  EXPECT_EQ(occurrences(p.output(), "WAIT 50\n"), 5u) << p.output();

  // No data set for the tag: 9, 11 and 13 with 62 to the requester's own mailbox.
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kOtherCtl, request(0x3, 0, 0, 0)), 0);
  EXPECT_EQ(error_of(plant, kMine), "9 62");
  ASSERT_EQ(plant.send(DS_READ, kStation, kOtherCtl, request(kWords0, 1, 100, DS_CODE_WHOLE)), 0);
  EXPECT_EQ(error_of(plant, kMine), "11 62");
  ASSERT_EQ(plant.send(DS_WRITE, kStation, kOtherCtl, request(kWords0, 1, 100, DS_CODE_WHOLE, {1, 2})), 0);
  EXPECT_EQ(error_of(plant, kMine), "13 62");

  // A foreign station names the data set by a tag name of object.ct (no terminator needed);
  // an unknown name is 61. Its later requests under its own tag find the data set.
  const uint32_t foreign = tag(T_CTRL, 7);  // a tag here too: an answer must name a known tag
  ASSERT_EQ(plant.send(DS_DESCRIBE, 9, foreign, with(request(0x3, 0, 0, 0), text("NOSUCH"))), 0);
  EXPECT_EQ(error_of(plant, kMine), "9 61");
  ASSERT_EQ(plant.send(DS_DESCRIBE, 9, foreign, with(request(0x3, 0, 0, 0), text("DS_WORDS"))), 0);
  Msg fd = plant.recv(kWordsRpl);
  EXPECT_EQ(fd.kind(), DS_DESCRIPTION);
  EXPECT_EQ(fd.h.User2, kWordsCtl);
  ASSERT_EQ(plant.send(DS_READ, 9, foreign, request(kWords0, 8, 100, DS_CODE_WHOLE)), 0);
  Msg fr = plant.recv(kWordsRpl);
  EXPECT_EQ(fr.kind(), DS_READ_ANSWER);
  EXPECT_EQ(fr.h.User2, kWordsCtl);
  ASSERT_EQ(plant.send(DS_READ, 10, foreign, request(kWords0, 8, 100, DS_CODE_WHOLE)), 0);
  EXPECT_EQ(error_of(plant, kMine), "11 62");

  // Received messages that do not fit: too large for the driver's buffer (37), shorter than the
  // head or than the data the head announces (53). Each is taken out and answered.
  ASSERT_EQ(plant.send(DS_READ, kStation, kWordsCtl, std::vector<uint8_t>(2000, 3)), 0);
  EXPECT_EQ(error_of(plant, kWordsRpl), "11 37");
  ASSERT_EQ(plant.send(DS_READ, kStation, kWordsCtl, {1, 2, 3, 4}), 0);
  EXPECT_EQ(error_of(plant, kWordsRpl), "11 53");
  ASSERT_EQ(plant.send(DS_WRITE, kStation, kWordsCtl, request(kWords0, 4, 100, DS_CODE_WHOLE, {1, 2})), 0);
  EXPECT_EQ(error_of(plant, kWordsRpl), "13 53");
  EXPECT_TRUE(plant.drained());

  // A head sent big-endian (Type bit 6) is turned before use.
  std::vector<uint8_t> be = request(kWords0, 8, 100, DS_CODE_WHOLE);
  for (size_t i = 0; i < 8; i += 2) std::swap(be[i], be[i + 1]);
  ASSERT_EQ(plant.send(DS_READ, kStation, kWordsCtl, be, kReq, DS_TYPE_SWAP), 0);
  Msg bm = plant.recv(kWordsRpl);
  EXPECT_EQ(bm.kind(), DS_READ_ANSWER);
  EXPECT_EQ(bm.h.Type & DS_TYPE_SWAP, 0);

  // Define: the description received sets the template.
  ASSERT_EQ(plant.send(DS_DESCRIPTION, kStation, kWordsCtl, with(request(kWords0, 4, 104, DS_CODE_WHOLE), text("DS_WORDS"))), 0);
  kvkit::Program* pp = &p;
  EXPECT_TRUE(kvkit::eventually([&] { return pp->output().find("DEFINE DS_WORDS 104 4 2\n") != std::string::npos; }))
      << p.output();
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kWordsCtl, request(0x3, 0, 0, 0)), 0);
  Msg nd = plant.recv(kWordsRpl);
  EXPECT_EQ(nd.head().start, 104);
  EXPECT_EQ(nd.head().count, 4);

  EXPECT_EQ(plant.count(kMine), 0);
  kvkit::Program stop;
  ASSERT_TRUE(stop.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", plant.name(), "U1", "DSDRV", "1"}));
  EXPECT_EQ(stop.wait_exit(20000), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_TRUE(kvkit::sanitizer_clean(p.output())) << p.output();
}

TEST(DatasetRoad, StartUpFlushAndStationRange) {
  Plant plant;
  // Requests left from before the start go, a describe request stays and is answered.
  for (int k : {int(DS_READ), int(DS_WRITE), 8, int(DS_DESCRIBE), int(DS_READ)})
    ASSERT_EQ(plant.send(k, kStation, kWordsCtl, request(kWords0, 1, 100, DS_CODE_WHOLE, {0, 0})), 0);
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p));
  ASSERT_TRUE(plant.running()) << p.output();
  Msg d = plant.recv(kWordsRpl);
  EXPECT_EQ(d.kind(), DS_DESCRIPTION);
  EXPECT_TRUE(plant.drained());
  ASSERT_EQ(plant.send(DS_READ, kStation, kWordsCtl, request(kWords0, 8, 100, DS_CODE_WHOLE)), 0);
  EXPECT_EQ(plant.recv(kWordsRpl).kind(), DS_READ_ANSWER);
  EXPECT_EQ(plant.count(kWordsRpl), 0);
  EXPECT_EQ(plant.count(kMine), 0);
  kvkit::Program stop;
  ASSERT_TRUE(stop.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", plant.name(), "U1", "DSDRV", "1"}));
  EXPECT_EQ(stop.wait_exit(20000), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();

  // Describe requests alone waiting at the start are answered too.
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kLongsCtl, request(0x3, 0, 0, 0)), 0);
  kvkit::Program again;
  ASSERT_TRUE(plant.start(again));
  Msg d2 = plant.recv(kLongsRpl);
  EXPECT_EQ(d2.kind(), DS_DESCRIPTION) << again.output();
  EXPECT_EQ(std::string(d2.body.begin() + 8, d2.body.end()), "DS_LONGS");
  kvkit::Program stop2;
  ASSERT_TRUE(stop2.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", plant.name(), "U1", "DSDRV", "1"}));
  EXPECT_EQ(stop2.wait_exit(20000), 0);
  EXPECT_EQ(again.wait_exit(20000), 0) << again.output();

  // A station above 255 is refused, never cut to 8 bits.
  kvkit::Program q;
  ASSERT_TRUE(plant.start(q, "-LS261 -d1"));
  EXPECT_EQ(q.wait_exit(20000), 1) << q.output();
  EXPECT_EQ(plant.status_text(), "DATASET_INIT 56");
}

TEST(DatasetRoad, ReplyMailboxWithTooManyMessages) {
  Plant plant;
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p));
  ASSERT_TRUE(plant.running()) << p.output();
  MBXMSG m{};
  for (int i = 0; i < DS_MAX_WAITING + 1; i++) ASSERT_EQ(kv_write_mbx(plant.me(), kLongsRpl, &m), 0) << i;
  // Every answer of the data set fails with 69: read, write, describe, the trigger.
  ASSERT_EQ(plant.send(DS_READ, kStation, kLongsCtl, request(kLongs0, 4, 0, DS_CODE_WHOLE)), 0);
  ASSERT_EQ(plant.send(DS_WRITE, kStation, kLongsCtl, request(kLongs0, 1, 0, DS_CODE_WHOLE, {1, 2, 3, 4})), 0);
  ASSERT_EQ(plant.send(DS_DESCRIBE, kStation, kLongsCtl, request(0x3, 0, 0, 0)), 0);
  EXPECT_TRUE(plant.drained());
  ASSERT_EQ(kvkit::write_int(plant.me(), kLongsCtl, 1), 0);
  kvkit::Program* pp = &p;
  auto has = [&](const std::string& s) {
    return kvkit::eventually([&] { return pp->output().find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("REQ DS_LONGS 2 0 69\n")) << p.output();
  EXPECT_TRUE(has("REQ DS_LONGS 4 0 69\n")) << p.output();
  EXPECT_TRUE(has("WAIT 69\n")) << p.output();
  EXPECT_TRUE(has("REQ DS_LONGS 2 1 69\n")) << p.output();
  EXPECT_EQ(plant.count(kLongsRpl), DS_MAX_WAITING + 1);
  // With 25000 waiting the answer goes in.
  MBXMSG x{};
  ASSERT_EQ(kv_read_mbx(plant.me(), kLongsRpl, &x, 0), 0);
  ASSERT_EQ(plant.send(DS_READ, kStation, kLongsCtl, request(kLongs0, 4, 0, DS_CODE_WHOLE)), 0);
  EXPECT_TRUE(kvkit::eventually([&] { return plant.count(kLongsRpl) == DS_MAX_WAITING + 1; }));
  EXPECT_TRUE(has("REQ DS_LONGS 2 0 0\n")) << p.output();
  plant.clear(kLongsRpl);
  kvkit::Program stop;
  ASSERT_TRUE(stop.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", plant.name(), "U1", "DSDRV", "1"}));
  EXPECT_EQ(stop.wait_exit(20000), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace road_test
