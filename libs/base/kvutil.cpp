// kvutil.cpp: time and date utilities of the base library over the POSIX clock and the registry
// stand-in (regional settings).

#include "kvutil.h"
#include "kvutil_impl.h"

#include "kvbdefs.h"

#include "kvfmt.h"
#include "kvreg.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Days before each month, less one (the day of the month counts from 1).
const int MONTH_OFFSET[12] = {-1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333};

// Cached by util_regional. The zeros stand until the registry key has been opened, so a caller
// still gets defined values after a failed open.
struct Regional {
  bool read = false;
  char date_sep = 0;
  char time_sep = 0;
  int order = 0;
};

// Guards g_regional. util_regional holds it through the registry read, so two threads cannot fill
// the cache at once.
std::mutex g_regional_mutex;
Regional g_regional;

bool local_now(struct tm *tm)
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return localtime_r(&ts.tv_sec, tm) != nullptr;
}

// The first character of a registry value read into a 50-byte buffer, or def when it cannot be read.
char first_char(HKEY key, const char *name, char def)
{
  BYTE buf[50];
  DWORD size = sizeof buf;
  // A value without data leaves buf[0] unset, so it takes def just as a failed query does.
  if (RegQueryValueEx(key, name, nullptr, nullptr, buf, &size) != ERROR_SUCCESS || size == 0)
    return def;
  return char(buf[0]);
}

} // namespace

uint32_t util_mktime(int year, int month, int day, int hour, int minute, int second)
{
  // The month must be checked before it indexes MONTH_OFFSET below.
  if (year < 1970 || year > 2038 || month < 1 || month > 12)
    return UTIL_BAD_TIME;
  // Testing for a multiple of 4 is enough: 2000, the one century year in range, is a leap year.
  // This year's leap day counts from March on, so 2000-03-01 gives 10950 + 7 + 1 + 58 + 1 = 11017
  // days.
  int leap = (year % 4 == 0 && month >= 3) ? 1 : 0;
  // (year - 1901) / 4 - 17 counts the leap days of the years from 1970 to the year before.
  uint32_t days = uint32_t((year - 1970) * 365 + (year - 1901) / 4 - 17) + uint32_t(day) +
                  uint32_t(MONTH_OFFSET[month - 1]) + uint32_t(leap);
  return ((days * 24u + uint32_t(hour)) * 60u + uint32_t(minute)) * 60u + uint32_t(second);
}

uint32_t util_utc_now(uint32_t *out)
{
  struct timespec ts;
  struct tm tm;
  uint32_t t = UTIL_BAD_TIME;
  clock_gettime(CLOCK_REALTIME, &ts);
  // When the conversion fails, t keeps UTIL_BAD_TIME, and that value is both stored and returned.
  if (gmtime_r(&ts.tv_sec, &tm))
    t = util_mktime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (out)
    *out = t;
  return t;
}

void util_local_time(int *hour, int *minute, int *second)
{
  // Cleared first because the result of local_now is not checked here.
  struct tm tm = {};
  local_now(&tm);
  if (hour)
    *hour = tm.tm_hour;
  if (minute)
    *minute = tm.tm_min;
  if (second)
    *second = tm.tm_sec;
}

void util_local_date(int *weekday, int *day, int *month, int *year)
{
  struct tm tm = {};
  local_now(&tm);
  if (weekday)
    *weekday = tm.tm_wday;
  if (day)
    *day = tm.tm_mday;
  if (month)
    *month = tm.tm_mon;
  if (year)
    *year = tm.tm_year + 1900;
}

int util_time_text(char *buf)
{
  if (!buf)
    return KVB_FAIL;
  int h, m, s;
  util_local_time(&h, &m, &s);
  return fmt_sprintf(buf, "%.2d:%.2d:%.2d", h, m, s);
}

int util_regional(char *out)
{
  std::lock_guard<std::mutex> lock(g_regional_mutex);
  if (!g_regional.read) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, "Control Panel\\International", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      fputs("\n REGTRY: RegOpenKey error\n", stdout);
    } else {
      g_regional.date_sep = first_char(key, "sDate", '-');
      g_regional.time_sep = first_char(key, "sTime", ':');
      // The low two bits of the digit character are its value: '1' is 0x31 and gives 1, while '3'
      // gives 3, which util_format_date treats like 0.
      g_regional.order = first_char(key, "iDate", '0') & 3;
      // Set only after a successful open, so a failed one is tried again on the next call.
      g_regional.read = true;
      RegCloseKey(key);
    }
  }
  if (out) {
    out[0] = g_regional.time_sep;
    out[1] = g_regional.date_sep;
  }
  return g_regional.order;
}

void util_regional_forget()
{
  std::lock_guard<std::mutex> lock(g_regional_mutex);
  g_regional = {};
}

int util_format_date(char *buf, int form, int order, char separator, int day, int month, int year)
{
  if (!buf)
    return KVB_FAIL;
  // Held as a string because an empty one prints nothing through %s. With order 1, 5 March 2024
  // and '-' give "05-03-24", or "050324" for form 6.
  char sep[2] = {form == 6 ? '\0' : separator, '\0'};
  int yy = year % 100;
  switch (order) {
  case 1:
    return fmt_sprintf(buf, "%02d%s%02d%s%02d", day, sep, month, sep, yy);
  case 2:
    return fmt_sprintf(buf, "%02d%s%02d%s%02d", yy, sep, month, sep, day);
  default:
    return fmt_sprintf(buf, "%02d%s%02d%s%02d", month, sep, day, sep, yy);
  }
}

int util_date_string(char *buf, int form)
{
  if (!buf)
    return KVB_FAIL;
  int day, month, year;
  util_local_date(nullptr, &day, &month, &year);
  char seps[2];
  int order = util_regional(seps);
  // util_local_date counts months from 0, util_format_date from 1.
  return util_format_date(buf, form, order, seps[1], day, month + 1, year);
}

void util_sleep(uint32_t milliseconds)
{
  // An absolute deadline on the monotonic clock, so that signals neither shorten nor stretch it.
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += long(milliseconds % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  // clock_nanosleep returns the error number itself; after a signal the same deadline is simply
  // waited for again.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
