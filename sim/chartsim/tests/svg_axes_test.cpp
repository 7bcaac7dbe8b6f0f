// The picture's axes and title as a reader takes them: the y axis labelled at even steps, all
// with one precision, whatever odd ends the axis range has; a time axis labelled at even times
// between its two ends; and a title that says what the chart shows when the graph task gives none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chartsim.h"
#include "chartsim_plant.h"

namespace svg_axes_test {

namespace {

using namespace cstest;

// A line chart of ten points on the axis range 6.91973 .. 7.11 (the ends a set-up gives), its
// label object's time axis over ten minutes.
CS_CHART chart() {
  CS_CHART c;
  c.display = "TANK";
  c.chart = "PHX";
  c.stem = "TANK-PHX";
  c.complete = true;
  c.shown.have_setup = true;
  c.shown.setup.pen[1].attr = 1;
  c.shown.setup.pen[1].low = 6.91973;
  c.shown.setup.pen[1].high = 7.11;
  for (int i = 0; i < 10; i++) {
    CS_SET s;
    s.pen[1].attr = 1;
    s.pen[1].value = 6.95 + 0.015 * i;
    c.shown.sets.push_back(s);
  }
  c.labels.have_axis = true;
  c.labels.axis = axis(1.4e9, 1.4e9 + 600, 10, GMSG_AXIS_TIME);
  return c;
}

int decimals(const std::string& t) {
  size_t dot = t.find('.');
  return dot == std::string::npos ? 0 : int(t.size() - dot - 1);
}

TEST(ChartSimSvg, TheAxesAreLabelledAtEvenStepsInOnePrecision) {
  std::vector<Element> e = svg_elements(cs_svg(chart()));
  ASSERT_FALSE(e.empty());

  std::vector<Element> y = with_class(e, "y-axis");
  ASSERT_GE(y.size(), 3u);
  std::vector<double> v;
  for (const Element& l : y) {
    EXPECT_EQ(decimals(l.text), decimals(y[0].text)) << l.text << " beside " << y[0].text;
    v.push_back(std::atof(l.text.c_str()));
    EXPECT_GE(v.back(), 6.91973) << l.text;
    EXPECT_LE(v.back(), 7.11) << l.text;
  }
  for (size_t i = 2; i < v.size(); i++) EXPECT_NEAR(v[i] - v[i - 1], v[1] - v[0], 1e-9) << y[i].text;
  EXPECT_EQ(y[0].text, "6.95");
  EXPECT_EQ(y.back().text, "7.10");

  // The ends with their date and time, the times between at an even step of the clock.
  std::vector<Element> ends = with_class(e, "axis-end");
  ASSERT_EQ(ends.size(), 2u);
  std::vector<Element> x = with_class(e, "x-tick");
  ASSERT_GE(x.size(), 2u);
  for (const Element& t : x) {
    ASSERT_EQ(t.text.size(), 8u) << t.text;  // HH:MM:SS
    EXPECT_EQ(t["data-time"].substr(11), t.text);
    EXPECT_EQ(t.text.substr(6), "00") << t.text;
  }

  // Said what it shows.
  std::vector<Element> title = with_class(e, "title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].text, "Chart PHX of TANK: 10 points, the oldest on the left, with its centre line and limits");

  // A title of the graph task's is the one shown.
  CS_CHART c = chart();
  c.labels.have_title = true;
  c.labels.title = "pH of the tank";
  title = with_class(svg_elements(cs_svg(c)), "title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].text, "pH of the tank");
}

}  // namespace

}  // namespace svg_axes_test
