// ipcpeer_bars.h: the bar-chart commands of the IPC peer (spc_ipcpeer) acting as a graph task:
// the cells and the axes of a chart built and sent as the display refresh does.
#pragma once

#include <sstream>
#include <string>

struct TASK_REC;

// A bar-chart command: true with its answer line (without "= "), false when the command is none.
bool bar_command(TASK_REC* t, const std::string& cmd, std::istringstream& in, std::string* answer);
