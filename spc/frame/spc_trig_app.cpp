// spc_trig_app.cpp: the operator's triggers of an application as a whole: enabling and
// disabling it, choosing its plan, putting the plan in force, excluding its history rows. A value
// that is not taken is written back, so each tag shows what the task uses.
#include <cctype>
#include <cstring>

#include "spcapp.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcplan.h"
#include "spctask.h"
#include "spctrig.h"

int (*trig_chart_plan)(SPC_REC* chart, const char* plan) = nullptr;

namespace {

const uint32_t* tag_of(KVDTP_TAG* elem) { return &elem->tag; }

// The object of the user words {object}; null after 5007 or without a tag or value.
SPC_REC* object_of(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, const char* who) {
  KVDTP_WORD* w = trig_words(nwords, words, 1, who);
  SPC_REC* obj = w ? reinterpret_cast<SPC_REC*>(w[0]) : nullptr;
  return obj && obj->task && elem && value ? obj : nullptr;
}

// The value through the boolean map: 0 with the id, -1 for a value the map does not know.
int read_bool(SPC_REC* obj, KVDTP_TAG* elem, KVDTP_VALUE* value, int name, int32_t* id) {
  return kmap_read_val(obj->task, uint16_t(elem->kind), &kmap_bool, value, name, id);
}

}  // namespace

void trig_disable_app(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = object_of(elem, value, nwords, words, "trig_disable_app");
  if (!obj) return;
  // A value the map does not know counts as NO (the map's default).
  int32_t yes = 0;
  read_bool(obj, elem, value, 11045, &yes);
  if (obj->state == SPC_ST_ENABLED && yes == 1) {
    app_disable(obj);
  } else if (obj->state != SPC_ST_ENABLED && yes == 0) {
    // The application stays disabled: the tag says so.
    if (app_enable(obj) != 0) kmap_write_tag(obj->task, tag_of(elem), &kmap_bool, 1, RTDB_OWN, 11045);
  }
}

void trig_change_plan(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = object_of(elem, value, nwords, words, "trig_change_plan");
  if (!obj) return;
  char name[sizeof obj->plan] = "";
  rtdb_conv_text(obj->task, uint16_t(elem->kind), value, 11089, name, int(sizeof name));
  for (char* c = name; *c; c++) *c = char(std::toupper(static_cast<unsigned char>(*c)));
  int loaded = -1;
  if (obj->kind == SPC_KIND_CHART) {
    if (trig_chart_plan) loaded = trig_chart_plan(obj, name);
  } else if (obj->state != SPC_ST_ENABLED) {
    // Never into an enabled application: a new plan frees the calculations, whose windows hold
    // references into the transactions of the running instance.
    loaded = plan_load(obj, name, 2);
  }
  if (loaded != 0) rtdb_write_text(obj->task, tag_of(elem), obj->plan, RTDB_OWN, 11089);
}

void trig_change_override(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = object_of(elem, value, nwords, words, "trig_change_override");
  if (!obj) return;
  int32_t id = 0;
  if (read_bool(obj, elem, value, 11094, &id) == 0) obj->plan_override = int16_t(id);
  else kmap_write_tag(obj->task, tag_of(elem), &kmap_bool, obj->plan_override, RTDB_OWN, 11094);
}

void trig_change_exclude(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = object_of(elem, value, nwords, words, "trig_change_exclude");
  if (!obj) return;
  int32_t id = 0;
  // Taken by the calculations at the next enabling (calc_activate); an enabled application refuses.
  if (!spc_change_refused(obj) && read_bool(obj, elem, value, 11078, &id) == 0) {
    obj->exclude = int16_t(id);
    return;
  }
  kmap_write_tag(obj->task, tag_of(elem), &kmap_bool, obj->exclude, RTDB_OWN, 11078);
}
