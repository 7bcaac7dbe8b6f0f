// Alarm texts: dates, the fields of a display line, the message text with its argument tags
// (live and frozen) and the tag formatter, run in the test process against tags of every kind.
#include <cstring>

#include <gtest/gtest.h>

#include "alertpane.h"
#include "kvmsg.h"
#include "kvtestplant.h"

namespace format_test {

namespace {

// The order here must match the tag definitions given to app_def below, because a tag carries its
// type as this number. tag() puts the type in the low 16 bits and the element in the high 16, so
// tag(T_ANA, 1) is 0x00010002.
enum { T_DIG = 1, T_ANA, T_FLT, T_MSG, T_LNG };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
// Element 500 lies far past elements 0 and 1, the only ones the tests write. The formatter is
// expected to answer ERR8 for it.
const uint32_t kNoSuchTag = tag(T_ANA, 500);

class AlarmText : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an
    // application that did not start or a task that was not registered.
    ASSERT_TRUE(app.ok()) << app.error();
    t.id = int16_t(app.register_task("FORMAT", "the test task", "D1", "U1"));
    ASSERT_GE(t.id, 0);
    // KVPATH has to point at the source tree's kvhome before the message and date texts are
    // loaded, so that the expected strings do not depend on the caller's environment.
    setenv("KVPATH", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
    msg_init("AL_FMT");
    t.fmt_tree = msg_get_tree();
    load_date_templates(&t);
    std::memset(&a, 0, sizeof a);
    std::memset(&d, 0, sizeof d);
    std::memset(&g, 0, sizeof g);
    // The top byte is what $LAN$ prints and the rest is the number of $SEQ$, so this record shows
    // 2 and 17 in LineFields.
    a.seq = (2u << 24) | 17;
    a.aid = 100;
    a.state = 3;
    std::snprintf(d.tag, sizeof d.tag, "LEVEL_HIGH");
    std::snprintf(d.area, sizeof d.area, "A1");
    d.priority = 3;
    std::snprintf(g.name, sizeof g.name, "G1");
    std::snprintf(g.text, sizeof g.text, "First");
    g.ack_required = 1;
    // Arguments start out as unused, so each test sets just the ones its message text needs.
    for (uint32_t& x : d.args) x = KV_NOTAG;
  }
  // Writes through the value member that fits the tag's type. Only element 0 of FLT and LNG is
  // recognised; other tags go through the 16-bit member, so a test that sets another element of
  // those two types must extend the comparison.
  void set(uint32_t tg, double v) {
    KV_VALUE val;
    std::memset(&val, 0, sizeof val);
    if (tg == tag(T_FLT)) val.f = v;
    else if (tg == tag(T_LNG)) val.l = int32_t(v);
    else val.i = int16_t(v);
    ASSERT_EQ(kv_forced_write(t.id, &tg, 1, &val), 0);
  }
  // Runs one conversion and also checks that the returned count equals the length of the text. The
  // buffer is filled with '#' rather than zeros, so a missing terminator is not hidden by memory
  // that happens to be zero.
  std::string sprintf_tags(const char* fmt, std::vector<uint32_t> tags, size_t size = 256) {
    std::vector<char> out(size + 1, '#');
    int n = tag_sprintf(t.id, size, out.data(), fmt, tags.data(), int(tags.size()), 1);
    EXPECT_EQ(size_t(n), std::strlen(out.data()));
    return out.data();
  }
  std::string line(const char* fmt) { return format_alarm_line(&t, fmt, &a, &d, &g, nullptr); }

