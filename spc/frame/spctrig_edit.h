// spctrig_edit.h: the graph task's triggers of a chart's display settings (axis limits, rescale
// percentages, the frequency display, the bar size) and of the edit session on its raw data (the
// session itself, the data cursor, the page of raw values, the aux columns of a row, the run-rule
// row). User words {chart, graph info}; the bar size {chart}; an aux row's page {chart, graph
// info, raw-data row}.
#pragma once

#include "kvdtp.h"
#include "spcdefs.h"

// Binds them to the graph info's tags (and the raw-data control's, when the chart has one).
void trig_bind_display(SPC_REC* chart, GINFO_REC* g);

// Priority 13: either y-axis limit; both 0 make the axis automatic; the y rescale goes to 100.
void trig_change_yaxis(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 14: the y rescale percentage (its absolute value).
void trig_rescale_yaxis(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 15: either frequency-axis limit (whole numbers); the display-frequency flag.
void trig_change_freq(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_display_freq(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 16: either histogram-range limit; the cell rescale goes to 100. 17: the cell rescale.
void trig_change_histrange(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_rescale_cells(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 20, user word {chart}: a new bar size starts every bar-chart calculation of the chart again.
void trig_change_barsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 21: the data cursor moved (an open session is stored and opened again at the new position).
void trig_move_cursor(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 22: the page of raw values (an open session stores the page shown first).
void trig_page_data(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 23: the run-rule row of the cursor subgroup; the aux page of a raw-data row (an open session
// stores the row's aux values first).
void trig_scroll_rule(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_scroll_auxdata(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// 24: YES opens the edit session and holds the chart, NO stores it and lets the chart go on.
void trig_edit_session(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
