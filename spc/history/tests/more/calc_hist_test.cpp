// The calculation history, run and instance tables through a real Rowvault on SQLite and
// PostgreSQL: history numbers per instance, limits stored as NULL by their presence bits, the
// run selects by two fields, and the instance rows found, added once and updated.
#include <string>

#include "calc_plant.h"

namespace calc_hist_test {

namespace {

using namespace calcplant;
using CalcHist = CalcDb;

// Runs the row functions of the calculation tables on each backend and checks both what they
// return and what ends up in the tables. Each test opens an object, works through the bindings of
// its common history tables, and records results by name in a report that is compared after run
// returns. Rows come back through handlers that get the record and a caller's pointer, and a
// handler's result decides whether the fetch goes on. This helper reads a single number straight
// from SQL, independently of the functions under test, and gives -1 if no row arrives.
int count(DBS_SESSION* s, const char* sql)
{
  int n = -1;
  dbs_query(s, sql, nullptr, nullptr, [](void* u, HS_DA* da, int row) {
    *static_cast<int*>(u) = int(dbs_get_double(da, 0, row));
    return 0;
  }, &n, DBC_RUN_COMMIT, 1, 0);
  return n;
}

// All limits get nonzero values whatever the flags say, so a NULL in the table can only come from
// a missing presence bit.
MEHI_REC mehi(int32_t inst, int32_t flags)
{
  MEHI_REC r{};
  r.inst = inst, r.plan_id = 2, r.rule_hist = 7;
  r.lsl = 1, r.usl = 9, r.nominal = 5, r.lcl = 2, r.ucl = 8, r.center = 4.5;
  r.offset = 0.25, r.scale = 2, r.constant = 3;
  r.flags = flags;
  return r;
}

TEST_P(CalcHist, HistoryNumbersAndLimitsByTheirPresenceBits)
{
  Result r = run("SPCH1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    BTBL* mh = x.o->gtbl->common->hist[HT_MEAS_HIST];
    BTBL* ih = x.o->gtbl->common->hist[HT_INSP_HIST];
    // With 0x03 only LCL and CENTER count as present, so the other four limits of the first row
    // must be NULL. The rows with 0x3f keep all six.
    MEHI_REC a = mehi(5, 0x03), b = mehi(5, 0x3f), c = mehi(6, 0x3f);
    int32_t ia = mehi_insert(s, mh, &a);
    int32_t ib = mehi_insert(s, mh, &b);
    int32_t ic = mehi_insert(s, mh, &c);
    // Numbers run per instance: instance 5 gets 1 and 2, and instance 6 starts again at 1. The
    // insert also writes the number back into the record.
    rep.set("ids", std::to_string(ia) + " " + std::to_string(ib) + " " + std::to_string(ic) + " " +
                       std::to_string(a.hist));
    rep.set("key", btbl_sid_key(mh, 5));
    rep.set("nulls", count(s, "SELECT COUNT(*) FROM MEAS_HIST WHERE CALC_INST = 5 AND CALC_HIST = 1 AND LSL IS NULL "
                              "AND USL IS NULL AND NOMINAL IS NULL AND UCL IS NULL AND CENTER = 4.5 AND LCL = 2"));
    rep.set("full", count(s, "SELECT COUNT(*) FROM MEAS_HIST WHERE LSL IS NOT NULL AND UCL IS NOT NULL"));
    QDEF q;
    // The range 1 to 10 applies to the history numbers of instance 5, so the row of instance 6
    // stays out and two rows are fetched.
    qdef_set_inst_range(&q, 5, 1, 10);
    std::string rows;
    rep.set("n", mehi_fetch(s, mh, &q, [](void* rec, void* u) {
      MEHI_REC m;
      std::memcpy(&m, rec, sizeof m);
      std::string& o = *static_cast<std::string*>(u);
      o += std::to_string(m.hist) + "/" + std::to_string(m.flags) + "/" + std::to_string(m.plan_id) + "/" +
           std::to_string(m.rule_hist) + "/" + std::to_string(m.center) + "/" + std::to_string(m.lcl) + "/" +
           std::to_string(m.offset) + " ";
      return 0;
    }, &rows));
    rep.set("rows", rows);
    qdef_set_inst_range(&q, 5, 1, 10);
    qdef_set_flags(&q, QDEF_DESC);
    int first = 0;
    mehi_fetch(s, mh, &q, [](void* rec, void* u) {
      // Copies the history number, which lies four bytes into the record, so a changed layout of
      // MEHI_REC breaks this handler.
      std::memcpy(u, static_cast<char*>(rec) + 4, 4);
      // A nonzero result ends the fetch. If it went on, row 1 would overwrite the 2 expected from
      // the descending order.
      return 1;
    }, &first);
    rep.set("desc_first", first);
    // Inspection rows: only UCL present.
    INHI_REC ir{};
    // LCL and CENTER hold values but have no presence bit, so they are stored as NULL.
    ir.inst = 5, ir.lcl = 1, ir.ucl = 2, ir.center = 3, ir.scale = 1, ir.flags = CALC_HAS_UCL;
    rep.set("ins", inhi_insert(s, ih, &ir));
    rep.set("inulls", count(s, "SELECT COUNT(*) FROM INSP_HIST WHERE LCL IS NULL AND CENTER IS NULL AND UCL = 2"));
    // Deletes history number 1 only, so the wider fetch that follows must still find number 2.
    qdef_set_inst_range(&q, 5, 1, 1);
    rep.set("del", mehi_delete(s, mh, &q));
    qdef_set_inst_range(&q, 5, 0, 100);
    rep.set("left", mehi_fetch(s, mh, &q, [](void*, void*) { return 0; }, nullptr));
    // A fetch without a handler is refused with -1, and the message names the handler type.
    rep.set("nofh", mehi_fetch(s, mh, &q, nullptr, nullptr));
    rep.set("nofh_msg", msg());
    dbs_commit(s, 0, 0);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["ids"], "1 2 1 1");
  EXPECT_EQ(r["key"], "MEAS_HIST:5");
  EXPECT_EQ(r["nulls"], "1");
  EXPECT_EQ(r["full"], "2");
  EXPECT_EQ(r["n"], "2");
  EXPECT_EQ(r["rows"], "1/3/2/7/4.500000/2.000000/0.250000 2/63/2/7/4.500000/2.000000/0.250000 ");
  EXPECT_EQ(r["desc_first"], "2");
  EXPECT_EQ(r["ins"], "1");
  EXPECT_EQ(r["inulls"], "1");
  EXPECT_EQ(r["del"], "0");
  EXPECT_EQ(r["left"], "1");
  EXPECT_EQ(r["nofh"], "-1");
  EXPECT_NE(r["nofh_msg"].find("MEHI_FH"), std::string::npos) << r["nofh_msg"];
}

TEST_P(CalcHist, RunsSelectedByTwoFieldsAndUpdated)
{
  Result r = run("SPCH2", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    BTBL* mt = x.o->gtbl->common->hist[HT_MEAS_TRAN];
    // Runs of instance 4 (and one of instance 8 that overlaps everything).
    const int32_t runs[][3] = {{1, 80, 99}, {2, 100, 105}, {3, 106, 119}, {4, 120, 130}, {5, 131, 140}};
    for (auto& u : runs) {
      CATR_REC c{4, u[0], u[1], u[2], 1, 5};
      btbl_write(s, mt, 1, &c, catr_rec2da);
    }
    // Covers every range asked for below, so it would show up in the lists if the instance were
    // not part of the select.
    CATR_REC other{8, 1, 1, 1000, 1, 5};
    btbl_write(s, mt, 1, &other, catr_rec2da);
    // The low bound is compared with field bf and the high bound with field ef, so a row is taken
    // when bf >= lo and ef <= hi. A failed fetch comes back as text holding the message.
    auto list = [&](int16_t bf, int16_t ef, int32_t lo, int32_t hi, uint16_t flags) {
      QDEF q;
      qdef_set_inst_range(&q, 4, lo, hi);
      qdef_set_flags(&q, flags);
      std::string out;
      int n = catr_fetch(s, mt, &q, bf, ef, [](void* rec, void* u) {
        CATR_REC c;
        std::memcpy(&c, rec, sizeof c);
        *static_cast<std::string*>(u) += std::to_string(c.tran) + " ";
        return 0;
      }, &out);
      return n < 0 ? "failed: " + msg() : out;
    };
    // Overlap of 100 to 120: the last value must be at least 100 and the first at most 120. Run 1
    // ends at 99 and run 5 starts at 131, so runs 2, 3 and 4 remain.
    rep.set("overlap", list(3, 2, 100, 120, 0));
    rep.set("overlap_desc", list(3, 2, 100, 120, QDEF_DESC));
    // Both bounds are inclusive: run 1, from 80 to 99, is still found at 99.
    rep.set("edge", list(3, 2, 99, 99, 0));
    rep.set("by_run", list(1, 1, 2, 3, 0));
    // Field numbers 0 and 6 lie outside the record's fields and are refused before they can select
    // anything.
    rep.set("zero", list(0, 2, 100, 120, 0));
    rep.set("six", list(1, 6, 100, 120, 0));
    QDEF q;
    qdef_set_inst_range(&q, 4, 5, 5);
    // Moves the end of run 5 from 140 to 150. The next select, 145 to 150, finds it only because
    // of this change.
    rep.set("upd", catr_update(s, mt, &q, CATR_LAST, 150));
    rep.set("after", list(3, 2, 145, 150, 0));
    rep.set("upd_bad", catr_update(s, mt, &q, 6, 1));
    rep.set("upd_bad_msg", msg());
    dbs_commit(s, 0, 0);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["overlap"], "2 3 4 ");
  EXPECT_EQ(r["overlap_desc"], "4 3 2 ");
  EXPECT_EQ(r["edge"], "1 ");
  EXPECT_EQ(r["by_run"], "2 3 ");
  EXPECT_NE(r["zero"].find("begin_fid || end_fid"), std::string::npos) << r["zero"];
  EXPECT_NE(r["zero"].find("failed"), std::string::npos);
  EXPECT_NE(r["six"].find("begin_fid || end_fid"), std::string::npos) << r["six"];
  EXPECT_EQ(r["upd"], "0");
  EXPECT_EQ(r["after"], "5 ");
  EXPECT_EQ(r["upd_bad"], "-1");
  EXPECT_NE(r["upd_bad_msg"].find("upd_fid"), std::string::npos);
}

TEST_P(CalcHist, InstancesFoundAddedOnceAndUpdated)
{
  Result r = run("SPCH3", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    BTBL* ci = x.o->gtbl->common->hist[HT_MEAS_INST];
    // Gives the instance number, or 0 if there is none. The record pointer may be null when only
    // the number is wanted.
    rep.set("none", cain_find(s, ci, 3, 7, 1, 12, nullptr));
    rep.set("a", cain_add(s, ci, 3, 7, 1, 12));
    rep.set("b", cain_add(s, ci, 3, 7, 1, 13));
    // Adding an instance that exists gives its number back, 1, and the table stays at two rows.
    rep.set("a_again", cain_add(s, ci, 3, 7, 1, 12));
    rep.set("rows", count(s, "SELECT COUNT(*) FROM MEAS_INST"));
    rep.set("key", cain_sid_key(ci));
    CAIN_REC c;
    // Filled with a pattern, so the zeros expected in last_clc and stat must have been written by
    // the find.
    std::memset(&c, 0x55, sizeof c);
    // A last key of 0 matches any value there, so both instances qualify.
    rep.set("any_dorc", cain_find(s, ci, 3, 7, 1, 0, &c));
    rep.set("rec", std::to_string(c.spc_id) + "/" + std::to_string(c.sub_id) + "/" + std::to_string(c.calc_id) +
                       "/" + std::to_string(c.last_clc) + "/" + std::to_string(c.stat));
    rep.set("other_calc", cain_find(s, ci, 3, 7, 2, 0, nullptr));
    rep.set("upd", cain_update(s, ci, 2, CAIN_STAT, 9));
    // Cleared first, so the 9 checked below can only come from the updated row.
    std::memset(&c, 0, sizeof c);
    cain_find(s, ci, 3, 7, 1, 13, &c);
    rep.set("stat", c.stat);
    rep.set("upd7", cain_update(s, ci, 2, 7, 1));
    rep.set("upd7_msg", msg());
    rep.set("copy_null", cain_copy_rec(nullptr, nullptr));
    dbs_commit(s, 0, 0);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["none"], "0");
  EXPECT_EQ(r["a"], "1");
  EXPECT_EQ(r["b"], "2");
  EXPECT_EQ(r["a_again"], "1");
  EXPECT_EQ(r["rows"], "2");
  EXPECT_EQ(r["key"], "MEAS_INST");
  // Either instance is a correct answer, because the find promises no order between them.
  int any = std::stoi(r["any_dorc"]);
  EXPECT_TRUE(any == 1 || any == 2) << any;
  EXPECT_EQ(r["rec"], "3/7/1/0/0");
  EXPECT_EQ(r["other_calc"], "0");
  EXPECT_EQ(r["upd"], "0");
  EXPECT_EQ(r["stat"], "9");
  EXPECT_EQ(r["upd7"], "-1");
  EXPECT_NE(r["upd7_msg"].find("upd_fid"), std::string::npos) << r["upd7_msg"];
  EXPECT_EQ(r["copy_null"], "-1");
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcHist, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace calc_hist_test
