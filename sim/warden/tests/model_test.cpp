// The stand-in logger's configuration and alarm model without a kernel: the text form and its
// refusals, and the transitions of the occurrences as one table of steps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "warden.h"

namespace model_test {

namespace {

// Checks the parser that turns configuration text into groups and alarm definitions, and the model
// that keeps occurrences of those alarms. One sample text feeds three of the four tests, so
// changing its limits, groups or alarms shifts their expected values. Each test owns its
// configuration or model, and times are passed in as plain values, so results don't depend on a
// clock. The refusal test parses small faulty texts; the transition test runs ordered steps on one
// model, where each step relies on what the earlier ones left.
const char* kConfig =
    "# plant alarms\n"
    "lan 3\n"
    "period 250\n"
    "asec global 10\n"
    "poll POLL[0]\n"
    "group PLANT ack fg=1,2,3 bg=4,5,-6 third=7,8,9 \"Plant alarms\"\n"
    "group INFO noack \"Information\"\n"
    "alarm 100 tag=LEVEL[0] above=80.5 priority=5 group=PLANT area=TANKS args=LEVEL[0],TEXT[1] \"Level high $VA1$\"\n"
    "alarm 200 tag=DIGI[1] state=1 group=info \"Pump running\"\n"
    "alarm 300 group=PLANT\n";

// The occurrences as "seq:state" words.
std::string states(const WDN_MODEL& m) {
  std::string s;
  // Keeps the order of m.occ and puts a space only between entries, so two occurrences read "2:1
  // 3:3" and an empty model gives "".
  for (const WDN_OCC& o : m.occ) s += (s.empty() ? "" : " ") + std::to_string(o.seq) + ":" + std::to_string(o.state);
  return s;
}

}  // namespace

TEST(WardenConfig, TheTextForm) {
  WDN_CONFIG c;
  std::string err;
  ASSERT_EQ(wdn_parse_config(kConfig, &c, &err), 0) << err;
  EXPECT_EQ(c.lan_id, 3u);
  EXPECT_EQ(c.period_ms, 250);
  EXPECT_EQ(c.asec, "global 10");
  EXPECT_EQ(c.poll, "POLL[0]");
  // The sizes are asserted, not just expected, because the lines below index into the vectors.
  ASSERT_EQ(c.groups.size(), 2u);
  EXPECT_EQ(c.groups[0].message, "Plant alarms");
  EXPECT_EQ(c.groups[0].bg[2], -6);
  EXPECT_EQ(c.groups[0].third[0], 7);
  EXPECT_TRUE(c.groups[0].ack_required);
  EXPECT_FALSE(c.groups[1].ack_required);
  ASSERT_EQ(c.defs.size(), 3u);
  const WDN_DEF& a = c.defs[0];
  EXPECT_EQ(a.aid, 100u);
  EXPECT_EQ(a.cond, WDN_ABOVE);
  EXPECT_DOUBLE_EQ(a.limit, 80.5);
  EXPECT_EQ(a.priority, 5);
  EXPECT_EQ(a.area, "TANKS");
  EXPECT_EQ(a.text, "Level high $VA1$");
  EXPECT_EQ(a.args, (std::vector<std::string>{"LEVEL[0]", "TEXT[1]"}));
  EXPECT_EQ(c.defs[1].cond, WDN_STATE);
  EXPECT_EQ(c.defs[1].group, 1u);  // group names compare without case
  // Alarm 300 names no tag and no condition, which leaves it to be raised by call alone.
  EXPECT_EQ(c.defs[2].cond, WDN_MANUAL);
}

TEST(WardenConfig, RefusalsNameTheLine) {
  const std::string g = "group G\n";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"alarm 1 group=X", "line 1: no group X"},
      {g + "group g", "line 2: group g defined twice"},
      {g + "alarm 0 group=G", "line 2: an alarm needs its AID"},
      {g + "alarm 4294967296 group=G", "line 2: an alarm needs its AID"},
      {g + "alarm 5 group=G\nalarm 5 group=G", "line 3: AID 5 defined twice"},
      {g + "alarm 5 group=G above=3", "line 2: a condition needs tag="},
      {g + "alarm 5 group=G tag=A above=3 below=1", "line 2: an alarm takes one of"},
      {g + "alarm 5 group=G tag=A above=x", "line 2: above= takes a number"},
      {g + "alarm 5 tag=A", "line 2: an alarm needs group="},
      {g + "alarm 5 group=G args=a,b,c,d,e", "line 2: args= takes one to four tags"},
      {g + "alarm 5 group=G \"" + std::string(162, 'x') + "\"", "line 2: alarm text longer than 161"},
      {g + "alarm 5 group=G area=" + std::string(16, 'a'), "line 2: area name longer than 15"},
      {g + "alarm 5 group=G tag=" + std::string(48, 't'), "line 2: tag= takes a tag of 1 to 47"},
      {"group " + std::string(17, 'G'), "line 1: group name longer than 16"},
      {"group G \"" + std::string(40, 'm') + "\"", "line 1: group message longer than 39"},
      {"group G fg=1,2", "line 1: fg= takes three colour numbers"},
      {"group G bg=1,2,3,4", "line 1: bg= takes three colour numbers"},
      {"group G \"open", "line 1: a quote is not closed"},
      {"period 5", "line 1: period takes 10 to 60000"},
      {"lan 256", "line 1: lan takes a node number"},
      {"asec", "line 1: asec takes a tag or global N"},
      {"frobnicate 1", "line 1: unknown setting frobnicate"},
  };
  for (const Case& k : cases) {
    // A fresh configuration per case keeps a group or AID of one text from counting as a duplicate
    // in the next.
    WDN_CONFIG c;
    std::string err;
    EXPECT_EQ(wdn_parse_config(k.text, &c, &err), -1) << k.text;
    // rfind from position 0 matches only at the start, so the wanted text is a prefix and the rest
    // of the message may vary.
    EXPECT_EQ(err.rfind(k.want, 0), 0u) << k.text << " gave: " << err;
  }
}

