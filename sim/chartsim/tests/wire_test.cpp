// chartsim's decoding, chart model, dump and SVG without a kernel: seeded mutations of good pens,
// points and bar-label messages are decoded or refused (never read past their length), and what
// is taken goes through the model and both writers; the dump reads back exactly what it wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "chartdump.h"
#include "chartsim.h"
#include "chartsim_plant.h"
#include "kvmutate.h"

namespace wire_test {

namespace {

using cstest::Bytes;
using cstest::SetV;

SetV sample_set(double v, const std::string& label = "") {
  SetV s(12);
  for (int i = 0; i < 12; i++) s[size_t(i)] = {uint16_t(i ? 3 : 0), uint16_t(i), v + i, 0, 20, ""};
  s[1] = {0x181, 8, v, 0, 20, label};
  return s;
}

struct Good {
  uint16_t type;
  Bytes body;
};

std::vector<Good> good_messages() {
  const GMSG_BAR_AXIS ax = cstest::axis(1.5, 2.5, 4, GMSG_AXIS_BARS);
  const GMSG_BAR_TEXT txt = cstest::text_payload(2, "LABEL");
  return {
      {GMSG_PENS, cstest::pens_msg("D", "C", "", GMSG_CODE_POINT, {sample_set(10, "CAUSE")})},
      {GMSG_PENS, cstest::pens_msg("D", "C", "", 3 * 65536 + 9, {sample_set(1), sample_set(2), sample_set(3)})},
      {GMSG_PENS, cstest::pens_msg("D", "C", "", GMSG_CODE_DONE, {sample_set(4)})},
      {GMSG_PENS, cstest::points_msg("D", "C", "", 9)},
      {GMSG_BAR_LABELS, cstest::label_msg("D", "OBJ", "", GMSG_BAR_AXISREC, &ax)},
      {GMSG_BAR_LABELS, cstest::label_msg("D", "OBJ", "", GMSG_BAR_COPY, &txt)},
      {GMSG_BAR_LABELS, cstest::label_msg("D", "OBJ", "", GMSG_BAR_LABELTEXT, &txt)},
  };
}

bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Coordinates of the picture are plain numbers, whatever the values were.
bool coordinates_finite(const std::string& svg) {
  for (const cstest::Element& e : cstest::svg_elements(svg))
    for (const char* k : {"x", "y", "x1", "y1", "x2", "y2", "width", "height", "points"}) {
      const std::string& v = e[k];
      if (v.find("nan") != std::string::npos || v.find("inf") != std::string::npos) return false;
    }
  return true;
}

TEST(ChartSimWire, MutatedMessagesAreDecodedOrRefused) {
  const std::vector<Good> good = good_messages();
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    CS_CHART chart;
    for (int round = 0; round < kvmut::rounds(300); round++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      // A fresh chart now and then: the picture of each round stays small.
      if (round % 50 == 0) {
        chart = CS_CHART();
        chart.display = "D";
        chart.chart = "C";
        chart.stem = "D-C";
      }
      const Good& g = good[rng.below(good.size())];
      // The body in a buffer of its own size, so that a read past its end is seen by the sanitizers.
      Bytes b = kvmut::mutated(g.body, rng, 4, 60000);
      uint16_t type = rng.chance(5) ? uint16_t(rng.next()) : g.type;
      std::vector<uint8_t> exact(b.begin(), b.end());
      CS_MSG m;
      bool ok = cs_decode(type, exact.empty() ? nullptr : exact.data(), exact.size(), &m);
      if (!ok) {
        EXPECT_EQ(m.kind, CS_MSG_REJECT);
        EXPECT_FALSE(m.reason.empty());
      } else if (m.kind == CS_MSG_PENS) {
        ASSERT_GE(m.sets.size(), 1u);
        ASSERT_LE(m.sets.size(), 95u);
        EXPECT_EQ(exact.size(), 56 + 624 * m.sets.size());
        EXPECT_EQ(m.npens, 12);
      } else if (m.kind == CS_MSG_POINTS) {
        EXPECT_EQ(exact.size(), 60u);
      } else {
        EXPECT_EQ(exact.size(), 88u);
        EXPECT_TRUE(m.sub >= 15 && m.sub <= 19) << m.sub;
      }
      // Whatever was taken goes through the model and both writers.
      int of = 0;
      bool same = false;
      std::string note;
      if (ok && m.kind == CS_MSG_LABEL) cs_apply_label(&chart.labels, m, &of, &same);
      else if (ok) cs_apply_pens(&chart, m, round, &note);
      chartdump::Message back;
      ASSERT_TRUE(chartdump::parse_line(cs_dump_msg(m, round, of, same), &back));
      EXPECT_EQ(back.kind, !ok ? "REJECT" : m.kind == CS_MSG_PENS ? "PENS" : m.kind == CS_MSG_POINTS ? "POINTS" : "LABEL");
      EXPECT_EQ(back.sets.size(), m.sets.size());
      EXPECT_TRUE(coordinates_finite(cs_svg(chart)));
    }
  }
}

TEST(ChartSimWire, TheDumpReadsBackExactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.1, -0.0, 1e-310, 1.7976931348623157e308, -inf, inf, nan, 10.029999999999999};
  std::vector<SetV> sets;
  for (double v : values) sets.push_back(sample_set(v, "A b:c|d,e\"f\\g"));
  sets.back()[1].label = "0123456789ABCDEF";  // a full label: no NUL within its 16 bytes
  CS_MSG m;
  Bytes body = cstest::pens_msg("DISP 1", "X,Y", "Q:1", int32_t(values.size()) * 65536 + 9, sets);
  ASSERT_TRUE(cs_decode(GMSG_PENS, body.data(), body.size(), &m)) << m.reason;
  m.from = 261;
  chartdump::Message back;
  ASSERT_TRUE(chartdump::parse_line(cs_dump_msg(m, 42, 0, false), &back));
  EXPECT_EQ(back.kind, "PENS");
  EXPECT_EQ(back.seq, 42);
  EXPECT_EQ(back.from, 261);
  EXPECT_EQ(back.len, int(body.size()));
  EXPECT_EQ(back.code, int64_t(values.size()) * 65536 + 9);
  EXPECT_EQ(back.base_code(), 9);
  EXPECT_EQ(back.names, (std::vector<std::string>{"DISP 1", "X,Y", "Q:1"}));
  ASSERT_EQ(back.sets.size(), values.size());
  for (size_t i = 0; i < values.size(); i++) {
    ASSERT_EQ(back.sets[i].size(), 12u);
    for (int p = 0; p < 12; p++) {
      const chartdump::Pen& pen = back.sets[i][size_t(p)];
      EXPECT_EQ(pen.number, p);
      EXPECT_TRUE(same_double(pen.value, p == 1 ? values[i] : values[i] + p)) << i << " " << p << " " << pen.value;
      EXPECT_EQ(pen.low, 0);
      EXPECT_EQ(pen.high, 20);
      EXPECT_EQ(pen.end, 65535u);
      EXPECT_EQ(pen.colour, p == 1 ? 8u : unsigned(p));
    }
    EXPECT_EQ(back.sets[i][1].attr, 0x181u);
    EXPECT_EQ(back.sets[i][1].label, i + 1 < values.size() ? "A b:c|d,e\"f\\g" : "0123456789ABCDEF");
  }
  // A reason runs to the end of its line; a line of a later kind is kept as it is.
  ASSERT_TRUE(chartdump::parse_line("REJECT seq=3 from=-1 len=5 type=0x1234 reason=a b | c=d", &back));
  EXPECT_EQ(back.reason, "a b | c=d");
  EXPECT_EQ(back.type, 0x1234u);
  ASSERT_TRUE(chartdump::parse_line("LATER seq=9 what=x\\x20y", &back));
  EXPECT_EQ(back.kind, "LATER");
  EXPECT_EQ(back.field("what"), "x y");
}

}  // namespace

}  // namespace wire_test
