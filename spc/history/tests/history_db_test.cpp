// The history library against a real Rowvault, on SQLite and on the private PostgreSQL cluster:
// the first open of the master tables creates every table and counter, a second open only
// counts, mismatching tables are refused, rows are written and read back, the thread queries,
// subgroup status and aux rows, serial ids, the -C switch, and emptying the whole history.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hist_plant.h"
#include "spctask.h"

namespace history_db_test {

namespace {

using namespace histplant;

// Runs the history library in client tasks and checks in the parent what they report as text, for
// both backends. A body opens a GTBL through a manager, works on its tables with the btbl, thrd,
// apst and autr calls, and sets named results that the parent compares after the child has ended.
// Rows pass between this record and a table's HS_DA buffer through the two handlers below, so
// their column numbers must agree: keys at 0 to 3, the nine values at 4 to 12, the flags at 13.
// Globals changed in a body belong to its child process.
struct MEHI {
  int32_t inst, hist;
  int16_t plan;
  int32_t rule;
  double v[9];
  int32_t flags;
};

// The test's own row handlers of a MEAS_HIST row with every value stored.
int row_mehi_rec2da(HS_DA* da, int row, void* rec)
{
  // A negative result tells btbl_write that the conversion failed. The reading handler below
  // refuses null pointers with 1 instead.
  if (!da || !rec)
    return -1;
  const MEHI* m = static_cast<const MEHI*>(rec);
  // Integers travel as doubles too. A double holds each 32-bit integer exactly, so the casts in
  // row_mehi_da2rec get the same number back.
  dbs_put_double(da, 0, row, m->inst);
  dbs_put_double(da, 1, row, m->hist);
  dbs_put_double(da, 2, row, m->plan);
  dbs_put_double(da, 3, row, m->rule);
  // v[i] goes to column 4 + i, so v[6] lands in column 10. That is the value the tests report as
  // the offset.
  for (int i = 0; i < 9; i++)
    dbs_put_double(da, 4 + i, row, m->v[i]);
  dbs_put_double(da, 13, row, m->flags);
  return 0;
}
int row_mehi_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec)
    return 1;
  // The target is overwritten for each row fetched, so after a fetch of several rows it holds the
  // last one read.
  MEHI* m = static_cast<MEHI*>(rec);
  m->inst = int32_t(dbs_get_double(da, 0, row));
  m->hist = int32_t(dbs_get_double(da, 1, row));
  m->plan = int16_t(dbs_get_double(da, 2, row));
  m->rule = int32_t(dbs_get_double(da, 3, row));
  for (int i = 0; i < 9; i++)
    m->v[i] = dbs_get_double(da, 4 + i, row);
  m->flags = int32_t(dbs_get_double(da, 13, row));
  return 0;
}
// Has the signature of a row handler but refuses without looking at its arguments, so it can be
// passed with a null record.
int fails(HS_DA*, int, void*) { return -1; }

// Counts the PREP requests of a statement text in the request trace.
int g_preps = 0;
// The trace hook gets just the line, so the text to look for and the count are globals. Set the
// text and reset the count before the statements to be measured.
std::string g_prep_text;
int count_prep(const char* line)
{
  // Both texts must be on the same trace line. The statement text is matched as a substring, so
  // its beginning is enough.
  std::string l = line;
  if (l.find("FNC_HS_PREP") != std::string::npos && l.find(g_prep_text) != std::string::npos)
    g_preps++;
  return 0;
}

using HistoryDb = PlantTest;

