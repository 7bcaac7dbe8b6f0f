// What the parts of the driver support library share inside it.
#pragma once

#include "kvdrv.h"

namespace dlx {
// The record whose log file the lines of every thread go to (the one dl_open_log opened it for;
// the signal task's copy writes through it). Guarded by log_mutex().
DL_TASK*& log_owner();
std::recursive_mutex& log_mutex();
// The signal task leaves the kernel (dl_exit_task of a driver that ends without kv_exit_critical).
void forget_signal_task();
}  // namespace dlx
