// spc_coll_tags.cpp: creation and release of collect tag sets.
#include <cstdlib>

#include "spcaux.h"
#include "spccoll.h"
#include "spcutil.h"

// Creates collect tag sets with their references initialised before they join the caller's list,
// and releases them together with their aux tags.
int coll_tags_create(COLL_TAGS** list, COLL_TAGS** out) {
  if (!list || !out) return -1;
  COLL_TAGS* ts = static_cast<COLL_TAGS*>(spc_zalloc(sizeof(COLL_TAGS)));
  if (!ts) return -1;
  rtdb_init_ref(&ts->kind_tag, &ts->kind, KV_ANALOG, 0, 11077);
  rtdb_init_ref(&ts->name_tag, ts->name, KV_MESSAGE, 16, 11076);
  rtdb_init_nameref(&ts->value, nullptr, 11093);
  rtdb_init_nameref(&ts->fails, nullptr, 11079);
  rtdb_init_nameref(&ts->defects, nullptr, 11072);
  if (list_attach(list, &ts, offsetof(COLL_TAGS, next), offsetof(COLL_TAGS, prev), LIST_TAIL) != 0) {
    std::free(ts);
    return -1;
  }
  *out = ts;
  return 0;
}

void coll_tags_free(COLL_TAGS** list, COLL_TAGS* ts) {
  if (!list || !*list || !ts) return;
  bool listed = false;
  // The list is searched by address without reading ts, so a set that is not in this list is left
  // alone. Its own links are touched after it has been found.
  for (COLL_TAGS* c = *list; c; c = c->next)
    if (c == ts) listed = true;
  if (!listed || list_detach(list, ts, offsetof(COLL_TAGS, next), offsetof(COLL_TAGS, prev)) != 0) return;
  aux_free_tag_list(&ts->aux);
  std::free(ts);
}