// The states read as two bits: 2 while the alarm is active, 1 while it is unacknowledged. A raise
// gives 3, an acknowledgement leaves 2, a return leaves 1, and an occurrence with neither bit is
// removed. Alarm 200 also starts at 3, but its group needs no acknowledgement, so its return alone
// removes it.
TEST(WardenModel, Transitions) {
  WDN_MODEL m;
  std::string err;
  ASSERT_EQ(wdn_parse_config(kConfig, &m.cfg, &err), 0) << err;
  enum Op { RAISE, CLEAR, ACK, LOGBOOK, RESET, RETURN, DROP };
  struct Step {
    Op op;
    uint32_t arg;  // AID or SEQ
    std::string text = "";
    int want;
    std::string after;
  } steps[] = {
      {RAISE, 100, "", WDN_OK, "1:3"},
      {RAISE, 100, "", WDN_E_ACTIVE, "1:3"},
      {ACK, 1, "OPER", WDN_OK, "1:2"},
      {ACK, 1, "OPER", WDN_E_STATE, "1:2"},
      {CLEAR, 100, "", WDN_OK, ""},  // acknowledged and returned: gone
      {CLEAR, 100, "", WDN_E_NOTACTIVE, ""},
      {RAISE, 100, "", WDN_OK, "2:3"},
      {CLEAR, 100, "", WDN_OK, "2:1"},
      {RAISE, 100, "", WDN_OK, "2:1 3:3"},  // a new occurrence beside the one that waits
      {ACK, 2, "", WDN_OK, "3:3"},          // returned and acknowledged: gone
      {RAISE, 200, "", WDN_OK, "3:3 4:3"},
      {CLEAR, 200, "", WDN_OK, "3:3"},      // its group needs no acknowledgement
      {LOGBOOK, 3, "first line", WDN_OK, "3:3"},
      {LOGBOOK, 3, "second line", WDN_OK, "3:3"},
      {LOGBOOK, 99, "x", WDN_E_NOSEQ, "3:3"},
      {LOGBOOK, 3, std::string(161, 'x'), WDN_E_ARG, "3:3"},
      {ACK, 3, "NINECHARS", WDN_E_ARG, "3:3"},
      {ACK, 77, "", WDN_E_NOSEQ, "3:3"},
      {RAISE, 999, "", WDN_E_NOAID, "3:3"},
      {RAISE, 300, std::string(46, 'v'), WDN_E_ARG, "3:3"},
      {CLEAR, 999, "", WDN_E_NOAID, "3:3"},
      {RETURN, 3, "", WDN_OK, "3:1"},       // one occurrence returns
      {RETURN, 3, "", WDN_E_NOTACTIVE, "3:1"},
      {RETURN, 77, "", WDN_E_NOSEQ, "3:1"},
      {RAISE, 200, "", WDN_OK, "3:1 5:3"},
      {RETURN, 5, "", WDN_OK, "3:1"},       // no acknowledgement needed: gone
      {DROP, 3, "", WDN_OK, ""},            // ends whatever its state
      {DROP, 3, "", WDN_E_NOSEQ, ""},
      {RESET, 0, "", WDN_OK, ""},
      {RAISE, 300, "v1", WDN_OK, "6:3"},  // numbers go on after a restart
  };
  uint32_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << n << " arg " << s.arg);
    // The time comes from the step's index, so a time in the dump names its step: index 29, the
    // last, gives 1029 seconds and 290 ms.
    WDN_TIME now{1000 + n, uint16_t(10 * n)};
    n++;
    // Taken before the call, so the check below sees the effect of this step alone.
    uint32_t changes = m.changes;
    int rc = WDN_OK;
    switch (s.op) {
      // The step's text becomes the first variable, and an empty text passes no variables at all.
      // The null last argument shows that the caller may decline the sequence number.
      case RAISE: rc = wdn_raise(&m, s.arg, s.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.text}, now, nullptr); break;
      // Goes by AID, whereas RETURN below goes by sequence number and so picks out one occurrence
      // when an AID has two, as after the ninth step.
      case CLEAR: rc = wdn_clear(&m, s.arg, now); break;
      case ACK: rc = wdn_ack(&m, s.arg, s.text, now); break;
      case LOGBOOK: rc = wdn_logbook(&m, s.arg, "OPER", s.text, now); break;
      // Returns nothing, so rc stays WDN_OK and the step must count as a change even though the
      // model is already empty by then.
      case RESET: wdn_reset(&m); break;
      case RETURN: rc = wdn_return(&m, s.arg, now); break;
      case DROP: rc = wdn_drop(&m, s.arg); break;
    }
    EXPECT_EQ(rc, s.want) << wdn_result_text(rc);
    EXPECT_EQ(states(m), s.after);
    EXPECT_EQ(m.changes, changes + (rc == WDN_OK ? 1u : 0u));  // every change counts, a refusal none
  }
  // What the occurrence keeps: Lan ID, times with milliseconds, operator, logbook, variables.
  ASSERT_EQ(m.occ.size(), 1u);
  // Seventeen of the thirty steps succeed, hence changes=17. Refused raises use up no number: six
  // raises succeed, so the last has seq 6 and next_seq is 7. Times not yet set print as 0.000, and
  // the variables are filled up to four.
  EXPECT_EQ(wdn_dump(m),
            "MODEL lan=3 next_seq=7 changes=17 occurrences=1\n"
            "OCC lan=3 seq=6 aid=300 state=3 priority=0 group=PLANT area= initial=1029.290 ack=0.000 normal=0.000 "
            "operator=\"\" logbook=0 vars=\"v1\",\"\",\"\",\"\"\n"
            "END\n");
}

