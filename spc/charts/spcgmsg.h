// spcgmsg.h: the messages between a graph task and the graphics run-time. The graphics run-time
// reports on the graph task's graphics mailbox SPCGMBX (global object 43) that a chart display
// opened, closed or was panned; the graph task asks it for the open chart displays through its
// request mailbox (global object 42) and sends each chart's messages to the mailbox named in the
// chart's OPEN, in the instance of the task that sent that OPEN.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvdtp.h"
#include "spcdefs.h"

#pragma pack(push, 1)
// The body of a message on SPCGMBX. Names need no terminator; they are compared over at most 16
// characters without regard to case.
struct GMSG_CHART {
  char display[16];
  char chart[16];
  char qualifier[16];
  uint8_t unused[16];
  int32_t type;   // GMSG_OPEN, GMSG_CLOSE, GMSG_PAN
  int32_t value;  // OPEN: the default number of subgroups; PAN: the cursor offset (subgroups back)
};
#pragma pack(pop)
static_assert(sizeof(GMSG_CHART) == 72 && offsetof(GMSG_CHART, chart) == 16 && offsetof(GMSG_CHART, qualifier) == 32 &&
              offsetof(GMSG_CHART, type) == 64 && offsetof(GMSG_CHART, value) == 68);

enum : int32_t { GMSG_OPEN = 1, GMSG_CLOSE = 2, GMSG_PAN = 4 };
// The request for the open chart displays: a header without body.
constexpr uint16_t GMSG_OPEN_CHARTS = 0x0E05;
constexpr uint32_t GMSG_REQUEST_OBJ = 42;  // the graphics run-time's request mailbox

// The handler of SPCGMBX (priority 3, user words {task context}): every message counted at the
// call is read and served.
void chrt_grph_mbx(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Drains the graphics mailbox and asks the graphics run-time for the open chart displays (nothing
// when its request mailbox does not resolve).
void chrt_request_open(TASK_REC* t, const uint32_t* gmbx);
// Sends a message of the chart to the graphics run-time that opened it: the kernel's result, -1
// for a chart without a graphics reply mailbox.
int chrt_send_gmsg(SPC_REC* chart, const MBXMSG* msg);
