// The report format: the columns and markers that make reports of different runs comparable
// line by line, on a snapshot of a live application with crafted additions; and the
// formatter of message-file texts.
#include "sf_testing.h"

namespace report_test {

using namespace sftest;
using namespace kvshm;

namespace {

// Each test edits a copy of base, or base itself where nothing is altered, and checks the text
// that report() renders from it. SetUp takes the snapshot once from a live application with two
// tasks of user U1 running, so identifiers, names and pids are real and only the edited fields are
// crafted.
struct SfReport : ::testing::Test {
  Live live;
  SF_CTX base;
  uint32_t pid_t1 = 0;

  void SetUp() override {
    ASSERT_GE(live.app.slot, 0);
    // The returned identifiers are asserted because the tests address tasks by them: the high byte
    // is the instance and the low byte the slot, so 0x001 is task 0:1.
    ASSERT_EQ(live.start("U1", "PILOT"), 0x000);
    ASSERT_EQ(live.start("U1", "T1"), 0x001);
    pid_t1 = uint32_t(live.task(1).pid());
    SF_RUN r;
    ASSERT_TRUE(snapshot(r, live.app, base));
  }

  // The report of one application for a context, with or without -t.
  std::string report(SF_CTX& c, bool changes, SF_RUN* rr = nullptr) {
    SF_RUN own;
    SF_RUN& r = rr ? *rr : own;
    r.o.changes = changes;
    r.header_written = true;
    r.scan_no = 1;
    // A section holder with this pid is labelled STATEFIX in the report, which ApplicationPart
    // checks.
    r.my_pid = ker_getpid();
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    sf_report_scan(r, c, f);
    // The memory stream sets buf and len reliably only on a flush or close, so the close has to
    // come before the string is built. The buffer then belongs to the caller and is freed here.
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }

