// The historian's database layer: logon connections shared by logon text, server statements with
// the placeholder rewrite, execution, commit and rollback, with the retry rule for a busy database
// and the marking of the current alias when the connection is lost.
#include "hsv_ora.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "hsv_alias.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "rowvault.h"

int hsv_ora_code = 0;

namespace {

constexpr int kBusy = -3123;
constexpr int kLost = -3114;

HSV_LOGON* g_logons = nullptr;
char g_errtext[132];

// Pause between retries, held to 1..1000 ms so that the retry count per second is defined.
int pause_ms()
{
  int p = hsv.ora_sleep;
  if (p < 1)
    p = 1;
  if (p > 1000)
    p = 1000;
  return p;
}

// The retry rule: while the database is busy the call is repeated after a pause, up to the busy
// limit; a lost connection, or a database that stays busy, marks the current alias fatal when
// `marks` is set.
template <class F>
int retry(F call, OCI_LDA* lda, bool marks)
{
  int p = pause_ms();
  int per_second = 1000 / p;
  int tries = 0;
  int rc = call();
  while (rc == kBusy) {
    if (tries / per_second >= hsv.ora_timeout)
      break;
    usleep(useconds_t(p) * 1000);
    tries++;
    rc = call();
  }
  if (marks && (rc == kLost || rc == kBusy) && hsv_cur_alias) {
    char text[132] = "";
    oerhms(lda, short(rc), text, sizeof text);
    hsv_alias_fatal(hsv_cur_alias, rc, text);
  }
  return rc;
}

bool begins_word(const char* sql, const char* word)
{
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r')
    sql++;
  size_t n = std::strlen(word);
  return strncasecmp(sql, word, n) == 0 && (sql[n] == '\0' || std::isspace(static_cast<unsigned char>(sql[n])));
}

}  // namespace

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
    hsv_ora_code = -1;
    return nullptr;
  }
  // A busy database is tried again every 100 ms up to the busy limit.
  int tries = 0;
  int rc;
  for (;;) {
    std::memset(&l->lda, 0, sizeof l->lda);
    rc = olog(&l->lda, l->hda, l->text, -1, nullptr, -1, nullptr, -1, unsigned(hsv.ora_mode));
    if (rc != kBusy || tries / 10 > hsv.ora_timeout)
      break;
    usleep(100000);
    tries++;
  }
  hsv_ora_code = rc;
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
  retry([&] { return ologof(&l->lda); }, &l->lda, false);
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

int ora_rewrite(const char* sql, int kind, int has_columns, char* out, unsigned size)
{
  if (!sql || !out || size == 0)
    return -1;
  while (*sql == ' ')
    sql++;
  std::string text;
  if (kind == 1) {
    text = "INSERT";
    text += std::strlen(sql) > 3 ? sql + 3 : "";
  } else {
    text = sql;
  }
  if (kind == 2 || ((kind == 0 || kind == 3) && !has_columns)) {
    if (text.size() + 1 > size)
      return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
  }
  std::string r;
  char quote = 0;
  int n = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote)
        quote = 0;
      r += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      r += c;
    } else if (c == '?') {
      r += ":" + std::to_string(++n);
    } else {
      r += c;
    }
  }
  if (r.size() + 1 > size)
    return -1;
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

SVSTMT* ora_holder(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res)
{
  SVSTMT* sv = static_cast<SVSTMT*>(std::calloc(1, sizeof(SVSTMT)));
  if (!sv || !(sv->sql = strdup(sql ? sql : ""))) {
    std::free(sv);
    hsv_ora_code = -1;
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

SVSTMT* ora_prepare(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res)
{
  if (!db || !db->logon) {
    hsv_ora_code = 1012;
    return nullptr;
  }
  size_t len = std::strlen(sql ? sql : "");
  std::string text(len * 4 + 64, '\0');
  if (ora_rewrite(sql, kind, hsv_da_cols(par) + hsv_da_cols(res), text.data(), unsigned(text.size())) != 0) {
    hsv_ora_code = -1;
    return nullptr;
  }
  SVSTMT* sv = ora_holder(db, sql, kind, par, res);
  if (!sv)
    return nullptr;
  OCI_LDA* lda = &db->logon->lda;
  int rc = retry([&] { return oopen(&sv->cda, lda, nullptr, -1, -1, nullptr, -1); }, lda, false);
  if (rc == 0) {
    sv->has_cursor = 1;
    rc = retry([&] { return oparse(&sv->cda, text.c_str(), -1, 0, 2); }, lda, false);
  }
  hsv_ora_code = rc;
  if (rc != 0) {
    ora_close(sv);
    hsv_ora_code = rc;
    return nullptr;
  }
  return sv;
}

void ora_close(SVSTMT* sv)
{
  if (!sv)
    return;
  if (sv->has_cursor && sv->db && sv->db->logon) {
    OCI_LDA* lda = &sv->db->logon->lda;
    retry([&] { return oclose(&sv->cda); }, lda, true);
  }
  if (sv->db)
    for (SVSTMT** p = &sv->db->stmts; *p; p = &(*p)->next)
      if (*p == sv) {
        *p = sv->next;
        break;
      }
  std::free(sv->sql);
  std::memset(sv->tag, 0, sizeof sv->tag);
  std::free(sv);
}

int ora_commit(SVSESS* db)
{
  if (!db || !db->logon)
    return -1;
  OCI_LDA* lda = &db->logon->lda;
  hsv_ora_code = retry([&] { return ocom(lda); }, lda, true);
  return hsv_ora_code ? -1 : 0;
}

int ora_rollback(SVSESS* db)
{
  if (!db || !db->logon)
    return -1;
  OCI_LDA* lda = &db->logon->lda;
  hsv_ora_code = retry([&] { return orol(lda); }, lda, true);
  return hsv_ora_code ? -1 : 0;
}

int ora_execute(SVSTMT* sv)
{
  if (!sv || !sv->has_cursor || !sv->db || !sv->db->logon) {
    hsv_ora_code = 1001;
    return -1;
  }
  OCI_LDA* lda = &sv->db->logon->lda;
  int rc = retry([&] { return oexec(&sv->cda); }, lda, true);
  if (rc == 0 && (begins_word(sv->sql, "UPDATE") || begins_word(sv->sql, "DELETE")) && sv->cda.rpc == 0)
    rc = 1403;
  hsv_ora_code = rc;
  return rc ? -1 : 0;
}

const char* ora_error_text(SVSESS* db, int code)
{
  OCI_LDA none;
  std::memset(&none, 0, sizeof none);
  OCI_LDA* lda = db && db->logon ? &db->logon->lda : &none;
  g_errtext[0] = '\0';
  oerhms(lda, short(code), g_errtext, sizeof g_errtext);
  return g_errtext;
}