TEST_P(HistoryDb, FirstOpenCreatesEveryTableASecondOpenOnlyCounts)
{
  // The body runs in the child, so a gtest check there would not reach the parent's result. It
  // reports values instead, with true and false arriving as "1" and "0".
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    rep.set("open", g ? "ok" : msg());
    if (!g)
      return;
    // dbs_table_exists gives 0 for a table that exists, so each other answer adds one and a sum of
    // 0 means that none is missing.
    int missing = 0;
    for (int i = 0; i < HT_COUNT; i++)
      missing += dbs_table_exists(s, spc_hist_tables[i].name) != 0;
    for (int i = 0; i < MT_COUNT; i++)
      missing += dbs_table_exists(s, spc_master_tables[i].name) != 0;
    rep.set("missing", missing);
    // Starts at 99 so that a read which succeeds without storing anything is not taken for the
    // expected 0.
    uint32_t v = 99;
    rep.set("counter", dbs_read_sid(s, SPC_SID_TBL, "RULE_MST", &v) == 0 ? int(v) : -1);
    // A second open: same record, counted.
    GTBL* g2 = gtbl_mgr_open(m, s, nullptr);
    rep.set("same", g2 == g);
    rep.set("opens", g->opens);
    // Two opens need two closes: after the first the record is still found, after the second
    // gtbl_find gives null. From there on g must not be used until it is opened again.
    rep.set("close1", gtbl_close(m, g));
    rep.set("found1", gtbl_find(m, s) == g);
    rep.set("close2", gtbl_close(m, g));
    rep.set("found2", gtbl_find(m, s) != nullptr);
    // Opening the existing tables again passes their checks.
    g = gtbl_mgr_open(m, s, nullptr);
    rep.set("reopen", g ? "ok" : msg());
    // Names get ids 1, 2; serial ids count from 1.
    char n1[] = "RULE_A", n2[] = "RULE_B", n3[] = "RULE_C";
    // The counter stands at 0 in the new database and is raised before use, so the first name gets
    // 1 and the second 2.
    rep.set("id1", dbs_add_name_dbmt(s, g->common->master[MT_RULE], n1));
    rep.set("id2", dbs_add_name_dbmt(s, g->common->master[MT_RULE], n2));
    rep.set("sid1", spc_sid_next(s, "DORC_TRAN:3-7"));
    rep.set("sid2", spc_sid_next(s, "DORC_TRAN:3-7"));
    // Reading gives the last id handed out, here 2, while spc_sid_next hands out a new one.
    rep.set("read", spc_sid_read(s, "DORC_TRAN:3-7"));
    // A name without a counter reads as 0 and leaves a message naming the table, which is how a
    // caller can tell it from a counter standing at 0.
    rep.set("unused", spc_sid_read(s, "NEVER:1"));
    rep.set("unused_msg", msg().find("SPC_SID_TBL") != std::string::npos);
    // Emptying: every counter restarts at 1.
    MEHI h{17, 1, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 63};
    // Puts a row in the table before the clear. Without it, finding no rows afterwards would prove
    // nothing.
    btbl_write(s, g->common->hist[HT_MEAS_HIST], 1, &h, row_mehi_rec2da);
    rep.set("clear", gtbl_clear(g) == 0 ? "ok" : msg());
    // Uses a name not added before, so an id of 1 shows that the counter restarted and not that an
    // old row was found.
    rep.set("id_after", dbs_add_name_dbmt(s, g->common->master[MT_RULE], n3));
    rep.set("sid_after", spc_sid_next(s, "DORC_TRAN:3-7"));
    QDEF q;
    // The arguments are the thread column, the order column, the thread's id, and the first and
    // last order value, both included.
    qdef_set_thread(&q, 0, 1, 17, 0, 1000);
    MEHI out{};
    rep.set("rows_after", thrd_fetch(s, g->common->hist[HT_MEAS_HIST], &q, row_mehi_da2rec, &out, nullptr, nullptr));
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "ok");
  EXPECT_EQ(r["missing"], "0");
  EXPECT_EQ(r["counter"], "0");
  EXPECT_EQ(r["same"], "1");
  EXPECT_EQ(r["opens"], "2");
  EXPECT_EQ(r["close1"], "0");
  EXPECT_EQ(r["found1"], "1");
  EXPECT_EQ(r["close2"], "0");
  EXPECT_EQ(r["found2"], "0");
  EXPECT_EQ(r["reopen"], "ok");
  EXPECT_EQ(r["id1"], "1");
  EXPECT_EQ(r["id2"], "2");
  EXPECT_EQ(r["sid1"], "1");
  EXPECT_EQ(r["sid2"], "2");
  EXPECT_EQ(r["read"], "2");
  EXPECT_EQ(r["unused"], "0");
  EXPECT_EQ(r["unused_msg"], "1");
  EXPECT_EQ(r["clear"], "ok");
  EXPECT_EQ(r["id_after"], "1");
  EXPECT_EQ(r["sid_after"], "1");
  EXPECT_EQ(r["rows_after"], "0");
}

