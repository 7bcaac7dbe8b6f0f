// The analysis rules, group by group, on crafted states: each case is a copy of the snapshot
// of one live application (real task processes, one of them asleep in a change wait) with
// one fault put in, and states the verdict and the lines the report must show.
#include <functional>

#include "sf_testing.h"

namespace analysis_test {

using namespace sftest;
using namespace kvshm;

namespace {

// Instance 0: PILOT 0:0, T1 0:1 awake, T2 0:2 asleep in a change wait; instance 1: PILOT 1:0
// and W1 1:1; instance 2 runs without tasks.
struct SfAnalysis : ::testing::Test {
  // The task processes must stay alive for the whole test: the analysis checks the recorded
  // process ids against the running system, so a task that ended early would add a "dead" finding
  // to every case.
  Live live;
  // Pristine snapshot that check() copies for each case. The tasks and lists are held by value or
  // in vectors, so a copy shares nothing with it and an edit in one case cannot leak into the
  // next.
  SF_CTX base;
  // Findings of the untouched snapshot, already in the form that line() gives. check() subtracts
  // them from the result of a first-scan case.
  std::vector<std::string> base_lines;
  // Id of a live process, for cases where the owner of the critical section must really exist.
  uint32_t pid_t1 = 0;

  // A failed ASSERT here makes the test framework skip the test body, so no case runs on a
  // half-built application. The expected ids hold the instance in the high byte and the slot in
  // the low byte: 0x101 is instance 1, slot 1. The starts run in slot order because each one
  // checks the id it was given.
  void SetUp() override {
    ASSERT_GE(live.app.slot, 0);
    ASSERT_EQ(live.start("U1", "PILOT"), 0x000);
    ASSERT_EQ(live.start("U1", "T1"), 0x001);
    ASSERT_EQ(live.start("U1", "T2"), 0x002);
    ASSERT_EQ(live.start("U2", "PILOT"), 0x100);
    ASSERT_EQ(live.start("U2", "W1"), 0x101);
    ASSERT_TRUE(live.sleep_in_read(2, "1:0"));  // T2 sleeps until DIG[0] changes
    pid_t1 = uint32_t(live.task(1).pid());
    SF_RUN r;
    ASSERT_TRUE(snapshot(r, live.app, base));
    ASSERT_EQ(base.link_id, 0x002) << "T2 heads the sleep queue";
    // The analysis takes the context by non-const reference, so whatever it stores there is also
    // part of the copies made later.
    int a = statefix_analyze(r, base);
    for (const SF_ITEM& it : r.found.items) base_lines.push_back(line(it));
    // The live application is healthy: only the events of its instances' start.
    EXPECT_EQ(a & (AR_REPAIRABLE | AR_FATAL), 0) << ::testing::PrintToString(base_lines);
    EXPECT_EQ(r.found.errors, 0);
    // Masks out everything but the event bits and compares for equality, so an unexpected stop,
    // shutdown or starvation event fails the setup as well.
    EXPECT_EQ(a & SR_EVENTS, SR_STARTED | SR_RUNNING);
  }

  static std::string line(const SF_ITEM& it) {
    switch (it.sev) {
      case 'E': return "(ERROR) " + it.text;
      case 'F': return "(FATAL) " + it.text;
      case 'V': return "(EVENT) " + it.text;
      case 'I': return "(INFO)  " + it.text;
    }
    // An unknown severity gets a prefix that no expected line uses, so it shows up as a mismatch
    // instead of vanishing.
    return "(UNKNOWN) " + it.text;
  }

  // Dereferences without a check, so the id must lie inside the snapshot; sf_task returns null
  // otherwise. The reference points into the given context, which lets a case edit the task in
  // place.
  SF_TASK& t(SF_CTX& c, int id) { return *sf_task(c, id); }
  // Takes MK_ indexes, not bit values. Each mask is one word per instance with one bit per slot:
  // id 0x002 with MK_READ clears bit 2 (0x4) of mask[3] of instance 0. The slot must be below 32
  // for the shift.
  static void clear_bits(SF_CTX& c, int id, std::initializer_list<int> masks) {
    for (int m : masks) c.inst[size_t(id >> 8)].mask[m] &= ~(1u << (id & 0xFF));
  }
  static void set_bits(SF_CTX& c, int id, std::initializer_list<int> masks) {
    for (int m : masks) c.inst[size_t(id >> 8)].mask[m] |= 1u << (id & 0xFF);
  }

