// Malformed logger messages: the test task sends Alertpane the stand-in's own messages (a
// binding, active lists and logbooks built by its message builders), damaged by the seeded
// mutations of the test kit, mixed with good ones. Every round ends with two good bindings; the
// viewer must refuse what is broken with its key, never crash, and hold the lists of the last
// good binding at the end.
#include <cstring>

#include "av_plant.h"
#include "kvmutate.h"
#include "wdn_view.h"

namespace mutation_test {

using avt::Plant;
using avt::tag;
using kvkit::eventually;

namespace {

WDN_TASK logger() {
  WDN_TASK t;
  std::string err;
  EXPECT_EQ(wdn_parse_config(avt::kWardenConfig, &t.model.cfg, &err), 0) << err;
  WDN_TIME now{1700000000, 5};
  EXPECT_EQ(wdn_raise(&t.model, 100, {"hot", "7"}, now, nullptr), 0);
  EXPECT_EQ(wdn_raise(&t.model, 300, {}, now, nullptr), 0);
  EXPECT_EQ(wdn_logbook(&t.model, 1, "OP", "first line", now), 0);
  EXPECT_EQ(wdn_logbook(&t.model, 1, "OP", "second line", now), 0);
  return t;
}

class Sender {
 public:
  Sender(Plant& p, avt::Viewer& v) : p_(p), v_(v), viewer_(v.id()) {}
  bool send(const WDN_VIEWMSG& m) {
    // One burst at a time: the mailbox is emptied before more goes in.
    if (!drained()) return false;
    std::vector<uint8_t> body = m.body;
    MBXMSG h{};
    h.body = body.empty() ? nullptr : body.data();
    h.size = h.len = uint16_t(body.size());
    h.Type = m.type;
    h.User2 = m.user2;
    return kv_write_app_mbx(p_.me, viewer_, tag(avt::T_VMBX), &h) == 0;
  }
  bool drained() {
    return eventually([&] {
      v_.out();  // the viewer's console must not fill its pipe and block it
      uint16_t n = 1;
      return kv_count_mbx(p_.me, tag(avt::T_VMBX), &n) == 0 && n < 8;
    }, 10000, 2);
  }

 private:
  Plant& p_;
  avt::Viewer& v_;
  int16_t viewer_;
};

}  // namespace

TEST(Mutation, BrokenLoggerMessagesAreRefusedAndTheViewerServesOn) {
  Plant p;
  avt::Viewer v(p, "-d8");
  // Past INIT (which empties the mailbox): what is sent from now on is read.
  ASSERT_TRUE(v.shows("ALERTPANE: Alarm viewer running")) << v.out();
  WDN_TASK t = logger();
  std::vector<WDN_VIEWMSG> good = wdn_view_binding(t, 2);
  ASSERT_EQ(good.size(), 7u);  // start, 3 group messages, definitions, active list, logbooks
  Sender s(p, v);
  int sent = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng r(seed);
    for (int round = 0; round < kvmut::rounds(20); round++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      // A good binding cut at some message, then a damaged copy of one of them.
      size_t cut = r.below(good.size() + 1);
      for (size_t i = 0; i < cut; i++) ASSERT_TRUE(s.send(good[i])) << v.out().substr(v.out().size() > 3000 ? v.out().size() - 3000 : 0);
      WDN_VIEWMSG m = good[r.below(good.size())];
      m.body = kvmut::mutated(m.body, r, 4, KV_MAXBODY);
      if (r.chance(30)) m.user2 = kvmut::edge_number(r);
      if (r.chance(10)) m.type = uint16_t(r.below(12));
      ASSERT_TRUE(s.send(m));
      sent++;
    }
  }
  for (int twice = 0; twice < 2; twice++)
    for (const WDN_VIEWMSG& m : good) ASSERT_TRUE(s.send(m));
  ASSERT_TRUE(s.drained());
  ASSERT_TRUE(eventually([&] {
    std::string o = v.out();
    size_t last = o.rfind("MBX: Start the Binding Process");
    return last != std::string::npos && o.find("LOG: Processing line 1: second line", last) != std::string::npos;
  })) << v.out().substr(v.out().size() > 20000 ? v.out().size() - 20000 : 0);

