// Tablelog's batch and sequence counters against the historian stand-in, whose key-table answers
// the scripts set: the batch key and sequence of logged rows, the current-batch and
// current-sequence tags, new batches with a limit (wrapping, the batch about to be reused emptied,
// the current one never), sequence steps and the delete-name tag.
#include "tl_plant.h"

namespace count_test {

using namespace tlt;

namespace {

// The first column's values of the EXEC lines whose statement begins with sql.
std::string firsts(const Stub& stub, const std::string& sql)
{
  std::vector<std::string> out;
  for (const std::string& l : stub.requests("EXEC"))
    if (field(l, "sql").rfind(sql, 0) == 0)
      out.push_back(field(l, "first"));
  return join(out);
}

size_t execs(const Stub& stub, const std::string& sql)
{
  size_t n = 0;
  for (const std::string& l : stub.requests("EXEC"))
    n += field(l, "sql").rfind(sql, 0) == 0;
  return n;
}

size_t commits(const Stub& stub) { return stub.requests("COMM").size(); }

// A batch-numbered table T on trigger DIG:0: batch name from MSG:1, current batch ANA:10 and
// current sequence ANA:11.
Job batch_job(const std::string& table, bool batch_first)
{
  Job j;
  j.job = table;
  j.table = table;
  j.log_trig = tag(T_DIG, 0);
  j.cur_batch = tag(T_ANA, 10);
  j.cur_seq = tag(T_ANA, 11);
  Column bkey(tag(T_MSG, 1), "BKEY", 64, 0, 3), seq(NOTAG, "SEQ", 0, 0, 2), val(tag(T_ANA, 0), "VAL");
  j.cols = batch_first ? std::vector<Column>{bkey, seq, val} : std::vector<Column>{seq, bkey, val};
  return j;
}

}  // namespace

TEST(TablelogCounters, RowsOfEachEdgeCarryTheBatchKeyAndTheNextSequence)
{
  for (const char* opt : {"", "-E"}) {
    SCOPED_TRACE(opt);
    Plant p;
    ASSERT_TRUE(p.ok());
    Job a = batch_job("TA", true), b = batch_job("TB", false);
    b.cur_batch = tag(T_ANA, 12);
    b.cur_seq = tag(T_ANA, 13);
    p.write_jobs({a, b});
    p.write_text(tag(T_MSG, 1), "OVEN");
    Stub stub(p, "");
    Tablelog tl(p, args_with(opt));
    ASSERT_TRUE(tl.running()) << tl.msg();
    for (int i = 0; i < 3; i++) {
      tl.put(tag(T_DIG, 0), 1);
      tl.put(tag(T_DIG, 0), 0);  // logs nothing
    }
    ASSERT_TRUE(stub.wait_for("EXEC", 6));
    // The counter tags follow the rows: wait for them, then for anything that should not come.
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 10)) == 1; })) << p.read_int(tag(T_ANA, 10));
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 11)) == 3; })) << p.read_int(tag(T_ANA, 11));
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 13)) == 3; })) << p.read_int(tag(T_ANA, 13));
    sleep_ms(100);
    // The first row finds no batch (the current-batch tag holds 0): batch 1 begins.
    EXPECT_EQ(firsts(stub, "LOG INTO TA"), "OVEN_1 OVEN_1 OVEN_1");
    EXPECT_EQ(firsts(stub, "LOG INTO TB"), "1 2 3");
    EXPECT_EQ(stub.requests("SUID").size(), 2u) << "one batch counter per table";
    EXPECT_EQ(p.read_int(tag(T_ANA, 10)), 1);
    EXPECT_EQ(p.read_int(tag(T_ANA, 11)), 3);
    EXPECT_EQ(p.read_int(tag(T_ANA, 13)), 3);
    EXPECT_EQ(tl.stop(), 0);
  }
}

