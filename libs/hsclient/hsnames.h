// hsnames.h: names of the historian request protocol's function and result codes, the class of
// an SQL text that decides a statement's kind, and the error texts of the historian client.
#pragma once

#include <cstddef>
#include <cstdint>

// "HS_SUCCN" ... "HSDBLINKFAIL" for 0 to 28 (13 and 15 are ""); "KVERROR" for anything else.
const char* hs_result_name(int code);
// "FNC_HS_OPEN" ... "FNC_HS_FLTR" for 1 to 22; "FNC_HS_UNKN" for anything else.
const char* hs_fnc_name(int code);

// The kind of an SQL text (HS_KIND_*), compared without regard to case: "begin " starts a block
// (3); a text in braces is a procedure call (4) when nothing but blanks follows the first "}" and
// "call " starts somewhere in it, else a block (3); "log " starts a log insert (1), "register " a
// registered statement (2); anything else, and a null text, is ordinary (0).
int hs_sql_kind(const char* sql);

// The message text of a key, or the key itself when no message file defines it. Every text of
// the historian client library is looked up here.
const char* hs_msg_text(const char* key);

// The error line of a failed request into out (size bytes, always NUL-terminated): "%s(%d,%ld): "
// with the function name without its "FNC_HS_", the status and the database error code, followed by
// the message text of "HSIPC_" and the status's result name. Returns the length written.
int hs_error_text(char* out, size_t size, int fnc, int status, long dbcode);
