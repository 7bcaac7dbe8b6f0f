// The historian's database layer: logon connections shared by logon text, server statements with
// the placeholder rewrite, defines and binds by value kind, execution with parameter rows, fetch
// with the conversions back for the client, commit and rollback; the retry rule for a busy
// database, the word to the layer above when the connection is lost, the kept first failure of a
// request and its error line. Describing is in hsv_ora_desc.cpp, the key service in
// hsv_ora_keys.cpp.
#include "hsv_ora.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "hsc_date.h"
#include "hsnames.h"
#include "hsproto.h"
#include "hsv_ora_internal.h"
#include "kvmsg.h"
#include "rowvault.h"

int hsv_ora_code = 0;

namespace {

HSV_LOGON* g_logons = nullptr;
char g_errtext[132];

// The first failure of the request being served.
int g_failed = 0;
char g_failed_text[132];

const ORA_UPPER* g_upper = nullptr;

}  // namespace

void ora_set_upper(const ORA_UPPER* upper) { g_upper = upper; }

void ora_lost(OCI_LDA* lda, int rc)
{
  if (!g_upper || !g_upper->lost)
    return;
  char text[132] = "";
  oerhms(lda, short(rc), text, sizeof text);
  g_upper->lost(rc, text);
}

int ora_pause_ms()
{
  int p = hsv.ora_sleep;
  if (p < 1)
    p = 1;
  if (p > 1000)
    p = 1000;
  return p;
}

void ora_set_code(int rc, OCI_LDA* lda)
{
  hsv_ora_code = rc;
  // End of data and cut or null values are not failures of a request.
  if (rc == 0 || rc == 1405 || rc == 1406 || g_failed != 0)
    return;
  g_failed = rc;
  g_failed_text[0] = '\0';
  if (rc == -1)
    std::snprintf(g_failed_text, sizeof g_failed_text, "%s", hsv_msg_text("ERR_HSMEMORY"));
  else if (rc == -3)
    std::snprintf(g_failed_text, sizeof g_failed_text, "%s", hsv_msg_text("ERR_INVDATE", {"oexec"}));
  else if (rc == 101 || rc == 102)
    std::snprintf(g_failed_text, sizeof g_failed_text, "%s",
                  hsv_msg_text(rc == 101 ? "ERR_KVDATATYPE" : "ERR_HSUNSUPPTYPE", {"odefin"}));
  else {
    OCI_LDA none;
    std::memset(&none, 0, sizeof none);
    oerhms(lda ? lda : &none, short(rc), g_failed_text, sizeof g_failed_text);
  }
}

void ora_clear()
{
  g_failed = 0;
  g_failed_text[0] = '\0';
  hsv_ora_code = 0;
}

int ora_failed_code() { return g_failed; }
const char* ora_failed_text() { return g_failed_text; }
int ora_reply_code() { return g_failed ? g_failed : hsv_ora_code; }

ORA_KEEP::ORA_KEEP() : failed(g_failed)
{
  std::memcpy(text, g_failed_text, sizeof text);
}

void ORA_KEEP::restore()
{
  g_failed = failed;
  std::memcpy(g_failed_text, text, sizeof text);
  hsv_ora_code = failed;
}

bool ora_begins_word(const char* sql, const char* word)
{
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r')
    sql++;
  size_t n = std::strlen(word);
  return strncasecmp(sql, word, n) == 0 && (sql[n] == '\0' || std::isspace(static_cast<unsigned char>(sql[n])));
}

int ora_result(int code)
{
  switch (code) {
  case 0:
    return 0;
  case -1:
    return HSMEMORY;
  case -3:
    return HSDBERROR;
  case 101:
  case 102:
    return HSUNSUPPTYPE;
  default:
    break;
  }
  switch (code < 0 ? -code : code) {
  case 1:
  case 9:
    return HSDUPLICATE;
  case 904:
  case 1007:
    return HSNOFIELD;
  case 942:
    return HSNOTABLE;
  case 955:
    return HSTBLEXISTS;
  case 1041:
    return HSTIMEDOUT;
  case 1403:
    return HSENDOFFETCH;
  case 1405:
  case 1406:
    return 0;
  default:
    return HSDBERROR;
  }
}

