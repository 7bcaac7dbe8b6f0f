// Views against the logger stand-in, both real processes, the page read from the line tags by
// the test task: an alarm's road through its line (raised, acknowledged by the single-ack tag,
// cleared), the scroll position written back, and the group filter tag.
#include <filesystem>
#include <fstream>

#include "av_plant.h"

namespace views_test {

using avt::Plant;
using avt::tag;
using avt::Viewer;
using avt::Warden;
using kvkit::eventually;

namespace {

// A plant whose view MAIN shows "$AID$|$STS$|$GRP$" on its 4 lines (the shipped AL_FMT texts
// and that one more, in the installation directory that comes first).
struct ViewPlant : Plant {
  ViewPlant() : Plant(false) {
    avt::write_line_format(*this, "$AID$|$STS$|$GRP$");
    ctgen::CtFile f;
    avt::add_view(f, "MAIN");
    write(f);
  }
  std::string line(int i) { return text(tag(avt::T_LINE, i)); }
  bool page(const std::vector<std::string>& want, int ms = 10000) {
    return eventually(
        [&] {
          for (size_t i = 0; i < want.size(); i++)
            if (line(int(i)) != want[i]) return false;
          return true;
        },
        ms, 10);
  }
  std::string dump() {
    std::string s;
    for (int i = 0; i < 4; i++)
      s += line(i) + " fg=" + std::to_string(get(tag(avt::T_FG, i))) + " bg=" + std::to_string(get(tag(avt::T_BG, i))) + "\n";
    return s;
  }
};

}  // namespace

TEST(Views, AnAlarmsRoadThroughItsLine) {
  ViewPlant p;
  Warden w(p);
  Viewer v(p, "-d1");
  ASSERT_TRUE(v.shows("Building View MAIN")) << v.out();
  ASSERT_TRUE(p.page({"", "", "", ""})) << p.dump();
  // Empty lines get the default colours. Their texts are empty before the first page is written
  // too, so the colours are waited for.
  EXPECT_TRUE(eventually([&] { return p.get(tag(avt::T_BG, 3)) == 3 && p.get(tag(avt::T_FG, 3)) == 3; }, 10000, 10))
      << p.dump();

  ASSERT_EQ(w.call("raise 100"), "OK seq=1");
  ASSERT_TRUE(p.page({"100|ACTIVE|G1", ""})) << p.dump() << v.out();
  EXPECT_EQ(p.get(tag(avt::T_FG, 0)), 3);  // group G1's colours for state 3
  EXPECT_TRUE(eventually([&] { return p.get(tag(avt::T_BG, 0)) == 7; }, 5000, 10)) << p.dump();  // highlight

  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 1, true), 0);
  ASSERT_TRUE(p.page({"100|ACK|G1"})) << p.dump() << v.out();
  EXPECT_EQ(p.get(tag(avt::T_FG, 0)), 2);

  ASSERT_EQ(w.call("clear 100"), "OK");
  ASSERT_TRUE(p.page({"", "", "", ""})) << p.dump() << v.out();
  EXPECT_EQ(p.get(tag(avt::T_FG, 0)), 3);
}

TEST(Views, ScrollIsWrittenBackAndTheGroupFilterApplies) {
  ViewPlant p;
  Warden w(p);
  ASSERT_EQ(w.call("raise 100"), "OK seq=1");
  ASSERT_EQ(w.call("raise 200"), "OK seq=2");
  ASSERT_EQ(w.call("raise 300"), "OK seq=3");
  Viewer v(p, "-d1");
  ASSERT_TRUE(p.page({"100|ACTIVE|G1", "200|ACTIVE|G2", "300|ACTIVE|G5", ""})) << p.dump() << v.out();

  // Scroll 5 of 3 alarms: written back as 2, the third alarm first and empty lines after it.
  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_SCROLL), 5), 0);
  ASSERT_TRUE(eventually([&] { return p.get(tag(avt::T_CTRL, avt::C_SCROLL)) == 2; }, 10000, 10));
  ASSERT_TRUE(p.page({"300|ACTIVE|G5", "", "", ""})) << p.dump() << v.out();
  for (int i = 1; i < 4; i++) EXPECT_EQ(p.get(tag(avt::T_BG, i)), 3) << i;
  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_SCROLL), 0), 0);
  ASSERT_TRUE(p.page({"100|ACTIVE|G1"})) << p.dump();

  struct {
    const char* filter;
    std::vector<std::string> page;
  } cases[] = {
      {"NONE", {"", "", ""}},
      {"G2;g5", {"200|ACTIVE|G2", "300|ACTIVE|G5", ""}},
      {"NONE;G1", {"", "", ""}},
      {"G1;NONE", {"100|ACTIVE|G1", "", ""}},
      {"NOSUCH", {"100|ACTIVE|G1", "200|ACTIVE|G2", "300|ACTIVE|G5"}},
      {"G1;ABCDEFGHIJKLMNOPQ", {"100|ACTIVE|G1", "", ""}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kvkit::write_text(p.me, tag(avt::T_FILT, 0), c.filter), 0);
    EXPECT_TRUE(p.page(c.page)) << c.filter << "\n" << p.dump();
  }
  EXPECT_TRUE(v.shows("GRP: Cannot specify group filter NONE with other groups")) << v.out();
  EXPECT_TRUE(v.shows("NOSUCH")) << v.out();
  EXPECT_TRUE(v.shows("ABCDEFGHIJKLMNOPQ")) << v.out();
}

