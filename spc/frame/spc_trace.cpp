// spc_trace.cpp: the trace file: the task's daily log with a level, its opening and closing lines,
// and one line per report that the level lets through.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbs_base.h"
#include "hslog.h"
#include "kvutil.h"
#include "spcmsg.h"
#include "spctask.h"

// Zero turns the trace off. Reports elsewhere also compare against it, such as those of the tag
// readers, so a change affects more than the trace file.
int spc_trace_level = 0;

namespace {

char* g_line = nullptr;  // present exactly while the trace is open
time_t g_start = 0;
// Null means the system's UTC time.
SPC_CLOCK g_clock = nullptr;

time_t now() { return g_clock ? g_clock() : time_t(util_utc_now(nullptr)); }

const char* tag_of(int severity) {
  switch (severity) {
    case SPC_SEV_FATAL: return "FATAL:\t\t";
    case SPC_SEV_ERROR: return "ERROR:\t\t";
    case SPC_SEV_SYST: return "SYST:\t\t";
    case SPC_SEV_WARN: return "WARN:\t\t";
    case SPC_SEV_INFO: return "INFO:\t\t";
    case SPC_SEV_CODE: return "CODE:\t\t";
    case SPC_SEV_TEST: return "TEST:\t\t";
    case SPC_SEV_FUNC: return "Func:\t\t";
    // An unknown severity has no tag; spc_trace then writes the text bare at any level other than
    // 0.
    default: return nullptr;
  }
}

// The lowest level at which a severity is written (severity 1 and 2 both at 2).
int level_of(int severity) { return severity == SPC_SEV_FATAL ? SPC_SEV_ERROR : severity; }

// Needs an open trace, because the line is built in g_line. Tag and text together are cut to
// SPC_TRACE_LINE characters.
void write_line(const char* tag, const char* text) {
  std::snprintf(g_line, SPC_TRACE_LINE + 1, "%s%s", tag, text);
  hs_log_write(g_line);
}

}  // namespace

SPC_CLOCK spc_set_clock(SPC_CLOCK clock) {
  SPC_CLOCK old = g_clock;
  g_clock = clock;
  // The caller can hand the old clock back later to restore it.
  return old;
}

void spc_trace(const char* text, int severity) {
  if (!g_line || spc_trace_level == 0) return;
  const char* tag = tag_of(severity);
  if (tag && spc_trace_level < level_of(severity)) return;
  write_line(tag ? tag : "", text ? text : "");
}

void spc_trace_open(TASK_REC* t, int level) {
  // An open trace is left as it is, so a second call does not change the level. The task's name,
  // code and procs must be set beforehand, as they are used here once.
  if (!t || level < 1 || g_line) return;
  g_line = static_cast<char*>(std::calloc(1, SPC_TRACE_LINE + 1));
  if (!g_line) {
    std::printf("%s\n", spc_msg_text(5442));
    return;
  }
  if (hs_log_open(t->code) != 0) {
    // g_line marks the trace as open, so it is released and cleared again when the log cannot be
    // opened.
    std::free(g_line);
    g_line = nullptr;
    spc_trace_level = 0;
    return;
  }
  spc_trace_level = level;
  g_start = now();
  char b[128];
  std::snprintf(b, sizeof b, "START: %s", t->name);
  write_line("", b);
  std::snprintf(b, sizeof b, "TRACE: Level %d [%d.%d.%d %s]", level, 0, 1, 1, "04/05/1994");
  write_line("", b);
  std::string procs = "PROCS: ";
  if (t->procs & SPC_PROC_COLLECT) procs += "Collect,";
  if (t->procs & SPC_PROC_CALC) procs += "Calculate,";
  if (t->procs & SPC_PROC_MONITOR) procs += "Monitor,";
  if (t->procs & SPC_PROC_DISPLAY) procs += "Display";
  write_line("", procs.c_str());
  if (level >= SPC_TRACE_DBS) {
    dbs_trace_flag = 1;
    // Database trace lines go straight to the log, past the level check in spc_trace.
    dbs_trace_hook = hs_log_write;
  }
}

void spc_trace_close() {
  if (g_line) {
    char b[128];
    if (spc_trace_level >= SPC_TRACE_TIMES) {
      double sec = double(now() - g_start);
      std::snprintf(b, sizeof b, "END  : <%#8.0f Sec>", sec);
      write_line("", b);
      // The unit follows the duration: 45 seconds are shown as 45.00 Sec, 90 as 1.50 Min and 7200
      // as 2.00 Hrs.
      if (sec < 60) std::snprintf(b, sizeof b, "TOTAL: <%#8.2f Sec>", sec);
      else if (sec < 3600) std::snprintf(b, sizeof b, "TOTAL: <%#8.2f Min>", sec / 60);
      else std::snprintf(b, sizeof b, "TOTAL: <%#8.2f Hrs>", sec / 3600);
      write_line("", b);
    } else {
      write_line("", "END  ");
    }
    write_line("", std::string(60, '*').c_str());
    // Freed after the last line, since write_line builds its text in this buffer.
    std::free(g_line);
    g_line = nullptr;
    spc_trace_level = 0;
    dbs_trace_flag = 0;
    // The hook is removed before the log is closed below, so that no database line goes to a
    // closed log.
    dbs_trace_hook = nullptr;
  }
  // Called even when no trace was open.
  hs_log_close();
}