OCI_LDA* ora_lda(SVSESS* db) { return db && db->logon ? &db->logon->lda : nullptr; }

OCI_LDA* ora_logged_on(SVSESS* db)
{
  OCI_LDA* lda = ora_lda(db);
  if (!lda)
    ora_set_code(OCI_E_NOTLOGGEDON, nullptr);
  return lda;
}

const char* ora_error_text(SVSESS* db, int code)
{
  // The kept failure has its text from the moment it happened.
  if (code != 0 && code == g_failed && g_failed_text[0])
    return g_failed_text;
  OCI_LDA none;
  std::memset(&none, 0, sizeof none);
  OCI_LDA* lda = ora_lda(db) ? ora_lda(db) : &none;
  g_errtext[0] = '\0';
  oerhms(lda, short(code), g_errtext, sizeof g_errtext);
  return g_errtext;
}

void ora_report(int fnc, SVSESS* db, const char* call, const char* sql)
{
  if (!hsv_log_is_open())
    return;
  int code = ora_reply_code();
  int result = ora_result(code);
  char err[200];
  if (code == -3)
    std::snprintf(err, sizeof err, "%s", hsv_msg_text("ERR_INVDATE", {call ? call : ""}));
  else if (result == HSUNSUPPTYPE)
    std::snprintf(err, sizeof err, "%s", hsv_msg_text(code == 101 ? "ERR_KVDATATYPE" : "ERR_HSUNSUPPTYPE", {call ? call : ""}));
  else if (result == HSMEMORY)
    std::snprintf(err, sizeof err, "%s", hsv_msg_text("ERR_HSMEMORY"));
  else if (result >= HSDBERROR && result <= HSINVTOUTMBX)
    std::snprintf(err, sizeof err, "(%s) %s", call ? call : "", ora_error_text(db, code));
  else
    return;
  for (char* p = err; *p; p++)
    if (static_cast<unsigned char>(*p) < ' ')
      *p = ' ';
  // The failure is the client's whose request is being served, also on a database session that
  // several clients share (the session's own name is only the last one that attached); and the
  // request names the line (a prepare for the key service is NXID's failure).
  const char* client = db ? db->client : "";
  int cur = g_upper && g_upper->serving ? g_upper->serving(db, &client) : 0;
  if (cur >= 1 && cur <= FNC_HS_LAST)
    fnc = cur;
  const char* key = hs_fnc_name(fnc);
  const char* fmt = msg_get(key);
  int percents = 0;
  for (const char* p = fmt; *p; p++)
    if (*p == '%')
      percents++;
  char cut[801];
  std::snprintf(cut, sizeof cut, "%s", sql ? sql : "");
  const char* line = percents == 3 ? hsv_msg_text(key, {client, "\n", err})
                                   : hsv_msg_text(key, {"\n", cut, client, "\n", err});
  hsv_log(line);
}

// ---- checks of client texts ----

namespace {

bool ident_char(char c, bool first)
{
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalpha(u))
    return true;
  return !first && (std::isdigit(u) || c == '_' || c == '$' || c == '#');
}

bool ident(const char* p, size_t n)
{
  if (n == 0 || n > 128 || !ident_char(p[0], true))
    return false;
  for (size_t i = 1; i < n; i++)
    if (!ident_char(p[i], false))
      return false;
  return true;
}

}  // namespace

int ora_identifier_ok(const char* name, int allow_owner)
{
  if (!name)
    return 0;
  size_t n = std::strlen(name);
  const char* dot = static_cast<const char*>(std::memchr(name, '.', n));
  if (!dot)
    return ident(name, n) ? 1 : 0;
  if (!allow_owner)
    return 0;
  size_t a = size_t(dot - name);
  return ident(name, a) && ident(dot + 1, n - a - 1) ? 1 : 0;
}

int ora_quoted(char c, char* quote)
{
  if (*quote) {
    if (c == *quote)
      *quote = 0;
    return 1;
  }
  if (c == '\'' || c == '"') {
    *quote = c;
    return 1;
  }
  return 0;
}

