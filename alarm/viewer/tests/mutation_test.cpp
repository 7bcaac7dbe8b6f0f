// Malformed logger messages: the test task sends Alertpane the stand-in's own messages (a
// binding, active lists and logbooks built by its message builders), damaged by the seeded
// mutations of the test kit, mixed with good ones. Every round ends with two good bindings; the
// viewer must refuse what is broken with its key, never crash, and hold the lists of the last
// good binding at the end.
#include "av_plant.h"
#include "kvmutate.h"
#include "wdn_view.h"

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
  ASSERT_TRUE(v.shows("MBX: Clearing Mailbox")) << v.out();
  ASSERT_TRUE(eventually([&] { return v.id() >= 0 && p.get(tag(avt::T_STAT, 0)) == 1; })) << v.out();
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
  if (getenv("AVT_DUMP")) fputs(v.out().c_str(), stderr);
}