TEST(WardenModel, TimesOperatorAndLogbookOfAnOccurrence) {
  WDN_MODEL m;
  std::string err;
  ASSERT_EQ(wdn_parse_config(kConfig, &m.cfg, &err), 0) << err;
  uint32_t seq = 0;
  ASSERT_EQ(wdn_raise(&m, 100, {"81", "high"}, WDN_TIME{1700000000, 125}, &seq), WDN_OK);
  ASSERT_EQ(wdn_ack(&m, seq, "OPER", WDN_TIME{1700000001, 5}), WDN_OK);
  ASSERT_EQ(wdn_logbook(&m, seq, "SMITH", "said \"ok\"", WDN_TIME{1700000002, 999}), WDN_OK);
  // Milliseconds are padded to three digits, so 5 prints as .005, and double quotes inside a
  // logbook text become single ones to keep the quoted field whole. Raise, acknowledgement and
  // logbook entry make the three changes.
  EXPECT_EQ(wdn_dump(m),
            "MODEL lan=3 next_seq=2 changes=3 occurrences=1\n"
            "OCC lan=3 seq=1 aid=100 state=2 priority=5 group=PLANT area=TANKS initial=1700000000.125 "
            "ack=1700000001.005 normal=0.000 operator=\"OPER\" logbook=1 vars=\"81\",\"high\",\"\",\"\"\n"
            "LOG seq=1 at=1700000002.999 operator=\"SMITH\" text=\"said 'ok'\"\n"
            "END\n");
  // Sequence numbers are 24 bits and never 0.
  m.next_seq = WDN_SEQ_MASK;
  // The highest number is itself still handed out; only the one after it wraps, to 1. The
  // occurrence from above stays in the model, and its AID 100 doesn't stand in the way of raising
  // 300.
  ASSERT_EQ(wdn_raise(&m, 300, {}, WDN_TIME{}, &seq), WDN_OK);
  EXPECT_EQ(seq, WDN_SEQ_MASK);
  EXPECT_EQ(m.next_seq, 1u);
}

}  // namespace model_test
