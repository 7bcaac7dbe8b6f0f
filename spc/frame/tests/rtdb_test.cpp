// Tag access on the kernel, from a task of the test process with a peer task beside it: the
// conversions over the five kinds with their clamps, the write options, TAG_REF local values and
// modes, values named by the text of a message tag through ct/object.ct, and the mailbox drain.
#include <cmath>
#include <limits>

#include "spckit.h"

namespace rtdb_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const uint32_t DIG = tag(T_DIG, 0), ANA = tag(T_ANA, 0), FLT = tag(T_FLT, 0), MSG = tag(T_MSG, 0),
               LNG = tag(T_LNG, 0), MBX = tag(T_MBX, 0);

class Rtdb : public ::testing::Test {
 protected:
  Plant p;
  SpcTask t{p};
  TASK_REC* task() { return t.get(); }
  // What the trace file says so far (the trace is opened by the test that reads it).
  std::string trace() { return p.trace("sd"); }
};

}  // namespace

TEST_F(Rtdb, WriteDoubleByKind) {
  ASSERT_TRUE(p.ok());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    int dig, ana;
    int32_t lng;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {3.7, 3, 3, 3, "3.7"},
      {-3.7, -3, -3, -3, "-3.7"},
      {1234.5, 1234, 1234, 1234, "1234.5"},
      {0.1, 0, 0, 0, "0.1"},
      {1e6, 32767, 32767, 1000000, "1000000"},
      {-1e6, -32768, -32768, -1000000, "-1000000"},
      {1e12, 32767, 32767, INT32_MAX, "1e+12"},
      {-1e12, -32768, -32768, INT32_MIN, "-1e+12"},
      {nan, 0, 0, 0, "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    for (uint32_t tg : {DIG, ANA, FLT, MSG, LNG}) EXPECT_EQ(rtdb_write_dbl(task(), &tg, c.v, 0, 11004), 0);
    EXPECT_EQ(p.read_int(DIG), c.dig != 0 ? 1 : 0);  // the kernel keeps a digital tag 0 or 1
    EXPECT_EQ(p.read_int(ANA), c.ana);
    EXPECT_EQ(p.read_int(LNG), c.lng);
    if (!std::isnan(c.v)) {
      EXPECT_EQ(p.read_dbl(FLT), c.v);
    }
    EXPECT_EQ(p.read_text(MSG), c.msg);
  }
}

TEST_F(Rtdb, WriteTextByKind) {
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* text;
    int dig, ana;
    int32_t lng;
    double flt;
  };
  const std::vector<Case> cases = {
      {"1e3", 1000, 1, 1, 1000},  // decimal conversion for digital and float, integer for analog and long
      {"-7.9", -7, -7, -7, -7.9},
      {"", 0, 0, 0, 0},
      {"abc", 0, 0, 0, 0},
      {"99999999999", 32767, 32767, INT32_MAX, 99999999999.0},
      {"-99999999999", -32768, -32768, INT32_MIN, -99999999999.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (uint32_t tg : {DIG, ANA, FLT, MSG, LNG}) EXPECT_EQ(rtdb_write_text(task(), &tg, c.text, 0, 11004), 0);
    EXPECT_EQ(p.read_int(DIG), c.dig != 0 ? 1 : 0);  // the kernel keeps a digital tag 0 or 1
    EXPECT_EQ(p.read_int(ANA), c.ana);
    EXPECT_EQ(p.read_int(LNG), c.lng);
    EXPECT_EQ(p.read_dbl(FLT), c.flt);
    EXPECT_EQ(p.read_text(MSG), c.text);
  }
  EXPECT_EQ(rtdb_write_text(task(), &MSG, nullptr, 0, 11004), 0);  // null is the empty text
  EXPECT_EQ(p.read_text(MSG), "");
}

