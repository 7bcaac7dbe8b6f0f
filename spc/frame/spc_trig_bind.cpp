// spc_trig_bind.cpp: the value, run-rule and suspension triggers of one calc tag set bound, as the
// application loader and the chart set-up need them. Handlers of one priority run in the order
// they are bound, which is the order below.
#include "spccalc.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctrig.h"

namespace {

constexpr int32_t VALUES = 30, RULES = 34, SUSPEND = 26;

struct Binding {
  uint32_t CALC_TAGS::*tag;
  KVDTP_FUNC func;
};

// An application's value tags; a chart has no points tag.
constexpr Binding APP_VALUES[] = {
    {&CALC_TAGS::constant, trig_change_cnst}, {&CALC_TAGS::centre, trig_change_center},
    {&CALC_TAGS::lcl, trig_change_lcl},       {&CALC_TAGS::ucl, trig_change_ucl},
    {&CALC_TAGS::lsl, trig_change_lsl},       {&CALC_TAGS::nominal, trig_change_nominal},
    {&CALC_TAGS::offset, trig_change_offset}, {&CALC_TAGS::points, trig_change_pnts},
    {&CALC_TAGS::scale, trig_change_scale},   {&CALC_TAGS::size, trig_change_calcsize},
    {&CALC_TAGS::usl, trig_change_usl},
};
constexpr Binding CHART_VALUES[] = {
    {&CALC_TAGS::constant, trig_change_cnst}, {&CALC_TAGS::centre, trig_change_center},
    {&CALC_TAGS::lcl, trig_change_lcl},       {&CALC_TAGS::ucl, trig_change_ucl},
    {&CALC_TAGS::nominal, trig_change_nominal}, {&CALC_TAGS::lsl, trig_change_lsl},
    {&CALC_TAGS::usl, trig_change_usl},       {&CALC_TAGS::offset, trig_change_offset},
    {&CALC_TAGS::scale, trig_change_scale},   {&CALC_TAGS::size, trig_change_calcsize},
};

template <size_t N>
void bind_values(SPC_REC* obj, CALC_TAGS* ts, const Binding (&list)[N]) {
  for (const Binding& b : list) Dtp_Insert2(obj, ts, &(ts->*b.tag), b.func, VALUES);
}

}  // namespace

void trig_bind_calc_tags(SPC_REC* obj, CALC_TAGS* ts) {
  if (!obj || !ts || !obj->task) return;
  if (obj->kind == SPC_KIND_CHART) {
    bind_values(obj, ts, CHART_VALUES);
    // Only a task that draws charts suspends their calculations.
    if (obj->task->procs & SPC_PROC_DISPLAY) Dtp_Insert2(obj, ts, &ts->suspend, trig_suspend_calc, SUSPEND);
  } else {
    bind_values(obj, ts, APP_VALUES);
  }
  for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) {
    Dtp_Insert3(obj, ts, rt, &rt->seq, trig_change_seq, RULES);
    Dtp_Insert3(obj, ts, rt, &rt->filter, trig_change_filter, RULES);
    Dtp_Insert3(obj, ts, rt, &rt->enable, trig_enable_rule, RULES);
  }
}