  struct Case {
    const char* what;
    // Receives the run as well as the context, because some inputs of the analysis, such as the
    // lost processor time and the test hook, belong to the run.
    std::function<void(SF_CTX&, SF_RUN&)> fault;
    int verdict;                     // AR_ bits and event bits (besides the start events of a first scan)
    std::vector<std::string> lines;  // the findings the base does not have, in order
    bool first_scan = true;          // false: the case is a later scan; every line and bit is stated
  };

  // Run every case on a copy of the base; check the verdict, the findings and the report.
  void check(const std::vector<Case>& cases) {
    // The cases are independent: each gets its own context and run, and a failed EXPECT does not
    // keep the later ones from running.
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      SF_CTX c = base;
      // A fresh run starts with empty lists and default options. The default lock limit of 5
      // seconds is where the "5000 max" in the expected texts comes from.
      SF_RUN r;
      // Normally set by statefix_start, which is not called here; without this line the id would
      // stay 0.
      r.my_pid = ker_getpid();
      k.fault(c, r);
      int a = statefix_analyze(r, c);
      std::vector<std::string> got;
      for (const SF_ITEM& it : r.found.items) {
        std::string l = line(it);
        // The filter compares whole texts. In a first-scan case the six start lines of the three
        // instances drop out and only what the fault added remains, still in the order of the
        // findings.
        if (!k.first_scan || std::find(base_lines.begin(), base_lines.end(), l) == base_lines.end()) got.push_back(l);
      }
      EXPECT_EQ(got, k.lines);
      // For a first scan the start events are added to the stated verdict: AR_FATAL (0x2) is
      // compared as 0x302. A later scan must match the stated bits exactly.
      EXPECT_EQ(a, k.verdict | (k.first_scan ? SR_STARTED | SR_RUNNING : 0));
      // The report shows every finding, numbered, under the right heading.
      int errors = r.found.errors, fatal = r.found.fatal, total = r.found.total;
      // Filled by the memory stream. Both values are reliable only after a flush or close, so the
      // stream is closed before they are read, and the buffer belongs to the caller, who frees it
      // after copying.
      char* buf = nullptr;
      size_t len = 0;
      FILE* f = open_memstream(&buf, &len);
      r.header_written = true;
      r.scan_no = 1;
      sf_report_scan(r, c, f);
      std::fclose(f);
      std::string rep(buf, len);
      free(buf);
      // Only the lines stated by the case are searched for; the filtered start events are not.
      for (const std::string& l : k.lines) EXPECT_TRUE(contains(rep, l)) << l << "\nin:\n" << rep;
      // The error count includes the fatal findings, since SF_LIST::add raises both counters for
      // an F. One E and one F therefore read "2 error(s) detected, 1 of which were FATAL".
      if (errors) {
        EXPECT_TRUE(contains(rep, "ERRORS DETECTED:\nNOTE: There were " + std::to_string(errors) + " error(s) detected, " +
                                      (fatal ? std::to_string(fatal) + " of which were FATAL\n" : "all repairable\n")))
            << rep;
      } else if (total) {
        // Reached with events or infos but no errors.
        EXPECT_TRUE(contains(rep, "EVENTS DETECTED:\n")) << rep;
      } else {
        // Needs a completely empty list, which a first scan cannot give because its start events
        // count. The case of a later scan of a running application gets here.
        EXPECT_TRUE(contains(rep, "] NO ERRORS WERE DETECTED\n")) << rep;
      }
    }
  }
};

// Shorthands for expected lines; the prefixes must equal those of line() character for character.
std::string E(const std::string& s) { return "(ERROR) " + s; }
std::string F(const std::string& s) { return "(FATAL) " + s; }
std::string V(const std::string& s) { return "(EVENT) " + s; }
std::string I(const std::string& s) { return "(INFO)  " + s; }

}  // namespace