TEST_F(Rtdb, ReadByKind) {
  ASSERT_TRUE(p.ok());
  p.write_int(DIG, 1);
  p.write_int(ANA, 300);
  p.write_dbl(FLT, 2.25);
  p.write_text(MSG, "12.5 and more");
  p.write_int(LNG, 40000);
  struct Case {
    uint32_t tag;
    double dbl;
    const char* text;
    int16_t shrt;
  };
  const std::vector<Case> cases = {{DIG, 1, "1", 1},
                                   {ANA, 300, "300", 300},
                                   {FLT, 2.25, "2.25", 2},
                                   {MSG, 12.5, "12.5 and more", 12},
                                   {LNG, 40000, "40000", 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double d = -1;
    EXPECT_EQ(rtdb_read_dbl(task(), &c.tag, 11004, &d), 0);
    EXPECT_EQ(d, c.dbl);
    char buf[81];
    EXPECT_EQ(rtdb_read_text(task(), &c.tag, 11004, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text);
    int16_t s = 0;
    EXPECT_EQ(rtdb_read_short(task(), &c.tag, 11004, &s), 0);
    EXPECT_EQ(s, c.shrt);
  }
  // A text cut to the caller's buffer; a size of 0 gives 0 after the tag check.
  char small[5];
  EXPECT_EQ(rtdb_read_text(task(), &MSG, 11004, small, sizeof small), 0);
  EXPECT_STREQ(small, "12.5");
  EXPECT_EQ(rtdb_read_text(task(), &MSG, 11004, small, 0), 0);
  // Below -32768 a 16-bit target stays at -32768.
  p.write_int(LNG, -40000);
  int16_t s = 0;
  EXPECT_EQ(rtdb_read_short(task(), &LNG, 11004, &s), 0);
  EXPECT_EQ(s, -32768);
  p.write_dbl(FLT, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(rtdb_read_short(task(), &FLT, 11004, &s), 0);
  EXPECT_EQ(s, 0);
}

TEST_F(Rtdb, FailuresAndTheirReports) {
  ASSERT_TRUE(p.ok());
  spc_trace_open(task(), 4);
  uint32_t none = RTDB_UNBOUND;
  double d = 5;
  char buf[20] = "x";
  EXPECT_EQ(rtdb_read_dbl(task(), &none, 11017, &d), -1);  // reported at level 4
  EXPECT_EQ(d, 0);
  EXPECT_EQ(rtdb_read_text(task(), &none, 11026, buf, sizeof buf), -1);  // only at level 10
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(rtdb_read_dbl(task(), &MBX, 11013, &d), -1);  // only at level 10
  EXPECT_EQ(rtdb_read_text(task(), &MBX, 11073, buf, sizeof buf), -1);  // at level 4
  EXPECT_EQ(rtdb_write_dbl(task(), &none, 1, RTDB_QUIET, 11075), -1);    // silent
  EXPECT_EQ(rtdb_write_text(task(), &none, "1", 0, 11074), -1);
  EXPECT_EQ(rtdb_write_dbl(task(), &MBX, 1, RTDB_QUIET, 11086), -1);     // a kind that cannot be written
  // A failing kernel write is reported whatever the options: here the task id is not ours.
  TASK_REC other = *task();
  other.task = int16_t(other.task ^ 0x10);
  EXPECT_EQ(rtdb_write_dbl(&other, &DIG, 1, RTDB_QUIET, 11024), -1);
  uint32_t big = 40000;
  EXPECT_EQ(p.write_int(LNG, int(big)), 0);
  int16_t s = 0;
  EXPECT_EQ(rtdb_read_short(task(), &LNG, 11088, &s), 0);
  EXPECT_EQ(s, 32767);
  // Null arguments.
  EXPECT_EQ(rtdb_read_dbl(nullptr, &DIG, 11004, &d), -1);
  EXPECT_EQ(rtdb_read_dbl(task(), &DIG, 11004, nullptr), -1);
  EXPECT_EQ(rtdb_write_dbl(task(), nullptr, 1, 0, 11004), -1);
  spc_trace_close();
  std::string tr = trace();
  EXPECT_TRUE(has(tr, "WARN:\t\tLCL: no tag")) << tr;
  EXPECT_FALSE(has(tr, "UCL:")) << tr;
  EXPECT_FALSE(has(tr, "Centre Line:")) << tr;
  EXPECT_TRUE(has(tr, "WARN:\t\tLSL: no tag")) << tr;
  EXPECT_FALSE(has(tr, "USL:")) << tr;
  EXPECT_TRUE(has(tr, "WARN:\t\tNominal: no tag")) << tr;
  EXPECT_TRUE(has(tr, "WARN:\t\tPoints: no tag")) << tr;
  EXPECT_TRUE(has(tr, "WARN:\t\tSubgroup Size: the tag cannot be written")) << tr;
  EXPECT_TRUE(has(tr, "WARN:\t\tLocation: the value is above 32767")) << tr;
}

// Option 8 clears the task's own pending change of the tag (a peer's earlier write) and leaves the
// peer's flag set; without it the task's own flag stays. Option 4 flags the peer for an unchanged value.
TEST_F(Rtdb, LockedAndForcedWrites) {
  ASSERT_TRUE(p.ok());
  auto own_pending = [&](uint32_t tg) {
    uint16_t f = 0;
    kv_test_chng(p.peer(), t.id(), &tg, 1, &f);
    return f;
  };
  auto peer_pending = [&](uint32_t tg) {
    uint16_t f = 0;
    kv_test_chng(t.id(), p.peer(), &tg, 1, &f);
    return f;
  };
  for (uint32_t tg : {DIG, ANA, FLT, MSG, LNG}) {
    SCOPED_TRACE(tg);
    // Values 0 and 1 alternate, so that every kind (digital too) sees a change.
    ASSERT_EQ(tg == MSG ? p.write_text(tg, "1") : p.write_int(tg, 1), 0);
    EXPECT_EQ(own_pending(tg), 1);
    EXPECT_EQ(rtdb_write_dbl(task(), &tg, 0, 0, 11004), 0);
    EXPECT_EQ(own_pending(tg), 1);  // a plain write leaves it
    EXPECT_EQ(peer_pending(tg), 1);
    kv_clear_chng(p.peer(), &tg, 1);
    EXPECT_EQ(rtdb_write_dbl(task(), &tg, 1, RTDB_LOCKED, 11004), 0);
    EXPECT_EQ(own_pending(tg), 0);
    EXPECT_EQ(peer_pending(tg), 1);
    kv_clear_chng(p.peer(), &tg, 1);
    EXPECT_EQ(rtdb_write_dbl(task(), &tg, 1, RTDB_LOCKED, 11004), 0);
    EXPECT_EQ(peer_pending(tg), 0);  // unchanged: no change for the peer
    EXPECT_EQ(rtdb_write_text(task(), &tg, "1", RTDB_FORCED | RTDB_LOCKED, 11004), 0);
    EXPECT_EQ(peer_pending(tg), 1);
    kv_clear_chng(p.peer(), &tg, 1);
  }
}

TEST_F(Rtdb, LocalValuesAndModes) {
  ASSERT_TRUE(p.ok());
  int16_t i16 = 0;
  double dbl = 0;
  int32_t i32 = 0;
  char text[11] = "";
  TAG_REF r16, rd, r32, rt;
  rtdb_init_ref(&r16, &i16, KV_ANALOG, 0, 11013);
  rtdb_init_ref(&rd, &dbl, KV_FLOAT, 0, 12000);
  rtdb_init_ref(&r32, &i32, KV_LONG, 0, 11001);
  rtdb_init_ref(&rt, text, KV_MESSAGE, 10, 11499);
  EXPECT_EQ(r16.tag, RTDB_UNBOUND);
  EXPECT_EQ(r16.name, 11013);
  EXPECT_EQ(rd.name, 11001);  // outside the range
  EXPECT_EQ(rt.name, 11499);

  rtdb_set_local_dbl(&rt, 2.5);
  EXPECT_STREQ(text, "2.500000  ");
  rtdb_set_local_dbl(&rt, 123456789.0);
  EXPECT_STREQ(text, "123456789.");  // cut to the length
  rtdb_set_local_text(&rt, "a text that is too long");
  EXPECT_STREQ(text, "a text tha");
  rtdb_set_local_text(&r16, "77.9");
  EXPECT_EQ(i16, 77);
  rtdb_set_local_dbl(&r16, 1e9);
  EXPECT_EQ(i16, 32767);
  rtdb_set_local_dbl(&r32, -1e12);
  EXPECT_EQ(i32, INT32_MIN);
  TAG_REF nothing;
  rtdb_init_ref(&nothing, nullptr, KV_MESSAGE, 10, 11001);
  rtdb_set_local_text(&nothing, "left alone");
  KV_VALUE raw;
  rtdb_local_raw(&nothing, &raw);
  EXPECT_EQ(raw.l, 0);
  rtdb_local_raw(&rt, &raw);
  EXPECT_EQ(raw.msg.text, text);
  EXPECT_EQ(raw.msg.size, 10);
  EXPECT_EQ(raw.msg.len, 10);

  // Mode 3 without a tag: the local value; modes 1 and 3 with one: the tag.
  double d = 0;
  rtdb_set_local_dbl(&rd, 4.5);
  EXPECT_EQ(rtdb_get_dbl(task(), &rd, RTDB_BOTH, &d), 0);
  EXPECT_EQ(d, 4.5);
  EXPECT_EQ(rtdb_get_dbl(task(), &rd, RTDB_TAG, &d), -1);
  EXPECT_EQ(rtdb_get_dbl(task(), &rd, 7, &d), -1);
  char buf[40];
  EXPECT_EQ(rtdb_get_text(task(), &rd, RTDB_LOCAL, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "4.5");
  rd.tag = FLT;
  p.write_dbl(FLT, 8.25);
  EXPECT_EQ(rtdb_get_dbl(task(), &rd, RTDB_BOTH, &d), 0);
  EXPECT_EQ(d, 8.25);
  EXPECT_EQ(dbl, 4.5);  // a get leaves the local value
  EXPECT_EQ(rtdb_read_ref(task(), &rd), 0);
  EXPECT_EQ(dbl, 8.25);

  // Put: mode 1 the tag, 2 the local value, 3 both; another mode nothing.
  EXPECT_EQ(rtdb_put_dbl(task(), &rd, 1.5, RTDB_TAG, 0), 0);
  EXPECT_EQ(p.read_dbl(FLT), 1.5);
  EXPECT_EQ(dbl, 8.25);
  EXPECT_EQ(rtdb_put_dbl(task(), &rd, 2.5, RTDB_LOCAL, 0), 0);
  EXPECT_EQ(p.read_dbl(FLT), 1.5);
  EXPECT_EQ(dbl, 2.5);
  EXPECT_EQ(rtdb_put_text(task(), &rd, "3.5", RTDB_BOTH, 0), 0);
  EXPECT_EQ(p.read_dbl(FLT), 3.5);
  EXPECT_EQ(dbl, 3.5);
  EXPECT_EQ(rtdb_put_dbl(task(), &rd, 9, 0, 0), 0);
  EXPECT_EQ(dbl, 3.5);

  // Bind: the tag's value, or the default when the tag cannot be read.
  p.write_text(MSG, "from the tag");
  rtdb_bind_text(task(), &rt, &MSG, "default");
  EXPECT_STREQ(text, "from the t");
  rtdb_bind_text(task(), &rt, nullptr, "default");
  EXPECT_EQ(rt.tag, RTDB_UNBOUND);
  EXPECT_STREQ(text, "default");
  rtdb_bind_dbl(task(), &r16, &MBX, 12.7);  // a mailbox cannot be read as a value
  EXPECT_EQ(i16, 12);
  p.write_int(ANA, 99);
  rtdb_bind_dbl(task(), &r16, &ANA, 12.7);
  EXPECT_EQ(i16, 99);
}

// Values named at run time: a message tag holding a tag name from ct/object.ct, or a number.
TEST_F(Rtdb, NamedValues) {
  ASSERT_TRUE(p.ok());
  p.write_objects({{"LEVEL", "", tag(T_FLT, 2)}, {"ARR", "[4]", tag(T_LNG, 3)}, {"PLANT:PUMP.SPEED", "", tag(T_ANA, 5)}});
  uint32_t name_tag = tag(T_MSG, 4);
  TAG_NAMEREF n;
  rtdb_init_nameref(&n, &name_tag, 11004);
  EXPECT_EQ(n.kind, KV_MESSAGE);
  EXPECT_EQ(n.indirect, 1);
  EXPECT_EQ(n.resolved, RTDB_UNBOUND);

  struct Case {
    const char* text;
    uint32_t resolved;  // RTDB_UNBOUND: names no tag
  };
  const std::vector<Case> cases = {{"LEVEL", tag(T_FLT, 2)},
                                   {"ARR[2]", tag(T_LNG, 5)},
                                   {"PLANT:PUMP.SPEED", tag(T_ANA, 5)},
                                   {"ARR[4]", RTDB_UNBOUND},
                                   {"NOSUCH", RTDB_UNBOUND},
                                   {"12.5", RTDB_UNBOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    p.write_text(name_tag, c.text);
    EXPECT_EQ(rtdb_resolve_nameref(task(), &n), c.resolved == RTDB_UNBOUND ? -1 : 0);
    EXPECT_EQ(n.resolved, c.resolved);
    EXPECT_STREQ(n.text, c.text);
    if (c.resolved == RTDB_UNBOUND) {
      EXPECT_EQ(std::string(spc_msg_buffer), std::string(c.text) + " does not name a tag");
    }
  }
  // Through the resolved tag.
  p.write_text(name_tag, "ARR[2]");
  EXPECT_EQ(rtdb_write_named(task(), &n, 41.9, 0), 0);
  EXPECT_EQ(p.read_int(tag(T_LNG, 5)), 41);
  double d = 0;
  p.write_int(tag(T_LNG, 5), 17);
  EXPECT_EQ(rtdb_read_named(task(), &n, &d), 0);
  EXPECT_EQ(d, 17);

  // A number in the message tag: with indirect 0 it is the value, at every read; with indirect 1
  // it is a failure.
  p.write_text(name_tag, "12.5");
  EXPECT_EQ(rtdb_read_named(task(), &n, &d), -1);
  n.indirect = 0;
  p.write_text(name_tag, "13.5");
  EXPECT_EQ(rtdb_read_named(task(), &n, &d), 0);
  EXPECT_EQ(d, 13.5);
  EXPECT_EQ(rtdb_read_named(task(), &n, &d), 0);
  EXPECT_EQ(d, 13.5);
  EXPECT_EQ(rtdb_write_named(task(), &n, 7.25, 0), 0);  // written into the message tag itself
  EXPECT_EQ(p.read_text(name_tag), "7.25");

  // A numeric configured tag: indirect 0 reads it directly, indirect 1 cannot hold a name (5451).
  spc_trace_open(task(), 4);
  TAG_NAMEREF direct;
  rtdb_init_nameref(&direct, &ANA, 11016);
  p.write_int(ANA, 321);
  EXPECT_EQ(rtdb_read_named(task(), &direct, &d), -1);
  EXPECT_EQ(d, 0);
  direct.indirect = 0;
  EXPECT_EQ(rtdb_read_named(task(), &direct, &d), 0);
  EXPECT_EQ(d, 321);
  EXPECT_EQ(rtdb_write_named(task(), &direct, 5, 0), 0);
  EXPECT_EQ(p.read_int(ANA), 5);
  TAG_NAMEREF none;
  rtdb_init_nameref(&none, nullptr, 11016);
  EXPECT_EQ(none.kind, int16_t(RTDB_NOKIND));
  EXPECT_EQ(rtdb_read_named(task(), &none, &d), -1);
  EXPECT_EQ(rtdb_write_named(task(), &none, 1, 0), -1);
  spc_trace_close();
  EXPECT_TRUE(has(trace(), "WARN:\t\t321 does not name a tag")) << trace();

  // No object table: 5450 left for the caller.
  std::filesystem::remove(p.dir() + "/ct/object.ct");
  uint32_t out = 0;
  EXPECT_EQ(rtdb_lookup_name(task(), "LEVEL", &out), -1);
  EXPECT_STREQ(spc_msg_buffer, "Cannot read the object table ct/object.ct");
}

TEST_F(Rtdb, DrainMailbox) {
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 3; i++) {
    char body[16] = "message";
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.size = m.len = sizeof body;
    ASSERT_EQ(kv_write_mbx(p.peer(), MBX, &m), 0);
  }
  uint16_t n = 0;
  ASSERT_EQ(kv_count_mbx(t.id(), MBX, &n), 0);
  EXPECT_EQ(n, 3);
  rtdb_drain_mbx(task(), &MBX);
  EXPECT_EQ(kv_count_mbx(t.id(), MBX, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(kv_mask_signal(t.id(), KV_SIG_TERM, 0), 0);  // allowed again
  // A signal blocked before stays blocked.
  kv_mask_signal(t.id(), KV_SIG_TERM, 1);
  rtdb_drain_mbx(task(), &MBX);
  EXPECT_EQ(kv_mask_signal(t.id(), KV_SIG_TERM, 0), 1);
}

TEST_F(Rtdb, TimeTags) {
  ASSERT_TRUE(p.ok());
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  time_t when = spc_str2time("05/03/07 14:05:09");
  EXPECT_EQ(spc_write_time_tag(task(), &MSG, 11049, when), 0);
  EXPECT_EQ(p.read_text(MSG), "05/03/07 14:05:09");
  EXPECT_EQ(spc_write_time_tag(task(), &LNG, 11049, when), 0);
  int32_t num = 0;
  spc_time2str(when, nullptr, &num);
  EXPECT_EQ(p.read_int(LNG), num);
  EXPECT_EQ(spc_write_time_tag(task(), &MSG, 11049, 0), 0);
  EXPECT_EQ(p.read_text(MSG), "");
  EXPECT_EQ(spc_write_time_tag(task(), &LNG, 11049, -5), 0);
  EXPECT_EQ(p.read_int(LNG), 0);
  uint32_t none = RTDB_UNBOUND;
  EXPECT_EQ(spc_write_time_tag(task(), &none, 11049, when), -1);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace rtdb_test