TEST(TablelogCounters, NewBatchesRunFromOneToTheLimitAndNeverEmptyTheCurrentOne)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  Job j = batch_job("T", true);
  j.cur_seq = NOTAG;
  j.batch_trig = tag(T_ANA, 14);
  j.batch_limit = 3;
  p.write_jobs({j});
  p.write_text(tag(T_MSG, 1), "OVEN");
  // The batch counter as the key table holds it at each read: the start-up pass, then before
  // each step.
  std::string script;
  for (int v : {0, 0, 1, 3, 3, 1})
    script += "RDID count=1 reply value=" + std::to_string(v) + "\n";
  Stub stub(p, script);
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg();

  struct Step {
    int a;                 // the batch trigger's value
    int batch;             // the current-batch tag afterwards
    const char* emptied;   // batch keys whose rows were deleted
    const char* updated;   // values the batch counter was updated to
    size_t counter_drops;  // row counters deleted
  };
  const std::vector<Step> steps = {
      {1, 1, "OVEN_1", "", 0},                  // 0 + 1: the counter reserves 1
      {2, 3, "OVEN_1 OVEN_3", "3", 0},          // 1 + 2
      {3, 3, "OVEN_1 OVEN_3", "3 3", 0},        // 3 + 3 wraps to 3 (not 0): the current batch stays
      {1, 1, "OVEN_1 OVEN_3 OVEN_1", "3 3 1", 3},  // 3 + 1 wraps to 1: batch 1 emptied, row counters 1..3
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    size_t before = commits(stub);
    tl.put(tag(T_ANA, 14), s.a);
    ASSERT_TRUE(stub.wait_for("COMM", before + 1)) << stub.log();
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 10)) == s.batch; })) << p.read_int(tag(T_ANA, 10));
    EXPECT_EQ(firsts(stub, "DELETE FROM T WHERE BKEY"), s.emptied);
    EXPECT_EQ(firsts(stub, "UPDATE serial_table SET cur_val"), s.updated);
    EXPECT_EQ(execs(stub, "DELETE FROM serial_table"), s.counter_drops)
        << stub.log();
  }
  // A trigger back at 0 starts nothing; a step below batch 1 is refused.
  tl.put(tag(T_ANA, 14), 0);
  tl.put(tag(T_ANA, 14), -3);
  EXPECT_TRUE(tl.shows("T: a counter cannot go below 1")) << tl.msg();
  EXPECT_EQ(p.read_int(tag(T_ANA, 10)), 1);
  EXPECT_EQ(firsts(stub, "DELETE FROM T WHERE BKEY"), "OVEN_1 OVEN_3 OVEN_1");
  EXPECT_EQ(tl.stop(), 0);
}

TEST(TablelogCounters, ADeleteNameTagEmptiesThatBatchAndResetsTheTablesOnIt)
{
  struct Case {
    const char* name;
    const char* emptied;
    int batch_after;
  };
  const std::vector<Case> cases = {{"OVEN", "OVEN_1 OVEN_2", 0}, {" OVEN", "", 2}, {"", "", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.name + "'");
    Plant p;
    ASSERT_TRUE(p.ok());
    Job j = batch_job("T", true);
    j.del_trig = tag(T_DIG, 5);
    j.del_name = tag(T_MSG, 2);
    j.batch_limit = 2;
    p.write_jobs({j});
    p.write_text(tag(T_MSG, 1), "OVEN");
    // Start-up: batch counter 2, row counter 4; the delete reads the batch counter: 2.
    Stub stub(p, "RDID count=1 reply value=2\nRDID count=1 reply value=4\nRDID count=1 reply value=2\n");
    Tablelog tl(p, {});
    ASSERT_TRUE(tl.running()) << tl.msg();
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 10)) == 2 && p.read_int(tag(T_ANA, 11)) == 4; }));
    p.write_text(tag(T_MSG, 2), c.name);
    tl.put(tag(T_DIG, 5), 1);
    tl.put(tag(T_DIG, 5), 0);
    tl.put(tag(T_DIG, 0), 1);  // a row afterwards shows that the delete is through
    ASSERT_TRUE(eventually([&] { return !firsts(stub, "LOG INTO T").empty(); })) << stub.log();
    EXPECT_EQ(firsts(stub, "DELETE FROM T WHERE BKEY"), c.emptied);
    if (*c.emptied) {
      // Row counters of batches 1 and 2 and the batch counter.
      EXPECT_EQ(execs(stub, "DELETE FROM serial_table"), 3u) << stub.log();
      // The table on that batch starts again: the row after the delete opens batch 1.
      EXPECT_EQ(firsts(stub, "LOG INTO T"), "OVEN_1");
    } else {
      EXPECT_EQ(firsts(stub, "LOG INTO T"), "OVEN_2");
    }
    EXPECT_EQ(tl.stop(), 0);
  }
}

