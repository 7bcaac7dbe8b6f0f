// The dispatch of each request by function code: the code and handle checks (with their error
// replies), the automatic reconnection of the session's alias, the request trace and display, and
// the handler.
#include <cstdio>
#include <cstring>

#include "hsnames.h"
#include "hsv_handlers.h"
#include "hsv_ora.h"
#include "hsv_reply.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "kvmsg.h"
#include "rowvault.h"

namespace {

// A request passes from its function code to a handler in fixed steps: the code is checked, the
// body decoded into an HS_REQ, the handle resolved to an object and its session, and only then do
// trace, display and handler run. Whether a code works on a statement or a session decides both
// the kind of object its handle must name and the error a bad handle gets. The handlers find the
// session's alias in hsv_cur_alias, which is set here before they run.
bool statement_code(int fnc)
{
  return fnc == FNC_HS_CLST || fnc == FNC_HS_EXEC || fnc == FNC_HS_FTCH || fnc == FNC_HS_FLTR;
}

int trace_level(int fnc)
{
  // At level 1 these codes stay out of the trace, while opens, prepares and closes still show.
  switch (fnc) {
  case FNC_HS_COMM:
  case FNC_HS_EXEC:
  case FNC_HS_FTCH:
  case FNC_HS_NXID:
  case FNC_HS_RDID:
  case FNC_HS_SUID:
  case FNC_HS_OPER:
    return 2;
  default:
    return 1;
  }
}

// A long text in the daily log: the first 45 characters on the line, the rest in lines of 78,
// ended by ";".
void log_long_text(int level, const char* text)
{
  size_t n = std::strlen(text);
  hsv_tlog(level, "%.45s", text);
  // A text of 200 characters gives pieces of 45, 78 and 77; one of 45 or fewer skips the loop.
  for (size_t at = 45; at < n; at += 78)
    hsv_tlog(level, "\n%.78s", text + at);
  hsv_tlog(level, ";\n");
}

void trace_request(int fnc, const HS_REQ* req, const HSOPEN* s)
{
  // Skips seven characters, the length of "FNC_HS_", so every name returned must be at least that
  // long.
  const char* name = hs_fnc_name(fnc) + 7;
  // An OPEN has no session yet, so client, alias and mode come from the request's texts, any of
  // which may be null.
  if (fnc == FNC_HS_OPEN) {
    const char* client = req->text[3] ? req->text[3] : "";
    const char* alias = req->text[2] ? req->text[2] : "";
    const char* mode = req->text[4] ? req->text[4] : "";
    int next = hsv_handle_next_slot();
    unsigned m = hsv_cur.mbx, r = hsv_cur.reply_mbx;
    // Mailbox ids print as low half, then high half: 0x00020005 shows as 5:2.
    hsv_tlog(1, "%s %s(ID=%d,%d) (%.10s) %s %s HISTMBX %u:%u CLIENTMBX %u:%u\n", hsv_now(), name, -1, next, client,
             alias, mode, m & 0xFFFF, m >> 16, r & 0xFFFF, r >> 16);
    hsv_tcon(1, "%s(ID=%d,%d) (%.10s) %s %s HISTMBX %u:%u CLIENTMBX %u:%u\n", name, -1, next, client, alias, mode,
             m & 0xFFFF, m >> 16, r & 0xFFFF, r >> 16);
    return;
  }
  int level = trace_level(fnc);
  int slot = fnc == FNC_HS_OPER ? -1 : hsv_handle_slot(req->handle);
  // The ID pair is the slot in use and the slot a new handle would get. The second is read before
  // the handler runs and is -1 for codes that create no handle.
  int next = fnc == FNC_HS_PREP ? hsv_handle_next_slot() : -1;
  const char* client = s ? s->client : "";
  const char* t0 = req->text[0] ? req->text[0] : "";
  const char* t1 = req->text[1] ? req->text[1] : "";
  switch (fnc) {
  case FNC_HS_PREP:
  case FNC_HS_DSQL:
    // The SQL text.
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) ", hsv_now(), name, slot, next, client);
    log_long_text(level, t0);
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) %.50s\n", name, slot, next, client, t0);
    return;
  case FNC_HS_DESC:
  case FNC_HS_UNIQ:
  case FNC_HS_NXID:
  case FNC_HS_RDID:
  case FNC_HS_SUID:
  case FNC_HS_SCHM:
  case FNC_HS_OPER: {
    // The names.
    bool two = fnc != FNC_HS_DESC && fnc != FNC_HS_UNIQ;
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) %s%s%s\n", hsv_now(), name, slot, next, client, t0, two ? " " : "",
             two ? t1 : "");
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) %s %s\n", name, slot, next, client, t0, two ? t1 : "");
    return;
  }
  case FNC_HS_EXEC:
  case FNC_HS_FTCH:
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) ROWS %d\n", hsv_now(), name, slot, next, client, int(req->number));
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) ROWS %d\n", name, slot, next, client, int(req->number));
    return;
  default:
    break;
  }
  hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s)\n", hsv_now(), name, slot, next, client);
  hsv_tcon(level, "%s(ID=%d,%d) (%.10s)\n", name, slot, next, client);
}

