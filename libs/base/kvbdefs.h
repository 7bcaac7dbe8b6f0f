// Declarations shared by every module of the base library: result codes, fixed-field text copies
// and the task's environment lookup.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of the modules that answer 0 / -1 (paths, domains, messages, time, printing).
enum { KVB_OK = 0, KVB_FAIL = -1 };

// Copies src into a fixed text field of `size` bytes, always NUL-terminated. Returns 0, or -1
// when src does not fit; the field is then left empty, never holding a cut text that could name
// another file or key.
int kvb_copy(char* dst, size_t size, const char* src);
// The same for the first n characters of src (or fewer, up to its NUL).
int kvb_copy_n(char* dst, size_t size, const char* src, size_t n);

// The task's environment value of `name` (KVAPP, KVDOMAIN, KVNAME, KVUSER, KVHOME, KVPATH, ...)
// copied into buf. Null when unset, when name or buf is null, size is 0 or the value does not fit.
// Every lookup of the base library goes through here: in a kernel task it asks the kernel's
// environment lookup, in any other program (the utilities) the process environment.
char* util_task_env(const char* name, char* buf, size_t size);

// 1 when the kernel library is part of this program (the program is a kernel task), else 0. The
// base library never pulls the kernel in by itself; only a program that calls the kernel has it.
int util_kernel_loaded();
