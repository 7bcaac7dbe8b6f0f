// Replies of the request server: the error block that begins every reply body, the normal reply
// and the error reply into the requester's reply mailbox (in parts above 60000 bytes), the error
// display of the -E option and the message-id trace.
#include <cstdio>
#include <cstring>
#include <vector>

#include "hsfault.h"
#include "hsnames.h"
#include "hsv_ini.h"
#include "hsv_ora.h"
#include "hsv_reply.h"
#include "hsv_session.h"
#include "rowvault.h"

namespace {

constexpr uint32_t kBlockRoom = 256;

// The normal reply is built apart from the request body and from the error reply.
std::vector<uint8_t> g_rbuf;
HS_WR g_wr;
bool g_block = false;      // the error block has been written
int g_result = 0;          // the current error result
long g_dbcode = 0;
std::vector<uint8_t> g_ebuf;

// The request answered with an error reply already: nothing more goes to it.
bool g_answered = false;
uint32_t g_answered_id = 0;

const char* short_name(int fnc) { return hs_fnc_name(fnc) + 7; }

// Writes the block into buffer b with room for `extra` more bytes.
// The code in the block goes back through *code.
int write_block(std::vector<uint8_t>& b, HS_WR* w, long* code, const char* text, int fnc, int result, uint32_t extra)
{
  long dbcode = *code;
  if (result >= 0) {
    if (result < HSDBERROR || result > HSNDXEXISTS)
      dbcode = 0;
  } else {
    result = dbcode ? ora_result(int(dbcode)) : 0;
  }
  char t[HS_ERRTEXT_MAX + 1] = "";
  if (result != 0)
    std::snprintf(t, sizeof t, "%4s(%d,%ld) %s", short_name(fnc), result, dbcode, text ? text : "");
  else if (text)
    std::snprintf(t, sizeof t, "%s", text);
  b.resize(kBlockRoom + extra);
  hs_wr_init(w, b.data(), uint32_t(b.size()));
  hs_put_errinfo(w, uint32_t(dbcode), t[0] ? t : nullptr);
  *code = dbcode;
  return result;
}

void show_error(int result, long dbcode, int fnc)
{
  if (!hsv.err_display || result == HS_SUCCN || result == HS_SUCCY)
    return;
  if (hsv.err_display == -1 && result != HSDBERROR)
    return;
  char t[64];
  std::snprintf(t, sizeof t, "%4s(%3d,%6ld)", short_name(fnc), result, dbcode);
  hsv_status(t, HSV_ST_RUNNING);
}

// Sends one body to the current requester: one message up to 60000 bytes, else in parts. Only a
// reply in parts is sent under the kernel lock, so that its parts are not interleaved; a single
// write is one kernel operation, and taking the lock for it made every waiting client queue for
// the lock behind the historian.
int send_body(const uint8_t* body, uint32_t len, int result, uint32_t id)
{
  int r = 0;
  bool parts = len > HS_PART_DATA;
  if (parts)
    kv_lock(hsv.task);
  if (!parts) {
    MBXMSG m;
    hs_header(&m, const_cast<uint8_t*>(body), uint16_t(len), HS_NOMBX, uint16_t(result), id);
    m.SrcTsk = hsv.task;
    r = kv_write_app_mbx(hsv.task, hsv_cur.requester, hsv_cur.reply_mbx, &m);
  } else {
    std::vector<uint8_t> part(HS_PART_MSG);
    uint32_t n = hs_part_count(len);
    for (uint32_t i = 0; i < n && r == 0; i++) {
      uint32_t plen = hs_part_build(body, len, i, part.data());
      MBXMSG m;
      hs_header(&m, part.data(), uint16_t(plen), HS_NOMBX, uint16_t(result), id);
      m.SrcTsk = hsv.task;
      r = kv_write_app_mbx(hsv.task, hsv_cur.requester, hsv_cur.reply_mbx, &m);
    }
  }
  int err = r ? kv_get_errno(hsv.task) : 0;
  if (parts)
    kv_unlock(hsv.task);
  if (r)
    hsv_report(HSV_M_ERROR, 0, "ERR_WRITEMBX", {err});
  if (hsv.msgid_trace)
    hsv_tlog(0, "%s Send message id (%d, %d) %d\n", hsv_now(), int(id >> 16), int(id & 0xFFFF), r);
  return r ? -1 : 0;
}

}  // namespace

