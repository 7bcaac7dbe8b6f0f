// The event machinery of a driver with worker threads: the table of trigger tags with their
// callbacks, the wait in the kernel's change wait that runs them, and the signal task that wakes
// the main thread (signal 16) so that another thread can change the table.
//
// Lock order: update lock, then event-table lock. The main thread holds the event-table lock
// while it waits in the kernel; a thread that changes the table takes the update lock, wakes the
// main thread, then takes the event-table lock, which the main thread lets go on the signal; the
// main thread then waits on the update lock until the change is done.
#include <cstring>
#include <new>
#include <vector>

#include "dl_internal.h"

namespace {

struct Node {
  DL_CALLBACK cb = nullptr;
  uintptr_t user = 0;
  Node* next = nullptr;
  Node* prev = nullptr;
};

struct Events {
  std::vector<uint32_t> tags;  // sorted by dl_compare_tags
  std::vector<Node*> lists;    // parallel to tags
  int pos = 0;                 // in/out position of the change wait and the change read
  bool changed = false;        // the table changed under a dispatch
};

Events g_ev;
DL_LOCK g_table, g_update;
DL_TASK* g_main = nullptr;   // the driver's record
DL_TASK g_sig;               // the signal task's record
std::mutex g_sig_mu;         // one thread at a time on the signal task's id in kv_wake_event

// Data-type number, then element index, both as unsigned 16-bit values.
int dl_compare_tags(uint32_t a, uint32_t b) {
  uint16_t ta = uint16_t(a), tb = uint16_t(b), ia = uint16_t(a >> 16), ib = uint16_t(b >> 16);
  if (ta != tb) return ta < tb ? -1 : 1;
  if (ia != ib) return ia < ib ? -1 : 1;
  return 0;
}

// Binary search: 0 with the tag's position, else 1 with the position to insert it at.
int dl_find_tag(uint32_t tag, int* at) {
  int lo = 0, hi = int(g_ev.tags.size());
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = dl_compare_tags(g_ev.tags[size_t(mid)], tag);
    if (c == 0) {
      *at = mid;
      return 0;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  *at = lo;
  return 1;
}

// The callbacks of the tag at i with the value the kernel gave: 0, a callback's result, or 1 as
// "stop" when the table changed under a callback (the caller then returns 0).
int dispatch(int i, const KV_VALUE& value, int* result) {
  for (Node* n = g_ev.lists[size_t(i)]; n; n = n->next) {
    int r = n->cb(n->user, value);
    if (r != 0) {
      *result = r;
      return 1;
    }
    if (g_ev.changed) {
      g_ev.changed = false;
      *result = 0;
      return 1;
    }
  }
  return 0;
}

// A value record ready for the kernel: message texts into the wait's own buffer.
void prepare(KV_VALUE* v, char* text) {
  std::memset(v, 0, sizeof *v);
  std::memset(text, 0, DL_VALUE_TEXT);
  v->msg.text = text;
  v->msg.size = DL_VALUE_TEXT;
}

// Scans tags [from, to) without blocking, dispatching every flagged one. 0 when the scan ended
// with nothing more pending, 1 when the caller returns *result.
int scan(int16_t id, int from, int to, char* text, int* result) {
  int p = from;
  while (p < to) {
    KV_VALUE v;
    prepare(&v, text);
    int at = p;
    // Only tags below `to` are looked at: the table's count is given as the end.
    if (kv_change_read(id, g_ev.tags.data(), to, &at, &v) != 0) {
      int e = kv_get_errno(id);
      if (e == KV_E_NOCHANGE) return 0;
      *result = e;
      return 1;
    }
    if (at < p || at >= to) return 0;
    if (dispatch(at, v, result)) return 1;
    p = at + 1;
  }
  return 0;
}

// The callback nodes and the table go with the machinery (nothing is removed while it runs).
void free_events() {
  for (Node* n : g_ev.lists)
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  g_ev.lists.clear();
  g_ev.tags.clear();
  g_ev.pos = 0;
}

}  // namespace

void dlx::forget_signal_task() {
  {
    std::lock_guard<std::mutex> g(g_sig_mu);
    if (g_sig.task_id >= 0) kv_exit_task(g_sig.task_id);
    g_sig.task_id = -1;
  }
  // A driver that ends without kv_exit_critical (a fatal error) leaves no table behind either.
  if (!g_table.m) free_events();
  else if (dl_lock(&g_update, 1) == 0) {
    if (dl_lock(&g_table, 1) == 0) {
      free_events();
      dl_unlock(&g_table);
    }
    dl_unlock(&g_update);
  }
}

int kv_init_critical(DL_TASK* t, DL_TASK** sig) {
  if (!t) return -1;
  if (dl_lock_init(&g_table, 1) < 0 || dl_lock_init(&g_update, 1) < 0) return -1;
  if (kv_mask_signal(t->task_id, DL_SIG_WAKE, 0) < 0) return -1;
  g_main = t;
  g_sig = *t;
  g_sig.task_id = -1;
  g_sig.log = nullptr;  // the signal task logs through the driver's file
  if (sig) {
    std::snprintf(g_sig.task_name, sizeof g_sig.task_name, "SIGNAL%2u", unsigned(t->driver_no));
    std::snprintf(g_sig.description, sizeof g_sig.description, "Signal process for protocol driver '%s'",
                  t->task_name);
    int id = kv_register_task_in(g_sig.task_name, g_sig.description, t->kvname, t->kvdomain, t->kvuser);
    if (id < 0) return -1;
    g_sig.task_id = int16_t(id);
    *sig = &g_sig;
  }
  return 0;
}

int kv_exit_critical() {
  int r = 0;
  dlx::forget_signal_task();
  if (dl_lock_delete(&g_table) < 0) r = -1;
  if (dl_lock_delete(&g_update) < 0) r = -1;
  return r;
}

int kv_wake_event() {
  std::lock_guard<std::mutex> g(g_sig_mu);
  if (!g_main || g_sig.task_id < 0) return KV_E_NOTASK + 400;
  if (kv_signal_task(g_sig.task_id, g_main->task_name, DL_SIG_WAKE) != 0) return kv_get_errno(g_sig.task_id) + 400;
  return 0;
}

int kv_add_events(DL_TASK* t, const uint32_t* tags, const uintptr_t* user, int n, DL_CALLBACK cb) {
  if (!t || n < 0 || (n > 0 && (!tags || !user || !cb))) return -1;
  if (dl_lock(&g_update, 0) < 0) return -1;
  kv_wake_event();  // a main thread blocked in the kernel lets go of the table
  if (dl_lock(&g_table, 0) < 0) {
    dl_unlock(&g_update);
    return -1;
  }
  int r = 0;
  try {
    g_ev.tags.reserve(g_ev.tags.size() + size_t(n));
    g_ev.lists.reserve(g_ev.lists.size() + size_t(n));
    for (int i = 0; i < n; i++) {
      Node* node = new Node;
      node->cb = cb;
      node->user = user[i];
      int at = 0;
      if (dl_find_tag(tags[i], &at) == 0) {
        // Callbacks added later for a tag run first.
        node->next = g_ev.lists[size_t(at)];
        if (node->next) node->next->prev = node;
        g_ev.lists[size_t(at)] = node;
      } else {
        g_ev.tags.insert(g_ev.tags.begin() + at, tags[i]);
        g_ev.lists.insert(g_ev.lists.begin() + at, node);
      }
    }
  } catch (const std::bad_alloc&) {
    r = 2;
  }
  g_ev.changed = true;
  dl_unlock(&g_update);
  dl_unlock(&g_table);
  return r;
}

int kv_wait_event(DL_TASK* t) {
  if (!t) return -1;
  t->waiting = 1;
  t->wait_result = 0;
  char text[DL_VALUE_TEXT];
  KV_VALUE v;
  prepare(&v, text);
  if (dl_lock(&g_table, 0) < 0) return -1;
  g_ev.changed = false;  // from here on it tells of a change under this pass's callbacks
  int count = int(g_ev.tags.size());
  int pos = g_ev.pos;
  bool wait_ok = kv_change_wait(t->task_id, g_ev.tags.data(), count, &pos, &v) == 0;
  int result = 0;
  if (!wait_ok) {
    int e = kv_get_errno(t->task_id);
    t->wait_result = uint32_t(e);
    dl_log(t, "kv_wait_event(): change_wait returned %d", 9, {e});
    if (e == KV_E_TERM) {
      t->wait_result = 1;
      dl_unlock(&g_table);
      return 0;
    }
    if (e != KV_E_SIGNAL) {
      g_ev.pos = 0;
      dl_unlock(&g_table);
      return e;
    }
    int sig = kv_get_signal(t->task_id);
    if (sig < 0) {
      dl_unlock(&g_table);
      return kv_get_errno(t->task_id);
    }
    t->wait_result = uint32_t(sig);
    if (sig == 0 || sig == KV_SIG_TERM || sig == DL_SIG_WAKE) {
      g_ev.pos = 0;
      dl_unlock(&g_table);
      dl_lock(&g_update, 0);  // until a change of the table is done
      dl_sleep(1);
      dl_unlock(&g_update);
      return 0;
    }
    // Another signal: no tag was reported, so no callback runs without a value from the kernel;
    // whatever is flagged is found by the scan below.
    if (!scan(t->task_id, pos, count, text, &result) && !scan(t->task_id, 0, pos < count ? pos : count, text, &result))
      result = 0;
    g_ev.pos = 0;
    dl_unlock(&g_table);
    return result;
  }
  int p = pos;
  if (dispatch(p, v, &result) || scan(t->task_id, p + 1, count, text, &result) || scan(t->task_id, 0, p, text, &result)) {
    g_ev.pos = 0;
    dl_unlock(&g_table);
    return result;
  }
  g_ev.pos = 0;
  dl_unlock(&g_table);
  return 0;
}
