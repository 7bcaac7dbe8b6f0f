// spcutil.h: intrusive lists, the zero-filling allocator and the task's time texts.
//
// A list is a head pointer to its first record (null when empty). Each record type reserves a
// next and a previous pointer at offsets of its own, passed to every call (offsetof), so that a
// record can sit in several lists. Records come zeroed from spc_zalloc and are released with free.
//
// Time text: "yy/mm/dd hh:mm:ss" in local time (read back with one-digit fields accepted too).
// Numeric time: seconds since 1 January 1980 00:00:00 local time, for numeric tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "spcdefs.h"

enum { LIST_HEAD = 1, LIST_TAIL = 2 };
constexpr int SPC_TIME_TEXT = 18;   // a time text with its terminator

// head: the address of the list's head pointer; rec: the address of the record pointer (attach)
// or the record itself (detach).
// Attaches the record at the list's head (mode 1) or tail (mode 2): 0, or -1 for null arguments,
// equal offsets or another mode.
int list_attach(void* head, void* rec, size_t next_off, size_t prev_off, int mode);
// Unlinks rec and nulls its links: 0 (also when it is not in the list), -1 for null arguments or
// equal offsets.
int list_detach(void* head, void* rec, size_t next_off, size_t prev_off);

// Zero-filled memory, null for size 0 or no memory; released with free.
void* spc_zalloc(size_t size);

// The time of a time text (local time, daylight saving as the system says), -1 for a text that
// is no time.
time_t spc_str2time(const char* text);
// For a time above 0: the time text into buf and the numeric time into *num (each when not null).
void spc_time2str(time_t t, char* buf, int32_t* num);
// A message tag gets the time text (empty for a time of 0 or less), any other tag the numeric time
// (0); under the kernel lock with the own change flag cleared and no report for a missing tag.
int spc_write_time_tag(TASK_REC* t, const uint32_t* tag, int name, time_t time);
