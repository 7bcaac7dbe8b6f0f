// spcb_config.cpp: what the bench feeds and how the SPC task is configured for it: the values of
// the samples, the two applications with their plans (written with the SPC test kit's records and
// ctgen), the two charts of display DISP and their graph info, and the global objects.
#include "bench_spc.h"

namespace spcb {

namespace {

// A reproducible number in [-1, 1) for k and a salt (an integer hash).
double unit(long k, uint32_t salt) {
  uint32_t x = uint32_t(k) * 0x9E3779B1u + salt * 0x85EBCA77u;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x / 4294967296.0 * 2.0 - 1.0;
}

// The mean of three draws: a spread of sigma 1/3 around 0, within [-1, 1).
double spread(long k, uint32_t salt) { return (unit(3 * k, salt) + unit(3 * k + 1, salt) + unit(3 * k + 2, salt)) / 3; }

const char* const BUILTIN_RULES[] = {"3SIGMA", "2OF3", "4OF5", "8CONS", "TREND"};

PlanCfg road_plan() {
  PlanCfg p = plan_def("PR");
  p.items = {item(DORC_DIMN, "BORE", SIZE, "9.99", "10.01"), item(DORC_DIMN, "LENGTH", 1),
             item(DORC_DIMN, "WIDTH", SIZE), item(DORC_CHAR, "SCRATCH", SIZE)};
  SPCCT_PLANCALC x = pcalc(CALC_XBARR, "BORE");
  set(x.lcl, XLCL);
  set(x.ucl, XUCL);
  set(x.centre, XCEN);
  x.points = 25;
  SPCCT_PLANCALC i = pcalc(CALC_INDIV, "LENGTH");
  set(i.lcl, "49.997");
  set(i.ucl, "50.003");
  set(i.centre, "50.0");
  i.points = 25;
  p.calcs = {x, pcalc(CALC_RANGE, "BORE"), i, pcalc(CALC_XBARS, "WIDTH"), pcalc(CALC_P, "SCRATCH")};
  for (const char* rule : BUILTIN_RULES) {
    p.rules.push_back(prule(CALC_XBARR, "BORE", rule));
    p.rules.push_back(prule(CALC_INDIV, "LENGTH", rule));
  }
  return p;
}

AppCfg road_app() {
  AppCfg a = app_def("ROAD", "ROAD1", "S1", "PR");
  set(a.hdr.session, ROAD_ALIAS);
  a.hdr.state_tag = R_STATE;
  a.hdr.disable_tag = R_DISABLE;
  a.hdr.cstat_tag = R_CSTAT;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE"), length = coll_rec(DORC_DIMN, "LENGTH"),
                width = coll_rec(DORC_DIMN, "WIDTH"), scratch = coll_rec(DORC_CHAR, "SCRATCH");
  bore.value_tag = R_BORE;
  length.value_tag = R_LENGTH;
  width.value_tag = R_WIDTH;
  scratch.value_tag = NOTAG;
  scratch.fails_tag = R_FAILS;
  scratch.defects_tag = R_DEFECTS;
  a.coll = {bore, length, width, scratch};
  a.calc = {calc_rec(CALC_XBARR, "BORE", "M1"), calc_rec(CALC_RANGE, "BORE", "M2"), calc_rec(CALC_INDIV, "LENGTH", "M3"),
            calc_rec(CALC_XBARS, "WIDTH", "M4"), calc_rec(CALC_P, "SCRATCH", "M5")};
  return a;
}

// The limits are computed over `points` stored subgroups.
PlanCfg load_plan(int points) {
  PlanCfg p = plan_def("PL");
  p.items = {item(DORC_DIMN, "BORE", SIZE, "9.99", "10.01")};
  SPCCT_PLANCALC x = pcalc(CALC_XBARR, "BORE"), r = pcalc(CALC_RANGE, "BORE");
  set(x.lcl, XLCL);
  set(x.ucl, XUCL);
  set(x.centre, XCEN);
  x.points = points;
  r.points = points;
  p.calcs = {x, r};
  for (const char* rule : BUILTIN_RULES) p.rules.push_back(prule(CALC_XBARR, "BORE", rule));
  return p;
}

AppCfg load_app() {
  AppCfg a = app_def("LOAD", "LINE1", "SHIFT_A", "PL");
  a.hdr.state_tag = L_STATE;
  a.hdr.disable_tag = L_DISABLE;
  a.hdr.accept_tag = L_ACCEPT;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE");
  bore.value_tag = L_BORE;
  a.coll = {bore};
  SPCCT_CALCCTL x = calc_rec(CALC_XBARR, "BORE", "M1"), r = calc_rec(CALC_RANGE, "BORE", "M2");
  x.limits_tag = r.limits_tag = L_LIMITS;
  x.computed_tag = L_XDONE;
  r.computed_tag = L_RDONE;
  x.lcl_tag = L_XLCL;
  x.ucl_tag = L_XUCL;
  x.centre_tag = L_XCEN;
  a.calc = {x, r};
  return a;
}

SPCCT_CCALCCTL no_calc_tags() {
  SPCCT_CCALCCTL r = rec<SPCCT_CCALCCTL>();
  for (uint32_t* t : {&r.suspend_tag, &r.size_tag, &r.limits_tag, &r.lcl_tag, &r.ucl_tag, &r.centre_tag, &r.lsl_tag,
                      &r.usl_tag, &r.nominal_tag, &r.offset_tag, &r.scale_tag, &r.cnst_tag, &r.rscroll_tag,
                      &r.rname_tag, &r.renable_tag, &r.rseq_tag, &r.rfilter_tag})
    *t = NOTAG;
  return r;
}

}  // namespace

double bore_at(long k) { return 10.0 + 0.003 * spread(k, 1) + ((k / SIZE) % 97 == 50 ? 0.004 : 0.0); }
double length_at(long k) { return 50.0 + 0.003 * spread(k, 2); }
double width_at(long k) { return 20.0 + 0.003 * spread(k, 3); }
int fails_at(long k) { return k % 4 == 1 ? 1 : 0; }

// The SPC configuration files and the global objects of D1, before Rowvault and the tasks start.
void write_config(Plant& p, int subgroups) {
  p.write_globals("D1", spc_globals(), {{10u, HIST_MBX}, {11u, tag(T_ANA, 15)}, {42u, REQUEST_MBX}, {41u, REPLY_MBX}});
  p.write_spc(spcplan({road_plan(), load_plan(subgroups)}), "spcplan");
  p.write_spc(spcapp({road_app(), load_app()}), "spcapp", "D1");
  ChartCfg small = chartplant::chart_def("HISTS", "PL"), large = chartplant::chart_def("HISTL", "PL");
  ChartCfg adhoc = chartplant::chart_def("ADHOC", "PL", 1);
  SPCCT_CCALCCTL a = no_calc_tags();
  a.limits_tag = A_LIMITS;
  a.lcl_tag = A_LCL;
  a.ucl_tag = A_UCL;
  a.centre_tag = A_CEN;
  adhoc.ccalc = {a};
  p.write_spc(spcgraph({small, large, adhoc}), "spcgraph", "D1");
  p.write_spc(spcginfo({chartplant::ginfo_def("HISTS"), chartplant::ginfo_def("HISTL"), chartplant::ginfo_def("ADHOC")}),
              "spcginfo", "D1");
}

}  // namespace spcb
