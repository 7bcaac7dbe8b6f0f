// dbs_err.cpp: the last-error record, the message texts of the DBE_ keys, the work area, the trace
// printer, and the small text functions and builders of the database client library.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbs_internal.h"
#include "dbs_session.h"
#include "hsclient.h"
#include "kvmsg.h"

// Holds the library's single error record, whose codes sit in one static record and whose text
// sits in the shared work area, so each new error replaces the last. Failing functions set it
// through the shortcuts, which look up a key's text, fill in the arguments and return -1, while
// callers further up put their own text in front. Clean-up code that may fail has to save and
// restore the record around itself. The SQL builders check every name, assemble the statement in a
// string and copy it into the caller's buffer within its size.
uint16_t dbs_trace_flag = 0;
// When set, the hook receives the raw trace text and nothing goes to standard output.
DBS_TRACE_HOOK dbs_trace_hook = nullptr;

namespace {

// The work area lives for the whole run; references only decide when its texts are cleared.
DBS_WORK g_work;
int g_work_refs = 0;
// The record's text member points into the work area for good, so writing g_work.err is enough to
// update the record.
DBS_ERROR g_error = {0, 0, g_work.err};
bool g_lost;  // a historian failure lost a session since dbs_take_lost last looked
// Stays false after a failed load, so the next text lookup tries again.
bool g_msgs_loaded = false;

constexpr size_t ERR_MAX = DBS_ERR_SIZE - 1;

// The text arrives as a separate string, so a caller may pass a pointer into g_work.err itself
// without it being overwritten while it is read. Longer texts are cut to ERR_MAX.
void set_text(const std::string& s) {
  size_t n = s.size() < ERR_MAX ? s.size() : ERR_MAX;
  std::memcpy(g_work.err, s.data(), n);
  g_work.err[n] = '\0';
}

}  // namespace

// ---- error record ----

const DBS_ERROR* dbs_last_error() { return &g_error; }
int dbs_get_errcode() { return g_error.code; }
int32_t dbs_get_errnum() { return g_error.dbcode; }
const char* dbs_get_errtext() { return g_work.err; }

void dbs_clear_error() {
  g_error.code = 0;
  g_error.dbcode = 0;
  g_work.err[0] = '\0';
}

// Also clears the database code, which is why dbs_restore_error() sets that code afterwards.
void dbs_set_error(int code, const char* text) {
  g_error.code = int16_t(code);
  g_error.dbcode = 0;
  set_text(text ? text : "");
}

void dbs_restore_error(int code, int32_t dbcode, const char* text) {
  dbs_set_error(code, text);
  g_error.dbcode = dbcode;
}

// Code and database code stay those of the first error. When the buffer is full, the end of the
// added text is cut.
void dbs_append_error(const char* text) {
  std::string s = g_work.err;
  s += "; ";
  s += text ? text : "";
  set_text(s);
}

// When both texts do not fit, the older one is dropped whole: with a limit of 1023, a prefix of 20
// and an error of 1010 characters would need 1032, so only the prefix remains. The codes are
// unchanged.
void dbs_prefix_error(const char* text) {
  std::string t = text ? text : "";
  std::string s = t + "; " + g_work.err;
  set_text(s.size() <= ERR_MAX ? s : t);
}

// Reads the status of the last historian request and stores it as zero or negative, so 100 becomes
// -100. That is why callers compare with forms such as -HSDUPLICATE.
void dbs_set_hist_error(const char* text) {
  int s = hs_get_status();
  // Noted apart from the error record, which later errors overwrite, and kept until
  // dbs_take_lost() fetches it.
  if (s != 0 && hs_session_lost(s, long(int32_t(hs_get_dbcode())))) g_lost = true;
  int code = s <= 0 ? s : -s;
  g_error.code = int16_t(code);
  g_error.dbcode = int32_t(hs_get_dbcode());
  // With no status left behind the caller's text is dropped as well; dbs_hist_fail() covers that
  // case with code -1.
  if (code == 0) {
    g_work.err[0] = '\0';
    return;
  }
  const char* why = s == -1 ? dbs_errtext("DBE_INT_HISTFAIL") : hs_get_errtext();
  char b[DBS_ERR_SIZE];
  std::snprintf(b, sizeof b, "SQLERR(%ld, %ld): %s", long(code), long(g_error.dbcode), why ? why : "");
  set_text(b);
  if (text && *text) dbs_prefix_error(text);
}

