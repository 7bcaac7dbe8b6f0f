// hsv_server.h: the request server: the wait list of alias control tags, the minute tag and the
// request mailboxes; the mailbox pass that takes the requests and dispatches them by function
// code; the replies and error replies into the requester's reply mailbox.
//
// The mailbox pass copies up to 100 waiting headers into a queue, each kept with its mailbox, reads
// the messages into a body buffer of their own (replies are built in other buffers), joins the
// parts of long EXEC requests per requester (task, reply mailbox, request id), and dispatches
// every complete request once. Broken part sequences are answered with HSINVTOUTMBX and dropped.
#pragma once

#include <cstdint>

#include "hsproto.h"
#include "kvkernel.h"

struct DBALIAS;
struct SVSESS;
struct HSOPEN;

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

// ---- traces of data areas (level 3) ----

struct SVDA;
// The columns of an area ("SVDA: label VARCOUNT n, MAXROWS m" and a line per column).
void hsv_trace_area(const char* label, const SVDA* da);
// The first `rows` rows of an area, five values to a line.
void hsv_trace_rows(const SVDA* da, int rows);

// ---- replies ----

// The reply writer, positioned after the error block (an empty block is written first when none
// was); room for `data_size` more bytes is made. Null when out of memory.
HS_WR* hsv_reply_begin(uint32_t data_size);
// The error block at the start of the reply; sets the current error result, which is returned.
int hsv_error_block(long dbcode, const char* text, int fnc, int result);
// The normal reply with what the writer holds; nothing for id 0, for a request answered with an
// error reply already, or while replies are suppressed. 0 when sent, -1 when not.
int hsv_reply(uint32_t id);
// The error reply to the request, sent at once.
int hsv_error_reply(const MBXMSG* hdr, int result, long dbcode, const char* text);
// A handler's failure: an error reply to the current request (EXEC reports in its normal reply),
// and the error line in the daily log. Returns the result.
int hsv_report_error(int result, long dbcode, const char* text);
// The error line of a failed request in the daily log (not for HSDISABLED, nor for a text that a
// message reporter has logged already).
void hsv_log_error(int fnc, int result, long dbcode, const char* text);
// Starts a new request: nothing built or answered yet.
void hsv_reply_reset();
// The error block from the last database error; an error code of the alias's FatalErrorCodes
// marks the alias fatal. Returns the result.
int hsv_reply_db_error(SVSESS* db, HSOPEN* s, int fnc);
// The current error result (0 when none).
int hsv_reply_result();