int ora_single_statement(const char* sql, int kind)
{
  if (!sql)
    return 1;
  if (kind == HS_KIND_BLOCK || kind == HS_KIND_CALL)
    return 1;
  char quote = 0;
  for (const char* p = sql; *p; p++) {
    if (ora_quoted(*p, &quote))
      continue;
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n')
        p++;
      if (!*p)
        break;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* e = std::strstr(p + 2, "*/");
      if (!e)
        break;
      p = e + 1;
    } else if (*p == ';') {
      return 0;
    }
  }
  return 1;
}

// ---- connections ----

void ora_logon_text(const char* user, const char* pwd, const char* conn, char* out, unsigned size)
{
  if (!conn || !conn[0])
    std::snprintf(out, size, "%s/%s", user ? user : "", pwd ? pwd : "");
  else
    std::snprintf(out, size, "%s/%s%s%s", user ? user : "", pwd ? pwd : "", conn[0] == '@' ? "" : "@", conn);
}

HSV_LOGON* ora_logon(const char* text)
{
  for (HSV_LOGON* l = g_logons; l; l = l->next) {
    if (std::strcmp(l->text, text) == 0) {
      l->users++;
      hsv_ora_code = 0;
      return l;
    }
  }
  HSV_LOGON* l = static_cast<HSV_LOGON*>(std::calloc(1, sizeof(HSV_LOGON)));
  if (!l || !(l->text = strdup(text))) {
    std::free(l);
    ora_set_code(-1, nullptr);
    return nullptr;
  }
  // A busy database is tried again every 100 ms up to the busy limit.
  int tries = 0;
  int rc;
  for (;;) {
    std::memset(&l->lda, 0, sizeof l->lda);
    rc = olog(&l->lda, l->hda, l->text, -1, nullptr, -1, nullptr, -1, unsigned(hsv.ora_mode));
    if (rc != OCI_E_BUSY || tries / 10 > hsv.ora_timeout)
      break;
    usleep(100000);
    tries++;
  }
  ora_set_code(rc, nullptr);
  if (rc != 0) {
    // The text was kept only for the comparison; it leaves memory with the failed connection.
    std::memset(l->text, 0, std::strlen(l->text));
    std::free(l->text);
    std::free(l);
    return nullptr;
  }
  l->users = 1;
  l->next = g_logons;
  g_logons = l;
  return l;
}

void ora_logoff(HSV_LOGON* l)
{
  if (!l || --l->users > 0)
    return;
  ora_retry([&] { return ologof(&l->lda); }, &l->lda, false);
  for (HSV_LOGON** p = &g_logons; *p; p = &(*p)->next)
    if (*p == l) {
      *p = l->next;
      break;
    }
  std::memset(l->text, 0, std::strlen(l->text));
  std::free(l->text);
  std::free(l);
}

void ora_logoff_all()
{
  while (g_logons) {
    g_logons->users = 1;
    ora_logoff(g_logons);
  }
}

// ---- rewriting ----

namespace {

// Each '?' outside quotes becomes prefix + the next number.
std::string number_marks(const std::string& text, const char* prefix, int* n)
{
  std::string r;
  char quote = 0;
  for (char c : text) {
    if (!ora_quoted(c, &quote) && c == '?')
      r += prefix + std::to_string(++*n);
    else
      r += c;
  }
  return r;
}

// "{ [? =] call name(args) }" as a block "begin [:V1 := ] name(args); end;".
std::string call_block(const std::string& text)
{
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  std::string body = text.substr(open == std::string::npos ? 0 : open + 1,
                                 close == std::string::npos || close <= open ? std::string::npos : close - open - 1);
  // The word "call", and a '?' before the first letter: the function's result.
  size_t first_letter = 0;
  while (first_letter < body.size() && !std::isalpha(static_cast<unsigned char>(body[first_letter])))
    first_letter++;
  bool result = body.find('?') < first_letter;
  size_t at = first_letter;
  if (strncasecmp(body.c_str() + at, "call", 4) == 0)
    at += 4;
  while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at])))
    at++;
  int n = 0;
  std::string r = "begin";
  if (result)
    r += " :V" + std::to_string(++n) + " := ";
  else
    r += " ";
  std::string rest = body.substr(at);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())))
    rest.pop_back();
  r += number_marks(rest, ":V", &n);
  r += "; end;";
  return r;
}

}  // namespace

