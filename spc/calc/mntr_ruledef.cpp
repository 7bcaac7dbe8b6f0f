// mntr_ruledef.cpp: the run-rule definitions of the task: the built-in ones, the user ones merged
// from spcudrr at set-up, definitions read by name on demand, and the definition of a rule stored
// in the history under its RULE_MST id.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dbs_dbmt.h"
#include "spccfg.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcrule.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

constexpr int RULEDEF_TABLE = 500;
constexpr const char* RULEDEF_FILE = "spcudrr";
constexpr int RULEDEF_DUMP_LEVEL = 10;  // the definitions are dumped after loading from this trace level

struct BUILTIN {
  const char* name;
  int16_t type, zone;
  int32_t needed, inspected;
  int16_t seq;
};
const BUILTIN kBuiltin[] = {
    {"3SIGMA", RULE_BEYOND, 3, 1, 1, 1}, {"2OF3", RULE_BEYOND, 0, 2, 3, 2}, {"4OF5", RULE_BEYOND, 1, 4, 5, 3},
    {"8CONS", RULE_BEYOND, 2, 8, 8, 4},  {"TREND", RULE_TREND, 2, 7, 7, 5},
};

// A record read from a file is outside input: its texts are terminated within their fields, and
// an empty long name becomes the short name.
// A user definition's counts from the file: a window or a needed count beyond what a chart shows
// is a damaged record (each point of a window is a subgroup record kept for the rule), refused
// with its name.
bool counts_taken(const SPCCT_RULEDEF& h, TASK_REC* t) {
  if (h.window >= 0 && h.window <= CHRT_NUMSUBG_MAX && h.count >= 0 && h.count <= CHRT_NUMSUBG_MAX) return true;
  spc_report(t, nullptr, spc_msg_fmt(7408, {h.name, h.window, h.count, CHRT_NUMSUBG_MAX}), SPC_SEV_WARN);
  return false;
}

void settle_names(SPCCT_RULEDEF& h) {
  h.name[sizeof h.name - 1] = '\0';
  h.longname[sizeof h.longname - 1] = '\0';
  if (h.longname[0] == '\0') std::snprintf(h.longname, sizeof h.longname, "%s", h.name);
}

void take_fields(SPCCT_RULEDEF& to, const SPCCT_RULEDEF& from) {
  std::memcpy(to.longname, from.longname, sizeof to.longname);
  to.type = from.type;
  to.zone = from.zone;
  to.window = from.window;
  to.count = from.count;
  to.seq = from.seq;
}

void report_close(int rc, const char* what, int severity, TASK_REC* t) {
  if (rc != 0) spc_report(t, nullptr, spc_msg_fmt(5404, {what}), severity);
}

}  // namespace

void mntr_free_ruledefs(RULE_DEF** list) {
  while (list && *list) cfg_free_ruledef(list, *list);
}

void mntr_load_builtin(RULE_DEF** list) {
  if (!list) return;
  for (const BUILTIN& b : kBuiltin) {
    RULE_DEF* d = nullptr;
    if (cfg_new_ruledef(list, &d) != 0) return;
    std::snprintf(d->hdr.name, sizeof d->hdr.name, "%s", b.name);
    std::snprintf(d->hdr.longname, sizeof d->hdr.longname, "%s", b.name);
    d->hdr.type = b.type;
    d->hdr.zone = b.zone;
    d->hdr.count = b.needed;
    d->hdr.window = b.inspected;
    d->hdr.seq = b.seq;
  }
}

void mntr_load_ruledefs(RULE_DEF** list, TASK_REC* t) {
  if (!list || !t) return;
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, RULEDEF_FILE, t);
  if (n < 0) return;  // no user definitions: the built-in ones serve
  RULE_DEF* read = nullptr;
  for (int i = 0; i < n; i++) {
    if (cfg_select_hdr(CFG_SRC_CT, &h, i) != 0) continue;
    RULE_DEF* d = nullptr;
    if (cfg_new_ruledef(&read, &d) != 0) break;
    if (cfg_read_hdr(CFG_SRC_CT, &h, &d->hdr, sizeof d->hdr) != 0) {
      cfg_free_ruledef(&read, d);
      break;
    }
    settle_names(d->hdr);
    if (!counts_taken(d->hdr, t)) cfg_free_ruledef(&read, d);
  }
  for (RULE_DEF* r = read; r; r = r->next) {
    RULE_DEF* found = nullptr;
    if (mntr_find_ruledef_name(*list, r->hdr.name, &found) == 0) {
      take_fields(found->hdr, r->hdr);  // a user record may redefine a built-in rule
      continue;
    }
    RULE_DEF* d = nullptr;
    if (cfg_new_ruledef(list, &d) != 0) break;
    std::memcpy(d->hdr.name, r->hdr.name, sizeof d->hdr.name);
    take_fields(d->hdr, r->hdr);
    if (d->hdr.type == RULE_TREND && d->hdr.count != d->hdr.window) {
      spc_report(t, nullptr, spc_msg_fmt(7407, {d->hdr.name}), SPC_SEV_WARN);
      cfg_free_ruledef(list, d);
    }
  }
  report_close(cfg_close(CFG_SRC_CT, &h, t), "Rule Definitions", SPC_SEV_WARN, t);
  mntr_free_ruledefs(&read);
}