// A new request: nothing is built or answered yet (called by the dispatcher).
void hsv_reply_reset()
{
  g_block = false;
  g_result = 0;
  g_dbcode = 0;
  g_answered = false;
  g_answered_id = 0;
}

HS_WR* hsv_reply_begin(uint32_t data_size)
{
  if (!g_block)
    hsv_error_block(0, nullptr, hsv_cur.hdr.User1, 0);
  if (g_rbuf.size() < size_t(g_wr.len) + data_size) {
    g_rbuf.resize(size_t(g_wr.len) + data_size);
    g_wr.buf = g_rbuf.data();
    g_wr.size = uint32_t(g_rbuf.size());
  }
  return &g_wr;
}

int hsv_error_block(long dbcode, const char* text, int fnc, int result)
{
  result = write_block(g_rbuf, &g_wr, &dbcode, text, fnc, result, 0);
  g_block = true;
  g_result = result;
  g_dbcode = dbcode;
  return result;
}

int hsv_reply_result() { return g_result; }

int hsv_reply(uint32_t id)
{
  bool skip = id == 0 || hsv_cur.reply_mbx == HS_NOMBX || (g_answered && g_answered_id == id);
  if (g_answered && g_answered_id == id)
    g_answered = false;
  if (skip || g_wr.fail) {
    g_block = false;
    g_result = 0;
    return skip ? 0 : -1;
  }
  if (!g_block)
    hsv_error_block(0, nullptr, hsv_cur.hdr.User1, 0);
  int result = g_result;
  if (result == 0) {
    HS_RD r;
    hs_rd_init(&r, g_rbuf.data(), g_wr.len);
    HS_ERRINFO e;
    hs_get_errinfo(&r, &e);
    result = hs_rd_left(&r) > 0 ? HS_SUCCY : HS_SUCCN;
  }
  int sent = send_body(g_rbuf.data(), g_wr.len, result, id);
  show_error(result, g_dbcode, hsv_cur.hdr.User1);
  g_block = false;
  g_result = 0;
  g_dbcode = 0;
  return sent;
}

int hsv_error_reply(const MBXMSG* hdr, int result, long dbcode, const char* text)
{
  if (hsv_cur.reply_mbx == HS_NOMBX || !hdr)
    return 0;
  // One answer per request: a later failure of the same request (a reconnection that fails
  // twice) is not sent again.
  if (g_answered && g_answered_id == hdr->User2)
    return 0;
  HS_WR w;
  int res = write_block(g_ebuf, &w, &dbcode, text, hdr->User1, result, 0);
  g_answered = true;
  g_answered_id = hdr->User2;
  int sent = send_body(g_ebuf.data(), w.len, res, hdr->User2);
  show_error(res, dbcode, hdr->User1);
  return sent;
}

int hsv_report_error(int result, long dbcode, const char* text)
{
  int fnc = hsv_cur.hdr.User1;
  if (fnc == FNC_HS_EXEC)
    hsv_error_block(dbcode, text, fnc, result);
  else
    hsv_error_reply(&hsv_cur.hdr, result, dbcode, text);
  hsv_log_error(fnc, result, dbcode, text);
  return result;
}

void hsv_log_error(int fnc, int result, long dbcode, const char* text)
{
  if (result == HSDISABLED || hsv_text_logged(text) || !hsv_log_is_open())
    return;
  char line[320];
  std::snprintf(line, sizeof line, "ERROR: %4s(%d,%ld) %s", short_name(fnc), result, dbcode, text ? text : "");
  hsv_log(line);
}

int hsv_reply_db_error(SVSESS* db, HSOPEN* s, int fnc)
{
  // The first failure of the request is the answer, also when a commit or rollback after it
  // succeeded.
  int code = ora_reply_code();
  const char* text = db ? ora_error_text(db, code) : "Failed to connect to a database.";
  // A failure always answers a failure, also when the layer left no code.
  int result = hsv_error_block(code, text, fnc, code ? -1 : HSDBERROR);
  DBALIAS* a = s ? s->alias : nullptr;
  if (code && a && a->ini && hsv_ini_code_listed(a->ini->fatal, code < 0 ? -code : code))
    hsv_alias_fatal(a, code, text);
  else if (a && hs_db_cannot_now(code))
    hsv_alias_cannot_now(a, code, text);
  return result;
}