// Reading clears the mark, so one loss is reported once.
int dbs_take_lost() {
  int r = g_lost ? 1 : 0;
  g_lost = false;
  return r;
}

const char* dbs_errtext(const char* key) {
  if (!key) return "";
  if (!g_msgs_loaded) g_msgs_loaded = msg_load("hslib") >= 0;
  return msg_get(key);
}

// ---- checked formatting of message texts ----

// The base library's checked formatter, with the limits of the error text: a null text shows as
// "(null)", and the result fits the error record.
std::string dbs_format(const char* text, std::initializer_list<DBS_ARG> args) {
  return msg_format(text, args, {.null_text = "(null)", .max_width = 256, .max_prec = 1023, .max_len = ERR_MAX});
}

std::string dbs_keytext(const char* key, std::initializer_list<DBS_ARG> args) {
  return dbs_format(dbs_errtext(key), args);
}

// The full text is built before the record changes, so an argument may point at the current error
// text.
int dbs_fail(int code, const char* key, std::initializer_list<DBS_ARG> args) {
  dbs_set_error(code, dbs_keytext(key, args).c_str());
  return -1;
}

int dbs_invarg(const char* where) { return dbs_fail(DBE_INVARG, "DBE_INVARG", {where}); }

int dbs_nomem() { return dbs_fail(DBE_NOMEM, "DBE_NOMEM"); }

// Only the text changes; the code of the original error stays for callers to test.
int dbs_prefix_key(const char* key, std::initializer_list<DBS_ARG> args) {
  dbs_prefix_error(dbs_keytext(key, args).c_str());
  return -1;
}

bool dbs_tracing(const DBS_SESSION* s) { return (dbs_trace_flag & 1) || (s && (s->trace & 1)); }

