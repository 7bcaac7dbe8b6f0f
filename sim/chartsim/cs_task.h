// chartsim as a kernel task: its options, its mailboxes (global objects of its domain), the
// graph task it shows the charts of, the open displays, and the three jobs of its loop: the line
// commands on standard input (cs_command.cpp), the graph task's request for the open displays and
// the messages of the charts (cs_mbx.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chartsim.h"
#include "kvkernel.h"

constexpr uint32_t CS_REPLY_OBJ = 41;  // the default global object of the reply mailbox

struct CS_TASK {
  int16_t id = -1;
  uint32_t status_tag = KV_NOTAG;
  uint32_t msg_tag = KV_NOTAG;
  std::string name = "CHARTSIM";       // -n: the task name it registers under
  std::string graph_name = "spcgraph"; // -g: the graph task
  int16_t graph = -1;                  // its task id, -1 while it is not registered
  std::chrono::steady_clock::time_point looked_up;
  uint32_t reply_obj = CS_REPLY_OBJ;   // -r
  uint32_t gmbx = KV_NOTAG;            // global object 43, the graph task's SPCGMBX
  uint32_t request = KV_NOTAG;         // global object 42, the request mailbox
  uint32_t reply = KV_NOTAG;           // the reply mailbox
  std::string dir;                     // -o: the output directory
  std::vector<std::unique_ptr<CS_CHART>> charts;  // the open displays
  FILE* general = nullptr;             // chartsim.dump
  long seq = 0;                        // events so far
  bool quit = false;
};

// ---- cs_task.cpp ----
// Registers, reads the options (the start arguments when argv is empty), resolves the mailboxes,
// opens the output directory and the displays of the command line: 0, or -1 with the reason.
int cs_start(CS_TASK* t, const std::vector<std::string>& argv, std::string* err);
// The loop until "quit" or a stop request; then CLOSE of every open display, status 0 and
// deregistration. The exit code.
int cs_run(CS_TASK* t);
void cs_set_status(CS_TASK* t, int status, const std::string& text);
// The graph task's id, looked up again when `again` or when it was not registered.
int16_t cs_graph(CS_TASK* t, bool again);
// Writes a line on standard output.
void cs_say(const std::string& line);

// ---- cs_command.cpp ----
// One line command; its one answer line (without the newline).
std::string cs_command(CS_TASK* t, const std::string& line);
// A name of a display, chart (1 to 16 letters, digits, _ . -, not beginning with '.') or
// qualifier (the same, or empty).
bool cs_valid_name(const std::string& s, bool may_be_empty);
// DISPLAY:CHART[:QUALIFIER[:NUMSUBG]] into a new open display (not yet announced): 0, or -1 with
// the reason.
int cs_open_display(CS_TASK* t, const std::string& display, const std::string& chart, const std::string& qualifier,
                    int32_t numsubg, CS_CHART** out, std::string* err);
int cs_parse_display(CS_TASK* t, const std::string& text, CS_CHART** out, std::string* err);
// Sends the chart's OPEN, CLOSE or PAN to the graph task's SPCGMBX: 0, or -1 with the reason.
int cs_send(CS_TASK* t, const CS_CHART& c, int32_t type, int32_t value, std::string* err);
// The display closes: a CLOSE to the graph task, its dump's last line; its files stay.
int cs_close_display(CS_TASK* t, size_t index, std::string* err);
// Names compared as the graph task compares them: over at most 16 characters, without regard to case.
bool cs_same_name(const std::string& a, const std::string& b);
// The open chart of these names (compared as the graph task compares them), or null.
CS_CHART* cs_find(CS_TASK* t, const std::string& display, const std::string& chart, const std::string& qualifier);

// ---- cs_mbx.cpp ----
// Reads the request mailbox and the reply mailbox; the number of messages taken.
int cs_serve(CS_TASK* t);
