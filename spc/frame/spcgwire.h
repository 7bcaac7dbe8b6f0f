// spcgwire.h: the messages between a graph task and the graphics run-time as they travel through
// the kernel's mailboxes. Every record is packed, little-endian, and checked at compile time: the
// graphics run-time (and the chart peer of the tests, sim/chartsim) reads these bytes, not our
// structs. Names are 16 characters without a terminator when full.
//
//   graphics run-time -> SPCGMBX (global object 43)  GMSG_CHART: OPEN, CLOSE, PAN of a display
//   graph task -> request mailbox (global object 42)  GMSG_OPEN_CHARTS: header only
//   graph task -> the mailbox named in the OPEN        GMSG_PENS (pens or points form),
//                                                       GMSG_BAR_LABELS (axes, labels, titles)
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int GMSG_NAME_LEN = 16;

#pragma pack(push, 1)
// The body of a message on SPCGMBX. Names are compared over at most 16 characters without regard
// to case.
struct GMSG_CHART {
  char display[16];
  char chart[16];
  char qualifier[16];
  uint8_t unused[16];
  int32_t type;   // GMSG_OPEN, GMSG_CLOSE, GMSG_PAN
  int32_t value;  // OPEN: the default number of subgroups; PAN: the cursor offset (subgroups back)
};

// One pen of a pens message: a value with its drawing attributes.
struct GMSG_PEN {
  uint16_t attr;    // style and flags; 0: the pen is not drawn
  uint16_t colour;
  int32_t number;   // 0..11
  double high;      // axis high
  double low;       // axis low
  double value;
  char label[16];   // zero-filled; only pen 1 of a line chart carries one
  uint16_t end;     // 65535; its first byte is 0 when the label is full, ending the label
  uint16_t zero;
};

// The head of a pens message: the chart's three display names (its OPEN's display, chart and
// qualifier, in that order), the code and the number of pens of a set; the sets follow.
struct GMSG_PENS_HEAD {
  char names[3][16];
  int32_t code;     // GMSG_CODE_*, or batched history: sets * 65536 + GMSG_CODE_HISTORY
  int32_t npens;
};

// The points form of a pens message (code 11): the number of points on the x axis.
struct GMSG_POINTS {
  char names[3][16];
  int32_t code;
  double points;
};

// A message of bar-chart axes and labels: 52 bytes of head, 36 of payload.
struct GMSG_BAR_LABEL {
  char display[16];    // display name of the chart
  char object[16];     // label object name (the chart's bar chart control record)
  char qualifier[16];  // display qualifier of the chart
  int32_t sub;         // GMSG_BAR_*
  uint8_t payload[36];
};
// Payload of an axis record (and of its copy with GMSG_BAR_COPY).
struct GMSG_BAR_AXIS {
  double end_a;
  double end_b;
  double bars;         // number of bars; 1.0 for a time axis
  int32_t zero1;
  int32_t zero2;
  uint16_t zero3;
  uint16_t mode;       // GMSG_AXIS_*
};
// Payload of a bar label.
struct GMSG_BAR_TEXT {
  int16_t index;
  char text[32];
  uint8_t spare[2];
};
// Payload of a title (and of the no-title message, with an empty text).
struct GMSG_BAR_TITLE {
  uint16_t zero;
  char text[32];
  uint8_t spare[2];
};
#pragma pack(pop)

static_assert(sizeof(GMSG_CHART) == 72 && offsetof(GMSG_CHART, chart) == 16 && offsetof(GMSG_CHART, qualifier) == 32 &&
              offsetof(GMSG_CHART, type) == 64 && offsetof(GMSG_CHART, value) == 68);
static_assert(sizeof(GMSG_PEN) == 52 && offsetof(GMSG_PEN, colour) == 2 && offsetof(GMSG_PEN, number) == 4 &&
              offsetof(GMSG_PEN, high) == 8 && offsetof(GMSG_PEN, low) == 16 && offsetof(GMSG_PEN, value) == 24 &&
              offsetof(GMSG_PEN, label) == 32 && offsetof(GMSG_PEN, end) == 48 && offsetof(GMSG_PEN, zero) == 50);
static_assert(sizeof(GMSG_PENS_HEAD) == 56 && offsetof(GMSG_PENS_HEAD, code) == 48 &&
              offsetof(GMSG_PENS_HEAD, npens) == 52);
static_assert(sizeof(GMSG_POINTS) == 60 && offsetof(GMSG_POINTS, code) == 48 && offsetof(GMSG_POINTS, points) == 52);
static_assert(sizeof(GMSG_BAR_LABEL) == 88 && offsetof(GMSG_BAR_LABEL, object) == 16 &&
              offsetof(GMSG_BAR_LABEL, qualifier) == 32 && offsetof(GMSG_BAR_LABEL, sub) == 48 &&
              offsetof(GMSG_BAR_LABEL, payload) == 52);
static_assert(sizeof(GMSG_BAR_AXIS) == 36 && offsetof(GMSG_BAR_AXIS, end_b) == 8 && offsetof(GMSG_BAR_AXIS, bars) == 16 &&
              offsetof(GMSG_BAR_AXIS, zero3) == 32 && offsetof(GMSG_BAR_AXIS, mode) == 34);
static_assert(sizeof(GMSG_BAR_TEXT) == 36 && offsetof(GMSG_BAR_TEXT, text) == 2);
static_assert(sizeof(GMSG_BAR_TITLE) == 36 && offsetof(GMSG_BAR_TITLE, text) == 2);

// Message types (MBXMSG::Type).
constexpr uint16_t GMSG_OPEN_CHARTS = 0x0E05;  // graph task -> request mailbox, no body
constexpr uint16_t GMSG_PENS = 0x0C0E;         // graph task -> chart mailbox
constexpr uint16_t GMSG_BAR_LABELS = 0x1410;   // graph task -> chart mailbox, 88 bytes
constexpr uint32_t GMSG_REQUEST_OBJ = 42;      // global object: the graphics run-time's request mailbox
constexpr uint32_t GMSG_GMBX_OBJ = 43;         // global object: the graph task's SPCGMBX

// GMSG_CHART::type
enum : int32_t { GMSG_OPEN = 1, GMSG_CLOSE = 2, GMSG_PAN = 4 };

// Codes of a pens message, in the order a full redraw sends them (history sets batched in between).
enum : int32_t {
  GMSG_CODE_BEGIN = 1,     // one set: redraw begins
  GMSG_CODE_SETUP = 5,     // one set: axis range and attributes of every pen
  GMSG_CODE_POINT = 8,     // one set: one new point
  GMSG_CODE_HISTORY = 9,   // sets * 65536 + 9: history points, oldest first
  GMSG_CODE_DONE = 10,     // one set: the history is complete (the last point again)
  GMSG_CODE_POINTS = 11,   // points form: the number of points on the x axis
};
constexpr int GMSG_NPENS = 12;            // pens per set, every chart
constexpr int GMSG_PENS_LIMIT = 59892;    // the most bytes of pens one message carries
constexpr uint16_t GMSG_PEN_END = 65535;  // GMSG_PEN::end

// GMSG_BAR_LABEL::sub
enum : int32_t { GMSG_BAR_COPY = 15, GMSG_BAR_AXISREC = 16, GMSG_BAR_LABELTEXT = 17, GMSG_BAR_TITLETEXT = 18,
                 GMSG_BAR_NOTITLE = 19 };
// GMSG_BAR_AXIS::mode
enum : uint16_t { GMSG_AXIS_VALUE = 0, GMSG_AXIS_TIME = 1, GMSG_AXIS_BARS = 2 };
