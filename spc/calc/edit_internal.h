// edit_internal.h: what the files of the raw-data display and the edit session share: the
// quiet, locked tag writes, the data kind and shown count of the calculation shown, the cursor's
// subgroup and cell looked up again in the lists that own them, and a row's value found again in
// the chart's transactions.
#pragma once

#include <cstdint>

#include "spccalc.h"
#include "spcedit.h"
#include "spcginfo.h"
#include "spcobj.h"
#include "spctran.h"

struct CELL_REC;

namespace edit {

constexpr int OPTS = RTDB_OWN;
// Fields of DIMN_TRAN and CHAR_TRAN an edit sets.
constexpr int32_t DIMN_VAL_FID = 7, DIMN_FLAGS_FID = 8;
constexpr int32_t CHAR_FAIL_FID = 7, CHAR_DEF_FID = 8, CHAR_FLAGS_FID = 9;

// Writes to a tag of the display; nothing for an unbound tag.
void put_dbl(TASK_REC* t, const uint32_t* tag, double v, int name);
void put_text(TASK_REC* t, const uint32_t* tag, const char* text, int name);

// CALC_DORC_DIMN or CALC_DORC_CHAR: the values a calculation of that type reads.
int data_kind(int16_t type);
// C, U and PARETO_DEFECTS show and edit a characteristic value's defect count, the others its
// defective count.
bool shows_defects(int16_t type);
double shown_count(const TRAN_VAL* v, int16_t type);

// The graph info's cursor subgroup when it is still one of the calculation's (else null, and the
// graph info forgets it), and its cell (found again by the cursor position when the cells were
// rebuilt meanwhile).
SUBG_CALC* cursor_subg(GINFO_REC* g);
CELL_REC* cursor_cell(GINFO_REC* g);

// The row's transaction and value found again among the chart's transactions in memory: true
// with row->tran and row->value current; false (both cleared) when the value is gone.
bool row_live(SPC_REC* chart, DATA_ROW* row);

// Sets one field of the row's DIMN_TRAN or CHAR_TRAN row (its transaction, value id and
// sequence, the chart's location and subgroup): 0, or -1 after reporting the database's text.
int update_row_field(SPC_REC* chart, const DATA_ROW* row, int32_t fid, double v);
// The session's record of stores on the chart's raw-data control (null without one).
DATA_CTRL* ctrl_of(SPC_REC* chart);
// A store that failed or was refused: the edits-stored tag reads NO at the end of the session.
inline void store_failed(SPC_REC* chart) {
  if (DATA_CTRL* d = ctrl_of(chart)) d->failed++;
}
inline void store_done(SPC_REC* chart) {
  if (DATA_CTRL* d = ctrl_of(chart)) d->stored++;
}
// The name of the row value's dimension or characteristic ("" when the chart's set lacks it).
const char* value_name(SPC_REC* chart, const DATA_ROW* row);

// edit_apply_marks for the chart's transaction instance; the edited subgroup may be null (the
// cursor lost it), then no note is copied.
void apply_marks(SPC_REC* chart, SUBG_CALC* edited);

// The chart that shows the subgroup calculation (its calculation's owner).
inline SPC_REC* chart_of(const SUBG_CALC* s) { return s && s->owner ? s->owner->owner : nullptr; }

}  // namespace edit
