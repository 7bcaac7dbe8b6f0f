// chartsim: the stand-in for the graphics run-time of the SPC graph task as a kernel task (see
// sim/README.md).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cs_task.h"
#include "simargs.h"

int main(int argc, char** argv) {
  if (sim_wants_usage(argc, argv,
                      "usage: chartsim [-g TASK] [-r OBJ] [-o DIR] [-n NAME] [DISPLAY:CHART[:QUALIFIER[:NUMSUBG]]]...\n"
                      "  (a kernel task: kvkern task APP USER CHARTSIM ... -- chartsim)\n"
                      "  -g TASK  the SPC graph task to register with\n"
                      "  -r OBJ   the global object of its reply mailbox (not 42 or 43)\n"
                      "  -o DIR   where it draws the charts\n"
                      "  -n NAME  its task name (default CHARTSIM)\n"
                      "With no argument the task's start arguments are taken.\n"))
    return 0;
  // A test that went away takes its pipe with it: chartsim goes on until it is stopped.
  std::signal(SIGPIPE, SIG_IGN);
  CS_TASK t;
  std::string err;
  if (cs_start(&t, std::vector<std::string>(argv + 1, argv + argc), &err) != 0) {
    std::fprintf(stderr, "CHARTSIM: %s\n", err.c_str());
    if (t.id >= 0) {
      cs_set_status(&t, 0, err);
      kv_exit_task(t.id);
    }
    return 1;
  }
  return cs_run(&t);
}
