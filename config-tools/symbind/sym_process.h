// sym_process.h: the process services of Symbind: starting a program and waiting for it, and
// finding a top-level window by the start of its title.
#pragma once

#include <string>
#include <vector>

#include "kvui_winlist.h"

// Starts the program from an argument vector (no shell: a blank inside an argument stays in it)
// in a session of its own, its standard input and outputs on /dev/null and its other open files
// inherited, and waits without time limit until it ends: 1 when it ran and ended, 0 when it could
// not be started. The exit code is not read.
int run_and_wait(const char* path, int argc, const char* const* args);
// The path below `base` whose components match `parts` without regard to case (each as written
// when nothing matches).
std::string case_blind_path(const std::string& base, const std::vector<std::string>& parts);
// 1 and the window when a window of the session has a title that is not empty and whose first 4
// characters equal those of `title` without regard to case (a shorter title compares its end
// too); 0 when none.
int find_window_by_title(const char* title, KVUI_WINDOW* out);
