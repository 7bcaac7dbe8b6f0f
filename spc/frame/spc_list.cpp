// spc_list.cpp: intrusive doubly linked lists with links at offsets chosen by each record type,
// and the zero-filling allocator of every SPC record.
#include <cstdlib>
#include <cstring>

#include "spcmsg.h"
#include "spcutil.h"

namespace {

// The link at `off` of a record (read and written through memcpy: the record's type is the caller's).
void* link(void* rec, size_t off) {
  void* p;
  std::memcpy(&p, static_cast<char*>(rec) + off, sizeof p);
  return p;
}
void set_link(void* rec, size_t off, void* to) { std::memcpy(static_cast<char*>(rec) + off, &to, sizeof to); }

bool same_offsets(size_t next_off, size_t prev_off, const char* what) {
  if (next_off != prev_off) return false;
  if (spc_trace_level >= SPC_SEV_CODE) spc_trace(what, SPC_SEV_CODE);
  return true;
}

}  // namespace

int list_attach(void* head, void* rec, size_t next_off, size_t prev_off, int mode) {
  if (!head || !rec) return -1;
  if (same_offsets(next_off, prev_off, "list_attach() failure (next_offset = prev_offset")) return -1;
  void* r = link(rec, 0);  // the record pointer
  void* first = link(head, 0);
  if (!r || (mode != LIST_HEAD && mode != LIST_TAIL)) return -1;
  if (!first) {
    set_link(head, 0, r);
    return 0;
  }
  if (mode == LIST_HEAD) {
    set_link(first, prev_off, r);
    set_link(r, next_off, first);
    set_link(r, prev_off, nullptr);
    set_link(head, 0, r);
    return 0;
  }
  void* last = first;
  while (void* n = link(last, next_off)) last = n;
  set_link(r, next_off, nullptr);
  set_link(r, prev_off, last);
  set_link(last, next_off, r);
  return 0;
}

int list_detach(void* head, void* rec, size_t next_off, size_t prev_off) {
  if (!head || !rec) return -1;
  if (same_offsets(next_off, prev_off, "list_detach() failure (next_offset = prev_offset")) return -1;
  void* p = link(head, 0);
  while (p && p != rec) p = link(p, next_off);
  if (!p) return 0;
  void* next = link(rec, next_off);
  void* prev = link(rec, prev_off);
  if (prev) set_link(prev, next_off, next);
  else set_link(head, 0, next);
  if (next) set_link(next, prev_off, prev);
  set_link(rec, next_off, nullptr);
  set_link(rec, prev_off, nullptr);
  return 0;
}

void* spc_zalloc(size_t size) { return size == 0 ? nullptr : std::calloc(1, size); }
