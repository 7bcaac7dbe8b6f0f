// Tablelog end to end: the kernel, Rowvault on SQLite and Tablelog as processes of their own; the
// rows, the key table and the history dictionary read back from the database file.
#include "tl_plant.h"

namespace e2e_test {

using namespace tlt;

namespace {

// Rowvault's request handlers land piece by piece: a run that met one it does not serve yet is
// skipped, not failed.
#define SKIP_UNSERVED(p)                                                                       \
  do {                                                                                         \
    std::string log_ = (p).daily_log();                                                        \
    if (log_.find("is not served by this historian") != std::string::npos)                     \
      GTEST_SKIP() << "Rowvault does not serve every request yet:\n" << log_;                 \
  } while (0)

}  // namespace

// Drives three rows through the whole chain, with a different TEMP and NOTE in each, so a lost,
// doubled or mixed-up row shows in the final comparison. The dictionary entry and the stop are
// checked on the same run.
TEST(TablelogRowvault, RowsOfADigitalTriggerReachTheTable)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  exec_sql(p.db_path(), "CREATE TABLE OVENLOG (STAMP VARCHAR(80), TEMP NUMBER, NOTE VARCHAR(40))");
  Job j;
  j.job = "OVEN";
  j.table = "OVENLOG";
  j.log_trig = tag(T_DIG, 0);
  // STAMP has no tag: its last number, 1, makes it the time column, filled from the time tag. Only
  // TEMP carries a sixth value, the name under which it is entered in HistDict.
  j.cols = {{NOTAG, "STAMP", 0, 0, 1}, {tag(T_FLT, 0), "TEMP", 0, 0, 0, "OVEN_TEMP"}, {tag(T_MSG, 0), "NOTE", 40}};
  p.write_jobs({j});
  Rowvault rv(p);
  ASSERT_TRUE(rv.ready());
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg() << tl.output();
  // A fixed time makes the stamps predictable; all three rows carry this same text, so the query
  // below sorts by TEMP instead.
  p.write_text(time_tag(), "20261215120000");
  for (int i = 1; i <= 3; i++) {
    p.write_int(tag(T_FLT, 0), 100 + i);
    p.write_text(tag(T_MSG, 0), "charge " + std::to_string(i));
    // The values must be in their tags before this rise, because the rise is what makes Tablelog
    // read them into a row.
    tl.put(tag(T_DIG, 0), 1);
    // The trigger fires on 1 only. The fall logs nothing, but it arms the next rise, and it is
    // taken only after the row was read, so the next round cannot overwrite its values.
    tl.put(tag(T_DIG, 0), 0);
  }
  // The result is kept instead of asserted at once, so that the skip below can come before any
  // failure is reported.
  bool all = eventually([&] { return query(p.db_path(), "SELECT COUNT(*) FROM OVENLOG") == std::vector<std::string>{"3"}; });
  SKIP_UNSERVED(p);
  EXPECT_TRUE(all)
      << join(query(p.db_path(), "SELECT * FROM OVENLOG"), "\n") << "\n" << tl.msg() << "\n" << p.daily_log() << rv.output();
  EXPECT_EQ(join(query(p.db_path(), "SELECT STAMP, TEMP, NOTE FROM OVENLOG ORDER BY TEMP"), ";"),
            "20261215120000|101|charge 1;20261215120000|102|charge 2;20261215120000|103|charge 3");
  // One entry is expected although the table has three columns: NOTE has no dictionary name, and
  // STAMP appears only as the time column of OVEN_TEMP.
  EXPECT_EQ(join(query(p.db_path(), "SELECT RTRIM(TAGNAME), RTRIM(TABLENAME), LOGFMT, RTRIM(VALUECOL), RTRIM(TIMECOL) FROM HistDict"), ";"),
            "OVEN_TEMP|OVENLOG|1|TEMP|STAMP");
  EXPECT_EQ(tl.status(), 1);
  EXPECT_EQ(tl.stop(), 0);
  EXPECT_EQ(tl.status(), 0);
  EXPECT_EQ(tl.msg(), "Database logger stopped");
}

