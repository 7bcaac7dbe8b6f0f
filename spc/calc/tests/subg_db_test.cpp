// Stored runs of subgroups on a real Rowvault (SQLite and PostgreSQL): runs that grow while the
// subgroups continue them, and start anew on another size, another history or a gap in the ids.
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"

namespace subg_db_test {

namespace {

using namespace calcplant;

using SubgDb = CalcDb;

// Renders the stored runs of one instance, ids 1 to 1000, in ascending order as
// "run:first-last/history/size ", so a whole table state compares as one string. A negative result
// from the fetch gives "failed: " and the message instead, so an error cannot pass for an empty
// table.
std::string runs_of(DBS_SESSION* s, BTBL* b, int32_t inst) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000);
  std::string out;
  int n = catr_fetch(s, b, &q, CATR_TRAN, CATR_TRAN, [](void* rec, void* u) {
    // The record arrives as an untyped pointer, so it is copied into a local CATR_REC before its
    // fields are read. Returning 0 lets the fetch go on to the next row.
    CATR_REC c;
    std::memcpy(&c, rec, sizeof c);
    *static_cast<std::string*>(u) += std::to_string(c.tran) + ":" + std::to_string(c.first_tran) + "-" +
                                     std::to_string(c.last_tran) + "/" + std::to_string(c.hist) + "/" +
                                     std::to_string(c.size) + " ";
    return 0;
  }, &out);
  return n < 0 ? "failed: " + msg() : out;
}

// One subgroup record per calculation is stored again and again with new bounds, and each call
// either extends the newest run or opens the next one. The return codes and run numbers are
// collected first, then the table is read back, so both the reported run and the stored row are
// checked.
TEST_P(SubgDb, RunsGrowAndStartAnew)
{
  Result r = run("SPCD1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    CALC_REC* c = nullptr;
    CALC_REC* m = nullptr;
    calc_create(&x.o->calcs, &c, x.o);
    calc_create(&x.o->calcs, &m, x.o);
    c->type = CALC_XBARR;
    c->inst_id = 5;
    m->type = CALC_MOVAVG;
    m->inst_id = 6;
    SUBG_CALC* sc = nullptr;
    SUBG_CALC* sm = nullptr;
    subg_new_calc(&c->subgs, &sc, LIST_HEAD, c);
    subg_new_calc(&m->subgs, &sm, LIST_HEAD, m);
    std::string results;
    // Appends "rc/run" for each store. The run number is read from the subgroup after the call,
    // since subg_store_hist leaves there the run it wrote to.
    auto store = [&](SUBG_CALC* g, int32_t first, int32_t last) {
      g->first_tran = first;
      g->last_tran = last;
      int rc = subg_store_hist(x.o, g);
      results += std::to_string(rc) + "/" + std::to_string(g->run) + " ";
    };
    // Opens run 1. The size stored with it is the span of the ids, 105 - 101 + 1 = 5, and stays 5
    // when the run later covers ten transactions.
    store(sc, 101, 105);
    store(sc, 106, 110);  // continues: the run grows
    store(sc, 111, 114);  // another size
    CALC_HIST_REC* h = nullptr;
    calc_hist_create(&c->hist, &h);
    // The next store follows 114 directly and again spans four ids, so the changed history id is
    // the one thing that can open run 3.
    h->hist_id = 7;
    store(sc, 115, 118);  // another history
    // The newest run ends at 118, so a continuation would have to start at 119; 123 opens run 4.
    // The store after it starts at 127, right behind 126, and extends run 4 to 130.
    store(sc, 123, 126);  // a gap in the ids
    store(sc, 127, 130);
    // Instance 6 has rows of its own, so its numbering starts at run 1 again.
    store(sm, 101, 105);
    store(sm, 102, 106);  // the next window
    // A sliding window continues its run when it moves on by one. After 102-106 that would be
    // 103-107, so 104-108 opens run 2.
    store(sm, 104, 108);  // a window passed over
    rep.set("results", results);
    BTBL* b = calc_tran_table(x.o, c);
    rep.set("runs", runs_of(s, b, 5));
    rep.set("mruns", runs_of(s, b, 6));
    int32_t run = -9;
    auto find = [&](CALC_REC* k, int32_t id) {
      // Preset to a value no run has, so that a search which leaves the result unwritten shows up
      // in the text.
      run = -9;
      int rc = subg_find_start(x.o, k, id, &run);
      return std::to_string(rc) + "/" + std::to_string(run);
    };
    // 108 lies inside run 1 (101-110), although that run was stored in two pieces.
    rep.set("find108", find(c, 108));
    // Id 0 sets no bound and yields the newest run, 4.
    rep.set("find0", find(c, 0));
    // 500 lies above the last stored id, 130, so the result is one past the newest run: 4 + 1 = 5.
    rep.set("find500", find(c, 500));
    CALC_REC* fresh = nullptr;
    calc_create(&x.o->calcs, &fresh, x.o);
    fresh->type = CALC_XBARR;
    fresh->inst_id = 9;
    // With no run stored for instance 9 the search returns -1 and sets the run to 0, not leaving
    // the preset -9.
    rep.set("find_none", find(fresh, 5));
    rep.set("noowner", subg_store_hist(x.o, nullptr));
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    while (x.o->calcs) calc_free(&x.o->calcs, x.o->calcs);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["results"], "0/1 0/1 0/2 0/3 0/4 0/4 0/1 0/1 0/2 ");
  EXPECT_EQ(r["runs"], "1:101-110/0/5 2:111-114/0/4 3:115-118/7/4 4:123-130/7/4 ");
  EXPECT_EQ(r["mruns"], "1:101-106/0/5 2:104-108/0/5 ");
  EXPECT_EQ(r["find108"], "0/1");
  EXPECT_EQ(r["find0"], "0/4");
  EXPECT_EQ(r["find500"], "0/5");
  EXPECT_EQ(r["find_none"], "-1/0");
  EXPECT_EQ(r["noowner"], "-1");
}

