// kvutil_impl.h: inner steps of kvutil.cpp shared with its tests; not part of the library's interface.
#pragma once

// The date text of util_date_string for a given date (month 1-12, year with all its digits), regional
// date order and date separator (0: none).
int util_format_date(char *buf, int form, int order, char separator, int day, int month, int year);

// Forgets the regional settings read so far, so that the next util_regional reads the registry
// again (a test that changes them in a forked child).
void util_regional_forget();
