// chrt_load.cpp: loading a chart from its definition: the chart's tables of spcgraph (definition
// header and control chart records, then the optional tables 602 to 608) and its chart info of
// spcginfo read into a definition holder, which the chart then takes (chrt_take.cpp).
#include <string>

#include "chrt_internal.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

int def_error(SPC_REC* c, const std::string& why) {
  spc_report(c->task, &c->msg_tag, spc_msg_fmt(5301, {c->chart, why}), SPC_SEV_ERROR);
  return -1;
}

// The chart info of spcginfo into the holder (spcginfo closed in every case): 0, or -1 reported.
int read_ginfo(CHART_DEF* d, SPC_REC* c) {
  TASK_REC* t = c->task;
  KVCM_FILE h{};
  if (cfg_open(CFG_SRC_CT, &h, "spcginfo", t) < 0) {
    spc_report(t, &c->msg_tag, spc_msg_fmt(7141, {c->chart}), SPC_SEV_WARN);
    return -1;
  }
  d->ginfo = static_cast<SPCCT_GINFO*>(spc_zalloc(sizeof(SPCCT_GINFO)));
  int rc = 0;
  if (!d->ginfo) {
    spc_report(t, &c->msg_tag, spc_msg_fmt(15410, {"Graphics Chart Info"}), SPC_SEV_WARN);
    rc = -1;
  } else if (cfg_find_ginfo_hdr(CFG_SRC_CT, &h, 650, c->chart, c->display) != 0 ||
             cfg_read_hdr(CFG_SRC_CT, &h, d->ginfo, int(sizeof(SPCCT_GINFO))) != 0) {
    spc_report(t, &c->msg_tag, spc_msg_fmt(3212, {c->chart}), SPC_SEV_WARN);
    rc = -1;
  }
  cfg_close(CFG_SRC_CT, &h, t);
  return rc;
}

}  // namespace

int chrt_read_panels(CHART_DEF* d, SPC_REC* c, KVCM_FILE* f) {
  if (!d || !c || !f) return -1;
  if (cfg_find_chart_hdr(CFG_SRC_CT, f, 600, c->chart, c->display) != 0) return def_error(c, spc_msg_text(13003));
  if (cfg_read_hdr(CFG_SRC_CT, f, &d->hdr, int(sizeof d->hdr)) != 0) return def_error(c, "Chart Definition Panel");
  if (cfg_read_recs(CFG_SRC_CT, f, 600, &d->cctl) != 0) return def_error(c, "Control Chart Panel");
  // The other tables are optional: one the chart has none of is skipped.
  const struct {
    int id;
    void* head;
    const char* label;
  } tables[] = {{602, &d->curs, "Chart Cursor Control Panel"}, {603, &d->data, "Raw Data Control Panel"},
                {604, &d->caux, "Aux Data Control Panel"},     {605, &d->bar, "Bar Chart Control Panel"},
                {606, &d->cinfo, "Chart Info Panel"},          {607, &d->ccalc, "Calc Control Panel"},
                {608, &d->style, "Chart Style Panel"}};
  for (const auto& tb : tables) {
    if (cfg_find_chart_hdr(CFG_SRC_CT, f, tb.id, c->chart, c->display) != 0) continue;
    if (cfg_read_recs(CFG_SRC_CT, f, tb.id, tb.head) != 0) return def_error(c, tb.label);
  }
  return 0;
}

int chrt_load(SPC_REC* c) {
  if (!c || !c->task) return -1;
  TASK_REC* t = c->task;
  KVCM_FILE h{};
  int defs = cfg_open(CFG_SRC_CT, &h, "spcgraph", t);
  if (defs <= 0) {
    if (defs == 0) cfg_close(CFG_SRC_CT, &h, t);
    spc_report(t, &c->msg_tag, spc_msg_text(1005), SPC_SEV_FATAL);
    return -1;
  }
  CHART_DEF* d = nullptr;
  int rc = 0;
  if (cfg_new_chartdef(&d) != 0) rc = def_error(c, "Allocation");
  else if (chrt_read_panels(d, c, &h) != 0 || read_ginfo(d, c) != 0) rc = -1;
  else if (chrt_take_def(d, c) != 0) rc = def_error(c, "Load Error");
  if (d) cfg_free_chartdef(d);
  if (cfg_close(CFG_SRC_CT, &h, t) != 0) spc_report(t, &c->msg_tag, spc_msg_fmt(7130, {"SPC Chart"}), SPC_SEV_WARN);
  return rc;
}