TEST_P(HistoryDb, TablesThatDifferFromTheirDefinitionAreRefused)
{
  struct Case {
    const char* what;
    // The three tables differ around RULE_FILT: one has a further column MORE after it, one lacks
    // it, and one declares it CHAR(4) where the others have SMALLINT.
    const char* create;
  } cases[] = {
      {"extra", "CREATE TABLE MEAS_RULE (CALC_INST INTEGER, RULE_HIST INTEGER, RULE_ID SMALLINT, RULE_PRIO SMALLINT, "
                "RULE_FILT SMALLINT, MORE SMALLINT)"},
      {"missing", "CREATE TABLE MEAS_RULE (CALC_INST INTEGER, RULE_HIST INTEGER, RULE_ID SMALLINT, RULE_PRIO SMALLINT)"},
      {"retyped", "CREATE TABLE MEAS_RULE (CALC_INST INTEGER, RULE_HIST INTEGER, RULE_ID SMALLINT, RULE_PRIO SMALLINT, "
                  "RULE_FILT CHAR(4))"},
  };
  int box = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a client with its own task name and reply mailbox, both numbered by box, on
    // the one plant of this test.
    Result r = run("SPCH" + std::to_string(box), box, [&](DBS_SESSION* s, Report& rep) {
      // Clears away the table that the case before created. The first case has none to drop, so
      // the result is not looked at.
      dbs_drop_table(s, "MEAS_RULE");
      rep.set("create", dbs_exec_now(s, c.create, 1, 0));
      GTBL_MGR* m = gtbl_mgr_create();
      GTBL* g = gtbl_mgr_open(m, s, nullptr);
      rep.set("open", g != nullptr);
      rep.set("msg", msg());
      // A refused open must not leave a half-built record in the manager, or a later open would
      // find it and count it as usable.
      rep.set("left", gtbl_find(m, s) != nullptr);
      gtbl_mgr_free(m);
    });
    box++;
    EXPECT_EQ(r["create"], "0");
    EXPECT_EQ(r["open"], "0");
    EXPECT_FALSE(r["msg"].empty());
    EXPECT_EQ(r["left"], "0");
  }
}

