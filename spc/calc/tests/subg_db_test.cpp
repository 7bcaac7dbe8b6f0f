// Stored runs of subgroups on a real Rowvault (SQLite and PostgreSQL): runs that grow while the
// subgroups continue them, and start anew on another size, another history or a gap in the ids.
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"

namespace {

using namespace calcplant;

using SubgDb = CalcDb;

std::string runs_of(DBS_SESSION* s, BTBL* b, int32_t inst) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000);
  std::string out;
  int n = catr_fetch(s, b, &q, CATR_TRAN, CATR_TRAN, [](void* rec, void* u) {
    CATR_REC c;
    std::memcpy(&c, rec, sizeof c);
    *static_cast<std::string*>(u) += std::to_string(c.tran) + ":" + std::to_string(c.first_tran) + "-" +
                                     std::to_string(c.last_tran) + "/" + std::to_string(c.hist) + "/" +
                                     std::to_string(c.size) + " ";
    return 0;
  }, &out);
  return n < 0 ? "failed: " + msg() : out;
}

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
    auto store = [&](SUBG_CALC* g, int32_t first, int32_t last) {
      g->first_tran = first;
      g->last_tran = last;
      int rc = subg_store_hist(x.o, g);
      results += std::to_string(rc) + "/" + std::to_string(g->run) + " ";
    };
    store(sc, 101, 105);
    store(sc, 106, 110);  // continues: the run grows
    store(sc, 111, 114);  // another size
    CALC_HIST_REC* h = nullptr;
    calc_hist_create(&c->hist, &h);
    h->hist_id = 7;
    store(sc, 115, 118);  // another history
    store(sc, 123, 126);  // a gap in the ids
    store(sc, 127, 130);
    store(sm, 101, 105);
    store(sm, 102, 106);  // the next window
    store(sm, 104, 108);  // a window passed over
    rep.set("results", results);
    BTBL* b = calc_tran_table(x.o, c);
    rep.set("runs", runs_of(s, b, 5));
    rep.set("mruns", runs_of(s, b, 6));
    int32_t run = -9;
    auto find = [&](CALC_REC* k, int32_t id) {
      run = -9;
      int rc = subg_find_start(x.o, k, id, &run);
      return std::to_string(rc) + "/" + std::to_string(run);
    };
    rep.set("find108", find(c, 108));
    rep.set("find0", find(c, 0));
    rep.set("find500", find(c, 500));
    CALC_REC* fresh = nullptr;
    calc_create(&x.o->calcs, &fresh, x.o);
    fresh->type = CALC_XBARR;
    fresh->inst_id = 9;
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
