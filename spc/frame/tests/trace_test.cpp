// Messages, reports and the trace file in a task of the test process: the message fallbacks, the
// routing of reports to the message tags, the trace's opening and closing lines, the level gating,
// the cut at 255 characters, the trace opened by an error at level 0, and the database trace at
// level 9.
#include <fstream>
#include <sstream>

#include "dbs_base.h"
#include "spckit.h"

namespace trace_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

time_t g_now = 1000000;
time_t fake_clock() { return g_now; }

// The text of a trace line after the time stamp ("hh:mm:ss : ").
std::vector<std::string> bodies(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    size_t p = l.find(" : ");
    out.push_back(p == std::string::npos ? l : l.substr(p + 3));
  }
  return out;
}

}  // namespace

TEST(SpcMessages, TextsAndFallbacks) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p);
  EXPECT_STREQ(spc_msg_text(3004), "SPC task stopped");
  EXPECT_STREQ(spc_msg_text(99999), "Message 99999");  // 3621 filled with the number
  // Message texts are filled by msg_format: conversions without arguments, or of another kind,
  // show what they can and read nothing else.
  EXPECT_STREQ(spc_msg_fmt(5001, {"DOMAIN"}), "Table DOMAIN: records of  bytes, expected ");
  EXPECT_STREQ(spc_msg_fmt(7124, {12}), "12: no tag, or a tag of a kind that cannot be used");
  EXPECT_STREQ(spc_text_fmt("%s %n %p %d", {"a", 3}), "a %n %p 3");
  // A tree without 3621: the bare number.
  MSG_NODE* saved = msg_set_tree(nullptr);
  EXPECT_STREQ(spc_msg_text(99999), "99999");
  EXPECT_STREQ(spc_msg_text(3004), "3004");
  msg_set_tree(saved);
}

TEST(SpcMessages, ReportRoutesBySeverity) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p);
  uint32_t obj = tag(T_MSG, 3);
  ASSERT_EQ(p.write_text(tag(T_TEXT, 0), "before"), 0);
  spc_report(t.get(), &obj, "a warning", SPC_SEV_WARN);
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)), "before");  // severity 4: not the task's message tag
  EXPECT_EQ(p.read_text(obj), "a warning");             // but the object's
  spc_report(t.get(), nullptr, "a system line", SPC_SEV_SYST);
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)), "a system line");
  EXPECT_EQ(p.read_text(obj), "a warning");
  // The task's own writes leave no change for itself, and one for the others.
  uint32_t mt = tag(T_TEXT, 0);
  int pos = 0;
  EXPECT_NE(kv_change_read(t.id(), &mt, 1, &pos, nullptr), 0);
  uint16_t pending = 0;
  EXPECT_EQ(kv_test_chng(t.id(), p.peer(), &mt, 1, &pending), 0);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(spc_trace_level, 0);  // severity 3 and 4 open no trace
}

TEST(SpcTrace, OpeningLinesGatingAndCut) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p);
  spc_trace_open(t.get(), 3);
  EXPECT_EQ(spc_trace_level, 3);
  spc_trace_open(t.get(), 8);  // one trace at a time, its level unchanged
  EXPECT_EQ(spc_trace_level, 3);
  for (int sev = 0; sev <= 9; sev++) spc_trace(("severity " + std::to_string(sev)).c_str(), sev);
  spc_trace(std::string(300, 'x').c_str(), SPC_SEV_ERROR);
  spc_trace_close();
  EXPECT_EQ(spc_trace_level, 0);
  std::vector<std::string> b = bodies(p.trace("sd"));
  std::vector<std::string> want = {"START: spcdata", "TRACE: Level 3 [0.1.1 04/05/1994]",
                                   "PROCS: Collect,Calculate,Monitor,", "severity 0", "FATAL:\t\tseverity 1",
                                   "ERROR:\t\tseverity 2", "SYST:\t\tseverity 3", "severity 9",
                                   "ERROR:\t\t" + std::string(255 - 8, 'x'), "END  ", std::string(60, '*')};
  ASSERT_GE(b.size(), want.size());
  // The first line of a new file carries the date in front.
  EXPECT_TRUE(has(b[0], want[0])) << b[0];
  for (size_t i = 1; i < want.size(); i++) EXPECT_EQ(b[i], want[i]) << i;
  EXPECT_EQ(b.size(), want.size());
}