int ora_rewrite(const char* sql, int kind, int has_columns, char* out, unsigned size)
{
  if (!sql || !out || size == 0)
    return -1;
  while (*sql == ' ')
    sql++;
  std::string text;
  // A log insert becomes an INSERT (a text rewritten already stays as it is).
  if (kind == HS_KIND_LOG && ora_begins_word(sql, "LOG")) {
    text = "INSERT";
    text += sql + 3;
  } else {
    text = sql;
  }
  std::string r;
  if (kind == HS_KIND_REGISTER || ((kind == HS_KIND_PLAIN || kind == HS_KIND_BLOCK) && !has_columns)) {
    r = text;
  } else if (kind == HS_KIND_CALL) {
    r = call_block(text);
  } else {
    int n = 0;
    r = number_marks(text, ":", &n);
  }
  if (r.size() + 1 > size)
    return -1;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

// ---- statements ----

SVSTMT* ora_holder(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res)
{
  SVSTMT* sv = static_cast<SVSTMT*>(std::calloc(1, sizeof(SVSTMT)));
  if (!sv || !(sv->sql = strdup(sql ? sql : ""))) {
    std::free(sv);
    ora_set_code(-1, nullptr);
    return nullptr;
  }
  std::memcpy(sv->tag, "SVSTMT", 7);
  sv->par = par;
  sv->res = res;
  sv->db = db;
  sv->kind = int16_t(kind);
  sv->next = db->stmts;
  db->stmts = sv;
  hsv_ora_code = 0;
  return sv;
}

namespace {

// The external type and buffer of a column: 0, or 101 for an unknown value kind.
int buffer_of(const SVCOL& c, uint8_t** buf, int* len, int* ftype)
{
  // Numbers are exactly their size: the conversions read and write that many bytes per row.
  static const int16_t sizes[] = {2, 2, 8, 0, 4};
  if (c.type >= 0 && c.type <= 4 && c.type != 3 && c.length != sizes[c.type])
    return 102;
  if (c.type == 3 && c.length < 1)
    return 102;
  if ((c.subtype & 0xFF) == HSV_SUB_DATE) {
    if (c.type < 0 || c.type > 4)
      return 101;
    *buf = c.dbbuf;
    *len = HSV_ORADATE_LEN;
    *ftype = OCI_DATE;
    return *buf ? 0 : -1;
  }
  *buf = c.value;
  *len = c.length;
  switch (c.type) {
  case 0:
  case 1:
  case 4:
    *ftype = OCI_INTEGER;
    break;
  case 2:
    *ftype = OCI_FLOAT;
    break;
  case 3:
    *ftype = OCI_STRING;
    break;
  default:
    return 101;
  }
  return *buf ? 0 : -1;
}

}  // namespace

namespace {

// A procedure call binds every column of both areas by its name ":Vn", with a length word each;
// the outputs come back into the same buffers.
int bind_call(SVSTMT* sv, OCI_LDA* lda)
{
  int n = hsv_da_cols(sv->par) + hsv_da_cols(sv->res);
  std::free(sv->call_len);
  sv->call_len = n > 0 ? static_cast<uint16_t*>(std::calloc(size_t(n), sizeof(uint16_t))) : nullptr;
  if (n > 0 && !sv->call_len)
    return -1;
  int k = 0;
  for (SVDA* da : {sv->par, sv->res}) {
    for (int i = 0; da && i < da->ncols; i++, k++) {
      SVCOL& c = da->col[i];
      if (!c.value)
        continue;
      uint8_t* buf;
      int len, ftype;
      int rc = buffer_of(c, &buf, &len, &ftype);
      bool date = ftype == OCI_DATE;
      if (rc == 0)
        rc = obndra(&sv->cda, c.name, -1, buf, len, ftype, -1, c.ind, date ? nullptr : &sv->call_len[k], nullptr,
                    0, nullptr, nullptr, -1, -1);
      if (rc) {
        ora_set_code(rc, lda);
        return rc;
      }
    }
  }
  return 0;
}

}  // namespace

int ora_define_bind(SVSTMT* sv)
{
  OCI_LDA* lda = ora_lda(sv->db);
  if (sv->kind == HS_KIND_CALL)
    return bind_call(sv, lda);
  if (sv->res) {
    for (int i = 0; i < sv->res->ncols; i++) {
      SVCOL& c = sv->res->col[i];
      if (!c.value)
        continue;
      if (c.type == 3 && c.display == 0)
        c.display = int16_t(c.length - 1);
      uint8_t* buf;
      int len, ftype;
      int rc = buffer_of(c, &buf, &len, &ftype);
      if (rc == 0)
        rc = odefin(&sv->cda, i + 1, buf, len, ftype, -1, c.ind, nullptr, -1, -1, nullptr, nullptr);
      if (rc) {
        ora_set_code(rc, lda);
        return rc;
      }
    }
  }
  if (sv->par) {
    for (int i = 0; i < sv->par->ncols; i++) {
      SVCOL& c = sv->par->col[i];
      if (!c.value)
        continue;
      uint8_t* buf;
      int len, ftype;
      int rc = buffer_of(c, &buf, &len, &ftype);
      if (rc == 0)
        rc = obndrn(&sv->cda, i + 1, buf, len, ftype, -1, c.ind, nullptr, -1, -1);
      if (rc) {
        ora_set_code(rc, lda);
        return rc;
      }
    }
  }
  return 0;
}

SVSTMT* ora_prepare(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res)
{
  if (!db || !db->logon) {
    ora_set_code(OCI_E_NOTLOGGEDON, nullptr);
    return nullptr;
  }
  if (!ora_single_statement(sql, kind)) {
    ora_set_code(OCI_E_BADCHAR, nullptr);
    ora_report(FNC_HS_PREP, db, "osql3_oparse", sql);
    return nullptr;
  }
  size_t len = std::strlen(sql ? sql : "");
  std::string text(len * 4 + 64, '\0');
  if (ora_rewrite(sql, kind, hsv_da_cols(par) + hsv_da_cols(res), text.data(), unsigned(text.size())) != 0) {
    ora_set_code(-1, nullptr);
    return nullptr;
  }
  SVSTMT* sv = ora_holder(db, sql, kind, par, res);
  if (!sv)
    return nullptr;
  OCI_LDA* lda = &db->logon->lda;
  const char* call = "oopen";
  int rc = ora_retry([&] { return oopen(&sv->cda, lda, nullptr, -1, -1, nullptr, -1); }, lda, false);
  if (rc == 0) {
    sv->has_cursor = 1;
    call = "osql3_oparse";
    rc = ora_retry([&] { return oparse(&sv->cda, text.c_str(), -1, 0, 2); }, lda, false);
  }
  if (rc == 0) {
    call = "odefin";
    rc = ora_define_bind(sv);
  }
  if (rc != 0) {
    ora_set_code(rc, lda);
    ora_report(FNC_HS_PREP, db, call, sql);
    sv->par = sv->res = nullptr;
    ora_close(sv);
    hsv_ora_code = rc;
    return nullptr;
  }
  hsv_ora_code = 0;
  return sv;
}

void ora_close(SVSTMT* sv)
{
  if (!sv)
    return;
  if (sv->has_cursor && sv->db && sv->db->logon) {
    OCI_LDA* lda = &sv->db->logon->lda;
    ora_retry([&] { return oclose(&sv->cda); }, lda, true);
  }
  if (sv->db) {
    for (SVSTMT** p = &sv->db->stmts; *p; p = &(*p)->next)
      if (*p == sv) {
        *p = sv->next;
        break;
      }
    if (sv->db->key_read == sv)
      sv->db->key_read = nullptr;
    if (sv->db->key_update == sv)
      sv->db->key_update = nullptr;
  }
  if (sv->owns_areas) {
    hsv_da_free(sv->par);
    hsv_da_free(sv->res);
  }
  std::free(sv->sql);
  std::free(sv->call_len);
  std::memset(sv->tag, 0, sizeof sv->tag);
  std::free(sv);
}

namespace {

// Ends the transaction of a database session with `end` (commit or rollback), reported as the
// request `fnc` and the call `call` when it fails.
int end_transaction(SVSESS* db, int (*end)(OCI_LDA*), int fnc, const char* call)
{
  OCI_LDA* lda = ora_logged_on(db);
  if (!lda)
    return -1;
  int rc = ora_retry([&] { return end(lda); }, lda, true);
  ora_set_code(rc, lda);
  if (rc)
    ora_report(fnc, db, call, nullptr);
  return rc ? -1 : 0;
}

}  // namespace

int ora_commit(SVSESS* db) { return end_transaction(db, ocom, FNC_HS_COMM, "ocom"); }

int ora_rollback(SVSESS* db) { return end_transaction(db, orol, FNC_HS_ROLL, "orol"); }

namespace {

bool is_update_or_delete(const char* sql)
{
  return ora_begins_word(sql, "UPDATE") || ora_begins_word(sql, "DELETE");
}

// Converts the date parameters of rows [from, to) into database dates; the first row whose date
// cannot be converted, or `to`.
int prepare_dates(SVSTMT* sv, int from, int to)
{
  SVDA* da = sv->par;
  if (!da)
    return to;
  for (int r = from; r < to; r++) {
    for (int i = 0; i < da->ncols; i++) {
      SVCOL& c = da->col[i];
      if ((c.subtype & 0xFF) != HSV_SUB_DATE || !c.value || !c.dbbuf || (c.ind && c.ind[r] < 0))
        continue;
      const uint8_t* v = c.value + size_t(r) * size_t(c.length);
      uint8_t* out = c.dbbuf + size_t(r) * HSV_ORADATE_LEN;
      int rc;
      if (c.type == 3) {
        // A date text holds at least the 14 digits of a whole point in time.
        std::string text(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), size_t(c.length)));
        rc = text.size() < 14 ? -1 : hsv_value_to_oradate(3, text.c_str(), out);
      } else {
        rc = hsv_value_to_oradate(c.type, v, out);
      }
      if (rc != 0)
        return r;
    }
  }
  return to;
}

