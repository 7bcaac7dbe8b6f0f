// The alarm road of the demo through the run script itself: the logger stand-in raises HIGH LEVEL
// when the tank passes 75 %, Alertpane's first line shows it, the client alarmwatch sees it in its
// window, acknowledges it as OPERATOR (which the logger records), and it leaves the present alarms;
// the present-alarm report goes through the text printer into a file. After the run, and after a
// Ctrl-C in the middle of it, nothing of the alarm programs is left: no process, no shared memory,
// no socket or class entry in the demo's COM directory.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_script.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace alarm_demo_test {

namespace {

using namespace demo;

struct Place {
  kvkit::TempDir tmp{"dmal"};
  std::string name = kvkit::unique_name("DMA");
  std::string kvapp = tmp.path + "/kvapp";
  ~Place() { kvkit::scrub(name, -1); }
};

const std::map<std::string, std::string> kAlarmsOnly = {{"DEMO_ROADS", "alarms"}};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The lines of the printed road (between its title and the next empty line), a line continued
// on the next (indented by four) joined into one.
std::vector<std::string> road_of(const std::string& out) {
  std::vector<std::string> road;
  size_t at = out.find("The alarm road");
  if (at == std::string::npos) return road;
  auto all = lines_of(out.substr(at));
  for (size_t i = 1; i < all.size() && !all[i].empty(); i++) {
    if (all[i].rfind("    ", 0) == 0 && !road.empty())
      road.back() += " " + all[i].substr(4);
    else
      road.push_back(all[i]);
  }
  return road;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

// The step word of a road line ("  HH:MM:SS.mmm  raised  ..."), and the line's time in ms of the day.
std::string step_of(const std::string& l) {
  static const char form[] = "  dd:dd:dd.ddd  ";
  if (l.size() < sizeof form) return "";
  for (size_t i = 0; i + 1 < sizeof form; i++)
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != form[i]) return "";
  for (const char* s : {"raised", "report", "shown", "back to normal", "acknowledged", "ack sent", "cleared"})
    if (l.compare(sizeof form - 1, std::strlen(s) + 1, std::string(s) + " ") == 0) return s;
  return "";
}
long time_of(const std::string& l) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(l.c_str(), " %d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

// Nothing of the application and its alarm programs is left, and none of them reported a fault.
void expect_nothing_left(const Place& p, const std::string& out) {
  for (const char* t : {"warden", "alerthub", "alertpane", "alarmwatch"}) {
    std::string text = kvkit::slurp(p.kvapp + "/run/" + t + ".out");
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << t << ": " << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << t << ": " << text;
  }
  int slot = int(number_after(out, "kernel slot "));
  EXPECT_GE(slot, 0) << out;
  EXPECT_TRUE(kvkit::app_gone(p.name, slot)) << "shared memory of " << p.name << " is left";
  EXPECT_TRUE(processes_of(p.name).empty()) << "a process of " << p.name << " is left";
  long watcher = number_after(out, "watching (process ");
  if (watcher > 0) {
    EXPECT_NE(::kill(pid_t(watcher), 0), 0) << "alarmwatch " << watcher << " is left";
  }
  std::vector<std::string> com;
  for (const auto& e : std::filesystem::directory_iterator(p.kvapp + "/com")) com.push_back(e.path().filename());
  EXPECT_TRUE(com.empty()) << "left in the COM directory: " << (com.empty() ? "" : com[0]);
  EXPECT_NE(out.find("left behind: no task process, no shared memory of " + p.name), std::string::npos) << out;
}

TEST(Demo, TheAlarmRoadRaisedShownAcknowledgedClearedAndReported) {
  Place p;
  Demo demo("sqlite", 12, p.name, p.kvapp, kAlarmsOnly);
  int rc = demo.wait_exit(120000);
  const std::string& out = demo.output();
  ASSERT_EQ(rc, 0) << out;
  for (std::string t : {"WARDEN", "ALERTHUB", "ALERTPANE"}) {
    bool up = false;
    for (const std::string& l : lines_of(out))
      up = up || (l.rfind("  " + t + " ", 0) == 0 && l.find(" running (process ") != std::string::npos);
    EXPECT_TRUE(up) << t << "\n" << out;
  }
  EXPECT_NE(out.find("Stopping: PLANTSIM, TABLELOG, ALARMWATCH, ALERTPANE, ALERTHUB, WARDEN, ROWVAULT, PILOT"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" | alarms 1"), std::string::npos) << "the progress line counts the alarm\n" << out;

  // The road: the steps in time order, with the states the alarm can take on its way. The level
  // is above 75 % from sample 43 (77.5 %) to 47; at this period that is shorter than the client's
  // two seconds, so the alarm is normally back to normal (Normal (Unack)) before it is
  // acknowledged, and goes with the acknowledgement. On a slow machine it may still be active
  // then: Acknowledged by OPERATOR, and it goes when the level falls.
  std::vector<std::string> road = road_of(out);
  std::vector<std::string> steps;
  long last = -1;
  for (const std::string& l : road) {
    steps.push_back(step_of(l));
    long t = time_of(l);
    if (!steps.back().empty()) {
      EXPECT_GE(t, last) << "out of order: " << l;
      last = t;
    }
  }
  ASSERT_GE(road.size(), 6u) << out;
  auto index = [&](const std::string& s) { return int(std::find(steps.begin(), steps.end(), s) - steps.begin()); };
  const int end = int(steps.size());
  int normal = index("back to normal"), acked = index("acknowledged"), sent = index("ack sent"),
      cleared = index("cleared"), shown = index("shown"), raised = index("raised");
  // Alertpane and the client hear of the alarm each on its own: Alertpane's line may be read
  // before the client's window changes, or later (then already back to normal).
  ASSERT_LT(raised, 2) << out;
  // Alertpane's line is read from its tag once a second: an alarm that came and went between two
  // looks (a loaded machine) is said not seen there, right below the raise, with the time looked.
  bool unseen = false;
  for (size_t i = 0; i < road.size(); i++)
    if (road[i].find(" shown           Alertpane line ALLINE[0]: not seen within ") != std::string::npos) {
      unseen = true;
      EXPECT_EQ(int(i), raised + 1) << out;
      EXPECT_NE(road[i].find(" s of the raise"), std::string::npos) << road[i];
    }
  if (raised == 1) {
    EXPECT_EQ(shown, 0) << out;
  }
  if (!unseen) {
    ASSERT_LT(shown, end) << out;
  }
  // The alarm's message is said once, in the road's title.
  EXPECT_NE(out.find("The alarm road (HIGH LEVEL: the tank is 77.5 per cent full, as the client alarmwatch saw it):"),
            std::string::npos)
      << out;
  EXPECT_NE(road[size_t(raised)].find("client window: Active (Unack) | operator -"), std::string::npos)
      << road[size_t(raised)];
  ASSERT_LT(sent, end) << out;
  ASSERT_LT(cleared, end) << out;
  for (int i = cleared + 1; i < end; i++) EXPECT_EQ(steps[size_t(i)], "") << "after the end of the road: " << road[size_t(i)];
  EXPECT_NE(road[size_t(sent)].find("acknowledged alarm 1 seq 1 as OPERATOR: done"), std::string::npos)
      << road[size_t(sent)];
  // The report's print went out: its result in words.
  int printed = index("report");
  ASSERT_LT(printed, end) << out;
  EXPECT_NE(road[size_t(printed)].find("printed the present alarms on alarmtext: done"), std::string::npos)
      << road[size_t(printed)];
  if (acked < end) {
    EXPECT_LT(sent, acked) << out;
    EXPECT_NE(road[size_t(acked)].find("client window: Acknowledged | operator OPERATOR"), std::string::npos)
        << road[size_t(acked)];
    EXPECT_EQ(normal, end) << "an acknowledged alarm goes when it is back to normal\n" << out;
  } else {
    ASSERT_LT(normal, sent) << out;
    EXPECT_NE(road[size_t(normal)].find("client window: Normal (Unack) | operator -"), std::string::npos)
        << road[size_t(normal)];
  }
  // The client waits two seconds after the alarm came before it acknowledges it.
  EXPECT_GE(time_of(road[size_t(sent)]) - time_of(road[size_t(raised)]), 1900) << out;
  // Alertpane's line as read from its tag: the acknowledgement mark, state, priority 2, tag, message.
  if (!unseen) {
    const std::string& l = road[size_t(shown)];
    const std::string head = "Alertpane line ALLINE[0]: \"";
    size_t at = l.find(head);
    ASSERT_NE(at, std::string::npos) << l;
    std::vector<std::string> w = words_of(l.substr(at + head.size()));
    ASSERT_GE(w.size(), 7u) << l;
    EXPECT_EQ(w[0], "*") << l;
    EXPECT_EQ(std::count(w[1].begin(), w[1].end(), '.'), 2) << l;  // the date, then the time
    EXPECT_TRUE(w[3] == "ACTIVE" || w[3] == "NORMAL") << l;
    EXPECT_EQ(w[4], "2") << l;
    EXPECT_EQ(w[5], "LEVEL") << l;
    EXPECT_NE(l.find(" HIGH LEVEL: the tank is 77.5 per cent full\""), std::string::npos) << l;
  }
  // The logger stand-in recorded the acknowledgement with its operator.
  EXPECT_NE(out.find("  the logger recorded: ACK aid=1 seq=1 op=\"OPERATOR\"\n"), std::string::npos) << out;

  // The report went through the text printer into its file, with the alarm as it was raised, in
  // the state it had when the client's print reached Alerthub. The client asks for the report when
  // its window first shows the alarm, and the level is above 75 % for a few samples only: by the
  // time the print takes the present alarms the alarm may be back to normal already. It can only
  // be Normal (Unack) then if it went back to normal before it was acknowledged.
  std::vector<std::string> report = lines_of(kvkit::slurp(p.kvapp + "/alarm-report.txt"));
  ASSERT_GE(report.size(), 5u) << kvkit::slurp(p.kvapp + "/alarm-report.txt");
  EXPECT_EQ(report[0], "Alerthub Present Alarm Report");
  std::vector<std::string> w = words_of(report[4]);
  // Then the message, with the level of the raise in its place.
  const std::vector<std::string> want = {"1",     "1",   "",    "",   "",   "",   "",  "",         "(Unack)",
                                         "2",     "PLANT", "LEVEL", "77.5", "HIGH", "LEVEL:", "the", "tank", "is",
                                         "",     "per", "cent", "full"};
  ASSERT_EQ(w.size(), want.size()) << report[4];
  for (size_t i = 0; i < want.size(); i++) {
    if (!want[i].empty()) {
      EXPECT_EQ(w[i], want[i]) << report[4];
    }
  }
  EXPECT_EQ(w[18], w[12]) << "the message names the level of the raise: " << report[4];
  if (normal < sent) {
    EXPECT_TRUE(w[7] == "Active" || w[7] == "Normal") << report[4];
  } else {
    EXPECT_EQ(w[7], "Active") << "the alarm was never back to normal unacknowledged\n" << report[4] << "\n" << out;
  }
  EXPECT_EQ(report[4].rfind("1   1   ", 0), 0u) << report[4];
  EXPECT_NE(out.find("The present-alarm report (printer alarmtext"), std::string::npos) << out;
  // The script prints the report in columns under their headings, the message on a line of its
  // own below its alarm's.
  {
    size_t at = out.find("The present-alarm report (printer alarmtext");
    std::vector<std::string> shown_report = lines_of(at == std::string::npos ? "" : out.substr(at));
    std::vector<std::string> cells = words_of(report[4]);
    cells.resize(13);  // the words before the message
    bool headed = false, row = false;
    for (size_t i = 0; i + 1 < shown_report.size(); i++) {
      headed = headed || words_of(shown_report[i]) == std::vector<std::string>{"AID", "SEQ", "raised", "state",
                                                                                 "priority", "group", "tag", "level",
                                                                                 "(message", "below)"};
      row = row || (headed && words_of(shown_report[i]) == cells &&
                    shown_report[i + 1] == "    message: HIGH LEVEL: the tank is " + cells[12] + " per cent full");
    }
    EXPECT_TRUE(headed && row) << "the script prints the report under its headings\n" << out;
  }
  expect_nothing_left(p, out);
}

TEST(Demo, CtrlCDuringTheAlarmRoadLeavesNothing) {
  Place p;
  Demo demo("sqlite", 120, p.name, p.kvapp, kAlarmsOnly);
  // The alarm programs run and the plant moves.
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return number_after(o, "| rows ") >= 5; }, 90000))
      << demo.output();
  ASSERT_GT(number_after(demo.output(), "watching (process "), 0) << demo.output();
  demo.interrupt();
  int rc = demo.wait_exit(90000);
  const std::string& out = demo.output();
  EXPECT_EQ(rc, 130) << out;
  EXPECT_NE(out.find("interrupted"), std::string::npos) << out;
  expect_nothing_left(p, out);
}

}  // namespace

}  // namespace alarm_demo_test
