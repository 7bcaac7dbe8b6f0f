// spc_pens_stub.cpp: placeholders of the chart pens and the display refresh until they are built.
#include "spcpens.h"

// Gives the chart pens and display refresh calls empty bodies: no buffer is allocated, no pen
// filled, no message sent. The pens functions are also defined in spc_pens.cpp and
// spc_pens_fill.cpp, so one program can link only one of the two sets.
int pens_alloc(GINFO_REC*, int) { return 0; }
void pens_free(uint8_t*, GMSG_PEN*) {}
void pens_clear(GMSG_PEN*, int) {}
void pens_setup(SPC_REC*) {}
int pens_fill_subg(GMSG_PEN*, const SUBG_CALC*, int) { return 0; }
int pens_attr_line(GMSG_PEN*, int, CHRT_PEN*, int16_t, uint8_t, int) { return 0; }
void pens_mark_violation(SPC_REC*, GMSG_PEN*, const SUBG_CALC*) {}
int pens_fill_cell(GMSG_PEN*, CALC_REC*, const CELL_REC*, int) { return 0; }
int pens_attr_bar(GMSG_PEN*, int, CHRT_PEN*, int16_t, int) { return 0; }
// Returns 0 as a completed send does, so callers carry on.
int pens_send(SPC_REC*, GINFO_REC*, int32_t) { return 0; }
int pens_send_msg(SPC_REC*, void*, int32_t, int32_t) { return 0; }
int pens_send_points(SPC_REC*, double, int32_t) { return 0; }
void disp_fill_subg(SPC_REC*, CALC_REC*, SUBG_CALC*) {}
void disp_fill_cell(SPC_REC*, CALC_REC*, CELL_REC*) {}
int disp_send_history(SPC_REC*) { return 0; }
int disp_refresh(SPC_REC*) { return 0; }
int disp_update(SPC_REC*) { return 0; }
