// spcgmsg.h: the messages between a graph task and the graphics run-time. The graphics run-time
// reports on the graph task's graphics mailbox SPCGMBX (global object 43) that a chart display
// opened, closed or was panned; the graph task asks it for the open chart displays through its
// request mailbox (global object 42) and sends each chart's messages to the mailbox named in the
// chart's OPEN, in the instance of the task that sent that OPEN. The formats are in spcgwire.h;
// this header holds the operations that read and send them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvdtp.h"
#include "spcdefs.h"
#include "spcgwire.h"

// The handler of SPCGMBX (priority 3, user words {task context}): every message counted at the
// call is read and served.
void chrt_grph_mbx(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Drains the graphics mailbox and asks the graphics run-time for the open chart displays (nothing
// when its request mailbox does not resolve).
void chrt_request_open(TASK_REC* t, const uint32_t* gmbx);
// Sends a message of the chart to the graphics run-time that opened it: the kernel's result, -1
// for a chart without a graphics reply mailbox.
int chrt_send_gmsg(SPC_REC* chart, const MBXMSG* msg);

// ---- bar-chart axes and labels (GMSG_BAR_LABELS) ----
// Widens low..high by (percent / 100 - 1) x |high - low| / 2 on each side (nothing for 0 or 100);
// a range that is then empty is opened by an eighth of its value's magnitude on each side (by 1
// around 0): 0.
int bar_scale_axis(int16_t percent, double* low, double* high);
// The shown-range tags, the y axis of the chart's current calculation (from its extents, or the
// cell counts of a bar chart, when automatic) and its labels: 0, or -1 without graph info or
// current calculation.
int bar_display(SPC_REC* chart);
// The y-axis tags from the graph info's y axis widened by its y-axis margin: 0, -1.
int bar_scale_yaxis(SPC_REC* chart);
// The axis records, labels and titles of the chart's current calculation: 0, -1.
int bar_send_labels(SPC_REC* chart, double last_time, double first_time);
// One message each (an axis record or a label followed by its GMSG_BAR_COPY); 0, or -1 for a
// null chart. object: the label object name.
int bar_send_axis(SPC_REC* chart, const GMSG_BAR_AXIS* axis, const char* object);
int bar_send_label(SPC_REC* chart, int16_t index, const char* text, const char* object);
// A null or empty text sends the no-title message.
int bar_send_title(SPC_REC* chart, const char* text, const char* object);
