// hsclient_internal.h: the state the transport and the request layer of the historian client
// share: one set per process, used from the task's one thread.
#pragma once

#include <cstdint>

#include "hsclient.h"

// The historian that answered the last open on a request mailbox: its task and process (run 0:
// none).
struct HS_RUN {
  uint32_t mbx = 0;
  int16_t task = 0;
  uint32_t run = 0;
};
constexpr int HS_RUNS = 8;  // request mailboxes whose historian one task remembers

struct HS_LIB {
  int status = 0;
  uint32_t dbcode = 0;
  char errtext[256] = {};
  MBXMSG reply = {};           // header of the message being handled
  uint8_t* buf = nullptr;      // the message buffer shared by building and receiving
  uint32_t bufsize = 0;
  int stopping = 0;
  int wait_mode = 0;
  int trace = 0;
  int trace_lines = 0;
  int opening = 0;
  int polling = 0;
  uint32_t poll_id = 0;        // the id whose slot a poll waits for
  int wait_limit = HS_WAIT_LIMIT;
  int open_limit = HS_WAIT_LIMIT;
  int64_t deadline = 0;        // end of the current wait (steady milliseconds), 0: none
  HS_SESSION* sessions = nullptr;
  int16_t err_task = -1;       // the task whose kernel error numbers the error lines show
  // requests
  int nslots = HS_SLOTS_DEFAULT;
  HS_COMPLETION hook = hs_default_completion;
  uint16_t handles[HS_HANDLE_TAGS] = {};
  int nhandles = 0;
  int handle_next = 0;         // the entry a new tag replaces once the table is full
  bool opened_before = false;
  bool seeded = false;
  uint64_t rnd = 0;
  uint32_t next_ref = 0;
  HS_RUN runs[HS_RUNS] = {};
  int run_next = 0;            // the entry a new mailbox takes once the table is full
};

extern HS_LIB g_hs;

// The message buffer, grown to at least size bytes and zero-filled over them; null when memory
// runs out.
uint8_t* hs_buffer(uint32_t size);
void hs_buffer_free();
void hs_clear_error();
// Keeps the database code and text of a reply's error prefix (a body too short for one: none).
void hs_take_errinfo(const void* body, uint32_t len);
// The error line for a failed request of function fnc (nothing when the status is 0).
void hs_error_line(int fnc);
// The completion of a reply whose slot asked for the default completion.
void hs_complete(int fnc, int result, void* object);
// Sessions and statements the library knows.
bool hs_session_known(const HS_SESSION* s);
HS_SESSION* hs_session_by_id(int id);
HS_STMT* hs_stmt_by_ref(uint32_t ref);
int64_t hs_now_ms();
// The historian run (hsrun.cpp). After an OPEN reply from task hist on request mailbox mbx: the
// process it runs in (0 when it cannot be told), also kept for the mailbox.
uint32_t hs_run_seen(int16_t task, uint32_t mbx, int16_t hist);
// Whether the historian of a run will not answer request id: its task deregistered, its process
// gone, or another process under its id when the request no longer waits in the historian's
// request mailbox hist_mbx (the old run took it). False for an unknown run (0).
bool hs_run_gone(int16_t task, int16_t hist, uint32_t run, uint32_t hist_mbx, uint32_t id);
// The historian run last seen on a request mailbox (0 and 0 when none).
void hs_run_of_mbx(uint32_t mbx, int16_t* hist, uint32_t* run);
// The error text of a request whose historian is gone.
void hs_run_gone_text();
