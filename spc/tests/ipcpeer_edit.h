// ipcpeer_edit.h: the commands of the IPC peer (spc_ipcpeer) that look at a chart's raw-data
// display and edit session from inside the graph task.
#pragma once

#include <sstream>
#include <string>

struct TASK_REC;

// An edit command: true with its answer line (without "= "), false when the command is none.
bool edit_command(TASK_REC* t, const std::string& cmd, std::istringstream& in, std::string* answer);
