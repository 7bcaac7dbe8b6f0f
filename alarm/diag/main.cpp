// main.cpp: the program diagpost, the kernel task DIAGPOST.
#include <cstdio>

#include "diagpost.h"
#include "kvstart.h"

int main(int argc, char** argv) {
  // Asked for the usage on the command line: shown before any registration.
  if (kv_start_wants_help(argc, argv)) {
    std::fputs(DG_USAGE, stdout);
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    if (!dg_known_option(argv[i])) {
      kv_start_unknown_option(argv[i], DG_USAGE);
      return 1;
    }
  }
  kvtask::CommandLine(argc, argv);  // the options count as start arguments
  int code = 0;
  {
    diag_task task;
    if (task.state == 1) task.RunLoop();
    // A configuration that failed ends the task with 1 (its key stays in the message tag, and
    // goes to standard error); so does a registration the kernel refused (told by the task class).
    if (task.state == 2) {
      code = 1;
      kv_start_say(task.LastReport());
    }
    if (task.TaskId() < 0) code = 1;
    task.Exit();  // deregisters in every ending
  }
  return code;
}