TEST_P(HistoryDb, RowsWrittenAndReadBackThroughTheThreadQueries)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    // This key is set on failure alone, so the parent expects an empty text for it. The same goes
    // for the key "write" below.
    if (!g) {
      rep.set("open", msg());
      return;
    }
    BTBL* b = g->common->hist[HT_MEAS_HIST];
    // The ids from btbl_next_sid run from 1 to 5 in this empty thread, and the flags are 63 + i.
    // Row 5 therefore carries 68, which the fetch of the last row must bring back.
    for (int i = 1; i <= 5; i++) {
      MEHI h{17, btbl_next_sid(s, b, 17), 2, 3, {1.5, 2, 3, 4, 5, 6, -7.25, 8, 9}, 63 + i};
      if (btbl_write(s, b, 1, &h, row_mehi_rec2da) != 0)
        rep.set("write", msg());
    }
    // A failing conversion sends nothing.
    rep.set("badwrite", btbl_write(s, b, 1, nullptr, fails));
    dbs_commit(s, 0, 0);
    QDEF q;
    // Both ends of the range count: 2 to 4 gives three rows, and the record ends up holding row 4.
    qdef_set_thread(&q, 0, 1, 17, 2, 4);
    MEHI out{};
    rep.set("rows", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    rep.set("last_hist", out.hist);
    rep.set("offset", out.v[6]);
    // The range of 2 to 4 still holds, so the descending fetch limited to one row gives row 4 and
    // not the thread's last row 5.
    q.flags = QDEF_DESC;
    q.max_rows = 1;
    rep.set("desc_rows", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    rep.set("desc_first", out.hist);
    // Setting the thread must also take back the limit of one row set above, or this fetch would
    // end after one row instead of giving 5.
    qdef_set_thread(&q, 0, 1, 17, 0, 100);
    rep.set("all", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    rep.set("fh_fail", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, [](void*, void*) {
      // A negative result of the fetch handler ends the fetch with -1, and the text set here must
      // survive as the message the caller sees.
      spc_msg_set("handler text");
      return -1;
    }, nullptr));
    rep.set("fh_msg", msg());
    // The same column as thread and as order is refused with -1, and the message names thread_fid.
    qdef_set_thread(&q, 1, 1, 17, 0, 100);
    rep.set("same_fid", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    rep.set("same_msg", msg().find("thread_fid") != std::string::npos);
    // The columns of MEAS_HIST run from 0 to 13, so 14 is the first number outside the table.
    qdef_set_thread(&q, 0, 14, 17, 0, 100);
    rep.set("out_fid", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    // Returns the order value of the thread's last row, here 5, and 0 for thread 18, which has no
    // rows yet.
    rep.set("last", thrd_fetch_last(s, b, 0, 1, 17, row_mehi_da2rec, &out));
    rep.set("last_flags", out.flags);
    rep.set("no_sid", thrd_fetch_last(s, b, 0, 1, 18, row_mehi_da2rec, &out));
    // Deleting a range without rows is no error: the result is 0. It is 0 for a successful delete
    // as well, so it cannot serve as a row count.
    qdef_set_thread(&q, 0, 1, 17, 50, 60);
    rep.set("del_none", thrd_delete(s, b, &q));
    // Removes rows 1 and 2 of the five, so the fetch after it must count 3.
    qdef_set_thread(&q, 0, 1, 17, 1, 2);
    q.flags = QDEF_COMMIT;
    rep.set("del", thrd_delete(s, b, &q));
    qdef_set_thread(&q, 0, 1, 17, 0, 100);
    rep.set("left", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    // A write without a handler sends row 0 as it is.
    MEHI extra{18, 1, 0, 0, {}, 0};
    row_mehi_rec2da(b->hsdata, 0, &extra);
    rep.set("raw", btbl_write(s, b, 1, nullptr, nullptr));
    // Thread 18 was empty at the check above, so the one row found now can come only from the
    // write without a handler.
    qdef_set_thread(&q, 0, 1, 18, 0, 100);
    rep.set("raw_rows", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["write"], "");
  EXPECT_EQ(r["badwrite"], "-1");
  EXPECT_EQ(r["rows"], "3");
  EXPECT_EQ(r["last_hist"], "4");
  EXPECT_EQ(r["offset"], "-7.25");
  EXPECT_EQ(r["desc_rows"], "1");
  EXPECT_EQ(r["desc_first"], "4");
  EXPECT_EQ(r["all"], "5");
  EXPECT_EQ(r["fh_fail"], "-1");
  EXPECT_EQ(r["fh_msg"], "handler text");
  EXPECT_EQ(r["same_fid"], "-1");
  EXPECT_EQ(r["same_msg"], "1");
  EXPECT_EQ(r["out_fid"], "-1");
  EXPECT_EQ(r["last"], "5");
  EXPECT_EQ(r["last_flags"], "68");
  EXPECT_EQ(r["no_sid"], "0");
  EXPECT_EQ(r["del_none"], "0");
  EXPECT_EQ(r["del"], "0");
  EXPECT_EQ(r["left"], "3");
  EXPECT_EQ(r["raw"], "0");
  EXPECT_EQ(r["raw_rows"], "1");
}

TEST_P(HistoryDb, WithoutKeptStatementsEveryUsePreparesAgain)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    if (!g)
      return;
    BTBL* b = g->common->hist[HT_MEAS_RULE];
    // Must be set before tracing starts, because count_prep compares each traced line with it.
    g_prep_text = "INSERT INTO MEAS_RULE";
    dbs_trace_hook = count_prep;
    dbs_trace_flag = 1;
    for (int keep : {1, 0}) {
      spc_keep_cursors = keep;
      g_preps = 0;
      // Two writes of the same table: with the statement kept the second reuses it and one PREP is
      // counted, otherwise each write prepares and the count is 2.
      btbl_write(s, b, 1, nullptr, nullptr);
      btbl_write(s, b, 1, nullptr, nullptr);
      rep.set("preps" + std::to_string(keep), g_preps);
      // Drops the kept statement and so ends the round without leaving a prepared one for the
      // next, whose count starts at 0 again.
      btbl_close_cursors(s, b);
    }
    dbs_trace_flag = 0;
    dbs_trace_hook = nullptr;
    spc_keep_cursors = 1;
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["preps1"], "1");
  EXPECT_EQ(r["preps0"], "2");
}

TEST_P(HistoryDb, SubgroupStatusRows)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    if (!g)
      return;
    BTBL* b = g->common->hist[HT_SUBG_STAT];
    // Filled with nines so that the zeros checked after the failed fetch must have been written by
    // apst_fetch. The result for an absent row is -8.
    APST_REC rec{9, 9, 9, 9, 9};
    rep.set("absent", apst_fetch(s, b, 3, 4, &rec));
    rep.set("zeroed", rec.loc_id == 0 && rec.last_tran == 0);
    // The fields are location, subgroup, last transaction, status and sample flag, in the order in
    // which the row is reported below as "3,4,77,2,1".
    APST_REC upd{3, 4, 77, 2, 1};
    // An update does not insert: with no row for 3 and 4 yet it gives -1 and a message naming
    // SUBG_STAT.
    rep.set("upd_absent", apst_update(s, b, &upd, 1));
    rep.set("upd_msg", msg().find("SUBG_STAT") != std::string::npos);
    for (int sub : {4, 5}) {
      APST_REC n{3, int16_t(sub), -1, 1, 0};
      btbl_write(s, b, 1, &n, apst_rec2da);
    }
    rep.set("update", apst_update(s, b, &upd, 1));
    rep.set("found", apst_fetch(s, b, 3, 4, &rec));
    rep.set("rec", std::to_string(rec.loc_id) + "," + std::to_string(rec.sub_id) + "," +
                       std::to_string(rec.last_tran) + "," + std::to_string(rec.status) + "," +
                       std::to_string(rec.sample_flg));
    QDEF q;
    // A key of 0 sets no condition, so this selects both rows. The handler counts through its user
    // pointer, and its 0 lets the select go on.
    qdef_set_loc(&q, 0, 0, 0);
    int n = 0;
    rep.set("all", apst_select(s, b, &q, [](void*, void* u) {
      ++*static_cast<int*>(u);
      return 0;
    }, &n));
    rep.set("handled", n);
    // Location 3, any subgroup, status 1. The update moved subgroup 4 to status 2, so subgroup 5
    // is the one match. It is counted without any handler.
    qdef_set_loc(&q, 3, 0, 1);
    rep.set("by_status", apst_select(s, b, &q, nullptr, nullptr));
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["absent"], "-8");
  EXPECT_EQ(r["zeroed"], "1");
  EXPECT_EQ(r["upd_absent"], "-1");
  EXPECT_EQ(r["upd_msg"], "1");
  EXPECT_EQ(r["update"], "0");
  EXPECT_EQ(r["found"], "0");
  EXPECT_EQ(r["rec"], "3,4,77,2,1");
  EXPECT_EQ(r["all"], "2");
  EXPECT_EQ(r["handled"], "2");
  EXPECT_EQ(r["by_status"], "1");
}

