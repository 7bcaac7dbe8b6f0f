// Collection of aux data: the aux tags of a collect tag set read into the aux values of one
// transaction value, each by the type of the definition its name tag names.
#include <algorithm>
#include <cstring>
#include <string>

#include "spcaux.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"

int aux_read_tags(SPC_REC* o, AUX_TAG_REC* first, AUX_VAL_REC** list)
{
  if (!o || !o->task || !list)
    return -1;
  for (AUX_TAG_REC* r = first; r; r = r->next) {
    // An unbound name tag keeps the configured name.
    rtdb_read_ref(o->task, &r->name);
    if (!r->name_text[0])
      continue;
    AUX_DEF* d = nullptr;
    if (aux_find_def(o->task->aux_defs, &d, r->name_text) == 0)
      aux_read_value(o, d, &r->value, list);
    else
      spc_report(o->task, &o->msg_tag, spc_msg_fmt(7110, {r->name_text}), SPC_SEV_WARN);
  }
  return 0;
}

int aux_read_value(SPC_REC* o, AUX_DEF* def, TAG_REF* value, AUX_VAL_REC** list)
{
  if (!o || !o->task || !def || !value || !list)
    return -1;
  double num = 0.0;
  std::string text;
  int r;
  bool counts;
  switch (def->type) {
    case AUX_T_SHOWN:
    case AUX_T_SHORT:
    case AUX_T_DOUBLE:
    case AUX_T_LONG:
      r = rtdb_get_dbl(o->task, value, RTDB_BOTH, &num);
      counts = r == 0 && num != 0.0;
      break;
    case AUX_T_TEXT: {
      char buf[AUX_TEXT_READ];
      r = rtdb_get_text(o->task, value, RTDB_BOTH, buf, sizeof buf);
      buf[sizeof buf - 1] = '\0';
      counts = r == 0 && buf[0];
      if (counts)
        text = buf;
      break;
    }
    default:
      return -1;
  }
  // 0 and an empty text are no aux value: nothing is added, so they are never stored.
  if (!counts)
    return r;
  AUX_VAL_REC* v = nullptr;
  if (aux_add_value(list, &v, def) != 0) {
    std::string what = spc_msg_text(15103);
    spc_report(o->task, &o->msg_tag, spc_msg_fmt(15410, {what}), SPC_SEV_CODE);
    return -1;
  }
  // Tag values are outside input: numbers are clamped to the field, never converted out of range.
  switch (def->type) {
    case AUX_T_DOUBLE: v->value.f = num; break;
    case AUX_T_LONG: v->value.i32 = rtdb_to_i32(num); break;
    case AUX_T_TEXT: {
      size_t n = def->length > 0 ? size_t(def->length) : 0;
      std::memcpy(v->value.text, text.data(), std::min(n, text.size()));
      break;
    }
    default: v->value.i16 = rtdb_to_i16(num); break;
  }
  return 0;
}