// Whether the text has the word "where" and, behind it, the word "like" (any case).
bool where_like(const char* sql)
{
  std::string t = sql ? sql : "";
  for (char& c : t)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t w = t.find("where");
  return w != std::string::npos && t.find("like", w + 5) != std::string::npos;
}

// CHAR parameters compared with LIKE match the blank-padded column only when padded themselves:
// a value that does not end in '%' is padded with blanks to the column's display length.
void pad_like_params(SVSTMT* sv, int from, int to)
{
  SVDA* da = sv->par;
  if (!da || !where_like(sv->sql))
    return;
  for (int i = 0; i < da->ncols; i++) {
    SVCOL& c = da->col[i];
    if (c.type != 3 || c.dbtype != OCI_CHAR || !c.value || c.length < 2)
      continue;
    size_t width = size_t(c.display > 0 && c.display < c.length ? c.display : c.length - 1);
    for (int r = from; r < to; r++) {
      if (c.ind && c.ind[r] < 0)
        continue;
      char* v = reinterpret_cast<char*>(c.value + size_t(r) * size_t(c.length));
      size_t n = strnlen(v, size_t(c.length) - 1);
      if (n == 0 || v[n - 1] == '%')
        continue;
      while (n < width)
        v[n++] = ' ';
      v[n] = '\0';
    }
  }
}

