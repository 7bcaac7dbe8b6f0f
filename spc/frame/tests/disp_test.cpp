// Chart registration and record notification: the key match as a table; a chart's registration
// as the data task sees it (the test plays the data task); records that reach a registered chart
// of another process only once the pass that stored them has committed, through the historian
// stand-in, and never when the commit fails.
#include <cstring>

#include "histkit.h"
#include "spcdisp.h"
#include "spckit_ipc.h"

namespace disp_test {

using namespace spckit;

namespace {

const uint32_t DATAMBX = tag(T_MBX, 1);
const uint32_t GRPHMBX = tag(T_IMBX, 0);
const uint32_t TESTMBX = tag(T_IMBX, 5);
const uint32_t HISTMBX = tag(T_MBX, 0);

IPC_REGKEY key(uint16_t hist, const char* session, const char* loc, const char* subg) {
  IPC_REGKEY k;
  std::memset(&k, 0, sizeof k);
  k.hist_task = hist;
  std::strncpy(k.session, session, sizeof k.session - 1);
  std::strncpy(k.loc, loc, sizeof k.loc - 1);
  std::strncpy(k.subg, subg, sizeof k.subg - 1);
  return k;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(DispMatchKey, RegisteredKeysAgainstTheRecordsKey) {
  const IPC_REGKEY rec = key(260, "SPCDB", "LINE1", "SHIFT_A");
  struct Case {
    const char* what;
    IPC_REGKEY reg;
    int len;
    int want;
  };
  const std::vector<Case> cases = {
      {"the same key", key(260, "SPCDB", "LINE1", "SHIFT_A"), 80, 1},
      {"empty location and sub-name: any", key(260, "SPCDB", "", ""), 80, 1},
      {"empty location", key(260, "SPCDB", "", "SHIFT_A"), 80, 1},
      {"empty sub-name", key(260, "SPCDB", "LINE1", ""), 80, 1},
      {"session name without case", key(260, "spcdb", "LINE1", "SHIFT_A"), 80, 1},
      {"location with case", key(260, "SPCDB", "line1", ""), 80, 0},
      {"sub-name with case", key(260, "SPCDB", "", "shift_a"), 80, 0},
      {"another location", key(260, "SPCDB", "LINE2", ""), 80, 0},
      {"a longer location", key(260, "SPCDB", "LINE10", ""), 80, 0},
      {"another session", key(260, "SPCDB2", "", ""), 80, 0},
      {"another historian", key(261, "SPCDB", "", ""), 80, 0},
      {"no historian on one side", key(0xFFFF, "SPCDB", "", ""), 80, 0},
      {"a key of another length", key(260, "SPCDB", "", ""), 79, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disp_match_key(&c.reg, uint16_t(c.len), "", 0, &rec), c.want);
  }
  EXPECT_EQ(disp_match_key(nullptr, 0, "", 0, &rec), 1);  // a registration without a key: everything
  IPC_REGKEY any = key(260, "SPCDB", "", "");
  EXPECT_EQ(disp_match_key(&any, 80, "", 0, nullptr), 0);
  // Texts from another process need no terminator: a field filled to its width still compares.
  IPC_REGKEY full = key(260, "SPCDB", "", "");
  std::memset(full.session, 'S', sizeof full.session);
  IPC_REGKEY full2 = full;
  EXPECT_EQ(disp_match_key(&full, 80, "", 0, &full2), 1);
  full2.session[17] = 'T';
  EXPECT_EQ(disp_match_key(&full, 80, "", 0, &full2), 0);
  EXPECT_EQ(disp_row_len(DISP_MEAS_HIST), 90);
  EXPECT_EQ(disp_row_len(DISP_INSP_HIST), 66);
  EXPECT_EQ(disp_row_len(8), -1);
}

// A chart registers its key: session, location and sub-name texts and no historian; the same key
// again sends nothing, a changed one withdraws the old registration first.
TEST(DispReg, UnchangedKeySendsNothingAChangedOneDeregistersFirst) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer graph(p, "GRAPH");
  ASSERT_EQ(graph.cmd("setup"), "0");
  RawMsg m;
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  const uint32_t stamp = m.user2;
  ASSERT_EQ(put_msg(p, graph.task(), GRPHMBX, IPC_OPENACK, 0, stamp, TESTMBX), 0);
  ASSERT_TRUE(graph.until("state", "1 0/1/0/0"));

  EXPECT_EQ(graph.cmd("obj C1 chart SPCDB LINE1 -"), "0");
  EXPECT_EQ(graph.cmd("reg C1"), "0");
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_REG);
  ASSERT_EQ(m.len, 80);
  IPC_REGKEY want = key(0xFFFF, "SPCDB", "LINE1", "");
  EXPECT_EQ(std::memcmp(m.body.data(), &want, 80), 0);
  const uint16_t word = m.user1;
  EXPECT_EQ(word >> 14, DISP_REG_KIND);

