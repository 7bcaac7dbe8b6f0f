// ipcpeer_charts.cpp: the chart commands of the IPC peer (ipcpeer_charts.h).
//   charts                        "= CHART/state/adhoc/numsubg/last transaction ..." of the charts
//   chart CHART                   "= state=S adhoc=A numsubg=N last=L offset=O zoom=Z range=START..END
//                                 lock=K override=P plan=PLAN ids=LOC/SUB gtask=T auto=BITS calcs=TYPE:name:
//                                 instance:dorc id:flags:subgroups:size,... shown=TYPE:name" (shown: the
//                                 calculation the chart shows, "-" none)
//   points CHART TYPE [NAME]      the subgroup calculations of that calculation, newest first:
//                                 "= N first-last:qty:value:run:hist:violated rules ..." (only those
//                                 holding data; N all of them)
//   limits CHART TYPE             "= lcl ucl centre" of the calculation
//   tran CHART ID                 "= <dimension values> <characteristic values>" of the transaction
//                                 in the chart's instance, or "= none"
//   freeze CHART / unfreeze CHART the freeze flag set and the chart frozen / unfrozen with reload
//   numsubg CHART N               chrt_change_numsubg
//   time CHART END START          chrt_change_time ("-" an empty text, "_" a blank), then frozen and reloaded:
//                                 "= <result> <start id> <end id> [end text] [start text]"
//   adhoc CHART F                 chrt_set_adhoc
//   uptodate CHART                chrt_up_to_date
//   reload CHART                  chrt_reload
//   gsend CHART TYPE              one header-only message of that type to the chart's graphics
//                                 run-time (chrt_send_gmsg)
//   skip CHART N [KIND]           the next N data records (of that kind) of the chart's registration
//                                 are dropped
//   inject CHART HEX              the bytes as the body of a data record of the chart's registration
#include "ipcpeer_charts.h"
#include "ipcpeer_bars.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "spccalc.h"
#include "spcchart.h"
#include "spcipc.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spctran.h"

namespace {

struct Skip {
  int count = 0;
  int kind = -1;  // -1: any kind
};
std::map<const SPC_REC*, Skip> g_skip;

SPC_REC* chart_named(const std::string& name) {
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    if (o->kind == SPC_KIND_CHART && strcasecmp(o->chart, name.c_str()) == 0) return o;
  return nullptr;
}

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

CALC_REC* calc_of(SPC_REC* c, int type, const std::string& name) {
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next)
    if (calc->type == type && (name.empty() || name == calc->name)) return calc;
  return nullptr;
}

std::string violated(const SUBG_CALC* s) {
  std::string v;
  for (const RULE_HIST_REC* h = s->rule_hist; h; h = h->next)
    if (h->violation == 1) v += (v.empty() ? "" : "+") + std::to_string(h->rule_id);
  return v.empty() ? "-" : v;
}

std::string chart_state(const SPC_REC* c) {
  std::string s = "state=" + std::to_string(c->state) + " adhoc=" + std::to_string(c->adhoc) +
                  " numsubg=" + std::to_string(c->numsubg) + " last=" + std::to_string(c->last_tran) +
                  " offset=" + std::to_string(c->coffset) + " zoom=" + std::to_string(c->zoom) +
                  " range=" + std::to_string(c->tstart_id) + ".." + std::to_string(c->tend_id) +
                  " lock=" + std::to_string(c->key_lock) + " override=" + std::to_string(c->plan_override) +
                  " plan=" + c->plan + " ids=" + std::to_string(c->loc_id_used) + "/" + std::to_string(c->subg_id) +
                  " gtask=" + std::to_string(c->gtask) +
                  " auto=" + std::to_string(c->ginfo ? c->ginfo->autoset : -1) + " calcs=";
  for (const CALC_REC* calc = c->calcs; calc; calc = calc->next)
    s += std::to_string(calc->type) + ":" + calc->name + ":" + std::to_string(calc->inst_id) + ":" +
         std::to_string(calc->dorc_id) + ":" + std::to_string(calc->flags) + ":" +
         std::to_string(subg_count(calc->subgs)) + ":" + std::to_string(calc->size) + (calc->next ? "," : "");
  const CALC_REC* shown = c->ginfo ? c->ginfo->calc : nullptr;
  s += " shown=" + (shown ? std::to_string(shown->type) + ":" + shown->name : std::string("-"));
  return s;
}

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string text_arg(const std::string& s) {
  if (s == "-") return "";
  std::string t = s;
  for (char& ch : t)
    if (ch == '_') ch = ' ';
  return t;
}

}  // namespace

void chart_record(uint16_t type, uint16_t kind, const void* body, uint16_t len, uintptr_t arg) {
  const SPC_REC* c = reinterpret_cast<const SPC_REC*>(arg);
  auto it = g_skip.find(c);
  if (type == IPC_REGDATA && it != g_skip.end() && it->second.count > 0 && body && len >= 2) {
    int16_t kind = 0;
    std::memcpy(&kind, body, sizeof kind);
    if (it->second.kind < 0 || it->second.kind == kind) {
      it->second.count--;
      return;
    }
  }
  chrt_reg_callback(type, kind, body, len, arg);
}

