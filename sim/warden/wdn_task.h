// The stand-in logger as a kernel task: its tags, the loop that watches the alarm tags, ticks
// A_SEC and writes the poll trigger after every change of the model, and the line commands on
// standard input. Each protocol adds its own commands (its fault switches) with wdn_add_command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvkernel.h"
#include "warden.h"

struct WDN_TASK {
  int16_t id = -1;
  uint32_t status_tag = 0xFFFFFFFFu;
  uint32_t msg_tag = 0xFFFFFFFFu;
  uint32_t asec = 0xFFFFFFFFu;
  uint32_t poll = 0xFFFFFFFFu;
  uint32_t srv_req = 0xFFFFFFFFu;  // protocol A's mailboxes (wdn_srv.cpp)
  uint32_t srv_rsp = 0xFFFFFFFFu;
  uint32_t diag_mbx = 0xFFFFFFFFu;  // protocol C's mailbox (wdn_diag.cpp)
  WDN_MODEL model;
  std::vector<uint32_t> def_tags;               // by definition; 0xFFFFFFFF for a manual alarm
  std::vector<std::vector<uint32_t>> arg_tags;  // by definition
  std::vector<int> cond;                        // last condition by definition: -1 unknown, 0, 1
  uint32_t ticks = 0;
  uint32_t polled = 0;  // the model's change count the poll trigger was last written for
  bool silence = false;
  std::vector<int> beats;  // the A_SEC intervals in ms, in turn, instead of the period (a jittery beat)
  size_t beat_at = 0;
  bool frozen = false;  // the clock stands at frozen_at
  WDN_TIME frozen_at;
  bool quit = false;
  uint32_t restarts = 0;  // every restart counts one (the protocols tell their peers)
};

// A line command: its words (the command first) and the whole line; it writes its answer lines
// to *out, each ending in "\n".
typedef std::function<void(WDN_TASK*, const std::vector<std::string>&, const std::string&, std::string*)> WDN_CMD_FUNC;
void wdn_add_command(const std::string& name, WDN_CMD_FUNC func);
// Runs one line; the answer lines in *out ("ERR unknown command ..." for a command nobody has).
void wdn_command(WDN_TASK* t, const std::string& line, std::string* out);

// A protocol's work in every turn of the loop (reading its requests, sending its responses).
typedef std::function<void(WDN_TASK*)> WDN_SERVICE;
void wdn_add_service(WDN_SERVICE func);

// A message read from a mailbox that several protocols share: the protocol whose message it is
// takes it (true); a message no protocol takes is the reader's to refuse.
typedef std::function<bool(WDN_TASK*, uint32_t mbx, const MBXMSG&, const std::vector<uint8_t>&)> WDN_HANDOFF;
void wdn_add_handoff(WDN_HANDOFF func);
bool wdn_handoff(WDN_TASK* t, uint32_t mbx, const MBXMSG& h, const std::vector<uint8_t>& body);

// Protocol A, the alarm server's block messages (wdn_srv.cpp): its commands and its service.
void wdn_srv_install();
// Protocol B, the alarm viewer's messages (wdn_view.cpp).
void wdn_view_install();
// The logger's mailbox protocol B reads (global object 64), 0xFFFFFFFF while it reads none.
uint32_t wdn_view_mailbox();
// Protocol C, the diagnostic interface's alarm and logon messages (wdn_diag.cpp).
void wdn_diag_install();

// ---- wdn_task.cpp ----
// Registers as WARDEN, loads the configuration and resolves its tags; 0, or -1 with the reason.
int wdn_start(WDN_TASK* t, const std::vector<std::string>& args, std::string* err);
// The loop until a stop request or "quit"; then status 0 and deregistration. The exit code.
int wdn_run(WDN_TASK* t);
WDN_TIME wdn_now(const WDN_TASK* t);
// Writes the status tag (and the message tag's text).
void wdn_set_status(WDN_TASK* t, int status, const std::string& text);
// Looks at every alarm tag and raises or returns the alarms whose condition changed.
void wdn_scan(WDN_TASK* t);
// The variable texts of a new occurrence of definition i, read from its argument tags.
std::vector<std::string> wdn_read_vars(WDN_TASK* t, size_t i);
// Sleeps ms in short steps; false when the task is to stop.
bool wdn_pause(WDN_TASK* t, int ms);
// The interval to the next A_SEC tick: the next of the beats set, else the period.
int wdn_next_interval(WDN_TASK* t);
