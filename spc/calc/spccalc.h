// spccalc.h: calculations of an SPC object: the calculation record, its history record, the calc
// tag set, the properties of the 32 calculation types, the checks and setters of the parameters,
// calculation groups, and the subgroup calculations (the points) each calculation owns.
//
// Every record comes zero-filled from spc_zalloc and sits on an intrusive list (spcutil.h),
// appended at the tail unless said otherwise.
#pragma once

#include <cstdint>

#include "kvdtp.h"
#include "spcdefs.h"
#include "spchist.h"
#include "spcrtdb.h"

struct CELL_REC;  // a histogram or Pareto cell (owned by the cell module)
struct CATR_REC;  // a stored run of subgroups (spchist.h)

// One calculation.
struct CALC_REC {
  int16_t type;             // CALC_XBARR..CALC_MEDIAN; 0 or less: none
  int16_t dorc_id;          // master id of the dimension or characteristic
  char name[17];            // its name; "*" for every characteristic of a transaction
  int32_t inst_id;          // CALC_INST of the calculation's instance row; 0 until activation
  uint8_t flags;            // CALC_NOTYPE, CALC_MANUAL, CALC_EXCLUDE, CALC_GROUPED
  double lcl, ucl, centre, lsl, usl, nominal;
  int32_t size;             // subgroup size, or the values kept by a moving / whole-range type
  int32_t stored_size;      // CALC_SIZE of the latest stored run; -1 after a new history row
  // The current stored run as this task last wrote it (run_known 1), so that the next point
  // extends it without reading it back while it is still the current run; forgotten whenever the
  // window is loaded again from the history (activation, a pass done again) or a store failed.
  CATR_REC last_run;
  int16_t run_known;
  int32_t points;
  double constant, offset, scale;
  int16_t suspend;          // the operator's suspension (its own tag)
  uint8_t limit_flags;      // LIM_*: limits given a value
  uint8_t pending;          // CALC_PEND_*: changes waiting while a chart calculation is suspended
  // The window: the transactions that feed the next subgroup, one reference held on each.
  int32_t first_tran;
  int32_t first_time;
  int32_t last_tran;
  int32_t last_time;
  int32_t count;            // sum of the quantities of the window's transactions
  MASK_REC* masks;
  SUBG_CALC* subgs;         // newest first
  CALC_HIST_REC* hist;      // the first is the current history
  SPC_REC* owner;
  CELL_REC* cells;
  RULE_REC* rules;
  RULE_REC* saved_rules;    // copies of the rules, taken when a chart calculation is suspended
  CALC_REC* group_head;     // null outside a group; the head points to itself
  CALC_REC* group_next;
  CALC_REC* next;
  CALC_REC* prev;
};

// A calculation's history (one row of MEAS_HIST or INSP_HIST).
struct CALC_HIST_REC {
  int32_t hist_id;          // CALC_HIST; 0 or less: none stored
  int16_t plan_id;
  int32_t rule_hist_id;     // RULE_HIST; -1 none
  uint8_t state;            // CALC_EXCLUDE
  uint8_t limit_flags;
  double lcl, ucl, centre, lsl, usl, nominal, constant, offset, scale;
  RULE_HIST_REC* rule_hist;
  CALC_HIST_REC* next;
  CALC_HIST_REC* prev;
};

struct RULE_TAGS;

// CALC_TAGS::phase: the type handler and the name handler are each bound twice to their tag.
enum : uint8_t { CALC_PHASE_TYPE = 0x01, CALC_PHASE_NAME = 0x02 };