void convert_back(SVDA* da, int rows, bool outputs_only);

// A procedure call runs once, with the first row of its parameters: each argument gets its
// length (0 for a null, a text's length with its terminator, else the column's), and after the
// call its outputs are converted back as fetched values are.
int execute_call(SVSTMT* sv, OCI_LDA* lda)
{
  int k = 0;
  for (SVDA* da : {sv->par, sv->res}) {
    for (int i = 0; da && i < da->ncols; i++, k++) {
      const SVCOL& c = da->col[i];
      if (!sv->call_len || !c.value)
        continue;
      size_t len = (c.ind && c.ind[0] < 0) ? 0
                   : c.type == 3 ? strnlen(reinterpret_cast<const char*>(c.value), size_t(c.length)) + 1
                                 : size_t(c.length);
      sv->call_len[k] = uint16_t(len);
    }
  }
  if (prepare_dates(sv, 0, 1) != 1) {
    ora_set_code(-3, lda);
    ora_report(FNC_HS_EXEC, sv->db, "oexec", sv->sql);
    return -1;
  }
  int rc = ora_retry([&] { return oexec(&sv->cda); }, lda, true);
  ora_set_code(rc, lda);
  if (rc) {
    ora_report(FNC_HS_EXEC, sv->db, "oexec", sv->sql);
    return -1;
  }
  convert_back(sv->par, 1, true);
  convert_back(sv->res, 1, true);
  return 0;
}

}  // namespace

