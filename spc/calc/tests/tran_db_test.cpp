// Transactions stored into and read back from DIMN_TRAN and CHAR_TRAN through a real Rowvault,
// on SQLite and PostgreSQL: the rows of each kind of transaction, the refused quantity, the
// serial ids of two SPC objects, which go on after a restart, and the table operations.
#include <sstream>
#include <string>

#include "calc_plant.h"

namespace tran_db_test {

namespace {

using namespace calcplant;

// The rows of one transaction of the object, as "id/seq/flags/qty/value" texts.
std::string dimn_rows(Obj& x, int32_t tran)
{
  std::string out;
  QDEF q;
  // The same id is given as both ends of the range, so the fetch is limited to the rows of this
  // one transaction.
  qdef_set(&q, x.o->loc_id, x.o->subg_id, 0, 0, TRF_TRAN, tran, tran);
  // The handler captures nothing and gets the result string through the user pointer. It returns 0
  // to go on to the next row; other values end the fetch, as TableOperations checks.
  int n = ditr_fetch_by_fid(x.o->db, x.o->gtbl->common->hist[HT_DIMN_TRAN], &q, [](void* rec, void* u) {
    DITR_REC r = *static_cast<DITR_REC*>(rec);
    std::ostringstream o;
    // A positive time adds nothing to the text and any other adds "/notime", because the
    // placeholder row is stamped with the time of the store, which no fixed expected text could
    // match.
    o << (static_cast<std::string*>(u)->empty() ? "" : " ") << r.dimn_id << "/" << r.seq << "/" << r.flags << "/"
      << r.qty << "/" << r.val << (r.time > 0 ? "" : "/notime");
    *static_cast<std::string*>(u) += o.str();
    return 0;
  }, &out);
  // A failed fetch gives a text with the message in it, so it can't pass for a transaction without
  // rows, which gives an empty string.
  return n < 0 ? "failed: " + msg() : out;
}
std::string char_rows(Obj& x, int32_t tran)
{
  std::string out;
  QDEF q;
  qdef_set(&q, x.o->loc_id, x.o->subg_id, 0, 0, TRF_TRAN, tran, tran);
  int n = chtr_fetch_by_fid(x.o->db, x.o->gtbl->common->hist[HT_CHAR_TRAN], &q, [](void* rec, void* u) {
    CHTR_REC r = *static_cast<CHTR_REC*>(rec);
    std::ostringstream o;
    // Here the time is written out, since the tests set it themselves for each characteristic
    // value.
    o << (static_cast<std::string*>(u)->empty() ? "" : " ") << r.char_id << "/" << r.seq << "/" << r.flags << "/"
      << r.qty << "/" << r.fail << "/" << r.def << "/" << r.time;
    *static_cast<std::string*>(u) += o.str();
    return 0;
  }, &out);
  return n < 0 ? "failed: " + msg() : out;
}

using CalcTran = CalcDb;

TEST_P(CalcTran, StoredRowsOfEachKindOfTransaction)
{
  // The body just records results under names. The expectations are checked afterwards on the
  // returned Result, so every name set here has to match one read below.
  Result r = run("SPCT1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    // Characteristics only: their rows, the first with flag 1, and the placeholder dimension row.
    TRAN_REC* t = tran_new();
    t->qty = 4;
    tran_set_value(t, 5, TRAN_KIND_CHAR, cval(2, 3), 1, 1000, 0);
    // 70000 goes into the defect count, which has to come back whole, while the same number as a
    // transaction quantity is refused further down.
    tran_set_value(t, 6, TRAN_KIND_CHAR, cval(0, 70000), 1, 1001, 0);
    rep.set("s1", tran_store(x.o, t));
    rep.set("id1", t->id);
    rep.set("last1", x.o->last_tran);
    rep.set("queued1", disp_queued());
    rep.set("d1", dimn_rows(x, t->id));
    rep.set("c1", char_rows(x, t->id));
    tran_free(t);
    // One dimension value: first and last.
    t = tran_new();
    t->qty = 1;
    tran_set_value(t, 2, TRAN_KIND_DIMN, dval(1.5), 1, 2000, 0);
    rep.set("s2", tran_store(x.o, t));
    rep.set("d2", dimn_rows(x, t->id));
    rep.set("c2", char_rows(x, t->id));
    tran_free(t);
    // Set twice with one sequence (replaced), then a new sequence (a second value).
    t = tran_new();
    t->qty = 2;
    tran_set_value(t, 2, TRAN_KIND_DIMN, dval(1.0), 1, 3000, 0);
    TRAN_VAL* a = tran_set_value(t, 2, TRAN_KIND_DIMN, dval(2.0), 1, 3001, 0);
    // Replacing must reuse the list entry: the returned pointer is still the head of the dimension
    // list and nothing follows it.
    rep.set("same", a == t->dimn && !a->next);
    tran_set_value(t, 2, TRAN_KIND_DIMN, dval(3.0), 2, 3002, 0);
    tran_set_value(t, 9, TRAN_KIND_DIMN, dval(4.0), 1, 3003, 0);
    tran_set_value(t, 5, TRAN_KIND_CHAR, cval(1, 1), 1, 3004, 0);
    // Id 0 counts over all ids of the kind: 2/1, 2/2 and 9/1 make 3 dimension values. Id 2 alone
    // gives 2, and both kinds together give 3 + 1 = 4.
    rep.set("count_d0", tran_count_values(t, TRAN_KIND_DIMN, 0));
    rep.set("count_d2", tran_count_values(t, TRAN_KIND_DIMN, 2));
    rep.set("count_c0", tran_count_values(t, TRAN_KIND_CHAR, 0));
    rep.set("count_all", tran_count_values(t, TRAN_KIND_BOTH, -1));
    rep.set("s3", tran_store(x.o, t));
    rep.set("d3", dimn_rows(x, t->id));
    rep.set("c3", char_rows(x, t->id));
    tran_free(t);
    // A quantity the 16-bit quantity columns cannot hold: nothing stored, no id taken.
    int before = disp_queued();
    t = tran_new();
    t->qty = 70000;
    tran_set_value(t, 2, TRAN_KIND_DIMN, dval(1.0), 1, 4000, 0);
    rep.set("s4", tran_store(x.o, t));
    rep.set("msg4", msg());
    rep.set("id4", t->id);
    // Three transactions were stored, so the counter has to stay at 3. The fetch for transaction 4
    // below looks under the id that the refused one would have taken.
    rep.set("sid4", spc_sid_read(s, tran_sid_key(3, 7)));
    rep.set("queued4", disp_queued() - before);
    rep.set("d4", dimn_rows(x, 4));
    // The refused record is still usable, and just its quantity changes here: zero is refused as
    // well, so both ends of the allowed range are covered.
    t->qty = 0;
    rep.set("s5", tran_store(x.o, t));
    tran_free(t);
    dbs_commit(s, 0, 0);
    disp_drop_queued();
  });
  // "open" is set just when the object can't be opened. A name that was never set reads as an
  // empty text.
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["s1"], "0");
  EXPECT_EQ(r["id1"], "1");
  EXPECT_EQ(r["last1"], "1");
  EXPECT_EQ(r["queued1"], "3");
  // Id and sequence are -1 and the value is 0, but the quantity is the transaction's 4. Flags 3 is
  // first (1) plus last (2), so the placeholder carries the first flag although characteristic 5
  // has it too.
  EXPECT_EQ(r["d1"], "-1/-1/3/4/0");
  EXPECT_EQ(r["c1"], "5/1/1/4/2/3/1000 6/1/0/4/0/70000/1001");
  EXPECT_EQ(r["s2"], "0");
  EXPECT_EQ(r["d2"], "2/1/3/1/1.5");
  EXPECT_EQ(r["c2"], "");
  EXPECT_EQ(r["same"], "1");
  EXPECT_EQ(r["count_d0"], "3");
  EXPECT_EQ(r["count_d2"], "2");
  EXPECT_EQ(r["count_c0"], "1");
  EXPECT_EQ(r["count_all"], "4");
  EXPECT_EQ(r["s3"], "0");
  // The characteristic row is written first and takes flag 1; the last dimension value flag 2.
  EXPECT_EQ(r["c3"], "5/1/1/2/1/1/3004");
  std::string d3 = r["d3"];
  // The rows are searched for one by one because the fetch orders by transaction id alone, which
  // leaves the order within a transaction open. The value 2 in "2/1/0/2/2" shows that the second
  // setting replaced 1.0.
  for (const char* row : {"2/1/0/2/2", "2/2/0/2/3", "9/1/2/2/4"})
    EXPECT_NE(d3.find(row), std::string::npos) << d3;
  EXPECT_EQ(r["s4"], "-1");
  EXPECT_NE(r["msg4"].find("70000"), std::string::npos) << r["msg4"];
  EXPECT_EQ(r["id4"], "0");
  EXPECT_EQ(r["sid4"], "3");
  EXPECT_EQ(r["queued4"], "0");
  EXPECT_EQ(r["d4"], "");
  EXPECT_EQ(r["s5"], "-1");
}

