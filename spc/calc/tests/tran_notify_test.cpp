// The rows of a stored transaction reach a graph task registered for its object, as records of
// kinds 1 and 0 carrying the rows byte for byte, and the stored runs of subgroups as records of
// kinds 2 (dimension calculations) and 3 (characteristic ones), and everything a calculation run
// stores, only after the commit: the data
// task and the graph task are IPC peers on the kernel, the database a real Rowvault on SQLite.
#include <cstring>
#include <set>
#include <string>

#include "histkit.h"
#include "spckit_ipc.h"
#include "spcdefs.h"
#include "spchist.h"

namespace tran_notify_test {

namespace {

using namespace spckit;

std::string hex(const void* p, size_t n)
{
  static const char* d = "0123456789abcdef";
  std::string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}
// The hex of a notification record: its kind, the row, zeros up to 90 bytes.
template <typename REC>
std::string record(int16_t kind, const REC& row)
{
  uint8_t b[92] = {};
  std::memcpy(b, &kind, 2);
  std::memcpy(b + 2, &row, sizeof row);
  return hex(b, sizeof b);
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The SPC task's global objects, and the historian's request mailbox MBX:0 (object 10).
void write_globals_with_historian(const Plant& p)
{
  p.write_globals("D1", spc_globals(), {{10u, tag(T_MBX, 0)}, {11u, tag(T_ANA, 14)}});
}

std::string body(const std::string& event)
{
  size_t p = event.find("hex=");
  return p == std::string::npos ? "" : event.substr(p + 4);
}

TEST(CalcTranNotify, StoredRowsReachTheRegisteredChartAfterTheCommit)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  write_globals_with_historian(p);
  ASSERT_GE(p.define_task("U1", "D1", "ROWVAULT", tag(T_STAT, 3), tag(T_TEXT, 3)), 0);
  histkit::write_historian_config(p.dir() + "/d1/ct/ro7hist.ct", {histkit::sqlite_alias("SPCDB", p.dir() + "/spc.db")},
                                  {tag(T_MBX, 0)});
  kvkit::Program rowvault;
  ASSERT_TRUE(rowvault.start({std::string(KV_BIN_DIR) + "/rowvault", "-L"}, p.env()));

  Peer data(p, "DATA");
  Peer graph(p, "GRAPH");
  ASSERT_EQ(data.cmd("setup"), "0");
  ASSERT_EQ(graph.cmd("setup"), "0");
  ASSERT_TRUE(data.until("state", "1 1/0/0/0"));
  ASSERT_TRUE(graph.until("state", "1 0/1/0/0"));
  ASSERT_EQ(data.cmd("obj A1 app SPCDB LINE1 SHIFT_A"), "0");
  ASSERT_EQ(data.cmd("db A1 8 0"), "0");
  ASSERT_EQ(data.cmd("gtbl A1", 60000), "0");
  ASSERT_EQ(data.cmd("ids A1 3 7"), "0");
  ASSERT_EQ(graph.cmd("obj C1 chart spcdb LINE1 -"), "0");
  ASSERT_EQ(graph.cmd("db C1 8 0"), "0");
  ASSERT_EQ(graph.cmd("hexev 1"), "0");
  ASSERT_EQ(graph.cmd("reg C1"), "0");
  ASSERT_NE(graph.event("cb C1 type=6"), "");

  // Characteristics only: two CHAR_TRAN rows and the placeholder DIMN_TRAN row.
  EXPECT_EQ(data.cmd("tval A1 c 5 1 2 3 1000"), "0");
  EXPECT_EQ(data.cmd("tval A1 c 6 1 0 70000 1001"), "0");
  EXPECT_EQ(data.cmd("store A1 4"), "0 1");
  EXPECT_EQ(data.cmd("queued"), "3");
  EXPECT_FALSE(graph.child().answered(300));  // nothing before the commit
  EXPECT_EQ(data.cmd("pass"), "0");
  CHTR_REC c1{3, 7, 5, 1, 1, 1000, 4, 2, 3, 1};
  CHTR_REC c2{3, 7, 6, 1, 1, 1001, 4, 0, 70000, 0};
  EXPECT_EQ(body(graph.event("cb C1 type=8")), record(1, c1));
  EXPECT_EQ(body(graph.event("cb C1 type=8")), record(1, c2));
  std::string d = body(graph.event("cb C1 type=8"));
  DITR_REC d0{3, 7, -1, 1, -1, 0, 4, 0.0, 3};
  std::string want = record(0, d0);
  ASSERT_EQ(d.size(), want.size());
  // All but the time (bytes 12 to 15 of the row, the time of the store).
  EXPECT_EQ(d.substr(0, 2 * 14), want.substr(0, 2 * 14));
  EXPECT_EQ(d.substr(2 * 18), want.substr(2 * 18));

  // One dimension value: first and last.
  EXPECT_EQ(data.cmd("tval A1 d 2 1 1.5 2000"), "0");
  EXPECT_EQ(data.cmd("store A1 1"), "0 2");
  EXPECT_EQ(data.cmd("pass"), "0");
  DITR_REC d1{3, 7, 2, 2, 1, 2000, 1, 1.5, 3};
  EXPECT_EQ(body(graph.event("cb C1 type=8")), record(0, d1));

  // A quantity of 70000: nothing stored, nothing sent.
  EXPECT_EQ(data.cmd("tval A1 d 2 1 1.5 2000"), "0");
  EXPECT_EQ(data.cmd("store A1 70000"), "-1 0");
  EXPECT_EQ(data.cmd("queued"), "0");
  EXPECT_EQ(data.cmd("pass"), "0");
  EXPECT_EQ(graph.events(), std::vector<std::string>());
  EXPECT_TRUE(has(p.trace("sd"), "Transaction quantity 70000 above 32767")) << p.trace("sd");

  data.quit();
  graph.quit();
  rowvault.kill_now();
}

// The data task and a graph task registered for its object, on a Rowvault of its own.
struct NotifyPlant {
  Plant p;
  kvkit::Program rowvault;
  std::unique_ptr<Peer> data, graph;
  bool start()
  {
    if (!p.ok()) return false;
    write_globals_with_historian(p);
    if (p.define_task("U1", "D1", "ROWVAULT", tag(T_STAT, 3), tag(T_TEXT, 3)) < 0) return false;
    histkit::write_historian_config(p.dir() + "/d1/ct/ro7hist.ct",
                                    {histkit::sqlite_alias("SPCDB", p.dir() + "/spc.db")}, {tag(T_MBX, 0)});
    if (!rowvault.start({std::string(KV_BIN_DIR) + "/rowvault", "-L"}, p.env())) return false;
    data = std::make_unique<Peer>(p, "DATA");
    graph = std::make_unique<Peer>(p, "GRAPH");
    return data->cmd("setup") == "0" && graph->cmd("setup") == "0" && data->until("state", "1 1/0/0/0") &&
           graph->until("state", "1 0/1/0/0") && data->cmd("obj A1 app SPCDB LINE1 SHIFT_A") == "0" &&
           data->cmd("db A1 8 0") == "0" && data->cmd("gtbl A1", 60000) == "0" && data->cmd("ids A1 3 7") == "0" &&
           graph->cmd("obj C1 chart spcdb LINE1 -") == "0" && graph->cmd("db C1 8 0") == "0" &&
           graph->cmd("hexev 1") == "0" && graph->cmd("reg C1") == "0" && graph->event("cb C1 type=6") != "";
  }
  ~NotifyPlant()
  {
    if (data) data->quit();
    if (graph) graph->quit();
    rowvault.kill_now();
  }
};

TEST(CalcTranNotify, StoredSubgroupRunsReachTheRegisteredChartAfterTheCommit)
{
  NotifyPlant n;
  ASSERT_TRUE(n.start());
  Peer& data = *n.data;
  Peer& graph = *n.graph;
  // An X-bar calculation (dimension data): its run as stored, then as extended.
  EXPECT_EQ(data.cmd("subg A1 " + std::to_string(CALC_XBARR) + " 5 101 105"), "0 1");
  EXPECT_EQ(data.cmd("subg A1 " + std::to_string(CALC_XBARR) + " 5 106 110"), "0 1");
  EXPECT_EQ(data.cmd("queued"), "2");
  EXPECT_EQ(data.cmd("pass"), "0");
  EXPECT_EQ(body(graph.event("cb C1 type=8")), record(2, CATR_REC{5, 1, 101, 105, 0, 5}));
  EXPECT_EQ(body(graph.event("cb C1 type=8")), record(2, CATR_REC{5, 1, 101, 110, 0, 5}));
  // A c chart (characteristic data): kind 3.
  EXPECT_EQ(data.cmd("subg A1 " + std::to_string(CALC_C) + " 6 1 4"), "0 1");
  EXPECT_EQ(data.cmd("pass"), "0");
  EXPECT_EQ(body(graph.event("cb C1 type=8")), record(3, CATR_REC{6, 1, 1, 4, 0, 4}));
  EXPECT_EQ(graph.events(), std::vector<std::string>());
}

// A calculation run on the data task: the registered chart gets, after the commit, the three
// transactions (kind 0), the instance (4), the run (2), the history (10), the two rule rows (12)
// and the two mask words (6).
TEST(CalcTranNotify, ACalculationRunReachesTheRegisteredChartAfterTheCommit)
{
  NotifyPlant n;
  ASSERT_TRUE(n.start());
  Peer& data = *n.data;
  Peer& graph = *n.graph;
  ASSERT_EQ(data.cmd("calcrun A1"), "0 10");
  EXPECT_FALSE(graph.child().answered(300));  // nothing before the commit
  EXPECT_EQ(data.cmd("pass"), "0");
  std::multiset<int> kinds;
  for (int i = 0; i < 10; i++) {
    std::string b = body(graph.event("cb C1 type=8"));
    ASSERT_GE(b.size(), 4u) << "record " << i;
    kinds.insert(std::stoi(b.substr(2, 2) + b.substr(0, 2), nullptr, 16));
  }
  EXPECT_EQ(kinds, (std::multiset<int>{0, 0, 0, 2, 4, 6, 6, 10, 12, 12}));
  EXPECT_EQ(graph.events(), std::vector<std::string>());
}

// The characteristic twins: a c chart's run reaches the chart as kinds 5 (instance), 3 (runs),
// 11 (history), 7 (monitor masks) and 13 (rule history), besides the transaction rows.
TEST(CalcTranNotify, ACharacteristicRunReachesTheRegisteredChartAfterTheCommit)
{
  NotifyPlant n;
  ASSERT_TRUE(n.start());
  Peer& data = *n.data;
  Peer& graph = *n.graph;
  const std::string reply = data.cmd("calcchar A1");
  ASSERT_EQ(reply.rfind("0 ", 0), 0u) << reply;
  const int records = std::stoi(reply.substr(2));
  EXPECT_FALSE(graph.child().answered(300));  // nothing before the commit
  EXPECT_EQ(data.cmd("pass"), "0");
  std::multiset<int> kinds;
  for (int i = 0; i < records; i++) {
    std::string b = body(graph.event("cb C1 type=8"));
    ASSERT_GE(b.size(), 4u) << "record " << i;
    kinds.insert(std::stoi(b.substr(2, 2) + b.substr(0, 2), nullptr, 16));
  }
  // Per transaction a CHAR_TRAN row and the DIMN_TRAN placeholder; the instance made active; the
  // run grown by each subgroup of one; one history with its one rule; the masks of the two
  // subgroups the rule fires at (5 and 5 defects, not 1).
  EXPECT_EQ(kinds, (std::multiset<int>{0, 0, 0, 1, 1, 1, 3, 3, 3, 5, 7, 7, 11, 13}));
  EXPECT_EQ(graph.events(), std::vector<std::string>());
}

// The violation tag of a rule that fires at two subgroups in a row is written YES twice, forced:
// another task sees a change each time although the value stays.
TEST(CalcTranNotify, AViolationWrittenTwiceIsSeenTwiceByAnotherTask)
{
  NotifyPlant n;
  ASSERT_TRUE(n.start());
  Peer& data = *n.data;
  const uint32_t viol = tag(T_MSG, 3);
  const int16_t me = n.p.peer();
  ASSERT_EQ(kv_clear_chng(me, &viol, 1), 0);
  auto change = [&](std::string* text) {
    char buf[64] = "";
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg.text = buf;
    v.msg.size = sizeof buf - 1;
    int pos = -1;
    if (kv_change_read(me, &viol, 1, &pos, &v) != 0) return false;
    *text = std::string(buf, strnlen(buf, v.msg.len < sizeof buf ? v.msg.len : sizeof buf - 1));
    return true;
  };
  std::string text;
  ASSERT_EQ(data.cmd("calcrun A1 " + std::to_string(viol)), "0 10");  // (5, 5): beyond +3
  ASSERT_TRUE(change(&text));
  EXPECT_EQ(text, "YES");
  EXPECT_FALSE(change(&text));
  ASSERT_EQ(data.cmd("calctran A1 9"), "0");  // (1, 9): mean 5, beyond +3 again
  ASSERT_TRUE(change(&text));
  EXPECT_EQ(text, "YES");
  EXPECT_FALSE(change(&text));
  EXPECT_EQ(data.cmd("pass"), "0");
}

}  // namespace

}  // namespace tran_notify_test
