// ipcpeer_calcs.cpp: the IPC peer's look at one calculation of a chart, as the value, run-rule
// and suspension triggers leave it (ipcpeer_calcs.h).
//   calc CHART TYPE [NAME]   "= suspend=S pending=P size=N points=N lcl=.. ucl=.. centre=.. lsl=..
//                            usl=.. nominal=.. cnst=.. offset=.. scale=.. limits=FLAGS
//                            rules=NAME/enable/seq/filter,... saved=NAME/enable/seq/filter,...
//                            own=LCL/UCL/CENTRE,..." (own: the limits each point holding data
//                            keeps, newest first)
#include "ipcpeer_calcs.h"

#include <cstdio>

#include "ipcpeer_charts.h"
#include "spccalc.h"
#include "spcrule.h"

namespace {

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

std::string rules(const RULE_REC* r) {
  std::string s;
  for (; r; r = r->next)
    s += std::string(s.empty() ? "" : ",") + r->name + "/" + std::to_string(r->enable) + "/" + std::to_string(r->seq) +
         "/" + std::to_string(r->filter);
  return s;
}

std::string calc_state(const CALC_REC* c) {
  std::string s = "suspend=" + std::to_string(c->suspend) + " pending=" + std::to_string(c->pending) +
                  " size=" + std::to_string(c->size) + " points=" + std::to_string(c->points) + " lcl=" + num(c->lcl) +
                  " ucl=" + num(c->ucl) + " centre=" + num(c->centre) + " lsl=" + num(c->lsl) + " usl=" + num(c->usl) +
                  " nominal=" + num(c->nominal) + " cnst=" + num(c->constant) + " offset=" + num(c->offset) +
                  " scale=" + num(c->scale) + " limits=" + std::to_string(c->limit_flags) +
                  " rules=" + rules(c->rules) + " saved=" + rules(c->saved_rules) + " own=";
  bool first = true;
  for (const SUBG_CALC* sc = c->subgs; sc; sc = sc->next) {
    if (sc->first_tran <= 0) continue;
    s += std::string(first ? "" : ",") + num(sc->lcl) + "/" + num(sc->ucl) + "/" + num(sc->centre);
    first = false;
  }
  return s;
}

}  // namespace

bool calc_command(const std::string& cmd, std::istringstream& in, std::string* answer) {
  if (cmd != "calc") return false;
  std::string chart, name;
  int type = 0;
  in >> chart >> type >> name;
  SPC_REC* c = peer_chart(chart);
  CALC_REC* calc = c ? peer_calc(c, type, name) : nullptr;
  *answer = !c ? "no such chart" : !calc ? "no such calculation" : calc_state(calc);
  return true;
}