int ora_execute(SVSTMT* sv)
{
  OCI_LDA* lda = sv ? ora_lda(sv->db) : nullptr;
  if (!sv || !sv->has_cursor || !lda) {
    ora_set_code(OCI_E_BADCURSOR, nullptr);
    return -1;
  }
  if (sv->kind == HS_KIND_CALL)
    return execute_call(sv, lda);
  pad_like_params(sv, 0, 1);
  if (prepare_dates(sv, 0, 1) != 1) {
    ora_set_code(-3, lda);
    ora_report(FNC_HS_EXEC, sv->db, "oexec", sv->sql);
    return -1;
  }
  int rc = ora_retry([&] { return oexec(&sv->cda); }, lda, true);
  if (rc == 0 && is_update_or_delete(sv->sql) && sv->cda.rpc == 0)
    rc = OCI_E_NODATA;
  ora_set_code(rc, lda);
  if (rc && rc != OCI_E_NODATA)
    ora_report(FNC_HS_EXEC, sv->db, "oexec", sv->sql);
  return rc ? -1 : 0;
}

int ora_execute_rows(SVSTMT* sv, int count, int* pos)
{
  OCI_LDA* lda = sv ? ora_lda(sv->db) : nullptr;
  if (!sv || !sv->has_cursor || !lda || !pos) {
    ora_set_code(OCI_E_BADCURSOR, nullptr);
    return -1;
  }
  int cap = sv->par ? sv->par->cap : 1;
  if (count > cap)
    count = cap;
  if (*pos < 0)
    *pos = 0;
  if (sv->kind == HS_KIND_CALL) {
    int rc = execute_call(sv, lda);
    if (rc == 0)
      *pos = count;
    return rc;
  }
  bool upd = is_update_or_delete(sv->sql);
  bool batch = sv->db->mode == HSV_BATCH;
  pad_like_params(sv, *pos, count);
  int rc = 0;
  while (rc == 0 && *pos < count) {
    int p = *pos;
    // Rows up to the first one whose date is bad run; that row then fails on its own.
    int good = prepare_dates(sv, p, batch ? count : p + 1);
    if (good == p) {
      ora_set_code(-3, lda);
      ora_report(FNC_HS_EXEC, sv->db, "oexn", sv->sql);
      return -1;
    }
    int end = batch ? good : p + 1;
    rc = ora_retry([&] { return oexn(&sv->cda, end, p); }, lda, true);
    long done = long(sv->cda.rpc);
    if (rc == 0 && upd && done == 0 && !batch)
      rc = OCI_E_NODATA;
    if (rc == 0 && batch && upd && done < end - p) {
      // Some rows of the batch touched nothing: the batch as a whole is reported.
      *pos = count;
      rc = OCI_E_NODATA;
      break;
    }
    if (rc == OCI_E_NODATA && batch && upd) {
      *pos = count;
      break;
    }
    if (rc != 0) {
      if (batch && !upd)
        *pos = p + int(done);
      break;
    }
    *pos = end;
  }
  ora_set_code(rc, lda);
  if (rc == 0)
    return 0;
  if (sv->kind == HSV_KIND_KEYINSERT && rc == OCI_E_UNIQUE)
    return -1;
  if (rc != OCI_E_NODATA)
    ora_report(FNC_HS_EXEC, sv->db, "oexn", sv->sql);
  return -1;
}

