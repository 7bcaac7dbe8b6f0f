// spcginfo.h: the graph info of a chart (GINFO_REC): the tags through which the operator and the
// graphics run-time see and steer what a chart of the graph task shows (the calculation shown with
// its type and dimension or characteristic name, the axes of line and bar charts, cursor and edit
// tags, the chart-info statistics) and the display state that goes with them; and the chart class
// of a calculation type (line chart, bar chart, none).
#pragma once

#include <cstdint>

#include "spcdefs.h"
#include "spcgwire.h"
#include "spcrtdb.h"

struct CELL_REC;

// One chart-info tag: the statistic of a calculation type over the subgroups shown, written to
// its output tag.
struct GINFO_TAG {
  TAG_REF type_tag;  // analog, 11081; local value `type`
  int16_t type;
  uint32_t out_tag;
  GINFO_TAG* next;
  GINFO_TAG* prev;
};

// Autoset bits (GINFO_REC::autoset): the axis is computed from the data; reset to 0 at closing.
enum : uint8_t { GINFO_AUTO_Y = 0x01, GINFO_AUTO_FREQ = 0x02, GINFO_AUTO_HIST = 0x04 };

struct GINFO_REC {
  TAG_REF name_tag;    // message, 16 characters, 11043: the name of the calculation shown
  char name[17];
  TAG_REF type_tag;    // analog, 11054: its type, through the calculation-type keyword map
  int16_t type;
  uint32_t orient;     // bar-chart orientation 0 to 3 (chart-info record)
  uint32_t cursor_tag, edit_tag, edit2_tag;
  int32_t edit;        // 1 while an edit session is open
  uint8_t autoset;     // GINFO_AUTO_*
  TAG_REF ylow_tag;    // float, 11057
  double ylow;
  TAG_REF yhigh_tag;   // float, 11056
  double yhigh;
  TAG_REF ymargin_tag; // analog, 11058: percent, 100 when not set
  int16_t ymargin;
  TAG_REF dfreq_tag;   // analog through the boolean keyword map, 11028
  int16_t dfreq;
  TAG_REF flow_tag;    // long, 11030, with its text tag
  int32_t flow;
  uint32_t flow_text;
  TAG_REF fhigh_tag;   // long, 11029
  int32_t fhigh;
  uint32_t fhigh_text;
  TAG_REF hlow_tag;    // float, 11035
  double hlow;
  uint32_t hlow_text;
  TAG_REF hhigh_tag;   // float, 11032
  double hhigh;
  uint32_t hhigh_text;
  TAG_REF cmargin_tag; // analog, 11037: percent, 100 when not set
  int16_t cmargin;
  TAG_REF barsize_tag; // analog, 11012: the number of cells of a bar chart
  int16_t barsize;
  CALC_REC* calc;      // the calculation shown
  SUBG_CALC* cur_subg; // the cursor's subgroup calculation (line charts)
  CELL_REC* cur_cell;  // the cursor's cell (bar charts)
  GINFO_TAG* infos;    // the chart-info tags
  int32_t cursor;      // the data cursor's position: subgroups back from the newest, or the cell
  DATA_CTRL* data;     // the raw-data control (spcedit.h); null when the chart has none
  // Pen buffers (spcpens.h): the working pens of one set and the message buffer of a pens message
  // with room for pens_per_msg sets, pens_batched of them waiting.
  int32_t npens;
  GMSG_PEN* pens;
  uint8_t* pens_msg;
  int32_t pens_per_msg;
  int32_t pens_batched;
  GINFO_REC* next;
  GINFO_REC* prev;
};

// Chart class of a calculation type.
enum { GINFO_LINE = 0, GINFO_BAR = 1, GINFO_NONE = -100 };

// A zero-filled record with every tag unbound and its pen buffers, appended to the list: 0, or -1
// (nothing left made).
int ginfo_create(GINFO_REC** list, GINFO_REC** out);
// Unlinks the record and frees it with its chart-info tags and pen buffers.
void ginfo_free(GINFO_REC** list, GINFO_REC* g);
int ginfo_new_infotag(GINFO_TAG** list, GINFO_TAG** out);
void ginfo_free_infotag(GINFO_TAG** list, GINFO_TAG* it);
// Shows the calculation (null: none) in the graph info's tags and makes it the current one: 0, -1
// for a null chart or graph info.
int ginfo_bind_calc(SPC_REC* chart, CALC_REC* c, GINFO_REC* g);
// The chart-info values over the subgroups shown, written to their output tags: 0, -1.
int ginfo_update(SPC_REC* chart, GINFO_REC* g);
int ginfo_chart_class(int16_t type);
// The data kind of a type a chart can show (CALC_DORC_*) with its keyword in buf; -1 and an empty
// buf for any other type.
int16_t ginfo_type_name(int16_t type, char* buf, int size);
