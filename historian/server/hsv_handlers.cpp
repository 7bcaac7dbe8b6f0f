// Request handlers: OPEN with session sharing and logon, CLOS, COMM, ROLL, CLST, PREP with the
// statement cache, and EXEC of statements without parameter rows.
#include "hsv_handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hsnames.h"
#include "hsv_handlers_internal.h"
#include "hsv_ini.h"
#include "hsv_keys.h"
#include "hsv_ora.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "kvmsg.h"
#include "rowvault.h"

namespace {

// Wipes a logon text from the stack once it is used.
struct LogonText {
  char text[256];
  ~LogonText()
  {
    volatile char* p = text;
    for (size_t i = 0; i < sizeof text; i++)
      p[i] = 0;
  }
};

// A failed OPEN: a new session goes again, a reconnecting one stays without database session.
int open_failed(HSOPEN* s, HSOPEN* reconnect, int result, long code, const char* text)
{
  if (!reconnect && s)
    hsv_session_drop(s);
  return hsv_report_error(result, code, text);
}

int h_open(uint32_t id, HS_REQ* req, void*)
{
  return hsv_open(id, req->text[2], req->text[3], req->text[4], nullptr);
}

int h_clos(uint32_t id, HS_REQ*, void* object)
{
  hsv_session_close(id, HSV_S_CLOSED, static_cast<HSOPEN*>(object));
  return 0;
}

int h_commit(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int r = hsv_session_ready(s, req->fnc);
  if (r)
    return r;
  int rc = req->fnc == FNC_HS_COMM ? ora_commit(s->db) : ora_rollback(s->db);
  int result = rc ? hsv_reply_db_error(s->db, s, req->fnc) : 0;
  hsv_reply_begin(0);
  hsv_reply(id);
  return result;
}

int h_clst(uint32_t id, HS_REQ*, void* object)
{
  hsv_statement_close(id, HSV_S_CLOSING, static_cast<HSPREP*>(object));
  return 0;
}

// A data area from a column part of the request: type, length, subtype and display as the client
// gives them.
SVDA* area_from(const HS_DA* da, int cap, int mode)
{
  if (!da || da->ncols <= 0 || cap <= 0)
    return nullptr;
  SVDA* a = hsv_da_new(da->ncols);
  if (!a)
    return nullptr;
  for (int i = 0; i < da->ncols; i++) {
    SVCOL& c = a->col[i];
    c.type = da->col[i].type;
    c.length = da->col[i].length;
    c.subtype = da->col[i].code;
    c.display = da->col[i].fourth;
    c.mode = int16_t((da->col[i].code >> 8) & 0x0F) ? int16_t((da->col[i].code >> 8) & 0x0F) : int16_t(mode);
    if (da->col[i].name)
      std::snprintf(c.name, sizeof c.name, "%s", da->col[i].name);
  }
  a->cap = int16_t(cap);
  return a;
}

int prep_reply(uint32_t id, uint32_t handle, int kind)
{
  HS_WR* w = hsv_reply_begin(6);
  if (w) {
    hs_put_u32(w, handle);
    hs_put_u16(w, uint16_t(kind));
  }
  hsv_reply(id);
  return hsv_reply_result();
}

int h_prep(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int r = hsv_session_ready(s, FNC_HS_PREP);
  if (r)
    return r;
  const char* sql = req->text[0] ? req->text[0] : "";
  int kind = hs_sql_kind(sql);
  if (kind == HS_KIND_REGISTER || kind == HS_KIND_CALL) {
    const char* t = hsv_msg_text("ERR_NOTSERVED", {kind == HS_KIND_REGISTER ? "REGISTER" : "CALL"});
    return hsv_report_error(HSNOTSUPPORTED, 0, t);
  }
  std::string text = sql;
  if (hsv_ini_desc_required(s->alias->ini))
    hsv_sql_clean_order(text.data());

  SVDA* res = area_from(req->res, req->res_cap, HSV_MODE_RESULT);
  SVDA* par = area_from(req->par, req->par_cap, HSV_MODE_PARAM);
  HSPREP* st = hsv_statement_new(s);
  if ((req->res && req->res_cap && !res) || (req->par && req->par_cap && !par) || !st) {
    hsv_da_free(res);
    hsv_da_free(par);
    hsv_statement_discard(st);
    return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
  }
  st->kind = int16_t(kind);
  st->client_ref = req->value;

  PREPSQL* node = hsv_find_shared_sql(s, text.c_str(), par, res);
  if (node && node->par && par && node->par->cap == par->cap) {
    hsv_da_free(par);
    hsv_da_free(res);
    if (hsv_node_link(node, st) != 0) {
      hsv_statement_discard(st);
      return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
    }
    if (hsv_log_is_open())
      hsv_tlog(0, "SHARING PREPSTMT %p SV_STMT_ID %p\n", static_cast<void*>(node), static_cast<void*>(node->sv));
  } else {
    if ((res && hsv_da_alloc(res, res->cap) != 0) || (par && hsv_da_alloc(par, par->cap) != 0)) {
      hsv_da_free(res);
      hsv_da_free(par);
      hsv_statement_discard(st);
      return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
    }
    SVSTMT* sv = ora_prepare(s->db, text.c_str(), kind, par, res);
    if (!sv) {
      hsv_da_free(res);
      hsv_da_free(par);
      hsv_statement_discard(st);
      // The error block of the database; only a code of the alias's fatal list marks the alias
      // (hsv_reply_db_error): one client's bad statement does not take the alias down.
      hsv_reply_db_error(s->db, s, FNC_HS_PREP);
      return prep_reply(id, 0, 0);
    }
    node = hsv_node_new(s->db, sv, text.c_str(), kind, par, res);
    if (!node || hsv_node_link(node, st) != 0) {
      if (!node) {
        ora_close(sv);
        hsv_da_free(res);
        hsv_da_free(par);
      }
      hsv_statement_discard(st);
      return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
    }
  }
  hsv_statement_join(st);
  return prep_reply(id, st->handle, kind);
}

bool begins_ddl(const char* sql)
{
  while (*sql == ' ')
    sql++;
  return strncasecmp(sql, "CREATE ", 7) == 0 || strncasecmp(sql, "DROP ", 5) == 0 || strncasecmp(sql, "ALTER ", 6) == 0;
}

int h_exec(uint32_t id, HS_REQ*, void* object)
{
  HSPREP* st = static_cast<HSPREP*>(object);
  int r = hsv_statement_ready(st, FNC_HS_EXEC);
  if (r) {
    hsv_reply(id);
    return r == HSDISABLED ? r : HSDBERROR;
  }
  PREPSQL* n = st->node;
  n->idle = 0;
  st->last_fnc = FNC_HS_EXEC;
  HSOPEN* s = st->session;
  if (hsv_da_cols(n->par) > 0) {
    hsv_error_block(0, hsv_msg_text("ERR_NOTSERVED", {"EXEC ROWS"}), FNC_HS_EXEC, HSNOTSUPPORTED);
    hsv_reply(id);
    return HSNOTSUPPORTED;
  }
  int result = 0;
  if (ora_execute(n->sv) != 0)
    result = hsv_reply_db_error(s->db, s, FNC_HS_EXEC);
  else if (begins_ddl(n->sql))
    ora_commit(s->db);
  hsv_reply_begin(0);
  hsv_reply(id);
  return result;
}

}  // namespace

