// hsv_reply.h: the replies to the request being served: the error block that begins every reply
// body, the normal reply (in parts above 60000 bytes), the error reply sent at once, a handler's
// failure with its error line, and the answer from the last database error. The handlers answer
// through it, and the request server what it refuses itself; it knows the sessions and the
// database layer below it, nothing of the handlers or of the mailbox pass.
#pragma once

#include <cstdint>

#include "hsproto.h"
#include "kvkernel.h"

struct SVSESS;
struct HSOPEN;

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
