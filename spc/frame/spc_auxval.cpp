// Aux values of transaction values: allocation with the text buffer of a text field behind the
// record, and release one by one or as a whole list.
#include <cstdlib>

#include "spcaux.h"
#include "spchist.h"
#include "spcutil.h"

int aux_add_value(AUX_VAL_REC** list, AUX_VAL_REC** out, AUX_DEF* def)
{
  if (out)
    *out = nullptr;
  if (!list || !out || !def)
    return -1;
  size_t extra = def->type == DBS_FT_CHAR ? size_t(def->length > 0 ? def->length : 0) + 1 : 0;
  AUX_VAL_REC* v = static_cast<AUX_VAL_REC*>(spc_zalloc(sizeof(AUX_VAL_REC) + extra));
  if (!v)
    return -1;
  v->def = def;
  if (extra)
    v->value.text = reinterpret_cast<char*>(v + 1);
  list_attach(list, &v, offsetof(AUX_VAL_REC, next), offsetof(AUX_VAL_REC, prev), LIST_TAIL);
  *out = v;
  return 0;
}

void aux_free_value(AUX_VAL_REC** list, AUX_VAL_REC* v)
{
  if (!list || !*list || !v)
    return;
  list_detach(list, v, offsetof(AUX_VAL_REC, next), offsetof(AUX_VAL_REC, prev));
  std::free(v);
}

void aux_free_values(AUX_VAL_REC** list)
{
  while (list && *list)
    aux_free_value(list, *list);
}