TEST_F(SfAnalysis, ApplicationAndCriticalSection) {
  uint32_t dead = dead_pid();
  std::string p1 = std::to_string(pid_t1);
  check({
      {"shutdown has begun: no further rule runs", [](SF_CTX& c, SF_RUN&) { c.flags = CF_SHUT_BEGUN; }, SR_SHUTDOWN,
       {V("Application shutdown has begun\n")}, false},
      {"shutdown in progress", [](SF_CTX& c, SF_RUN&) { c.flags = CF_SHUT_PROG; }, 0,
       {I("Application shutdown is in progress\n")}, false},
      {"frozen, a process without task hogs the section",
       [&](SF_CTX& c, SF_RUN&) {
         // The frozen finding is marked F, yet the verdict is AR_REPAIRABLE without AR_FATAL: a
         // fatal finding that the repairs handle does not count as beyond repair. The three frozen
         // cases differ only in the owner. A live process without a task id is named by its PID, a
         // task by its id, and an owner that has gone is not named at all.
         c.flags = CF_FROZEN;
         c.crit_owner_id = -1;
         c.crit_owner_pid = pid_t1;
       },
       AR_REPAIRABLE,
       {F("The application is frozen\n"), I("The application will be terminated\n"),
        E("Process PID = " + p1 + " is hogging the critical section\n")}},
      {"frozen, a task hogs the section",
       [&](SF_CTX& c, SF_RUN&) {
         c.flags = CF_FROZEN;
         c.crit_owner_id = 0x001;
         c.crit_owner_pid = pid_t1;
       },
       AR_REPAIRABLE,
       {F("The application is frozen\n"), I("The application will be terminated\n"),
        E("Task 0:1 (T1) is hogging the critical section\n")}},
      {"frozen, the recorded owner has gone",
       [&](SF_CTX& c, SF_RUN&) {
         c.flags = CF_FROZEN;
         c.crit_owner_id = -1;
         c.crit_owner_pid = dead;
       },
       AR_REPAIRABLE, {F("The application is frozen\n"), I("The application will be terminated\n")}},
      {"the critical section failed once",
       [](SF_CTX& c, SF_RUN&) {
         c.crit_err_code = 22;
         c.crit_err_pid = 4660;
         c.crit_err_time = 123456;
       },
       AR_FATAL,
       {F("O/S ERROR: Critical section malfunction\n     (error code = 22, PID = 4660 = x1234, time of error = "
          "0000123456 ms)\n")}},
      {"the last wait was starved of processor time", [](SF_CTX&, SF_RUN& r) { r.cpu_lost = 4321; }, SR_STARVED,
       {V("CPU starvation occurred (4321 ms lost)\n")}},
  });
}

