// chartsim with a real SPC graph task (the IPC peer after the real set-up, on the SPC test plant):
// the graph task's set-up asks for the open displays, chartsim answers with their OPEN messages,
// and its open, pan and close commands reach the graph task's graphics mailbox handler.
#include <gtest/gtest.h>

#include "chartdump.h"
#include "spckit_ipc.h"

namespace graph_test {

namespace {

using namespace spckit;

const uint32_t REQUEST = tag(T_IMBX, 6), REPLY = tag(T_IMBX, 5);

int traced(const Plant& p, const std::string& part) { return int(kvkit::lines_with(p.trace("sg"), part).size()); }

TEST(ChartSimGraph, TheGraphTaskAsksForTheOpenDisplaysAndHearsTheCommands) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_globals("D1", spc_globals(), {{42u, REQUEST}, {41u, REPLY}});
  Peer graph(p, {ipcpeer(), "-TGRAPH", "-L7"});
  ASSERT_TRUE(graph.ok());

  // chartsim comes first with its display: its OPEN waits on SPCGMBX, which the set-up drains.
  kvkit::Child sim;
  const std::string out = p.dir() + "/charts";
  ASSERT_TRUE(sim.start({std::string(KV_BIN_DIR) + "/chartsim", "-o", out, "DISP:XBAR::10"}, p.env()));
  const std::string ready = sim.line(20000);
  EXPECT_EQ(ready.rfind("READY task=", 0), 0u) << ready;
  EXPECT_NE(ready.find(" graph=" + std::to_string(graph.task()) + " displays=1"), std::string::npos) << ready;
  auto answer = [&](const std::string& cmd) { return sim.call(cmd, 15000); };

  // The set-up asks; chartsim answers with the one OPEN, which the graph task serves.
  EXPECT_EQ(graph.cmd("setup"), "0");
  std::vector<chartdump::Message> general;
  ASSERT_TRUE(kvkit::eventually([&] {
    general = chartdump::of_kind(chartdump::read_file(out + "/chartsim.dump"), "REQUEST");
    return !general.empty();
  }, 30000, 20));
  EXPECT_EQ(general[0].answered, 1);
  EXPECT_EQ(general[0].from, graph.task());
  EXPECT_EQ(general[0].field("srctag"), "0x00030009");  // SPCGMBX
  const std::string open_xbar = "Graphics Message (1): OPEN XBAR,DISP,";
  ASSERT_TRUE(kvkit::eventually([&] { return traced(p, open_xbar) == 1; }, 30000, 20)) << p.trace("sg");

  // The commands: each message reaches the graph task's handler once.
  struct Step {
    const char* cmd;
    const char* answer;
    const char* traced;
  };
  const std::vector<Step> steps = {
      {"open DISP PBAR 12", "OK open DISP PBAR - 12", "Graphics Message (1): OPEN PBAR,DISP,"},
      {"pan DISP PBAR 4", "OK pan DISP PBAR - 4", "Graphics Message (4): PAN PBAR,DISP,"},
      {"close DISP XBAR", "OK close DISP XBAR -", "Graphics Message (2): CLOSE XBAR,DISP,"},
      {"quit", "OK quit", "Graphics Message (2): CLOSE PBAR,DISP,"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(answer(s.cmd), s.answer);
    EXPECT_TRUE(kvkit::eventually([&] { return traced(p, s.traced) == 1; }, 30000, 20)) << s.cmd << "\n" << p.trace("sg");
  }
  EXPECT_EQ(sim.wait_exit(15000), 0);
  EXPECT_EQ(traced(p, open_xbar), 1);
}

}  // namespace

}  // namespace graph_test
