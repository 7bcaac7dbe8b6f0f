// spcpens.h: a chart's pens and the two display operations. The graph task sends the graphics
// run-time each chart's data as pens messages (GMSG_PENS, spcgwire.h): every point of a line chart
// and every cell of a bar chart is one set of GMSG_NPENS pens. disp_refresh redraws a chart whole
// (codes 1, 11, 5, the batched history sets, 10); disp_update adds its newest point (code 8).
//
// Each graph info owns its pen buffers (pens_alloc at its creation, pens_free at its release): the
// working pens of one set, and the message buffer that history sets are batched into, up to
// GINFO_REC::pens_per_msg sets a message.
#pragma once

#include <cstdint>

#include "spcdefs.h"
#include "spcgwire.h"

struct CHRT_PEN;
struct CELL_REC;

// The pen buffers of the graph info for n pens a set (negative counts as 0): 0, or -1 after 15410.
int pens_alloc(GINFO_REC* g, int n);
// Frees a message buffer and working pens (null ones are skipped).
void pens_free(uint8_t* msg, GMSG_PEN* pens);
// Every pen's attributes 0.
void pens_clear(GMSG_PEN* pens, int n);
// The chart's three names at the head of every pens message: display, chart and qualifier as the
// graphics run-time's OPEN gave them (16 characters each at most, the rest zero).
void pens_set_names(GINFO_REC* g, const char* display, const char* chart, const char* qualifier);
// Axis range, pen numbers and set-up attributes of every pen, sent with code 5.
void pens_setup(SPC_REC* chart);
// One set from a subgroup calculation (its calculation's chart gives the pen settings): 0, -1.
int pens_fill_subg(GMSG_PEN* pens, const SUBG_CALC* s, int n);
int pens_attr_line(GMSG_PEN* pens, int pen, CHRT_PEN* settings, int16_t type, uint8_t limit_flags, int n);
// Pen 1 of a point where a run rule fired recoloured (pens holds at least two pens).
void pens_mark_violation(SPC_REC* chart, GMSG_PEN* pens, const SUBG_CALC* s);
// One set from a cell of a bar chart's calculation: 0, -1.
int pens_fill_cell(GMSG_PEN* pens, CALC_REC* c, const CELL_REC* cell, int n);
int pens_attr_bar(GMSG_PEN* pens, int pen, CHRT_PEN* settings, int16_t dfreq, int n);
// Sends the working pens with the code (a history set is batched): 0.
int pens_send(SPC_REC* chart, GINFO_REC* g, int32_t code);
// Sends the message buffer with the code and length: 0, -1 without a buffer (16515).
int pens_send_msg(SPC_REC* chart, void* body, int32_t code, int32_t len);
// Sends the points form: 0, -1.
int pens_send_points(SPC_REC* chart, double points, int32_t code);

// The working pens of the chart's graph info from a subgroup calculation or a cell (null: a set
// that draws nothing).
void disp_fill_subg(SPC_REC* chart, CALC_REC* c, SUBG_CALC* s);
void disp_fill_cell(SPC_REC* chart, CALC_REC* c, CELL_REC* cell);
// The history sets of the current calculation, oldest first, then code 10: 0, -1.
int disp_send_history(SPC_REC* chart);
// The whole chart redrawn: -1 without graph info, 0 without current calculation, else the result
// of the type's keyword lookup (-1 for a type without keyword).
int disp_refresh(SPC_REC* chart);
// The newest point of the current calculation added (or the chart redrawn when it must be): 0, -1.
int disp_update(SPC_REC* chart);
