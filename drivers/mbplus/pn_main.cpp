// Plusnet, the Modbus Plus driver task: start-up, configuration, the start-up purge of the PD
// mailbox, the polling loop and the close.
#include <cstdio>
#include <cstring>

#include "kvmsg.h"
#include "kvstop.h"
#include "pn_driver.h"

namespace {

PN_DRIVER g_drv;

// What `plusnet -h` shows (and an option it does not know).
const char kUsage[] =
    "usage: plusnet [-g] [-w] [-d[n]] [-l[n]] [-x] [-LS<station>]\n"
    "  the Modbus Plus driver, a run-time task: the run manager (or kvkern task) starts it on a\n"
    "  kernel application; its options stand in its start arguments or on its command line.\n";

}  // namespace

int main(int argc, char** argv) {
  PN_DRIVER* d = &g_drv;
  dl_command_line(&d->task, argc, argv, "-g -w", kUsage);
  std::snprintf(d->task.task_name, sizeof d->task.task_name, "%s", "PLUSNET");
  std::snprintf(d->task.description, sizeof d->task.description, "%s", "Vantrel Modbus Plus Protocol Driver");
  d->task.driver_no = 4;
  d->task.version = 768;
  if (dl_init_task(&d->task) != 0) return 1;
  // SIGTERM and SIGINT stop the task in order, as the kernel's stop does (before any thread).
  kv_stop_on_signals(d->task.task_id, d->task.task_name);
  msg_init("PLUSNET");
  dl_post_message(&d->task, "START", 3);
  const char* args = d->task.args.c_str();
  d->opt_global = std::strstr(args, "-g") != nullptr;
  d->opt_write = std::strstr(args, "-w") != nullptr;
  if (mci_init(d->task.task_id) != 0) dl_fatal(&d->task, "MCI_INIT", 0);
  PN_FAULT f;
  if (pn_load_config("{KVAPP}", "{KVDOMAIN}/ct/plusnet.ct", &d->cfg, &f, &d->link) != 0) {
    // At most four arguments; the key's text takes those it has conversions for.
    auto arg = [&](size_t i) { return i < f.args.size() ? f.args[i].c_str() : ""; };
    dl_fatal(&d->task, f.key.c_str(), 0, {arg(0), arg(1), arg(2), arg(3)});
  }
  if (const char* key = pn_build_state(d)) dl_fatal(&d->task, key, 0);
  dl_post_message(&d->task, "RUN", 1);
  if (pn_purge(d) != 0) dl_fatal(&d->task, "MCI_INIT_QUEUE", 0);
  pn_connect_all(d);
  while (!dl_stop_requested(&d->task)) {
    dl_sleep(1);
    pn_intake(d);
    pn_cycle(d);
  }
  dl_post_message(&d->task, "CLOSE", 1);
  pn_disconnect_all(d);
  pn_link_close(&d->link);
  dl_exit_task(&d->task, 0);
}
