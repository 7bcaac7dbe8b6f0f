// Opening, reopening and closing charts in a graph task (the IPC peer after the real set-up) on
// Rowvault, SQLite and PostgreSQL: the test plays the graphics run-time with the 72-byte messages
// on SPCGMBX. What a chart needs to open (its chart info, a session name), what it corrects (its
// number of subgroups), what it does without the optional tables of its definition, and the
// messages that find no chart.
#include "chart_plant.h"

namespace chart_open_test {

namespace {

using namespace chartplant;

const uint32_t NUMA = tag(T_LNG, 5), NUMB = tag(T_LNG, 6), NUMC = tag(T_LNG, 7);

class ChartOpen : public ChartTest {
 protected:
  std::string charts_configured() override { return "7"; }
};

TEST_P(ChartOpen, WhatAChartNeedsCorrectsAndIgnores) {
  std::vector<ChartCfg> charts = {chart_def("XBAR", "PC"), chart_def("NOINFO", "PC"), chart_def("NOSESS", "PC"),
                                  chart_def("BARE", "PC"),  chart_def("NUMA", "PC"),   chart_def("NUMB", "PC"),
                                  chart_def("NUMC", "PC")};
  set(charts[2].hdr.session, "");
  charts[3].secondary = false;
  charts[3].cctl.clear();
  charts[4].hdr.numsubg_tag = NUMA;
  charts[5].hdr.numsubg_tag = NUMB;
  charts[6].hdr.numsubg_tag = NUMC;
  write_config(charts, {ginfo_def("XBAR"), ginfo_def("NOSESS"), ginfo_def("BARE"), ginfo_def("NUMA"),
                        ginfo_def("NUMB"), ginfo_def("NUMC")});
  ASSERT_EQ(p().write_int(NUMA, 0), 0);
  ASSERT_EQ(p().write_int(NUMB, 1), 0);
  ASSERT_EQ(p().write_int(NUMC, 12), 0);
  start(false);

  // The set-up asked the graphics run-time for its open chart displays.
  RawMsg req;
  ASSERT_TRUE(take_msg(p(), REQUEST, &req));
  EXPECT_EQ(req.type, GMSG_OPEN_CHARTS);
  EXPECT_EQ(req.len, 0);
  EXPECT_EQ(req.src_tag, GMBX);
  EXPECT_EQ(req.src_task, graph_->task());

  // CLOSE and PAN of a display that has no chart, and messages of another length, are dropped.
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_CLOSE, 0), REPLY, -1), 0);
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_PAN, 3), REPLY, -1), 0);
  std::vector<uint8_t> longer = gmsg("XBAR", GMSG_OPEN, 10);
  longer.push_back(0);
  ASSERT_EQ(put_raw(longer, REPLY, -1), 0);
  ASSERT_EQ(put_raw(std::vector<uint8_t>(longer.begin(), longer.begin() + 40), REPLY, -1), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count_msgs(p(), GMBX) == 0; }, 30000, 20));
  EXPECT_EQ(graph_->cmd("charts"), "");
  EXPECT_TRUE(kvkit::eventually([&] { return traced("Graphics message of 73 bytes ignored") == 1; }, 30000, 20));
  EXPECT_EQ(traced("Graphics message of 40 bytes ignored"), 1);

  // An OPEN makes the chart; a second OPEN of the open display changes nothing.
  ASSERT_TRUE(open("XBAR", 10));
  EXPECT_EQ(traced("Loading plan PC"), 1);
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_OPEN, 20), REPLY, -1), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count_msgs(p(), GMBX) == 0; }, 30000, 20));
  EXPECT_TRUE(has(chart("XBAR"), "state=1 adhoc=0 numsubg=10 ")) << chart("XBAR");
  EXPECT_EQ(traced("Loading plan PC"), 1);
  EXPECT_EQ(graph_->cmd("charts"), "XBAR/1/0/10/0");
  // CLOSE suspends it; the next OPEN reactivates the same record (its number of subgroups is the
  // first OPEN's) and loads its plan again.
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_CLOSE, 0), REPLY, -1), 0);
  ASSERT_TRUE(until_chart("XBAR", "state=0 "));
  EXPECT_TRUE(has(chart("XBAR"), "calcs=1:BORE:")) << chart("XBAR");
  // A suspended chart shows nothing: a PAN leaves it as it is.
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_PAN, 2), REPLY, -1), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count_msgs(p(), GMBX) == 0; }, 30000, 20));
  EXPECT_TRUE(has(chart("XBAR"), "state=0 ") && has(chart("XBAR"), " offset=0 ")) << chart("XBAR");
  ASSERT_TRUE(open("XBAR", 30));
  EXPECT_TRUE(has(chart("XBAR"), "numsubg=10 ")) << chart("XBAR");
  EXPECT_EQ(traced("Loading plan PC"), 2);

  // No chart info: 3212, no chart. No session name: 5301 with the chart name alone, no chart.
  ASSERT_EQ(put_raw(gmsg("NOINFO", GMSG_OPEN, 10), REPLY, -1), 0);
  ASSERT_EQ(put_raw(gmsg("NOSESS", GMSG_OPEN, 10), REPLY, -1), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return traced("Chart NOSESS cannot be opened. ") == 1; }, 30000, 20))
      << p().trace("sg");
  EXPECT_EQ(traced("Chart NOINFO has no chart info in spcginfo: not opened"), 1);
  EXPECT_EQ(graph_->cmd("charts"), "XBAR/1/0/10/0");

  // Without the tables 602 to 608 (and without control chart records) the chart opens, its three
  // axes automatic.
  ASSERT_TRUE(open("BARE"));
  EXPECT_TRUE(has(chart("BARE"), " auto=7 ")) << chart("BARE");

  // The number of subgroups: a tag reading 0 or 1 gets the OPEN's default, a default below 2 is
  // 10; the number taken is written back.
  struct Case {
    const char* chart;
    int32_t dflt;
    uint32_t tag;
    int want;
  };
  const std::vector<Case> cases = {{"NUMA", 1, NUMA, 10}, {"NUMB", 7, NUMB, 7}, {"NUMC", 3, NUMC, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chart);
    ASSERT_TRUE(open(c.chart, c.dflt));
    EXPECT_TRUE(has(chart(c.chart), "numsubg=" + std::to_string(c.want) + " ")) << chart(c.chart);
    EXPECT_EQ(p().read_int(c.tag), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartOpen, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_open_test
