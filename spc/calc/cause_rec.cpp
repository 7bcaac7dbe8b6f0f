// cause_rec.cpp: the records of the cause module: a subgroup's cause entries, the cached names
// of an SPC object and the task's configured causes, each created zero-filled at the tail of its
// list and freed by the operation that detaches it.
#include <cstdlib>

#include "spccause.h"
#include "spcutil.h"

namespace {

template <class T>
void detach_free(T** list, T* r) {
  if (!list || !*list || !r) return;
  // Only a record of this list is detached (another list's would be unlinked from the wrong head).
  bool listed = false;
  for (T* p = *list; p && !listed; p = p->next) listed = p == r;
  if (!listed) return;
  if (list_detach(list, r, offsetof(T, next), offsetof(T, prev)) == 0) std::free(r);
}

template <class T>
void free_all(T** list) {
  while (list && *list) detach_free(list, *list);
}

}  // namespace

int cause_new(CAUSE_REC** list, CAUSE_REC** out) {
  if (!list || !out) return -1;
  CAUSE_REC* c = static_cast<CAUSE_REC*>(spc_zalloc(sizeof(CAUSE_REC)));
  if (!c) return -1;
  if (list_attach(list, &c, offsetof(CAUSE_REC, next), offsetof(CAUSE_REC, prev), LIST_TAIL) != 0) {
    std::free(c);
    return -1;
  }
  *out = c;
  return 0;
}

void cause_free(CAUSE_REC** list, CAUSE_REC* c) { detach_free(list, c); }
void cause_free_map(CAUSE_MAP** list, CAUSE_MAP* m) { detach_free(list, m); }
void cause_free_map(CAUSE_CFG** list, CAUSE_CFG* c) { detach_free(list, c); }
void cause_free_all(CAUSE_REC** list) { free_all(list); }
void cause_free_maps(CAUSE_MAP** list) { free_all(list); }
void cause_free_cfgs(CAUSE_CFG** list) { free_all(list); }
