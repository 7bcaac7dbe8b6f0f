// A chart in history mode opened by chartsim before its calculation stored its first subgroup (the
// application has transactions, no subgroup closed yet): an empty chart, no error in the traces of
// the graph task or the data task; the first subgroup is drawn when it comes.
#include <cmath>

#include "chart_plant.h"
#include "chartsim_plant.h"

namespace chart_empty_test {

namespace {

using namespace chartplant;

using ChartEmpty = ChartTest;

TEST_P(ChartEmpty, AChartOpenedBeforeItsFirstSubgroupIsEmptyThenDrawsIt) {
  write_config({chart_def("HIST", "PC")}, {ginfo_def("HIST")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(feed(0, 2));
  ASSERT_TRUE(open_sim({"HIST"}, 10));
  ASSERT_TRUE(until_chart("HIST", " last=2 ")) << chart("HIST");
  for (const Point& x : points("HIST", CALC_XBARR).shown) EXPECT_LE(x.qty, 0) << x.first << "-" << x.last;

  ASSERT_NO_FATAL_FAILURE(feed(2, SIZE));
  const std::string svg_path = sim_dir() + "/" + std::string(DISPLAY) + "-HIST.svg";
  std::vector<double> drawn;
  EXPECT_TRUE(kvkit::eventually(
      [&] {
        std::vector<cstest::Element> s = cstest::with_class(cstest::svg_elements(kvkit::slurp(svg_path)), "statistic");
        drawn = s.size() == 1 ? cstest::numbers(s[0]["data-values"]) : std::vector<double>{};
        return drawn.size() == 1;
      },
      30000, 20))
      << kvkit::slurp(svg_path);
  if (drawn.size() == 1) {
    EXPECT_NEAR(drawn[0], mean_of(0), 1e-9);
  }
  for (const char* task : {"sg", "sd"}) {
    const std::string tr = p().trace(task);
    EXPECT_FALSE(has(tr, "ERROR:")) << task << "\n" << tr;
    EXPECT_FALSE(has(tr, "Error Fetching Data for Chart")) << task << "\n" << tr;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartEmpty, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace chart_empty_test