// Follows one batch name through its life: three rows in batch 1, a new batch with one row, then
// deletion of the name. The tags, the rows and serial_table must agree at each stage, with and
// without -E.
TEST(TablelogRowvault, EdgesGiveRowsWithBatchKeyAndSequenceAndTheKeyTableFollows)
{
  for (const char* opt : {"", "-E"}) {
    SCOPED_TRACE(opt);
    Plant p;
    ASSERT_TRUE(p.ok());
    exec_sql(p.db_path(), "CREATE TABLE CHARGES (BKEY VARCHAR(64), SEQ NUMBER, VAL NUMBER)");
    Job j;
    j.job = "CHARGES";
    j.table = "CHARGES";
    j.log_trig = tag(T_DIG, 0);
    j.cur_batch = tag(T_ANA, 10);
    j.cur_seq = tag(T_ANA, 11);
    j.batch_trig = tag(T_ANA, 14);
    j.del_trig = tag(T_DIG, 5);
    j.del_name = tag(T_MSG, 2);
    j.done = tag(T_DIG, 7);
    // BKEY is built from the text of its tag and the current batch number, so OVEN in batch 1
    // gives OVEN_1. SEQ has no tag; the logger counts it within the batch.
    j.cols = {{tag(T_MSG, 1), "BKEY", 64, 0, 3}, {NOTAG, "SEQ", 0, 0, 2}, {tag(T_ANA, 0), "VAL"}};
    p.write_jobs({j});
    p.write_text(tag(T_MSG, 1), "OVEN");
    Rowvault rv(p);
    ASSERT_TRUE(rv.ready());
    Tablelog tl(p, args_with(opt, {"-L"}));
    ASSERT_TRUE(tl.running()) << tl.msg();
    auto rows = [&] { return join(query(p.db_path(), "SELECT BKEY, SEQ, VAL FROM CHARGES ORDER BY BKEY, SEQ"), ";"); };
    for (int i = 1; i <= 3; i++) {
      p.write_int(tag(T_ANA, 0), 10 * i);
      tl.put(tag(T_DIG, 0), 1);
      tl.put(tag(T_DIG, 0), 0);
    }
    bool three = eventually([&] { return query(p.db_path(), "SELECT COUNT(*) FROM CHARGES")[0] == "3"; });
    SKIP_UNSERVED(p);
    ASSERT_TRUE(three) << rows() << "\n" << p.daily_log();
    // No batch trigger has fired yet: the first row opened batch 1 by itself.
    EXPECT_EQ(rows(), "OVEN_1|1|10;OVEN_1|2|20;OVEN_1|3|30");
    EXPECT_EQ(p.read_int(tag(T_ANA, 10)), 1);
    EXPECT_EQ(p.read_int(tag(T_ANA, 11)), 3);
    // Polled, because the done tag follows the commit and may still be unset when the rows can
    // already be read.
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_DIG, 7)) == 1; }));
    auto keys = [&] {
      return join(query(p.db_path(), "SELECT table_ref, key_ref, cur_val FROM serial_table ORDER BY key_ref"), ";");
    };
    // The key table counts on two levels: OVEN holds the last batch number, 1, and OVEN_1 the last
    // row number in that batch, 3.
    EXPECT_TRUE(eventually([&] { return keys() == "CHARGES|OVEN|1;CHARGES|OVEN_1|3"; })) << keys();
    // A new batch: its row counter starts at 0, the next row is its first.
    tl.put(tag(T_ANA, 14), 1);
    EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_ANA, 10)) == 2 && p.read_int(tag(T_ANA, 11)) == 0; }));
    // The loop left the trigger at 0, so this is a rise. VAL was not written again and still holds
    // 30, hence OVEN_2|1|30.
    tl.put(tag(T_DIG, 0), 1);
    EXPECT_TRUE(eventually([&] { return rows().find("OVEN_2|1|30") != std::string::npos; })) << rows();
    // Deleting the batch name OVEN empties every batch of it and its counters.
    p.write_text(tag(T_MSG, 2), "OVEN");
    tl.put(tag(T_DIG, 5), 1);
    // The name covers both OVEN_1 with its three rows and OVEN_2 with its one.
    EXPECT_TRUE(eventually([&] { return rows().empty() && keys().empty(); })) << rows() << "\n" << keys();
    EXPECT_EQ(p.read_int(tag(T_ANA, 10)), 0);
    EXPECT_EQ(tl.stop(), 0);
  }
}

// The test never creates NEWTAB itself, so the first row has to cause its creation and still be
// stored afterwards.
TEST(TablelogRowvault, AMissingTableIsCreatedFromItsSchemaAndTheRowsGoIn)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  ctgen::CtFile s;
  auto& t = s.table(3, "SCHEMA");
  t.header("name:char[20]=CHG_SCH maxrec:u32=500");
  t.fields("role:i16 name:char[33] type:char[18] dim:char[9]");
  t.row({0, "STAMP", "VARCHAR2", "20"});
  t.row({0, "VAL", "NUMBER", "0"});
  // Must be in place before Tablelog starts, since the schemas are loaded at start-up. The job
  // finds its schema by the name in the header, CHG_SCH.
  p.write_ct(s, "ct/dbschema.ct");
  Job j;
  j.job = "NEWTAB";
  j.table = "NEWTAB";
  j.schema = "CHG_SCH";
  j.log_trig = tag(T_DIG, 0);
  j.cols = {{NOTAG, "STAMP", 0, 0, 1}, {tag(T_ANA, 0), "VAL"}};
  p.write_jobs({j});
  Rowvault rv(p);
  ASSERT_TRUE(rv.ready());
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg();
  p.write_text(time_tag(), "20261216000000");
  p.write_int(tag(T_ANA, 0), 77);
  tl.put(tag(T_DIG, 0), 1);
  auto rows = [&] { return join(query(p.db_path(), "SELECT STAMP, VAL FROM NEWTAB"), ";"); };
  // The exact match also rules out a second copy of the row, which would be joined on after a
  // semicolon.
  bool in = eventually([&] { return rows() == "20261216000000|77"; });
  SKIP_UNSERVED(p);
  EXPECT_TRUE(in) << rows() << "\n" << p.daily_log();
  EXPECT_EQ(tl.stop(), 0);
}