int mntr_find_ruledef_name(RULE_DEF* list, const char* name, RULE_DEF** out) {
  if (!name || !out) return -1;
  for (RULE_DEF* d = list; d; d = d->next)
    if (std::strncmp(d->hdr.name, name, sizeof d->hdr.name) == 0) {
      *out = d;
      return 0;
    }
  return -100;
}

int mntr_read_ruledef(RULE_DEF** out, const char* name, TASK_REC* t, const char* obj_name) {
  if (!out || !name || !t) return -1;
  *out = nullptr;
  const char* obj = obj_name ? obj_name : "";
  for (RULE_DEF* d = t->rule_defs; d; d = d->next)
    if (strncasecmp(d->hdr.name, name, sizeof d->hdr.name) == 0) {
      *out = d;
      return 0;
    }
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, RULEDEF_FILE, t);
  if (n <= 0) {
    spc_report(t, nullptr, spc_msg_fmt(7104, {name, spc_msg_text(16614), obj}), SPC_SEV_WARN);
    if (n == 0) cfg_close(CFG_SRC_CT, &h, t);
    return -1;
  }
  RULE_DEF* d = nullptr;
  if (cfg_new_ruledef(&t->rule_defs, &d) != 0) {
    spc_report(t, nullptr, spc_msg_fmt(7104, {name, "Allocation", obj}), SPC_SEV_WARN);
    cfg_close(CFG_SRC_CT, &h, t);
    return -2;
  }
  if (cfg_read_named_hdr(CFG_SRC_CT, &h, RULEDEF_TABLE, name, &d->hdr, sizeof d->hdr) != 0) {
    cfg_free_ruledef(&t->rule_defs, d);
    spc_report(t, nullptr, spc_msg_fmt(7104, {name, "Not Cfg", obj}), SPC_SEV_WARN);
    cfg_close(CFG_SRC_CT, &h, t);
    return -100;
  }
  settle_names(d->hdr);
  if (!counts_taken(d->hdr, t)) {
    cfg_free_ruledef(&t->rule_defs, d);
    cfg_close(CFG_SRC_CT, &h, t);
    return -100;
  }
  report_close(cfg_close(CFG_SRC_CT, &h, t), "Rule Def", SPC_SEV_ERROR, t);
  *out = d;
  return 0;
}

int mntr_find_ruledef(TASK_REC* t, const RULE_HIST_REC* h, RULE_DEF** out) {
  if (!t || !h || !out) return -1;
  if (h->rule_id < 1) return 100;
  for (RULE_DEF* d = t->rule_defs; d; d = d->next)
    if (d->db_id == h->rule_id) {
      *out = d;
      return 0;
    }
  // The name under that id in RULE_MST, read through the task's first history session.
  GTBL* g = t->gtbl_mgr ? t->gtbl_mgr->first : nullptr;
  GTBL_COMMON* c = g ? g->common : nullptr;
  if (!c || !c->master || c->nmaster <= MT_RULE) return -1;
  char name[17] = "";
  if (dbs_fetch_name_dbmt(g->session, c->master[MT_RULE], h->rule_id, name, sizeof name) != 0) return -1;
  RULE_DEF* d = nullptr;
  if (mntr_read_ruledef(&d, name, t, "") != 0) return 100;
  d->db_id = h->rule_id;
  *out = d;
  return 0;
}

int mntr_top_ruledef(TASK_REC* t, const RULE_HIST_REC* list, RULE_DEF** out) {
  if (!t || !out) return -1;
  const RULE_HIST_REC* top = nullptr;
  for (const RULE_HIST_REC* h = list; h; h = h->next)
    if (!top || h->seq > top->seq) top = h;
  return top ? mntr_find_ruledef(t, top, out) : 100;
}

void mntr_dump_ruledef(const RULE_DEF* list) {
  if (spc_trace_level < RULEDEF_DUMP_LEVEL) return;
  for (const RULE_DEF* d = list; d; d = d->next)
    spc_trace(spc_text_fmt("Rule: %s, T=%d, Z=%d, VQty=%ld, IQty=%ld",
                           {d->hdr.name, d->hdr.type, d->hdr.zone, d->hdr.count, d->hdr.window}),
              RULEDEF_DUMP_LEVEL);
}