HSV_HANDLER hsv_handler(int fnc)
{
  switch (fnc) {
  case FNC_HS_OPEN:
    return h_open;
  case FNC_HS_CLOS:
    return h_clos;
  case FNC_HS_COMM:
  case FNC_HS_ROLL:
    return h_commit;
  case FNC_HS_CLST:
    return h_clst;
  case FNC_HS_PREP:
    return h_prep;
  case FNC_HS_EXEC:
    return h_exec;
  case FNC_HS_NXID:
  case FNC_HS_RDID:
  case FNC_HS_SUID:
    return hsv_key_request;
  case FNC_HS_SCHM:
    return hsv_h_schm;
  default:
    return nullptr;
  }
}

int hsv_open(uint32_t id, const char* alias_name, const char* client, const char* mode, HSOPEN* reconnect)
{
  hsv_ini_first_open();
  DBALIAS* a = reconnect ? reconnect->alias : hsv_find_alias(alias_name);
  if (!a) {
    const char* t = hsv_report(HSV_M_ERROR, 0, "HSNOMATCH", {alias_name ? alias_name : "", client ? client : ""});
    return hsv_report_error(HSNOMATCH, 0, t);
  }
  hsv_read_alias_logon(a->rec);

  HSOPEN* s = reconnect;
  if (!s) {
    // A new session of a client replaces its older one.
    if (HSOPEN* old = hsv_session_find_client(a, mode, hsv_cur.requester, hsv_cur.reply_mbx, hsv_cur.mbx))
      hsv_session_close(0, HSV_S_CLOSED, old);
    s = hsv_session_new(a, mode, client, hsv_cur.requester, hsv_cur.reply_mbx, hsv_cur.mbx);
    if (!s)
      return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
  }
  if (a->control == 1) {
    const char* t = hsv_report(HSV_M_LOG, 0, "HSDISABLED", {a->name});
    return open_failed(s, reconnect, HSDISABLED, 0, t);
  }

  kv_lock(hsv.task);
  hsv_alias_set_state(a, DBCONNECTING);
  kv_unlock(hsv.task);

  SVSESS* db = nullptr;
  if (strcasecmp(s->mode, "WRITER") == 0)
    db = hsv_session_shared_db(s);
  if (!db) {
    LogonText lt;
    hsv_alias_logon_text(a, lt.text, sizeof lt.text);
    HSV_LOGON* logon = ora_logon(lt.text);
    if (!logon) {
      int code = hsv_ora_code;
      std::string text = ora_error_text(nullptr, code);
      hsv_alias_fatal(a, code, text.c_str());
      return open_failed(s, reconnect, ora_result(code), code, text.c_str());
    }
    db = hsv_dbsession_new(logon, int16_t(hsv.sess_mode));
    if (!db) {
      ora_logoff(logon);
      return open_failed(s, reconnect, HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
    }
  }

  kv_lock(hsv.task);
  if (a->control == -1) {
    a->control = 0;
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "DBACTIVE", {a->name});
  }
  hsv_alias_set_state(a, DBACTIVE);
  kv_unlock(hsv.task);

  if (hsv_session_attach(s, db) != 0) {
    hsv_dbsession_release(db);
    return open_failed(s, reconnect, HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
  }
  s->status = HSV_S_OPEN;
  s->idle = 0;
  if (hsv_ini_loaded()) {
    a->ini = hsv_ini_section(HSV_TASK_NAME);
    if (!a->ini)
      hsv_report(HSV_M_ERROR, 0, "ERRINISECT", {HSV_TASK_NAME});
  }

  if (id) {
    HS_WR* w = hsv_reply_begin(6);
    if (w) {
      hs_put_u32(w, s->handle);
      hs_put_u16(w, db->server_word ? db->server_word : HS_SERVER_WORD);
    }
    hsv_reply(id);
  }
  return 0;
}