AUX_DEF aux(const char* name, int type, int length = 0)
{
  AUX_DEF d{};
  // Copies at most one byte less than the field holds. The rest is already zero, so a long name is
  // cut and still terminated.
  std::memcpy(d.name, name, std::min(std::strlen(name), sizeof d.name - 1));
  d.type = int16_t(type);
  d.length = int16_t(length);
  return d;
}

struct AUXROW {
  int32_t tran;
  double weight;
  char note[32];
};
int aux_da2rec(void* rec, HS_DA* da, int row)
{
  if (!rec || !da)
    return 1;
  AUXROW* a = static_cast<AUXROW*>(rec);
  // Column 0 is the transaction and columns 1 to 4 are further keys. The values of the accepted
  // definitions start at 5, here the weight and then the note.
  a->tran = int32_t(dbs_get_double(da, 0, row));
  a->weight = dbs_get_double(da, 5, row);
  dbs_get_text(da, 6, row, a->note, sizeof a->note);
  // Cuts trailing blanks, so the note compares equal whether or not the column pads its text.
  dbs_rtrim(a->note);
  return 0;
}

TEST_P(HistoryDb, AuxTablesFromTheDefinitions)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    // The first and last names are refused, with status -2 and -7, and get no column. The tables
    // are still created from the other two, which is why Weight is column 5.
    AUX_DEF d[4] = {aux("spc_id", 2), aux("Weight", 2), aux("note", 3, 20), aux("x;DROP TABLE", 2)};
    for (int i = 0; i < 3; i++)
      d[i].next = &d[i + 1];
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, d);
    if (!g || !g->dimn_aux || !g->char_aux) {
      rep.set("open", msg());
      return;
    }
    rep.set("status", std::to_string(d[0].status) + "," + std::to_string(d[1].status) + "," +
                          std::to_string(d[2].status) + "," + std::to_string(d[3].status));
    BTBL* b = g->dimn_aux;
    HS_DA* da = b->hsdata;
    // Fills row 0 of the table's own buffer, from which autr_insert and autr_update take their
    // values. Each call must therefore come right before the write it is meant for.
    auto fill = [&](int tran, double w, const char* note) {
      dbs_put_double(da, 0, 0, tran);
      dbs_put_double(da, 1, 0, 1);
      dbs_put_double(da, 2, 0, 2);
      dbs_put_double(da, 3, 0, 3);
      dbs_put_double(da, 4, 0, 1);
      dbs_put_double(da, 5, 0, w);
      dbs_put_text(da, 6, 0, note);
    };
    fill(100, 1.25, "first");
    rep.set("insert", autr_insert(s, b));
    // No row has transaction 101 yet, so this update has to insert one. The next update finds
    // transaction 100 and changes it, which leaves two rows in all.
    fill(101, 2.5, "upserted");
    rep.set("upsert", autr_update(s, b, 1));
    fill(100, 9.75, "changed");
    rep.set("update", autr_update(s, b, 1));
    AUXROW out{};
    // Returns the transaction found, here 100, or 0 when there is none, as for 555 below. The ids
    // 1, 2, 3 and the last key 1 are those that fill stores.
    rep.set("one", autr_fetch_one(s, b, 1, 2, 3, 100, 1, aux_da2rec, &out));
    // std::to_string writes a double with six decimals, so 9.75 is reported as 9.750000.
    rep.set("row", std::to_string(out.weight) + "/" + out.note);
    rep.set("none", autr_fetch_one(s, b, 1, 2, 3, 555, 1, aux_da2rec, &out));
    QDEF q;
    // Asks for the first id alone, since the ids given as 0 set no condition, with transactions
    // from 0 to 1000.
    qdef_set_ids_range(&q, 1, 0, 0, 0, 0, 1000);
    q.flags = QDEF_DESC;
    rep.set("all", autr_fetch(s, b, &q, aux_da2rec, &out));
    rep.set("last_read", out.tran);
    gtbl_close(m, g);
    // Opening again checks the existing aux tables against the same definitions.
    g = gtbl_mgr_open(m, s, d);
    rep.set("again", g && g->dimn_aux ? std::to_string(d[1].status) + "," + std::to_string(d[1].column) + "," +
                                            std::to_string(d[2].status)
                                      : msg());
    if (g)
      gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["status"], "-2,0,0,-7");
  EXPECT_EQ(r["insert"], "0");
  EXPECT_EQ(r["upsert"], "0");
  EXPECT_EQ(r["update"], "0");
  EXPECT_EQ(r["one"], "100");
  EXPECT_EQ(r["row"], "9.750000/changed");
  EXPECT_EQ(r["none"], "0");
  EXPECT_EQ(r["all"], "2");
  // DESC applies to the last order field only: the transactions still come in ascending order.
  EXPECT_EQ(r["last_read"], "101");
  EXPECT_EQ(r["again"], "0,5,0");
}

