// Tests of the time and date utilities: seconds since 1970 against the C library's timegm, the
// clocks, the sleep, and the regional date texts read from registry files. The regional settings are
// read once per process, so each registry case runs in a child process of its own.

#include "kvutil.h"
#include "kvutil_impl.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvutil_test {

namespace fs = std::filesystem;

namespace {

TEST(Time, MktimeAgreesWithTimegmOnEveryDay)
{
  // Every day from 1970-01-01 to 2038-12-31, each at another time of day.
  int checked = 0;
  for (time_t day = 0;; day += 86400) {
    struct tm tm;
    ASSERT_NE(gmtime_r(&day, &tm), nullptr);
    if (tm.tm_year + 1900 > 2038)
      break;
    int n = int(day / 86400);
    tm.tm_hour = n % 24;
    tm.tm_min = (n * 7) % 60;
    tm.tm_sec = (n * 13) % 60;
    time_t want = timegm(&tm);
    ASSERT_EQ(util_mktime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
              uint32_t(want))
        << tm.tm_year + 1900 << "-" << tm.tm_mon + 1 << "-" << tm.tm_mday;
    checked++;
  }
  EXPECT_EQ(checked, 25202); // 69 years, 17 of them leap years
}

TEST(Time, MktimeCasesAndRangeChecks)
{
  struct Case {
    int y, mo, d, h, mi, s;
    uint32_t want;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {1972, 3, 1, 0, 0, 0, 68256000},
      {2000, 2, 29, 12, 0, 0, 951825600},
      {2026, 12, 14, 0, 0, 0, 1797206400},
      {2026, 12, 31, 23, 59, 59, 1798761599},
      {2038, 12, 31, 23, 59, 59, 2177452799u},
      {2000, 1, 32, 0, 0, 0, 949363200}, // a day beyond the month carries into the next
      {1969, 12, 31, 23, 59, 59, UTIL_BAD_TIME},
      {2039, 1, 1, 0, 0, 0, UTIL_BAD_TIME},
      {2000, 0, 1, 0, 0, 0, UTIL_BAD_TIME},
      {2000, 13, 1, 0, 0, 0, UTIL_BAD_TIME},
      {2000, -1, 1, 0, 0, 0, UTIL_BAD_TIME},
      {2000, INT_MIN, 1, 0, 0, 0, UTIL_BAD_TIME},
      {2000, INT_MAX, 1, 0, 0, 0, UTIL_BAD_TIME},
      {INT_MIN, 1, 1, 0, 0, 0, UTIL_BAD_TIME},
  };
  for (const Case &c : cases)
    EXPECT_EQ(util_mktime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}

// The second of the clock the library reads. time() may read the coarse clock, which lags the
// fine one by up to a tick, so it could still show the last second when the library already
// shows the next.
static time_t fine_now()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(Time, UtcNowIsTheSystemClockWhateverTheTimeZone)
{
  const char *saved = getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  for (const char *tz : {"UTC0", "EST5EDT", "NZST-12NZDT"}) {
    setenv("TZ", tz, 1);
    tzset();
    uint32_t out = 0;
    time_t before = fine_now();
    uint32_t now = util_utc_now(&out);
    time_t after = fine_now();
    EXPECT_EQ(now, out);
    EXPECT_GE(now, uint32_t(before)) << tz;
    EXPECT_LE(now, uint32_t(after)) << tz;
    uint32_t again = util_utc_now(nullptr);
    EXPECT_GE(again, now) << tz;
    EXPECT_LE(again, uint32_t(fine_now())) << tz;
  }
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Calls fn until the local clock shows the same second before and after (so a tick in between
// cannot make the comparison fail) and returns that local time.
template <typename F> struct tm stable_local(F fn)
{
  for (;;) {
    time_t a = fine_now();
    fn();
    time_t b = fine_now();
    if (a == b) {
      struct tm tm;
      localtime_r(&a, &tm);
      return tm;
    }
  }
}

TEST(Time, LocalTimeDateAndTimeText)
{
  setenv("TZ", "NZST-12NZDT", 1); // far from UTC, so local and UTC differ most of the day
  tzset();
  int h, mi, s, wd, d, mo, y;
  char text[16];
  int len = 0;
  struct tm tm = stable_local([&] {
    util_local_time(&h, &mi, &s);
    util_local_date(&wd, &d, &mo, &y);
    len = util_time_text(text);
  });
  EXPECT_EQ(h, tm.tm_hour);
  EXPECT_EQ(mi, tm.tm_min);
  EXPECT_EQ(s, tm.tm_sec);
  EXPECT_EQ(wd, tm.tm_wday);
  EXPECT_EQ(d, tm.tm_mday);
  EXPECT_EQ(mo, tm.tm_mon);
  EXPECT_EQ(y, tm.tm_year + 1900);
  char want[16];
  snprintf(want, sizeof want, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(len, 8);
  EXPECT_STREQ(text, want);
  util_local_time(nullptr, nullptr, nullptr);
  util_local_date(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(util_time_text(nullptr), -1);
  unsetenv("TZ");
  tzset();
}

TEST(Time, DateTextsInEveryOrder)
{
  struct Case {
    int form, order;
    char sep;
    int d, m, y;
    const char *want;
  } cases[] = {
      {6, 1, '.', 5, 3, 2027, "050327"},
      {0, 1, '.', 5, 3, 2027, "05.03.27"},
      {8, 1, '.', 5, 3, 2027, "05.03.27"},
      {6, 0, '/', 5, 3, 2027, "030527"},
      {8, 0, '/', 5, 3, 2027, "03/05/27"},
      {6, 2, '-', 5, 3, 2027, "270305"},
      {8, 2, '-', 5, 3, 2027, "27-03-05"},
      {8, 3, '-', 5, 3, 2027, "03-05-27"}, // order 3 is taken as month-day-year
      {6, 1, '.', 14, 12, 2026, "141226"},
      {8, 1, '.', 31, 12, 2000, "31.12.00"},
      {8, 0, '\0', 5, 3, 2027, "030527"}, // no separator held
  };
  for (const Case &c : cases) {
    char buf[16];
    int n = util_format_date(buf, c.form, c.order, c.sep, c.d, c.m, c.y);
    EXPECT_STREQ(buf, c.want) << "form " << c.form << " order " << c.order;
    EXPECT_EQ(n, int(strlen(c.want)));
  }
  EXPECT_EQ(util_format_date(nullptr, 6, 0, '/', 1, 1, 2000), -1);
}

TEST(Time, SleepLastsAtLeastItsTimeAlsoWhenSignalled)
{
  struct sigaction sa = {}, old;
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no restart: the signal interrupts the sleep
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  for (uint32_t ms : {0u, 1u, 30u, 120u}) {
    struct itimerval it = {{0, 5000}, {0, 5000}}; // a signal every 5 ms
    setitimer(ITIMER_REAL, &it, nullptr);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    util_sleep(ms);
    clock_gettime(CLOCK_MONOTONIC, &b);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    double elapsed = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(elapsed, double(ms)) << ms;
    EXPECT_LT(elapsed, double(ms) + 1000.0) << ms;
  }
  sigaction(SIGALRM, &old, nullptr);
}

// ---- regional settings from the registry, one child process per case ----------------------------

struct ChildResult {
  int status = -1;
  std::string out; // what the child wrote on its standard output
};

// Runs fn in a child process with its standard output captured; fn's own report goes to stdout too.
template <typename F> ChildResult in_child(F fn)
{
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0)
    return r;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    fn();
    fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    r.out.append(buf, size_t(n));
  close(fds[0]);
  // The pipe is closed by the child's exit, so the reap follows at once.
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid)
    r.status = st;
  return r;
}

class Regional : public ::testing::Test {
protected:
  fs::path dir;

  void SetUp() override
  {
    char tmpl[] = "/tmp/kvutil_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override
  {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write_user_hive(const std::string &body)
  {
    std::ofstream(dir / "HKEY_CURRENT_USER.reg.tmp") << "REGEDIT4\n" << body;
    fs::rename(dir / "HKEY_CURRENT_USER.reg.tmp", dir / "HKEY_CURRENT_USER.reg");
  }
};

// The child's report: order, separators and both date texts, with the local date they were taken on.
void report_regional()
{
  char seps[2] = {'?', '?'};
  char d6[16], d8[16];
  int n6 = 0, n8 = 0, order = 0;
  struct tm tm = stable_local([&] {
    order = util_regional(seps);
    n6 = util_date_string(d6, 6);
    n8 = util_date_string(d8, 8);
  });
  printf("order=%d time=%d date=%d d6=%s/%d d8=%s/%d today=%02d%02d%02d\n", order, seps[0], seps[1], d6, n6,
         d8, n8, tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
}

// The report expected for an order and separators, on the day the child reported.
std::string expected_report(const std::string &got, int order, char tsep, char dsep)
{
  size_t at = got.find("today=");
  if (at == std::string::npos || got.size() < at + 12)
    return "(no date in the report)";
  std::string yy = got.substr(at + 6, 2), mm = got.substr(at + 8, 2), dd = got.substr(at + 10, 2);
  std::string a = mm, b = dd, c = yy;
  if (order == 1)
    a = dd, b = mm, c = yy;
  if (order == 2)
    a = yy, b = mm, c = dd;
  std::string sep = dsep ? std::string(1, dsep) : "";
  std::string d8 = a + sep + b + sep + c;
  return "order=" + std::to_string(order) + " time=" + std::to_string(int(tsep)) +
         " date=" + std::to_string(int(dsep)) + " d6=" + a + b + c + "/6 d8=" + d8 + "/" +
         std::to_string(d8.size()) + " today=" + yy + mm + dd + "\n";
}

TEST_F(Regional, SettingsAndDateTextsFromTheRegistry)
{
  const std::string intl = "[HKEY_CURRENT_USER\\Control Panel\\International]\n";
  struct Case {
    const char *what;
    bool file;
    std::string body;
    int order;
    char tsep, dsep;
  } cases[] = {
      {"no registry file: US-English defaults", false, "", 0, ':', '/'},
      {"day-month-year with points", true, intl + "\"iDate\"=\"1\"\n\"sDate\"=\".\"\n\"sTime\"=\".\"\n", 1,
       '.', '.'},
      {"year-month-day with hyphens", true, intl + "\"iDate\"=\"2\"\n\"sDate\"=\"-\"\n\"sTime\"=\":\"\n", 2,
       ':', '-'},
      {"order 3 is read as 3, dated as 0", true, intl + "\"iDate\"=\"3\"\n\"sDate\"=\"/\"\n", 3, ':', '/'},
      {"only the low two bits of iDate", true, intl + "\"iDate\"=\"5\"\n", 1, ':', '-'},
      {"key without values: the built-in defaults", true, intl, 0, ':', '-'},
      {"an empty separator", true, intl + "\"sDate\"=\"\"\n\"iDate\"=\"1\"\n", 1, ':', '\0'},
      {"names in any case", true, intl + "\"IDATE\"=\"2\"\n\"sdate\"=\".\"\n", 2, ':', '.'},
      {"a value longer than 50 bytes counts as missing", true,
       intl + "\"sDate\"=\"" + std::string(60, '.') + "\"\n", 0, ':', '-'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir / "HKEY_CURRENT_USER.reg", ec);
    if (c.file)
      write_user_hive(c.body);
    setenv("KVREGISTRY", dir.c_str(), 1);
    ChildResult r = in_child(report_regional);
    unsetenv("KVREGISTRY");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_report(r.out, c.order, c.tsep, c.dsep));
  }
}

TEST_F(Regional, MissingKeyIsReportedOnEveryCallUntilItCanBeRead)
{
  write_user_hive("[HKEY_CURRENT_USER\\Software]\n");
  setenv("KVREGISTRY", dir.c_str(), 1);
  fs::path hive = dir / "HKEY_CURRENT_USER.reg";
  ChildResult r = in_child([&] {
    auto show = [] {
      char seps[2] = {'?', '?'};
      int order = util_regional(seps);
      printf("[%d %d %d]", order, seps[0], seps[1]);
    };
    show();
    char d8[16];
    printf("[%d]", util_date_string(d8, 8));
    // The key arrives: the next call reads it and keeps it, later changes are not seen.
    std::ofstream(hive) << "REGEDIT4\n[HKEY_CURRENT_USER\\Control Panel\\International]\n\"sDate\"=\".\"\n";
    show();
    std::ofstream(hive) << "REGEDIT4\n[HKEY_CURRENT_USER\\Control Panel\\International]\n\"sDate\"=\"/\"\n";
    show();
  });
  unsetenv("KVREGISTRY");
  ASSERT_EQ(r.status, 0);
  const std::string msg = "\n REGTRY: RegOpenKey error\n";
  EXPECT_EQ(r.out, msg + "[0 0 0]" + msg + "[6][0 58 46][0 58 46]");
}

TEST_F(Regional, MalformedRegistryFileIsTheMissingKey)
{
  write_user_hive("[HKEY_CURRENT_USER\\Control Panel\\International]\n\"sDate\"=\n");
  setenv("KVREGISTRY", dir.c_str(), 1);
  ChildResult r = in_child([] {
    char d6[16];
    printf("[%d %s]", util_date_string(d6, 6), d6);
  });
  unsetenv("KVREGISTRY");
  ASSERT_EQ(r.status, 0);
  const std::string msg = "\n REGTRY: RegOpenKey error\n";
  EXPECT_EQ(r.out.substr(0, msg.size() + 3), msg + "[6 ");
  EXPECT_EQ(r.out.size(), msg.size() + 10); // "[6 mmddyy]"
}

} // namespace

}  // namespace kvutil_test
