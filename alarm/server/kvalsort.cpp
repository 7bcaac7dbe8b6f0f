// Sorting a list of alarm records by one property. The order is the one an insertion gives that
// takes the records as they come and puts each before the first record it compares at or below
// (0 or -1), or at the end. Each comparison is a key order plus what it answers on a full tie:
// the keys that end in the SEQ answer 1 on a tie in the ascending form (ties keep their order)
// and -1 in the descending form (ties reverse); the times answer 0 both ways (ties reverse); the
// AID answers -1 ascending and 1 descending. So the insertion is a stable sort by the key, of the
// list as it stands when ties keep their order and of the reversed list when they reverse: the
// same order in n log n.
#include <algorithm>
#include <cstring>

#include "kvaltask.h"

namespace {

const srr_alarm_rec& rec(const void* p) { return *static_cast<const srr_alarm_rec*>(p); }

// Character-wise comparison of two text fields, each ending at its terminator or its size.
int text_cmp(const char* a, const char* b, size_t size) {
  size_t la = strnlen(a, size), lb = strnlen(b, size);
  int c = std::memcmp(a, b, std::min(la, lb));
  if (c) return c < 0 ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

template <class T>
int num_cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The key comparison of the ascending form, ties (key and SEQ where the SEQ is part of it) as 0.
int key_cmp(int32_t id, const srr_alarm_rec& a, const srr_alarm_rec& b) {
  int c = 0;
  switch (id) {
    case 9:  // higher state first, then higher SEQ
      c = num_cmp<uint32_t>(b.state, a.state);
      return c ? c : num_cmp<uint32_t>(b.seq, a.seq);
    case 13:
      c = num_cmp<int32_t>(int32_t(a.t_initial), int32_t(b.t_initial));
      if (!c) c = num_cmp<uint32_t>(a.ms_initial, b.ms_initial);
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    case 14:
      c = num_cmp<int32_t>(int32_t(a.t_normal), int32_t(b.t_normal));
      if (!c) c = num_cmp<uint32_t>(a.ms_normal, b.ms_normal);
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    case 15:
      c = num_cmp<int32_t>(int32_t(a.t_ack), int32_t(b.t_ack));
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    case 16:
      c = num_cmp<uint32_t>(a.priority, b.priority);
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    case 19:
      c = text_cmp(a.tag, b.tag, sizeof a.tag);
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    case 20:
      return num_cmp<uint32_t>(a.aid, b.aid);
    case 21:
      c = text_cmp(a.group, b.group, sizeof a.group);
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    case 22:
      c = text_cmp(a.area, b.area, sizeof a.area);
      return c ? c : num_cmp<uint32_t>(a.seq, b.seq);
    default:
      return 0;
  }
}

bool sortable(int32_t id) { return id == 9 || (id >= 13 && id <= 16) || (id >= 19 && id <= 22); }

// Whether ties keep their order in this form (see the top of the file).
bool ties_kept(int32_t id, bool ascending) {
  if (id >= 13 && id <= 15) return false;
  if (id == 20) return !ascending;
  return ascending;
}

}  // namespace

int32_t CKVAlarmTask::SortAlarmList(int32_t property, bool ascending, std::vector<void*>* list) {
  if (!sortable(property)) return -1;
  if (!list || list->size() < 2) return 0;
  if (!ties_kept(property, ascending)) std::reverse(list->begin(), list->end());
  std::stable_sort(list->begin(), list->end(), [&](const void* a, const void* b) {
    int c = key_cmp(property, rec(a), rec(b));
    return ascending ? c < 0 : c > 0;
  });
  return 0;
}
