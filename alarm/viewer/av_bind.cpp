// The binding: after its start-of-binding message the logger sends the group records and then
// the alarm definitions, each list in as many messages as it needs, the total in every message's
// User2 count. The viewer waits for them on its mailbox with a time limit per wait, so that a
// stop request ends a binding whose logger has fallen silent.
#include <cstring>
#include <new>

#include "alertpane.h"

namespace {

constexpr uint32_t kWaitStepMs = 100;

// Waits for the next message of type `type`: 1 with it in *h, -1 when the wait failed.
int wait_bind_message(VIEWER_TASK* t, int type, MBXMSG* h) {
  task_log(t, 8, "MBX: Waiting for message type %d", type);
  for (;;) {
    int rc = mbx_read(t, h);
    if (rc < 0) {
      task_report(t, "MBXVWERR", 2, {kv_get_errno(t->id)});
      return -1;
    }
    if (rc == 0) {
      if (kv_test_term(t->id) != 0) return -1;
      int pos = 0;
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      if (kv_change_wait_for(t->id, &t->view_mbx, 1, &pos, &v, kWaitStepMs) != 0) {
        int e = kv_get_errno(t->id);
        if (e == KV_E_TERM || kv_test_term(t->id) != 0) return -1;
        // A signal or a time-out: look at the mailbox again.
      }
      continue;
    }
    if (h->Type == type) return 1;
    task_report(t, "BINDFAIL", 2);
    task_log(t, 1, "BND: Expecting %s msg, received %s msg", viewmsg_bind_name(type), viewmsg_bind_name(h->Type));
    if ((type == VIEWMSG_GROUP_BIND || type == VIEWMSG_ALARM_BIND) &&
        (h->Type == VIEWMSG_ACTIVE || h->Type == VIEWMSG_LOGBOOK))
      continue;
    return -1;
  }
}

// Receives one list: records of `Rec` in messages of `type` until the total has come.
template <class Rec>
int receive_list(VIEWER_TASK* t, int type, std::vector<Rec>* list, const char* many, const char* one) {
  uint32_t total = 0;
  bool first = true;
  for (;;) {
    MBXMSG h;
    if (wait_bind_message(t, type, &h) < 0) return -1;
    uint32_t count = h.User2 & VIEWMSG_COUNT_MASK;
    // Every message names the same total; its records are whole and stay within it.
    if (h.len % sizeof(Rec) != 0 || (!first && count != total) || list->size() + h.len / sizeof(Rec) > count) {
      task_report(t, "MBXLEN", 2, {int(h.Type), long(count), int(h.len)});
      return -1;
    }
    total = count;
    first = false;
    if (total == 0) return 0;
    size_t n = h.len / sizeof(Rec);
    task_log(t, 8, many, long(n));
    try {
      list->reserve(list->size() + n);
    } catch (const std::bad_alloc&) {
      task_report(t, "RUNMEM", 2, {msg_get("BIND")});
      return -1;
    }
    for (size_t i = 0; i < n; i++) {
      Rec r;
      std::memcpy(&r, static_cast<const uint8_t*>(h.body) + i * sizeof r, sizeof r);
      list->push_back(r);
      if constexpr (sizeof(Rec) == sizeof(view_group_rec))
        task_log(t, 8, one, r.name);
      else
        task_log(t, 8, one, r.tag, long(r.aid));
    }
    if (list->size() == total) return 0;
  }
}

}  // namespace

int av_bind(VIEWER_TASK* t) {
  task_report(t, "BIND", 1);
  t->groups.clear();
  t->defs.clear();
  t->active.clear();
  t->logbooks.clear();
  t->have_logbooks = false;
  for (auto& v : t->views) v->alarms.clear();
  int rc = receive_list(t, VIEWMSG_GROUP_BIND, &t->groups, "MBX: Received %ld Groups", "MBX: Received Group %.17s");
  if (rc == 0)
    rc = receive_list(t, VIEWMSG_ALARM_BIND, &t->defs, "MBX: Received %ld Alarms", "MBX: Received Alarm %.48s AID: %ld");
  if (rc != 0) {
    t->groups.clear();
    t->defs.clear();
    return -1;
  }
  task_report(t, "RUN", 1);
  return 0;
}