TEST_F(SfAnalysis, LockHolder) {
  uint32_t dead = dead_pid();
  // Makes a task the lock holder consistently: holder id, raw word, lock time and the task's own
  // lock count. The time is unsigned, so a tick smaller than ms_ago wraps and the difference still
  // comes out right: tick 500 and 1000 ms ago give 4294966796, and 500 minus that is 1000 again.
  auto hold = [this](SF_CTX& c, int id, int32_t ms_ago) {
    c.lock_id = id;
    c.lock_raw = 1;
    c.lock_time = c.tick - uint32_t(ms_ago);
    t(c, id).lkct = 1;
  };
  check({
      {"held within the limit", [&](SF_CTX& c, SF_RUN&) { hold(c, 0x001, 1000); }, 0, {}},
      {"held too long",
       [&](SF_CTX& c, SF_RUN&) {
         // The call sets the holder and its lock count; the two lines after it replace the times
         // by fixed ones so that the expected text is constant. 7000 - 1000 = 6000 ms, above the
         // limit of 5000.
         hold(c, 0x001, 6000);
         c.lock_time = 1000;
         c.tick = 7000;
       },
       AR_REPAIRABLE,
       {E("Task 0:1 (T1) has held lock too long\n     (6000 ms, 5000 max, time locked = 0000001000 ms)\n")}},
      {"the test hook reports it within the limit too",
       [&](SF_CTX& c, SF_RUN& r) {
         // Held for 0 ms, which no limit would object to; the finding comes from test_error = 3
         // alone.
         hold(c, 0x001, 0);
         c.lock_time = c.tick = 500;
         r.o.test_error = 3;
       },
       AR_REPAIRABLE, {E("Task 0:1 (T1) has held lock too long\n     (0 ms, 5000 max, time locked = 0000000500 ms)\n")}},
      {"lost processor time extends the limit",
       [&](SF_CTX& c, SF_RUN& r) {
         // 6000 ms is 1000 over the limit, but the 3500 ms of lost processor time more than cover
         // that. The same value raises the starvation event, which is all that remains.
         hold(c, 0x001, 6000);
         r.cpu_lost = 3500;
       },
       SR_STARVED, {V("CPU starvation occurred (3500 ms lost)\n")}},
      {"the holder is dead",
       [&](SF_CTX& c, SF_RUN&) {
         // A hold of 10 ms keeps the time limit out of the case. Two rules then report the same
         // dead process, one for the lock and one for the task's registration.
         hold(c, 0x001, 10);
         t(c, 0x001).pid = dead;
       },
       AR_REPAIRABLE,
       {E("Task 0:1 (T1) holds lock but is dead\n"), E("Task 0:1 (T1) is marked active but actually dead\n")}},
      {"the holder has deregistered",
       [&](SF_CTX& c, SF_RUN&) {
         // The call comes first because it sets the lock count that is cleared again below.
         // Registration and Active bit go together, since an inactive task that still has a state
         // is a finding of its own. The F and the E line set both verdict bits.
         hold(c, 0x001, 10);
         t(c, 0x001).stat = 0;
         t(c, 0x001).pid = 0;
         t(c, 0x001).lkct = 0;
         clear_bits(c, 0x001, {MK_ACTIVE});
       },
       AR_REPAIRABLE | AR_FATAL,
       {F("Task 0:1 (T1) holds lock but is inactive\n"), E("Task 0:1 (T1) holds lock but is dead\n")}},
      {"the holder is asleep", [&](SF_CTX& c, SF_RUN&) { hold(c, 0x002, 10); }, AR_FATAL,
       {F("Task 0:2 (T2) holds lock but is asleep\n")}},
      {"the lock names no task record",
       [](SF_CTX& c, SF_RUN&) {
         // SF_BADREC differs from SF_NOTASK: the lock word is set but points at no task record, so
         // the finding can show only the raw word.
         c.lock_id = SF_BADREC;
         c.lock_raw = 0x1234;
       },
       AR_FATAL, {F("The RTDB lock names no task record (x00001234)\n")}},
  });
}

