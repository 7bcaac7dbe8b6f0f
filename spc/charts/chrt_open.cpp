// chrt_open.cpp: a chart's life on the graphics run-time's messages: opening a display (a new chart
// loaded, bound, attached to its database, given its plan, validated, registered and filled; or a
// suspended one reactivated), closing it (suspended or freed), and the release of its database.
#include <cstring>

#include "chrt_internal.h"
#include "kvbdefs.h"
#include "spcdisp.h"
#include "spcedit.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spctran.h"

namespace {

int failed(SPC_REC* c, SPC_REC** out) {
  chrt_close(c, 0);
  *out = nullptr;
  return -1;
}

void zero_axis(TASK_REC* t, TAG_REF* a, TAG_REF* b) {
  rtdb_put_dbl(t, a, 0, RTDB_BOTH, RTDB_OWN);
  rtdb_put_dbl(t, b, 0, RTDB_BOTH, RTDB_OWN);
}

}  // namespace

int chrt_open(SPC_REC** out, const GMSG_CHART* msg, uint32_t reply_mbx, uint16_t sender, TASK_REC* t) {
  if (!out || !msg || !t) return -1;
  char display[17], chart[17], qualifier[17];
  kvb_copy_n(display, sizeof display, msg->display, 16);
  kvb_copy_n(chart, sizeof chart, msg->chart, 16);
  kvb_copy_n(qualifier, sizeof qualifier, msg->qualifier, 16);
  SPC_REC* c = nullptr;
  if (chrt_find(&c, display, chart, qualifier) == 0) {
    *out = c;
    if (c->state != SPC_ST_DISABLED) return 0;
    spc_trace("Reactivating Suspended Chart ...", SPC_SEV_TEST);
    // The run-time that opens the display again receives its messages from now on.
    c->gmbx_reply = reply_mbx;
    c->gtask = sender;
    t->gtask = sender;
    chrt::set_state(c, SPC_ST_NOPLAN);
    if (chrt_setup_proc(c) != 0) return failed(c, out);
  } else {
    if (spc_rec_create(&spc_obj_list, &c) != 0) {
      spc_report(t, nullptr, spc_msg_fmt(15410, {"SPC Chart"}), SPC_SEV_ERROR);
      return -1;
    }
    *out = c;
    c->task = t;
    c->kind = SPC_KIND_CHART;
    std::memcpy(c->chart, chart, sizeof chart);
    std::memcpy(c->display, display, sizeof display);
    std::memcpy(c->qualifier, qualifier, sizeof qualifier);
    c->gmbx_reply = reply_mbx;
    c->gtask = sender;
    // Every graphics message goes into the latest opener's instance unless its chart says otherwise.
    t->gtask = sender;
    chrt::set_state(c, SPC_ST_FAILED);
    c->numsubg_def = msg->value;
    if (chrt_load(c) != 0 || chrt_setup_proc(c) != 0) return failed(c, out);
    chrt::set_state(c, SPC_ST_NOPLAN);
    // A definition that names no session or historian has no database to attach.
    if (chrt_check_def(c) != 0 || spc_db_attach(c) != 0) return failed(c, out);
  }
  rtdb_read_ref(t, &c->plan_tag);
  char plan[sizeof c->plan];
  std::memcpy(plan, c->plan, sizeof plan);
  c->plan[0] = '\0';
  if (chrt_load_plan(c, plan) != 0) return failed(c, out);
  if (chrt_validate(c) != 0) return failed(c, out);
  disp_reg(c);
  chrt_set_adhoc(c, c->adhoc);
  chrt::set_state(c, SPC_ST_ENABLED);
  return 0;
}

int chrt_close(SPC_REC* c, int keep) {
  if (!c) return -1;
  TASK_REC* t = c->task;
  if (t && t->dtp) kvdtp_remove_callbacks(t->dtp, nullptr, nullptr, reinterpret_cast<KVDTP_WORD>(c));
  disp_dereg(c);
  if (GINFO_REC* g = c->ginfo) {
    if (g->edit) edit_end(c, g, 0);
    if (g->autoset & GINFO_AUTO_Y) zero_axis(t, &g->ylow_tag, &g->yhigh_tag);
    if (g->autoset & GINFO_AUTO_HIST) zero_axis(t, &g->hlow_tag, &g->hhigh_tag);
    if (g->autoset & GINFO_AUTO_FREQ) zero_axis(t, &g->flow_tag, &g->fhigh_tag);
  }
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next) chrt_build_subgs(c, calc);
  tran_free(c->tran);
  c->tran = nullptr;
  chrt::set_state(c, SPC_ST_DISABLED);
  if (keep == 1) return 0;
  chrt_close_db(c);
  spc_rec_free(&spc_obj_list, c);
  return 0;
}

int chrt_close_db(SPC_REC* c) {
  if (!c) return -1;
  return c->db || c->gtbl ? spc_db_release(c) : 0;
}

void chrt_release(SPC_REC* c) {
  if (!c) return;
  disp_dereg(c);
  chrt_close_db(c);
}
