// warden: the alarm logger stand-in as a kernel task (see sim/README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "kvkernel.h"
#include "simargs.h"
#include "wdn_task.h"

// Makes the three install calls before anything else, then starts the task from the arguments
// after the program name and hands control to wdn_run, whose result becomes the exit status.
int main(int argc, char** argv) {
  if (sim_wants_usage(argc, argv,
                      "usage: warden [-c CONFIG] [-p MS]   (a kernel task: kvkern task APP USER WARDEN ... -- warden)\n"
                      "  -c CONFIG  its alarm groups and alarms (default: warden.cfg of the Kvapp directory)\n"
                      "  -p MS      its scan period, 10 to 60000\n"
                      "With no argument the task's start arguments are taken; its line commands come on standard input.\n"))
    return 0;
  wdn_srv_install();
  wdn_view_install();
  wdn_diag_install();
  WDN_TASK t;
  std::string err;
  if (wdn_start(&t, std::vector<std::string>(argv + 1, argv + argc), &err) != 0) {
    std::fprintf(stderr, "WARDEN: %s\n", err.c_str());
    // A failed start can still leave an id; only then is the error text put in the task's status,
    // before kv_exit_task ends it.
    if (t.id >= 0) {
      wdn_set_status(&t, 0, err);
      kv_exit_task(t.id);
    }
    return 1;
  }
  return wdn_run(&t);
}
