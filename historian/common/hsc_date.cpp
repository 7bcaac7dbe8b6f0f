// Historian date conversions: seconds since 1980, calendar records, formatted texts, database dates.
#include "hsc_date.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Converts between four forms of a point in time: seconds counted from the start of 1980, a
// calendar record, text laid out by the current formats, and a seven-byte database date. The
// calendar record is the hub, so conversions between the other forms fill one first and then read
// it out. One set of calendar helpers does the range checks and day counts for all directions. The
// three format texts are shared by the whole process: setting a format changes the result of every
// later formatting and parsing call that uses it. Failures show in the return value, the record's
// error field, or both.
constexpr int64_t kDay = 86400;
constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2097;        // last year a record converts to seconds
constexpr int kDateMax = 10;           // longest date format
constexpr int kTimeMax = 8;            // longest time format

// Day of the year (0-based) on which each month starts, common and leap years.
constexpr int kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Format keywords in sorted order; the lookup stops at the first one that sorts after the text.
enum Field { F_DAY, F_HOUR, F_MINUTE, F_MONTH, F_SECOND, F_YEAR, F_YEAR2 };
struct KEYWORD {
  const char *word;
  Field field;
  // Also the step through the format text, which works because each word is exactly as long as the
  // field it stands for.
  int length;   // characters printed and read
};
constexpr KEYWORD kKeywords[] = {
    {"dy", F_DAY, 2},    {"hr", F_HOUR, 2},   {"mi", F_MINUTE, 2}, {"mo", F_MONTH, 2},
    {"sc", F_SECOND, 2}, {"year", F_YEAR, 4}, {"yr", F_YEAR2, 2},
};

// In a format "|" separates keywords but stands for no character: "year|mo|dy" prints 3 May 1999
// as "19990503".
char g_date_fmt[kDateMax + 1] = "year|mo|dy";
char g_time_fmt[kTimeMax + 1] = "hr|mi|sc";
// Sized for the longest date format, one joining character, the longest time format and the end
// mark: 10 + 1 + 8 + 1 = 20. The default text fills it exactly.
char g_all_fmt[kDateMax + 1 + kTimeMax + 1] = "year|mo|dy|hr|mi|sc";

// Returns the keyword that the text at p begins with, or null when p stands at a separator or the
// end. Only lower-case text matches, which is why new formats are lowered before they are stored.
const KEYWORD *keyword_at(const char *p)
{
  for (const KEYWORD &k : kKeywords) {
    int c = std::strncmp(k.word, p, std::strlen(k.word));
    if (c == 0)
      return &k;
    if (c > 0)
      break;
  }
  return nullptr;
}

// The difference of two neighbouring month starts, so February 1980 gives 60 - 31 = 29. The month
// must already be known to be 1 to 12, since it indexes the table unchecked.
int month_length(int year, int month)
{
  int leap = hsv_leap(year);
  return kMonthStart[leap][month] - kMonthStart[leap][month - 1];
}

// The month test has to stay in front: it keeps month_length from reading outside the table. The
// year itself is not limited here; callers set their own range.
bool date_ok(const HSV_DATE *r)
{
  return r->month >= 1 && r->month <= 12 && r->day >= 1 && r->day <= month_length(r->year, r->month);
}

bool time_ok(const HSV_DATE *r)
{
  return r->hour >= 0 && r->hour <= 23 && r->minute >= 0 && r->minute <= 59 && r->second >= 0 &&
         r->second <= 59;
}

// Checks just the half of the record that the part uses, so a time-only record may have month and
// day 0. Any part other than time or date means both halves.
bool part_ok(const HSV_DATE *r, int part)
{
  if (part != HSV_PART_TIME && !date_ok(r))
    return false;
  if (part != HSV_PART_DATE && !time_ok(r))
    return false;
  return true;
}

const char *format_of(int part)
{
  switch (part) {
  case HSV_PART_TIME:
    return g_time_fmt;
  case HSV_PART_DATE:
    return g_date_fmt;
  default:
    return g_all_fmt;
  }
}

