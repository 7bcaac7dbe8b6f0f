// spc_time.cpp: the task's time texts and numeric times, and the writing of a time into a tag.
#include <cstdio>
#include <cstring>

#include "kvbdefs.h"
#include "spcrtdb.h"
#include "spcutil.h"

namespace {

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

}  // namespace

time_t spc_str2time(const char* text) {
  if (!text) return -1;
  int y, mo, d, h, mi, s;
  char rest;
  // Every field must be there and in its range (trailing blanks allowed): a text that is no time
  // is no date either.
  if (std::sscanf(text, "%02d/%2d/%2d %2d:%2d:%2d %c", &y, &mo, &d, &h, &mi, &s, &rest) != 6) return -1;
  if (y < 0 || y > 99) return -1;
  int year = y < 71 ? 2000 + y : 1900 + y;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in(mo, year) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return -1;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;  // the system decides daylight saving time
  return mktime(&tm);
}

void spc_time2str(time_t t, char* buf, int32_t* num) {
  if (t <= 0) return;
  struct tm tm;
  if (!localtime_r(&t, &tm)) return;
  if (buf) {
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", (tm.tm_year + 1900) % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    kvb_copy_n(buf, SPC_TIME_TEXT, text, SPC_TIME_TEXT - 1);
  }
  if (num) {
    // Defined from 1980 on: earlier times give 0; beyond the 32-bit range the largest value.
    int year = tm.tm_year + 1900;
    if (year < 1980) {
      *num = 0;
      return;
    }
    long long days = 0;
    for (int y = 1980; y < year; y++) days += leap(y) ? 366 : 365;
    long long v = (days + tm.tm_yday) * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    *num = v > INT32_MAX ? INT32_MAX : int32_t(v);
  }
}

int spc_write_time_tag(TASK_REC* t, const uint32_t* tag, int name, time_t time) {
  if (!t || !tag) return -1;
  if (rtdb_tag_type(tag) == KV_MESSAGE) {
    char text[SPC_TIME_TEXT] = "";
    spc_time2str(time, text, nullptr);
    return rtdb_write_text(t, tag, text, RTDB_OWN, name);
  }
  int32_t num = 0;
  spc_time2str(time, nullptr, &num);
  return rtdb_write_dbl(t, tag, double(num), RTDB_OWN, name);
}