// The tags that show and change one calculation. Plain entries are kernel tag references,
// RTDB_UNBOUND until a loader sets them.
struct CALC_TAGS {
  uint32_t calc_trig;       // bound to trig_calculate
  uint32_t limits_trig;     // bound to trig_calc_limits
  uint32_t limits_done;     // 11084
  TAG_REF type_tag;         // 11018, local value type_val
  int16_t type_val;
  TAG_REF name_tag;         // 11016, local text name_val
  char name_val[17];
  uint8_t phase;            // CALC_PHASE_*: the first of a handler's two calls has marked the set
  uint32_t scroll;          // 11023
  uint32_t count, value, lcl, ucl, centre;      // 11015 11021 11017 11026 11013
  uint32_t rule;            // 11027 (text)
  uint32_t extra;           // an extra text tag, only written empty
  uint32_t lsl, usl, nominal, size, points;     // 11073 11075 11074 11024 11086
  uint32_t constant, offset, scale, suspend;    // 11014 11019 11022 11020
  CALC_REC* calc;           // the bound calculation
  RULE_TAGS* rule_tags;
  CALC_TAGS* next;
  CALC_TAGS* prev;
};

// SUBG_CALC::status
enum : uint8_t { SUBG_INVALID = 0x01 };  // SUBG_EXCLUDED (0x02) in spcdefs.h

// One point of a calculation.
struct SUBG_CALC {
  int32_t nvalues;          // values of the last statistic; -1 failed or invalid
  int32_t changed;          // set by monitoring when a rule fires
  uint8_t status;           // SUBG_INVALID, SUBG_EXCLUDED
  uint8_t limit_flags;      // LIM_*, copied with each statistic
  double lcl, ucl, centre, lsl, usl, nominal, constant, offset, scale;
  double value;             // the plotted point
  int32_t hist_id;          // CALC_HIST of the stored row; 0 none
  int32_t qty;              // 0 or less: no point; -1 invalid
  int32_t run;              // CALC_TRAN of the stored run that holds it
  int32_t first_tran, last_tran;  // 0 first: empty
  int32_t first_time, last_time;
  int32_t aux;              // 1 while it holds aux references on its transactions
  uint32_t marks;           // SUBG_EDIT_*: edits stored, not yet applied
  CALC_REC* owner;
  RULE_HIST_REC* rule_hist;
  CAUSE_REC* causes;
  SUBG_CALC* next;          // older
  SUBG_CALC* prev;          // newer
};

// ---- calculation types ----
enum { CALC_DORC_NONE = -1, CALC_DORC_DIMN = 0, CALC_DORC_CHAR = 1, CALC_DORC_PBAR = 2 };
constexpr int CALC_NOT_SUBGROUPED = -100;

// Data kind of a type (CALC_DORC_*); with a buffer, its first keyword copied (size bytes at most,
// always terminated) when the kind is not -1.
int16_t calc_type_dorc(int16_t type, char* key, uint16_t size);
// 1 computed per complete subgroup, 0 over a moving window, -100 neither.
int32_t calc_is_subgrouped(int16_t type);
// 1 for the moving types whose statistic is taken over a window of the calculation's size
// (moving average and range, Cp, Cpk): a point stands only for a window that holds the size, so
// the first one ends at the transaction that fills it. 0 for the others.
int32_t calc_full_windows(int16_t type);
// 1 valid, 0 invalid (also for a null calc).
int calc_check_cnst(const CALC_REC* c, double constant);
int calc_check_size(const CALC_REC* c, int32_t size);
int calc_check_pnts(const CALC_REC* c, int32_t points);
// 1 the value was taken; 0 refused (reported, a valid fallback stored), also for null arguments.
int calc_set_cnst(SPC_REC* obj, CALC_REC* c, double constant);
int calc_set_pnts(SPC_REC* obj, CALC_REC* c, int32_t points);
int calc_set_size(SPC_REC* obj, CALC_REC* c, int32_t size);