TEST_F(SfAnalysis, SleepQueue) {
  // T1 joins the queue behind T2 as a Lock waiter.
  auto queue_t1 = [this](SF_CTX& c, uint16_t prty) {
    // T2 is the head, so linking from it is enough to put T1 in the queue. With Active already
    // set, the two bits give T1 state 7 (1 + 2 + 4), the state that goes with a lock request.
    t(c, 0x002).next = 0x001;
    t(c, 0x001).req = RQ_LOCK;
    t(c, 0x001).prty = prty;
    set_bits(c, 0x001, {MK_SLEEP, MK_LOCK});
  };
  check({
      {"a queue that links back to itself", [this](SF_CTX& c, SF_RUN&) { t(c, 0x002).next = 0x002; }, AR_FATAL,
       {F("Sleep queue is circular (multiple links to task 0:2 (T2))\n")}},
      {"a higher priority behind a lower one",
       [&](SF_CTX& c, SF_RUN&) {
         // A larger number is a higher priority, so one more than the head's priority makes T1 the
         // inversion. The sum is an int, hence the cast back.
         queue_t1(c, uint16_t(t(c, 0x002).prty + 1));
         c.lock_id = 0x100;  // the lock is held, so the waiter is legal
         c.lock_time = c.tick;
         t(c, 0x100).lkct = 1;
       },
       AR_FATAL, {F("Sleep queue is not prioritized (inversion at task 0:1 (T1))\n")}},
      {"one lock request, nobody holds the lock", [&](SF_CTX& c, SF_RUN&) { queue_t1(c, t(c, 0x002).prty); },
       AR_FATAL, {F("The RTDB is not locked, yet 1 task has a lock pending\n")}},
      {"two lock requests, nobody holds the lock",
       [&](SF_CTX& c, SF_RUN&) {
         // T2 turns from a read waiter into a lock waiter: its state goes from x000B to x0007.
         // Setting the Lock bit without clearing Read would give x000F and bring in the state
         // rules too.
         queue_t1(c, t(c, 0x002).prty);
         t(c, 0x002).req = RQ_LOCK;
         clear_bits(c, 0x002, {MK_READ});
         set_bits(c, 0x002, {MK_LOCK});
       },
       AR_FATAL, {F("The RTDB is not locked, yet 2 tasks have locks pending\n")}},
      {"the queue head names no task record",
       [](SF_CTX& c, SF_RUN&) {
         // In the findings, "asleep" means reached through the queue links, not having the Sleep
         // bit. With the head unusable T2 is never reached, so it counts as awake and its request,
         // state and lock count all become findings that follow from the first.
         c.link_id = SF_BADREC;
         c.link_raw = 0x20800010;
       },
       AR_FATAL,
       {F("The sleep queue starts at no task record (x20800010)\n"),
        F("Task 0:2 (T2) is awake but has wait request = R (2)\n     and state = AS-R-- (x000B)\n"),
        F("Task 0:2 (T2) is awake and does not hold lock but lock count = 1\n")}},
  });
}