TEST(Views, SelectionIsKeptOnTheAlarmsShownWithItsHighlight) {
  ViewPlant p;
  Warden w(p);
  for (const char* aid : {"100", "200", "300"}) ASSERT_EQ(w.call(std::string("raise ") + aid).substr(0, 2), "OK");
  Viewer v(p, "-d7");
  ASSERT_TRUE(p.page({"100|ACTIVE|G1", "200|ACTIVE|G2", "300|ACTIVE|G5", ""})) << p.dump() << v.out();
  ASSERT_TRUE(eventually([&] { return p.get(tag(avt::T_BG, 0)) == 7; }, 10000, 10)) << p.dump();

  // Selection 9 with 3 alarms shown: written back as 2, the highlight moves there.
  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_SEL), 9), 0);
  ASSERT_TRUE(eventually([&] { return p.get(tag(avt::T_CTRL, avt::C_SEL)) == 2; }, 10000, 10)) << v.out();
  ASSERT_TRUE(eventually([&] { return p.get(tag(avt::T_BG, 2)) == 7; }, 10000, 10)) << p.dump();
  EXPECT_EQ(p.get(tag(avt::T_BG, 0)), 6);  // back to G1's background of state 3
  EXPECT_TRUE(v.shows("SEL: Moved Selection from 0 to 2")) << v.out();

  // The single ack acknowledges the selected alarm; a second one sends nothing.
  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 1, true), 0);
  ASSERT_TRUE(p.page({"100|ACTIVE|G1", "200|ACTIVE|G2", "300|ACK|G5"})) << p.dump() << v.out();
  size_t acks = kvkit::lines_with(w.received(), "count=1").size();
  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 1, true), 0);
  ASSERT_EQ(kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_UPDATE), 1, true), 0);
  EXPECT_TRUE(v.shows("UPDATE view MAIN")) << v.out();
  EXPECT_EQ(kvkit::lines_with(w.received(), "count=1").size(), acks);
}

TEST(Views, FrozenArgumentsAgainstLiveValues) {
  for (bool frozen : {true, false}) {
    ViewPlant p;
    const uint32_t arg = tag(avt::T_CTRL, 15);
    std::ofstream(p.app.path("warden.cfg"))
        << "group G1 ack fg=1,2,3 bg=4,5,6\nalarm 100 group=G1 args=11:15 \"Level %d\"\nalarm 200 group=G1\n";
    // A later line gives the view's format key its text.
    std::ofstream(p.home + "/msg/en/al_fmt.txt", std::ios::app) << "LINEFMT \"$AID$|$MSG$\"\n";
    ASSERT_EQ(kvkit::write_int(p.me, arg, 5), 0);
    Warden w(p);
    Viewer v(p, frozen ? "-d1 -f" : "-d1");
    ASSERT_TRUE(v.shows("Building View MAIN")) << v.out();
    ASSERT_EQ(w.call("raise 100"), "OK seq=1");
    ASSERT_TRUE(p.page({"100|Level 5", ""})) << p.dump() << v.out();
    // Every active list writes the page anew: live values show the change, frozen ones do not.
    ASSERT_EQ(kvkit::write_int(p.me, arg, 9), 0);
    ASSERT_EQ(w.call("raise 200"), "OK seq=2");
    EXPECT_TRUE(p.page({frozen ? "100|Level 5" : "100|Level 9", "200|"})) << frozen << "\n" << p.dump() << v.out();
  }
}

}  // namespace views_test
