// KVKERNEL on Linux: the kernel calls of the run-time tasks. One application lives in POSIX
// shared memory in the layout the kernel utilities read (kernel-tools/shm); every task is a
// process of its own, and a process may hold several task ids and call from several threads.
//
// Every call that takes a task id first works only for a task registered by this process.
// 0 means success, -1 (or a negative code) failure; kv_get_errno (task) then gives the error.
//
// The calls:
//   tasks     kv_register_task, kv_register_task_in, kv_exit_task, kv_get_task_info,
//             kv_get_status_tag, kv_get_msg_tag, kv_get_app_dir, kv_get_task_args,
//             kv_get_task_name, kv_find_task, kv_find_task_serial, kv_task_alive, kv_test_term,
//             kv_get_errno
//   process   kv_get_env, kv_get_time, kv_get_version
//   lock      kv_lock, kv_unlock (nesting per task)
//   signals   kv_mask_signal, kv_get_signal, kv_signal_task, kv_watch_mbx
//   tags      kv_read, kv_forced_read, kv_write, kv_forced_write, kv_get_tag_info, kv_get_type_info
//   changes   kv_change_read, kv_change_wait, kv_change_wait_for, kv_set_chng, kv_clear_chng, kv_set_wait,
//             kv_clear_wait, kv_wait, kv_wait_for, kv_test_chng
//   mailboxes kv_count_mbx, kv_query_mbx, kv_read_mbx, kv_write_mbx, kv_read_app_mbx,
//             kv_write_app_mbx
#pragma once
#include <cstddef>
#include <cstdint>

// Error numbers (kv_get_errno).
enum {
  KV_E_BADARG = 7,     // bad argument or message reference
  KV_E_NOTAG = 8,      // no such tag or data type
  KV_E_NOCHANGE = 11,  // no change pending (kv_change_read)
  KV_E_NOTRUN = 20,    // the target instance is not running
  KV_E_NOLOCK = 23,    // unlock without holding the lock
  KV_E_WAITING = 24,   // the task is already waiting
  KV_E_LOCKLOST = 25,  // the lock was taken away from the task
  KV_E_TERM = 27,      // the task is to stop (wait ended)
  KV_E_NOSIGNAL = 33,  // no signal pending
  KV_E_SIGNAL = 34,    // an enabled signal ended the wait
  KV_E_MBXFULL = 35,   // the mailbox memory is full
  KV_E_MBXEMPTY = 36,  // no message (empty mailbox, or no message at that position)
  KV_E_MSGSIZE = 37,   // the buffer is smaller than the message; the message stays
  KV_E_TOOLONG = 38,   // a body above 63488 bytes
  KV_E_WATCHFULL = 39, // no room for one more watched mailbox in the instance
  KV_E_TIMEOUT = 42,   // a change wait with a time limit saw no change in time
  KV_E_KIND = 40,      // the tag is not of the kind the call needs
  KV_E_NOTASK = 41,    // no such task
  KV_E_CRIT = 45,      // entering the critical section failed
  KV_E_MAP = 47,       // a segment of the application could not be mapped
  KV_E_WINDOW = 48,    // this process cannot reserve the kernel's address window (registration: -48)
};

// Tag kinds.
enum { KV_DIGITAL = 0, KV_ANALOG = 1, KV_FLOAT = 2, KV_MESSAGE = 3, KV_LONG = 4, KV_MAILBOX = 5 };

// Signals with a meaning of their own.
enum { KV_SIG_TERM = 1, KV_SIG_MBX = 3 };

constexpr uint32_t KV_NOTAG = 0xFFFFFFFFu;
constexpr uint32_t KV_MAXBODY = 63488;

// A message value: the caller's buffer, its size, and the text length.
struct KV_MSGVAL {
  char* text;
  uint16_t size;
  uint16_t len;
};

// A mailbox message header; the body is the caller's memory.
struct MBXMSG {
  void* body;
  uint16_t size;     // buffer size
  uint16_t len;      // data length
  uint32_t SrcTag;   // reply mailbox
  uint16_t Type;
  uint16_t User1;
  uint32_t User2;
  int16_t SrcTsk;    // sender task id (the kernel fills in the real sender)
};

// One value of any kind; kv_read and kv_write of several tags take the values one after
// another at the offsets kv_get_tag_info reports (each aligned to its own size).
union KV_VALUE {
  int16_t i;       // digital, analog
  double f;        // float
  KV_MSGVAL msg;   // message
  int32_t l;       // long
  MBXMSG mbx;      // mailbox: the first message's header
};

#pragma pack(push, 1)
// The task info record (268 bytes).
struct KV_TASK_INFO {
  uint32_t word;
  uint32_t status_tag;
  uint32_t msg_tag;
  char app_dir[64];
  char prog_dir[64];
  char args[128];
};
#pragma pack(pop)
static_assert(sizeof(KV_TASK_INFO) == 268 && offsetof(KV_TASK_INFO, app_dir) == 12 &&
              offsetof(KV_TASK_INFO, prog_dir) == 76 && offsetof(KV_TASK_INFO, args) == 140);

