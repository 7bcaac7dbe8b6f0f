// kvstop.h: a run-time task stops in order on SIGTERM and SIGINT, as on the kernel's stop request
// (signal 1): the operating system's polite stop (a service manager, `kill`, Statefix's repair)
// and Ctrl-C at the terminal of a task started by hand (`kvkern task` in a terminal) end the
// task's wait like a stop from the run manager, and the task writes its stopped state and
// deregisters instead of dying where it stands.
#pragma once

#include <cstdint>

// Blocks SIGTERM and SIGINT in the calling thread (call it before any other thread exists, so that
// every thread inherits the mask) and starts one thread that waits for them. On either signal that
// thread sends the kernel's stop signal to the task `name` of the given task id, which is the
// caller's own. SIGINT is left alone when the task was started with it ignored (a background job
// of a script, which stops its tasks itself). 0, or -1 when the thread cannot be started (the
// signals then keep their default action).
int kv_stop_on_signals(int16_t task, const char* name);
