// ipcpeer_charts.h: the chart commands of the IPC peer (spc_ipcpeer) acting as a graph task: the
// charts that the graphics run-time's OPEN messages created, looked at and steered as the trigger
// handlers and the display would, and the records their registrations receive (which the peer can
// drop on purpose, as a chart registered in the middle of a transaction misses rows).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

struct TASK_REC;

// A chart command: true with its answer line (without "= "), false when the command is none.
bool chart_command(TASK_REC* t, const std::string& cmd, std::istringstream& in, std::string* answer);
// The registration callback of a chart of the task's object list (records dropped first when a
// test asked for it).
void chart_record(uint16_t type, uint16_t kind, const void* body, uint16_t len, uintptr_t arg);

struct SPC_REC;
struct CALC_REC;
// The chart of that name (ignoring case) / its calculation of that type (and name when one is
// given): null when there is none.
SPC_REC* peer_chart(const std::string& name);
CALC_REC* peer_calc(SPC_REC* chart, int type, const std::string& name);