// Days from 1980-01-01 to the first day of a year (negative before 1980).
int64_t days_before_year(int year)
{
  // Differences of this count give the leap days between two years. For 1981 it is leaps(1980) -
  // leaps(1979) = 480 - 479 = 1, so the result is 365 + 1 = 366 days.
  auto leaps = [](int64_t y) { return y / 4 - y / 100 + y / 400; };   // leap years in 1..y
  int64_t y = year - 1;
  return (int64_t(year) - kFirstYear) * 365 + leaps(y) - leaps(kFirstYear - 1);
}

int16_t weekday_of(int64_t days)
{
  // Day 0, 1 January 1980, was a Tuesday and gives 2, so Sunday is 0. Days before 1980 leave a
  // negative remainder, which the next line moves back into 0 to 6.
  int64_t w = (days + 2) % 7;
  return static_cast<int16_t>(w < 0 ? w + 7 : w);
}

}  // namespace

int hsv_leap(int year)
{
  return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

int date_is_leap_year(unsigned year)
{
  return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

// Fills the whole record, weekday included. Negative seconds, or a year too large for the 16-bit
// field, leave everything zero except error. Example: 2678400 seconds are 31 days, which is 1
// February 1980, a Friday.
void hsv_secs_to_date(int64_t seconds, HSV_DATE *rec)
{
  if (!rec)
    return;
  std::memset(rec, 0, sizeof *rec);
  if (seconds < 0) {
    rec->error = 1;
    return;
  }
  int64_t days = seconds / kDay;
  int64_t rest = seconds % kDay;
  rec->weekday = weekday_of(days);

  // Whole 400-year cycles first (the calendar repeats after them), then single years.
  constexpr int64_t kCycle = 146097;
  // Skipping whole cycles keeps the year loop below 400 or so steps however large the seconds are.
  int64_t year = kFirstYear + (days / kCycle) * 400;
  days %= kCycle;
  for (;;) {
    int64_t len = 365 + hsv_leap(static_cast<int>(year));
    if (days < len)
      break;
    days -= len;
    ++year;
  }
  if (year > 32767) {
    std::memset(rec, 0, sizeof *rec);
    rec->error = 1;
    return;
  }
  const int *start = kMonthStart[hsv_leap(static_cast<int>(year))];
  int month = 1;
  // Stops at the month whose successor starts after the day. Day 31 has start[1] = 31 <= 31 but
  // start[2] > 31, so month 2, and 31 - 31 + 1 gives day 1.
  while (month < 12 && start[month] <= days)
    ++month;
  rec->year = static_cast<int16_t>(year);
  rec->month = static_cast<int16_t>(month);
  rec->day = static_cast<int16_t>(days - start[month - 1] + 1);
  rec->hour = static_cast<int16_t>(rest / 3600);
  rec->minute = static_cast<int16_t>(rest / 60 % 60);
  rec->second = static_cast<int16_t>(rest % 60);
}

// Returns 0 on failure, which is also the valid result for midnight on 1 January 1980, so callers
// must look at rec->error to tell them apart. The weekday is neither read nor updated.
int64_t hsv_date_to_secs(HSV_DATE *rec)
{
  if (!rec)
    return 0;
  if (rec->year < kFirstYear || rec->year > kLastYear || !date_ok(rec) || !time_ok(rec)) {
    rec->error = 1;
    return 0;
  }
  rec->error = 0;
  int64_t days = days_before_year(rec->year) + kMonthStart[hsv_leap(rec->year)][rec->month - 1] +
                 rec->day - 1;
  return days * kDay + rec->hour * 3600 + rec->minute * 60 + rec->second;
}

// Takes "date=" or "time=" plus a format, in any letter case. The text is checked in a local copy
// and stored only once it passes, so a refused option leaves the current formats as they were.
int hsv_set_format(const char *option)
{
  if (!option || std::strlen(option) <= 4)
    return -1;
  char word[5];
  for (int i = 0; i < 4; ++i)
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(option[i])));
  word[4] = '\0';
  bool is_date = std::strcmp(word, "date") == 0;
  bool is_time = std::strcmp(word, "time") == 0;
  if ((!is_date && !is_time) || option[4] != '=')
    return -1;

  const int max = is_date ? kDateMax : kTimeMax;
  char fmt[kDateMax + 1];
  const char *src = option + 5;
  size_t n = std::strlen(src);
  // A format that does not fit its setting would be cut into a broken one: refuse it instead.
  if (n == 0 || n > static_cast<size_t>(max))
    return -1;
  // Runs to i == n so that the end mark is copied too.
  for (size_t i = 0; i <= n; ++i)
    fmt[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));

  // Exactly three keywords, each pair separated by one character that is not a letter.
  const char *p = fmt;
  for (int k = 0; k < 3; ++k) {
    const KEYWORD *kw = keyword_at(p);
    if (!kw)
      return -1;
    p += kw->length;
    if (k < 2) {
      if (*p == '\0' || std::isalpha(static_cast<unsigned char>(*p)))
        return -1;
      ++p;
    }
  }
  if (*p != '\0')
    return -1;

  std::strcpy(is_date ? g_date_fmt : g_time_fmt, fmt);
  // The combined format is rebuilt on each change and joined with a blank, which is printed,
  // whereas the default joins with "|". After "date=mo/dy/year" it reads "mo/dy/year hr|mi|sc" and
  // prints like "05/03/1999 142507".
  std::snprintf(g_all_fmt, sizeof g_all_fmt, "%s %s", g_date_fmt, g_time_fmt);
  return 0;
}

