// The driver under faults, as a process against pelkstn: a station killed and started again, one
// station silent while another keeps answering, a reply that comes after its time-out, duplicate
// replies, and damaged replies and unsolicited frames (seeded, bounded) after which it still
// serves. The station status tags and the driver's own tags are checked on the way.
#include <set>

#include "dravik.h"
#include "kvmutate.h"
#include "pelkdiag.h"
#include "road_fixture.h"

namespace fault_test {

namespace {

using namespace drvt;
using pelkb::OBJ_WORD;

class DravikFault : public Road {
 protected:
  // A read table of one word: trigger, done tag, its row's tag and station memory.
  void read_table(const std::string& three, uint32_t trig, uint32_t done, const pelkb::Addr& a, uint16_t lsta,
                  uint8_t drop, uint32_t t, uint16_t mem, uint16_t timeout_s) {
    pelkb::Dct r;
    r.read_trigger = trig;
    r.read_done = done;
    r.rows.push_back({lsta, KV_ANALOG, {t}, pelkb::read_template(a, drop, mem, {{OBJ_WORD}}, timeout_s).bytes()});
    table('R', three, r);
  }
  // Fires a table and waits for its done tag.
  bool read_once(uint32_t trig, uint32_t done, int ms = 10000) {
    kvkit::write_int(k.me, done, 0);
    fire(trig);
    return until([&] { return num(done) == 1; }, ms);
  }
  void one_socket() {
    c.tables[0].first = 16;
    c.tables[0].last = 16;
  }
};

TEST_F(DravikFault, StationKilledAndStartedAgain) {
  read_table("one", tag(T_DG, 0), tag(T_DG, 1), kA, 1, 1, tag(T_AN, 4), 200, 20);
  ASSERT_NO_FATAL_FAILURE(start());
  set(kA, 200, "u16", "11");
  ASSERT_TRUE(read_once(tag(T_DG, 0), tag(T_DG, 1)));
  EXPECT_EQ(num(tag(T_AN, 4)), 11);
  EXPECT_EQ(num(tag(T_STAT, 2)), 0);
  stn.kill();
  // Its port unreachable: SEND_DEAD, station status 1; the task itself keeps running.
  EXPECT_TRUE(until([&] { return read_once(tag(T_DG, 0), tag(T_DG, 1), 2000) && num(tag(T_STAT, 2)) == 1; }));
  EXPECT_TRUE(until([&] { return k.errtext() == lsta("SEND_DEAD", 1); })) << k.errtext();
  EXPECT_TRUE(until([&] { return k.status() == 1 && k.text() == key_text("RUNNING"); }));
  ASSERT_NO_FATAL_FAILURE(start_station());
  set(kA, 200, "u16", "22");
  EXPECT_TRUE(until([&] {
    return read_once(tag(T_DG, 0), tag(T_DG, 1), 2000) && num(tag(T_STAT, 2)) == 0 && num(tag(T_AN, 4)) == 22;
  }));
}

TEST_F(DravikFault, SilentStationDoesNotHoldTheOther) {
  read_table("sta", tag(T_DG, 0), tag(T_DG, 1), kA, 1, 1, tag(T_AN, 4), 200, 300);
  read_table("stb", tag(T_DG, 2), tag(T_DG, 3), kB, 2, 2, tag(T_AN, 5), 10, 300);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(cmd("silent " + kA.text() + " on"), "OK");
  for (int i = 1; i <= 8; i++) {
    SCOPED_TRACE(i);
    fire(tag(T_DG, 0));
    set(kB, 10, "u16", std::to_string(i));
    ASSERT_TRUE(read_once(tag(T_DG, 2), tag(T_DG, 3), 2000));
    EXPECT_EQ(num(tag(T_AN, 5)), i);
  }
  EXPECT_EQ(num(tag(T_STAT, 3)), 0);
  // Station A's request times out after its three (short) seconds.
  EXPECT_TRUE(until([&] { return num(tag(T_STAT, 2)) == 3; }));
}

TEST_F(DravikFault, LateReplyIsNotTheAnswerToTheNextRequest) {
  one_socket();  // the late reply comes back to the socket of the next request
  read_table("one", tag(T_DG, 0), tag(T_DG, 1), kA, 1, 1, tag(T_AN, 4), 200, 20);
  ASSERT_NO_FATAL_FAILURE(start());
  std::set<int> seen;
  auto watch = [&] {
    seen.insert(num(tag(T_AN, 4)));
    return true;
  };
  set(kA, 200, "u16", "111");
  // Ten times its time-out: a driver held off the processor for a while still finds it late.
  ASSERT_EQ(cmd("late " + kA.text() + " 2000"), "OK");
  ASSERT_TRUE(read_once(tag(T_DG, 0), tag(T_DG, 1)));
  EXPECT_EQ(num(tag(T_STAT, 2)), 3);
  EXPECT_EQ(k.errtext(), lsta("SEND_TIMEOUT", 1));
  set(kA, 200, "u16", "222");
  ASSERT_TRUE(read_once(tag(T_DG, 0), tag(T_DG, 1)));
  EXPECT_EQ(num(tag(T_AN, 4)), 222);
  // The late answer has gone out by now; it never shows.
  ASSERT_TRUE(until([&] { return stat(kA, "tx") >= 2; }));
  until([&] { return watch() && false; }, 300);
  EXPECT_EQ(seen.count(111), 0u);
  EXPECT_EQ(num(tag(T_AN, 4)), 222);
  EXPECT_EQ(num(tag(T_STAT, 2)), 0);
}

TEST_F(DravikFault, DuplicateRepliesAreTakenOnce) {
  one_socket();
  read_table("one", tag(T_DG, 0), tag(T_DG, 1), kA, 1, 1, tag(T_AN, 4), 200, 20);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(cmd("dup " + kA.text() + " 5"), "OK");
  kvkit::write_text(k.me, tag(T_TEXT, 1), "");
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    set(kA, 200, "u16", std::to_string(i * 3));
    ASSERT_TRUE(read_once(tag(T_DG, 0), tag(T_DG, 1)));
    EXPECT_EQ(num(tag(T_AN, 4)), i * 3);
  }
  EXPECT_GE(stat(kA, "tx"), 10);
  EXPECT_EQ(k.errtext(), "");
  EXPECT_EQ(num(tag(T_STAT, 2)), 0);
}

// A diagnostic message reply with its four texts.
Bytes good_diag() {
  diag_reply_msg m{};
  m.Resp = DIAG_RESP_MSG;
  m.ObjTyp = 2;
  m.Elem = 1;
  m.Result = DIAG_RESULT_NEW;
  m.ErrID = 44;
  uint8_t b[DIAG_BODY_SIZE];
  std::memcpy(b, &m, DIAG_FIXED_SIZE);
  size_t len = DIAG_FIXED_SIZE;
  for (const char* t : {"comment", "instance", "file.c", "P1"}) diag_reply_add_text(b, DIAG_REPLY_MAX, &len, t, strlen(t));
  return Bytes(b, b + len);
}

TEST_F(DravikFault, DamagedRepliesAndUnsolicitedFrames) {
  unsol = true;
  read_table("one", tag(T_DG, 0), tag(T_DG, 1), kA, 1, 1, tag(T_AN, 4), 200, 20);
  pelkb::Dct t, lon, u;
  t.read_trigger = tag(T_DG, 7);
  t.read_done = tag(T_DG, 5);
  t.rows.push_back({1, KV_MESSAGE, {tag(T_DTXT, 0)}, pelkb::diag_read_template(kA, 1, 20).bytes()});
  lon.write_trigger = tag(T_AN, 15);
  lon.rows.push_back({1, KV_LONG, {tag(T_LG, 0)}, pelkb::session_template(kA, 1, false, 20).bytes()});
  u.write_mode = 2;
  u.rows.push_back({1, KV_MESSAGE, {tag(T_TEXT, 5)}, pelkb::unsol_template(kA, 0).bytes()});
  table('R', "dgt", t);
  table('W', "lon", lon);
  table('U', "uns", u);
  ASSERT_NO_FATAL_FAILURE(start({"7"}, {{"DRAVIKSLP", "1"}}));  // no pause: many rounds
  const Bytes diag = good_diag(), frame = {0xFC, 0x00, 'A', 'B', 'C'};
  int rounds = kvmut::rounds(6), served = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    fire(tag(T_AN, 15));  // (again) a session, so that the station answers the queued frames
    ASSERT_EQ(cmd("garbage " + kA.text() + " 1"), "OK");
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      Bytes d = kvmut::mutated(diag, rng, 4, DIAG_REPLY_MAX);
      if (!d.empty()) {
        ASSERT_EQ(cmd("diagraw " + kA.text() + " " + hex(d)), "OK");
      }
      Bytes f = kvmut::mutated(frame, rng, 4, 250);
      if (!f.empty()) {
        ASSERT_EQ(cmd("unsol " + kA.text() + " " + hex(f)), "OK");
      }
      ASSERT_TRUE(read_once(tag(T_DG, 7), tag(T_DG, 5)));
      // Still serving: a plain read brings its value.
      set(kA, 200, "u16", std::to_string(1000 + round));
      ASSERT_TRUE(until([&] { return read_once(tag(T_DG, 0), tag(T_DG, 1), 2000) && num(tag(T_AN, 4)) == 1000 + round; }));
      served++;
    }
  }
  EXPECT_EQ(served, rounds * int(kvmut::seeds().size()));
  EXPECT_TRUE(kvkit::sanitizer_clean(drv->out())) << drv->out();
}

}  // namespace

}  // namespace fault_test
