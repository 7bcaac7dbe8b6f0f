// The task's set-up as Qualtrend runs it: global objects that cannot be resolved, trigger bindings
// the trigger library refuses, a graph task without its IPC client, and a starting data task
// making a running graph task connect again.
#include "spcipc.h"
#include "spckit_ipc.h"

namespace setup_test {

using namespace spckit;

namespace {

const uint32_t DATAMBX = tag(T_MBX, 1);
const uint32_t DATATRIG = tag(T_FLT, 15);
const uint32_t NO_SUCH_TYPE = 50;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The plant's global objects with one left out (0: none) and some replaced.
std::vector<std::pair<uint32_t, uint32_t>> globals(uint32_t without, std::vector<std::pair<uint32_t, uint32_t>> with = {}) {
  std::vector<std::pair<uint32_t, uint32_t>> g = with;  // the first of a number wins
  for (const auto& o : spc_globals())
    if (o.first != without) g.push_back(o);
  return g;
}

}  // namespace

// Each global object of a role missing: 1006 with its label at severity 1, exit code 1.
TEST(SpcSetup, MissingGlobalObjectsStopTheTask) {
  struct Case {
    const char* role;
    uint32_t missing;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"DATA", GO_DATAMBX, "SPCDATAMBX"},  {"DATA", GO_DATATRIG, "SPCDATATRIG"}, {"DATA", GO_DRCVMBX, "SPCRCVMBX"},
      {"GRAPH", GO_DATAMBX, "SPCDATAMBX"}, {"GRAPH", GO_GRCVMBX, "SPVRCVMBX"},   {"GRAPH", GO_GRPHMBX, "SPCGRPHMBX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.label);
    Plant p;
    ASSERT_TRUE(p.ok());
    p.write_globals("D1", globals(c.missing));
    Task t(p, {std::string("-T") + c.role});
    EXPECT_EQ(t.wait_exit(20000), 1) << t.output();
    std::string code = std::string(c.role) == "DATA" ? "sd" : "sg";
    EXPECT_TRUE(has(p.trace(code), std::string("FATAL:\t\tCannot resolve the global object ") + c.label)) << p.trace(code);
  }
  // No global objects at all: the first one named.
  Plant p;
  ASSERT_TRUE(p.ok());
  std::filesystem::remove(p.dir() + "/d1/ct/global.ct");
  Task t(p, {"-TDATA"});
  EXPECT_EQ(t.wait_exit(20000), 1) << t.output();
  EXPECT_TRUE(has(p.trace("sd"), "FATAL:\t\tCannot resolve the global object SPCDATAMBX")) << p.trace("sd");
}

// A binding the trigger library refuses (a tag of no data type): 7191 with its label at
// severity 2, and the set-up goes on (the graph task still opens its client).
TEST(SpcSetup, RefusedBindingsAreReportedAndSetUpGoesOn) {
  struct Case {
    const char* role;
    uint32_t object;
    const char* label;
  };
  const std::vector<Case> cases = {{"GRAPH", GO_DATATRIG, "Server Trigger"},
                                   {"GRAPH", GO_GRPHMBX, "Global SPCGRPHMBX"},
                                   {"DATA", GO_DATAMBX, "Global SPCDATAMBX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Plant p;
    ASSERT_TRUE(p.ok());
    p.write_globals("D1", globals(0, {{c.object, tag(NO_SUCH_TYPE, 3)}}));
    bool graph = std::string(c.role) == "GRAPH";
    Task t(p, {std::string("-T") + c.role, "-L3"});
    EXPECT_EQ(t.wait_exit(20000), 0) << t.output();  // nothing configured
    std::string code = graph ? "sg" : "sd";
    EXPECT_TRUE(has(p.trace(code), std::string("ERROR:\t\tCannot bind a trigger tag (") + c.label + ")")) << p.trace(code);
    EXPECT_TRUE(has(p.trace(code), "SYST:\t\tNothing configured")) << p.trace(code);
    if (graph) {
      RawMsg m;
      ASSERT_TRUE(take_msg(p, DATAMBX, &m));
      EXPECT_EQ(m.type, IPC_OPEN);
    } else {
      EXPECT_EQ(p.read_dbl(DATATRIG), 1.0);
    }
  }
}

// A graph task whose IPC_OPEN cannot be sent (SPCDATAMBX names no mailbox) has no client: the
// IPC layer's text at severity 1, exit code 1.
TEST(SpcSetup, GraphTaskWithoutItsIpcClientStops) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_globals("D1", globals(0, {{GO_DATAMBX, tag(T_FLT, 14)}}));
  Task t(p, {"-TGRAPH"});
  EXPECT_EQ(t.wait_exit(20000), 1) << t.output();
  EXPECT_TRUE(has(p.trace("sg"), "FATAL:\t\tCannot send an IPC message (error 40)")) << p.trace("sg");
}

// The data task writes 1.0 to SPCDATATRIG whenever it starts: a graph task that runs already
// opens its connection again. A change of the trigger made before the graph task's set-up does
// not.
TEST(SpcSetup, AStartingDataTaskMakesARunningGraphTaskReconnect) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer graph(p, "GRAPH");
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(p.write_dbl(DATATRIG, 5.0), 0);
  ASSERT_EQ(graph.cmd("setup"), "0");
  RawMsg first, again;
  ASSERT_TRUE(take_msg(p, DATAMBX, &first));
  EXPECT_EQ(first.type, IPC_OPEN);
  EXPECT_FALSE(take_msg(p, DATAMBX, &again, 1500));  // an open takes a second: none came

  Task data(p, {"-TDATA"});
  EXPECT_EQ(data.wait_exit(20000), 0) << data.output();
  EXPECT_EQ(p.read_dbl(DATATRIG), 1.0);
  ASSERT_TRUE(take_msg(p, DATAMBX, &again));
  EXPECT_EQ(again.type, IPC_OPEN);
  EXPECT_EQ(again.src_task, graph.task());
  EXPECT_GT(again.user2, first.user2);
  EXPECT_TRUE(graph.until("state", "1 0/3/0/0"));
}

}  // namespace setup_test
