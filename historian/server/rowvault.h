// rowvault.h: the historian Rowvault as a whole: its process-wide settings (set once by the
// options), the program frame (start-up, status, exit) and the message reporters every module
// uses. The other headers of this directory hold the request server with its configuration
// (hsv_server.h), the replies (hsv_reply.h), the handlers (hsv_handlers.h), the handles, sessions
// and statement cache (hsv_session.h) with the aliases (hsv_alias.h) and the option file
// (hsv_ini.h), and the database layer (hsv_ora.h); README.md tells how these layers stand.
//
// Rowvault is single-threaded: nothing here is locked.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kvkernel.h"
#include "kvmsg.h"

constexpr const char* HSV_TASK_NAME = "ROWVAULT";
constexpr const char* HSV_TASK_DESC = "Dadevi8 Verovazez";
constexpr const char* HSV_MSG_FILE = "kvhmhist";
constexpr const char* HSV_LOG_PREFIX = "QZ";

// Status codes of the task's status tag.
enum { HSV_ST_STOPPED = 0, HSV_ST_RUNNING = 1, HSV_ST_ERROR = 2, HSV_ST_STARTING = 3 };
// Session mode (-M), copied into every database session.
enum { HSV_BATCH = 0, HSV_NONBATCH = 1 };

// Bounds of the idle limits, in minute ticks.
enum {
  HSV_IDLE_MIN = 15,
  HSV_SESS_IDLE_MAX = 4320,
  HSV_STMT_IDLE_MAX = 300,
};

struct HSV_TASK {
  int16_t task;          // kernel task id, -1 until registered
  int registered;
  uint32_t status_tag;
  uint32_t msg_tag;
  char app_dir[128];
  char args[128];        // the kernel's start arguments (split in place when they are used)

  // Options.
  int instance;          // -U: user instance served, 0..9
  int sess_idle;         // -I: session idle limit in ticks, -1 off
  int stmt_idle;         // -i: statement idle limit in ticks, 0 off
  int log_on;            // -L: the daily log is wanted
  int log_level;
  int trace_level;       // -V: console trace level
  int err_display;       // -E: 0 off, -1 database errors only, else every failed reply
  int req_display;       // -S
  int msgid_trace;       // -X
  int sess_mode;         // -M: HSV_BATCH or HSV_NONBATCH
  // -O logon options, read again when the alias table is loaded.
  int ora_timeout;       // seconds a busy database is retried
  int ora_sleep;         // milliseconds between the retries
  int ora_mode;          // logon mode

  // The configuration is being loaded: an error shown now skipped a row of it.
  int loading;
  // The first such error, kept beside every later status-1 text, so that an operator who
  // looks only at the message tag still sees that a row was left out.
  char skipped[256];
};

extern HSV_TASK hsv;

// ---- program frame (hsv_main.cpp) ----

// The program: start-up, the request loop until the kernel says stop, the exit.
int hsv_main(int argc, char** argv);
// Settings before any option.
void hsv_set_defaults();
// The instance number of an item list: the first item beginning with "-U" or "-u", the number
// right behind the letter, or else the next item when it does not begin with '-'; 0 without one.
int hsv_find_instance(int count, char** items);
// Takes the options of the current item list of the option iterator (hsc_arg.h). 0, or -1 for a
// -U option whose number differs from hsv.instance (the explaining line has been printed).
int hsv_read_options();

// ---- status and exit (hsv_status.cpp) ----

// Shows a state: the code into the status tag and the text into the message tag (cut to what the
// tag holds, at a word, keeping the names it shows), together under the kernel lock; on standard
// output while the task is not registered.
void hsv_status(const char* text, int16_t code);
// What the program frame does for the layers under it: the orderly exit, which frees what every
// layer holds. Installed by the frame before anything else (hsv_frame_start).
struct HSV_FRAME_UPPER {
  void (*exit)(int code);  // does not return
};
void hsv_frame_start(const HSV_FRAME_UPPER* frame);
// The orderly exit, for the normal end and for every fatal message: the frame's when installed,
// else deregistering and ending the process.
[[noreturn]] void hsv_exit(int code);

// ---- message reporters (hsv_msg.cpp) ----

// One argument of a message text: a text (a null one shows as "<null>"), an integer or a double.
using HSV_ARG = MSG_ARG;
using HSV_ARGS = std::initializer_list<HSV_ARG>;

// What a reporter does with its text.
enum {
  HSV_M_FATAL,        // daily log, status 0, exit 1
  HSV_M_FATAL_NOLOG,  // status 0 (printed, the task is not registered), exit 1
  HSV_M_ERROR,        // status 2 and the daily log
  HSV_M_LOG,          // the daily log only
  HSV_M_SHOW,         // status `code` only
  HSV_M_SHOW_LOG,     // status `code` and the daily log
};

// The text of a key with its arguments, in the shared 256-byte text buffer (cut to fit). A
// conversion of the text that does not fit its argument shows the argument by its own kind, and a
// conversion without an argument shows nothing: a message file, like every file, is outside input
// and may not make the task read what it was not given.
const char* hsv_msg_text(const char* key, HSV_ARGS args = {});
// Formats the key's text into the shared buffer and does what `how` says (code: the status shown
// by HSV_M_SHOW and HSV_M_SHOW_LOG). Returns the text.
const char* hsv_report(int how, int code, const char* key, HSV_ARGS args = {});
// 1 when text is the text a reporter wrote to the daily log last (so it is not logged twice).
int hsv_text_logged(const char* text);

// ---- daily log and console trace ----

// 1 when the daily log is open.
int hsv_log_is_open();
// A line "hh:mm:ss : text" in the daily log when it is open.
void hsv_log(const char* text);
// Formatted text straight into the daily log stream when it is open and the log level reaches
// `level` (0: whenever it is open); the caller writes the time with hsv_now() when the line has one.
void hsv_tlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formatted text on the console when the console trace level reaches `level`.
void hsv_tcon(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The time text of trace lines.
const char* hsv_now();