INSTANTIATE_TEST_SUITE_P(Backends, SubgDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

namespace {

// Gives "first-last:qty" for each subgroup in list order, or "inv/run" for one marked invalid. The
// quantity shows whether the transactions were loaded as well: it stays 0 when just the bounds
// came from the stored row.
std::string subgs_text(const CALC_REC* c) {
  std::string out;
  for (SUBG_CALC* s = c->subgs; s; s = s->next)
    out += (s->status & SUBG_INVALID ? "inv/" + std::to_string(s->run)
                                     : std::to_string(s->first_tran) + "-" + std::to_string(s->last_tran) + ":" +
                                           std::to_string(s->qty)) + " ";
  return out;
}

TEST_P(SubgDb, SubgroupsFetchedFromStoredRunsWithTheirTransactions)
{
  Result r = run("SPCD2", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 5, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    store_dimn(x.o, rep, 1, 25, 10);
    TRAN_MGR* m = tmgr_create();
    x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, 1, 5);
    CALC_REC* c = nullptr;
    calc_create(&x.o->calcs, &c, x.o);
    c->type = CALC_XBARR;
    c->inst_id = 5;
    SUBG_CALC* w = nullptr;
    subg_new_calc(&c->subgs, &w, LIST_HEAD, c);
    // The first three blocks of five merge into run 1 (1-15); 16-19 has size 4 and opens run 2.
    for (auto [lo, hi] : {std::pair{1, 5}, {6, 10}, {11, 15}, {16, 19}}) {
      w->first_tran = lo;
      w->last_tran = hi;
      subg_store_hist(x.o, w);
    }
    BTBL* b = calc_tran_table(x.o, c);
    // A gap row takes the next run number, 3, with no ids, history -1 and size 0.
    CATR_REC gap{5, btbl_next_sid(s, b, 5), 0, 0, -1, 0};
    btbl_write(s, b, 1, &gap, catr_rec2da);
    w->first_tran = 20;
    w->last_tran = 23;
    // 20-23 follows 19 and has the same size as run 2, but the newest row is now the gap, so it
    // opens run 4.
    subg_store_hist(x.o, w);
    subg_free_calc(&c->subgs, w);
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    rep.set("runs", runs_of(s, b, 5));
    for (int i = 0; i < 4; i++) subg_new_calc(&c->subgs, &w, LIST_TAIL, c);
    // The last argument decides about gap rows: with 1 the gap takes one of the four places as an
    // invalid subgroup, with 0 it is passed over and 6-10 moves up into the free place.
    rep.set("gap1", subg_fetch_hist(c->subgs, 0, 0, 1, 0, 1));
    rep.set("gap1_subgs", subgs_text(c));
    rep.set("gap0", subg_fetch_hist(c->subgs, 0, 0, 1, 0, 0));
    rep.set("gap0_subgs", subgs_text(c));
    // Skipping one passes over 20-23. The gap does not count as the skipped one, so the four
    // places hold 16-19 down to 1-5.
    rep.set("skip", subg_fetch_hist(c->subgs, 0, 0, 1, 1, 0));
    rep.set("skip_subgs", subgs_text(c));
    subg_free_calc(&c->subgs, c->subgs);
    // Going upward from 1, the three remaining places take the three oldest subgroups, yet the
    // list still runs newest first: 11-15, 6-10, 1-5.
    rep.set("fwd", subg_fetch_hist(c->subgs, 1, 0, 0, 0, 0));
    rep.set("fwd_subgs", subgs_text(c));
    // Clearing releases the references; the purge then frees what no one holds.
    for (SUBG_CALC* g = c->subgs; g; g = g->next) subg_clear_calc(g);
    tmgr_purge_trans(x.o->tinst);
    rep.set("left", x.o->tinst->first ? x.o->tinst->first->id : 0);
    // A load that fails: -1, what was filled stays.
    TRAN_INST* real = x.o->tinst;
    // An instance without a table makes the transaction load fail while the stored runs can still
    // be read. The bounds are therefore filled and the quantities stay 0.
    x.o->tinst = tmgr_attach_inst(m, nullptr, 1, 5);
    rep.set("badload", subg_fetch_hist(c->subgs, 0, 0, 1, 0, 0));
    rep.set("badload_subgs", subgs_text(c));
    for (SUBG_CALC* g = c->subgs; g; g = g->next) subg_clear_calc(g);
    tmgr_deref_inst(m, x.o->tinst);
    x.o->tinst = real;

    // Runs numbered far apart: each widening finds one more, the last past a step of 10^5.
    CALC_REC* far = nullptr;
    calc_create(&x.o->calcs, &far, x.o);
    far->type = CALC_XBARR;
    far->inst_id = 8;
    const int32_t U = 1500000000;
    const int32_t runs[] = {U, U - 50, U - 5000, U - 500000, U - 50000000, 5};
    for (int i = 0; i < 6; i++) {
      // Written directly because stores through subg_store_hist number the runs one after another.
      // Row i covers 200 - 10i to 204 - 10i, so the lowest run number, 5, holds 150-154.
      CATR_REC row{8, runs[i], 200 - 10 * i, 204 - 10 * i, 0, 5};
      btbl_write(s, b, 1, &row, catr_rec2da);
    }
    for (int i = 0; i < 6; i++) subg_new_calc(&far->subgs, &w, LIST_TAIL, far);
    rep.set("far", subg_fetch_hist(far->subgs, 0, 204, 1, 0, 1));
    rep.set("far_subgs", subgs_text(far));
    rep.set("noinst", subg_fetch_hist(nullptr, 0, 0, 1, 0, 1));
    dbs_commit(s, 0, 0);
    drop_calcs(x.o, m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["runs"], "1:1-15/0/5 2:16-19/0/4 3:0-0/-1/0 4:20-23/0/4 ");
  EXPECT_EQ(r["gap1"], "0");
  EXPECT_EQ(r["gap1_subgs"], "20-23:4 inv/3 16-19:4 11-15:5 ");
  EXPECT_EQ(r["gap0"], "0");
  EXPECT_EQ(r["gap0_subgs"], "20-23:4 16-19:4 11-15:5 6-10:5 ");
  EXPECT_EQ(r["skip"], "0");
  EXPECT_EQ(r["skip_subgs"], "16-19:4 11-15:5 6-10:5 1-5:5 ");
  EXPECT_EQ(r["fwd"], "0");
  EXPECT_EQ(r["fwd_subgs"], "11-15:5 6-10:5 1-5:5 ");
  EXPECT_EQ(r["left"], "0");
  EXPECT_EQ(r["badload"], "-1");
  EXPECT_EQ(r["badload_subgs"], "20-23:0 16-19:0 11-15:0 ");
  EXPECT_EQ(r["far"], "0");
  // The quantities are 0 because transactions were stored for 1 to 25 only; finding none in a
  // range is not a failure, and the fetch returns 0.
  EXPECT_EQ(r["far_subgs"], "200-204:0 190-194:0 180-184:0 170-174:0 160-164:0 150-154:0 ");
  EXPECT_EQ(r["noinst"], "-1");
}

// Runs read back from the real table: the run 101..110 of size 5 stored by a subgrouped and by a
// moving calculation, its blocks and windows bounded at 100, 103, 107 and 108; and three subgroups
// filled, with their transactions, from one run of ten subgroups.
TEST_P(SubgDb, BlocksWindowsAndSubgroupsOfRunsReadFromTheTable)
{
  Result r = run("SPCD3", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 5, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    store_dimn(x.o, rep, 1, 110, 10);
    TRAN_MGR* m = tmgr_create();
    x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, 1, 5);
    auto calc = [&](int16_t type, int32_t inst) {
      CALC_REC* c = nullptr;
      calc_create(&x.o->calcs, &c, x.o);
      c->type = type;
      c->inst_id = inst;
      c->size = 5;
      SUBG_CALC* w = nullptr;
      subg_new_calc(&c->subgs, &w, LIST_HEAD, c);
      return c;
    };
    auto store = [&](CALC_REC* c, int32_t lo, int32_t hi) {
      c->subgs->first_tran = lo;
      c->subgs->last_tran = hi;
      if (subg_store_hist(x.o, c->subgs) != 0) rep.set("stored", msg());
    };
    CALC_REC* blocks = calc(CALC_XBARR, 5);
    CALC_REC* moving = calc(CALC_MOVAVG, 6);
    CALC_REC* ten = calc(CALC_XBARR, 7);
    store(blocks, 101, 105);
    store(blocks, 106, 110);
    // Six windows, 101-105 to 106-110, each one further on, grow a single run to the same row that
    // the two blocks give.
    for (int32_t end = 105; end <= 110; end++) store(moving, end - 4, end);
    for (int32_t k = 1; k <= 10; k++) store(ten, 5 * k - 4, 5 * k);
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    BTBL* b = calc_tran_table(x.o, blocks);
    rep.set("runs", runs_of(s, b, 5) + "| " + runs_of(s, b, 6) + "| " + runs_of(s, b, 7));

    std::string bounds;
    for (int32_t inst : {5, 6}) {
      QDEF q;
      qdef_set_inst_range(&q, inst, 1, 1);
      CATR_REC row{};
      // Returning 1 ends the fetch after the first row, which is copied into the zeroed record.
      catr_fetch(s, b, &q, CATR_TRAN, CATR_TRAN, [](void* rec, void* u) {
        std::memcpy(u, rec, sizeof(CATR_REC));
        return 1;
      }, &row);
      for (int32_t id : {100, 103, 107, 108}) {
        int32_t f = -5, l = -5;
        // The first argument selects blocks (instance 5) or windows. For 107 the block start is
        // 101 + 5 * ((107 - 101) / 5) = 106, and the window start is 107 - 4 = 103.
        int rf = subg_window_first(inst == 5, id, &row, &f);
        int rl = subg_window_last(inst == 5, id, &row, &l);
        bounds += std::to_string(id) + ":" + std::to_string(rf) + "/" + std::to_string(f) + "/" + std::to_string(rl) +
                  "/" + std::to_string(l) + " ";
      }
      bounds += "| ";
    }
    rep.set("bounds", bounds);

    // A ring of three filled newest first, then oldest first past one skipped.
    SUBG_CALC* w = nullptr;
    while (ten->subgs) subg_free_calc(&ten->subgs, ten->subgs);
    for (int i = 0; i < 3; i++) subg_new_calc(&ten->subgs, &w, LIST_TAIL, ten);
    int rc = subg_fetch_hist(ten->subgs, 0, 0, 1, 0, 0);
    rep.set("newest", std::to_string(rc) + " " + subgs_text(ten));
    // The same three places are filled again: upward from 1, 1-5 is skipped and 6-10, 11-15 and
    // 16-20 are taken, listed newest first.
    rc = subg_fetch_hist(ten->subgs, 1, 0, 0, 1, 0);
    rep.set("oldest", std::to_string(rc) + " " + subgs_text(ten));
    for (SUBG_CALC* g = ten->subgs; g; g = g->next) subg_clear_calc(g);
    drop_calcs(x.o, m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["stored"], "");
  EXPECT_EQ(r["runs"], "1:101-110/0/5 | 1:101-110/0/5 | 1:1-50/0/5 ");
  // Blocks: below the run from its first, 103 inside the first block (none ends at or below it),
  // 107 and 108 inside the second (the first is the last complete one). Windows: the window
  // ending at 107 or 108 starts four before it.
  EXPECT_EQ(r["bounds"],
            "100:0/101/0/0 103:0/101/0/0 107:0/106/0/105 108:0/106/0/105 | "
            "100:0/101/0/0 103:0/101/0/0 107:0/103/0/107 108:0/104/0/108 | ");
  EXPECT_EQ(r["newest"], "0 46-50:5 41-45:5 36-40:5 ");
  EXPECT_EQ(r["oldest"], "0 16-20:5 11-15:5 6-10:5 ");
}

}  // namespace

}  // namespace subg_db_test
