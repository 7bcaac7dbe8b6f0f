// spc_pens.cpp: a chart's pen buffers and the pens messages that leave them: the working pens and
// the message buffer of a graph info, the chart's names at the head of every message, the
// batching of history sets into messages of up to pens_per_msg sets, the points form, and the
// axis set-up sent before the history.
#include <cstdlib>
#include <cstring>

#include "spccalc.h"
#include "spcchart.h"
#include "spcmsg.h"
#include "spcpens.h"
#include "spctask.h"

namespace {

constexpr size_t PEN_SIZE = sizeof(GMSG_PEN);
constexpr size_t HEAD_SIZE = sizeof(GMSG_PENS_HEAD);
// The most pens one set may have: a set must fit a message at least once.
constexpr int MAX_PENS = GMSG_PENS_LIMIT / int(PEN_SIZE);

size_t set_bytes(const GINFO_REC* g) { return PEN_SIZE * size_t(g->npens); }

GMSG_PENS_HEAD* head_of(uint8_t* msg) { return reinterpret_cast<GMSG_PENS_HEAD*>(msg); }

bool has_buffers(const GINFO_REC* g) { return g && g->pens_msg && g->pens; }

// A 16-character name of a message head: up to its terminator, the rest zero.
void put_name(char (&dst)[GMSG_NAME_LEN], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::memcpy(dst, src, strnlen(src, sizeof dst));
}

}  // namespace

int pens_alloc(GINFO_REC* g, int n) {
  if (!g) return -1;
  if (n < 0) n = 0;
  if (n > MAX_PENS) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16121, {n, MAX_PENS}), SPC_SEV_CODE);
    return -1;
  }
  // A set without pens still travels as a message of its own.
  const int32_t per_msg = n > 0 ? GMSG_PENS_LIMIT / int32_t(PEN_SIZE * size_t(n)) : 1;
  uint8_t* msg = static_cast<uint8_t*>(std::calloc(1, HEAD_SIZE + PEN_SIZE * size_t(n) * size_t(per_msg)));
  if (!msg) {
    spc_report(nullptr, nullptr, spc_msg_fmt(15410, {"Pens Message"}), SPC_SEV_CODE);
    return -1;
  }
  GMSG_PEN* pens = static_cast<GMSG_PEN*>(std::calloc(size_t(n > 0 ? n : 1), PEN_SIZE));
  if (!pens) {
    std::free(msg);
    spc_report(nullptr, nullptr, spc_msg_fmt(15410, {"Working Pen"}), SPC_SEV_CODE);
    return -1;
  }
  pens_free(g->pens_msg, g->pens);
  head_of(msg)->npens = n;
  g->pens_msg = msg;
  g->pens = pens;
  g->npens = n;
  g->pens_per_msg = per_msg;
  g->pens_batched = 0;
  return 0;
}

void pens_free(uint8_t* msg, GMSG_PEN* pens) {
  std::free(msg);
  std::free(pens);
}

void pens_clear(GMSG_PEN* pens, int n) {
  for (int i = 0; pens && i < n; i++) pens[i].attr = 0;
}

void pens_set_names(GINFO_REC* g, const char* display, const char* chart, const char* qualifier) {
  if (!g || !g->pens_msg) return;
  GMSG_PENS_HEAD* h = head_of(g->pens_msg);
  put_name(h->names[0], display);
  put_name(h->names[1], chart);
  put_name(h->names[2], qualifier);
}

int pens_send(SPC_REC* chart, GINFO_REC* g, int32_t code) {
  if (!has_buffers(g)) {
    pens_send_msg(chart, nullptr, code, 0);
    return 0;
  }
  uint8_t* msg = g->pens_msg;
  const bool history = code == GMSG_CODE_HISTORY;
  // Every other code first pushes out what is batched, so the sets keep their order.
  if ((g->pens_batched > 0 && !history) || (history && g->pens_batched >= g->pens_per_msg)) {
    pens_send_msg(chart, msg, g->pens_batched * 65536 + GMSG_CODE_HISTORY,
                  int32_t(HEAD_SIZE + set_bytes(g) * size_t(g->pens_batched)));
    g->pens_batched = 0;
  }
  if (history) {
    std::memcpy(msg + HEAD_SIZE + set_bytes(g) * size_t(g->pens_batched), g->pens, set_bytes(g));
    g->pens_batched++;
    return 0;
  }
  std::memcpy(msg + HEAD_SIZE, g->pens, set_bytes(g));
  pens_send_msg(chart, msg, code, int32_t(HEAD_SIZE + set_bytes(g)));
  return 0;
}

int pens_send_msg(SPC_REC* chart, void* body, int32_t code, int32_t len) {
  if (!chart || !chart->task) return -1;
  if (!body) {
    spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(16515, {"Graph Pens"}), SPC_SEV_CODE);
    return -1;
  }
  if (len < int32_t(offsetof(GMSG_PENS_HEAD, npens)) || uint32_t(len) > KV_MAXBODY) return -1;
  head_of(static_cast<uint8_t*>(body))->code = code;
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = body;
  m.size = m.len = uint16_t(len);
  m.SrcTag = chart->task->gmbx;
  m.Type = GMSG_PENS;
  m.SrcTsk = chart->task->task;
  // The graphics run-time may be gone or its mailbox full: the next redraw sends everything again.
  return chrt_send_gmsg(chart, &m) == 0 ? 0 : -1;
}

int pens_send_points(SPC_REC* chart, double points, int32_t code) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  if (!g || !g->pens_msg) return pens_send_msg(chart, nullptr, code, 0);
  GMSG_POINTS body;
  std::memset(&body, 0, sizeof body);
  std::memcpy(body.names, head_of(g->pens_msg)->names, sizeof body.names);
  body.points = points;
  return pens_send_msg(chart, &body, code, int32_t(sizeof body));
}

void pens_setup(SPC_REC* chart) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  if (!g || !g->calc) return;
  if (!has_buffers(g)) {
    pens_send_msg(chart, nullptr, GMSG_CODE_SETUP, 0);
    return;
  }
  double low = g->ylow, high = g->yhigh;
  bar_scale_axis(g->ymargin, &low, &high);
  const bool bar = ginfo_chart_class(g->calc->type) == GINFO_BAR;
  for (int i = 0; i < g->npens; i++) {
    GMSG_PEN& p = g->pens[i];
    p.high = high;
    p.low = low;
    p.number = i;
    p.end = GMSG_PEN_END;
    p.attr = 0;
    if (bar) pens_attr_bar(g->pens, i, chart->pens, g->dfreq, g->npens);
    else if (i == 1) p.attr = 0x80;
  }
  pens_send(chart, g, GMSG_CODE_SETUP);
}