TEST(SpcTrace, GraphTaskProcsLine) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p, "spcgraph", SPC_PROC_GRAPH, "sg");
  spc_trace_open(t.get(), 1);
  spc_trace("never", SPC_SEV_ERROR);  // level 1 lets no severity through
  spc_trace_close();
  std::vector<std::string> b = bodies(p.trace("sg"));
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[1], "TRACE: Level 1 [0.1.1 04/05/1994]");
  EXPECT_EQ(b[2], "PROCS: Display");
  EXPECT_EQ(b[3], "END  ");
}

// An error at level 0 opens the trace at level 2; the start lines come before the error line, and
// from then on errors are recorded, warnings not.
TEST(SpcTrace, ErrorOpensTheTrace) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p);
  spc_report(t.get(), nullptr, "only a warning", SPC_SEV_WARN);
  EXPECT_EQ(spc_trace_level, 0);
  EXPECT_TRUE(p.trace_files("sd").empty());
  spc_report(t.get(), nullptr, "an error", SPC_SEV_ERROR);
  EXPECT_EQ(spc_trace_level, 2);
  spc_report(t.get(), nullptr, "a later warning", SPC_SEV_WARN);
  spc_report(t.get(), nullptr, "fatal", SPC_SEV_FATAL);
  spc_trace_close();
  std::vector<std::string> b = bodies(p.trace("sd"));
  ASSERT_GE(b.size(), 5u);
  EXPECT_TRUE(has(b[0], "START: spcdata"));
  EXPECT_EQ(b[1], "TRACE: Level 2 [0.1.1 04/05/1994]");
  EXPECT_EQ(b[3], "ERROR:\t\tan error");
  EXPECT_EQ(b[4], "FATAL:\t\tfatal");
  EXPECT_FALSE(has(p.trace("sd"), "warning"));
  // Without a task context nothing opens (and severity 2 goes to the console).
  spc_report(nullptr, nullptr, "no task", SPC_SEV_ERROR);
  EXPECT_EQ(spc_trace_level, 0);
}

// Level 9 routes the database client's request trace into the file; level 12 adds the elapsed time.
TEST(SpcTrace, DatabaseTraceAndElapsedTimes) {
  struct Case {
    int level;
    time_t elapsed;
    std::vector<std::string> end;
  };
  const std::vector<Case> cases = {
      {9, 90, {"END  "}},
      {12, 42, {"END  : <     42. Sec>", "TOTAL: <   42.00 Sec>"}},
      {12, 90, {"END  : <     90. Sec>", "TOTAL: <    1.50 Min>"}},
      {12, 5400, {"END  : <   5400. Sec>", "TOTAL: <    1.50 Hrs>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level * 100000 + c.elapsed);
    Plant p;
    ASSERT_TRUE(p.ok());
    SpcTask t(p);
    SPC_CLOCK old = spc_set_clock(fake_clock);
    g_now = 1000000;
    spc_trace_open(t.get(), c.level);
    EXPECT_EQ(dbs_trace_flag, 1);
    dbs_print_trace("a database request");
    g_now += c.elapsed;
    spc_trace_close();
    spc_set_clock(old);
    EXPECT_EQ(dbs_trace_flag, 0);
    EXPECT_EQ(dbs_trace_hook, nullptr);
    std::vector<std::string> b = bodies(p.trace("sd"));
    ASSERT_EQ(b.size(), 5 + c.end.size()) << p.trace("sd");
    EXPECT_EQ(b[3], "a database request");
    for (size_t i = 0; i < c.end.size(); i++) EXPECT_EQ(b[4 + i], c.end[i]);
    EXPECT_EQ(b.back(), std::string(60, '*'));
  }
}

// A daily log that cannot be opened leaves the trace closed; a later error tries again.
TEST(SpcTrace, UnopenableLogIsTriedAgain) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p);
  std::filesystem::create_directories(std::filesystem::path(p.log_dir()).parent_path());
  { std::ofstream(p.log_dir()) << "a file where the log directory belongs"; }
  spc_report(t.get(), nullptr, "first error", SPC_SEV_ERROR);
  EXPECT_EQ(spc_trace_level, 0);
  std::filesystem::remove(p.log_dir());
  spc_report(t.get(), nullptr, "second error", SPC_SEV_ERROR);
  EXPECT_EQ(spc_trace_level, 2);
  spc_trace_close();
  EXPECT_FALSE(has(p.trace("sd"), "first error"));
  EXPECT_TRUE(has(p.trace("sd"), "ERROR:\t\tsecond error"));
}

}  // namespace trace_test
