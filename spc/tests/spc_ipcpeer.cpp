// spc_ipcpeer: an SPC task for the tests of the registration protocol, until the applications
// and charts exist that use it. It registers as the data task (-T DATA) or a graph task (-T
// GRAPH), runs the task's real set-up on command, and then serves its trigger context while it
// takes commands on standard input, one per line. Every command is answered by one line "= ...";
// what happens meanwhile (a registration's callback, an open callback) is a line "EV ...".
//
// Commands:
//   setup                         Dtp_Create: "= <result>"
//   auto 0|1                      close every dispatch with spc_commit_pass (default 0)
//   pass                          spc_commit_pass: "= <result>"
//   destroy                       Dtp_Destroy
//   obj NAME app|chart SESSION LOC SUBG   an SPC object ("-" for an empty text)
//   set NAME loc|subg|session TEXT
//   rcvmbx TYPE ELEM              the task's receive mailbox (the historian's replies) without the set-up
//   db NAME TYPE ELEM             attach the object's session to the historian mailbox TYPE:ELEM
//   exec NAME SQL...              run a statement on the object's session (left to the next commit)
//   reg NAME / dereg NAME         disp_reg / disp_dereg
//   key NAME                      the object's key: "= <historian task> <session> [<loc>] [<subg>]"
//   notify NAME KIND LEN          disp_notify of a row of LEN bytes (byte i: KIND * 16 + i)
//   queued                        records waiting for the commit
//   ipcreg KIND KEYHEX|- ARG      ipc_reg on the task's client, the callback printing ARG
//   ipcdereg ARG                  ipc_dereg of that callback
//   senddata KIND LEN             ipc_send_regdata on SPCDATAMBX without a match function
//   openx ELEM                    ipc_open_client from IMBX:ELEM (type 9): "= <stamp>" or "= null";
//                                 ELEM 0 (SPCGRPHMBX) becomes the task's client
//   close / startup / shutdown    ipc_close_client of the task's client, ipc_startup_clients, ipc_shutdown
//   state                         "= <records> <role>/<state>/<registrations>/<acknowledged> ..."
//   stamps                        the open stamps of the records
//   bufsize                       the receive buffer's size
//   gtbl NAME                     opens the master tables of the object's session (creating them)
//   ids NAME LOC SUB              the object's location id (its SPC id) and subgroup id
//   tval NAME d ID SEQ VALUE TIME / tval NAME c ID SEQ FAIL DEF TIME
//                                 a value of the object's current transaction (made when none)
//   store NAME QTY                tran_store of the current transaction: "= <result> <id>"; the
//                                 transaction is freed (tval and store also take an application
//                                 of the set-up by its name)
//   sessions                      the task's database sessions: "= <count> [<name>...]"
//   subg NAME TYPE INST FIRST LAST
//                                 subg_store_hist of the subgroup FIRST..LAST of the object's
//                                 calculation of that type and instance (made when none):
//                                 "= <result> <run>"
//   calcrun NAME [TAG]            an X-bar calculation of size 2 with two rules that fire (beyond
//                                 +-3), activated, then fed the accepted transactions 5, 5, 1:
//                                 "= <activation result> <records queued>"; with TAG (a number), a
//                                 calc tag set shows the first rule with TAG as its violation tag
//   calctran NAME VALUE           one more accepted transaction of that value: "= <result>"
//   calcchar NAME                 a c chart of size 1 with a rule that fires (beyond +3),
//                                 activated, then fed the accepted transactions of 5, 5 and 1
//                                 defects: "= <activation result> <records queued>"
//   hexev 0|1                     events carry the whole body as hex ("hex=...")
// The applications the set-up loaded (the task's object list):
//   apps                          "= NAME/state/key lock/bindings/calculations/session ..." and
//                                 last "refs=<references held on transaction instances>"
//   enable NAME / disable NAME    app_enable / app_disable: "= <result>"
//   find NAME                     app_find from the list's head: "= <name found>" or "= -"
//   plan NAME PLAN                plan_load of an application: "= <result>"
//   calcs NAME                    "= TYPE:name:size:limit flags:group head[:rule/seq]... ..."
//   coll NAME                     "= kind:name:item ..." (item: the DORC entry given to the set, or -)
//   ctags NAME                    "= TYPE:name ..." of the calculation each calc tag set shows, or -
//   keys NAME                     "= <location id> <subgroup id> <SUBG_STAT row loc/sub/last/status/flag>"
//   limits NAME                   app_check_limits: "= <warnings>"
// The charts the graphics run-time opened (the task's object list): ipcpeer_charts.cpp, their
// raw-data display and edit session: ipcpeer_edit.cpp, one calculation of a chart:
// ipcpeer_calcs.cpp.
//   quit                          frees everything and ends (exit code 0)
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dbs_session.h"
#include "ipcpeer_calcs.h"
#include "ipcpeer_charts.h"
#include "ipcpeer_edit.h"
#include "kvdtp.h"
#include "spcapp.h"
#include "spccoll.h"
#include "spcdisp.h"
#include "spcdorc.h"
#include "spcplan.h"
#include "spccalc.h"
#include "spcrule.h"
#include "spctmgr.h"
#include "spcdtp.h"
#include "spcipc.h"
#include "spcmain.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctran.h"
#include "spcutil.h"

