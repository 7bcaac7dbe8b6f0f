// hslog.h: the historian client's daily log, one file per task and day in the task's log
// directory {KVAPP}/{KVNAME}/{KVDOMAIN}/{KVUSER}/log, named by the task's two-letter prefix in
// lower case, the date as six digits in the regional date order and ".log" (tg141226.log). The
// library writes its request trace and the errors of asynchronous requests into it, the tasks their
// own lines. The first write after midnight moves to the new day's file; files 8 or more days old
// are deleted. One log per process, single-threaded callers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

// Deletes the prefix's old files, creates the log directory and opens today's file for appending.
// 0, or 1 when the prefix is not two letters or digits, a directory value (KVAPP, KVNAME, KVDOMAIN,
// KVUSER) is unset or empty, or the file cannot be opened; no log is open then.
int hs_log_open(const char* prefix);
// Writes "hh:mm:ss : text" and flushes; the first line of a newly opened file starts with the date
// (mm/dd/yy in the regional form) and a blank. On a new day it first closes the old file, deletes old
// files and appends to the new day's file, whose first line is "continued from <old file name>".
// 0 (also when no log is open), 1 when the new day's file could not be opened: then no file is open
// and writes answer 1 until a later day's file opens or the log is opened again.
int hs_log_write(const char* text);
void hs_log_close();
// The open stream, or null.
FILE* hs_log_file();
// The name and full path of the current file ("" when no log was opened).
const char* hs_log_name();
const char* hs_log_path();

// Purge and roll-over (also run by the historian every midnight): nothing when a file is open and
// named by today's date; otherwise the open file is closed, files of the prefix (first two characters
// of the argument) that are 8 or more days old are deleted, and, when the log is open, today's file
// is opened as hs_log_write does. 0, or 1 when the new file cannot be opened.
int hs_log_rollover(const char* prefix);

// The current local time "hh:mm:ss".
const char* hs_log_time();
// The current date in the regional order (form 6: six digits; other forms: with the date
// separator), cut to n characters.
const char* hs_date_text(int n);
// Day count of a six-digit date read in the regional order of the file names (the order they were
// written in): counts days from 1 January 1994 (two-digit years below 94 are 2000 onwards), 1 on that
// day. 0 for a text that is not six digits of a real date, so such a file is never aged.
uint32_t hs_day_number(const char* six);
// The same for a given order: 0 (and 3) month-day-year, 1 day-month-year, 2 year-month-day.
uint32_t hs_day_number_in(const char* six, int order);

// The clock of the log (seconds since 1970, read as local time); null restores the system clock.
// Returns the previous clock. For tests of the day change and the purge.
typedef time_t (*HS_LOG_CLOCK)();
HS_LOG_CLOCK hs_log_set_clock(HS_LOG_CLOCK clock);
