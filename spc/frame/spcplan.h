// spcplan.h: plans. A plan of spcplan (sampling settings, items, calculations and their run
// rules) replaces an SPC object's calculations with its own when it is loaded; an application's
// collect and calc tag sets are then given the plan's items and calculations.
#pragma once

#include "spccfg.h"
#include "spcobj.h"

// Reads and applies the plan (mode 1: a chart; any other: an application); the plan tag shows
// its name after success: 0, or -1 with the object as it was.
int plan_load(SPC_REC* obj, const char* name, int mode);
// The plan's tables into a new holder (*out; free it with cfg_free_plan): 0, or -1 after 7103.
int plan_read(PLAN_REC** out, TASK_REC* t, const char* name, const uint32_t* msg_tag);
int plan_apply_app(SPC_REC* obj, PLAN_REC* plan);
// The object's DORC set made the plan's items.
int plan_load_dorc(SPC_REC* obj, PLAN_REC* plan);
int plan_init_calc(SPC_REC* obj, CALC_REC* c, const SPCCT_PLANCALC* ctl, SPCCT_ITEM_NODE* items);
int plan_load_rules(SPC_REC* obj, CALC_REC* c, SPCCT_PRULE_NODE* rules);
// Every calc tag set of the application bound to a calculation (or to none).
int plan_bind_calc_tags(SPC_REC* obj);
// Applying a plan to a chart: its calculations, and the bar-chart calculations of its items when
// it shows bars; each chart info then shows a calculation (or none).
int plan_apply_chart(SPC_REC* obj, PLAN_REC* plan);
int plan_init_barcalc(CALC_REC* c, int16_t type, const SPCCT_PLANITEM* item);
int plan_bind_chart_infos(SPC_REC* obj);
// A limit given as a decimal text of a field: true with its value, false for an empty text or
// no number.
bool plan_limit(const char* field, size_t width, double* out);