TEST(TablelogCounters, SequenceStepsMoveTheRowCounterOfTheCurrentBatch)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  Job j = batch_job("T", false);
  j.seq_trig = tag(T_ANA, 15);
  p.write_jobs({j});
  p.write_text(tag(T_MSG, 1), "OVEN");
  p.write_int(tag(T_ANA, 10), 4);
  // Start-up reads batch 4 and row 0; the step of 5 reads row 7.
  Stub stub(p, "RDID count=1 reply value=4\nRDID count=1 reply value=0\nRDID count=1 reply value=7\n");
  Tablelog tl(p, {});
  ASSERT_TRUE(tl.running()) << tl.msg();
  size_t before = commits(stub);
  tl.put(tag(T_ANA, 15), 5);
  ASSERT_TRUE(stub.wait_for("COMM", before + 1));
  EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 11)) == 12; })) << p.read_int(tag(T_ANA, 11));
  EXPECT_EQ(firsts(stub, "UPDATE serial_table SET cur_val"), "12");
  before = commits(stub);
  tl.put(tag(T_ANA, 15), 1);  // one step: the counter reserves the next value
  ASSERT_TRUE(stub.wait_for("COMM", before + 1));
  EXPECT_EQ(stub.requests("NXID").size(), 1u);
  EXPECT_EQ(tl.stop(), 0);
}

// A batch-name change (priority 1) that fires in the same poll as the log trigger is followed
// before the row is logged: the row carries the new batch.
TEST(TablelogCounters, ABatchNameChangeIsFollowedBeforeTheRowOfTheSamePoll)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  Job j = batch_job("T", true);
  j.cur_seq = NOTAG;
  p.write_jobs({j});
  p.write_text(tag(T_MSG, 1), "OVEN");
  p.write_int(tag(T_ANA, 10), 3);
  // Start-up reads batch 3 of OVEN; the change to KILN reads KILN's batch 5.
  Stub stub(p, "RDID count=1 reply value=3\nRDID count=1 reply value=5\n");
  Tablelog tl(p, {});
  ASSERT_TRUE(tl.running()) << tl.msg();
  // Both changes under one lock: Tablelog's scan sees them together.
  kv_lock(p.task());
  p.write_text(tag(T_MSG, 1), "KILN");
  p.write_int(tag(T_DIG, 0), 1);
  kv_unlock(p.task());
  ASSERT_TRUE(eventually([&] { return !firsts(stub, "LOG INTO T").empty(); })) << stub.log();
  EXPECT_EQ(firsts(stub, "LOG INTO T"), "KILN_5");
  EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 10)) == 5; })) << p.read_int(tag(T_ANA, 10));
  EXPECT_EQ(tl.stop(), 0);
}

// A sequence column with a tag of its own: a non-zero value is the row's sequence and is reset to
// 0; 0 leaves the numbering to the row counter.
TEST(TablelogCounters, AnOwnSequenceTagOverridesTheCounterOnce)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  Job j = batch_job("T", false);
  j.cols[0].tag = tag(T_ANA, 9);
  p.write_jobs({j});
  p.write_text(tag(T_MSG, 1), "OVEN");
  Stub stub(p, "");
  Tablelog tl(p, {});
  ASSERT_TRUE(tl.running()) << tl.msg();
  p.write_int(tag(T_ANA, 9), 7);
  tl.put(tag(T_DIG, 0), 1);
  tl.put(tag(T_DIG, 0), 0);
  EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 9)) == 0; }));
  tl.put(tag(T_DIG, 0), 1);
  ASSERT_TRUE(eventually([&] { return execs(stub, "LOG INTO T") >= 2; })) << stub.log();
  EXPECT_EQ(firsts(stub, "LOG INTO T"), "7 1");
  EXPECT_EQ(stub.requests("NXID").size(), 1u);
  EXPECT_EQ(tl.stop(), 0);
}

}  // namespace count_test