// ---- records ----
int calc_create(CALC_REC** list, CALC_REC** out, SPC_REC* owner);
int calc_hist_create(CALC_HIST_REC** list, CALC_HIST_REC** out);
int calc_tags_create(CALC_TAGS** list, CALC_TAGS** out);
void calc_free(CALC_REC** list, CALC_REC* c);
void calc_hist_free(CALC_HIST_REC** list, CALC_HIST_REC* h);
void calc_tags_free(CALC_TAGS** list, CALC_TAGS* ts);
// The first calculation of the list with that type (CALC_ANY_TYPE: any) and name (null: any).
constexpr int16_t CALC_ANY_TYPE = INT16_MIN;
CALC_REC* calc_find(CALC_REC* first, int16_t type, const char* name);
// 0 found (*head set), -100 none, -1 null calc.
int calc_find_group(CALC_REC* c, CALC_REC** head);
// The neighbour in the object's list (wrapping at the ends); 0 the same one.
CALC_REC* calc_step(SPC_REC* obj, CALC_REC* c, int32_t dir);
// The binding of the calculation's stored runs: INSP_TRAN for characteristic data, MEAS_TRAN else.
BTBL* calc_tran_table(SPC_REC* obj, CALC_REC* c);
void calc_hist_dump(const CALC_HIST_REC* h, int32_t with_rules);

// ---- the window ----
// Releases the window's transactions and frees the mask list.
void calc_reset(CALC_REC* c);
// Moves the oldest subgroup calculation, cleared, to the head of the ring.
void calc_recycle_subg(CALC_REC* c, int unused);

// ---- subgroup calculations ----
int subg_new_calc(SUBG_CALC** list, SUBG_CALC** out, int mode, CALC_REC* c);
// n empty subgroup calculations of c appended at the tail of the list, in one walk to the tail
// and a step each; the stop of the kernel task (when not -1) ends a long run between steps. 0, or
// -1 (allocation failure or stop: the records appended so far stay in the list).
int subg_append_calcs(SUBG_CALC** list, int32_t n, CALC_REC* c, int16_t task);
void subg_free_calc(SUBG_CALC** list, SUBG_CALC* s);
void subg_clear_calc(SUBG_CALC* s);
int32_t subg_count(const SUBG_CALC* first);
// Moves the window's transactions into the subgroup: their references, quantity and times.
void subg_ref_trans(SUBG_CALC* s);
// Reverses the leading run of filled subgroup calculations (newest first after an ascending fill).
void subg_reverse(SUBG_CALC* first);
// The history record the subgroup was computed under, from its own limits and parameters (the
// exclusion state from its status); no rule history.
void subg_to_hist(const SUBG_CALC* s, CALC_HIST_REC* h);

// The windows of a stored run (row): F = first_tran, L = last_tran, s = size; a subgrouped run
// holds the blocks [F + k s, F + k s + s - 1], a moving one the windows [e - s + 1, e] for e from
// F + s - 1 to L. 0, or -1 for a row that describes no window or an id in none.
int subg_window_find(int subgrouped, const CATR_REC* row, int32_t id, int32_t* first, int32_t* last);
// The first window start at or around low (0: the row lies below the range) / the last window end
// at or below high (0: the row lies above the range): 0, or -1 for a row that describes no window.
int subg_window_first(int subgrouped, int32_t low, const CATR_REC* row, int32_t* first);
int subg_window_last(int subgrouped, int32_t high, const CATR_REC* row, int32_t* last);