TEST_P(CalcTran, SerialIdsOfTwoObjectsCountApartAndGoOnAfterARestart)
{
  // Stores one dimension value and reports the id the transaction got, or the error message in its
  // place, so a failed store shows its cause in the comparison.
  auto store = [](Obj& x, Report& rep, const std::string& name) {
    TRAN_REC* t = tran_new();
    t->qty = 1;
    tran_set_value(t, 1, TRAN_KIND_DIMN, dval(0.5), 1, 100, 0);
    int r = tran_store(x.o, t);
    rep.set(name, r == 0 ? std::to_string(t->id) : "failed: " + msg());
    tran_free(t);
  };
  Result r1 = run("SPCT1", 1, [&](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    {
      // Both objects use the manager created above. The inner block ends them before gtbl_mgr_free
      // releases it.
      Obj a(s, 3, 7, m), b(s, 4, 7, m);
      store(a, rep, "a1");
      store(a, rep, "a2");
      store(b, rep, "b1");
      // Storing for the first object again after the second one shows that the store in between
      // did not move its counter: the ids are 1, 2, then 3.
      store(a, rep, "a3");
      rep.set("key_a", tran_sid_key(3, 7));
      rep.set("read_a", spc_sid_read(s, tran_sid_key(3, 7)));
      // This reads thread 3-7 under the DIMN_TRAN prefix, not a counter of object b. It stays 0
      // while DORC_TRAN:3-7 has reached 3.
      rep.set("read_b", ditr_read_sid(s, a.o->gtbl->common->hist[HT_DIMN_TRAN], 3, 7));
      rep.set("ditr_key", ditr_sid_key(a.o->gtbl->common->hist[HT_DIMN_TRAN], 3, 7));
      // The second run works in another session, so the rows and counters have to be committed for
      // it to go on from them.
      dbs_commit(s, 0, 0);
    }
    gtbl_mgr_free(m);
    disp_drop_queued();
  });
  EXPECT_EQ(r1["a1"], "1");
  EXPECT_EQ(r1["a2"], "2");
  EXPECT_EQ(r1["b1"], "1");
  EXPECT_EQ(r1["a3"], "3");
  EXPECT_EQ(r1["key_a"], "DORC_TRAN:3-7");
  EXPECT_EQ(r1["read_a"], "3");
  EXPECT_EQ(r1["ditr_key"], "DIMN_TRAN:3-7");
  EXPECT_EQ(r1["read_b"], "0");  // the table's own counter of that thread is unused
  // The task again, in a new process with a new session.
  Result r2 = run("SPCT2", 2, [&](DBS_SESSION* s, Report& rep) {
    Obj a(s, 3, 7), b(s, 4, 7);
    store(a, rep, "a4");
    store(b, rep, "b2");
    dbs_commit(s, 0, 0);
    disp_drop_queued();
  });
  EXPECT_EQ(r2["a4"], "4");
  EXPECT_EQ(r2["b2"], "2");
}