namespace {

TASK_REC* g_t = nullptr;
std::map<std::string, SPC_REC*> g_objs;
std::map<std::string, IPC_CALLBACK*> g_handles;
std::vector<std::string> g_argnames;  // keeps the texts the raw callbacks print
SPC_REC* g_list = nullptr;
bool g_hexev = false;

template <class R>
int calc_list_count(const R* r) {
  int n = 0;
  for (; r; r = r->next) n++;
  return n;
}

void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string event_text(const char* who, uint16_t type, uint16_t kind, const void* body, uint16_t len) {
  std::ostringstream o;
  o << "EV cb " << who << " type=" << type << " kind=" << kind << " len=" << len;
  if (body && len >= 2) {
    const uint8_t* b = static_cast<const uint8_t*>(body);
    o << " rk=" << int(int16_t(b[0] | (b[1] << 8)));
    if (len >= 3) o << " b0=" << int(b[2]);
    if (len >= 4) o << " b1=" << int(b[3]);
    if (g_hexev) {
      static const char* digits = "0123456789abcdef";
      o << " hex=";
      for (uint16_t i = 0; i < len; i++) o << digits[b[i] >> 4] << digits[b[i] & 15];
    }
  }
  return o.str();
}

// The records of a registration: those of the test's own objects are printed, those of the charts
// the graphics run-time opened go to the chart module.
void chart_cb(uint16_t type, uint16_t kind, const void* body, uint16_t len, uintptr_t arg) {
  SPC_REC* o = reinterpret_cast<SPC_REC*>(arg);
  std::string name;
  for (auto& [n, p] : g_objs)
    if (p == o) name = n;
  if (name.empty()) chart_record(type, kind, body, len, arg);
  else out(event_text(name.c_str(), type, kind, body, len));
}

void raw_cb(uint16_t type, uint16_t kind, const void* body, uint16_t len, uintptr_t arg) {
  out(event_text(g_argnames[arg].c_str(), type, kind, body, len));
}

std::string text_arg(const std::string& s) { return s == "-" ? "" : s; }

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string state() {
  std::ostringstream o;
  int n = 0;
  std::string recs;
  for (IPC_CLIENT* c = ipc_first_client(); c; c = c->next) {
    int regs = 0, acked = 0;
    for (IPC_REGISTRATION* r = c->regs; r; r = r->next) {
      regs++;
      if (r->state == IPC_REG_ACKED) acked++;
    }
    std::ostringstream e;
    e << " " << c->role << "/" << c->state << "/" << regs << "/" << acked;
    recs += e.str();
    n++;
  }
  o << "= " << n << recs;
  return o.str();
}

SPC_REC* obj(const std::string& name) {
  auto it = g_objs.find(name);
  return it == g_objs.end() ? nullptr : it->second;
}

// The transaction manager of the objects that run calculations (made by calcrun).
TRAN_MGR* g_tmgr = nullptr;

// The object of that name with its transaction instance (location 1, subgroup 1) attached for
// calculations to run on; nullptr when there is no such object or it cannot be attached.
SPC_REC* calc_obj(const std::string& name) {
  SPC_REC* o = obj(name);
  if (!o || !o->gtbl) return nullptr;
  if (!g_tmgr) g_tmgr = tmgr_create();
  if (!o->tinst) o->tinst = tmgr_attach_inst(g_tmgr, o->gtbl, 1, 1);
  return o->tinst ? o : nullptr;
}

void free_obj(SPC_REC* o) {
  disp_dereg(o);
  tran_free(o->tran);
  o->tran = nullptr;
  while (o->calc_tags) calc_tags_free(&o->calc_tags, o->calc_tags);
  if (o->tinst) {
    // The calculations hold references into the instance's transactions: they go first.
    while (o->calcs) calc_free(&o->calcs, o->calcs);
    tmgr_deref_inst(g_tmgr, o->tinst);
    o->tinst = nullptr;
  }
  if (o->gtbl) gtbl_close(g_t->gtbl_mgr, o->gtbl);
  o->gtbl = nullptr;
  while (o->calcs) calc_free(&o->calcs, o->calcs);
  if (o->db) dbs_detach_sesslist(g_t->sessions, o->db);
  o->db = nullptr;
  spc_rec_free(&g_list, o);
}

// An accepted transaction of one dimension value (or of that many defects of characteristic 3):
// stored, then run through the calculations.
int feed(SPC_REC* o, double v, bool defects = false) {
  TRAN_REC* tr = tran_new();
  tr->qty = 1;
  TVAL_DATA d{};
  if (defects) {
    d.chr.fail = v > 0 ? 1 : 0;
    d.chr.def = uint32_t(v);
    tran_set_value(tr, 3, TRAN_KIND_CHAR, d, 1, 20000, 0);
  } else {
    d.dimn = v;
    tran_set_value(tr, 2, TRAN_KIND_DIMN, d, 1, 20000, 0);
  }
  if (tran_store(o, tr) != 0) {
    tran_free(tr);
    return -1;
  }
  return calc_add_tran(o, tr);
}

SPC_REC* app_named(const std::string& name) {
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    if (name == o->app_name) return o;
  return nullptr;
}

// An object of the obj command, else an application of the set-up.
SPC_REC* any_obj(const std::string& name) {
  SPC_REC* o = obj(name);
  return o ? o : app_named(name);
}

// The bindings of the trigger context made for the object.
int bindings(SPC_REC* o) {
  int n = 0;
  if (g_t->dtp)
    for (KVDTP_CB* cb = g_t->dtp->first_cb; cb; cb = cb->gnext)
      if (cb->user == reinterpret_cast<KVDTP_WORD>(o)) n++;
  return n;
}

std::string apps_state() {
  std::string s = "=";
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    s += " " + std::string(o->app_name) + "/" + std::to_string(o->state) + "/" + std::to_string(o->key_lock) + "/" +
         std::to_string(bindings(o)) + "/" + std::to_string(calc_list_count(o->calcs)) + "/" +
         (o->db ? "db" : "-");
  int refs = 0;
  for (TRAN_INST* i = g_t->tran_mgr ? g_t->tran_mgr->first : nullptr; i; i = i->next) refs += i->refs;
  return s + " refs=" + std::to_string(refs);
}

std::string app_cmd(const std::string& cmd, std::istringstream& in) {
  std::string name;
  in >> name;
  if (cmd == "find") {
    SPC_REC* o = app_find(spc_obj_list, name.c_str());
    return "= " + std::string(o ? o->app_name : "-");
  }
  SPC_REC* o = app_named(name);
  if (!o) return "= no such application";
  std::string s = "=";
  if (cmd == "enable") return "= " + std::to_string(app_enable(o));
  if (cmd == "disable") return "= " + std::to_string(app_disable(o));
  if (cmd == "limits") return "= " + std::to_string(app_check_limits(o));
  if (cmd == "plan") {
    std::string plan;
    in >> plan;
    return "= " + std::to_string(plan_load(o, plan.c_str(), 2));
  }
  if (cmd == "calcs") {
    for (CALC_REC* c = o->calcs; c; c = c->next) {
      s += " " + std::to_string(c->type) + ":" + c->name + ":" + std::to_string(c->size) + ":" +
           std::to_string(c->limit_flags) + ":" + (c->group_head ? c->group_head->name : "-");
      for (RULE_REC* r = c->rules; r; r = r->next) s += ":" + std::string(r->name) + "/" + std::to_string(r->seq);
    }
    return s;
  }
  if (cmd == "coll") {
    for (COLL_TAGS* ct = o->coll; ct; ct = ct->next) {
      std::string item = "-";
      for (DORC_REC* d = o->dorc; d; d = d->next)
        if (d->taken == ct) item = std::to_string(d->kind) + "/" + d->name;
      s += " " + std::to_string(ct->kind) + ":" + ct->name + ":" + item;
    }
    return s;
  }
  if (cmd == "ctags") {
    for (CALC_TAGS* ts = o->calc_tags; ts; ts = ts->next)
      s += " " + (ts->calc ? std::to_string(ts->calc->type) + ":" + ts->calc->name : std::string("-"));
    return s;
  }
  if (cmd == "keys") {
    APST_REC r{};
    int rc = o->db && o->gtbl ? apst_fetch(o->db, o->gtbl->common->hist[HT_SUBG_STAT], o->loc_id, o->subg_id, &r) : -1;
    return "= " + std::to_string(o->loc_id) + " " + std::to_string(o->subg_id) + " " +
           (rc == 0 ? std::to_string(r.loc_id) + "/" + std::to_string(r.sub_id) + "/" + std::to_string(r.last_tran) +
                          "/" + std::to_string(r.status) + "/" + std::to_string(r.sample_flg)
                    : "none");
  }
  return "= ?";
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  TASK_REC* t = g_t;
  if (cmd == "setup") {
    int r = Dtp_Create(t);
    disp_record_handler = chart_cb;  // the set-up gave the charts' records to the chart module
    return "= " + std::to_string(r);
  }
  if (cmd == "apps") return apps_state();
  for (const char* c : {"find", "enable", "disable", "limits", "plan", "calcs", "coll", "ctags", "keys"})
    if (cmd == c) return app_cmd(cmd, in);
  if (cmd == "pass") return "= " + std::to_string(spc_commit_pass(t));
  if (cmd == "sessions") {
    std::string names;
    int n = 0;
    for (DBS_SESSION* s = t->sessions ? t->sessions->first : nullptr; s; s = s->next, n++)
      names += " " + std::string(s->name);
    return "= " + std::to_string(n) + names;
  }
  if (cmd == "destroy") return "= " + std::to_string(Dtp_Destroy(t));
  if (cmd == "obj") {
    std::string name, kind, session, loc, subg;
    in >> name >> kind >> session >> loc >> subg;
    SPC_REC* o = nullptr;
    if (spc_rec_create(&g_list, &o) != 0) return "= -1";
    o->kind = kind == "chart" ? SPC_KIND_CHART : SPC_KIND_APP;
    o->task = t;
    std::snprintf(o->session, sizeof o->session, "%s", text_arg(session).c_str());
    std::snprintf(o->loc, sizeof o->loc, "%s", text_arg(loc).c_str());
    std::snprintf(o->subg, sizeof o->subg, "%s", text_arg(subg).c_str());
    g_objs[name] = o;
    return "= 0";
  }
  if (cmd == "set") {
    std::string name, field, value;
    in >> name >> field >> value;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    value = text_arg(value);
    if (field == "loc") std::snprintf(o->loc, sizeof o->loc, "%s", value.c_str());
    else if (field == "subg") std::snprintf(o->subg, sizeof o->subg, "%s", value.c_str());
    else std::snprintf(o->session, sizeof o->session, "%s", value.c_str());
    return "= 0";
  }
  if (cmd == "rcvmbx") {
    unsigned type = 0, elem = 0;
    in >> type >> elem;
    t->rcv_mbx = type | (elem << 16);
    return "= 0";
  }
  if (cmd == "db") {
    std::string name;
    unsigned type = 0, elem = 0;
    in >> name >> type >> elem;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    o->db_mbx = type | (elem << 16);
    o->db = dbs_attach_sesslist(t->sessions, o->session, &o->db_mbx, &t->rcv_mbx, t->task);
    return o->db ? "= 0" : "= -1";
  }
  if (cmd == "exec") {
    std::string name, sql;
    in >> name;
    std::getline(in, sql);
    SPC_REC* o = obj(name);
    if (!o || !o->db) return "= -1";
    return "= " + std::to_string(dbs_exec_now(o->db, sql.c_str(), 0, 0));
  }
  if (cmd == "reg" || cmd == "dereg") {
    std::string name;
    in >> name;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    if (cmd == "dereg") {
      disp_dereg(o);
      return "= 0";
    }
    return "= " + std::to_string(disp_reg(o));
  }
  if (cmd == "notify") {
    std::string name;
    int kind = 0, len = 0;
    in >> name >> kind >> len;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    std::vector<uint8_t> row(size_t(len > 0 ? len : 0));
    for (int i = 0; i < len; i++) row[size_t(i)] = uint8_t(kind * 16 + i);
    disp_notify(o, int16_t(kind), row.data(), uint16_t(len));
    return "= " + std::to_string(disp_queued());
  }
  if (cmd == "key") {
    std::string name;
    in >> name;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    IPC_REGKEY k;
    disp_build_key(o, &k);
    return "= " + std::to_string(k.hist_task) + " " + k.session + " [" + k.loc + "] [" + k.subg + "]";
  }
  if (cmd == "queued") return "= " + std::to_string(disp_queued());
  if (cmd == "gtbl") {
    std::string name;
    in >> name;
    SPC_REC* o = obj(name);
    if (!o || !o->db) return "= -1";
    o->gtbl = gtbl_mgr_open(t->gtbl_mgr, o->db, nullptr);
    return o->gtbl ? "= 0" : "= -1 " + std::string(spc_msg_buffer);
  }
  if (cmd == "ids") {
    std::string name;
    int loc = 0, sub = 0;
    in >> name >> loc >> sub;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    o->loc_id = int16_t(loc);
    o->subg_id = int16_t(sub);
    return "= 0";
  }
  if (cmd == "tval") {
    std::string name, kind;
    int id = 0, seq = 0;
    in >> name >> kind >> id >> seq;
    SPC_REC* o = any_obj(name);
    if (!o) return "= -1";
    if (!o->tran) o->tran = tran_new();
    TVAL_DATA d{};
    long time = 0;
    if (kind == "d") {
      in >> d.dimn >> time;
    } else {
      long fail = 0;
      unsigned long def = 0;
      in >> fail >> def >> time;
      d.chr.fail = int16_t(fail);
      d.chr.def = uint32_t(def);
    }
    TRAN_VAL* v = tran_set_value(o->tran, int16_t(id), kind == "d" ? TRAN_KIND_DIMN : TRAN_KIND_CHAR, d,
                                 int16_t(seq), int32_t(time), 0);
    return v ? "= 0" : "= -1";
  }
  if (cmd == "store") {
    std::string name;
    long qty = 0;
    in >> name >> qty;
    SPC_REC* o = any_obj(name);
    if (!o) return "= -1";
    if (!o->tran) o->tran = tran_new();
    o->tran->qty = int32_t(qty);
    int r = tran_store(o, o->tran);
    std::string res = "= " + std::to_string(r) + " " + std::to_string(o->tran->id);
    tran_free(o->tran);
    o->tran = nullptr;
    return res;
  }
  if (cmd == "subg") {
    std::string name;
    int type = 0;
    long inst = 0, first = 0, last = 0;
    in >> name >> type >> inst >> first >> last;
    SPC_REC* o = obj(name);
    if (!o) return "= -1";
    CALC_REC* c = o->calcs;
    while (c && !(c->type == type && c->inst_id == inst)) c = c->next;
    SUBG_CALC* sc = c ? c->subgs : nullptr;
    if (!c) {
      if (calc_create(&o->calcs, &c, o) != 0) return "= -1";
      c->type = int16_t(type);
      c->inst_id = int32_t(inst);
      if (subg_new_calc(&c->subgs, &sc, LIST_HEAD, c) != 0) return "= -1";
    }
    sc->first_tran = int32_t(first);
    sc->last_tran = int32_t(last);
    int r = subg_store_hist(o, sc);
    return "= " + std::to_string(r) + " " + std::to_string(sc->run);
  }
  if (cmd == "calcrun") {
    std::string name;
    in >> name;
    SPC_REC* o = calc_obj(name);
    CALC_REC* c = nullptr;
    if (!o || calc_create(&o->calcs, &c, o) != 0) return "= -1";
    c->type = CALC_XBARR;
    c->dorc_id = 2;
    c->size = 2;
    c->points = 3;
    c->scale = 1;
    c->lcl = -3;
    c->ucl = 3;
    c->limit_flags = LIM_LCL | LIM_UCL | LIM_CENTRE;
    const char* names[] = {"3SIGMA", "USER40"};
    for (int i = 0; i < 2; i++) {
      RULE_REC* rule = nullptr;
      if (mntr_new_rule(&c->rules, &rule) != 0) return "= -1";
      std::snprintf(rule->name, sizeof rule->name, "%s", names[i]);
      std::snprintf(rule->long_name, sizeof rule->long_name, "Long %s", names[i]);
      rule->enable = 1;
      rule->seq = int16_t(2 - i);
      rule->type = RULE_BEYOND;
      rule->zone = 3;
      rule->needed = rule->window = 1;
      if (i == 1) rule->rule_id = 40;
    }
    unsigned long viol = 0;
    if (in >> viol) {
      CALC_TAGS* ts = nullptr;
      RULE_TAGS* rt = nullptr;
      if (calc_tags_create(&o->calc_tags, &ts) != 0 || mntr_new_ruletags(&ts->rule_tags, &rt) != 0) return "= -1";
      ts->calc = c;
      rt->rule = c->rules;
      rt->violation = uint32_t(viol);
    }
    int rc = calc_activate(o);
    for (double v : {5.0, 5.0, 1.0})
      if (feed(o, v) != 0) return "= -1";
    return "= " + std::to_string(rc) + " " + std::to_string(disp_queued());
  }
  if (cmd == "calcchar") {
    std::string name;
    in >> name;
    SPC_REC* o = calc_obj(name);
    CALC_REC* c = nullptr;
    RULE_REC* rule = nullptr;
    if (!o || calc_create(&o->calcs, &c, o) != 0 || mntr_new_rule(&c->rules, &rule) != 0) return "= -1";
    c->type = CALC_C;
    c->dorc_id = 3;
    c->size = 1;
    c->points = 3;
    c->scale = 1;
    c->centre = 1;
    c->ucl = 3;
    c->limit_flags = LIM_LCL | LIM_UCL | LIM_CENTRE;
    std::snprintf(rule->name, sizeof rule->name, "3SIGMA");
    rule->enable = 1;
    rule->seq = 1;
    rule->type = RULE_BEYOND;
    rule->zone = 3;
    rule->needed = rule->window = 1;
    int rc = calc_activate(o);
    for (double v : {5.0, 5.0, 1.0})
      if (feed(o, v, true) != 0) return "= -1";
    return "= " + std::to_string(rc) + " " + std::to_string(disp_queued());
  }
  if (cmd == "calctran") {
    std::string name;
    double v = 0;
    in >> name >> v;
    SPC_REC* o = obj(name);
    if (!o || !o->tinst) return "= -1";
    return "= " + std::to_string(feed(o, v));
  }
  if (cmd == "ipcreg") {
    int kind = 0;
    std::string key, arg;
    in >> kind >> key >> arg;
    std::vector<uint8_t> k = key == "-" ? std::vector<uint8_t>() : hex(key);
    g_argnames.push_back(arg);
    IPC_CALLBACK* cb = ipc_reg(t->ipc, uint16_t(kind), k.empty() ? nullptr : k.data(), uint16_t(k.size()), raw_cb,
                               g_argnames.size() - 1);
    if (!cb) return "= -1 " + std::string(spc_msg_buffer);
    g_handles[arg] = cb;
    return "= 0";
  }
  if (cmd == "ipcdereg") {
    std::string arg;
    in >> arg;
    IPC_CALLBACK* cb = g_handles[arg];
    g_handles.erase(arg);
    return "= " + std::to_string(ipc_dereg(cb));
  }
  if (cmd == "senddata") {
    int kind = 0, len = 0;
    in >> kind >> len;
    std::vector<uint8_t> d(size_t(len > 0 ? len : 0), 0x5A);
    return "= " + std::to_string(ipc_send_regdata(uint16_t(t->task), &t->data_mbx, uint16_t(kind),
                                                  d.empty() ? nullptr : d.data(), uint16_t(len), nullptr, nullptr));
  }
  if (cmd == "openx") {
    unsigned elem = 0;
    in >> elem;
    uint32_t own = 9u | (elem << 16);
    IPC_CLIENT* c = ipc_open_client(uint16_t(t->task), &t->data_mbx, &own, nullptr, 0);
    if (elem == 0) t->ipc = c;  // the task's own client (its SPCGRPHMBX)
    return c ? "= " + std::to_string(c->stamp) : "= null";
  }
  if (cmd == "close") return "= " + std::to_string(ipc_close_client(t->ipc));
  if (cmd == "startup") return "= " + std::to_string(ipc_startup_clients());
  if (cmd == "shutdown") {
    ipc_shutdown();
    t->ipc = nullptr;
    return "= 0";
  }
  if (cmd == "state") return state();
  if (cmd == "stamps") {
    std::string s = "=";
    for (IPC_CLIENT* c = ipc_first_client(); c; c = c->next) s += " " + std::to_string(c->stamp);
    return s;
  }
  if (cmd == "bufsize") return "= " + std::to_string(ipc_rcv_size());
  std::string answer;
  if (chart_command(t, cmd, in, &answer)) return "= " + answer;
  if (edit_command(t, cmd, in, &answer)) return "= " + answer;
  if (calc_command(cmd, in, &answer)) return "= " + answer;
  return "= ?";
}

bool g_auto = false;

// Serves the trigger context and takes commands until quit, end of input or a stop request.
void loop() {
  std::string buf;
  for (;;) {
    if (g_t->dtp && kvdtp_dispatch(g_t->dtp, g_t->task) == 0 && g_auto) spc_commit_pass(g_t);
    if (kv_test_term(g_t->task) == 1) return;
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    char b[4096];
    ssize_t n = read(0, b, sizeof b);
    if (n <= 0) return;
    buf.append(b, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line == "quit") return;
      if (line.rfind("hexev ", 0) == 0) {
        g_hexev = line == "hexev 1";
        out("= 0");
        continue;
      }
      if (line.rfind("auto ", 0) == 0) {
        g_auto = line == "auto 1";
        out("= 0");
        continue;
      }
      out(run(line));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (spc_msg_init("qualtrend") != 0) return 1;
  SPC_SWITCHES sw = {-1, 0};
  spc_parse_switches(argc, argv, &sw);
  bool data = sw.role != 0;
  if (spc_task_create(&g_t, data ? "spcdata" : "spcgraph", data ? "SPC Data Task" : "SPC Graph Task") != 0) return 1;
  g_t->procs = data ? SPC_PROC_DATA : SPC_PROC_GRAPH;
  std::snprintf(g_t->code, sizeof g_t->code, "%s", data ? "sd" : "sg");
  spc_trace_open(g_t, sw.trace_level);
  if (spc_task_start(g_t) != 0) return 1;
  disp_record_handler = chart_cb;
  out("ready " + std::to_string(g_t->task));
  loop();
  for (auto& [n, o] : g_objs) free_obj(o);
  g_objs.clear();
  if (g_t->dtp) Dtp_Destroy(g_t);
  ipc_shutdown();
  disp_drop_queued();
  if (g_tmgr) tmgr_free(g_tmgr);
  spc_task_free(g_t);
  spc_msg_free();
  spc_trace_close();
  return 0;
}
