// dbs_internal.h: what the modules of the database client library share among themselves: the
// checked formatter of message texts, the error shortcuts and the trace test.
#pragma once

#include <initializer_list>
#include <string>

#include "dbs_base.h"
#include "kvmsg.h"

struct DBS_SESSION;

// One argument of a message text: a text, an integer or a double.
using DBS_ARG = MSG_ARG;

// Fills a message text with arguments: each conversion (%s, %d, %ld, %u, %x, ...) takes the next
// argument in the form the argument has, so a text from a message file with the wrong or too many
// conversions shows the values without reading past them. The result is cut to 1023 characters.
std::string dbs_format(const char* text, std::initializer_list<DBS_ARG> args);
// The text of a key filled with arguments.
std::string dbs_keytext(const char* key, std::initializer_list<DBS_ARG> args = {});

// Puts back an error record saved before a clean-up.
void dbs_restore_error(int code, int32_t dbcode, const char* text);

// Sets the error record to code and the key's text; returns -1.
int dbs_fail(int code, const char* key, std::initializer_list<DBS_ARG> args = {});
// DBE_INVARG with the name of the function; returns -1.
int dbs_invarg(const char* where);
// DBE_NOMEM; returns -1.
int dbs_nomem();
// Puts the key's text in front of the error; returns -1.
int dbs_prefix_key(const char* key, std::initializer_list<DBS_ARG> args = {});

// After a failed historian request: the historian's error with the text in front (a failure
// that left no status still gets code -1); returns -1.
int dbs_hist_fail(const char* text);

// Whether requests of this session are traced (its own bit 0 or the library's).
bool dbs_tracing(const DBS_SESSION* s);

// Copies at most size - 1 characters of text and a NUL into out (size above 0).
void dbs_copy_text(char* out, size_t size, const char* text);
