// kvutil.h: the base library's time and date utilities: the current time as seconds since 1970 for
// time stamps, the local time and date as short texts for log lines and log file names, the user's
// regional date order and separators, and a sleep.
#pragma once

#include <cstdint>

// The time value that marks a date outside the years 1970 to 2038.
inline constexpr uint32_t UTIL_BAD_TIME = 0xFFFFFFFFu;

// The current UTC time in seconds since 1970-01-01 00:00:00, also stored in *out when out is not
// null; UTIL_BAD_TIME outside 1970 to 2038. The time-zone setting has no effect.
uint32_t util_utc_now(uint32_t *out);

// Seconds since 1970 of a calendar time taken as UTC (month 1-12). UTIL_BAD_TIME when the year is
// outside 1970 to 2038 or the month outside 1 to 12. Day, hour, minute and second are not checked:
// values beyond their range carry into the next unit.
uint32_t util_mktime(int year, int month, int day, int hour, int minute, int second);

// The local time and date; any out pointer may be null. Weekday 0 is Sunday, month 0 is January,
// the year has all its digits.
void util_local_time(int *hour, int *minute, int *second);
void util_local_date(int *weekday, int *day, int *month, int *year);

// The local time as "hh:mm:ss" into buf (at least 9 bytes); returns the length, -1 for a null buf.
int util_time_text(char *buf);

// The user's regional settings, read from the registry key "Control Panel\International" of the
// current user once per process: returns the date order (0 month-day-year, 1 day-month-year,
// 2 year-month-day, 3 is taken as 0) and stores the time separator in out[0] and the date separator
// in out[1] (out may be null). Until the key could be read all three are 0; each call that fails
// to open the key prints "\n REGTRY: RegOpenKey error\n" on the standard output.
int util_regional(char *out);

// The local date in the regional order, two digits per part (the year modulo 100): form 6 gives
// six digits without separators, any other form separates the parts with the date separator.
// buf holds at least 9 bytes; returns the length, -1 for a null buf.
int util_date_string(char *buf, int form);

// Suspends the calling thread for that many milliseconds.
void util_sleep(uint32_t milliseconds);
