// The page of a view written in the test process (a task of the plant's application) from lists
// made up here: colours of alarms whose state or group has none, and empty lines.
#include <cstdlib>
#include <cstring>

#include "alertpane.h"
#include "av_plant.h"
#include "kvmsg.h"

using avt::Plant;
using avt::tag;

TEST(Page, AnAlarmWithoutColoursShowsInTheDefaultBackground) {
  Plant p;
  ASSERT_GE(p.me, 0);
  setenv("KVAPP", p.app.app_dir().c_str(), 1);
  setenv("KVDOMAIN", "D1", 1);
  setenv("KVPATH", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
  msg_init("AL_FMT");
  VIEWER_TASK t;
  t.fmt_tree = msg_get_tree();
  msg_init("alertpane");
  ASSERT_EQ(av_load_config(&t), 0);
  t.id = p.me;
  ASSERT_EQ(t.views.size(), 1u);
  VIEW_REC* v = t.views[0].get();
  v->format = "$AID$:$STS$";
  v->highlight_bg = -1;  // no highlight: the backgrounds are the lines' own

  t.groups.resize(1);
  t.groups[0].fg[2] = 11, t.groups[0].bg[2] = 12, t.groups[0].third[2] = 13;
  view_alarm_rec d{};
  t.defs = {d, d};
  t.defs[1].group = 5;  // no such group
  view_active_rec a{};
  a.state = 3;
  t.active = {a, a, a};
  t.active[0].aid = 1;
  t.active[1].aid = 2, t.active[1].bind = 1;
  t.active[2].aid = 3, t.active[2].state = 9;  // no such state
  build_view(&t, v);
  update_view(&t, v);
  struct {
    const char* text;
    int fg, bg, third;
  } want[] = {{"1:ACTIVE", 11, 12, 13}, {"2:ACTIVE", 3, 3, 0}, {"3:STS", 3, 3, 0}, {"", 3, 3, 0}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p.text(tag(avt::T_LINE, i)), want[i].text) << i;
    EXPECT_EQ(p.get(tag(avt::T_FG, i)), want[i].fg) << i;
    EXPECT_EQ(p.get(tag(avt::T_BG, i)), want[i].bg) << i;
    EXPECT_EQ(p.get(tag(avt::T_THIRD, i)), want[i].third) << i;
  }
  EXPECT_EQ(v->visible, 3);
}