  // Makes a slot look like a registered, running task. The state is overwritten, not merged, and
  // the masks of the instance stay as they were. strcpy checks no length, so the name must fit the
  // field with its terminating zero.
  static void name_task(SF_CTX& c, int id, const char* name) {
    SF_TASK& t = *sf_task(c, id);
    std::strcpy(t.name, name);
    t.stat = ST_RUN | ST_REG;
  }
};

}  // namespace

TEST_F(SfReport, MarkersOnlyWithChanges) {
  std::string plain = report(base, false);
  EXPECT_FALSE(contains(plain, "\n* ")) << plain;
  EXPECT_FALSE(contains(plain, "StatChgdScan")) << plain;
  EXPECT_FALSE(contains(plain, "PID  CritSecCount")) << plain;
  EXPECT_TRUE(contains(plain, "\nApp: " + std::string(base.name))) << plain;

  // With -t, what changed in this scan (on the first scan: everything) carries the marker.
  std::string marked = report(base, true);
  EXPECT_TRUE(contains(marked, "\n* App: " + std::string(base.name))) << marked;
  EXPECT_TRUE(contains(marked, "\n  Time App started: ")) << marked;
  EXPECT_TRUE(contains(marked, "\n* Instance: 0   User: U1   Domain: D1   Parent: (none)\n")) << marked;
  // Instances are marked even where the fixture started no task, as here for user U3.
  EXPECT_TRUE(contains(marked, "\n* Instance: 2   User: U3   Domain: D2   Parent: D1\n")) << marked;
  EXPECT_TRUE(contains(marked, "  Task LastSleep/Wakeup StatChgdScan AcctChgdScan CritSecCount\n")) << marked;
  // The snapshot itself was taken in critical mode by this process.
  EXPECT_TRUE(contains(marked, "                  PID  CritSecCount\n")) << marked;
  EXPECT_TRUE(contains(marked, sf_printf("  %21lu", (unsigned long)ker_getpid()))) << marked;
  EXPECT_TRUE(contains(marked, "* " + sf_task_short(0x001) + "   ")) << marked;
  EXPECT_TRUE(contains(marked, "   **********   **********   ")) << marked;

  // A later snapshot without changes marks nothing.
  SF_CTX later = base;
  // The application, each instance and each task carry their own change flags; one left set would
  // still produce a marker.
  later.chg = 0;
  for (SF_INST& in : later.inst) {
    in.chg = 0;
    for (SF_TASK& t : in.task) t.chg = 0;
  }
  std::string quiet = report(later, true);
  EXPECT_FALSE(contains(quiet, "\n* ")) << quiet;
}

TEST_F(SfReport, ApplicationPart) {
  SF_CTX c = base;
  // An owner identifier of -1 with a nonzero pid is a holder that is not a task of the
  // application, so the report can name it only by pid, in decimal and hex (4242 = 0x1092).
  c.crit_owner_id = -1;
  c.crit_owner_pid = 4242;
  c.crit_nest = 3;
  c.crit_total = 77;
  std::string s = report(c, false);
  EXPECT_TRUE(contains(s, "Critical section: held by PID = 4242 = x1092 (nest = 3)\n"
                          "                  total # times held = 77 (since startup)\n"))
      << s;
  c.crit_owner_id = 0x001;
  c.crit_owner_pid = pid_t1;
  c.crit_nest = 1;
  s = report(c, false);
  EXPECT_TRUE(contains(s, "Critical section: held by task 0:1 (T1) (nest = 1)\n")) << s;
  // The pid alone decides whether the section counts as held: the owner identifier is still 0x001
  // and the nesting still 1, yet the report says not held.
  c.crit_owner_pid = 0;
  s = report(c, false);
  EXPECT_TRUE(contains(s, "Critical section: not currently held\n")) << s;
  c.crit_owner_id = -1;
  c.crit_owner_pid = ker_getpid();
  s = report(c, false);
  EXPECT_TRUE(contains(s, sf_printf("held by PID = %u = x%X (STATEFIX) (nest = 1)\n", ker_getpid(), ker_getpid()))) << s;

  c.lock_id = 0x001;
  // The number of pending tasks is printed from this field; no queue is built to match it.
  c.nlockreq = 2;
  s = report(c, false);
  EXPECT_TRUE(contains(s, "\nLock ->  0:1  (the RTDB is locked and 2 task(s) have locks pending)\n")) << s;
  c.lock_id = SF_NOTASK;
  c.nlockreq = 0;
  s = report(c, false);
  EXPECT_TRUE(contains(s, "\nLock ->  null (the RTDB is not locked and no task has a lock pending)\n")) << s;
}

TEST_F(SfReport, EightQueuedTasksTakeTwoLines) {
  SF_CTX c = base;
  for (int s = 1; s <= 8; s++) {
    name_task(c, s, ("Q" + std::to_string(s)).c_str());
    SF_TASK& t = *sf_task(c, s);
    t.req = RQ_LOCK;
    // Chains the tasks 0:1 to 0:8 in slot order and ends the chain with SF_NOTASK, which prints as
    // null. With link_id as the head, six entries fill the first line and the other two continue
    // on the second.
    t.next = s < 8 ? s + 1 : SF_NOTASK;
  }
  c.link_id = 0x001;
  std::string s = report(c, false);
  EXPECT_TRUE(contains(s, "\nLink ->  0:1 /L ->  0:2 /L ->  0:3 /L ->  0:4 /L ->  0:5 /L ->  0:6 /L\n"
                          "     ->  0:7 /L ->  0:8 /L ->  null\n"))
      << s;
  // A queue loop ends the line and the application's report.
  sf_task(c, 0x003)->next = 0x002;
  // The mark is what stops the output: the line ends after 0:2, which carries it, and 0:3 is not
  // reached although it is linked in the chain.
  sf_task(c, 0x002)->marks = TM_VISITED | TM_LOOP;
  s = report(c, false);
  EXPECT_TRUE(contains(s, "\nLink ->  0:1 /L ->  0:2 /L\n====")) << s;
  EXPECT_FALSE(contains(s, "Instance: 0")) << s;
}

TEST_F(SfReport, InstanceTables) {
  SF_CTX c = base;
  SF_TASK& t = *sf_task(c, 0x001);
  // Bit n stands for signal n, and the table shows only pending signals that are also in the mask:
  // 1 and 3 are pending, the mask has 3, so the row below prints 3.
  t.sigpend = (1u << 1) | (1u << 3);
  t.sigmask = 1u << 3;
  t.prty = 0x2A;
  t.err = 25;
  t.lkct = 1;
  // Each counter gets its own value, 1 to 10, so that swapped or shifted columns would show in the
  // row.
  for (int k = 0; k < 10; k++) t.stats[k] = uint32_t(k + 1);
  name_task(c, 0x10C, "TWELVE");
  // Slot 12 of instance 1 is bit 12 of that instance's mask, which name_task does not touch.
  c.inst[1].mask[MK_ACTIVE] |= 1u << 12;
  std::string s = report(c, false);
  // The bit columns of the masks line up under the header.
  EXPECT_TRUE(contains(s, "\n--------  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1\n"
                          "Active    1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"))
      << s;
  EXPECT_TRUE(contains(s, sf_printf("\n 0:1  %5u  -    1  null x002A  25 3       T1           task T1\n", pid_t1))) << s;
  EXPECT_TRUE(contains(s, "\n 0:1       1      2      3      4      5      6      7      8      9       10\n")) << s;
  // A two-digit slot takes the blank of the short form.
  EXPECT_TRUE(contains(s, "\n 1:12     0  -    0  null x0000   0  none   TWELVE       \n")) << s;
  EXPECT_TRUE(contains(s, "Task   TTFs  Reads  NRead Writes NWrite  Locks  TLock  Waits Sleeps   TSleep\n")) << s;
}

TEST_F(SfReport, InvalidHistoryEntryEndsTheApplicationReport) {
  SF_CTX c = base;
  c.ring_ids.push_back(int16_t(0x1F05));  // instance 31 does not exist
  // The two history vectors run in parallel, so an entry needs an element in both.
  c.ring_pids.push_back(1);
  // The history table is printed only with changes on, so the bad entry is met only in this mode.
  std::string s = report(c, true);
  EXPECT_TRUE(contains(s, "ERROR: Detected invalid taskid in ugdp (0x1F05)\n")) << s;
  EXPECT_TRUE(contains(s, "ERROR:          kprocs = 3\n")) << s;
  EXPECT_TRUE(contains(s, "ERROR: =======================================================\n")) << s;
  // The lock line would follow the history, so its absence shows that the report stopped at the
  // bad entry.
  EXPECT_FALSE(contains(s, "Lock ->")) << s;
}

TEST_F(SfReport, RepairActions) {
  SF_RUN r;
  r.repairs.act('R', "Cleaning up task 0:1 (T1)\n");
  // A failure gets its own numbered line but is not counted as another attempt: one R and one F
  // give 1 attempted, 1 failed.
  r.repairs.act('F', "Wakeup task 0:1 failed (error = 2)\n");
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  sf_report_repairs(r, f);
  r.repairs.clear();
  sf_report_repairs(r, f);
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  EXPECT_EQ(s,
            "REPAIR ACTIONS:\n"
            "NOTE: There were 1 repair action(s) attempted, 1 of which FAILED\n"
            "  1. (REPAIR) Cleaning up task 0:1 (T1)\n"
            "  2. (FAILED) Wakeup task 0:1 failed (error = 2)\n"
            "===============================================================================\n"
            "REPAIR ACTIONS:\n"
            "NOTE: No repair actions were taken\n"
            "===============================================================================\n");
}

TEST(SfTexts, TaskAndTimeTexts) {
  // The short form is five characters wide in each case, so table columns stay aligned: a
  // one-digit slot is followed by a blank that a two-digit slot uses up.
  EXPECT_EQ(sf_task_short(0x005), " 0:5 ");
  EXPECT_EQ(sf_task_short(0x10C), " 1:12");
  EXPECT_EQ(sf_task_short(-1), " null");
  EXPECT_EQ(sf_task_text(0x203, "ALPHA"), "2:3 (ALPHA)");
  EXPECT_EQ(sf_task_text(0x203, nullptr), "2:3");
  EXPECT_EQ(sf_task_text(-2, "X"), "null");
  EXPECT_EQ(sf_signals(0), " none");
  EXPECT_EQ(sf_signals((1u << 2) | (1u << 7) | (1u << 18)), "2,7,18");
  // The lowest bit is the leftmost letter: 35 = 1 + 2 + 32 sets positions 0, 1 and 5, and clear
  // bits print as dashes.
  EXPECT_EQ(sf_state_text(35), "AS---A");
  KER_TIME t{13, 5, 9, 0, 3, 12, 2024, 2};
  EXPECT_EQ(sf_time_text(42, t), "Tue 03-Dec-2024 13:05:09 0000000042 ms");
  // Weekday 7 and months 0 and 13 lie just outside the name tables; each prints as a
  // three-character placeholder, so the width of the text does not change.
  t.wday = 7;
  t.month = 0;
  EXPECT_EQ(sf_time_text(42, t), "-?- 03--?--2024 13:05:09 0000000042 ms");
  t.month = 13;
  EXPECT_EQ(sf_time_text(42, t).substr(4, 9), "03--?--20");
}

// Message-file texts are formatted by conversion, each taking the next argument whatever its
// kind; nothing in a text can read past the arguments given.
TEST(SfTexts, MessageTextFormatter) {
  // The cases cover arguments whose kind does not match the conversion, conversions left standing
  // once the arguments run out, unsupported or incomplete conversions kept as written, and width
  // with precision: %5.1s cuts xyz to x and pads it to five. -1 under %u wraps at 32 bits.
  struct Case {
    const char* text;
    std::vector<SF_ARG> args;
    std::string want;
  } cases[] = {
      {"%s Slot %d (%s)", {"3.", 4, "APP"}, "3. Slot 4 (APP)"},
      {"[%-5d] [%05X] [%5s] [%-4s]", {42, 0xab, "ab", "x"}, "[42   ] [000AB] [   ab] [x   ]"},
      {"%lu items, %ld left, %lx", {(unsigned long)4000000000u, -5L, 255}, "4000000000 items, -5 left, ff"},
      {"100%% sure", {}, "100% sure"},
      {"text %d under a number", {"abc"}, "text abc under a number"},
      {"number %s under a text", {17}, "number 17 under a text"},
      {"%s and %s and %d", {"only one"}, "only one and %s and %d"},
      {"%n %p %q stay", {1, 2}, "%n %p %q stay"},
      {"a lone %", {1}, "a lone %"},
      {"%.2s|%5.1s|%c", {"abcdef", "xyz", 'Q'}, "ab|    x|Q"},
      {"%u of a negative", {-1}, "4294967295 of a negative"},
  };
  // The argument count is passed along with the pointer, since it is the formatter's only bound;
  // for a case without arguments it is zero and the pointer may be null.
  for (const Case& c : cases) EXPECT_EQ(sf_format(c.text, c.args.data(), c.args.size()), c.want) << c.text;
}

}  // namespace report_test