int ora_fetch(SVSTMT* sv, int wanted)
{
  OCI_LDA* lda = sv ? ora_lda(sv->db) : nullptr;
  if (!sv || !sv->has_cursor || !lda || !sv->res || sv->res->cap < 1) {
    ora_set_code(OCI_E_SEQUENCE, lda);
    return -1;
  }
  SVDA* da = sv->res;
  if (wanted > da->cap)
    wanted = da->cap;
  if (wanted < 1)
    wanted = 1;
  uint32_t before = sv->cda.rpc;
  const char* call = wanted < 2 ? "ofetch" : "ofen";
  int rc = wanted < 2 ? ora_retry([&] { return ofetch(&sv->cda); }, lda, true)
                      : ora_retry([&] { return ofen(&sv->cda, wanted); }, lda, true);
  if (rc == OCI_E_NULLFETCH || rc == OCI_E_TRUNCATED)
    rc = 0;
  int rows = sv->cda.rpc >= before ? int(sv->cda.rpc - before) : 0;
  if (rows > wanted)
    rows = wanted;
  ora_set_code(rc, lda);
  if (rc != 0 && rc != OCI_E_NODATA) {
    ora_report(FNC_HS_FTCH, sv->db, call, sv->sql);
    da->used = 0;
    return -1;
  }
  convert_back(da, rows, false);
  da->used = int16_t(rows);
  return rows;
}

namespace {

// Values as the database gave them into the form of the area: dates into texts or seconds, the
// trailing blanks of CHAR texts (and of result texts) away. Only the outputs of a call.
void convert_back(SVDA* da, int rows, bool outputs_only)
{
  for (int i = 0; da && i < da->ncols; i++) {
    SVCOL& c = da->col[i];
    if (!c.value || (outputs_only && c.mode == HSV_MODE_PARAM))
      continue;
    bool date = (c.subtype & 0xFF) == HSV_SUB_DATE;
    bool trim = c.type == 3 && (c.dbtype == OCI_CHAR || ((c.subtype & 0xFF) == HSV_SUB_TEXT && c.mode == HSV_MODE_RESULT));
    for (int r = 0; r < rows; r++) {
      uint8_t* v = c.value + size_t(r) * size_t(c.length);
      if (date) {
        if (c.ind && c.ind[r] < 0)
          std::memset(v, 0, size_t(c.length));
        else
          hsv_oradate_to_value(c.dbbuf + size_t(r) * HSV_ORADATE_LEN, c.type, v, c.length);
      } else if (trim && !(c.ind && c.ind[r] < 0)) {
        char* t = reinterpret_cast<char*>(v);
        size_t n = strnlen(t, size_t(c.length));
        while (n > 0 && t[n - 1] == ' ')
          t[--n] = '\0';
      }
    }
  }
}

}  // namespace

int ora_run_once(SVSESS* db, const char* sql)
{
  OCI_LDA* lda = ora_logged_on(db);
  if (!lda)
    return OCI_E_NOTLOGGEDON;
  OCI_CDA cda;
  std::memset(&cda, 0, sizeof cda);
  int rc = ora_retry([&] { return oopen(&cda, lda, nullptr, -1, -1, nullptr, -1); }, lda, false);
  if (rc == 0) {
    rc = ora_retry([&] { return oparse(&cda, sql, -1, 0, 2); }, lda, false);
    if (rc == 0)
      rc = ora_retry([&] { return oexec(&cda); }, lda, true);
    ora_retry([&] { return oclose(&cda); }, lda, false);
  }
  ora_set_code(rc, lda);
  return rc;
}
