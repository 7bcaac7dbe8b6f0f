// ipcpeer_edit.cpp: the edit commands of the IPC peer (ipcpeer_edit.h).
//   rows CHART            the raw-data control: "= edit=E page=P rule=R cursor=N subg=FIRST-LAST|-
//                         cell=K|- failed=F stored=S | TRAN:ID:SEQ:SHOWN:AUXPAGE[NAME=VALUE;...] ..."
//                         (a row without value "-"); then "| auto=BITS ym=M cm=M bs=B df=D fl=L fh=H
//                         hl=L hh=H" of the graph info
//   causes CHART TYPE     the notes of the calculation's subgroups: "= LAST:CODE:CLASS:ASSIGNABLE:NOTE ..."
//   tvals CHART ID        the values of transaction ID in memory: "= d ID:SEQ:VALUE:FLAGS ... c
//                         ID:SEQ:FAIL:DEF:FLAGS ... | NAME=VALUE ..." (aux values), "= none"
#include "ipcpeer_edit.h"

#include <strings.h>

#include <cstdio>

#include "spcaux.h"
#include "spccalc.h"
#include "spccause.h"
#include "spccell.h"
#include "spcchart.h"
#include "spcedit.h"
#include "spctmgr.h"
#include "spctran.h"

namespace {

// Walks the task's global object list, which also holds applications, so the kind is tested before
// the name. Case is ignored, the first match wins, and null means no such chart.
SPC_REC* chart_named(const std::string& name) {
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    if (o->kind == SPC_KIND_CHART && strcasecmp(o->chart, name.c_str()) == 0) return o;
  return nullptr;
}

// Returns the first calculation of that type in list order; a later one of the same type can't be
// reached through this lookup.
CALC_REC* calc_of(SPC_REC* c, int type) {
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next)
    if (calc->type == type) return calc;
  return nullptr;
}

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// The type in the definition decides which member of the value is read, so a value without a
// definition gives an empty text rather than a guess.
std::string aux_text(const AUX_VAL_REC* a) {
  if (!a || !a->def) return "";
  switch (a->def->type) {
    case 2: return num(a->value.f);
    case 3: return a->value.text ? a->value.text : "";
    case 4: return std::to_string(a->value.i32);
    default: return std::to_string(a->value.i16);
  }
}

std::string rows(SPC_REC* c) {
  GINFO_REC* g = c->ginfo;
  DATA_CTRL* d = g ? g->data : nullptr;
  if (!d) return "no raw-data control";
  // The cell is reported as its position from 0 in the calculation's list, so the third cell
  // prints 2. It stays -1, printed as "-", when no cell is current or the current one is not in
  // that list.
  int cell = -1, k = 0;
  for (CELL_REC* x = g->calc ? g->calc->cells : nullptr; x; x = x->next, k++)
    if (x == g->cur_cell) cell = k;
  std::string s = "edit=" + std::to_string(g->edit) + " page=" + std::to_string(d->page) +
                  " rule=" + std::to_string(d->rule_pos) + " cursor=" + std::to_string(g->cursor) + " subg=" +
                  (g->cur_subg ? std::to_string(g->cur_subg->first_tran) + "-" + std::to_string(g->cur_subg->last_tran)
                               : std::string("-")) +
                  " cell=" + (cell < 0 ? std::string("-") : std::to_string(cell)) + " failed=" +
                  std::to_string(d->failed) + " stored=" + std::to_string(d->stored) + " |";
  for (DATA_ROW* r = d->data_rows; r; r = r->next) {
    s += " ";
    // Only the first four fields collapse to "-"; the auxiliary page and brackets still follow, so
    // an empty row can read "-:0[]" where a filled one reads "12:2:1:5:0[]".
    if (!r->value) {
      s += "-";
    } else {
      s += std::to_string(r->tran_id) + ":" + std::to_string(r->value_id) + ":" + std::to_string(r->value_seq) + ":" +
           num(r->shown);
    }
    s += ":" + std::to_string(r->auxpage) + "[";
    // A tag that is not shown keeps its place with an empty name ("=VALUE"), and a shown one
    // without a definition prints "?".
    for (AUX_TAG_REC* a = r->aux; a; a = a->next)
      s += std::string(a->shown ? (a->def ? a->def->name : "?") : "") + "=" + a->value_text + (a->next ? ";" : "");
    s += "]";
  }
  s += " | auto=" + std::to_string(g->autoset) + " ym=" + std::to_string(g->ymargin) +
       " cm=" + std::to_string(g->cmargin) + " bs=" + std::to_string(g->barsize) + " df=" + std::to_string(g->dfreq) +
       " fl=" + std::to_string(g->flow) + " fh=" + std::to_string(g->fhigh) + " hl=" + num(g->hlow) +
       " hh=" + num(g->hhigh) + " yl=" + num(g->ylow) + " yh=" + num(g->yhigh);
  return s;
}

