// hsrun.cpp: the historian run a wait watches. The task that answered an open, and the process
// it ran in, are kept for the session and for the historian's request mailbox: a wait for a reply
// ends as soon as that process is gone (killed, stopped, or replaced by a new run under the same
// id), instead of after the whole wait limit, and an open is not sent to a historian that is
// known to be dead, where it would only wait.
#include <cstdio>
#include <vector>

#include "hsclient_internal.h"
#include "hsnames.h"

namespace {

HS_RUN* run_of(uint32_t mbx) {
  for (HS_RUN& r : g_hs.runs)
    if (r.run != 0 && r.mbx == mbx) return &r;
  return nullptr;
}

// Whether this task's request id still waits in the historian's request mailbox.
bool waiting(int16_t task, uint32_t mbx, uint32_t id) {
  uint16_t n = 0;
  if (kv_count_mbx(task, mbx, &n) != 0) return false;
  std::vector<MBXMSG> h(n < 256 ? n : 256);
  for (int first = 0; first < n;) {
    uint16_t got = 0;
    if (kv_query_mbx(task, mbx, h.data(), first, int(h.size()), &got) != 0 || got == 0) return false;
    for (int i = 0; i < got; i++)
      if (h[size_t(i)].User2 == id && h[size_t(i)].SrcTsk == task) return true;
    first += got;
  }
  return false;
}

}  // namespace

uint32_t hs_run_seen(int16_t task, uint32_t mbx, int16_t hist) {
  uint32_t run = 0;
  if (kv_task_alive(task, hist, &run) != 1) run = 0;
  HS_RUN* r = run_of(mbx);
  if (!r) {
    r = &g_hs.runs[g_hs.run_next];
    g_hs.run_next = (g_hs.run_next + 1) % HS_RUNS;
  }
  if (run == 0) {
    *r = HS_RUN{};
    return 0;
  }
  *r = HS_RUN{mbx, hist, run};
  return run;
}

bool hs_run_gone(int16_t task, int16_t hist, uint32_t run, uint32_t hist_mbx, uint32_t id) {
  if (run == 0) return false;
  uint32_t now = 0;
  int a = kv_task_alive(task, hist, &now);
  if (a == 1 && now == run) return false;
  // Started again under its id: the new run answers the request while it still waits in the
  // mailbox (that the session is gone); one the old run had taken is never answered.
  return a != 1 || !waiting(task, hist_mbx, id);
}

void hs_run_of_mbx(uint32_t mbx, int16_t* hist, uint32_t* run) {
  const HS_RUN* r = run_of(mbx);
  *hist = r ? r->task : 0;
  *run = r ? r->run : 0;
}

int hs_historian_away(int16_t task, uint32_t mbx) {
  HS_RUN* r = run_of(mbx);
  if (!r) return 0;
  uint32_t now = 0;
  int a = kv_task_alive(task, r->task, &now);
  // A historian that deregistered may come back under another id: the open is sent (and waits
  // as before). One that is registered with no process waits for its own restart; started again
  // under its id, it is the run the open waits for.
  if (a < 0) *r = HS_RUN{};
  else if (a == 1) r->run = now;
  return a == 0 ? 1 : 0;
}

void hs_run_gone_text() {
  std::snprintf(g_hs.errtext, sizeof g_hs.errtext, "%s", hs_msg_text("HSIPC_HISTGONE"));
}
