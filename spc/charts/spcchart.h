// spcchart.h: the charts of a graph task. A chart is an SPC object of kind 1 (SPC_REC), created
// when the graphics run-time opens a chart display (spcgmsg.h) and loaded from its definition in
// spcgraph and its chart info in spcginfo; it is bound to its trigger tags, registered with the
// data task for the records it shows (spcdisp.h), and filled from the history database. Between
// reloads it follows the records the data task sends; a frozen chart drops them and catches up
// when it is unfrozen. A CLOSE suspends it (record kept), a later OPEN of the same display
// reactivates it.
//
// History mode (ad hoc 0): the chart shows the subgroups, limits and violations stored by the data
// task. Ad hoc mode: the chart computes its subgroups and rules itself from the stored transactions.
#pragma once

#include <cstdint>

#include "spccfg.h"
#include "spcgmsg.h"
#include "spcginfo.h"
#include "spcobj.h"

struct CELL_REC;

// A chart-style pen: the four fields of its style record (the first is the pen kind).
struct CHRT_PEN {
  uint16_t kind;
  uint16_t attr[3];
  CHRT_PEN* next;
  CHRT_PEN* prev;
};

// A numeric time of the graphics run-time: seconds since 1970 plus this.
constexpr int64_t CHRT_TIME_BASE = 1139423296;  // 0x43EA3840
// The size of a time-range text buffer of chrt_change_time.
constexpr int CHRT_TIME_TEXT = 21;

// Shut-down: the chart's registration withdrawn and its database released (the caller frees it).
void chrt_release(SPC_REC* chart);

// ---- the chart object ----
// OPEN of a display: a new chart, or the suspended one reactivated (an open one is left as it
// is): 0, or -1 with no chart left behind.
int chrt_open(SPC_REC** out, const GMSG_CHART* msg, uint32_t reply_mbx, uint16_t sender, TASK_REC* t);
// keep 1: suspended (triggers removed, registration withdrawn, record kept); else freed.
int chrt_close(SPC_REC* chart, int keep);
int chrt_load(SPC_REC* chart);
int chrt_read_panels(CHART_DEF* def, SPC_REC* chart, KVCM_FILE* file);
int chrt_take_def(CHART_DEF* def, SPC_REC* chart);
int chrt_setup_proc(SPC_REC* chart);
// The names, session and historian mailbox of the definition: 0, or -1 after 5301.
int chrt_check_def(SPC_REC* chart);
// chrt_check_def and the state of a chart being set up, then its settings corrected: 0, -1.
int chrt_validate(SPC_REC* chart);
void chrt_fix_settings(SPC_REC* chart);
// The chart of the three names (without regard to case, at most 16 characters each): 0, -1.
int chrt_find(SPC_REC** out, const char* display, const char* chart, const char* qualifier);
int chrt_close_db(SPC_REC* chart);
// An axis of two tags-or-values with their defaults: 1 when it stays automatic, else 0.
int chrt_bind_axis(TASK_REC* t, TAG_REF* a, const uint32_t* atag, const char* adef, TAG_REF* b, const uint32_t* btag,
                   const char* bdef);
// The first pen of the kind a pen role maps to: 0, or -100 when there is none.
int chrt_find_pen(CHRT_PEN* list, CHRT_PEN** out, int role);
int chrt_new_pen(CHRT_PEN** list, CHRT_PEN** out);
void chrt_free_pen(CHRT_PEN** list, CHRT_PEN* pen);

// ---- the chart's data ----
// The registration callback (disp_record_handler): acknowledgements and records of the data task.
void chrt_reg_callback(uint16_t type, uint16_t kind, const void* body, uint16_t len, uintptr_t arg);
// Record handlers (data kind 0 dimension, 1 characteristic; data: the row): 0, -1.
int chrt_recv_tran(SPC_REC* chart, int kind, const void* data);
int chrt_recv_subg(SPC_REC* chart, int kind, const void* data);
int chrt_recv_inst(SPC_REC* chart, int kind, const void* data);
int chrt_recv_mask(SPC_REC* chart, int kind, const void* data);
int chrt_recv_calchist(SPC_REC* chart, int kind, const void* data);
int chrt_recv_rulehist(SPC_REC* chart, int kind, const void* data);
// 0, or -1 when the database holds newer transactions or subgroups than the chart.
int chrt_up_to_date(SPC_REC* chart);
int chrt_reload(SPC_REC* chart);
int chrt_refresh(SPC_REC* chart);
int chrt_fetch_calc(SPC_REC* chart, CALC_REC* c);
int chrt_fetch_subgs(SPC_REC* chart, CALC_REC* c);
// The last complete transaction stored for the chart's location and subgroup (0 or below: none).
int32_t chrt_last_tran_id(SPC_REC* chart);
void chrt_resolve_ids(SPC_REC* chart);
// Empties the calculation's subgroup calculations and brings them to the number shown.
void chrt_build_subgs(SPC_REC* chart, CALC_REC* c);
void chrt_change_numsubg(SPC_REC* chart, int32_t n);
// end and start: buffers of CHRT_TIME_TEXT bytes, trimmed and rewritten as time texts.
int chrt_change_time(SPC_REC* chart, char* end, char* start);
void chrt_unfreeze(SPC_REC* chart, int force, int reload);
void chrt_freeze(SPC_REC* chart, int force);
int chrt_set_adhoc(SPC_REC* chart, int16_t flag);
int chrt_load_plan(SPC_REC* chart, const char* plan);
void chrt_pan(SPC_REC* chart, int32_t offset);
int chrt_drop_subgs(SPC_REC* chart, int32_t count);
// The shown-range tags: the time of the oldest and of the newest subgroup shown.
void chrt_show_range(SPC_REC* chart);

// ---- value extents of the current calculation ----
double chrt_value_max(SPC_REC* chart);
double chrt_value_min(SPC_REC* chart);
int32_t chrt_cells_max(const CELL_REC* first);
int32_t chrt_cells_min(const CELL_REC* first);
int32_t chrt_first_time(SPC_REC* chart);
int32_t chrt_last_time(SPC_REC* chart);
