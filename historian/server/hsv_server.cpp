// The mailbox pass of the request server and the dispatch of each request by function code: the
// code and handle checks, the automatic reconnection of the session's alias, the request trace and
// display, and the handler.
#include <cstdio>
#include <cstring>
#include <vector>

#include "hsnames.h"
#include "hsv_handlers.h"
#include "hsv_ora.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "rowvault.h"

namespace {

std::vector<uint8_t> g_body;   // the request being served

bool statement_code(int fnc)
{
  return fnc == FNC_HS_CLST || fnc == FNC_HS_EXEC || fnc == FNC_HS_FTCH || fnc == FNC_HS_FLTR;
}

int trace_level(int fnc)
{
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

void trace_request(int fnc, const HS_REQ* req, const HSOPEN* s)
{
  const char* name = hs_fnc_name(fnc) + 7;
  if (fnc == FNC_HS_OPEN) {
    const char* client = req->text[3] ? req->text[3] : "";
    const char* alias = req->text[2] ? req->text[2] : "";
    const char* mode = req->text[4] ? req->text[4] : "";
    int next = hsv_handle_next_slot();
    unsigned m = hsv_cur.mbx, r = hsv_cur.reply_mbx;
    hsv_tlog(1, "%s %s(ID=%d,%d) (%.10s) %s %s HISTMBX %u:%u CLIENTMBX %u:%u\n", hsv_now(), name, -1, next, client,
             alias, mode, m & 0xFFFF, m >> 16, r & 0xFFFF, r >> 16);
    hsv_tcon(1, "%s(ID=%d,%d) (%.10s) %s %s HISTMBX %u:%u CLIENTMBX %u:%u\n", name, -1, next, client, alias, mode,
             m & 0xFFFF, m >> 16, r & 0xFFFF, r >> 16);
    return;
  }
  int level = trace_level(fnc);
  int slot = hsv_handle_slot(req->handle);
  int next = fnc == FNC_HS_PREP ? hsv_handle_next_slot() : -1;
  const char* client = s ? s->client : "";
  if (fnc == FNC_HS_PREP && req->text[0]) {
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) %s\n", hsv_now(), name, slot, next, client, req->text[0]);
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) %.50s\n", name, slot, next, client, req->text[0]);
    return;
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

uint32_t first_word(const uint8_t* body, uint32_t len)
{
  if (len < 4)
    return 1;
  return uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
}

// Takes the next message of the mailbox and serves it: 0 served, 1 the mailbox is empty, -1 the
// pass ends.
int take_one(uint32_t mbx)
{
  MBXMSG q;
  std::memset(&q, 0, sizeof q);
  uint16_t got = 0;
  kv_lock(hsv.task);
  int r = kv_query_mbx(hsv.task, mbx, &q, 0, 1, &got);
  kv_unlock(hsv.task);
  if (r != 0 || got == 0)
    return 1;
  g_body.resize(q.len > 0 ? q.len : 1);
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = g_body.data();
  m.size = uint16_t(g_body.size());
  if (kv_read_mbx(hsv.task, mbx, &m, 0) != 0) {
    int e = kv_get_errno(hsv.task);
    if (e == KV_E_MBXEMPTY)
      return 1;
    if (kv_test_term(hsv.task) == 1)
      return -1;
    hsv_cur.hdr = m;
    hsv_cur.requester = m.SrcTsk;
    hsv_cur.mbx = mbx;
    hsv_cur.reply_mbx = m.SrcTag;
    hsv_reply_reset();
    const char* t = hsv_report(HSV_M_ERROR, 0, "ERR_READMBX", {e});
    // A historian result for the client; the kernel's number goes with the text.
    hsv_error_reply(&m, HSUNKNOWN, e, t);
    return -1;
  }
  hsv_cur.hdr = m;
  hsv_cur.requester = m.SrcTsk;
  hsv_cur.mbx = mbx;
  hsv_cur.reply_mbx = m.SrcTag;
  hsv_reply_reset();
  uint32_t len = m.len < g_body.size() ? m.len : uint32_t(g_body.size());

  // Requests of several parts are not joined yet: a part, or a final part on its own, is refused
  // as a broken sequence so that the client does not wait for an answer.
  if ((m.User1 == FNC_HS_EXEC && len >= HS_PART_MSG) || (len >= 4 && first_word(g_body.data(), len) == 0)) {
    const char* t = hsv_report(HSV_M_ERROR, 0, "ERR_INVTOUTMBX");
    hsv_error_reply(&m, HSINVTOUTMBX, 0, t);
    return 0;
  }
  hsv_dispatch(mbx, &m, g_body.data(), len);
  return 0;
}

}  // namespace

void hsv_clear_assembly() {}

int hsv_read_mailboxes(KV_VALUE*, int index)
{
  int first_mbx = hsv_wait_alias_count() + 1;
  int nmbx = hsv_wait_mbx_count();
  int start = index - first_mbx;
  if (start < 0 || start >= nmbx)
    start = 0;
  for (;;) {
    if (kv_test_term(hsv.task) == 1)
      return -1;
    bool any = false;
    for (int k = start; k < nmbx; k++) {
      uint32_t mbx = hsv_wait_tag(first_mbx + k);
      uint16_t count = 0;
      kv_lock(hsv.task);
      kv_count_mbx(hsv.task, mbx, &count);
      kv_unlock(hsv.task);
      for (; count > 0; count--) {
        if (kv_test_term(hsv.task) == 1)
          return -1;
        int r = take_one(mbx);
        if (r < 0)
          return -1;
        if (r > 0)
          break;
        any = true;
        hsv_no_request();
        // Control changes and minute ticks are served between two messages.
        hsv_wait(HSV_WAIT_POLL, hsv_wait_alias_count() + 1);
      }
    }
    if (!any)
      return 0;
    start = 0;
  }
}

int hsv_dispatch(uint32_t mbx, const MBXMSG* hdr, const uint8_t* body, uint32_t len)
{
  (void)mbx;
  int fnc = hdr->User1;
  uint32_t id = hdr->User2;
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
  if (fnc != FNC_HS_OPEN && fnc != FNC_HS_OPER) {
    bool stmt = statement_code(fnc);
    if (hsv_handle_check(req.handle, stmt ? HSV_K_PREP : HSV_K_OPEN, fnc, &object) < 0) {
      hs_request_free(&req);
      return stmt ? HSINVSTMT : HSINVOPEN;
    }
    s = stmt ? static_cast<HSPREP*>(object)->session : static_cast<HSOPEN*>(object);
    hsv_alias_reconnect(s->alias);
    hsv_cur_alias = s->alias;
  }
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
  hs_request_free(&req);
  return result;
}
