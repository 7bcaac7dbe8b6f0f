// Dates and times of the alarm lines: the templates of the AL_FMT texts (DATE, TIME, HSTIME, ...)
// with the positions of their tokens, and the calendar of the alarm records, whose times are
// seconds since 1980-01-01 00:00:00 without a time zone.
#include <cstring>

#include "alertpane.h"
#include "hsc_date.h"

namespace {

// Turns record times into display text in two stages. load_date_templates copies the templates and
// month names from the message tree into the task and notes where each token stands; format_date
// later splits the seconds with secs_to_date and overwrites the tokens in a copy of the template.
// The noted positions hold only for the text they were found in, so date_template_set sets both
// together. The order of the keys here is the index that format_date takes.
const char* const kTemplateKeys[AV_NTEMPLATES] = {"DATE", "TIME", "HSTIME", "DATETIME", "LOGHSTIME", "LOGTIME",
                                                  "ARCDATE"};
const char* const kMonthKeys[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

int find(const char* text, const char* token) {
  const char* p = std::strstr(text, token);
  return p ? int(p - text) : -1;
}

// Writes the two digits of v at a token's position when the token fits inside the text.
void put(char* text, int pos, size_t toklen, const char* value) {
  size_t len = std::strlen(text);
  if (pos < 0 || size_t(pos) + toklen > len) return;
  // A shorter value leaves the rest of the token standing and a longer one is cut, so the text
  // keeps its length and the other positions stay valid.
  std::memcpy(text + pos, value, std::strlen(value) < toklen ? std::strlen(value) : toklen);
}

void put2(char* text, int pos, int v) {
  char d[3] = {char('0' + (v / 10) % 10), char('0' + v % 10), 0};
  put(text, pos, 2, d);
}

}  // namespace

void date_template_set(AV_DATE_TPL* d, const char* text) {
  // The record holds 39 characters: a longer template is cut there.
  std::snprintf(d->text, sizeof d->text, "%s", text ? text : "");
  d->year = find(d->text, "year");
  d->yr = find(d->text, "yr");
  d->mon = find(d->text, "mon");
  // "mon" begins with "mo": without this test the month number would overwrite the first two
  // letters of the month name.
  d->mo = d->mon < 0 ? find(d->text, "mo") : -1;
  d->dy = find(d->text, "dy");
  d->hr = find(d->text, "hr");
  d->ah = find(d->text, "ah");
  d->mi = find(d->text, "mi");
  d->sc = find(d->text, "sc");
  d->ap = find(d->text, "ap");
  d->mse = find(d->text, "mse");
}

void load_date_templates(VIEWER_TASK* t) {
  MSG_NODE* prev = msg_set_tree(t->fmt_tree);
  for (int i = 0; i < AV_NTEMPLATES; i++) date_template_set(&t->dates[i], msg_get(kTemplateKeys[i]));
  for (int m = 0; m < 12; m++) std::snprintf(t->months[m], sizeof t->months[m], "%s", msg_get(kMonthKeys[m]));
  msg_set_tree(prev);
}

AV_CALENDAR secs_to_date(uint32_t secs) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  AV_CALENDAR c{};
  uint32_t days = secs / 86400, rest = secs % 86400;
  // Day 0 was a Tuesday, so 0 stands for Sunday.
  c.weekday = int((days + 2) % 7);
  unsigned year = 1980;
  for (;;) {
    uint32_t len = date_is_leap_year(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    year++;
  }
  int month = 0;
  // Stops at 11, so that what is left falls in December. Day 59 of 1980: 59 - 31 = 28 is below
  // February's 29, which gives February 29.
  for (; month < 11; month++) {
    uint32_t len = uint32_t(kDays[month] + (month == 1 && date_is_leap_year(year) ? 1 : 0));
    if (days < len) break;
    days -= len;
  }
  c.year = int(year);
  c.month = month + 1;
  c.day = int(days) + 1;
  c.hour = int(rest / 3600);
  c.minute = int(rest / 60 % 60);
  c.second = int(rest % 60);
  return c;
}

std::string format_date(const VIEWER_TASK* t, int index, uint32_t secs, int ms) {
  if (index < 0 || index >= AV_NTEMPLATES) return "";
  const AV_DATE_TPL& d = t->dates[index];
  AV_CALENDAR c = secs_to_date(secs);
  char text[sizeof d.text];
  std::memcpy(text, d.text, sizeof text);
  char year[8];
  std::snprintf(year, sizeof year, "%04d", c.year % 10000);
  put(text, d.year, 4, year);
  int yr = c.year - 1900;
  // 1980 gives 80; 2024 gives 124 and then 24.
  if (yr > 99) yr -= 100;
  put2(text, d.yr, yr);
  put(text, d.mon, 3, t->months[c.month - 1]);
  put2(text, d.mo, c.month);
  put2(text, d.dy, c.day);
  put2(text, d.hr, c.hour);
  put2(text, d.ah, c.hour % 12);
  put(text, d.ap, 2, c.hour < 12 ? "am" : "pm");
  put2(text, d.mi, c.minute);
  put2(text, d.sc, c.second);
  // A negative ms leaves the milliseconds out, as for acknowledgement times: "hr:mi:sc.mse" is cut
  // at the point and ends with the seconds.
  if (d.mse >= 0) {
    if (ms >= 0) {
      char m[4] = {char('0' + ms / 100 % 10), char('0' + ms / 10 % 10), char('0' + ms % 10), 0};
      put(text, d.mse, 3, m);
    } else if (d.mse > 0 && (text[d.mse - 1] == '.' || text[d.mse - 1] == ',')) {
      text[d.mse - 1] = 0;
    }
  }
  return text;
}
