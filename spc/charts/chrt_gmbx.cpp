// chrt_gmbx.cpp: the graph task's side of the graphics run-time's messages: the handler of the
// graphics mailbox (OPEN, CLOSE and PAN of chart displays), the look-up of a chart by its names,
// the request for the open chart displays, and the sending of a chart's messages to the graphics
// run-time that opened it.
#include <strings.h>

#include <cstring>

#include "kvbdefs.h"
#include "kvdom.h"
#include "spcchart.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spctrig.h"

namespace {

constexpr int NAME_MAX_LEN = 16;

const char* type_word(int32_t type) {
  switch (type) {
    case GMSG_OPEN: return "OPEN";
    case GMSG_CLOSE: return "CLOSE";
    case GMSG_PAN: return "PAN";
    default: return "UNKNOWN";
  }
}

bool same_name(const char* a, const char* b) { return strncasecmp(a, b, NAME_MAX_LEN) == 0; }

// One message of the graphics run-time; a message for a chart that does not exist is dropped
// unless it opens one.
void serve(TASK_REC* t, const MBXMSG& m, const GMSG_CHART& body) {
  char display[17], chart[17], qualifier[17];
  kvb_copy_n(display, sizeof display, body.display, NAME_MAX_LEN);
  kvb_copy_n(chart, sizeof chart, body.chart, NAME_MAX_LEN);
  kvb_copy_n(qualifier, sizeof qualifier, body.qualifier, NAME_MAX_LEN);
  if (spc_trace_level >= SPC_SEV_TEST)
    spc_trace(spc_text_fmt("Graphics Message (%d): %s %s,%s,%s",
                           {body.type, type_word(body.type), chart, display, qualifier}),
              SPC_SEV_TEST);
  SPC_REC* c = nullptr;
  if (chrt_find(&c, display, chart, qualifier) != 0 && body.type != GMSG_OPEN) return;
  switch (body.type) {
    case GMSG_OPEN: chrt_open(&c, &body, m.SrcTag, uint16_t(m.SrcTsk), t); break;
    case GMSG_CLOSE: chrt_close(c, 1); break;
    case GMSG_PAN:
      // A suspended chart follows nothing and shows nothing: there is nothing to pan.
      if ((c->state == SPC_ST_ENABLED || c->state == SPC_ST_HELD) && body.value != c->coffset) chrt_pan(c, body.value);
      break;
    default: spc_trace("Unknown message type ignored", SPC_SEV_TEST); break;
  }
}

}  // namespace

int chrt_find(SPC_REC** out, const char* display, const char* chart, const char* qualifier) {
  if (!display || !chart || !qualifier) return -1;
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    if (o->kind == SPC_KIND_CHART && same_name(o->display, display) && same_name(o->chart, chart) &&
        same_name(o->qualifier, qualifier)) {
      if (out) *out = o;
      return 0;
    }
  return -1;
}

void chrt_grph_mbx(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  KVDTP_WORD* w = trig_words(nwords, words, 1, "chrt_grph_mbx");
  TASK_REC* t = w ? reinterpret_cast<TASK_REC*>(w[0]) : nullptr;
  if (!t || !elem) return;
  const uint32_t mbx = elem->tag;
  uint16_t count = 0;
  if (kv_count_mbx(t->task, mbx, &count) != 0) return;
  for (uint16_t i = 0; i < count; i++) {
    GMSG_CHART body;
    std::memset(&body, 0, sizeof body);
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = &body;
    m.size = sizeof body;
    if (kv_read_mbx(t->task, mbx, &m, 0) != 0) {
      if (kv_get_errno(t->task) != KV_E_MSGSIZE) {
        spc_report(t, nullptr, "Error Reading Graphics MBX", SPC_SEV_CODE);
        return;
      }
      // A message larger than any graphics message would block the mailbox: it is taken unread.
      MBXMSG h;
      std::memset(&h, 0, sizeof h);
      kv_read_mbx(t->task, mbx, &h, 0);
      spc_trace(spc_text_fmt("Graphics message of %d bytes ignored", {int(m.len)}), SPC_SEV_CODE);
      continue;
    }
    if (m.len != sizeof body) {
      spc_trace(spc_text_fmt("Graphics message of %d bytes ignored", {int(m.len)}), SPC_SEV_CODE);
      continue;
    }
    serve(t, m, body);
  }
}

void chrt_request_open(TASK_REC* t, const uint32_t* gmbx) {
  if (!t || !gmbx) return;
  rtdb_drain_mbx(t, gmbx);
  uint32_t req = DOM_UNRESOLVED;
  const uint32_t obj = GMSG_REQUEST_OBJ;
  if (dom_get_globals(&req, 1, &obj) != 1 || dom_unresolved(req)) return;
  spc_trace("Requesting Open Charts", SPC_SEV_TEST);
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.SrcTag = *gmbx;
  m.Type = GMSG_OPEN_CHARTS;
  m.SrcTsk = t->task;
  if (kv_write_mbx(t->task, req, &m) != 0) spc_trace("Request for Open Charts Failed", SPC_SEV_ERROR);
}

int chrt_send_gmsg(SPC_REC* chart, const MBXMSG* msg) {
  if (!chart || !chart->task || !msg || !rtdb_bound(chart->gmbx_reply)) return -1;
  // Into the instance of the graphics run-time that opened this chart: each run-time gets the
  // messages of its own charts.
  return kv_write_app_mbx(chart->task->task, int16_t(chart->gtask), chart->gmbx_reply, msg);
}
