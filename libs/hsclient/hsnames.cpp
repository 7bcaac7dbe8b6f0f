// hsnames.cpp: code names, the SQL classifier and the error texts of the historian client.
#include "hsnames.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "hsproto.h"
#include "kvmsg.h"

namespace {

// Turns result codes, function codes and SQL texts into names, statement kinds and one-line error
// texts, keeping no state of its own. Both tables are indexed directly by code, so their order
// must follow the enums in hsproto.h, and the lookups check the range before they index.
// hs_error_text joins the pieces: the status's result name becomes a message key, and the text
// found for that key ends the line.
const char* const RESULT_NAMES[HS_RESULT_LAST + 1] = {
    "HS_SUCCN",     "HS_SUCCY",       "HS_REGST",    "HSMAXOPENS",   "HSMEMORY",    "HSCONNECT",
    "HSPREPARE",    "HSSTMTID",       "HSENDOFFETCH", "HSNOMATCH",   "HSTIMEDOUT",  "HSINVOPEN",
    "HSINVSTMT",    "",               "HSDISABLED",  "",             "HSNOTSUPPORTED", "HSDBERROR",
    "HSUNKNOWN",    "HSDUPLICATE",    "HSTBLEXISTS", "HSFLDEXISTS",  "HSNOTABLE",   "HSNOFIELD",
    "HSNDXEXISTS",  "HSSCHNOMATCH",   "HSINVTOUTMBX", "HSUNSUPPTYPE", "HSDBLINKFAIL",
};

const char* const FNC_NAMES[FNC_HS_LAST + 1] = {
    "FNC_HS_UNKN", "FNC_HS_OPEN", "FNC_HS_CLOS", "FNC_HS_COMM", "FNC_HS_ROLL", "FNC_HS_DESC",
    "FNC_HS_DSQL", "FNC_HS_UNIQ", "FNC_HS_IMMD", "FNC_HS_CLST", "FNC_HS_PREP", "FNC_HS_EXEC",
    "FNC_HS_FTCH", "FNC_HS_NXID", "FNC_HS_RDID", "FNC_HS_SUID", "FNC_HS_SHUT", "FNC_HS_ESMP",
    "FNC_HS_FSMP", "FNC_HS_MAXR", "FNC_HS_SCHM", "FNC_HS_OPER", "FNC_HS_FLTR",
};

bool starts(const char* s, const char* word) { return strncasecmp(s, word, std::strlen(word)) == 0; }

}  // namespace

const char* hs_result_name(int code) {
  if (code < 0 || code > HS_RESULT_LAST) return "KVERROR";
  return RESULT_NAMES[code];
}

const char* hs_fnc_name(int code) {
  if (code < 1 || code > FNC_HS_LAST) return FNC_NAMES[0];
  return FNC_NAMES[code];
}

int hs_sql_kind(const char* sql) {
  if (!sql) return HS_KIND_PLAIN;
  if (starts(sql, "begin ")) return HS_KIND_BLOCK;
  if (sql[0] == '{') {
    const char* close = std::strchr(sql, '}');
    if (!close) return HS_KIND_BLOCK;
    for (const char* p = close + 1; *p; p++)
      if (*p != ' ') return HS_KIND_BLOCK;
    // Tries each position in turn, so "{? = call p(?)}" matches at the c of "call "; the skipped
    // characters could not begin a match anyway.
    for (const char* p = sql; *p; p++) {
      if (*p == ' ' || *p == '=' || *p == '?' || *p == '{') continue;
      if (starts(p, "call ")) return HS_KIND_CALL;
    }
    return HS_KIND_BLOCK;
  }
  if (starts(sql, "log ")) return HS_KIND_LOG;
  if (starts(sql, "register ")) return HS_KIND_REGISTER;
  return HS_KIND_PLAIN;
}

// The texts come from the message files that the task loads ("hslib" for these keys); a key that
// no file defines stands for its own text.
const char* hs_msg_text(const char* key) { return msg_get(key); }

int hs_error_text(char* out, size_t size, int fnc, int status, long dbcode) {
  if (!out || size == 0) return 0;
  char key[32];
  // A status of -1 gives "HSIPC_KVERROR". The longest result name has 14 characters, so 32 bytes
  // hold every key.
  std::snprintf(key, sizeof key, "HSIPC_%s", hs_result_name(status));
  // The 7 skips "FNC_HS_", which every entry of FNC_NAMES has, so FNC_HS_OPEN prints as "OPEN".
  int n = std::snprintf(out, size, "%s(%d,%ld): %s", hs_fnc_name(fnc) + 7, status, dbcode, hs_msg_text(key));
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length the whole line would need; with size 10 and a line of 25
  // characters, 9 were written.
  return size_t(n) < size ? n : int(size - 1);
}