TEST_P(CalcTran, TableOperations)
{
  Result r = run("SPCT1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok())
      return;
    BTBL* dt = x.o->gtbl->common->hist[HT_DIMN_TRAN];
    BTBL* ct = x.o->gtbl->common->hist[HT_CHAR_TRAN];
    // Transaction i + 1 gets time 1000 + i and value i, so ids 1 to 5 lie at times 1000 to 1004.
    // The ranges below depend on this.
    for (int i = 0; i < 5; i++) {
      TRAN_REC* t = tran_new();
      t->qty = 1;
      tran_set_value(t, 2, TRAN_KIND_DIMN, dval(i), 1, 1000 + i, 0);
      tran_set_value(t, 4, TRAN_KIND_CHAR, cval(int16_t(i), 0), 1, 1000 + i, 0);
      tran_store(x.o, t);
      tran_free(t);
    }
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    // Descending on the time range, one row wanted.
    QDEF q;
    // Times 1001 to 1003 belong to transactions 2 to 4. In descending order the first row is
    // transaction 4, and the limit of one row ends the fetch there.
    qdef_set(&q, 3, 7, 0, 0, TRF_TIME, 1001, 1003);
    qdef_set_flags(&q, QDEF_DESC);
    q.max_rows = 1;
    int32_t got = 0;
    rep.set("desc_rows", ditr_fetch_by_fid(s, dt, &q, [](void* rec, void* u) {
      *static_cast<int32_t*>(u) = static_cast<DITR_REC*>(rec)->tran;
      return 0;
    }, &got));
    rep.set("desc_first", got);
    // A handler that stops at its first row: that row counts.
    qdef_set(&q, 3, 7, 0, 0, TRF_TRAN, 1, 5);
    // A positive return ends the fetch normally with the rows so far, here 1. A negative one, on
    // the next line, makes the whole fetch return -1.
    rep.set("stop_rows", chtr_fetch_by_fid(s, ct, &q, [](void*, void*) { return 1; }, nullptr));
    rep.set("fail_rows", chtr_fetch_by_fid(s, ct, &q, [](void*, void*) { return -1; }, nullptr));
    // Fields are numbered from 0 in the order of the SELECT list. CHAR_TRAN has ten columns, 0 to
    // 9, so 10 is the first number out of range.
    q.range_fid = 10;
    rep.set("bad_fid", chtr_fetch_by_fid(s, ct, &q, nullptr, nullptr));
    rep.set("bad_msg", msg());
    // Updating one field of a range: the flags of transactions 2 to 3.
    qdef_set(&q, 3, 7, 0, 0, TRF_TRAN, 2, 3);
    // Field 8 of DIMN_TRAN is DIMN_FLAGS, the last of its nine columns; 16 is the new value.
    rep.set("upd", ditr_update(s, dt, &q, 8, 16));
    rep.set("upd_bad", chtr_update(s, ct, &q, 10, 1));
    rep.set("upd_msg", msg());
    // qdef_set starts the query afresh: the descending order and the limit of one row set earlier
    // no longer apply, and all five rows come back in ascending order.
    qdef_set(&q, 3, 7, 0, 0, TRF_TRAN, 1, 5);
    std::string flags;
    ditr_fetch_by_fid(s, dt, &q, [](void* rec, void* u) {
      *static_cast<std::string*>(u) += std::to_string(static_cast<DITR_REC*>(rec)->flags);
      return 0;
    }, &flags);
    rep.set("flags", flags);
    // The key conditions: SPC id before subgroup id on DIMN_TRAN, after it on CHAR_TRAN.
    chtr_fetch_by_fid(s, ct, &q, nullptr, nullptr);
    // The cursor is looked up by its statement text, so these literals have to follow any change
    // in how the SQL is built, including the column order.
    rep.set("sql_d", dbs_find_sql_cursor(s, "SELECT SPC_ID,SUB_ID,DIMN_ID,DIMN_TRAN,DIMN_SEQ,DIMN_TIME,DIMN_QTY,DIMN_VAL,"
                                            "DIMN_FLAGS FROM DIMN_TRAN WHERE (DIMN_TRAN >= ?) AND (DIMN_TRAN <= ?) AND "
                                            "(SPC_ID = ?) AND (SUB_ID = ?) ORDER BY DIMN_TRAN") != nullptr);
    rep.set("sql_c", dbs_find_sql_cursor(s, "SELECT SPC_ID,SUB_ID,CHAR_ID,CHAR_TRAN,CHAR_SEQ,CHAR_TIME,CHAR_QTY,CHAR_FAIL,"
                                            "CHAR_DEF,CHAR_FLAGS FROM CHAR_TRAN WHERE (CHAR_TRAN >= ?) AND (CHAR_TRAN <= ?) "
                                            "AND (SUB_ID = ?) AND (SPC_ID = ?) ORDER BY CHAR_TRAN") != nullptr);
    // This is the statement of the first fetch above: the range is on DIMN_TIME, but the rows are
    // still ordered by DIMN_TRAN.
    rep.set("sql_desc", dbs_find_sql_cursor(s, "SELECT SPC_ID,SUB_ID,DIMN_ID,DIMN_TRAN,DIMN_SEQ,DIMN_TIME,DIMN_QTY,DIMN_VAL,"
                                               "DIMN_FLAGS FROM DIMN_TRAN WHERE (DIMN_TIME >= ?) AND (DIMN_TIME <= ?) AND "
                                               "(SPC_ID = ?) AND (SUB_ID = ?) ORDER BY DIMN_TRAN DESC") != nullptr);
    rep.set("null", ditr_fetch_by_fid(nullptr, dt, &q, nullptr, nullptr));
    rep.set("null_msg", msg());

    // Notes: one per instance and subgroup, replaced; a full note keeps 56 characters; an empty
    // note is NULL and reads back empty.
    BTBL* nt = x.o->gtbl->common->hist[HT_MEAS_NOTE];
    ANTR_REC n{};
    n.inst = 9, n.tran = 5, n.code_id = 1, n.class_id = 2, n.assignable = 1;
    // This fills the whole array and leaves no terminator in it, so the insert has to limit the
    // length itself.
    std::memset(n.note, 'x', sizeof n.note);
    rep.set("ins1", antr_insert(s, nt, &n));
    // Instance and transaction stay the same, so this insert replaces the first note. Code 3 and
    // length 0 in the rows read back show that no part of the old one remains.
    n.code_id = 3;
    std::strcpy(n.note, "");
    rep.set("ins2", antr_insert(s, nt, &n));
    n.tran = 6;
    std::strcpy(n.note, "second");
    rep.set("ins3", antr_insert(s, nt, &n));
    std::memset(n.note, 'y', sizeof n.note);
    n.tran = 7;
    antr_insert(s, nt, &n);
    dbs_commit(s, 0, 0);
    QDEF nq;
    qdef_set_inst_range(&nq, 9, 0, 100);
    std::string notes;
    rep.set("notes", antr_fetch(s, nt, &nq, [](void* rec, void* u) {
      ANTR_REC* a = static_cast<ANTR_REC*>(rec);
      *static_cast<std::string*>(u) += std::to_string(a->tran) + ":" + std::to_string(a->code_id) + ":" +
                                       std::to_string(std::strlen(a->note)) + ":" + std::string(a->note).substr(0, 3) + " ";
      return 0;
    }, &notes));
    rep.set("note_rows", notes);
    // Starting at -1 keeps a query whose handler never ran apart from a count of 0.
    int nulls = -1;
    dbs_query(s, "SELECT COUNT(*) FROM MEAS_NOTE WHERE CALC_NOTE IS NULL", nullptr, nullptr, [](void* u, HS_DA* da, int row) {
      *static_cast<int*>(u) = int(dbs_get_double(da, 0, row));
      return 0;
    }, &nulls, DBC_RUN_COMMIT, 1, 0);
    rep.set("nulls", nulls);
    // The range 6 to 6 removes just the note of transaction 6, leaving those of 5 and 7. The
    // delete returns 0 for success, not the number of rows, so the fetch without a handler counts
    // what is left.
    qdef_set_inst_range(&nq, 9, 6, 6);
    rep.set("del", antr_delete(s, nt, &nq));
    qdef_set_inst_range(&nq, 9, 0, 100);
    rep.set("after_del", antr_fetch(s, nt, &nq, nullptr, nullptr));
  });
  EXPECT_EQ(r["desc_rows"], "1");
  EXPECT_EQ(r["desc_first"], "4");
  EXPECT_EQ(r["stop_rows"], "1");
  EXPECT_EQ(r["fail_rows"], "-1");
  EXPECT_EQ(r["bad_fid"], "-1");
  EXPECT_NE(r["bad_msg"].find("fetch_by_fid"), std::string::npos);
  EXPECT_EQ(r["upd"], "0");
  EXPECT_EQ(r["upd_bad"], "-1");
  EXPECT_NE(r["upd_msg"].find("upd_fid || range_fid"), std::string::npos);
  // Each row carries flag 2 (last dimension); the characteristic row took flag 1.
  EXPECT_EQ(r["flags"], "2161622");
  EXPECT_EQ(r["sql_d"], "1");
  EXPECT_EQ(r["sql_c"], "1");
  EXPECT_EQ(r["sql_desc"], "1");
  EXPECT_EQ(r["null"], "-1");
  EXPECT_NE(r["null_msg"].find("DBS || DITR || QDEF"), std::string::npos);
  EXPECT_EQ(r["ins1"], "0");
  EXPECT_EQ(r["ins2"], "0");
  EXPECT_EQ(r["ins3"], "0");
  EXPECT_EQ(r["notes"], "3");
  // Each entry is transaction, code, note length and the first three characters.
  EXPECT_EQ(r["note_rows"], "5:3:0: 6:3:6:sec 7:3:56:yyy ");
  EXPECT_EQ(r["nulls"], "1");
  EXPECT_EQ(r["del"], "0");
  EXPECT_EQ(r["after_del"], "2");
}

// Each test above runs once per backend, and the backend's name becomes the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, CalcTran, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace tran_db_test