// The context of one fetch of stored runs, handed to subg_fetch_row for each row.
struct SUBG_FETCH {
  SPC_REC* obj;
  CALC_REC* calc;
  SUBG_CALC* first;      // the list head
  int32_t start_run;
  int32_t low, high;     // transaction bounds (1 .. 2^31 - 1 when not given)
  int32_t skip;          // subgroups still to skip
  int32_t count;         // subgroup calculations in the list
  int32_t backward;      // 1 descending
  int32_t gap_mode;      // 1: a gap row takes a subgroup calculation
  int32_t min_tran, max_tran;  // smallest and largest transaction id taken (0: none)
  int32_t filled;
  int32_t gap_seen;
  SUBG_CALC* next;       // the next subgroup calculation to fill
};
// One stored row into the context: 0 go on, 1 stop, -1 failure.
int subg_fetch_row(const CATR_REC* row, SUBG_FETCH* f);
// Stores the subgroup in the calculation's stored runs (extending the current run when the
// subgroup continues it) and announces the row after commit: 0, or -1 when the insert failed.
int subg_store_hist(SPC_REC* obj, SUBG_CALC* sc);
// The run number holding transaction id (id below 1: the current run): 0, -1.
int subg_find_start(SPC_REC* obj, CALC_REC* c, int32_t id, int32_t* run);
// Fills the list from the stored runs (backward 1: from the newest, at or below high; else from
// low upward) and loads the transactions covered: 0; -1 no owner, failed run lookup or a failed
// load (what was filled stays).
int subg_fetch_hist(SUBG_CALC* first, int32_t low, int32_t high, int backward, int32_t skip, int gap_mode);
// Forms the list from the transactions themselves, newest first (backward 1: at or below high,
// low 0 reaching as far as the list needs; else from low, high 0 likewise), the newest skip
// subgroups left out; MOVRNG windows of fewer than two units are overwritten by the next older
// one: 0, or -1 when the transactions could not be read (reported).
int subg_load_window(SUBG_CALC* first, int32_t low, int32_t high, int backward, int32_t skip);
// Fills one subgroup calculation from the transactions of a stored row: the load's result; a gap
// row (or one with a negative id) marks it invalid and is reported (0); -1 for null arguments.
int subg_fetch_gap(SPC_REC* obj, SUBG_CALC* sc, const CATR_REC* row);
// Loads the aux data of the transactions of the first count (below 1: all) valid subgroup
// calculations and takes an aux reference on them: 0, or -1 (no owner, or a load failed).
int subg_ref_aux(SUBG_CALC* first, int32_t count);
// Releases the aux references of the first count (below 1: all) subgroup calculations.
void subg_deref_aux(SUBG_CALC* first, int32_t count);

