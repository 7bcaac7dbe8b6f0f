// ipcpeer_calcs.h: the IPC peer's command that shows one calculation of a chart: its values, its
// suspension and the changes noted meanwhile, its rules and their saved copies, and the limits its
// points keep.
#pragma once

#include <sstream>
#include <string>

// true with the answer line (without "= ") when the command is the peer's calc command.
bool calc_command(const std::string& cmd, std::istringstream& in, std::string* answer);