TEST_F(SfAnalysis, TaskStates) {
  uint32_t dead = dead_pid();
  // State values are built from the masks, the index of a mask being the bit number: Active (1)
  // and Access (32) give x0021, and Active, Sleep and Read (1 + 2 + 8) give x000B.
  check({
      {"state outside the legal set", [](SF_CTX& c, SF_RUN&) { set_bits(c, 0x001, {MK_ACCESS}); }, AR_FATAL,
       {F("Task 0:1 (T1) has illegal state = A----A (x0021)\n")}},
      {"wait request outside 0..4", [this](SF_CTX& c, SF_RUN&) { t(c, 0x001).req = 7; }, AR_FATAL,
       {F("Task 0:1 (T1) has illegal wait request = ? (7)\n"), F("Task 0:1 (T1) is awake but has wait request = ? (7)\n")}},
      {"request and state do not match", [this](SF_CTX& c, SF_RUN&) { t(c, 0x002).req = RQ_WRITE; }, AR_FATAL,
       {F("Task 0:2 (T2) has wait request = W (3)\n     and state = AS-R-- (x000B) (incompatible request & state)\n")}},
      {"state 7 with a lock request is legal",
       [this](SF_CTX& c, SF_RUN&) {
         // The lock needs a holder here, or the pending request would be reported as in the
         // SleepQueue cases. T1 holds it since the snapshot time, so the time limit stays out of
         // play.
         t(c, 0x002).req = RQ_LOCK;
         clear_bits(c, 0x002, {MK_READ});
         set_bits(c, 0x002, {MK_LOCK});
         c.lock_id = 0x001;
         c.lock_time = c.tick;
         t(c, 0x001).lkct = 1;
       },
       0, {}},
      {"state 7 with a read request is not",
       [this](SF_CTX& c, SF_RUN&) {
         // Same state 7 as in the case above, but the request is still Read: legality depends on
         // the pair, not on the state alone.
         clear_bits(c, 0x002, {MK_READ});
         set_bits(c, 0x002, {MK_LOCK});
       },
       AR_FATAL,
       {F("Task 0:2 (T2) has wait request = R (2)\n     and state = ASL--- (x0007) (incompatible request & state)\n")}},
      {"registered without its Active bit", [](SF_CTX& c, SF_RUN&) { clear_bits(c, 0x001, {MK_ACTIVE}); }, AR_FATAL,
       {F("Task 0:1 (T1) is active but has state = ------ (x0000)\n"),
        F("Task 0:1 (T1) is awake but has state = ------ (x0000)\n")}},
      {"registered without a name", [this](SF_CTX& c, SF_RUN&) { t(c, 0x001).name[0] = 0; }, AR_FATAL,
       {F("Task 0:1 () has no name\n")}},
      {"an O/S error of a task", [this](SF_CTX& c, SF_RUN&) { t(c, 0x001).stat |= ST_OSERR; }, AR_REPAIRABLE,
       {E("Task 0:1 (T1) generated an O/S error\n"), I("Task 0:1 (T1) will be terminated\n")}},
      {"an O/S error of a run manager", [this](SF_CTX& c, SF_RUN&) { t(c, 0x100).stat |= ST_OSERR; }, AR_REPAIRABLE,
       {E("Task 1:0 (PILOT) generated an O/S error\n"), I("Instance 1 will be terminated\n")}},
      {"an O/S error of the run manager of instance 0", [this](SF_CTX& c, SF_RUN&) { t(c, 0x000).stat |= ST_OSERR; },
       AR_REPAIRABLE,
       {E("Task 0:0 (PILOT) generated an O/S error\n"), I("The application will be terminated\n")}},
      {"its process has gone", [&](SF_CTX& c, SF_RUN&) { t(c, 0x001).pid = dead; }, AR_REPAIRABLE,
       {E("Task 0:1 (T1) is marked active but actually dead\n")}},
      {"its process id now names another process", [this](SF_CTX& c, SF_RUN&) { t(c, 0x001).reg_start += 1; },
       AR_REPAIRABLE, {E("Task 0:1 (T1) is marked active but actually dead\n")}},
      {"no process id at all", [this](SF_CTX& c, SF_RUN&) { t(c, 0x001).pid = 0; }, AR_REPAIRABLE | AR_FATAL,
       {E("Task 0:1 (T1) is marked active but actually dead\n"), F("Task 0:1 (T1) has PID = 0\n")}},
      {"queued with no request and state 1",
       [this](SF_CTX& c, SF_RUN&) {
         // Request 0 and state 1 fit each other, so one finding covers both. The next two cases
         // change only one of them, which adds the incompatibility finding. T2 stays linked in all
         // three.
         t(c, 0x002).req = 0;
         clear_bits(c, 0x002, {MK_SLEEP, MK_READ});
       },
       AR_FATAL, {F("Task 0:2 (T2) is asleep but has wait request = - (0)\n     and state = A----- (x0001)\n")}},
      {"queued with no request", [this](SF_CTX& c, SF_RUN&) { t(c, 0x002).req = 0; }, AR_FATAL,
       {F("Task 0:2 (T2) has wait request = - (0)\n     and state = AS-R-- (x000B) (incompatible request & state)\n"),
        F("Task 0:2 (T2) is asleep but has wait request = - (0)\n")}},
      {"queued in state 1", [](SF_CTX& c, SF_RUN&) { clear_bits(c, 0x002, {MK_SLEEP, MK_READ}); }, AR_FATAL,
       {F("Task 0:2 (T2) has wait request = R (2)\n     and state = A----- (x0001) (incompatible request & state)\n"),
        F("Task 0:2 (T2) is asleep but has state = A----- (x0001)\n")}},
      {"waiting without the lock count", [this](SF_CTX& c, SF_RUN&) { t(c, 0x002).lkct = 0; }, AR_FATAL,
       {F("Task 0:2 (T2) is asleep with wait request = R (2)\n     and lock count = 0\n")}},
      {"waiting with enabled signals pending; masked ones do not count",
       [this](SF_CTX& c, SF_RUN&) {
         // Signals 1 and 3 are pending and the mask enables only 3: 0xA & 0x8 leaves 0x8, shown as
         // "3". A set bit in sigmask means enabled.
         t(c, 0x002).sigpend |= (1u << 1) | (1u << 3);
         t(c, 0x002).sigmask = 1u << 3;
       },
       AR_FATAL, {F("Task 0:2 (T2) is asleep with wait request = R (2)\n     but has signal(s) pending = 3\n")}},
      {"awake with a request and a queued state",
       [this](SF_CTX& c, SF_RUN&) {
         // T1 gets the request and the bits of a waiter but is not linked into the queue, so it is
         // judged as awake.
         t(c, 0x001).req = RQ_READ;
         set_bits(c, 0x001, {MK_SLEEP, MK_READ});
       },
       AR_FATAL, {F("Task 0:1 (T1) is awake but has wait request = R (2)\n     and state = AS-R-- (x000B)\n")}},
      {"awake with a lock count", [this](SF_CTX& c, SF_RUN&) { t(c, 0x001).lkct = 2; }, AR_FATAL,
       {F("Task 0:1 (T1) is awake and does not hold lock but lock count = 2\n")}},
      {"a task inside the critical section is in mid-operation",
       [this](SF_CTX& c, SF_RUN&) {
         // The same lock count is a fatal finding in the case before. Being the owner of the
         // critical section exempts the task, as its fields may be halfway through a change.
         t(c, 0x001).lkct = 2;
         c.crit_owner_id = 0x001;
         c.crit_owner_pid = pid_t1;
       },
       0, {}},
      {"deregistered but still queued",
       [this](SF_CTX& c, SF_RUN&) {
         // Only the registration bit goes; the queue link, request and state stay, and each of
         // them gives a finding.
         t(c, 0x002).stat &= uint16_t(~ST_REG);
       },
       AR_FATAL,
       {F("Task 0:2 (T2) is inactive but is asleep\n"), F("Task 0:2 (T2) is inactive but has wait request = R (2)\n"),
        F("Task 0:2 (T2) is inactive but has state = AS-R-- (x000B)\n")}},
  });
}

