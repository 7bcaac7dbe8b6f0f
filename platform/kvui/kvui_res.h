// kvui_res.h: numbered string tables of a program's modules, one per language.
//
// A module's strings live in "<KVHOME>/res/<lang>/<module>.txt", one string a line:
//     # a comment
//     104 "Table %s: the changes have been applied."
// The number (0 to 65535) comes first, then the text in double quotes with the escapes
// \" \\ \n \r \t. The language is the base library's (lang_get); a language without the module's
// file, or no language at all, falls back to English ("en"). The tables of one module hold the
// same numbers in every language.
//
// Texts are outside input: they are filled with msg_format (kvmsg.h), never used as printf
// formats.
#pragma once

#include <cstddef>

struct KVUI_RES;  // one loaded module

// Error record of the last failing call of this module.
struct KVUI_RES_ERROR {
  int code;          // KVUI_RES_E_*
  char detail[256];  // file and line, or the module name
};
enum {
  KVUI_RES_E_ARG = -1,      // no module name, or a name that is not a plain word
  KVUI_RES_E_NOHOME = -2,   // KVHOME is not set
  KVUI_RES_E_NOFILE = -3,   // no table of the module in the language nor in English
  KVUI_RES_E_SYNTAX = -4,   // a line of the table is not understood (detail: file:line)
  KVUI_RES_E_NOMEM = -5,
};

// Loads module `name` (letters, digits, '_' and '-', at most 64 characters). Null on failure,
// with the error record set.
KVUI_RES* kvui_res_load(const char* name);
// Releases a loaded module; null is allowed. 0.
int kvui_res_free(KVUI_RES* res);
// The string of number `id`, or null when the module has none (valid until kvui_res_free).
const char* kvui_res_string(const KVUI_RES* res, int id);
// Copies string `id` into buf: its length, or -1 when missing or when it does not fit (buf is
// then emptied; a text is never cut).
int kvui_res_copy(const KVUI_RES* res, int id, char* buf, size_t size);
// The language directory the module was loaded from ("en", "de", ...).
const char* kvui_res_lang(const KVUI_RES* res);
// The last error of this module's calls.
const KVUI_RES_ERROR* kvui_res_last_error();
