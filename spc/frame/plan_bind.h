// plan_bind.h: the binding that plan loading shares between an application's calc tag sets and a
// chart's chart infos, the viewers of its calculations: each viewer shows the calculation its type
// and name ask for; each one left over whose type or name tag is bound shows the first calculation
// no viewer shows yet that matches in what it does not leave open (a bound tag leaves it open);
// the rest show none.
#pragma once

#include <cstring>

#include "spccalc.h"
#include "spckmap.h"
#include "spcobj.h"
#include "spctask.h"

template <class V>
struct PLAN_VIEWER {
  TAG_REF V::*type_tag;
  int16_t V::*type;
  TAG_REF V::*name_tag;
  char (V::*name)[17];
  CALC_REC* V::*calc;
  // Shows the calculation (null: none) in the viewer's tags.
  int (*bind)(SPC_REC* obj, CALC_REC* c, V* v);
};

template <class V>
void plan_bind_viewers(SPC_REC* obj, V* list, const PLAN_VIEWER<V>& f) {
  TASK_REC* t = obj->task;
  for (V* v = list; v; v = v->next) v->*f.calc = nullptr;
  for (V* v = list; v; v = v->next) {
    rtdb_read_ref(t, &(v->*f.name_tag));
    kmap_resolve_tv(t, &(v->*f.type_tag), &kmap_calc_type);
    if (CALC_REC* c = calc_find(obj->calcs, v->*f.type, v->*f.name)) f.bind(obj, c, v);
  }
  auto shown = [&](const CALC_REC* c) {
    for (V* v = list; v; v = v->next)
      if (v->*f.calc == c) return true;
    return false;
  };
  for (V* v = list; v; v = v->next) {
    if (v->*f.calc) continue;
    const bool any_type = rtdb_bound((v->*f.type_tag).tag), any_name = rtdb_bound((v->*f.name_tag).tag);
    CALC_REC* pick = nullptr;
    if (any_type || any_name)
      for (CALC_REC* c = obj->calcs; c && !pick; c = c->next)
        if (!shown(c) && (any_type || c->type == v->*f.type) && (any_name || std::strcmp(c->name, v->*f.name) == 0))
          pick = c;
    f.bind(obj, pick, v);
  }
}
