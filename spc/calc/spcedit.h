// spcedit.h: the raw-data display of a chart and the edit session on it. The graph task shows, for
// the subgroup or cell under a chart's data cursor, its values, limits, count, time and note, the
// run rules it violated and a page of its raw data with their aux values; inside an edit session
// the operator changes raw values, aux values and the note, which are stored when the session ends
// with store.
#pragma once

#include <cstdint>

#include "spcdefs.h"

// Moves the chart's data cursor to the position (subgroups back from the newest for a line chart,
// cells for a bar chart) and shows it: 0, or -1 without raw-data control.
int edit_move_cursor(SPC_REC* chart, GINFO_REC* g, int32_t position);
