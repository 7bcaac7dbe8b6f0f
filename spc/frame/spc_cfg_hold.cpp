// spc_cfg_hold.cpp: the definition holders of the loaders (application, plan, chart), the aux
// header buffer, and the run-rule and factor records, each with what it holds.
#include <cstdlib>

#include "spccfg.h"
#include "spcutil.h"

namespace {

// Allocates and releases the zeroed holders that the loaders fill with table records. A holder
// owns its lists and single records, and the matching free call releases them before the holder
// itself. Rule and factor records differ in that they live in a caller's list, so they are
// attached when made and detached before they are freed.
template <class T>
int new_zeroed(T** out) {
  if (!out) return -1;
  *out = static_cast<T*>(spc_zalloc(sizeof(T)));
  return *out ? 0 : -1;
}

template <class T>
int append(T** list, T** out) {
  if (!list || !out) return -1;
  T* r = static_cast<T*>(spc_zalloc(sizeof(T)));
  if (!r) return -1;
  // A record that could not be attached has no owner, so it is freed here and *out stays
  // untouched.
  if (list_attach(list, &r, offsetof(T, next), offsetof(T, prev), LIST_TAIL) != 0) {
    std::free(r);
    return -1;
  }
  *out = r;
  return 0;
}

}  // namespace

int cfg_new_appdef(APP_PANELS** out) { return new_zeroed(out); }

// The list heads lie inside the holder, so the lists must be emptied before it is freed. samp is a
// single record and may be null.
int cfg_free_appdef(APP_PANELS* a) {
  if (!a) return -1;
  std::free(a->samp);
  spcct_free_list(&a->coll);
  spcct_free_list(&a->aux);
  spcct_free_list(&a->calc);
  spcct_free_list(&a->mntr);
  std::free(a);
  return 0;
}

int cfg_new_plan(PLAN_REC** out) { return new_zeroed(out); }

int cfg_free_plan(PLAN_REC* p) {
  if (!p) return -1;
  spcct_free_list(&p->items);
  spcct_free_list(&p->calcs);
  spcct_free_list(&p->rules);
  std::free(p);
  return 0;
}

int cfg_new_chartdef(CHART_DEF** out) { return new_zeroed(out); }

// bar, ccalc and ginfo are single records and go to free directly; the other members are lists of
// nodes.
int cfg_free_chartdef(CHART_DEF* c) {
  if (!c) return -1;
  spcct_free_list(&c->cctl);
  spcct_free_list(&c->curs);
  spcct_free_list(&c->data);
  spcct_free_list(&c->caux);
  std::free(c->bar);
  spcct_free_list(&c->cinfo);
  std::free(c->ccalc);
  spcct_free_list(&c->style);
  std::free(c->ginfo);
  std::free(c);
  return 0;
}

char* cfg_new_auxhdr() { return static_cast<char*>(spc_zalloc(CFG_AUXHDR_SIZE)); }
void cfg_free_auxhdr(char* buf) { std::free(buf); }

int cfg_new_ruledef(RULE_DEF** list, RULE_DEF** out) { return append(list, out); }

int cfg_free_ruledef(RULE_DEF** list, RULE_DEF* r) {
  if (!list || !r) return -1;
  // Detaching comes first, since the neighbours or the head would otherwise still point at freed
  // memory.
  list_detach(list, r, offsetof(RULE_DEF, next), offsetof(RULE_DEF, prev));
  std::free(r);
  return 0;
}

int cfg_new_factor(FACT_REC** list, FACT_REC** out) { return append(list, out); }
int cfg_new_factsize(FACT_SIZE** list, FACT_SIZE** out) { return append(list, out); }

int cfg_free_factor(FACT_REC** list, FACT_REC* f) {
  if (!list || !f) return -1;
  list_detach(list, f, offsetof(FACT_REC, next), offsetof(FACT_REC, prev));
  // The sizes belong to the factor and would be unreachable once it is freed.
  spcct_free_list(&f->sizes);
  std::free(f);
  return 0;
}
