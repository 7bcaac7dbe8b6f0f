// Request handlers of sessions: OPEN with session sharing and logon, CLOS, COMM, ROLL and CLST;
// the statement made ready before a request, with its failures answered; the table of every
// function code's handler (the others are in hsv_h_*.cpp); and what the handlers do for the
// sessions below them (an OPEN of its own for a reconnection, the row links of a freed statement).
#include "hsv_handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hsnames.h"
#include "hsv_handlers_internal.h"
#include "hsv_ini.h"
#include "hsv_ora.h"
#include "hsv_rowlink.h"
#include "hsv_reply.h"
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

// The empty reply of a request that closed its object.
int closed(uint32_t id)
{
  hsv_reply_begin(0);
  hsv_reply(id);
  return 0;
}

int h_clos(uint32_t id, HS_REQ*, void* object)
{
  hsv_session_close(HSV_S_CLOSED, static_cast<HSOPEN*>(object));
  return closed(id);
}

int h_commit(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int r = hsv_session_ready(s, req->fnc);
  if (r)
    return r;
  int rc = req->fnc == FNC_HS_COMM ? ora_commit(s->db) : ora_rollback(s->db);
  int result = rc ? hsv_reply_db_error(s->db, s, req->fnc) : 0;
  if (rc == 0 && req->fnc == FNC_HS_COMM)
    hsv_alias_commit_ok(s->alias);
  hsv_reply_begin(0);
  hsv_reply(id);
  return result;
}

int h_clst(uint32_t id, HS_REQ*, void* object)
{
  hsv_statement_close(HSV_S_CLOSING, static_cast<HSPREP*>(object));
  return closed(id);
}

// A session's reconnection is its OPEN again, internal (no reply; its failure is answered).
int reopen(HSOPEN* s) { return hsv_open(0, s->alias->name, s->client, s->mode, s); }

const HSV_SESSION_UPPER kUpper = {reopen, hsv_link_leave};

}  // namespace

void hsv_handlers_start() { hsv_session_start(&kUpper); }

int hsv_statement_ready(HSPREP* st, int fnc)
{
  int r = hsv_statement_restore(st, fnc);
  HSOPEN* s = st->session;
  if (r == HSDISABLED) {
    const char* t = hsv_report(HSV_M_LOG, 0, "HSDISABLED", {s->alias->name});
    // EXEC answers it in its own reply, with a status for every row.
    hsv_report_error(HSDISABLED, 0, t);
    return HSDISABLED;
  }
  if (r == HSV_RESTORE_DBFAIL) {
    hsv_reply_db_error(s->db, s, FNC_HS_PREP);
    return -1;
  }
  return r;
}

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
  case FNC_HS_DESC:
    return hsv_h_desc;
  case FNC_HS_DSQL:
    return hsv_h_dsql;
  case FNC_HS_UNIQ:
    return hsv_h_uniq;
  case FNC_HS_CLST:
    return h_clst;
  case FNC_HS_PREP:
    return hsv_h_prep;
  case FNC_HS_EXEC:
    return hsv_h_exec;
  case FNC_HS_FTCH:
    return hsv_h_ftch;
  case FNC_HS_NXID:
  case FNC_HS_RDID:
  case FNC_HS_SUID:
    return hsv_key_request;
  case FNC_HS_SCHM:
    return hsv_h_schm;
  case FNC_HS_OPER:
    return hsv_h_oper;
  case FNC_HS_FLTR:
    return hsv_h_fltr;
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
      hsv_session_close(HSV_S_CLOSED, old);
    s = hsv_session_new(a, mode, client, hsv_cur.requester, hsv_cur.reply_mbx, hsv_cur.mbx);
    if (!s)
      return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
  }
  if (a->control == 1) {
    const char* t = hsv_report(HSV_M_LOG, 0, "HSDISABLED", {a->name});
    return open_failed(s, reconnect, HSDISABLED, 0, t);
  }

  if (a->conn_fault[0]) {
    hsv_log(a->conn_fault);
    return open_failed(s, reconnect, HSDBERROR, 12154, a->conn_fault);
  }

  // An alias that had a fatal error and logs on again says so in the historian's message too.
  bool was_fatal = a->state == DBFATALERROR;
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
  if (a->control == -1 || was_fatal) {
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