void hsv_default_formats()
{
  std::strcpy(g_date_fmt, "year|mo|dy");
  std::strcpy(g_time_fmt, "hr|mi|sc");
  std::strcpy(g_all_fmt, "year|mo|dy|hr|mi|sc");
}

const char *hsv_format_of(int part)
{
  return format_of(part);
}

// The limit does not count the end mark, so out needs limit + 1 bytes. An invalid record gives an
// empty text, the error field set and -1.
int hsv_format_date(HSV_DATE *rec, char *out, int part, int limit)
{
  if (!out)
    return -1;
  out[0] = '\0';
  if (!rec)
    return -1;
  if (!part_ok(rec, part)) {
    rec->error = 1;
    return -1;
  }
  int len = 0;
  for (const char *f = format_of(part); *f;) {
    if (*f == '|') {
      ++f;
      continue;
    }
    char piece[16];
    int n;
    const KEYWORD *kw = keyword_at(f);
    if (kw) {
      switch (kw->field) {
      case F_DAY: n = std::snprintf(piece, sizeof piece, "%02d", rec->day); break;
      case F_HOUR: n = std::snprintf(piece, sizeof piece, "%02d", rec->hour); break;
      case F_MINUTE: n = std::snprintf(piece, sizeof piece, "%02d", rec->minute); break;
      case F_MONTH: n = std::snprintf(piece, sizeof piece, "%02d", rec->month); break;
      case F_SECOND: n = std::snprintf(piece, sizeof piece, "%02d", rec->second); break;
      case F_YEAR: n = std::snprintf(piece, sizeof piece, "%4d", rec->year); break;
      default: n = std::snprintf(piece, sizeof piece, "%02d", rec->year % 100); break;
      }
      f += kw->length;
    } else {
      piece[0] = *f++;
      piece[1] = '\0';
      n = 1;
    }
    // Pieces are written whole or not at all. With limit 7 the default date gives "199905", since
    // the day would need 8 characters, and the call still returns 0.
    if (len + n > limit)
      break;
    std::memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
  return 0;
}

// Walks format and text side by side. A text that ends early reads as 0 in the remaining fields: a
// missing month or day is then refused, while a missing time becomes midnight. Text left over
// after the format's end is ignored.
int hsv_parse_date(const char *text, HSV_DATE *rec, int part)
{
  if (!rec)
    return -1;
  std::memset(rec, 0, sizeof *rec);
  if (!text) {
    rec->error = 1;
    return -1;
  }
  const char *t = text;
  for (const char *f = format_of(part); *f;) {
    if (*f == '|') {
      ++f;
      continue;
    }
    const KEYWORD *kw = keyword_at(f);
    if (!kw) {
      ++f;
      // A separator skips one character of the text, whichever it is; "1999-05-03" also reads
      // under "year/mo/dy".
      if (*t)
        ++t;
      continue;
    }
    // The field is read from at most its own length of characters, never past the text's end.
    char digits[8];
    int n = 0;
    while (n < kw->length && t[n]) {
      digits[n] = t[n];
      ++n;
    }
    digits[n] = '\0';
    int value = 0;
    if (std::sscanf(digits, "%d", &value) != 1)
      value = 0;
    switch (kw->field) {
    case F_DAY: rec->day = static_cast<int16_t>(value); break;
    case F_HOUR: rec->hour = static_cast<int16_t>(value); break;
    case F_MINUTE: rec->minute = static_cast<int16_t>(value); break;
    case F_MONTH: rec->month = static_cast<int16_t>(value); break;
    case F_SECOND: rec->second = static_cast<int16_t>(value); break;
    case F_YEAR: rec->year = static_cast<int16_t>(value); break;
    // Two-digit years run from 1980 to 2079: 80 gives 1980 and 79 gives 2079.
    default: rec->year = static_cast<int16_t>(value >= 80 ? 1900 + value : 2000 + value); break;
    }
    f += kw->length;
    t += n;
  }
  if (!part_ok(rec, part)) {
    rec->error = 1;
    return -1;
  }
  return 0;
}

// Reads a fixed layout of 14 digits, independent of the current formats, and returns seconds or
// -1.
int64_t hsv_parse_stamp(const char *text)
{
  if (!text || std::strlen(text) != 14)
    return -1;
  // Needed before sscanf, whose %d would also accept blanks and signs inside a field.
  for (int i = 0; i < 14; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      return -1;
  int y, mo, d, h, mi, s;
  if (std::sscanf(text, "%4d%02d%02d%02d%02d%02d", &y, &mo, &d, &h, &mi, &s) != 6)
    return -1;
  if (y <= 1980 || y >= 2070 || mo < 1 || mo > 12 || d < 1 || d > 31)
    return -1;
  HSV_DATE rec{};
  rec.year = static_cast<int16_t>(y);
  rec.month = static_cast<int16_t>(mo);
  rec.day = static_cast<int16_t>(d);
  rec.hour = static_cast<int16_t>(h);
  rec.minute = static_cast<int16_t>(mi);
  rec.second = static_cast<int16_t>(s);
  // Hour 24, minute or second 60 and days past the month's end are not points in time.
  int64_t secs = hsv_date_to_secs(&rec);
  return rec.error ? -1 : secs;
}

// Writes seven bytes: century and year of the century each plus 100, month and day as they are,
// and hour, minute and second each plus 1. For 1999 at 14 hours the year bytes are 119 and 199 and
// the hour byte is 15.
int hsv_date_to_oradate(const HSV_DATE *rec, unsigned char *out)
{
  if (!rec || !out)
    return -1;
  if (rec->year < 1 || rec->year > 9999 || !date_ok(rec) || !time_ok(rec))
    return -1;
  out[0] = static_cast<unsigned char>(rec->year / 100 + 100);
  out[1] = static_cast<unsigned char>(rec->year % 100 + 100);
  out[2] = static_cast<unsigned char>(rec->month);
  out[3] = static_cast<unsigned char>(rec->day);
  out[4] = static_cast<unsigned char>(rec->hour + 1);
  out[5] = static_cast<unsigned char>(rec->minute + 1);
  out[6] = static_cast<unsigned char>(rec->second + 1);
  return 0;
}

int hsv_oradate_to_date(const unsigned char *in, HSV_DATE *rec)
{
  if (!rec)
    return -1;
  std::memset(rec, 0, sizeof *rec);
  if (!in || in[0] < 100 || in[0] > 199 || in[1] < 100 || in[1] > 199 || in[4] < 1 || in[5] < 1 ||
      in[6] < 1) {
    rec->error = 1;
    return -1;
  }
  rec->year = static_cast<int16_t>((in[0] - 100) * 100 + (in[1] - 100));
  rec->month = in[2];
  rec->day = in[3];
  rec->hour = static_cast<int16_t>(in[4] - 1);
  rec->minute = static_cast<int16_t>(in[5] - 1);
  rec->second = static_cast<int16_t>(in[6] - 1);
  if (rec->year < 1 || !date_ok(rec) || !time_ok(rec)) {
    rec->error = 1;
    return -1;
  }
  // The weekday is computed from the day count directly, because going through seconds would
  // refuse years outside 1980 to 2097.
  int64_t days = days_before_year(rec->year) + kMonthStart[hsv_leap(rec->year)][rec->month - 1] +
                 rec->day - 1;
  rec->weekday = weekday_of(days);
  return 0;
}

// The kind selects how the value is read: 0 and 1 a 16-bit integer, 2 a double, 4 a 32-bit
// integer, all in seconds since 1980, and 3 a text in the current combined format. Negative
// seconds are refused.
int hsv_value_to_oradate(int kind, const void *value, unsigned char *out)
{
  if (!value || !out)
    return -1;
  HSV_DATE rec;
  int64_t secs;
  switch (kind) {
  case 0:
  case 1: {
    int16_t v;
    // Copied bytewise, so the value need not be aligned for its type.
    std::memcpy(&v, value, sizeof v);
    secs = v;
    break;
  }
  case 2: {
    double v;
    std::memcpy(&v, value, sizeof v);
    // Seconds up to the end of year 9999, the last a database date holds.
    if (!(v >= 0.0 && v < static_cast<double>(days_before_year(10000) * kDay)))
      return -1;
    secs = static_cast<int64_t>(v);
    break;
  }
  case 4: {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    secs = v;
    break;
  }
  case 3:
    if (hsv_parse_date(static_cast<const char *>(value), &rec, HSV_PART_ALL) != 0)
      return -1;
    return hsv_date_to_oradate(&rec, out);
  default:
    return -1;
  }
  hsv_secs_to_date(secs, &rec);
  if (rec.error)
    return -1;
  return hsv_date_to_oradate(&rec, out);
}

// For the numeric kinds a failed conversion still stores 0 and returns -1. For text, length is the
// whole buffer including the end mark, and a failure leaves an empty text.
int hsv_oradate_to_value(const unsigned char *in, int kind, void *value, int length)
{
  if (!value)
    return -1;
  HSV_DATE rec;
  int valid = hsv_oradate_to_date(in, &rec) == 0;
  if (kind == 3) {
    if (length <= 0)
      return -1;
    char *text = static_cast<char *>(value);
    text[0] = '\0';
    if (!valid)
      return -1;
    return hsv_format_date(&rec, text, HSV_PART_ALL, length - 1);
  }
  int64_t secs = valid ? hsv_date_to_secs(&rec) : 0;
  // A valid database date can still lie outside 1980 to 2097, where it has no seconds value.
  if (valid && rec.error)
    valid = 0;
  switch (kind) {
  case 0:
  case 1: {
    int16_t v = (secs <= INT16_MAX) ? static_cast<int16_t>(secs) : 0;
    std::memcpy(value, &v, sizeof v);
    return (valid && secs <= INT16_MAX) ? 0 : -1;
  }
  case 2: {
    double v = static_cast<double>(secs);
    std::memcpy(value, &v, sizeof v);
    return valid ? 0 : -1;
  }
  case 4: {
    // Seconds are never negative here, so one upper bound is enough. The last moment that fits is
    // 19 January 2048, 03:14:07.
    int32_t v = (secs <= INT32_MAX) ? static_cast<int32_t>(secs) : 0;
    std::memcpy(value, &v, sizeof v);
    return (valid && secs <= INT32_MAX) ? 0 : -1;
  }
  default:
    return -1;
  }
}