// Subgroups without causes add nothing, so the result is empty when there are no notes. Notes are
// copied unescaped, and a blank inside one looks like the separator between entries.
std::string causes(CALC_REC* calc) {
  std::string s;
  for (const SUBG_CALC* sc = calc->subgs; sc; sc = sc->next)
    for (const CAUSE_REC* cr = sc->causes; cr; cr = cr->next)
      s += (s.empty() ? "" : " ") + std::to_string(sc->last_tran) + ":" + std::to_string(cr->code_id) + ":" +
           std::to_string(cr->class_id) + ":" + std::to_string(cr->assignable) + ":" + cr->note;
  return s;
}

std::string tvals(SPC_REC* c, int32_t id) {
  TRAN_REC* t = c->tinst ? tmgr_find_tran4id(c->tinst, id, 0) : nullptr;
  if (!t) return "none";
  // Auxiliary values are gathered apart while both value lists are walked, so they all land after
  // the "|", those of the dimensions first.
  std::string s = "d", aux;
  for (const TRAN_VAL* v = t->dimn; v; v = v->next) {
    s += " " + std::to_string(v->id) + ":" + std::to_string(v->seq) + ":" + num(v->value.dimn) + ":" +
         std::to_string(v->flags);
    for (const AUX_VAL_REC* a = v->aux; a; a = a->next) aux += " " + std::string(a->def->name) + "=" + aux_text(a);
  }
  s += " c";
  for (const TRAN_VAL* v = t->chars; v; v = v->next) {
    s += " " + std::to_string(v->id) + ":" + std::to_string(v->seq) + ":" + std::to_string(v->value.chr.fail) + ":" +
         std::to_string(v->value.chr.def) + ":" + std::to_string(v->flags);
    for (const AUX_VAL_REC* a = v->aux; a; a = a->next) aux += " " + std::string(a->def->name) + "=" + aux_text(a);
  }
  return s + " |" + aux;
}

}  // namespace

bool edit_command(TASK_REC*, const std::string& cmd, std::istringstream& in, std::string* answer) {
  // Refuses foreign commands before reading from the stream, so the caller can hand the arguments
  // on to the next command handler.
  if (cmd != "rows" && cmd != "causes" && cmd != "tvals") return false;
  std::string name;
  in >> name;
  SPC_REC* c = chart_named(name);
  // Errors are answers too: true means the command was recognised, not that it succeeded.
  if (!c) {
    *answer = "no such chart";
    return true;
  }
  if (cmd == "rows") {
    *answer = rows(c);
  } else if (cmd == "tvals") {
    // A missing or unreadable number leaves 0, which is then looked up like any other ID.
    long id = 0;
    in >> id;
    *answer = tvals(c, int32_t(id));
  } else {
    int type = 0;
    in >> type;
    CALC_REC* calc = calc_of(c, type);
    if (!calc) *answer = "no such calculation";
    else *answer = causes(calc);
  }
  return true;
}