TEST_F(SfAnalysis, RunManagerAndInstances) {
  uint32_t dead = dead_pid();
  check({
      {"the run manager of instance 1 has deregistered",
       [this](SF_CTX& c, SF_RUN&) {
         // Slot 0 is the run manager. Its loss in instance 1 ends that instance only, while the
         // same loss in instance 0 ends the whole application, as the next case shows.
         t(c, 0x100).stat = 0;
         clear_bits(c, 0x100, {MK_ACTIVE});
       },
       AR_REPAIRABLE,
       {E("Task 1:0 (PILOT) is inactive but instance 1 is still running\n"), I("Instance 1 will be terminated\n")}},
      {"the run manager of instance 0 has died", [&](SF_CTX& c, SF_RUN&) { t(c, 0x000).pid = dead; }, AR_REPAIRABLE,
       {E("Task 0:0 (PILOT) is marked active but actually dead\n"),
        E("Task 0:0 (PILOT) is dead but instance 0 is still running\n"), I("The application will be terminated\n")}},
      {"instance 0 no longer runs",
       [this](SF_CTX& c, SF_RUN&) {
         // Another F line with a repairable verdict: terminating the application is the repair. T2
         // belongs to this instance, so it is taken out of the queue below.
         c.inst[0].running = 0;
         c.link_id = SF_NOTASK;  // and nothing of it is queued
         t(c, 0x002).req = 0;
         t(c, 0x002).lkct = 0;
       },
       AR_REPAIRABLE, {F("Instance 0 (SHARED) is not running\n"), I("The application will be terminated\n")}},
  });
}

