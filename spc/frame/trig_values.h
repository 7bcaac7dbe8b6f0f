// trig_values.h: the value tags of a calc tag set that carry a double field of the calculation, in
// one table, shared by the value triggers and by the suspension of a chart calculation, which
// takes the values from the tags when it resumes and writes them back when it discards them.
#pragma once

#include <cstdint>

#include "spccalc.h"

// How a taken value acts on a chart's points: LIMIT copied into every point with data (and
// refused inline), SPEC the statistics recomputed (refused inline), PARAM and CNST the statistics
// recomputed (refused by spc_change_refused; the constant goes through calc_set_cnst).
enum class TrigValueKind { LIMIT, SPEC, PARAM, CNST };

struct TRIG_VALUE {
  const char* who;              // the handler, as its argument check names it
  uint32_t CALC_TAGS::*tag;
  int name;                     // the message number of the value
  double CALC_REC::*field;
  double SUBG_CALC::*own;       // LIMIT: the point's own copy
  uint8_t lim;                  // LIM_*: the limit is given a value
  TrigValueKind kind;
};

inline constexpr TRIG_VALUE TRIG_VALUES[] = {
    {"trig_change_lcl", &CALC_TAGS::lcl, 11017, &CALC_REC::lcl, &SUBG_CALC::lcl, LIM_LCL, TrigValueKind::LIMIT},
    {"trig_change_ucl", &CALC_TAGS::ucl, 11026, &CALC_REC::ucl, &SUBG_CALC::ucl, LIM_UCL, TrigValueKind::LIMIT},
    {"trig_change_center", &CALC_TAGS::centre, 11013, &CALC_REC::centre, &SUBG_CALC::centre, LIM_CENTRE,
     TrigValueKind::LIMIT},
    {"trig_change_lsl", &CALC_TAGS::lsl, 11073, &CALC_REC::lsl, nullptr, LIM_LSL, TrigValueKind::SPEC},
    {"trig_change_usl", &CALC_TAGS::usl, 11075, &CALC_REC::usl, nullptr, LIM_USL, TrigValueKind::SPEC},
    {"trig_change_nominal", &CALC_TAGS::nominal, 11074, &CALC_REC::nominal, nullptr, LIM_NOMINAL, TrigValueKind::SPEC},
    {"trig_change_offset", &CALC_TAGS::offset, 11019, &CALC_REC::offset, nullptr, 0, TrigValueKind::PARAM},
    {"trig_change_scale", &CALC_TAGS::scale, 11022, &CALC_REC::scale, nullptr, 0, TrigValueKind::PARAM},
    {"trig_change_cnst", &CALC_TAGS::constant, 11014, &CALC_REC::constant, nullptr, 0, TrigValueKind::CNST},
};
enum { TRIG_LCL, TRIG_UCL, TRIG_CENTRE, TRIG_LSL, TRIG_USL, TRIG_NOMINAL, TRIG_OFFSET, TRIG_SCALE, TRIG_CNST };

// The subgroup size and the number of points, the two integer values.
constexpr int TRIG_SIZE_NAME = 11024, TRIG_PNTS_NAME = 11086;
// The number of points the other tag sets are written with.
constexpr int TRIG_PNTS_PEER_NAME = 11087;

// The statistics of the points of a chart calculation that hold data recomputed under its values.
void trig_calc_stats(CALC_REC* c);
