// Records of application and plan definitions for the SPC tests, every tag unbound unless the
// test binds it (but for KIT_ACCEPT and KIT_VALUE, which a collecting application needs): an application on the plant's database (session SPCDB through the historian
// mailbox of spckit_db.h) with its collect, calc and monitor panel records, and a plan with its
// items, calculations and rules.
#pragma once

#include <string>

#include "spckit_db.h"

namespace spckit {

// The accept tag of every application and the value tag of every collect tag set, unless the test
// binds its own.
inline const uint32_t KIT_ACCEPT = tag(T_DIG, 15);
inline const uint32_t KIT_VALUE = tag(T_FLT, 13);

inline AppCfg app_def(const std::string& name, const std::string& loc, const std::string& subg,
                      const std::string& plan) {
  AppCfg a;
  SPCCT_APPDEF& h = a.hdr;
  for (uint32_t* t : {&h.loc_tag, &h.plan_tag, &h.subg_tag, &h.msg_tag, &h.disable_tag, &h.state_tag, &h.asmon_tag,
                      &h.exclude_tag, &h.accept_tag, &h.qty_tag, &h.cstat_tag, &h.ctrig_tag})
    *t = NOTAG;
  h.accept_tag = KIT_ACCEPT;
  h.db_mbx = HIST_MBX;
  h.def_qty = 1;
  set(h.def_loc, loc);
  set(h.def_plan, plan);
  set(h.def_subg, subg);
  set(h.name, name);
  set(h.session, SPC_ALIAS);
  return a;
}

inline SPCCT_COLLCTL coll_rec(int16_t kind, const std::string& name, const std::string& panel = "C1") {
  SPCCT_COLLCTL r = rec<SPCCT_COLLCTL>();
  r.name_tag = r.kind_tag = r.fails_tag = r.defects_tag = NOTAG;
  r.value_tag = KIT_VALUE;
  r.def_kind = kind;
  set(r.def_name, name);
  set(r.panel, panel);
  return r;
}

inline SPCCT_CALCCTL calc_rec(int16_t type, const std::string& name, const std::string& panel = "M1") {
  SPCCT_CALCCTL r = rec<SPCCT_CALCCTL>();
  for (uint32_t* t : {&r.type_tag, &r.dorc_tag, &r.scroll_tag, &r.count_tag, &r.calc_tag, &r.stat_tag, &r.limits_tag,
                      &r.computed_tag, &r.lcl_tag, &r.ucl_tag, &r.centre_tag, &r.viol_tag, &r.lsl_tag, &r.usl_tag,
                      &r.nominal_tag, &r.size_tag, &r.offset_tag, &r.scale_tag, &r.cnst_tag, &r.points_tag})
    *t = NOTAG;
  r.def_type = type;
  set(r.def_dorc, name);
  set(r.panel, panel);
  return r;
}

// An application with one collect tag set of BORE and one X-bar R calc tag set of it, its disable
// and state tags those given.
inline AppCfg bore_app(const std::string& name, const std::string& loc, const std::string& subg,
                       const std::string& plan, uint32_t disable, uint32_t state) {
  AppCfg a = app_def(name, loc, subg, plan);
  a.hdr.disable_tag = disable;
  a.hdr.state_tag = state;
  a.coll = {coll_rec(DORC_DIMN, "BORE")};
  a.calc = {calc_rec(CALC_XBARR, "BORE")};
  return a;
}

inline SPCCT_MNTRCTL mntr_rec(const std::string& rule, const std::string& panel = "M1") {
  SPCCT_MNTRCTL r = rec<SPCCT_MNTRCTL>();
  r.name_tag = r.seq_tag = r.filter_tag = r.enable_tag = r.viol_tag = r.scroll_tag = NOTAG;
  set(r.def_name, rule);
  set(r.panel, panel);
  return r;
}

inline SPCCT_ACCSAMP samp_rec() {
  SPCCT_ACCSAMP r = rec<SPCCT_ACCSAMP>();
  r.qty_tag = r.fails_tag = r.close_tag = r.result_tag = r.mode_tag = r.criteria_tag = r.size_tag = r.lot_tag = NOTAG;
  return r;
}

inline PlanCfg plan_def(const std::string& name) {
  PlanCfg p;
  p.hdr.criteria = -1;
  p.hdr.samp_size = 5;
  p.hdr.lot_size = 100;
  set(p.hdr.name, name);
  return p;
}

inline SPCCT_PLANITEM item(int16_t kind, const std::string& name, int32_t size, const std::string& lsl = "",
                           const std::string& usl = "") {
  SPCCT_PLANITEM r = rec<SPCCT_PLANITEM>();
  r.kind = kind;
  r.size = size;
  set(r.name, name);
  set(r.lsl, lsl);
  set(r.usl, usl);
  return r;
}

inline SPCCT_PLANCALC pcalc(int16_t type, const std::string& name, const std::string& size = "") {
  SPCCT_PLANCALC r = rec<SPCCT_PLANCALC>();
  r.type = type;
  r.scale = 1;
  r.points = 10;
  set(r.dorc, name);
  set(r.size, size);
  return r;
}

inline SPCCT_PLANRULE prule(int16_t type, const std::string& name, const std::string& rule, int16_t seq = 0) {
  SPCCT_PLANRULE r = rec<SPCCT_PLANRULE>();
  r.type = type;
  r.seq = seq;
  r.filter = 0;
  set(r.rule, rule);
  set(r.dorc, name);
  return r;
}

}  // namespace spckit