void dbs_copy_text(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  size_t n = text ? std::strlen(text) : 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

// ---- work area ----

DBS_WORK* dbs_work() { return &g_work; }
char* dbs_sql_buffer() { return g_work.sql; }

int dbs_work_init() {
  g_work_refs++;
  return 0;
}

// The area is static, so nothing is freed. Surplus calls leave the count at 0.
void dbs_work_term() {
  if (g_work_refs > 0 && --g_work_refs == 0) {
    g_work.sql[0] = '\0';
    g_work.text[0] = '\0';
  }
}

// ---- trace printer ----

void dbs_print_trace(const char* text) {
  if (!text) return;
  if (dbs_trace_hook) {
    dbs_trace_hook(text);
    return;
  }
  std::string out;
  int count = 0;
  for (const char* p = text; *p; p++) {
    // Breaks before every 79th column. The tab on the new line takes 8 columns, so the current
    // character counts as the 9th: the first line holds 78 characters and each later one 70.
    if (++count % 79 == 0) {
      out += "\n\t";
      count = 9;
    }
    out += *p;
  }
  out += '\n';
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// ---- memory and texts ----

void* dbs_alloc(size_t size) {
  // Size 0 gives null without setting an error.
  if (size == 0) return nullptr;
  // Zeroed memory is relied on: dbs_new_session() and dbs_new_dbmt() leave fields such as counts
  // and links unset.
  void* p = std::calloc(1, size);
  if (!p) dbs_nomem();
  return p;
}

// The copy belongs to the caller, who releases it with free.
char* dbs_strdup(const char* text) {
  if (!text) {
    dbs_invarg("dbs_strdup()");
    return nullptr;
  }
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(dbs_alloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
char* dbs_upper(char* text) {
  if (text)
    for (char* p = text; *p; p++) *p = char(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* dbs_rtrim(char* text) {
  if (!text) return text;
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) n--;
  text[n] = '\0';
  return text;
}

char* dbs_ltrim(char* text) {
  if (!text) return text;
  size_t i = 0;
  while (text[i] && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  // Source and target overlap, so this must be memmove; the extra byte moves the NUL along.
  if (i) std::memmove(text, text + i, std::strlen(text + i) + 1);
  return text;
}

// Trimming the right end first leaves fewer bytes to move, and a text of blanks is already empty
// by then.
char* dbs_trim(char* text) { return dbs_ltrim(dbs_rtrim(text)); }

// size is the whole buffer, not the room left. With size 8, "abc" in the buffer and "defgh" to
// add, 4 characters fit: the result is "abcdefg" and -1.
int dbs_strncat(char* buf, const char* text, size_t size) {
  if (!buf || size == 0) return -1;
  size_t have = strnlen(buf, size);
  if (have >= size) {  // not terminated inside its size: make it so, and count it as cut
    buf[size - 1] = '\0';
    return -1;
  }
  if (!text) return 0;
  size_t n = std::strlen(text);
  size_t room = size - 1 - have;
  size_t k = n < room ? n : room;
  std::memcpy(buf + have, text, k);
  buf[have + k] = '\0';
  return k < n ? -1 : 0;
}

// ---- identifiers ----

int dbs_is_identifier(const char* name) {
  if (!name || !*name) return 0;
  size_t n = 0;
  for (const char* p = name; *p; p++, n++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // The test below 0x80 keeps out letters that only the current locale would accept.
    bool ok = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '$' || c == '#';
    // n counts the characters before this one, so exactly DBS_NAME_MAX characters still pass.
    if (!ok || n >= size_t(DBS_NAME_MAX)) return 0;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

int dbs_check_name(const char* name) {
  if (dbs_is_identifier(name)) return 0;
  return dbs_fail(DBE_INVARG, "DBE_BAD_NAME", {name ? name : "(null)"});
}

int dbs_check_name_list(const char* list) {
  if (!list) return dbs_check_name(nullptr);
  std::string item;
  // The loop has no end test because the NUL must also close the last item. An empty item, as in
  // "A,,B", fails as an empty name.
  for (const char* p = list;; p++) {
    if (*p == ',' || *p == '\0') {
      size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      std::string name = b == std::string::npos ? "" : item.substr(b, e - b + 1);
      if (!dbs_is_identifier(name.c_str())) return dbs_check_name(name.c_str());
      item.clear();
      if (!*p) break;
    } else {
      item += *p;
    }
  }
  return 0;
}

// ---- builders ----

int dbs_build_params(int n, char* out, size_t size) {
  if (!out || size == 0 || n < 1) return dbs_invarg("dbs_build_params()");
  out[0] = '\0';
  std::string s = "(";
  for (int i = 0; i < n; i++) s += "?,";
  // For n = 3 the string is "(?,?,?," and its last comma turns into the closing bracket.
  s.back() = ')';
  if (dbs_strncat(out, s.c_str(), size) != 0) return dbs_fail(DBE_Q2LONG, "DBE_Q2LONG");
  return 0;
}

int dbs_build_register(const char* table, const char* cols, char* out, size_t size) {
  if (!table || !cols || !out || size == 0) return dbs_invarg("dbs_build_register()");
  // Emptied before the names are checked, so a refused name leaves no old statement in the buffer.
  out[0] = '\0';
  if (dbs_check_name(table) || dbs_check_name_list(cols)) return -1;
  std::string s = std::string("REGISTER FOR LOG ") + table + " " + cols;
  if (dbs_strncat(out, s.c_str(), size) != 0) return dbs_fail(DBE_Q2LONG, "DBE_Q2LONG");
  return 0;
}

// n must match the number of names in cols; the two are not compared here. With T, "A,B" and 2 the
// result is "INSERT INTO T (A,B) VALUES (?,?)", or the same starting with LOG when insert is 0.
int dbs_build_insert(const char* table, const char* cols, int n, int insert, char* out, size_t size) {
  if (!table || !cols || !out || size == 0 || n < 1) return dbs_invarg("dbs_build_insert()");
  out[0] = '\0';
  if (dbs_check_name(table) || dbs_check_name_list(cols)) return -1;
  char params[DBS_SQL_SIZE];
  if (dbs_build_params(n, params, sizeof params) != 0) return -1;
  std::string s = std::string(insert ? "INSERT" : "LOG") + " INTO " + table + " (" + cols + ") VALUES " + params;
  if (dbs_strncat(out, s.c_str(), size) != 0) return dbs_fail(DBE_Q2LONG, "DBE_Q2LONG");
  return 0;
}