// The texts of the session's statements, oldest first, one a line.
std::string statement_texts(DBS_SESSION* s)
{
  std::vector<std::string> t;
  // The session's list starts with the newest statement, so putting each text at the front gives
  // the oldest first. Cursors without a statement are skipped.
  for (DBS_CURSOR* c = s->cursors; c; c = c->next)
    if (c->sql)
      t.insert(t.begin(), c->sql->text);
  std::string out;
  for (const std::string& x : t)
    out += x + "||";
  return out;
}

std::string golden(const std::string& family) { return std::string(KV_TEST_SOURCE_DIR) + "/history/tests/golden/" + family + ".txt"; }

// Compares the texts a child reported ("||" between statements) with the family's golden file;
// HIST_GOLDEN_UPDATE=1 rewrites the files.
void expect_golden(const std::string& family, std::string got)
{
  // The child separates statements with "||" to report them as one value. The loop ends because
  // the line break put in contains no such mark.
  for (size_t at; (at = got.find("||")) != std::string::npos;)
    got.replace(at, 2, "\n");
  // The temporary stream is closed at the end of this statement, so the read below already sees
  // the new file and the comparison then passes.
  if (std::getenv("HIST_GOLDEN_UPDATE"))
    std::ofstream(golden(family)) << got;
  // Both backends are compared with the same file, so a builder must give identical text on each.
  // A file that cannot be opened reads as empty and fails the comparison.
  std::ifstream in(golden(family));
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << family;
}

