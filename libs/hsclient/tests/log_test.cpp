// The daily log on a test clock: its directory, file name and line form, the move to the next
// day's file at midnight, the deletion of files 8 or more days old in every regional date order,
// and the refusals. The regional settings are read once per process, so each order runs in a
// child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hslog.h"
#include "kvutil_impl.h"

namespace log_test {

namespace fs = std::filesystem;

namespace {

time_t g_now = 0;
time_t test_clock() { return g_now; }

time_t at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void touch(const fs::path& p, const std::string& text = "old\n") { std::ofstream(p) << text; }

// Six date digits in a regional order (0 month-day-year, 1 day-month-year, 2 year-month-day).
std::string six(int order, time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[40];
  int d = tm.tm_mday, m = tm.tm_mon + 1, y = tm.tm_year % 100;
  if (order == 1)
    std::snprintf(b, sizeof b, "%02d%02d%02d", d, m, y);
  else if (order == 2)
    std::snprintf(b, sizeof b, "%02d%02d%02d", y, m, d);
  else
    std::snprintf(b, sizeof b, "%02d%02d%02d", m, d, y);
  return b;
}

class DailyLog : public ::testing::Test {
 protected:
  fs::path root, logdir, registry;

  void SetUp() override {
    char tmpl[] = "/tmp/hslog_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    registry = root / "registry";  // no hive file: the US-English defaults (month-day-year, '/')
    fs::create_directories(registry);
    setenv("KVREGISTRY", registry.c_str(), 1);
    setenv("KVAPP", (root / "app").c_str(), 1);
    setenv("KVNAME", "PLANT", 1);
    setenv("KVDOMAIN", "LINE1", 1);
    setenv("KVUSER", "OPS", 1);
    setenv("TZ", "UTC0", 1);
    tzset();
    logdir = root / "app" / "PLANT" / "LINE1" / "OPS" / "log";
    hs_log_set_clock(test_clock);
  }
  void TearDown() override {
    hs_log_close();
    hs_log_set_clock(nullptr);
    for (const char* v : {"KVREGISTRY", "KVAPP", "KVNAME", "KVDOMAIN", "KVUSER"}) unsetenv(v);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::set<std::string> files() {
    std::set<std::string> s;
    for (auto& e : fs::directory_iterator(logdir)) s.insert(e.path().filename().string());
    return s;
  }
};

TEST_F(DailyLog, OpensTodaysFileAndWritesLines) {
  g_now = at(2024, 6, 15, 10, 20, 30);
  ASSERT_EQ(hs_log_open("TG"), 0);
  EXPECT_STREQ(hs_log_name(), "tg061524.log");
  EXPECT_EQ(fs::path(hs_log_path()), logdir / "tg061524.log");
  EXPECT_NE(hs_log_file(), nullptr);
  EXPECT_STREQ(hs_log_time(), "10:20:30");
  EXPECT_STREQ(hs_date_text(6), "061524");
  EXPECT_STREQ(hs_date_text(8), "06/15/24");
  EXPECT_STREQ(hs_date_text(4), "06/1");  // forms other than 6 carry separators
  EXPECT_EQ(hs_log_write("hello"), 0);
  g_now += 5;
  EXPECT_EQ(hs_log_write("world"), 0);
  EXPECT_EQ(hs_log_write(nullptr), 0);
  EXPECT_EQ(slurp(logdir / "tg061524.log"), "06/15/24 10:20:30 : hello\n10:20:35 : world\n10:20:35 : \n");
  hs_log_close();
  EXPECT_EQ(hs_log_file(), nullptr);
  EXPECT_EQ(hs_log_write("after close"), 0);  // nothing, and no failure
  EXPECT_EQ(slurp(logdir / "tg061524.log").find("after close"), std::string::npos);
}

TEST_F(DailyLog, OpenAppendsToAnExistingFile) {
  g_now = at(2024, 6, 15, 8);
  fs::create_directories(logdir);
  touch(logdir / "tg061524.log", "earlier run\n");
  ASSERT_EQ(hs_log_open("tg"), 0);
  hs_log_write("again");
  EXPECT_EQ(slurp(logdir / "tg061524.log"), "earlier run\n06/15/24 08:00:00 : again\n");
}

TEST_F(DailyLog, OpenRefusals) {
  g_now = at(2024, 6, 15);
  struct Case {
    const char* what;
    const char* prefix;
    const char* var;    // a directory value to change
    const char* value;  // null: unset
  } cases[] = {
      {"null prefix", nullptr, nullptr, nullptr},
      {"one character", "T", nullptr, nullptr},
      {"a separator in the prefix", "t/", nullptr, nullptr},
      {"a pattern character in the prefix", "*x", nullptr, nullptr},
      {"KVAPP unset", "TG", "KVAPP", nullptr},
      {"KVUSER empty", "TG", "KVUSER", ""},
      {"KVNAME unset", "TG", "KVNAME", nullptr},
  };
  for (const Case& c : cases) {
    std::string saved;
    if (c.var) {
      saved = std::getenv(c.var);
      if (c.value)
        setenv(c.var, c.value, 1);
      else
        unsetenv(c.var);
    }
    EXPECT_EQ(hs_log_open(c.prefix), 1) << c.what;
    EXPECT_EQ(hs_log_file(), nullptr) << c.what;
    EXPECT_EQ(hs_log_write("x"), 0) << c.what;
    if (c.var) setenv(c.var, saved.c_str(), 1);
  }
  EXPECT_FALSE(fs::exists("/PLANT")) << "nothing made outside the Kvapp";
  // A file where the log directory should be.
  fs::create_directories(logdir.parent_path());
  touch(logdir);
  EXPECT_EQ(hs_log_open("TG"), 1);
}

// The first write after midnight closes yesterday's file, deletes files 8 or more days old, and
// appends to today's file a "continued from" line before its own.
TEST_F(DailyLog, RollsOverAtMidnight) {
  fs::create_directories(logdir);
  g_now = at(2024, 6, 15, 23, 59, 58);
  ASSERT_EQ(hs_log_open("TG"), 0);
  ASSERT_EQ(hs_log_write("before midnight"), 0);
  touch(logdir / "tg060824.log");  // 8 days before the new day
  touch(logdir / "tg060924.log");  // 7 days
  touch(logdir / "tg061624.log", "written by another process of the task\n");
  touch(logdir / "qz010124.log");  // another prefix
  touch(logdir / "tg13x124.log");  // not a date
  touch(logdir / "tg133124.log");  // month 13
  touch(logdir / "tg0601241.log");  // no point as ninth character

  g_now = at(2024, 6, 16, 0, 0, 1);
  ASSERT_EQ(hs_log_write("after midnight"), 0);
  EXPECT_STREQ(hs_log_name(), "tg061624.log");
  EXPECT_EQ(slurp(logdir / "tg061524.log"), "06/15/24 23:59:58 : before midnight\n");
  EXPECT_EQ(slurp(logdir / "tg061624.log"),
            "written by another process of the task\n"
            "06/16/24 00:00:01 : continued from tg061524.log\n"
            "00:00:01 : after midnight\n");
  EXPECT_EQ(files(), (std::set<std::string>{"tg060924.log", "tg061524.log", "tg061624.log", "qz010124.log",
                                            "tg13x124.log", "tg133124.log", "tg0601241.log"}));
  // The purge runs only at a change of day.
  touch(logdir / "tg010124.log");
  g_now += 3600;
  ASSERT_EQ(hs_log_write("an hour later"), 0);
  EXPECT_TRUE(fs::exists(logdir / "tg010124.log"));
  // The historian's midnight call does the same for its own prefix.
  g_now = at(2024, 6, 17, 0, 0, 0);
  EXPECT_EQ(hs_log_rollover("TG"), 0);
  EXPECT_STREQ(hs_log_name(), "tg061724.log");
  EXPECT_FALSE(fs::exists(logdir / "tg010124.log"));
  EXPECT_FALSE(fs::exists(logdir / "tg060924.log"));
}

TEST_F(DailyLog, FailedRollOverWritesNothingUntilTheNextDay) {
  g_now = at(2024, 6, 15, 23);
  ASSERT_EQ(hs_log_open("TG"), 0);
  fs::create_directory(logdir / "tg061624.log");  // tomorrow's file cannot be opened
  g_now = at(2024, 6, 16, 0, 0, 5);
  EXPECT_EQ(hs_log_write("lost"), 1);
  EXPECT_EQ(hs_log_file(), nullptr);
  g_now += 60;
  EXPECT_EQ(hs_log_write("still lost"), 1);
  g_now = at(2024, 6, 17, 0, 0, 5);
  EXPECT_EQ(hs_log_write("back"), 0);
  EXPECT_EQ(slurp(logdir / "tg061724.log"), "06/17/24 00:00:05 : continued from tg061624.log\n00:00:05 : back\n");
  EXPECT_EQ(slurp(logdir / "tg061524.log"), "");
}

// Runs fn in a child process; its report (empty when all is well) comes back on a pipe.
template <typename F>
std::string in_child(F fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a bounded child
    close(fds[0]);
    std::string report = fn();
    ssize_t w = write(fds[1], report.data(), report.size());
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) out += " child failed";
  return out;
}

// In every regional order the files are named and aged in that order: a file of 8 days goes, one
// of 7 stays, also across a year's end and over February of a year without 29 February.
TEST_F(DailyLog, PurgeReadsNamesInTheRegionalOrder) {
  struct Order {
    int order;
    const char* sep;
    const char* first_date;  // the date in the first line of 25 December 2024
  } orders[] = {{0, "/", "12/25/24"}, {1, ".", "25.12.24"}, {2, "-", "24-12-25"}};
  struct Day {
    time_t today;
    std::vector<int> ages;  // days before today of the files made
  } days[] = {
      {at(2024, 12, 25), {1, 6, 7, 8, 9, 30, 400}},
      {at(2025, 1, 3), {7, 8}},
      {at(2025, 3, 1), {7, 8}},
      {at(2024, 3, 1), {7, 8}},
  };
  for (const Order& o : orders) {
    std::string report = in_child([&]() -> std::string {
      std::string bad;
      fs::path hive = registry / "HKEY_CURRENT_USER.reg";
      std::ofstream(hive) << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel\\International]\n\"sDate\"=\"" << o.sep
                          << "\"\n\"sTime\"=\":\"\n\"iDate\"=\"" << o.order << "\"\n";
      util_regional_forget();  // an earlier test of this process may have read them
      for (const Day& d : days) {
        std::error_code ec;
        fs::remove_all(logdir, ec);
        fs::create_directories(logdir);
        for (int age : d.ages) touch(logdir / ("tg" + six(o.order, d.today - age * 86400) + ".log"));
        g_now = d.today;
        if (hs_log_open("TG") != 0) return "open failed";
        std::string name = "tg" + six(o.order, d.today) + ".log";
        if (hs_log_name() != name) bad += " name " + std::string(hs_log_name());
        hs_log_write("x");
        hs_log_close();
        for (int age : d.ages) {
          bool kept = fs::exists(logdir / ("tg" + six(o.order, d.today - age * 86400) + ".log"));
          if (kept != (age < 8)) bad += " age " + std::to_string(age) + (kept ? " kept" : " deleted") + " on " + six(0, d.today);
        }
        if (d.today == days[0].today && slurp(logdir / name).rfind(o.first_date, 0) != 0)
          bad += " first line " + slurp(logdir / name);
      }
      return bad;
    });
    EXPECT_EQ(report, "") << "order " << o.order;
  }
}

TEST(HsDayNumber, DatesInEachOrder) {
  struct Case {
    const char* text;
    int order;
    bool valid;
  } cases[] = {
      {"061524", 0, true},  {"150624", 1, true},  {"240615", 2, true},  {"061524", 3, true},
      {"251224", 0, false},  // month 25: the day-month-year name read the wrong way
      {"251224", 1, true},   {"133124", 0, false}, {"003124", 0, false}, {"010024", 0, false},
      {"023024", 0, false},  {"022924", 0, true},  {"022923", 0, false}, {"290200", 1, true},
      {"1a1224", 0, false},  {"12122", 0, false},  {"", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(hs_day_number_in(c.text, c.order) != 0, c.valid) << c.text << "/" << c.order;
  EXPECT_EQ(hs_day_number_in(nullptr, 0), 0u);
  EXPECT_EQ(hs_day_number_in("010194", 0), 1u);
  EXPECT_EQ(hs_day_number_in("010195", 0), 366u);
  // Real day distances across a year's end, over February and into the next century's names.
  EXPECT_EQ(hs_day_number_in("010125", 0) - hs_day_number_in("123124", 0), 1u);
  EXPECT_EQ(hs_day_number_in("030125", 0) - hs_day_number_in("022225", 0), 7u);
  EXPECT_EQ(hs_day_number_in("030124", 0) - hs_day_number_in("022224", 0), 8u);
  EXPECT_EQ(hs_day_number_in("010100", 0) - hs_day_number_in("123199", 0), 1u);
}

}  // namespace

}  // namespace log_test