// Calendar record of kv_get_time.
struct KV_TIME {
  uint16_t hour, minute, second, hundredths, day, month, year, wday, yday;
};

// What kv_get_type_info reports of a data type.
struct KV_TYPE_INFO {
  uint16_t size;     // declared value size (message: text capacity)
  uint16_t kind;
  uint16_t count;    // elements
  uint16_t perinst;  // 1 one copy per instance, 0 shared
  char name[17];
};

// ---- tasks ----
int kv_register_task(const char* name, const char* desc);
int kv_register_task_in(const char* name, const char* desc, const char* app, const char* domain, const char* user);
// Why this process cannot reserve the kernel's address window (after a registration refused with
// -KV_E_WINDOW: the window, and the system's reason, such as an address-space limit); "" when it can.
const char* kv_window_error();
int kv_exit_task(int16_t task);
int kv_get_task_info(int16_t task, KV_TASK_INFO* info);
int kv_get_status_tag(int16_t task, uint32_t* tag);
int kv_get_msg_tag(int16_t task, uint32_t* tag);
int kv_get_app_dir(int16_t task, char* buf);     // at most 128 characters with the NUL
int kv_get_task_args(int16_t task, char* buf);   // at most 128 characters with the NUL
int kv_get_task_name(int16_t task, char* buf);   // at most 32 characters with the NUL
int kv_find_task(int16_t task, const char* name);
// kv_find_task, and the serial of that task's registration: every registration in the
// application takes a new one (never 0), so a task that exited or was killed and registered
// again, under the same id, is told apart from the one before. Serial may be null.
int kv_find_task_serial(int16_t task, const char* name, uint32_t* serial);
// Whether the task of id `other` still runs: 1 with *run (when given) naming its process, so that
// a task started again under the same id is told apart; 0 when it is registered but its process
// is gone (killed without deregistering); -1 when no task is registered under that id.
int kv_task_alive(int16_t task, int16_t other, uint32_t* run);
int kv_test_term(int16_t task);
int kv_get_errno(int16_t task);

// ---- process ----
char* kv_get_env(const char* name, char* buf, int size);
int kv_get_time(uint32_t* ms, KV_TIME* t);
int kv_get_version();

// ---- lock and signals ----
int kv_lock(int16_t task);
int kv_unlock(int16_t task);
int kv_mask_signal(int16_t task, int sig, int block);   // previous state: 1 blocked, 0 allowed
int kv_get_signal(int16_t task);
int kv_signal_task(int16_t task, const char* name, int sig);
int kv_watch_mbx(int16_t task, uint32_t mbx, int on);

// ---- tags ----
int kv_read(int16_t task, const uint32_t* tags, int count, void* values);
int kv_forced_read(int16_t task, const uint32_t* tags, int count, void* values);
int kv_write(int16_t task, const uint32_t* tags, int count, const void* values);
int kv_forced_write(int16_t task, const uint32_t* tags, int count, const void* values);
int kv_get_tag_info(const uint32_t* tags, int count, uint16_t* kinds, uint16_t* offsets);
int kv_get_type_info(uint16_t type, KV_TYPE_INFO* info);

// ---- change flags and waits ----
int kv_change_read(int16_t task, const uint32_t* tags, int count, int* pos, void* value);
int kv_change_wait(int16_t task, const uint32_t* tags, int count, int* pos, void* value);
// kv_change_wait with a time limit: -1 with KV_E_TIMEOUT when no watched tag changed within ms
// milliseconds (ms 0: only what is flagged already). Everything else as kv_change_wait.
int kv_change_wait_for(int16_t task, const uint32_t* tags, int count, int* pos, void* value, uint32_t ms);
int kv_set_chng(int16_t task, const uint32_t* tags, int count);
int kv_clear_chng(int16_t task, const uint32_t* tags, int count);
int kv_set_wait(int16_t task, const uint32_t* tags, int count);
int kv_clear_wait(int16_t task, const uint32_t* tags, int count);
int kv_wait(int16_t task, int mode);
// kv_wait for at most ms milliseconds: -1 with KV_E_TIMEOUT when no armed tag changed in time.
int kv_wait_for(int16_t task, int mode, uint32_t ms);
int kv_test_chng(int16_t task, int16_t other, const uint32_t* tags, int count, uint16_t* out);

// ---- mailboxes ----
int kv_count_mbx(int16_t task, uint32_t mbx, uint16_t* count);
int kv_query_mbx(int16_t task, uint32_t mbx, MBXMSG* hdrs, int first, int max, uint16_t* got);
int kv_read_mbx(int16_t task, uint32_t mbx, MBXMSG* msg, int pos);
int kv_write_mbx(int16_t task, uint32_t mbx, const MBXMSG* msg);
int kv_read_app_mbx(int16_t task, int16_t inst_task, uint32_t mbx, MBXMSG* msg, int pos);
int kv_write_app_mbx(int16_t task, int16_t inst_task, uint32_t mbx, const MBXMSG* msg);
