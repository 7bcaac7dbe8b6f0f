// spcmsg.h: messages, reports and the trace file of the SPC task. Every text the task shows is a
// numbered message from the installation's message files (msg/<language>/qualtrend.txt after
// master); spc_report routes a text by severity to the task's message tag, an object's message
// tag, the console and the trace file. The trace file is the task's daily log with a level that
// decides which lines are written.
//
// Message texts are outside input: they are filled with their arguments by msg_format (the base
// library), never used as printf formats. The usual form of a report:
//     spc_report(t, nullptr, spc_msg_fmt(7125, {name}), SPC_SEV_WARN);
//
// Process-wide and single-threaded; the buffers are not reentrant.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "kvmsg.h"
#include "spcdefs.h"

constexpr int SPC_MSGBUF_SIZE = 4096;   // the shared message buffer
constexpr int SPC_MSGTEXT_SIZE = 81;    // a fallback text of spc_msg_text
constexpr int SPC_TRACE_LINE = 255;     // a trace line is cut to this many characters

// The shared message buffer (SPC_MSGBUF_SIZE bytes while spc_msg_init's allocation lives): callers
// format a report into it, and some operations leave a text in it for their caller to report.
extern char* spc_msg_buffer;
// The trace level: 0 while no trace file is open.
extern int spc_trace_level;

// Loads the message files (master, then `name`) and allocates the message buffer: 0, or -1 when
// the buffer cannot be allocated (the text of 1007 printed).
int spc_msg_init(const char* name);
void spc_msg_free();
// The text of message n; when the files lack it, message 3621 filled with n (cut at 80
// characters); when that is missing too, n in decimal. A fallback text lives until the next call.
const char* spc_msg_text(int32_t n);
// Message n, or a text, filled with the arguments into the message buffer; the buffer.
const char* spc_msg_fmt(int32_t n, std::initializer_list<MSG_ARG> args = {});
const char* spc_text_fmt(const char* text, std::initializer_list<MSG_ARG> args = {});
// Copies a text into the message buffer (cut to its size); the buffer.
const char* spc_msg_set(const char* text);

// Routes a text: with a task, severity 3 or less into the task's message tag and, whatever the
// severity, into the object's message tag when one is given; without a task, severity 2 or less to
// the standard output. Severity 1 or 2 opens the trace at level 2 when none is open. Then the trace.
// A fatal report (severity 1) also goes to standard error, for a person at the task's terminal.
void spc_report(TASK_REC* t, const uint32_t* obj_tag, const char* text, int severity);
// The text of the last fatal report, "" when there was none.
const char* spc_fatal_text();
// One trace line, "TAG:\t\t" and the text cut at 255 characters, when the level allows it.
void spc_trace(const char* text, int severity);
// Opens the trace file (nothing at level 0, without a task, or when one is open): the daily log of
// the task code in {KVAPP}/{KVNAME}/{KVDOMAIN}/{KVUSER}/log, with its START, TRACE and PROCS lines.
void spc_trace_open(TASK_REC* t, int level);
// Writes the closing lines and closes the daily log.
void spc_trace_close();

// The clock of the trace's elapsed times (seconds since 1970); null restores the system clock.
// Returns the previous clock. For tests.
typedef time_t (*SPC_CLOCK)();
SPC_CLOCK spc_set_clock(SPC_CLOCK clock);
