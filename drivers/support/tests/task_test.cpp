// The driver support library in a real task started through `kvkern task`: banner, the status
// and message tags from START to STOP, exit codes, the console and log-file levels of -d, -l and
// -x, the thread marks, and the log file.
#include <set>
#include <sstream>

#include "kvdrv_fixture.h"

namespace task_test {

using namespace dlt;

namespace {

// The levels of the "line of level N" lines in a text, and which of them carry "Thd=0x".
void levels_in(const std::string& text, std::set<int>* levels, std::set<int>* marked) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find("line of level ");
    if (at == std::string::npos) continue;
    int lvl = std::atoi(l.c_str() + at + 14);
    levels->insert(lvl);
    if (l.find("Thd=0x") != std::string::npos) marked->insert(lvl);
  }
}

std::set<int> upto(int n, int from = 0) {
  std::set<int> s;
  for (int i = from; i <= n; i++) s.insert(i);
  return s;
}

}  // namespace

TEST(DriverTask, StartRunStopAndTheBanner) {
  Plant plant;
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p, "KVDRVT", "-d1 -LS17", {"run"}));
  Reader r(p);
  EXPECT_TRUE(r.next("START of KVDRVT: Korvane driver library test task Version 5.3\n\n")) << p.output();
  EXPECT_TRUE(r.next(" KVDOMAIN\t<D1>\n KVNAME\t\t<" + plant.name() + ">\n KVUSER\t\t<U1>\n KVAPP\t\t<" +
                     plant.app().app_dir() + ">\n KVBIN\t\t<" + plant.app().app_dir() + ">\n"))
      << p.output();
  EXPECT_TRUE(r.next("STATION 17\n"));
  EXPECT_TRUE(r.next("START\n"));
  ASSERT_TRUE(kvkit::eventually([&] { return plant.status() == 1 && plant.text() == "RUN"; })) << p.output();
  EXPECT_TRUE(r.next("results 0 -1\n")) << p.output();      // a text gets its newline, an empty one prints nothing
  EXPECT_TRUE(r.next("literal 100%d sure\n")) << p.output();  // an argument is never a format
  EXPECT_EQ(plant.signal("KVDRVT", 1), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(plant.status(), 0);
  EXPECT_EQ(plant.text(), "STOP");
  EXPECT_TRUE(kvkit::sanitizer_clean(p.output())) << p.output();
}

TEST(DriverTask, FatalErrorKeepsItsTextAndEndsWithCodeOne) {
  Plant plant;
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p, "KVDRVT", "", {"fail"}));
  EXPECT_EQ(p.wait_exit(20000), 1) << p.output();
  EXPECT_EQ(plant.status(), 0);
  EXPECT_EQ(plant.text(), "CONFIG_BAD kvdrvtask.ct");
  // The driver's own failure text when it cannot register: exit code 1.
  kvkit::Program q;
  ASSERT_TRUE(q.start({test_bin("kvdrvtask"), "KVDRVT", "run"},
                      {{"KVNAME", "NOAPP_XYZ"}, {"KVDOMAIN", "D1"}, {"KVUSER", "U1"}, {"KVAPP", plant.app().app_dir()}}));
  EXPECT_EQ(q.wait_exit(20000), 1);
  EXPECT_NE(q.output().find("dl_init_task failed: -1"), std::string::npos) << q.output();
}

TEST(DriverTask, ConsoleAndFileLevels) {
  struct Case {
    std::string args;
    std::set<int> console, con_marked, file, file_marked;
  } cases[] = {
      {"", {0}, {}, {}, {}},                                   // level 0 always reaches the console
      {"-d", upto(1), {}, {}, {}},                              // nothing after -d: 1
      {"-dq", upto(1), {}, {}, {}},                             // a letter: 1
      {"-d0", upto(1), {}, {}, {}},                             // 0: 1
      {"-d3", upto(3), {}, {}, {}},
      {"-d3 -x", {0, 3}, {}, {}, {}},                           // exact: a level-2 line is left out
      {"-d6", upto(6), {}, {}, {}},
      {"-d7", upto(7), upto(7, 1), {}, {}},                     // a level of 7 or more marks the thread
      {"-l5", {0}, {}, upto(5), {}},
      {"-d2 -l9", upto(2), {}, upto(9), upto(9, 1)},
      {"-l4 -x -d4", {0, 4}, {}, {4}, {}},
      {"-d9 -d2", upto(9), upto(9, 1), {}, {}},                 // the first -d counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start arguments \"" + c.args + "\"");
    Plant plant;
    kvkit::Program p;
    ASSERT_TRUE(plant.start(p, "KVDRVT", c.args, {"run"}));
    ASSERT_TRUE(kvkit::eventually([&] { return plant.status() == 1; })) << p.output();
    Reader r(p);
    ASSERT_TRUE(r.next("results ")) << p.output();
    EXPECT_EQ(plant.signal("KVDRVT", 1), 0);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
    std::set<int> con, con_marked, file, file_marked;
    levels_in(p.output(), &con, &con_marked);
    EXPECT_EQ(con, c.console) << p.output();
    EXPECT_EQ(con_marked, c.con_marked) << p.output();
    std::string log = kvkit::slurp(plant.log_path("kvdrvt.log"));
    levels_in(log, &file, &file_marked);
    EXPECT_EQ(file, c.file) << log;
    EXPECT_EQ(file_marked, c.file_marked) << log;
    if (c.file.count(1)) {
      EXPECT_NE(log.find(" STOP\n"), std::string::npos) << log;  // status texts are level 1
    }
    if (!c.file.empty()) {
      // The date and time before every line.
      EXPECT_EQ(log[2], '/');
      EXPECT_EQ(log[8], ' ');
      EXPECT_EQ(log[11], ':');
    }
  }
}

TEST(DriverTask, LogFileNameTooLongTurnsTheFileOff) {
  // 63 + 17 + 8 + 16 + 4 + 36 characters: more than the record's 127.
  Names n;
  n.domain = "DOMAIN7";
  n.user = "USERWITHLONGNAM";
  n.app_dir = std::string(63 - 19, 'a');  // the temporary directory takes 18 and a '/'
  Plant plant(n);
  std::string task(31, 'T');
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p, task, "-l3 -d1", {"run"}));
  ASSERT_TRUE(kvkit::eventually([&] { return plant.status() == 1; })) << p.output();
  EXPECT_NE(p.output().find("log file disabled: its name is longer than 127 characters"), std::string::npos)
      << p.output();
  EXPECT_EQ(plant.signal(task, 1), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_FALSE(std::filesystem::exists(plant.log_path(std::string(31, 't') + ".log")));
}

}  // namespace task_test
