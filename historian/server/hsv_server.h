// hsv_server.h: the request server: the configuration table that makes its wait list, the wait
// list of alias control tags, the minute tag and the request mailboxes; the mailbox pass that takes
// the requests and dispatches them by function code to the handlers. The replies are in
// hsv_reply.h.
//
// The mailbox pass copies up to 100 waiting headers into a queue, each kept with its mailbox, reads
// the messages into a body buffer of their own (replies are built in other buffers), joins the
// parts of long EXEC requests per requester (task, reply mailbox, request id), and dispatches
// every complete request once. Broken part sequences are answered with HSINVTOUTMBX and dropped.
#pragma once

#include <cstdint>

#include "hsproto.h"
#include "kvkernel.h"

// ---- configuration (hsv_config.cpp) ----

// Reads the configuration table and then the schema table; every error is fatal.
int hsv_load_config();
// Takes the -O logon options (timeout=, sleep=, mode=) of the option iterator's current item list
// into the settings; read while the alias table is loaded.
void hsv_read_logon_options();
// The name of the configuration table for a task name: "ct/" + first two letters in lower case +
// "7hist.ct".
void hsv_config_name(const char* task_name, char* out, unsigned size);

// ---- wait list ----

typedef int (*HSV_CALLBACK)(KV_VALUE* value, int index);

// Grows the list by n unused entries, at its end or at its front. 0 or -1.
int hsv_wait_grow(int n, int at_front);
// Puts a tag into the first unused entry; -1 when it is in the list already or there is no room.
int hsv_wait_add(uint32_t tag, HSV_CALLBACK cb);
// After loading: drops unused entries (keeping the order) and counts the rest. The alias control
// entries come first, then the minute tag, then the mailboxes.
void hsv_wait_finish(int alias_entries);
int hsv_wait_count();
int hsv_wait_alias_count();
int hsv_wait_mbx_count();
uint32_t hsv_wait_tag(int index);
void hsv_wait_free();

enum { HSV_WAIT_BLOCK = 10, HSV_WAIT_POLL = 11 };
// One wait on the first n entries: mode 10 blocks, 11 does not. The callback's result, the
// kernel's error number when the wait failed, or -1 when the task is to stop.
int hsv_wait(int mode, int n);

// Callbacks.
int hsv_minute_callback(KV_VALUE* value, int index);
// An alias control tag changed: every alias it controls is enabled (0) or disabled.
int hsv_alias_callback(KV_VALUE* value, int index);
int hsv_read_mailboxes(KV_VALUE* value, int index);

// ---- the requests ----

// Clears the multi-part state (start-up and exit).
void hsv_clear_assembly();
// Drops the requests in parts whose next part is more than 120 s late; each requester is told
// (HSINVTOUTMBX). Run by the minute callback, so that a client that went away holds no memory.
void hsv_assembly_sweep();
// Requests in parts being joined (tests and traces).
int hsv_assemblies();
int hsv_dispatch(uint32_t mbx, const MBXMSG* hdr, const uint8_t* body, uint32_t len);
// Finds the object of a request's handle and checks its kind text; on failure the request gets an
// error reply (HSINVSTMT for the statement codes 9, 11, 12, 22, HSINVOPEN for the others). CLOS and
// CLST free the slot as soon as the check succeeds. Returns the slot, or -1; *object gets the object.
int hsv_handle_check(uint32_t handle, const char* kind, int fnc, void** object);
