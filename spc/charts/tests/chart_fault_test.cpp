// What a chart refuses and how it tells that it is behind, as processes on Rowvault (SQLite and
// PostgreSQL): data records of another process whose length does not hold their kind's row, or of
// a kind no row has, are ignored; a number of subgroups outside 2 to the maximum is refused and
// the number in force written back; the subgroup counter that tells whether the database holds
// newer subgroups is that of the calculation instance.
#include "chart_plant.h"
#include "spcchart.h"

namespace chart_fault_test {

namespace {

using namespace chartplant;

const uint32_t NUMSUBG = tag(T_LNG, 5);

class ChartFault : public ChartTest {};

std::string hex_of(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += std::string(1, digits[x >> 4]) + digits[x & 15];
  return s;
}

// A data record: the kind, then len - 2 bytes of a row.
std::vector<uint8_t> record(int16_t kind, size_t len) {
  std::vector<uint8_t> b(len, 0x11);
  if (len >= 1) b[0] = uint8_t(kind & 0xFF);
  if (len >= 2) b[1] = uint8_t((kind >> 8) & 0xFF);
  return b;
}

TEST_P(ChartFault, RecordsThatHoldNoRowAndNumbersOfSubgroupsOutOfRange) {
  ChartCfg c = chart_def("XBAR", "PC");
  c.hdr.numsubg_tag = NUMSUBG;
  write_config({c}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR", 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "XBAR"));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_P).shown.size() == 1; }, 30000, 20));
  const std::string before = chart("XBAR");
  const std::string shown = graph_->cmd("points XBAR 1");

  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* trace;
  };
  const std::vector<Case> cases = {
      {"one byte", record(0, 1), "Record ignored (no kind): kind -1, 1 bytes"},
      {"a kind without row", record(0, 2), "Record ignored (too short): kind 0, 2 bytes"},
      {"a transaction row a byte short", record(0, 29), "Record ignored (too short): kind 0, 29 bytes"},
      {"a history row a byte short", record(10, 91), "Record ignored (too short): kind 10, 91 bytes"},
      {"kind 8", record(8, 92), "Record ignored (unknown kind): kind 8, 92 bytes"},
      {"kind 9", record(9, 92), "Record ignored (unknown kind): kind 9, 92 bytes"},
      {"kind 14", record(14, 92), "Record ignored (unknown kind): kind 14, 92 bytes"},
      {"a negative kind", record(-1, 92), "Record ignored (unknown kind): kind -1, 92 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(graph_->cmd("inject XBAR " + hex_of(k.body)), before);
    EXPECT_EQ(traced(k.trace), 1) << p().trace("sg");
  }
  // Rows of the right length that fit no calculation or another location change nothing either.
  EXPECT_EQ(graph_->cmd("inject XBAR " + hex_of(record(2, 92))), before);
  EXPECT_EQ(graph_->cmd("inject XBAR " + hex_of(record(0, 30))), before);
  EXPECT_EQ(graph_->cmd("points XBAR 1"), shown);

  // The number of subgroups, written by the operator into the chart's tag: 2 to the maximum. A
  // refused one keeps the number in force, which the tag shows again.
  struct Num {
    int32_t n;
    int want;
    bool refused;
  };
  const std::vector<Num> nums = {{CHRT_NUMSUBG_MAX + 1, 10, true}, {1, 10, true}, {-5, 10, true},
                                 {CHRT_NUMSUBG_MAX, CHRT_NUMSUBG_MAX, false}, {2, 2, false}, {10, 10, false}};
  for (const Num& n : nums) {
    SCOPED_TRACE(n.n);
    const std::string refused = "Number of subgroups " + std::to_string(n.n) + " refused";
    const int refusals = traced(refused);
    ASSERT_EQ(p().write_int(NUMSUBG, n.n), 0);
    EXPECT_TRUE(kvkit::eventually(
        [&] { return traced(refused) - refusals == (n.refused ? 1 : 0) && p().read_int(NUMSUBG) == n.want; }, 60000,
        20))
        << p().read_int(NUMSUBG);
    EXPECT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_XBARR).total == n.want; }, 60000, 20));
  }
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "1-5");
}

// The range chart's instance (2) is not its dimension's id (1), which is the X-bar chart's
// instance. New limits of the range chart start a new run of its subgroups while the X-bar chart's
// run goes on; a chart that missed the subgroup records is behind by the range chart's counter.
TEST_P(ChartFault, NewerSubgroupsAreToldByTheCalculationInstancesCounter) {
  write_config({chart_def("XBAR", "PC")}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR", 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "XBAR"));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_P).shown.size() == 1; }, 30000, 20));
  EXPECT_TRUE(has(chart("XBAR"), "calcs=1:BORE:1:1:")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), ",5:BORE:2:1:")) << chart("XBAR");
  EXPECT_EQ(graph_->cmd("uptodate XBAR"), "0");

  if (!feed_) feed_ = std::make_unique<Feeder>(p());
  ASSERT_EQ(feed_->pulse({RLIMITS}), "0");
  ASSERT_EQ(graph_->cmd("skip XBAR 2 2"), "0");
  ASSERT_NO_FATAL_FAILURE(feed(SIZE, 2 * SIZE, "XBAR"));
  ASSERT_TRUE(kvkit::eventually(
      [&] { return one("SELECT COUNT(*) FROM MEAS_TRAN WHERE CALC_INST = 2") == "2"; }, 30000, 20));
  EXPECT_EQ(one("SELECT COUNT(*) FROM MEAS_TRAN WHERE CALC_INST = 1"), "1");
  ASSERT_TRUE(graph_->until("pass", "0"));
  EXPECT_EQ(ranges(points("XBAR", CALC_RANGE)), "1-5");
  EXPECT_EQ(graph_->cmd("uptodate XBAR"), "-1");
  EXPECT_EQ(graph_->cmd("reload XBAR"), "0");
  EXPECT_EQ(ranges(points("XBAR", CALC_RANGE)), "6-10 1-5");
  EXPECT_EQ(points("XBAR", CALC_RANGE).shown[0].run, 2);
  EXPECT_EQ(graph_->cmd("uptodate XBAR"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartFault, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_fault_test
