// calc_list.h: the list helpers every record of the calculation library uses: zero-filled creation
// at the tail, and release only of a record that is on its list.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "spcutil.h"

namespace calc_list {

// A zero-filled T appended to *list: 0 (*out set), or -1 leaving the list unchanged.
template <typename T>
int create(T** list, T** out) {
  if (!list || !out) return -1;
  T* r = static_cast<T*>(spc_zalloc(sizeof(T)));
  if (!r) return -1;
  if (list_attach(list, &r, offsetof(T, next), offsetof(T, prev), LIST_TAIL) != 0) {
    std::free(r);
    return -1;
  }
  *out = r;
  return 0;
}

// Detaches r when it is on *list: true, false (nothing done) otherwise.
template <typename T>
bool unlink(T** list, T* r) {
  if (!list || !*list || !r) return false;
  for (T* p = *list; p; p = p->next)
    if (p == r) return list_detach(list, r, offsetof(T, next), offsetof(T, prev)) == 0;
  return false;
}

}  // namespace calc_list
