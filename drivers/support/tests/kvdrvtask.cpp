// kvdrvtask: a small driver task on the driver support library, started through `kvkern task`
// by the library's tests: kvdrvtask TASKNAME MODE [ARG...]. What it does is chosen by MODE:
//   run                       START, RUN, a line of every level 0..9 and the edge texts, the stop
//                             test without waiting, STOP (exit 0)
//   fail                      a fatal configuration error: CONFIG_BAD with status 2, exit code 1
//   events A B ADD NEWTYPE    the event machinery: callbacks 1 and 2 on tag A (2 added last),
//                             3 on tag B, one on ADD; a value k written to ADD makes a second
//                             thread add tag NEWTYPE:k (callback user 100 + k) while the main
//                             thread waits; signal 5 is allowed; every callback and every wait
//                             result is a line
// Tags are "type:element". Lines of interest start with "CB ", "WAIT ", "ADDED ".
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kvapp.h"
#include "kvdrv.h"

namespace {

DL_TASK g_task;
std::mutex g_mu;
std::condition_variable g_cv;
int g_add = 0;         // the ADD value not yet served
bool g_quit = false;
uint16_t g_newtype = 0;

uint32_t parse_tag(const char* s) {
  uint32_t t = KV_NOTAG;
  if (!s || kva_parse_tag(s, &t) != 0) return KV_NOTAG;
  return t;
}

int value_of(uint32_t tag, const KV_VALUE& v) {
  switch (dl_tag_kind(tag)) {
    case KV_LONG: return v.l;
    case KV_FLOAT: return int(v.f);
    case KV_MAILBOX: return v.mbx.len;
    default: return v.i;
  }
}

uint32_t g_tag_a = 0, g_tag_b = 0, g_tag_add = 0;

int on_tag(uintptr_t user, KV_VALUE v) {
  uint32_t tag = user == 3 ? g_tag_b : user >= 100 ? (uint32_t(user - 100) << 16 | g_newtype) : g_tag_a;
  dl_log(&g_task, "CB %d %d:%d %d", 0, {int(user), int(tag & 0xFFFF), int(tag >> 16), value_of(tag, v)});
  return 0;
}

int on_add(uintptr_t, KV_VALUE v) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_add = v.i;
  }
  g_cv.notify_one();
  return 0;
}

// The second thread: adds one tag per request while the main thread waits in the kernel.
void adder() {
  for (;;) {
    int k;
    {
      std::unique_lock<std::mutex> g(g_mu);
      g_cv.wait(g, [] { return g_add > 0 || g_quit; });
      if (g_quit) return;
      k = g_add;
      g_add = 0;
    }
    // Give the main thread time to be back in its change wait, so the add must wake it.
    dl_sleep(5);
    uint32_t tag = uint32_t(k) << 16 | g_newtype;
    uintptr_t user = uintptr_t(100 + k);
    int r = kv_add_events(&g_task, &tag, &user, 1, on_tag);
    dl_log(&g_task, "ADDED %d %d", 0, {k, r});
  }
}

int run_events(int argc, char** argv) {
  if (argc < 7) return 2;
  g_tag_a = parse_tag(argv[3]);
  g_tag_b = parse_tag(argv[4]);
  g_tag_add = parse_tag(argv[5]);
  g_newtype = uint16_t(std::atoi(argv[6]));
  DL_TASK* sig = nullptr;
  if (kv_init_critical(&g_task, &sig) != 0) {
    dl_post_message(&g_task, "CRITICAL_FAILED", DL_ST_ERROR);
    dl_exit_task(&g_task, 1);
  }
  dl_log(&g_task, "SIGNAL TASK %s", 0, {sig->task_name});
  kv_mask_signal(g_task.task_id, 5, 0);  // a signal the driver takes but has no use for
  uint32_t tags[] = {g_tag_a, g_tag_a, g_tag_b};
  uintptr_t users[] = {1, 2, 3};
  if (kv_add_events(&g_task, tags, users, 3, on_tag) != 0 || kv_add_events(&g_task, &g_tag_add, users, 1, on_add) != 0) {
    dl_post_message(&g_task, "EVENTS_FAILED", DL_ST_ERROR);
    dl_exit_task(&g_task, 1);
  }
  std::thread th(adder);
  dl_post_message(&g_task, "RUN", DL_ST_RUNNING);
  while (!dl_stop_requested(&g_task)) {
    int r = kv_wait_event(&g_task);
    dl_log(&g_task, "WAIT %d %d", 0, {r, int(g_task.wait_result)});
    if (r != 0 && r != KV_E_TERM) {
      dl_post_message(&g_task, "WAIT_FAILED %d", DL_ST_ERROR, {r + 400});
      break;
    }
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_quit = true;
  }
  g_cv.notify_one();
  th.join();
  kv_exit_critical();
  return 0;
}

int run_plain() {
  dl_post_message(&g_task, "RUN", DL_ST_RUNNING);
  for (int lvl = 0; lvl <= 9; lvl++) dl_log(&g_task, "line of level %d", lvl, {lvl});
  int r1 = dl_log(&g_task, "no newline at the end", 1);
  int r2 = dl_log(&g_task, "", 0);
  dl_log(&g_task, "results %d %d", 0, {r1, r2});
  dl_log(&g_task, "literal %s", 1, {"100%d sure"});
  while (!dl_stop_requested(&g_task)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[2] : "run";
  std::snprintf(g_task.task_name, sizeof g_task.task_name, "%s", argc > 1 ? argv[1] : "KVDRVT");
  std::snprintf(g_task.description, sizeof g_task.description, "%s", "Korvane driver library test task");
  g_task.driver_no = 1;
  g_task.version = 0x0503;
  int r = dl_init_task(&g_task);
  if (r != 0) {
    std::printf("dl_init_task failed: %d\n", r);
    return 1;
  }
  dl_log(&g_task, "STATION %u", 0, {g_task.station});
  dl_post_message(&g_task, "START", DL_ST_STARTING);
  if (mode == "fail") {
    dl_post_message(&g_task, "CONFIG_BAD %s", DL_ST_ERROR, {"kvdrvtask.ct"});
    dl_exit_task(&g_task, 1);
  }
  int rc = mode == "events" ? run_events(argc, argv) : run_plain();
  if (rc == 2) {
    dl_post_message(&g_task, "USAGE", DL_ST_ERROR);
    dl_exit_task(&g_task, 1);
  }
  dl_exit_task(&g_task, 0);
}