  // The last binding is whole: five groups, three definitions, two active alarms, one logbook.
  std::string o = v.out();
  std::string tail = o.substr(o.rfind("MBX: Start the Binding Process"));
  for (const char* want : {"MBX: Received Group G1", "MBX: Received Group G5", "AID: 100", "AID: 300",
                           "MBX: Received 2 Active Alarms", "MBX: Received 1 Logbook entries", "Alarm viewer running"})
    EXPECT_EQ(kvkit::lines_with(tail, want).size(), 1u) << want << "\n" << tail;
  EXPECT_EQ(kvkit::lines_with(tail, "refused").size(), 0u) << tail;
  EXPECT_EQ(kvkit::lines_with(tail, "BND: Expecting").size(), 0u) << tail;
  // The broken ones were refused with their keys.
  EXPECT_GT(kvkit::lines_with(o, "from the alarm logger refused: count").size(), 0u);
  EXPECT_TRUE(v.prog.running());
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer running");
  EXPECT_GT(sent, 0);
  int code = 0;
  v.stop();
  code = v.prog.wait_exit(10000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(kvkit::sanitizer_clean(v.out()));
}

namespace {

WDN_VIEWMSG msg(uint16_t type, uint32_t user2, std::vector<uint8_t> body = {}) { return WDN_VIEWMSG{type, user2, std::move(body)}; }


// A logbook entry: its head (line count and text bytes as given) and its text.
std::vector<uint8_t> entry(uint32_t seq, uint16_t lines, uint16_t bytes, const std::string& text) {
  view_logbook_head h{};
  h.seq = seq;
  h.lines = lines;
  h.bytes = bytes;
  std::vector<uint8_t> b(sizeof h + text.size());
  std::memcpy(b.data(), &h, sizeof h);
  if (!text.empty()) std::memcpy(b.data() + sizeof h, text.data(), text.size());
  return b;
}

}  // namespace

TEST(Mutation, CountsAndLengthsThatDisagreeAreRefusedWhole) {
  Plant p;
  avt::Viewer v(p, "-d8");
  // Past INIT (which empties the mailbox): what is sent from now on is read.
  ASSERT_TRUE(v.shows("ALERTPANE: Alarm viewer running")) << v.out();
  WDN_TASK t = logger();
  std::vector<WDN_VIEWMSG> good = wdn_view_binding(t, 0);
  Sender s(p, v);
  for (const WDN_VIEWMSG& m : good) ASSERT_TRUE(s.send(m));
  ASSERT_TRUE(v.shows("MBX: Received 1 Logbook entries")) << v.out();
  const WDN_VIEWMSG& active = good[good.size() - 2];
  ASSERT_EQ(active.type, VIEWMSG_ACTIVE);
  uint32_t seq1 = wdn_view_seq_word(t.model.occ[0]);
  std::vector<uint8_t> g = good[1].body;  // the five group records
  std::vector<uint8_t> three(g.begin(), g.begin() + 3 * 94);

  struct Case {
    const char* what;
    std::vector<WDN_VIEWMSG> msgs;
    const char* refused;  // the refusal's text
  } cases[] = {
      {"an active list one byte short", {msg(VIEWMSG_ACTIVE, 2, std::vector<uint8_t>(active.body.begin(), active.body.end() - 1))},
       "type 4 from the alarm logger refused: count 2 does not fit its length 175"},
      {"an active count above its records", {msg(VIEWMSG_ACTIVE, 0x10003, active.body)},
       "type 4 from the alarm logger refused: count 3 does not fit its length 176"},
      {"a logbook entry whose text passes the body", {msg(VIEWMSG_LOGBOOK, 1, entry(seq1, 1, 40, "short"))},
       "type 5 from the alarm logger refused: count 1 does not fit its length 25"},
      {"a logbook line without its end", {msg(VIEWMSG_LOGBOOK, 1, entry(seq1, 2, 6, std::string("a\0bcde", 6)))},
       "type 5 from the alarm logger refused: count 1 does not fit its length 26"},
      {"a logbook head cut short", {msg(VIEWMSG_LOGBOOK, 2, entry(seq1, 1, 2, std::string("a\0", 2)) )},
       "type 5 from the alarm logger refused: count 2 does not fit its length 22"},
      {"bytes after the entries", {msg(VIEWMSG_LOGBOOK, 0, entry(seq1, 1, 2, std::string("a\0", 2)))},
       "type 5 from the alarm logger refused: count 0 does not fit its length 22"},
      {"more groups than their total", {msg(VIEWMSG_START_BIND, 0), msg(VIEWMSG_GROUP_BIND, 4, g)},
       "type 8 from the alarm logger refused: count 4 does not fit its length 470"},
      {"a group record cut", {msg(VIEWMSG_START_BIND, 0), msg(VIEWMSG_GROUP_BIND, 5, std::vector<uint8_t>(g.begin(), g.end() - 1))},
       "type 8 from the alarm logger refused: count 5 does not fit its length 469"},
      {"a total that changes", {msg(VIEWMSG_START_BIND, 0), msg(VIEWMSG_GROUP_BIND, 5, three), msg(VIEWMSG_GROUP_BIND, 6, three)},
       "type 8 from the alarm logger refused: count 6 does not fit its length 282"},
      {"definitions past their total",
       {msg(VIEWMSG_START_BIND, 0), good[1], msg(VIEWMSG_ALARM_BIND, 2, good[2].body)},
       "type 9 from the alarm logger refused: count 2 does not fit its length 816"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int before = v.count(k.refused);
    for (const WDN_VIEWMSG& m : k.msgs) ASSERT_TRUE(s.send(m));
    EXPECT_TRUE(v.shows(k.refused, before + 1)) << v.out();
    // A good binding after each: the viewer serves on with whole lists.
    int bound = v.count("MBX: Received 1 Logbook entries");
    for (const WDN_VIEWMSG& m : good) ASSERT_TRUE(s.send(m));
    ASSERT_TRUE(v.shows("MBX: Received 1 Logbook entries", bound + 1)) << v.out();
  }
  // A refused active list leaves the list as it was: the logbook still finds its alarm.
  ASSERT_TRUE(s.send(msg(VIEWMSG_ACTIVE, 1, std::vector<uint8_t>(10, 0))));
  int found = v.count("LOG: Found alarm");
  ASSERT_TRUE(s.send(good.back()));
  EXPECT_TRUE(v.shows("LOG: Found alarm", found + 1)) << v.out();
  // A line longer than 255 characters is kept cut.
  std::string long_line(300, 'L');
  std::string text = long_line + std::string(1, '\0');
  ASSERT_TRUE(s.send(msg(VIEWMSG_LOGBOOK, 1, entry(seq1, 1, uint16_t(text.size()), text))));
  EXPECT_TRUE(v.shows("LOG: Processing line 0: " + std::string(255, 'L'))) << v.out();
  EXPECT_EQ(v.count(std::string(256, 'L')), 0);
  EXPECT_TRUE(kvkit::sanitizer_clean(v.out()));
}

}  // namespace mutation_test
