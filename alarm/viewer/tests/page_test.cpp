// The page of a view written in the test process (a task of the plant's application) from lists
// made up here: colours of alarms whose state or group has none, and empty lines.
#include <cstdlib>
#include <cstring>

#include "alertpane.h"
#include "av_plant.h"
#include "kvmsg.h"

namespace page_test {

using avt::Plant;
using avt::tag;

TEST(ViewPage, AnAlarmWithoutColoursShowsInTheDefaultBackground) {
  Plant p;
  ASSERT_GE(p.me, 0);
  setenv("KVAPP", p.app.app_dir().c_str(), 1);
  setenv("KVDOMAIN", "D1", 1);
  setenv("KVPATH", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
  msg_init("AL_FMT");
  VIEWER_TASK t;
  // The tree is taken between the two msg_init calls, so fmt_tree is the one AL_FMT set up and not
  // that of alertpane.
  t.fmt_tree = msg_get_tree();
  msg_init("alertpane");
  ASSERT_EQ(av_load_config(&t), 0);
  t.id = p.me;
  ASSERT_EQ(t.views.size(), 1u);
  VIEW_REC* v = t.views[0].get();
  v->format = "$AID$:$STS$";
  v->highlight_bg = -1;  // no highlight: the backgrounds are the lines' own

  t.groups.resize(1);
  // Colours are found by state less one: state 3 of the alarms below takes entry 2, so only the
  // first line may show 11, 12 and 13.
  t.groups[0].fg[2] = 11, t.groups[0].bg[2] = 12, t.groups[0].third[2] = 13;
  view_alarm_rec d{};
  t.defs = {d, d};
  t.defs[1].group = 5;  // no such group
  view_active_rec a{};
  a.state = 3;
  // With bind 0 and state 3, all three start out alike; the second then leads to the definition
  // with group 5, where only one group exists.
  t.active = {a, a, a};
  t.active[0].aid = 1;
  t.active[1].aid = 2, t.active[1].bind = 1;
  t.active[2].aid = 3, t.active[2].state = 9;  // no such state
  // build_view fills the view's list from the active alarms and update_view writes that list to
  // the line tags, so the order matters.
  build_view(&t, v);
  update_view(&t, v);
  struct {
    const char* text;
    int fg, bg, third;
  } want[] = {{"1:ACTIVE", 11, 12, 13}, {"2:ACTIVE", 3, 3, 0}, {"3:STS", 3, 3, 0}, {"", 3, 3, 0}};
  // The loop covers all 4 lines for 3 alarms: the last must be written empty with the defaults 3,
  // 3, 0. A state without a text shows its key, STS.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p.text(tag(avt::T_LINE, i)), want[i].text) << i;
    EXPECT_EQ(p.get(tag(avt::T_FG, i)), want[i].fg) << i;
    EXPECT_EQ(p.get(tag(avt::T_BG, i)), want[i].bg) << i;
    EXPECT_EQ(p.get(tag(avt::T_THIRD, i)), want[i].third) << i;
  }
  EXPECT_EQ(v->visible, 3);
}

// The priority, status and sort texts of message tags through their handlers, in the test process.
TEST(ViewPage, FilterAndSortTextsThroughTheHandlers) {
  Plant p(false);
  setenv("KVAPP", p.app.app_dir().c_str(), 1);
  setenv("KVDOMAIN", "D1", 1);
  setenv("KVPATH", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
  ctgen::CtFile f;
  avt::add_view(f, "MAIN").header_values(
      {tag(avt::T_CTRL, avt::C_SCROLL), tag(avt::T_CTRL, avt::C_UPDATE), tag(avt::T_CTRL, avt::C_ACK),
       tag(avt::T_CTRL, avt::C_SEL), tag(avt::T_CTRL, avt::C_GRPACK), 7, tag(avt::T_FILT, 0), "",
       tag(avt::T_FILT, 1), "", tag(avt::T_ENTRY, 2), 0, tag(avt::T_ENTRY, 3), 0, tag(avt::T_DISP, 3), 0,
       "LINEFMT", 3});
  // The view has to be on disk before av_load_config, since views[0] is used straight after it.
  p.write(f);
  msg_init("alertpane");
  VIEWER_TASK* t = av_task();
  ASSERT_EQ(av_load_config(t), 0);
  t->sort_map = keymap_new(0);
  ASSERT_GT(keymap_load(t->sort_map.get(), "al_sort"), 0);
  // The handlers get the address of the slot in t->views, not of the VIEW_REC; the vector must not
  // grow or shrink while word is in use.
  KVDTP_WORD word = KVDTP_WORD(&t->views[0]);
  VIEW_REC* v = t->views[0].get();
  auto text = [](const char* s) {
    KVDTP_VALUE val;
    std::memset(&val, 0, sizeof val);
    // The value only borrows the text: its size counts the closing null and its length does not,
    // so "ACK" gives 4 and 3.
    val.msg = KV_MSGVAL{const_cast<char*>(s), uint16_t(std::strlen(s) + 1), uint16_t(std::strlen(s))};
    return val;
  };
  struct {
    const char* text;
    int cmp, value;
  } prio[] = {{"> 5", 3, 5}, {"7", 6, 7}, {"ALL", 5, 0}, {"NONE", 4, 0}, {"GT 0x10", 3, 16},
              {"XX 3", 3, 3}, {"", 6, 9999}, {"  >=\t010", 5, 8}};
  // Numbers follow the C prefixes: 0x10 gives 16 and 010 gives 8. Blanks and tabs around the
  // operator are skipped, and an empty text gives the pair 6 and 9999.
  for (const auto& c : prio) {
    KVDTP_VALUE val = text(c.text);
    process_prio(nullptr, &val, 1, &word);
    EXPECT_EQ(v->prio_cmp, c.cmp) << c.text;
    EXPECT_EQ(v->prio_value, c.value) << c.text;
    EXPECT_EQ(v->flags & 7, 7);
  }
  struct {
    const char* text;
    int value;
  } sts[] = {{"unack", 4}, {"UnAck", 4}, {"ACK", 2}, {"initial", 3}, {"normal", 1}, {"what", 0}};
  // Case does not matter, and an unknown word gives 0, which filters nothing.
  for (const auto& c : sts) {
    KVDTP_VALUE val = text(c.text);
    process_status(nullptr, &val, 1, &word);
    EXPECT_EQ(v->status_filter, c.value) << c.text;
  }
  // The results are sort_view's method numbers. Both "12" and an unknown name fall back to method
  // 0, the order by alarm time.
  for (auto [s, m] : {std::pair{"area", 7}, {"UNACK", 11}, {"12", 0}, {"nosuch", 0}}) {
    KVDTP_VALUE val = text(s);
    process_sort(nullptr, &val, 1, &word);
    EXPECT_EQ(v->sort_method, m) << s;
  }
  // The task comes from av_task and is not owned here, so what the test put into it is released by
  // hand.
  t->views.clear();
  t->sort_map.reset();
}

}  // namespace page_test
