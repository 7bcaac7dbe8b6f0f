// kvstop.h: a run-time task stops in order on SIGTERM, as on the kernel's stop request (signal
// 1): the operating system's polite stop (a service manager, `kill`, Statefix's repair) ends the
// task's wait like a stop from the run manager, and the task writes its stopped state and
// deregisters instead of dying where it stands.
#pragma once

#include <cstdint>

// Blocks SIGTERM in the calling thread (call it before any other thread exists, so that every
// thread inherits the mask) and starts one thread that waits for it. On SIGTERM that thread sends
// the kernel's stop signal to the task `name` of the given task id, which is the caller's own.
// 0, or -1 when the thread cannot be started (SIGTERM then keeps its default action).
int kv_stop_on_sigterm(int16_t task, const char* name);
