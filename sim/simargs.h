// The arguments of a simulated peer: its command line, or, when it was started without one (by
// the kernel's task table, as a Kvapp starts its tasks), the start arguments the kernel holds for
// the task, split at blanks and tabs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `argv` without the program name; `task` is the registered task's id.
std::vector<std::string> sim_task_args(int16_t task, const std::vector<std::string>& argv);

// Whether the command line asks for the usage (--help, -h or -?): then `usage` is printed on
// standard output, before the peer registers with the kernel, which one asking for it may not run.
bool sim_wants_usage(int argc, char** argv, const char* usage);

// The words of `text`, split at blanks and tabs.
std::vector<std::string> sim_words(const std::string& text);