void display_request(int fnc, const HS_REQ* req, const HSOPEN* s)
{
  if (!hsv.req_display)
    return;
  if (fnc == FNC_HS_OPEN)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "STA_HS_OPEN", {req->text[3] ? req->text[3] : ""});
  else if (fnc == FNC_HS_CLOS && s)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "STA_HS_CLOS", {s->client});
  else if (fnc == FNC_HS_PREP && s)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "STA_HS_PREP", {s->client});
}

}  // namespace

// Returns the handle's slot, or -1 once the error reply has been made, so a caller must not answer
// again. The object pointer is set to null on failure.
int hsv_handle_check(uint32_t handle, const char* kind, int fnc, void** object)
{
  const char* err = nullptr;
  void* o = hsv_handle_find(handle, &err);
  // Both kinds of object must begin with their 8-byte kind mark; this stops a session handle from
  // being used as a statement, or the reverse.
  if (o && std::memcmp(o, kind, 8) != 0) {
    err = "ERR_HANDLE_TYPE";
    o = nullptr;
  }
  if (object)
    *object = o;
  if (!o) {
    int result = statement_code(fnc) ? HSINVSTMT : HSINVOPEN;
    const char* text = msg_get(err);
    // An error reply also for EXEC, whose handler is not called.
    hsv_error_reply(&hsv_cur.hdr, result, 0, text);
    hsv_log_error(fnc, result, 0, text);
    return -1;
  }
  // The handle is given up before the close handler runs, but hsv_dispatch still passes the object
  // on, so this call must leave the object itself usable.
  if (fnc == FNC_HS_CLOS || fnc == FNC_HS_CLST)
    hsv_handle_free(handle, o);
  // The upper half is at most 65535, so a slot can't be mistaken for the -1 of a failure.
  return int(handle >> 16);
}

int hsv_dispatch(uint32_t mbx, const MBXMSG* hdr, const uint8_t* body, uint32_t len)
{
  (void)mbx;
  int fnc = hdr->User1;
  uint32_t id = hdr->User2;
  // Clears what an earlier request left, so that its database error isn't reported for this one.
  ora_clear();
  if (hsv.msgid_trace)
    hsv_tlog(0, "%s Received message id (%d, %d)\n", hsv_now(), int(id >> 16), int(id & 0xFFFF));

  if (fnc < 1 || fnc > FNC_HS_LAST || fnc == FNC_HS_IMMD || fnc == FNC_HS_SHUT || fnc == FNC_HS_ESMP ||
      fnc == FNC_HS_FSMP) {
    const char* t = hsv_report(HSV_M_ERROR, 0, "ERR_INVCODE", {fnc});
    hsv_error_reply(hdr, HSUNKNOWN, 0, t);
    return HSUNKNOWN;
  }
  if (fnc == FNC_HS_MAXR)
    return HSNOTSUPPORTED;

  HS_REQ req;
  int r = hs_get_request(body, len, uint16_t(fnc), &req);
  if (r != 0) {
    const char* t = hsv_msg_text(r == HSMEMORY ? "ERR_HSMEMORY" : "ERR_BADREQ");
    return hsv_report_error(r == HSMEMORY ? HSMEMORY : HSUNKNOWN, 0, t);
  }

  void* object = nullptr;
  HSOPEN* s = nullptr;
  hsv_cur_alias = nullptr;
  // OPEN has no handle to check, and OPER finds or opens its session from the alias name, setting
  // hsv_cur_alias itself.
  if (fnc != FNC_HS_OPEN && fnc != FNC_HS_OPER) {
    bool stmt = statement_code(fnc);
    if (hsv_handle_check(req.handle, stmt ? HSV_K_PREP : HSV_K_OPEN, fnc, &object) < 0) {
      hs_request_free(&req);
      return stmt ? HSINVSTMT : HSINVOPEN;
    }
    // A statement leads to its session, so s is the session for both kinds of handle.
    s = stmt ? static_cast<HSPREP*>(object)->session : static_cast<HSOPEN*>(object);
    hsv_alias_reconnect(s->alias);
    hsv_cur_alias = s->alias;
  }
  // Runs after the handle check, so a request with a bad handle doesn't reach the trace or the
  // display.
  trace_request(fnc, &req, s);
  display_request(fnc, &req, s);

  HSV_HANDLER h = hsv_handler(fnc);
  int result;
  if (h) {
    result = h(id, &req, object);
  } else {
    const char* t = hsv_msg_text("ERR_NOTSERVED", {hs_fnc_name(fnc) + 7});
    result = hsv_report_error(HSNOTSUPPORTED, 0, t);
    hsv_reply(id);
  }
  // Handlers read texts and rows through req, so it is released only after they return.
  hs_request_free(&req);
  return result;
}
