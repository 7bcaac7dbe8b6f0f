// chartsim: the stand-in for the graphics run-time that shows the charts of an SPC graph task
// (sim/README.md). The records of one chart as the messages of the graph task build it, the
// decoding of those messages from their untrusted bytes, and the writers of the chart's SVG file
// and of its dump. The kernel task around them is in cs_task.h.
//
// A redraw of a chart arrives as pens messages with the codes 1 (begins), 11 (the number of
// points), 5 (the pens' axis ranges and attributes), batches of history sets (sets x 65536 + 9)
// and 10 (complete); every code 8 adds one point to the chart shown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "spcgwire.h"

constexpr int CS_PENS = GMSG_NPENS;        // pens of a set: every chart has 12
constexpr size_t CS_MAX_SHOWN = 20000;     // points a chart keeps without a number of points
constexpr int CS_MAX_SETS = GMSG_PENS_LIMIT / (52 * CS_PENS);  // sets one message holds: 95

// One pen of a set, as it came.
struct CS_PEN {
  int32_t number = 0;
  uint16_t attr = 0;    // 0: not drawn
  uint16_t colour = 0;
  double value = 0;
  double low = 0;
  double high = 0;
  uint16_t end = 0;
  uint16_t zero = 0;
  char label[17] = {};  // up to its first NUL
};
struct CS_SET {
  CS_PEN pen[CS_PENS];
};

// A message of the reply mailbox, decoded and checked (cs_wire.cpp).
enum CS_MSGKIND { CS_MSG_PENS, CS_MSG_POINTS, CS_MSG_LABEL, CS_MSG_REJECT };
struct CS_MSG {
  CS_MSGKIND kind = CS_MSG_REJECT;
  uint16_t type = 0;
  uint16_t len = 0;
  int16_t from = -1;
  uint32_t src_tag = 0;
  bool have_names = false;   // the body holds the three names (48 bytes or more)
  std::string names[3];      // pens: display, chart, qualifier; bar labels: display, object, qualifier
  int32_t code = 0;
  int32_t npens = 0;
  std::vector<CS_SET> sets;  // pens form
  double points = 0;         // points form
  int32_t sub = 0;           // bar labels: the sub-command and its payload
  uint8_t payload[36] = {};
  std::string reason;        // why it was refused
};

// Checks and decodes one message body of `len` bytes; false with m->reason when it is refused.
bool cs_decode(uint16_t type, const uint8_t* body, size_t len, CS_MSG* m);
// The payload of a bar-label message read as an axis record, and as a label or title text.
GMSG_BAR_AXIS cs_label_axis(const uint8_t payload[36]);
int16_t cs_label_index(const uint8_t payload[36]);
std::string cs_label_text(const uint8_t payload[36]);

// The points of a chart: the number of points of its redraw, its set-up and its sets, oldest first.
struct CS_VIEW {
  bool have_points = false;
  double points = 0;
  bool have_setup = false;
  CS_SET setup;
  std::deque<CS_SET> sets;
};

// The axis, labels and title of a chart's label object (bar labels).
struct CS_LABELS {
  bool have_axis = false;
  GMSG_BAR_AXIS axis{};
  std::map<int16_t, std::string> text;  // by label index
  bool have_title = false;              // false after "no title"
  std::string title;
  int32_t last_sub = 0;                 // the message before, for its copy
  uint8_t last_payload[36] = {};
};

// One open chart display.
struct CS_CHART {
  std::string display, chart, qualifier;  // as opened
  int32_t numsubg = 0;                    // the OPEN's default number of subgroups
  std::string stem;                       // file names: <stem>.svg, <stem>.dump
  bool building = false;                  // a redraw has begun and not completed
  CS_VIEW build;                          // the redraw under way
  bool complete = false;                  // a redraw has completed
  CS_VIEW shown;                          // what the chart shows
  CS_LABELS labels;
  long redraws = 0, updates = 0;
  long seq = 0;                           // the event count of the last message shown
  FILE* dump = nullptr;
};

// ---- the chart model (cs_model.cpp) ----
enum { CS_KEPT = 0, CS_DRAWN = 1, CS_UPDATED = 2 };
// Applies a pens or points message: CS_DRAWN when a redraw completed, CS_UPDATED after a new
// point, else CS_KEPT. A code out of its place is applied as if in place, with the note.
int cs_apply_pens(CS_CHART* c, const CS_MSG& m, long seq, std::string* note);
// Applies a bar-label message; for a copy, the sub-command it copies (0: none) and whether its
// payload is that message's.
void cs_apply_label(CS_LABELS* l, const CS_MSG& m, int* of, bool* same);
// How many sets the chart shows at most: the number of points + 1, or CS_MAX_SHOWN.
size_t cs_window(const CS_VIEW& v);
bool cs_is_bar(const CS_VIEW& v);
// A point of a line chart whose pen 1 the graph task recoloured for a violation.
bool cs_violated(const CS_SET& s);
// The name of a limit pen's line ("centre", "ucl", ...); "statistic" for pen 1.
const char* cs_role(int pen);
// The line on standard output after a complete redraw.
std::string cs_summary(const CS_CHART& c);

// ---- the dump (cs_dump.cpp) ----
// A text with every byte outside printable ASCII, and space : | , " \, as \xNN.
std::string cs_escape(const std::string& s);
std::string cs_dump_msg(const CS_MSG& m, long seq, int of, bool same);
std::string cs_dump_note(long seq, int32_t code, const std::string& reason);
std::string cs_dump_opened(const CS_CHART& c, long seq);
std::string cs_dump_closed(const CS_CHART& c, long seq);
std::string cs_dump_request(long seq, int16_t from, uint16_t len, uint32_t src_tag, int answered);
// Appends one line and flushes it; -1 when the file cannot take it.
int cs_dump_write(FILE* f, const std::string& line);

// ---- the SVG file (cs_svg.cpp) ----
std::string cs_svg(const CS_CHART& c);
// Writes <dir>/<stem>.svg through a temporary file renamed over it: 0, or -1 with the reason.
int cs_svg_write(const CS_CHART& c, const std::string& dir, std::string* err);