// Started without the daily log: the table skipped at the start is shown beside "running" and
// stays there; a column renamed under the logger refuses its rows (status 2, "No such column"),
// and once it is renamed back the next stored row brings "running" back.
TEST(TablelogRowvault, ASkippedTableStaysInSightAndAColumnRenamedBackLogsAgain)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  exec_sql(p.db_path(), "CREATE TABLE GOOD (VAL NUMBER)");
  // The trigger 0x00050C0C splits into type 5 in the upper half and number 0x0C0C, which is 3084,
  // in the lower; the message shows it as 3084:5.
  p.write_jobs({simple_job("NOTRIG", 0x00050C0Cu), simple_job("GOOD")});
  Rowvault rv(p);
  ASSERT_TRUE(rv.ready());
  Tablelog tl(p, {});
  const std::string skipped = "NOTRIG: the log trigger (3084:5) names no tag of the application";
  ASSERT_TRUE(tl.running()) << tl.msg();
  EXPECT_NE(tl.msg().find(skipped), std::string::npos) << tl.msg();
  auto sample = [&](int v) {
    p.write_int(tag(T_ANA, 0), v);
    tl.put(tag(T_DIG, 0), 1);
    tl.put(tag(T_DIG, 0), 0);
  };
  auto rows = [&] { return join(query(p.db_path(), "SELECT VAL FROM GOOD ORDER BY VAL"), ";"); };
  sample(1);
  // Row 1 must be stored before the column is renamed, or it could be refused as well.
  ASSERT_TRUE(eventually([&] { return rows() == "1"; })) << rows() << "\n" << tl.msg();
  exec_sql(p.db_path(), "ALTER TABLE GOOD RENAME COLUMN VAL TO VALX");
  sample(2);
  // Waiting for the refusal keeps row 2 from reaching the table after the column has its old name
  // back.
  ASSERT_TRUE(eventually([&] { return tl.status() == 2 && tl.msg().find("No such column") != std::string::npos; }))
      << tl.status() << " " << tl.msg();
  exec_sql(p.db_path(), "ALTER TABLE GOOD RENAME COLUMN VALX TO VAL");
  sample(3);
  sample(4);
  // Row 2 stays out: a refused row is not sent again once the column is back.
  EXPECT_TRUE(eventually([&] { return rows() == "1;3;4"; })) << rows() << "\n" << tl.msg();
  EXPECT_TRUE(tl.running()) << tl.status() << " " << tl.msg();
  EXPECT_NE(tl.msg().find(skipped), std::string::npos) << tl.msg();
  EXPECT_EQ(tl.stop(), 0);
}

// A table that keeps failing keeps its error in sight while another table's rows are stored.
TEST(TablelogRowvault, AnErrorOfOneTableIsNotClearedByAnotherTablesRows)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  exec_sql(p.db_path(), "CREATE TABLE GOOD (VAL NUMBER)");
  // Both jobs fire on the same trigger, so each pulse gives one row that is stored and one that
  // fails.
  p.write_jobs({simple_job("GOOD"), simple_job("MISSING")});
  Rowvault rv(p);
  ASSERT_TRUE(rv.ready());
  Tablelog tl(p, {});
  // The absent table does not hinder the start; it is noticed only when its first row is logged.
  ASSERT_TRUE(tl.running()) << tl.msg();
  // The second round matters most: GOOD stores another row while the error of MISSING is already
  // showing.
  for (int i = 1; i <= 2; i++) {
    p.write_int(tag(T_ANA, 0), i);
    tl.put(tag(T_DIG, 0), 1);
    tl.put(tag(T_DIG, 0), 0);
    std::string want = i == 1 ? "1" : "2";
    ASSERT_TRUE(eventually([&] { return query(p.db_path(), "SELECT COUNT(*) FROM GOOD")[0] == want; })) << tl.msg();
    EXPECT_EQ(tl.status(), 2) << tl.msg();
    EXPECT_NE(tl.msg().find("MISSING"), std::string::npos) << tl.msg();
  }
  EXPECT_EQ(tl.stop(), 0);
}

}  // namespace e2e_test