bool chart_command(TASK_REC* t, const std::string& cmd, std::istringstream& in, std::string* answer) {
  if (bar_command(t, cmd, in, answer)) return true;
  if (cmd == "charts") {
    std::string s;
    for (SPC_REC* o = spc_obj_list; o; o = o->next)
      if (o->kind == SPC_KIND_CHART)
        s += (s.empty() ? "" : " ") + std::string(o->chart) + "/" + std::to_string(o->state) + "/" +
             std::to_string(o->adhoc) + "/" + std::to_string(o->numsubg) + "/" + std::to_string(o->last_tran);
    *answer = s;
    return true;
  }
  static const char* const kCommands[] = {"chart",  "points",   "limits", "tran",   "freeze", "unfreeze", "numsubg",
                                          "time",   "adhoc",    "uptodate", "reload", "gsend", "skip", "inject"};
  bool known = false;
  for (const char* k : kCommands) known = known || cmd == k;
  if (!known) return false;
  std::string name;
  in >> name;
  SPC_REC* c = chart_named(name);
  if (!c) {
    *answer = "no such chart";
    return true;
  }
  if (cmd == "chart") {
    *answer = chart_state(c);
  } else if (cmd == "points" || cmd == "limits") {
    int type = 0;
    std::string cname;
    in >> type >> cname;
    CALC_REC* calc = calc_of(c, type, cname);
    if (!calc) {
      *answer = "no such calculation";
    } else if (cmd == "limits") {
      *answer = num(calc->lcl) + " " + num(calc->ucl) + " " + num(calc->centre);
    } else {
      std::string s = std::to_string(subg_count(calc->subgs));
      for (const SUBG_CALC* sc = calc->subgs; sc; sc = sc->next)
        if (sc->first_tran > 0)
          s += " " + std::to_string(sc->first_tran) + "-" + std::to_string(sc->last_tran) + ":" +
               std::to_string(sc->qty) + ":" + num(sc->value) + ":" + std::to_string(sc->run) + ":" +
               std::to_string(sc->hist_id) + ":" + violated(sc);
      *answer = s;
    }
  } else if (cmd == "tran") {
    long id = 0;
    in >> id;
    TRAN_REC* tr = c->tinst ? tmgr_find_tran4id(c->tinst, int32_t(id), 0) : nullptr;
    *answer = tr ? std::to_string(tran_count_values(tr, TRAN_KIND_DIMN, 0)) + " " +
                       std::to_string(tran_count_values(tr, TRAN_KIND_CHAR, 0))
                 : "none";
  } else if (cmd == "freeze") {
    c->zoom = 1;
    chrt_freeze(c, 0);
    *answer = std::to_string(c->state);
  } else if (cmd == "unfreeze") {
    chrt_unfreeze(c, 1, 1);
    *answer = std::to_string(c->state);
  } else if (cmd == "numsubg") {
    long n = 0;
    in >> n;
    chrt_change_numsubg(c, int32_t(n));
    *answer = std::to_string(c->numsubg);
  } else if (cmd == "time") {
    std::string e, s;
    in >> e >> s;
    char end[CHRT_TIME_TEXT] = "", start[CHRT_TIME_TEXT] = "";
    std::snprintf(end, sizeof end, "%s", text_arg(e).c_str());
    std::snprintf(start, sizeof start, "%s", text_arg(s).c_str());
    int rc = chrt_change_time(c, end, start);
    chrt_freeze(c, 0);
    chrt_reload(c);
    *answer = std::to_string(rc) + " " + std::to_string(c->tstart_id) + " " + std::to_string(c->tend_id) + " [" + end +
              "] [" + start + "]";
  } else if (cmd == "adhoc") {
    int f = 0;
    in >> f;
    *answer = std::to_string(chrt_set_adhoc(c, int16_t(f)));
  } else if (cmd == "uptodate") {
    *answer = std::to_string(chrt_up_to_date(c));
  } else if (cmd == "reload") {
    *answer = std::to_string(chrt_reload(c));
  } else if (cmd == "gsend") {
    unsigned type = 0;
    in >> type;
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.Type = uint16_t(type);
    m.SrcTag = t->gmbx;
    *answer = std::to_string(chrt_send_gmsg(c, &m));
  } else if (cmd == "skip") {
    Skip k;
    in >> k.count;
    if (!(in >> k.kind)) k.kind = -1;
    g_skip[c] = k;
    *answer = "0";
  } else {
    std::string h;
    in >> h;
    std::vector<uint8_t> b = hex(h);
    chrt_reg_callback(IPC_REGDATA, 1, b.empty() ? nullptr : b.data(), uint16_t(b.size()), reinterpret_cast<uintptr_t>(c));
    *answer = chart_state(c);
  }
  return true;
}

SPC_REC* peer_chart(const std::string& name) { return chart_named(name); }
CALC_REC* peer_calc(SPC_REC* chart, int type, const std::string& name) { return calc_of(chart, type, name); }