  kvkit::TestApp app{"AVF",
                     kvkit::app_def({{"DIG", KV_DIGITAL, 2, 0, 0},
                                     {"ANA", KV_ANALOG, 2, 0, 0},
                                     {"FLT", KV_FLOAT, 2, 0, 0},
                                     {"MSG", KV_MESSAGE, 2, 80, 0},
                                     {"LNG", KV_LONG, 2, 0, 0}}),
                     "avformat"};
  VIEWER_TASK t;
  view_active_rec a;
  view_alarm_rec d;
  view_group_rec g;
};

// Weekdays count from Sunday as 0, so the Tuesday at second 0 is 2. Day numbers start at 0:
// January takes 0 to 30, which makes day 59 the 29th of February in the leap year 1980 and day 366
// the first of January 1981.
TEST(AlarmDates, SecondsSince1980GiveTheCalendar) {
  struct {
    uint32_t secs;
    int y, mo, dy, h, mi, s, wd;
  } cases[] = {
      {0, 1980, 1, 1, 0, 0, 0, 2},
      {86400u * 59, 1980, 2, 29, 0, 0, 0, 5},
      {86400u * 60, 1980, 3, 1, 0, 0, 0, 6},
      {86400u * 366, 1981, 1, 1, 0, 0, 0, 4},
      {86400u * 366 - 1, 1980, 12, 31, 23, 59, 59, 3},
      {636381005u, 2000, 3, 1, 12, 30, 5, 3},
      {1483228799u, 2026, 12, 31, 23, 59, 59, 4},
      {3792009600u, 2100, 3, 1, 0, 0, 0, 1},  // 2100 is no leap year
  };
  for (const auto& c : cases) {
    AV_CALENDAR k = secs_to_date(c.secs);
    // Comparing whole vectors makes a failure print all seven calendar fields together.
    EXPECT_EQ(std::vector<int>({k.year, k.month, k.day, k.hour, k.minute, k.second, k.weekday}),
              std::vector<int>({c.y, c.mo, c.dy, c.h, c.mi, c.s, c.wd}))
        << c.secs;
  }
}

// With milliseconds of -1 the output ends at the point or comma before mse, which is why the "!"
// after it disappears too. The ah token counts hours from 0 to 11, so half past twelve is 00:30
// pm.
TEST_F(AlarmText, DateTemplatesReplaceTheirTokens) {
  struct {
    const char* tpl;
    uint32_t secs;
    int ms;
    const char* want;
  } cases[] = {
      {"dy.mon.year hr:mi:sc.mse", 0, 5, "01.Jan.1980 00:00:00.005"},
      {"dy.mon.year hr:mi:sc.mse", 0, -1, "01.Jan.1980 00:00:00"},
      {"hr:mi:sc,mse!", 0, -1, "00:00:00"},
      {"hr:mi:sc mse", 0, -1, "00:00:00 mse"},       // no point before mse: it stays
      {"ah:mi ap", 12 * 3600 + 30 * 60, 0, "00:30 pm"},
      {"ah:mi ap", 11 * 3600 + 5 * 60, 0, "11:05 am"},
      {"yr/mo/dy", 636381005u, 0, "00/03/01"},      // mo is taken where mon is absent
      {"yr-mon", 86400u * 366, 0, "81-Jan"},
      {"year-mo-dy hr:mi:sc.mse", 1483228799u, 999, "2026-12-31 23:59:59.999"},
      {"at hr", 3600, 0, "at 01"},
      {"h", 3600, 0, "h"},
      // The record holds 39 characters: a longer template is cut, its tokens found in the rest.
      {"0123456789012345678901234567890123456 hr:mi", 3600, 0, "0123456789012345678901234567890123456 h"},  // hr no longer fits
  };
  for (const auto& c : cases) {
    // Each template replaces the one in the same slot of the task, and format_date reads it from
    // there. An index without a slot, such as 99 below, gives an empty text.
    date_template_set(&t.dates[AV_DATE], c.tpl);
    EXPECT_EQ(format_date(&t, AV_DATE, c.secs, c.ms), c.want) << c.tpl;
  }
  EXPECT_EQ(format_date(&t, 99, 0, 0), "");
}

// A line is taken apart at its dollar signs. A piece that names a field is replaced, with trailing
// digits as its width, and other pieces stay as text without their dollars. In $VA25$ the field is
// VA2 and the width 5, so "two" gets two blanks.
TEST_F(AlarmText, LineFields) {
  a.t_alarm = 12 * 3600 + 30 * 60;
  a.ms_alarm = 7;
  // All eight bytes are used and no terminator follows, so the formatter has to stop at the
  // field's size.
  std::memcpy(a.op, "OPERATOR", 8);
  a.res84 = 'X';  // the byte after the operator is not part of it
  // The 14 bytes are three texts with their terminators, 4 + 4 + 6. No fourth text follows, so
  // $VA4$ prints nothing.
  std::memcpy(a.vars, "one\0two\0three", 14);
  struct {
    int state;
    uint32_t t_ack, t_normal;
    const char* fmt;
    const char* want;
  } cases[] = {
      {3, 0, 0, "Alarm $AID5$ $TAG$", "Alarm   100 LEVEL_HIGH"},
      {2, 0, 0, "$STS$", "ACK"},
      {1, 0, 0, "$STS$|", "NORMAL|"},
      {3, 0, 0, "$STS8$|", "ACTIVE  |"},
      {7, 0, 0, "$STS$|", "STS|"},  // an unknown state leaves the piece
      {3, 0, 0, "$ADT$ $ATM$ $NDT$ $NTM$ $DUR$", "- - - - -"},
      {2, 86400, 90, "$ADT$ $ATM$ $NTM$ $DUR$", "02.Jan.1980 00:00:00 12:31:30 00:01:30"},
      {3, 0, 0, "$DAT$ $TIM$", "01.Jan.1980 12:30:00.007"},
      {3, 0, 0, "[$OPR$]", "[OPERATOR]"},
      {3, 0, 0, "$VA1$,$VA2$,$VA3$,$VA4$.", "one,two,three,."},
      {3, 0, 0, "$VA25$|", "two  |"},
      {3, 0, 0, "$GMS$ $GRP$ $ARE$ $PRI3$", "First G1 A1   3"},
      {3, 0, 0, "$LAN$:$SEQ4$", "2:  17"},
      {3, 0, 0, "$ACK$$LOG$|", "* |"},
      {2, 0, 0, "$ACK$|", " |"},
      {3, 0, 0, "$TAG4$|$AID2$", "LEVE|00"},    // cut: left for text, right for numbers
      {3, 0, 0, "$XYZ$ $AI$ $AIDAIDA$ 5$", "XYZ AI AIDAIDA 5"},
      {3, 0, 0, "no fields", "no fields"},
      {3, 0, 0, "$AID", "AID"},                   // the last piece is always text
  };
  for (const auto& c : cases) {
    a.state = uint8_t(c.state);
    a.t_ack = c.t_ack;
    // The table gives the return to normal as seconds after the alarm, so 90 becomes 12:31:30 with
    // a duration of 00:01:30. Zero must stay zero, since it stands for "not yet" and prints "-".
    a.t_normal = c.t_normal ? a.t_alarm + c.t_normal : 0;
    EXPECT_EQ(line(c.fmt), c.want) << c.fmt;
  }
  // The low digit stays 3 as in the table, where $LOG$ gave a blank; the added 0x10 turns it into
  // "!".
  a.state = 0x13;
  EXPECT_EQ(line("$LOG$|"), "!|");
  // The state is still 0x13 here; with a group that requires no acknowledgement, $ACK$ is blank.
  g.ack_required = 0;
  EXPECT_EQ(line("$ACK$|"), " |");
  // A field wider than the line ends at 255 characters, and so does the line.
  EXPECT_EQ(line("$TAG999$|"), std::string("LEVEL_HIGH") + std::string(245, ' '));
  EXPECT_EQ(line((std::string(300, 'x') + "$AID$").c_str()).size(), 255u);
}

TEST_F(AlarmText, TagConversions) {
  set(tag(T_DIG), 0);
  set(tag(T_DIG, 1), 1);
  set(tag(T_ANA), -12);
  set(tag(T_FLT), 3.14159);
  set(tag(T_LNG), 100000);
  set(tag(T_ANA, 1), 6);
  ASSERT_EQ(kvkit::write_text(t.id, tag(T_MSG), "hello"), 0);
  // tag_sprintf receives only a task id, not the VIEWER_TASK, so the test selects the fixture's
  // message tree itself and keeps the earlier one to put back after the table.
  MSG_NODE* prev = msg_set_tree(t.fmt_tree);
  // The precision of %B chooses the pair of words, for example .2 for LOW and HIGH. A "*" takes
  // its number from the next tag: with the value 6 first, %*d prints 6 in a width of 6. An analog
  // -12 is widened to 32 bits with its sign, so %u shows 4294967284. An unknown conversion loses
  // its percent sign.
  struct {
    const char* fmt;
    std::vector<uint32_t> tags;
    const char* want;
  } cases[] = {
      {"%.2B", {tag(T_DIG)}, "LOW"},
      {"%.2B", {tag(T_DIG, 1)}, "HIGH"},
      {"%.3B/%.3B", {tag(T_DIG), tag(T_DIG, 1)}, "Off/On"},
      {"%B %.1B %.4B", {tag(T_DIG), tag(T_DIG, 1), tag(T_DIG, 1)}, "OFF TRUE ON"},
      {"%5.1f|", {tag(T_FLT)}, "  3.1|"},
      {"%d %i %u", {tag(T_ANA), tag(T_LNG), tag(T_ANA)}, "-12 100000 4294967284"},
      {"%x %X %o %ld", {tag(T_LNG), tag(T_LNG), tag(T_ANA, 1), tag(T_LNG)}, "186a0 186A0 6 100000"},
      {"%-6s|%6s|%.3s|%c", {tag(T_MSG), tag(T_ANA), tag(T_MSG), tag(T_MSG)}, "hello |   -12|hel|h"},
      {"%s %s", {tag(T_FLT), tag(T_LNG)}, "3.14159 100000"},
      {"%e %G", {tag(T_FLT), tag(T_LNG)}, "3.141590e+00 100000"},
      {"%05d %+d", {tag(T_ANA, 1), tag(T_ANA, 1)}, "00006 +6"},
      {"%*d|", {tag(T_ANA, 1), tag(T_ANA, 1)}, "     6|"},
      {"%.*f", {tag(T_ANA, 1), tag(T_FLT)}, "3.141590"},
      {"100%% %y", {tag(T_ANA)}, "100% y"},
      {"%d", {kNoSuchTag}, "ERR8"},
      {"%d and %d", {tag(T_ANA)}, "-12 and ERR8"},  // no tag left
      {"%*d", {}, "ERR8"},
      {"%d %", {tag(T_ANA)}, "-12 "},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf_tags(c.fmt, c.tags), c.want) << c.fmt;
  msg_set_tree(prev);
  // The output is cut to its size, also inside a conversion.
  EXPECT_EQ(sprintf_tags("ab%s", {tag(T_MSG)}, 5), "abhe");
  // A single conversion ends at 255 characters even where the output has room for 1000.
  EXPECT_EQ(sprintf_tags("%300d", {tag(T_ANA, 1)}, 1000).size(), 255u);
}

TEST_F(AlarmText, MessageTextsLiveAndFrozen) {
  set(tag(T_ANA), 5);
  set(tag(T_FLT), 2.5);
  // The text goes through "%s" so that its own percent signs are stored as they are instead of
  // being used up by snprintf.
  std::snprintf(d.text, sizeof d.text, "%s", "Level $VA14$ %d%% at %.1f");
  std::memcpy(a.vars, "A", 2);
  d.args[0] = tag(T_ANA);
  d.args[1] = kNoSuchTag;  // left out of the list: the next conversion takes the float
  d.args[2] = tag(T_FLT);
  // Without frozen texts the tags are read at the time of the call. $VA14$ is VA1 in a width of 4,
  // hence the four blanks before the 5.
  EXPECT_EQ(expand_message(&t, &a, &d, nullptr), "Level A    5% at 2.5");
  EXPECT_EQ(line("<$MSG$>"), "<Level A    5% at 2.5>");

  // Frozen: the values of the first active list stay, a new alarm gets the values of its time.
  t.opt.f = true;
  d.args[1] = tag(T_FLT);
  t.defs = {d};
  t.active = {a};
  build_frozen_args(&t);
  ASSERT_NE(frozen_of(&t, 0), nullptr);
  set(tag(T_ANA), 9);
  view_active_rec b = a;
  b.seq = 18;
  // The new alarm goes in front, so the old one moves from index 0 to 1. Its frozen values must
  // follow the alarm and not the position in the list.
  t.active = {b, a};
  build_frozen_args(&t);
  EXPECT_EQ(expand_message(&t, &a, &d, frozen_of(&t, 1)), "Level A    5% at 2.5");
  EXPECT_EQ(expand_message(&t, &b, &d, frozen_of(&t, 0)), "Level A    9% at 2.5");
  EXPECT_EQ(expand_message(&t, &a, &d, nullptr), "Level A    9% at 2.5");
  EXPECT_EQ(frozen_of(&t, 2), nullptr);

  // A text with a fifth conversion: only four frozen texts exist, the fifth prints nothing.
  std::snprintf(d.text, sizeof d.text, "%s", "%%d %d %d %d %d|");
  for (int k = 0; k < 4; k++) d.args[k] = tag(T_ANA);
  t.defs = {d};
  t.active = {};
  build_frozen_args(&t);
  b.seq = 19;
  t.active = {b};
  build_frozen_args(&t);
  // The %% takes up one of the four frozen texts, so three values follow it and the last %d is
  // left empty.
  EXPECT_EQ(expand_message(&t, &b, &d, frozen_of(&t, 0)), "%d 9 9 9 |");
  std::snprintf(d.text, sizeof d.text, "%s", "%d %d %d %d %d|");
  t.defs = {d};
  t.active = {};
  // Building with an empty list drops the frozen texts. Without this step the alarm, still with
  // number 19, would count as known and keep the texts made for the earlier message.
  build_frozen_args(&t);
  t.active = {b};
  build_frozen_args(&t);
  EXPECT_EQ(expand_message(&t, &b, &d, frozen_of(&t, 0)), "9 9 9 9 |");
}

}  // namespace

}  // namespace format_test