TEST_F(SfAnalysis, InstanceLife) {
  uint32_t dead = dead_pid();
  auto fresh = [](SF_CTX& c) {  // a later scan: the start of every instance is history
    for (SF_INST& in : c.inst) in.chg = 0;
  };
  auto late_task = [this](SF_CTX& c) {
    // Uses a slot of instance 1 that no started task occupies and marks it pending, with no
    // process behind it. Such a task keeps the start of its instance from being complete.
    SF_TASK& l = t(c, 0x105);
    std::strcpy(l.name, "LATE");
    l.stat = ST_PENDING;
  };
  check({
      {"a later scan of a running application", [&](SF_CTX& c, SF_RUN&) { fresh(c); }, 0, {}, false},
      {"an instance started and its start is complete",
       [&](SF_CTX& c, SF_RUN&) {
         // Nothing is pending in instance 1, so the start and its completion are reported in the
         // same scan.
         fresh(c);
         c.inst[1].chg = IC_RUNNING;
       },
       SR_STARTED | SR_RUNNING, {V("Instance 1 was started\n"), V("Instance 1 was started and is now running\n")}, false},
      {"an instance started with a task still to come",
       [&](SF_CTX& c, SF_RUN&) {
         // With the start time equal to the snapshot time, 0 ms have passed and the start cannot
         // have timed out; the running event is held back.
         fresh(c);
         late_task(c);
         c.inst[1].chg = IC_RUNNING;
         c.inst[1].start_tick = c.tick;
       },
       SR_STARTED, {V("Instance 1 was started\n")}, false},
      {"the start timed out with a task still to come",
       [&](SF_CTX& c, SF_RUN&) {
         // IC_STARTING stands for a start that an earlier scan has announced, so SR_STARTED is
         // absent. The 50000 ms since then exceed the start timeout: the instance is declared
         // running and the pending task is named.
         fresh(c);
         late_task(c);
         c.inst[1].chg = IC_STARTING;
         c.inst[1].start_tick = c.tick - 50000;
       },
       SR_RUNNING, {V("Instance 1 was started and is now running\n"), I("Task 1:5 (LATE) may not have started\n")}, false},
      {"an instance stopped and its processes live on",
       [&](SF_CTX& c, SF_RUN&) {
         // The processes of PILOT and W1 really are still alive, which is what turns a plain stop
         // into two repairable errors.
         fresh(c);
         c.inst[1].running = 0;
         c.inst[1].chg = IC_STOPPED;
       },
       AR_REPAIRABLE | SR_STOPPED,
       {V("Instance 1 was stopped\n"), E("Task 1:0 (PILOT) may not have exited\n"),
        E("Task 1:1 (W1) may not have exited\n")},
       false},
      {"an OPC server may outlive its instance",
       [&](SF_CTX& c, SF_RUN&) {
         // PILOT is made to look exited through last_pid, the process remembered beyond
         // deregistration, so only the second task is left to judge. Its process is alive as
         // before; the name alone turns the error into an event and keeps AR_REPAIRABLE out of the
         // verdict.
         fresh(c);
         c.inst[1].running = 0;
         c.inst[1].chg = IC_STOPPED;
         t(c, 0x100).last_pid = dead;
         std::strcpy(t(c, 0x101).name, "OPC_SERVER");
       },
       SR_STOPPED, {V("Instance 1 was stopped\n"), V("(Allowing 1:1 (OPC_SERVER) to keep running.)\n")}, false},
  });
}

// The first scan of a live application reports the start of its instances.
TEST_F(SfAnalysis, FirstScanReportsTheStartOfEveryInstance) {
  std::vector<std::string> want;
  // Instance 2 has no tasks and so nothing to wait for, which is why it too is reported as running
  // at once. The comparison also fixes the order: by instance, the start before the completion.
  for (int i = 0; i < 3; i++) {
    want.push_back(V("Instance " + std::to_string(i) + " was started\n"));
    want.push_back(V("Instance " + std::to_string(i) + " was started and is now running\n"));
  }
  EXPECT_EQ(base_lines, want);
}

}  // namespace analysis_test