TEST_P(HistoryDb, StatementTextsOfEveryBuilder)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    AUX_DEF d[2] = {aux("weight", 2), aux("note", 3, 20)};
    d[0].next = &d[1];
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, d);
    if (!g || !g->dimn_aux) {
      rep.set("open", msg());
      return;
    }
    // Only the statements built below stay in the session.
    for (DBS_CURSOR* c; (c = s->cursors);)
      dbc_free_cursor(c);
    BTBL* mehi = g->common->hist[HT_MEAS_HIST];
    BTBL* note = g->common->hist[HT_MEAS_NOTE];
    // Without a handler the content of the row does not matter here: these calls are made for the
    // statements they leave in the session.
    btbl_write(s, mehi, 1, nullptr, nullptr);
    btbl_write(s, note, 0, nullptr, nullptr);
    btbl_register(s, note);
    // The texts must be taken before the cursors are freed. Freeing them after each family keeps
    // its statements out of the next family's report.
    rep.set("btbl", statement_texts(s));
    for (DBS_CURSOR* c; (c = s->cursors);)
      dbc_free_cursor(c);

    MEHI out{};
    QDEF q;
    // Fetch and delete are built once in each direction. The flags are set after qdef_set_thread,
    // which fills the definition anew.
    for (int desc : {0, int(QDEF_DESC)}) {
      qdef_set_thread(&q, 0, 1, 17, 0, 10);
      q.flags = uint16_t(desc);
      thrd_fetch(s, mehi, &q, row_mehi_da2rec, &out, nullptr, nullptr);
      thrd_delete(s, mehi, &q);
    }
    // Here the columns change places: column 1 is the thread and column 0 the order.
    qdef_set_thread(&q, 1, 0, 17, 0, 10);
    thrd_fetch(s, note, &q, row_mehi_da2rec, &out, nullptr, nullptr);
    rep.set("thrd", statement_texts(s));
    for (DBS_CURSOR* c; (c = s->cursors);)
      dbc_free_cursor(c);

    BTBL* apst = g->common->hist[HT_SUBG_STAT];
    // A key of 0 drops out of the condition, so these combinations go from no condition to all
    // three, the last one without its leading key.
    const int16_t keys[][3] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 2, 3}, {0, 2, 3}};
    for (const auto& k : keys) {
      qdef_set_loc(&q, k[0], k[1], k[2]);
      apst_select(s, apst, &q, nullptr, nullptr);
    }
    APST_REC a{1, 2, 3, 4, 5};
    apst_update(s, apst, &a, 1);
    rep.set("apst", statement_texts(s));
    for (DBS_CURSOR* c; (c = s->cursors);)
      dbc_free_cursor(c);

    AUXROW ar{};
    // The same for the four ids, each combination with both directions since the order is part of
    // the text. The third uses all four, the last leaves gaps.
    const int16_t akeys[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 2, 3, 4}, {0, 2, 0, 4}};
    for (const auto& k : akeys)
      for (int desc : {0, int(QDEF_DESC)}) {
        qdef_set_ids_range(&q, k[0], k[1], k[2], k[3], 0, 10);
        q.flags = uint16_t(desc);
        autr_fetch(s, g->dimn_aux, &q, aux_da2rec, &ar);
      }
    autr_update(s, g->dimn_aux, 1);
    rep.set("autr", statement_texts(s));
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  for (const char* f : {"btbl", "thrd", "apst", "autr"})
    expect_golden(f, r[f]);
}