  EXPECT_EQ(graph.cmd("reg C1"), "0");
  EXPECT_EQ(count_msgs(p, DATAMBX), 0);

  EXPECT_EQ(graph.cmd("set C1 subg SHIFT_B"), "0");
  EXPECT_EQ(graph.cmd("reg C1"), "0");
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_DEREG);
  EXPECT_EQ(m.user1, word);
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_REG);
  want = key(0xFFFF, "SPCDB", "LINE1", "SHIFT_B");
  ASSERT_EQ(m.len, 80);
  EXPECT_EQ(std::memcmp(m.body.data(), &want, 80), 0);
  EXPECT_NE(m.user1, word);

  graph.cmd("dereg C1");
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_DEREG);
  EXPECT_EQ(graph.cmd("state"), "1 0/1/0/0");
}

// Rows are sent after their pass committed: a chart of the same historian, session and location
// receives the records of its object, in order, only then; when the commit fails nothing is sent,
// the failure is reported and the records are gone.
TEST(DispNotify, RecordsReachTheChartOnlyAfterTheirCommit) {
  Plant p;
  ASSERT_TRUE(p.ok());
  histkit::Stub stub(p.dir(), "COMM count=1 reply 17 text=\"disk full\"\n", p.env(), {"-n", "HSSTUB", "-m", "8:0"});
  ASSERT_TRUE(stub.ready()) << stub.output();
  Peer data(p, "DATA");
  Peer graph(p, "GRAPH");
  ASSERT_EQ(data.cmd("setup"), "0");
  ASSERT_EQ(graph.cmd("setup"), "0");
  for (Peer* x : {&data, &graph}) ASSERT_TRUE(x->until("state", "1 " + std::string(x == &data ? "1/0/0/0" : "0/1/0/0")));
  EXPECT_EQ(data.cmd("obj A1 app SPCDB LINE1 SHIFT_A"), "0");
  EXPECT_EQ(data.cmd("obj A2 app SPCDB LINE2 SHIFT_A"), "0");
  EXPECT_EQ(graph.cmd("obj C1 chart spcdb LINE1 -"), "0");
  EXPECT_EQ(data.cmd("db A1 8 0"), "0");
  EXPECT_EQ(data.cmd("db A2 8 0"), "0");
  EXPECT_EQ(graph.cmd("db C1 8 0"), "0");
  // Both sides name the historian that serves their session.
  std::string ready = kvkit::lines_with(stub.output(), "ready ").at(0);
  std::string hist = ready.substr(ready.find("task=") + 5);
  hist = hist.substr(0, hist.find(' '));
  EXPECT_EQ(data.cmd("key A1"), hist + " SPCDB [LINE1] [SHIFT_A]");
  EXPECT_EQ(graph.cmd("key C1"), hist + " spcdb [LINE1] []");
  EXPECT_EQ(graph.cmd("reg C1"), "0");
  EXPECT_EQ(graph.event("cb C1"), "cb C1 type=6 kind=1 len=0");

  // The first commit fails.
  EXPECT_EQ(data.cmd("exec A1 INSERT INTO T VALUES (1)"), "0");
  EXPECT_EQ(data.cmd("notify A1 10 90"), "1");
  EXPECT_EQ(data.cmd("pass"), "-1");
  EXPECT_EQ(data.cmd("queued"), "0");
  std::string trace = p.trace("sd");
  EXPECT_TRUE(has(trace, "ERROR:\t\tThe commit failed: 1 records for the graph tasks dropped")) << trace;
  EXPECT_TRUE(has(trace, "disk full")) << trace;

  // The next pass commits: its records arrive, in the order stored, those of LINE2 not at all.
  EXPECT_EQ(data.cmd("exec A1 INSERT INTO T VALUES (2)"), "0");
  EXPECT_EQ(data.cmd("notify A1 1 26"), "1");
  EXPECT_EQ(data.cmd("notify A2 0 28"), "2");
  EXPECT_EQ(data.cmd("notify A1 0 28"), "3");
  EXPECT_FALSE(graph.child().answered(300));  // nothing before the commit
  EXPECT_EQ(data.cmd("pass"), "0");
  EXPECT_EQ(graph.event("cb C1"), "cb C1 type=8 kind=1 len=92 rk=1 b0=16 b1=17");
  EXPECT_EQ(graph.event("cb C1"), "cb C1 type=8 kind=1 len=92 rk=0 b0=0 b1=1");
  EXPECT_EQ(stub.requests("COMM").size(), 2u);
  EXPECT_EQ(graph.cmd("state"), "1 0/1/1/1");
  EXPECT_EQ(graph.events(), std::vector<std::string>());

  // A row longer than a record holds is refused.
  EXPECT_EQ(data.cmd("notify A1 10 91"), "0");
}

}  // namespace disp_test
