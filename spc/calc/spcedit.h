// spcedit.h: the raw-data display of a chart and the edit session on it. The graph task shows, for
// the subgroup or cell under a chart's data cursor, its values, limits, count, time and note, the
// run rules it violated and a page of its raw data with their aux values; inside an edit session
// the operator changes raw values, aux values and the note, which are stored when the session ends
// with store.
//
// The raw-data control (DATA_CTRL) of a chart hangs on its graph info (GINFO_REC::data, null when
// the chart's definition has no cursor control record); its raw-data rows (DATA_ROW) are the rows
// of the page shown. Every tag write here is locked with the task's own change flag cleared and
// quiet for an unbound tag, so that the chart's own handlers do not see it; only the edits-stored
// tag is written forced.
//
// A row remembers the transaction and value it shows; before a store they are looked up again in
// the chart's transactions in memory, so that a reload or a pan meanwhile cannot make a store
// write through a record that is gone.
#pragma once

#include <cstdint>

#include "spcaux.h"
#include "spcdefs.h"
#include "spcrtdb.h"

struct CHART_DEF;

// One raw value shown.
struct DATA_ROW {
  uint32_t value_tag, name_tag, time_tag, qty_tag, tran_tag;
  uint32_t auxpage_tag;     // bound to trig_scroll_auxdata
  int32_t auxpage;          // the aux page shown
  TRAN_REC* tran;           // the transaction shown, or null
  int32_t kind;             // 0 dimension value, 1 characteristic value
  TRAN_VAL* value;          // the value shown, or null
  // The transaction id, value id and sequence shown: the value is found again by them.
  int32_t tran_id;
  int16_t value_id, value_seq;
  double shown;             // the value as the value tag took it: an entry is a change when it differs
  AUX_TAG_REC* aux;         // the aux columns; their aux value is the shown value's, not owned
  DATA_ROW* next;
  DATA_ROW* prev;
};

// The raw-data control of a chart.
struct DATA_CTRL {
  uint32_t value_tag, lsl_tag, usl_tag, nominal_tag, lcl_tag, ucl_tag, centre_tag, count_tag, time_tag;
  uint32_t page_tag;        // bound to trig_page_data
  int32_t page;             // the page shown
  int32_t rows;             // rows per page: the raw-data rows
  int32_t aux;              // aux columns of all rows; above 0: the cursor loads the aux data
  uint32_t rule_tag;        // the long name of the violated rule shown
  uint32_t rscroll_tag;     // bound to trig_scroll_rule
  int32_t rule_pos;
  TAG_REF class_tag;        // message, 16 characters, 11038: the cause class (local: the default)
  char cls[17];
  uint32_t cause_tag, comment_tag;
  // The session's stores: anything stored, and stores that failed or were refused. The
  // edits-stored tag reads YES only when a session ends with no failure.
  int32_t stored;
  int32_t failed;
  DATA_ROW* data_rows;
  DATA_CTRL* next;
  DATA_CTRL* prev;
};

// A transaction value changed by an edit (TRAN_VAL::flags, and the row's flags column).
enum : int16_t { TVAL_EDITED = 8 };

// ---- records ----
// A zero-filled row (every tag unbound) at the tail of the list: 0, or -1.
int edit_new_datarow(DATA_ROW** list, DATA_ROW** out);
// A zero-filled raw-data control (every tag unbound, the class an unbound message tag of 16
// characters, 11038) at the tail of the list: 0, or -1.
int edit_new_datactrl(DATA_CTRL** list, DATA_CTRL** out);
// Unlinks and frees the row with its aux columns (nothing for a row not on the list).
void edit_free_datarow(DATA_ROW** list, DATA_ROW* row);
// Unlinks and frees the record with its rows.
void edit_free_datactrl(DATA_CTRL** list, DATA_CTRL* d);

// ---- the display ----
// Moves the chart's data cursor to the position (subgroups back from the newest for a line chart,
// cells for a bar chart) and shows it: the result of edit_show_cursor, or -1 without raw-data
// control (the cursor is moved all the same). The position reached is written to the cursor tag.
int edit_move_cursor(SPC_REC* chart, GINFO_REC* g, int32_t position);
// The cursor's value, limits, count, time and note, its rule at position 0 and its page 0: 0, or
// -1 (no raw-data control; no calculation shown: 7581).
int edit_show_cursor(SPC_REC* chart, GINFO_REC* g);
// The page of the cursor's raw values (below 0: 0; beyond the last: the last): the page shown, or
// -1 without raw-data control.
int edit_show_page(SPC_REC* chart, GINFO_REC* g, int32_t page);
// The cursor subgroup's rule history entry at the position: 0 a violated rule is shown, 100 none,
// -1 without raw-data control.
int edit_show_rules(SPC_REC* chart, GINFO_REC* g, int32_t position);
// The row's aux columns at the aux page (below 0: 0; beyond the last: the last): the page shown.
int edit_show_aux(SPC_REC* chart, DATA_ROW* row, int32_t page);

// ---- the edit session ----
// Opens the session (one already open: reported, and the page shown again): 0, or -1 for a
// missing argument or raw-data control.
int edit_begin(SPC_REC* chart, GINFO_REC* g);
// Closes the session, with store 1 storing the page and the note first: 0, or -1 for a missing
// argument. The edits-stored tag reads YES when an open session ended with store 1 and every store
// of the session succeeded, NO when one failed or was refused (or no session was open).
int edit_end(SPC_REC* chart, GINFO_REC* g, int32_t store);
// Stores the values and aux values typed into the rows of the page shown: 1 when anything was
// stored, else 0.
int edit_store_page(SPC_REC* chart, GINFO_REC* g);
// Stores the aux values typed into the row's columns: 1 when they were stored, else 0.
int edit_store_aux(SPC_REC* chart, DATA_ROW* row);
// Stores the note typed into the comment, cause and class tags for the cursor's subgroup: 1 when
// a note was stored, else 0.
int edit_store_note(SPC_REC* chart, GINFO_REC* g);
// ORs the edit marks into every subgroup calculation of every chart on the transaction instance
// that holds the transaction in a calculation of that data kind and id ("*" takes every
// characteristic).
void edit_mark_subgs(TRAN_INST* inst, int32_t tran, int kind, int16_t id, uint32_t marks);
// Recomputes and redraws what the marks ask for after a store, in every chart on the edited
// subgroup's transaction instance, and copies a new note to the same subgroup in the others.
void edit_apply_marks(SUBG_CALC* edited);

// The chart's raw-data control from its definition (the cursor control record of its display,
// else the first; the raw-data rows and aux columns of that display): 0 (also without cursor
// control record), or -1 after reporting what could not be made.
int edit_take_def(SPC_REC* chart, GINFO_REC* g, const CHART_DEF* def);