TEST_P(HistoryDb, TheOffsevColumnOnBothBackends)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    // As the -F2 switch leaves it.
    std::snprintf(spc_offset_column, sizeof spc_offset_column, "%s", "OFFSEV");
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    if (!g) {
      rep.set("open", msg());
      return;
    }
    HS_DA* desc = nullptr;
    // Asks the database itself for the columns, so the name checked is the one the table was
    // created with and not the one in the library's definition.
    dbs_describe_table(s, "INSP_HIST", &desc);
    rep.set("column", desc ? desc->col[INHI_OFFSET_FID].name : "?");
    dbs_free_cols(desc, 1);
    BTBL* b = g->common->hist[HT_MEAS_HIST];
    // v[6] is the value stored in the renamed column. Reading 7.5 back shows that insert and
    // select both use the new name.
    MEHI h{17, 1, 2, 3, {1, 2, 3, 4, 5, 6, 7.5, 8, 9}, 63};
    rep.set("write", btbl_write(s, b, 1, &h, row_mehi_rec2da));
    QDEF q;
    qdef_set_thread(&q, 0, 1, 17, 0, 10);
    MEHI out{};
    rep.set("rows", thrd_fetch(s, b, &q, row_mehi_da2rec, &out, nullptr, nullptr));
    rep.set("offset", out.v[6]);
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["column"], "OFFSEV");
  EXPECT_EQ(r["write"], "0");
  EXPECT_EQ(r["rows"], "1");
  EXPECT_EQ(r["offset"], "7.5");
}

TEST_P(HistoryDb, TwoTasksCreatingTheTablesAtOnceBothSucceed)
{
  auto body = [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    rep.set("open", g ? "ok" : msg());
    if (g)
      gtbl_close(m, g);
    gtbl_mgr_free(m);
  };
  // Both clients are created before either result is waited for, so that their opens can overlap.
  // They need different task names and reply mailboxes to run side by side.
  Client a(*plant_, "SPCH1", 1, body);
  Client b(*plant_, "SPCH2", 2, body);
  Result ra = a.result(), rb = b.result();
  // Joins the two reports, so "00" means that neither child leaked.
  EXPECT_EQ(ra["leaked"] + rb["leaked"], "00");
  EXPECT_EQ(ra["open"], "ok");
  EXPECT_EQ(rb["open"], "ok");
}

TEST_P(HistoryDb, AMasterIdBeyondSmallintIsAnError)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    if (!g)
      return;
    char a[] = "LAST_FITS", b[] = "TOO_MANY";
    // Sets the counter just below the limit: the next id is 32767, the largest a SMALLINT holds,
    // and the one after it would be 32768.
    dbs_reset_sid(s, SPC_SID_TBL, "PLAN_MST", 32766);
    rep.set("fits", dbs_add_name_dbmt(s, g->common->master[MT_PLAN], a));
    rep.set("beyond", dbs_add_name_dbmt(s, g->common->master[MT_PLAN], b));
    // The refused name must not have been stored with an id that does not fit, so looking it up
    // finds nothing and gives 0.
    rep.set("beyond_again", dbs_fetch_id_dbmt(s, g->common->master[MT_PLAN], b));
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["fits"], "32767");
  EXPECT_EQ(r["beyond"], "-1");
  EXPECT_EQ(r["beyond_again"], "0");
}

TEST_P(HistoryDb, OurHistorianKeepsOffsetAndIsRefusedAfterAnOffsevSession)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    rep.set("word", std::to_string(dbs_server_kind(s)) + "/" + std::to_string(dbs_server_level(s)));
    GTBL_MGR* m = gtbl_mgr_create();
    spc_offset_state = 1;  // an earlier session was on a server that needs OFFSEV
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    rep.set("refused", g == nullptr);
    rep.set("msg", msg());
    rep.set("left", gtbl_find(m, s) != nullptr);
    // Back to 0, no choice made yet. The open that follows then decides for this server: it sets
    // the state to -1 and keeps the column name OFFSET.
    spc_offset_state = 0;
    g = gtbl_mgr_open(m, s, nullptr);
    rep.set("state", spc_offset_state);
    rep.set("column", m->common->hist[HT_MEAS_HIST]->hsdata->col[MEHI_OFFSET_FID].name);
    if (g)
      gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["word"], "1/0");
  EXPECT_EQ(r["refused"], "1");
  EXPECT_NE(r["msg"].find("an earlier session chose OFFSEV"), std::string::npos) << r["msg"];
  EXPECT_EQ(r["left"], "0");
  EXPECT_EQ(r["state"], "-1");
  EXPECT_EQ(r["column"], "OFFSET");
}

// Each test runs once per backend, and SetUp builds a new plant for each run. That is why the
// tests can count on empty tables and on ids starting at 1.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace history_db_test