// ---- calc tag sets ----
// Binds the set to the calculation (null: none) and writes everything it shows; the run-rule rows
// are bound by the names they hold, then in rule order; the scroll tag is reset (forced write).
int calc_bind_tags(SPC_REC* obj, CALC_REC* c, CALC_TAGS* ts);
// Shows a point (null: none) in the value, extra and violated-rule tags: 0, -1.
int calc_show_subg(SPC_REC* obj, SUBG_CALC* sc, CALC_TAGS* ts);
// Moves the set to the next calculation in the direction (0: the same one again) that passes its
// filters (the local type and name when their tags are unbound): 0, -1 for a null argument.
int calc_scroll_tags(SPC_REC* obj, CALC_TAGS* ts, int32_t dir);
// Trigger handler of the scroll tag; words {SPC object, tag set}.
void calc_scroll(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The value into that tag of every other set of the list bound to the source's calculation / also
// to a grouped member (CALC_GROUPED) of its group: 0, -1 for a null argument.
int calc_write_peer_tags(SPC_REC* obj, CALC_TAGS* list, CALC_TAGS* src, uint32_t CALC_TAGS::*tag, double v,
                         int16_t name);
int calc_write_group_tags(SPC_REC* obj, CALC_TAGS* list, CALC_TAGS* src, uint32_t CALC_TAGS::*tag, double v,
                          int16_t name);

// ---- history and limits ----
// Sets the record from the calculation (null: empty; history id 0, rule history -1, scale 1),
// with a rule history entry for each enabled rule.
void calc_hist_init(SPC_REC* obj, CALC_HIST_REC* h, CALC_REC* c);
// Makes history id the current record (loaded when it differs; id below 1 keeps a current one)
// and with copy 1 copies it into the calculation: 0, -1 (not found: initialised when there was
// none), or the result of loading its rule history.
int calc_fetch_hist(SPC_REC* obj, CALC_REC* c, int32_t id, int32_t copy);
// The stored row of that history id into h: the number of rows read.
int calc_fetch_hist_row(SPC_REC* obj, CALC_REC* c, int32_t id, CALC_HIST_REC* h);
// A MEHI_REC (dimension data) or INHI_REC (characteristic data) into the current record: 0, -1.
int calc_hist_from_row(CALC_REC* c, const void* row);
// 0 when the point's limits, the parameters, plan, exclude state and rules match h; 100 a new
// history row is due; -1 a null argument.
int calc_hist_unchanged(SPC_REC* obj, CALC_REC* c, const SUBG_CALC* s, const CALC_HIST_REC* h);
// The history id the point is stored under (*out), a new row (announced after commit) when it
// changed: 0, or -1 (no current record, the insert failed: reported).
int calc_write_hist(SPC_REC* obj, SUBG_CALC* s, int32_t* out);
// New control limits from the last stored subgroups (application) or the chart's points (ad hoc
// chart), shown in the tag sets of the calculation: 0, or -1 (reported).
int calc_compute_limits(SPC_REC* obj, CALC_REC* c);

// ---- running ----
struct TRAN_REC;
// Feeds an accepted transaction (owned from here on) to every calculation and runs those that are
// due: 0, -1 for a null argument (or when it cannot be held: it is freed).
int calc_add_tran(SPC_REC* obj, TRAN_REC* t);
// Moves the window into the newest point (a moving type keeps its window, sliding).
void calc_set_window(CALC_REC* c);
// Statistics, tags, rules and history of the newest point: 0, or -1 (no point, an empty point).
int calc_run(SPC_REC* obj, CALC_REC* c);
// Runs the calculation (and the grouped members of its group) on what its window holds: 0, or -1
// for a null argument or a moving type.
int calc_now(SPC_REC* obj, CALC_REC* c);
// Loads the window from the stored transactions after `after` up to `upto`: 0, or the loader's
// result.
int calc_fetch_window(CALC_REC* c, int32_t after, int32_t upto);

// ---- activation ----
// A calculation instance that was active: kind 0 MEAS_INST, 1 INSP_INST.
struct CALC_INST_NODE {
  int32_t kind;
  CAIN_REC row;
  CALC_INST_NODE* next;
  CALC_INST_NODE* prev;
};
// Activates the calculations of an enabled application and binds the calculate (priority 36) and
// calc-limits (37) triggers of its calc tag sets; instances of calculations no longer there
// become inactive: 0, -1 for a null object.
int calc_activate(SPC_REC* obj);
// Unbinds those triggers and frees the points and history records of a disabled application's
// calculations: 0, -1.
int calc_deactivate(SPC_REC* obj);
// The calculation pass of stored transaction `id` done again after its commit was lost: the
// calculations set up again from their history as it stood before the transaction, then given
// the transaction (unless its pass was stored after all). The rows are written, not committed:
// 0, -1 when the history could not be read.
int calc_redo_tran(SPC_REC* obj, int32_t id);
// The calculation's instance found or created and made active (a gap row for what it missed),
// its window loaded: the load's result, -1 without an instance id.
int calc_inst_activate(SPC_REC* obj, CALC_REC* c);
// The window from the transactions after stored run `run` up to the latest id: as calc_fetch_window.
int calc_load_window(SPC_REC* obj, CALC_REC* c, int32_t run, int32_t latest);
int calc_inst_list_active(SPC_REC* obj, CALC_INST_NODE** out);
int calc_inst_deactivate(SPC_REC* obj, CALC_INST_NODE* n);
// A gap row from `first` (open: last -1): its CALC_TRAN, or -1 when it was not written.
int32_t calc_inst_open_gap(SPC_REC* obj, int32_t inst, int kind, int32_t first);
int calc_inst_close_gap(SPC_REC* obj, int32_t inst, int kind, int32_t run, int32_t last);
void inst_list_dump(const CALC_INST_NODE* list);
