// kvdrv.h: the driver support library. It gives a PLC driver task its kernel identity and its
// ways of reporting (registration, start banner, status and message tags, a leveled console and
// log file, the stop test and the orderly exit), and, for a driver with worker threads, the event
// machinery: a table of trigger tags with callbacks, the wait that blocks in the kernel's change
// wait and runs them, a second kernel task (the signal task) that wakes the main thread with
// signal 16, the locks that go with them, and two hexadecimal conversions.
//
// Texts are message keys looked up in the message files (or literal texts); they are filled with
// their arguments by msg_format, never used as printf formats:
//     dl_log(t, "XTI_CONNECT", 4, {station, name});
//
// One DL_TASK per driver process. A kernel task id is used by one thread at a time: the main
// thread uses the driver's id, worker threads the signal task's id under the owner lock (a worker
// that calls kv_add_events holds it too, since kv_wake_event sends through the signal task).
#pragma once

#include <cstdint>
#include <string>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "kvkernel.h"
#include "kvmsg.h"

constexpr uint16_t DL_NOTAG_LOW = 0xFFFD;   // status/message tag before the task info is read
constexpr int16_t DL_KIND_NONE = int16_t(0xFFFD);
constexpr int DL_SIG_WAKE = 16;             // the signal that ends the main thread's change wait
constexpr int DL_POST_BUF = 2048;           // a posted message text
constexpr int DL_POST_TAG_SIZE = 160;       // the buffer size written with the message tag value
constexpr int DL_LOG_BUF = 792;             // a log line's text
constexpr int DL_VALUE_TEXT = 80;           // the text buffer behind a callback's value record
constexpr int DL_HEX_MAX = 1024;            // bytes that dl_hex_encode converts at most

// Driver status codes (status tag).
enum { DL_ST_STOPPED = 0, DL_ST_RUNNING = 1, DL_ST_ERROR = 2, DL_ST_STARTING = 3, DL_ST_CONSOLE = 4 };

// The driver's task record.
struct DL_TASK {
  int16_t task_id = -1;       // negative until registered
  uint32_t driver_no = 0;     // names the signal task ("SIGNAL%2d")
  uint32_t station = 0;       // "-LS<digits>" of the start arguments, 0 without
  uint16_t version = 0;       // major in the high byte, minor in the low byte
  uint16_t waiting = 0;       // set by kv_wait_event, cleared by dl_stop_requested
  uint32_t wait_result = 0;   // errno of a failed wait, the signal taken after 34, 1 after 27
  KV_TASK_INFO info{};        // status tag, message tag, Kvapp and program directory, arguments
  char kvname[32] = "";
  char kvdomain[8] = "";
  char kvuser[16] = "";
  char task_name[32] = "";    // set by the driver before dl_init_task
  char description[80] = "";  // set by the driver before dl_init_task
  char log_path[128] = "";    // full name of the log file ("" when none)
  FILE* log = nullptr;
  uint8_t con_level = 0;      // 0 none, 1..9
  uint8_t file_level = 0;     // 0 no log file, 1..9
  uint8_t exact = 0;          // "-x": sinks take only lines of exactly their level
  std::string command_line;   // the options of the command line (dl_command_line), after the start arguments
  std::string args;           // the start arguments and then those options: what every option is looked up in
};

// ---- registration and reporting ----

// The driver's command line, before dl_init_task: its options count as if they stood in the start
// arguments (after them), so that a driver started by hand takes them there. -h, -? or --help
// prints `usage` on standard error and ends the process with 0; an argument that begins with none
// of the options `known` (blank-separated, such as "-g -w"; -d, -l, -x and -LS are always known)
// is reported with the usage and ends it with 2.
void dl_command_line(DL_TASK* t, int argc, char** argv, const char* known, const char* usage);
// Registers the driver (task name, description, driver number and version filled in before),
// reads its task info and station, opens the log and prints the banner. 0; -1 registration
// failed (the reason told on standard error); -2 the task info could not be read.
int dl_init_task(DL_TASK* t);
void dl_banner(DL_TASK* t);
// The key's text filled with args into the message tag, the status into the status tag, and the
// text logged at level 1. Nothing while the task is not registered.
void dl_post_message(DL_TASK* t, const char* key, int status, std::initializer_list<MSG_ARG> args = {});
// A failure that ends the driver: posted as above, the text also on standard error (for a person
// at the task's terminal), then dl_exit_task with 1.
[[noreturn]] void dl_fatal(DL_TASK* t, const char* key, int status, std::initializer_list<MSG_ARG> args = {});
// Reads -d, -l and -x of the start arguments and opens the log file with -l: 0; -1 when the file
// could not be opened (file output then off).
int dl_open_log(DL_TASK* t);
// One line at a level (0: always to the console): 0 written, -1 not (nothing selected, empty
// text, null task or key, write failure).
int dl_log(DL_TASK* t, const char* key, int level, std::initializer_list<MSG_ARG> args = {});
void dl_close_log(DL_TASK* t);
// 1 when the main loop is to end.
int dl_stop_requested(DL_TASK* t);
// Posts STOP (code 0) or leaves the failure text (other codes, status 0 after a second),
// deregisters and ends the process with the code.
[[noreturn]] void dl_exit_task(DL_TASK* t, int code);
// The kernel kind of a tag, DL_KIND_NONE when it names no tag.
int16_t dl_tag_kind(uint32_t tag);

// ---- locks ----

struct DL_LOCK {
  std::recursive_mutex* m = nullptr;  // null until dl_lock_init
};
int dl_lock_init(DL_LOCK* l, int kind);  // kind must be 1
int dl_lock_delete(DL_LOCK* l);
int dl_lock(DL_LOCK* l, int try_only);   // a try that finds the lock taken: -1
int dl_unlock(DL_LOCK* l);

// The owner lock of the worker threads: nests per thread; dl_owner_unlock gives 0 when it let go
// and -1 when the caller is not the owner or still holds an outer level.
int dl_owner_lock();
int dl_owner_unlock();

void dl_sleep(uint32_t ms);

// ---- hexadecimal ----

// Two upper-case digits per byte (at most DL_HEX_MAX bytes are taken). With `out` (room for 2n
// characters, no terminator written) the digits go there and out is returned; else the calling
// thread's own buffer, terminated.
const char* dl_hex_encode(char* out, const uint8_t* bytes, int n);
// n digits into n/2 bytes of out; null when any of them is not a hexadecimal digit.
uint8_t* dl_hex_decode(uint8_t* out, const char* text, int n);

// ---- event machinery ----

// A callback: its node's user value and the tag's value as the kernel gave it. Nonzero ends the
// dispatch and is returned by kv_wait_event.
typedef int (*DL_CALLBACK)(uintptr_t user, KV_VALUE value);

// Creates the locks, allows signal 16 for the main task and, with `sig` given, registers the
// signal task ("SIGNAL%2d") whose record *sig receives. 0 or -1.
int kv_init_critical(DL_TASK* t, DL_TASK** sig);
int kv_exit_critical();
// The signal task sends signal 16 to the main task: 0, or the signal task's errno + 400.
int kv_wake_event();
// One callback node per tag (user[i] its user value): 0, 2 out of memory, -1 a lock failed.
int kv_add_events(DL_TASK* t, const uint32_t* tags, const uintptr_t* user, int n, DL_CALLBACK cb);
// One wait and one dispatch pass: 0, a kernel errno, a callback's result, or -1 (lock failed).
int kv_wait_event(DL_TASK* t);
