// Points in time of the historian: seconds since 1980-01-01 00:00:00 (no time zone), the calendar
// record, texts in the configured field orders (-date= and -time= options) and the 7-byte database
// date. The formats are process-wide settings; single-threaded callers.
#pragma once

#include <cstdint>

// Calendar record; error is 1 when the record does not hold a valid point in time.
struct HSV_DATE {
  int16_t hour;
  int16_t minute;
  int16_t second;
  int16_t error;
  int16_t day;
  int16_t month;
  int16_t year;
  int16_t weekday;   // 0 Sunday .. 6 Saturday (1980-01-01 was a Tuesday, 2)
};
static_assert(sizeof(HSV_DATE) == 16, "calendar record is eight 16-bit fields");

// Which format a text uses.
enum { HSV_PART_ALL = 0, HSV_PART_TIME = 1, HSV_PART_DATE = 2 };

// Length of a database date.
constexpr int HSV_ORADATE_LEN = 7;

// Seconds since 1980 to a calendar record; negative seconds (or a year beyond the record) set the
// error flag.
void hsv_secs_to_date(int64_t seconds, HSV_DATE *rec);

// Calendar record to seconds since 1980; valid for the years 1980 to 2097 only, otherwise 0 with
// the error flag set.
int64_t hsv_date_to_secs(HSV_DATE *rec);

// Leap years of the Gregorian calendar: 1 or 0.
int hsv_leap(int year);
int date_is_leap_year(unsigned year);

// Set the date or time field order from an option text "date=<format>" or "time=<format>" (the word
// in any case). A format is three of the keywords dy, hr, mi, mo, sc, year, yr separated by single
// characters that are not letters ('|' separates without printing). 0, or -1 when refused (nothing
// changes then).
int hsv_set_format(const char *option);

// Back to the formats a task starts with: "year|mo|dy", "hr|mi|sc", "year|mo|dy|hr|mi|sc".
void hsv_default_formats();

// The current format of a part (HSV_PART_ALL, HSV_PART_TIME or HSV_PART_DATE).
const char *hsv_format_of(int part);

// Text of the record in the format of `part`, at most `limit` characters plus the terminator (the
// output needs limit + 1 bytes). An invalid record gives an empty text, sets its error flag and -1.
int hsv_format_date(HSV_DATE *rec, char *out, int part, int limit);

// Read a text in the format of `part` into a cleared record; an invalid result sets the error flag
// and gives -1.
int hsv_parse_date(const char *text, HSV_DATE *rec, int part);

// A 14-digit stamp YYYYMMDDhhmmss (years 1981 to 2069) to seconds since 1980, or -1.
int64_t hsv_parse_stamp(const char *text);

// Calendar record to and from the 7-byte database date (century + 100, year of the century + 100,
// month, day, hour + 1, minute + 1, second + 1). 0, or -1 for a date that is not valid.
int hsv_date_to_oradate(const HSV_DATE *rec, unsigned char *out);
int hsv_oradate_to_date(const unsigned char *in, HSV_DATE *rec);

// A value of a data-area kind (0 and 1 16-bit, 2 double, 4 32-bit: seconds since 1980; 3 a text in
// the combined format) to a database date: 0, or -1 when it is not a valid point in time.
int hsv_value_to_oradate(int kind, const void *value, unsigned char *out);

// A database date into a value of a data-area kind: a text (kind 3, `length` bytes with the
// terminator) gets the combined format, numbers get the seconds since 1980 (0 when the date is not
// valid or the seconds do not fit the kind). 0, or -1 for an invalid date or kind.
int hsv_oradate_to_value(const unsigned char *in, int kind, void *value, int length);
