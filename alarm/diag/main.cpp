// main.cpp: the program diagpost, the kernel task DIAGPOST.
#include "diagpost.h"

int main() {
  int code = 0;
  {
    diag_task task;
    if (task.state == 1) task.RunLoop();
    // A configuration that failed ends the task with 1 (its key stays in the message tag).
    if (task.state == 2) code = 1;
    task.Exit();  // deregisters in every ending
  }
  return code;
}
