// spc_plan.cpp: reading a plan from spcplan and loading it into an SPC object.
#include <string>

#include "spcmsg.h"
#include "spcplan.h"
#include "spctask.h"

namespace {

// Common failure exit of plan_read: frees the plan if one was allocated, closes the file only if
// it was opened, and returns -1 for the caller to pass on.
int refuse(KVCM_FILE* h, TASK_REC* t, bool open, PLAN_REC* p, const std::string& name, const uint32_t* tag,
           const char* why) {
  spc_report(t, tag, spc_msg_fmt(7103, {name, why}), SPC_SEV_WARN);
  if (p) cfg_free_plan(p);
  if (open) cfg_close(CFG_SRC_CT, h, t);
  return -1;
}

}  // namespace

// On success the caller owns the plan and must release it with cfg_free_plan; once the arguments
// pass, every failure leaves *out null.
int plan_read(PLAN_REC** out, TASK_REC* t, const char* plan_name, const uint32_t* tag) {
  if (!out || !t || !plan_name) return -1;
  *out = nullptr;
  const std::string name = plan_name;
  KVCM_FILE h{};
  if (cfg_open(CFG_SRC_CT, &h, "spcplan", t) < 0) return refuse(&h, t, false, nullptr, name, tag, "No Cfg");
  PLAN_REC* p = nullptr;
  if (cfg_new_plan(&p) != 0) return refuse(&h, t, true, nullptr, name, tag, "Allocation");
  if (cfg_find_hdr(CFG_SRC_CT, &h, 200, name.c_str()) != 0) return refuse(&h, t, true, p, name, tag, "No Cfg");
  if (cfg_read_hdr(CFG_SRC_CT, &h, &p->hdr, int(sizeof p->hdr)) != 0)
    return refuse(&h, t, true, p, name, tag, "Read Hdr");
  if (cfg_read_recs(CFG_SRC_CT, &h, 200, &p->items) != 0)
    return refuse(&h, t, true, p, name, tag, "Read Collect Control");
  // Calculations and rules are optional: a plan without a 202 or 203 header skips that read, but a
  // header whose records cannot be read refuses the plan.
  if (cfg_get_hdr(CFG_SRC_CT, &h, 202, name.c_str()) == 0 && cfg_read_recs(CFG_SRC_CT, &h, 202, &p->calcs) != 0)
    return refuse(&h, t, true, p, name, tag, "Read Calc Control");
  if (cfg_get_hdr(CFG_SRC_CT, &h, 203, name.c_str()) == 0 && cfg_read_recs(CFG_SRC_CT, &h, 203, &p->rules) != 0)
    return refuse(&h, t, true, p, name, tag, "Read Mntr Control");
  // A failed close is only reported, since the plan is already complete in memory.
  if (cfg_close(CFG_SRC_CT, &h, t) != 0)
    spc_report(t, tag, spc_msg_fmt(5404, {std::string(spc_msg_text(16510))}), SPC_SEV_ERROR);
  *out = p;
  return 0;
}

int plan_load(SPC_REC* obj, const char* plan_name, int mode) {
  if (!obj || !obj->task || !plan_name) return -1;
  TASK_REC* t = obj->task;
  // The name may be the object's own plan text, which the plan tag's write below replaces.
  const std::string name = plan_name;
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3204, {name}), SPC_SEV_INFO);
  PLAN_REC* p = nullptr;
  int r = plan_read(&p, t, name.c_str(), &obj->msg_tag);
  // Mode 1 applies the plan to a chart, any other value to an application.
  if (r == 0) r = mode == 1 ? plan_apply_chart(obj, p) : plan_apply_app(obj, p);
  // Freed whether or not it was applied, so the object must not keep pointers into it.
  if (p) cfg_free_plan(p);
  // Leaves before the plan tag is written, so a refused plan's name does not appear there.
  if (r != 0) return -1;
  rtdb_put_text(t, &obj->plan_tag, name.c_str(), RTDB_BOTH, RTDB_OWN);
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3205, {name}), SPC_SEV_INFO);
  return 0;
}
