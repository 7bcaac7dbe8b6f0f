// spctrig.h: the trigger handlers of the SPC task, the callbacks that the trigger library calls
// when a watched tag changes (kvdtp.h: tag element, value, number of user words, user words).
// Each is bound with a fixed priority; the task-level ones below get the task context as their
// first user word, the others the SPC object they serve.
#pragma once

#include "kvdtp.h"
#include "spcctrec.h"
#include "spcdefs.h"

struct SPC_REC;
struct CALC_TAGS;

// The argument check every handler starts with: the user words when there are at least `need`
// of them and the first `need` are set; otherwise message 5007 with the handler's name (a trace
// line at severity 6) and null.
KVDTP_WORD* trig_words(int16_t nwords, KVDTP_WORD* words, int need, const char* who);
// The user words {object, calc tag set} of a calc tag set's handler: true with both when the check
// above passes, the tag element and the value are there and the object has its task.
struct TRIG_SET_WORDS {
  SPC_REC* obj;
  CALC_TAGS* ts;
};
bool trig_set_words(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, const char* who,
                    TRIG_SET_WORDS* out);

// SPCDATAMBX (data task) or SPCGRPHMBX (graph task), priority 2, user words {task context}:
// serves the IPC messages waiting in the mailbox. A call without its user word does nothing.
void trig_ipc_mbx(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// SPCDATATRIG in a graph task, priority 1, no user words: the data task has (re)started, so every
// client connection opens again.
void trig_server_trigger(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);

// The data task's triggers of a database as a whole, priority 3, user words {task context, the
// table header of the configuration}: the conversion of an external SPC database (spcdbmgr) and
// the synchronisation of the aux tables (spcudaux, table 301). Refused while an application is
// enabled (5333, 5322: only the task's status text says so); the trigger tag is not reset.
void trig_cnvt_spcvdb(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_auxsync_spcvdb(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Their bodies: the two sessions attached, the history's master tables opened, the conversion
// run, everything released (0, -1 when the conversion failed); the session attached, both aux
// tables brought in line with the aux definitions, DIMN_AUX first (a failure there leaves
// CHAR_AUX alone): 0, or -1 after reporting the failure.
int cnvt_spcvdb_run(TASK_REC* t, const SPCCT_DBMGR* rec);
int auxsync_spcvdb_run(TASK_REC* t, const SPCCT_AUXSYNC* rec);

// The road of a sample in the data task, user words {application}: the collect trigger
// (priority 4) reads the collect tag sets, the accept trigger (5) accepts the sample (reading the
// sets first when the application has no collect trigger), the close-sample trigger (8) closes
// the acceptance sample. Each acts only while the application is enabled and resets its tag.
void trig_collect_data(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_accept_data(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_close_sample(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The sampling values of an application, user words {application, sampling record}: mode
// (priority 6), lot size, sample size, criteria (7). Refused while the application is enabled or
// its plan overrides; a value not taken is written back as the value in force.
void trig_enable_sampling(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_lotsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_sampsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_criteria(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);

// The application's own operator triggers, user words {application}: the disable tag (priority
// 35) enables a disabled application on NO and disables an enabled one on YES; the plan tag (11)
// loads another plan into an application that is not enabled; the override tag (12) sets the
// plan override; the exclude tag (6) marks the history rows excluded. Disable and plan tags are
// bound without dropping a change made before the binding.
void trig_disable_app(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_plan(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_override(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_exclude(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);

// The triggers of a calc tag set, user words {application or chart, calc tag set}: calculate now
// (priority 36, bound while the application is enabled), compute new control limits (37; 31 in
// a graph task); the type tag (27 and 29) and the name tag (27 and 28) choose or rename the
// calculation the set shows, each bound twice: the first call marks the set, the second works.
void trig_calculate(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_calc_limits(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_calcname(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_calcdorc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The calculation the set shows takes the type and, when given, the name; the other sets that
// show it follow: 0, or -1 when the set shows no calculation.
int trig_rename_calc(SPC_REC* obj, CALC_TAGS* ts, int16_t type, const char* name);

// The value tags of a calc tag set, user words {application or chart, calc tag set}, priority 30:
// control limits, LSL, USL and nominal (refused under the plan's values in an
// application, while as monitored in a chart), offset, scale, constant, number of points and
// subgroup size (refused under either). An application takes the value for its next step and
// shows it in the other tag sets of the calculation; a chart applies it to its points at once, or
// notes it while the calculation is suspended. A value not taken is written back.
void trig_change_center(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_lcl(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_ucl(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_lsl(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_usl(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_nominal(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_offset(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_scale(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_cnst(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_pnts(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_calcsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The tags of a run-rule tag set, user words {object, calc tag set, run-rule tag set}, priority
// 34: the sequence, the filter (a keyword the filter map does not know is refused) and the enable
// state (anything the boolean map does not know disables the rule).
void trig_change_seq(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_filter(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_enable_rule(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The suspend tag of a chart's calc tag set (graph task, priority 26; user words {chart, calc tag
// set}): non-zero suspends an ad hoc chart's calculation and holds the chart, 0 resumes it and
// takes what the tags hold, 1 while suspended discards the changes.
void trig_suspend_calc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The calculation's values and rule written back into the tag set, the chart's type and name into
// its chart tags, the noted changes dropped: 0, -1 without chart or tag set.
int trig_restore_calc_tags(SPC_REC* chart, CALC_TAGS* ts);
// Binds the triggers above for one calc tag set of an application or a chart.
void trig_bind_calc_tags(SPC_REC* obj, CALC_TAGS* ts);
// A tag cleared: the empty text for a message tag, 0 for any other (locked, quietly).
void trig_clear_tag(TASK_REC* t, const uint32_t* tag, int name);
// The operator's selection and mode tags of a chart (graph task), user words {chart}: ad hoc or
// as monitored (priority 12; YES needs a plan, 7563), the number of subgroups (20), the location
// and sub-name keys (11; the chart registers again and reloads, 3407), the step through the
// chart's calculations (10, wrapping at both ends; the tag is cleared), clear (13), freeze (13;
// 1 holds a live chart, 0 makes a held one live), zoom (13; in halves, out doubles, 0 the
// configured number) and both time-range tags (19; a range holds the chart).
void trig_change_adhoc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_numsubg(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_loc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_subname(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_scroll_graph(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_clear_chart(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_freeze_chart(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_zoom_chart(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_time(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// User words {chart, graph info}: the type (priority 9) and the name (9) of the calculation the
// chart shows; with a third word, the chart-info tag, the type of that chart-info value (18). A
// type that is not known or not chartable is refused (7302), one the chart has no calculation
// for too (7523); both write the value in force back.
void trig_change_graphname(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_graphdorc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_chartinfo(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Binds the handlers above to the chart's tags (unbound tags are skipped).
void trig_bind_chart(SPC_REC* chart);
