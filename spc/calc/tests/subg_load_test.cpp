// Subgroup calculations formed from the transactions of a real Rowvault (SQLite and PostgreSQL):
// blocks of the subgroup size and sliding windows, newest first, the references they hold; one
// subgroup filled from a stored row or marked invalid by a gap row; the aux data of what they cover.
#include <cstring>
#include <string>
#include <vector>

#include "calc_plant.h"
#include "spcaux.h"
#include "spccalc.h"
#include "spctask.h"

namespace subg_load_test {

namespace {

using namespace calcplant;

using SubgLoad = CalcDb;

// "first-last:qty" per subgroup calculation, "inv/run" for an invalid one, "-" for an empty one.
std::string subgs_text(const SUBG_CALC* first) {
  std::string out;
  for (const SUBG_CALC* s = first; s; s = s->next) {
    if (s->status & SUBG_INVALID)
      out += "inv/" + std::to_string(s->run);
    else if (s->first_tran == 0)
      out += "-";
    else
      out += std::to_string(s->first_tran) + "-" + std::to_string(s->last_tran) + ":" + std::to_string(s->qty);
    out += " ";
  }
  return out;
}

// "id:refs" of every transaction the instance holds.
std::string held(const TRAN_INST* inst) {
  std::string out;
  for (const TRAN_REC* t = inst ? inst->first : nullptr; t; t = t->next)
    out += std::to_string(t->id) + ":" + std::to_string(t->refs) + " ";
  return out;
}

// A calculation of the object with count subgroup calculations.
CALC_REC* calc_with(SPC_REC* o, int16_t type, int32_t size, int count) {
  CALC_REC* c = nullptr;
  calc_create(&o->calcs, &c, o);
  c->type = type;
  c->size = size;
  SUBG_CALC* s = nullptr;
  for (int i = 0; i < count; i++) subg_new_calc(&c->subgs, &s, LIST_TAIL, c);
  return c;
}

void clear_all(CALC_REC* c) {
  for (SUBG_CALC* s = c->subgs; s; s = s->next) subg_clear_calc(s);
}

TEST_P(SubgLoad, SubgroupsFormedFromTheTransactionsOrFromOneStoredRow)
{
  Result r = run("SPCL1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 5, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    rep.set("store", store_dimn(x.o, 1, 12, 10, {{8, 2}}));
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    TRAN_MGR* m = tmgr_create();
    x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, 1, 5);
    auto load = [&](const char* key, CALC_REC* c, int32_t low, int32_t high, int backward, int32_t skip) {
      int rc = subg_load_window(c->subgs, low, high, backward, skip);
      rep.set(key, std::to_string(rc) + " " + subgs_text(c->subgs) + "| " + held(x.o->tinst));
      clear_all(c);
      tmgr_purge_trans(x.o->tinst);
    };

    // Blocks by quantity: transaction 8 counts two.
    CALC_REC* xb = calc_with(x.o, CALC_XBARR, 3, 3);
    load("xbar", xb, 0, 12, 1, 0);
    load("xbar_skip", xb, 0, 12, 1, 1);
    load("xbar_fwd", xb, 1, 0, 0, 0);
    // Too few transactions for three blocks of five: the oldest holds what is left.
    xb->size = 5;
    load("xbar_short", xb, 0, 12, 1, 0);
    // Windows of three ending at each of the newest transactions.
    CALC_REC* ma = calc_with(x.o, CALC_MOVAVG, 3, 2);
    load("movavg", ma, 0, 12, 1, 0);
    // Moving ranges of two over 1, 2, 3: the window [1, 1] holds one unit and keeps its place.
    CALC_REC* mr = calc_with(x.o, CALC_MOVRNG, 2, 3);
    load("movrng", mr, 0, 3, 1, 0);
    CALC_REC* mr4 = calc_with(x.o, CALC_MOVRNG, 2, 4);
    load("movrng4", mr4, 0, 3, 1, 0);
    rep.set("left", held(x.o->tinst));

    // The transactions cannot be read: -1, nothing filled.
    TRAN_INST* real = x.o->tinst;
    x.o->tinst = tmgr_attach_inst(m, nullptr, 1, 5);
    load("badread", xb, 0, 12, 1, 0);
    tmgr_deref_inst(m, x.o->tinst);
    x.o->tinst = nullptr;
    load("noinst", xb, 0, 12, 1, 0);
    x.o->tinst = real;

    // One subgroup calculation from a stored row of its own; a gap row has no transactions.
    SUBG_CALC* sc = xb->subgs;
    auto gap = [&](const char* key, CATR_REC row) {
      if (spc_msg_buffer) spc_msg_buffer[0] = '\0';
      int rc = subg_fetch_gap(x.o, sc, &row);
      rep.set(key, std::to_string(rc) + " " + subgs_text(sc).substr(0, subgs_text(sc).find(' ')) + " " +
                       std::to_string(sc->nvalues) + " " + std::to_string(sc->first_time) + "-" +
                       std::to_string(sc->last_time) + " | " + held(x.o->tinst) + "| " + msg());
      subg_clear_calc(sc);
      tmgr_purge_trans(x.o->tinst);
    };
    gap("row", CATR_REC{5, 2, 4, 6, 0, 3});
    gap("gap", CATR_REC{5, 3, 0, 0, -1, 0});
    gap("negative", CATR_REC{5, 4, -4, 6, 0, 3});
    rep.set("nullrow", subg_fetch_gap(x.o, sc, nullptr));
    drop_calcs(x.o, m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["xbar"], "0 10-12:3 8-9:3 5-7:3 | 5:1 6:1 7:1 8:1 9:1 10:1 11:1 12:1 ");
  EXPECT_EQ(r["xbar_skip"], "0 8-9:3 5-7:3 2-4:3 | 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 ");
  // From 1 upward: the range reaches to 10, the blocks are counted from its top.
  EXPECT_EQ(r["xbar_fwd"], "0 8-10:4 5-7:3 2-4:3 | 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1 ");
  EXPECT_EQ(r["xbar_short"], "0 8-12:6 3-7:5 1-2:2 | 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1 11:1 12:1 ");
  EXPECT_EQ(r["movavg"], "0 10-12:3 9-11:3 | 9:1 10:2 11:2 12:1 ");
  // No window shorter than the size: transaction 1 alone holds no moving range.
  EXPECT_EQ(r["movrng"], "0 2-3:2 1-2:2 - | 1:1 2:2 3:1 ");
  EXPECT_EQ(r["movrng4"], "0 2-3:2 1-2:2 - - | 1:1 2:2 3:1 ");
  // Clearing released exactly the references taken: the purges left nothing.
  EXPECT_EQ(r["left"], "");
  EXPECT_EQ(r["badread"], "-1 - - - | ");
  EXPECT_EQ(r["noinst"], "0 - - - | ");
  EXPECT_EQ(r["row"], "0 4-6:3 0 10040-10060 | 4:1 5:1 6:1 | ");
  EXPECT_EQ(r["gap"], "0 inv/3 -1 0-0 | | Data Not Fetched for Gap Record");
  EXPECT_EQ(r["negative"], "0 inv/4 -1 0-0 | | Data Not Fetched for Gap Record");
  EXPECT_EQ(r["nullrow"], "-1");
}

// A task context of its own with one aux field, so that the store writes aux rows.
struct AuxTask {
  TASK_REC* t = nullptr;
  SPC_REC* o = nullptr;
  explicit AuxTask(DBS_SESSION* s)
  {
    spc_task_create(&t, "spcdata", "subgroup aux test");
    std::snprintf(t->code, sizeof t->code, "sd");
    AUX_DEF* a = nullptr;
    aux_new_def(&t->aux_defs, &a);
    std::snprintf(a->name, sizeof a->name, "batch");
    a->type = AUX_T_LONG;
    o = static_cast<SPC_REC*>(spc_zalloc(sizeof(SPC_REC)));
    o->task = t;
    o->db = s;
    o->msg_tag = RTDB_UNBOUND;
    o->loc_id = o->loc_id_used = 6;
    o->subg_id = 1;
    o->gtbl = gtbl_mgr_open(t->gtbl_mgr, s, t->aux_defs);
  }
  ~AuxTask()
  {
    while (o->calcs) calc_free(&o->calcs, o->calcs);
    dorc_free_set(&o->dorc);
    if (o->tinst) tmgr_deref_inst(t->tran_mgr, o->tinst);
    if (o->gtbl) gtbl_close(t->gtbl_mgr, o->gtbl);
    std::free(o);
    spc_task_free(t);
  }
};

// "id:aux refs/batch" of every transaction held ("-" without an aux value).
std::string aux_held(const TRAN_INST* inst) {
  std::string out;
  for (const TRAN_REC* t = inst ? inst->first : nullptr; t; t = t->next) {
    const AUX_VAL_REC* a = t->dimn ? t->dimn->aux : nullptr;
    out += std::to_string(t->id) + ":" + std::to_string(t->aux_refs) + "/" + (a ? std::to_string(a->value.i32) : "-") +
           " ";
  }
  return out;
}

TEST_P(SubgLoad, AuxDataHeldWhileTheSubgroupsShowIt)
{
  Result r = run("SPCL3", 1, [](DBS_SESSION* s, Report& rep) {
    AuxTask x(s);
    if (!x.o->gtbl || !x.o->gtbl->dimn_aux) {
      rep.set("open", msg());
      return;
    }
    std::string err;
    for (int i = 1; i <= 9; i++) {
      TRAN_REC* t = tran_new();
      t->qty = 1;
      TRAN_VAL* v = tran_set_value(t, 2, TRAN_KIND_DIMN, dval(i), 1, 1000 + i, 0);
      AUX_VAL_REC* a = nullptr;
      aux_add_value(&v->aux, &a, x.t->aux_defs);
      a->value.i32 = 100 + i;
      if (tran_store(x.o, t) != 0) err += msg();
      tran_free(t);
    }
    rep.set("store", err);
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    x.o->tinst = tmgr_attach_inst(x.t->tran_mgr, x.o->gtbl, 1, 6);
    CALC_REC* c = calc_with(x.o, CALC_XBARR, 2, 3);
    rep.set("load", subg_load_window(c->subgs, 0, 9, 1, 0));
    rep.set("loaded", aux_held(x.o->tinst));
    // The newest subgroup only, then all; a second reference is never taken.
    rep.set("one", subg_ref_aux(c->subgs, 1));
    rep.set("held_one", aux_held(x.o->tinst));
    rep.set("all", subg_ref_aux(c->subgs, 0));
    rep.set("held_all", aux_held(x.o->tinst));
    rep.set("flags", std::to_string(c->subgs->aux) + std::to_string(c->subgs->next->aux) +
                         std::to_string(c->subgs->next->next->aux));
    // Released one subgroup at a time: the values go with the last holder.
    subg_deref_aux(c->subgs, 2);
    rep.set("released_two", aux_held(x.o->tinst));
    subg_deref_aux(c->subgs, 0);
    rep.set("released_all", aux_held(x.o->tinst));
    // Clearing a subgroup that holds aux references releases them too.
    rep.set("again", subg_ref_aux(c->subgs, 0));
    clear_all(c);
    tmgr_purge_trans(x.o->tinst);
    rep.set("cleared", aux_held(x.o->tinst));
    SUBG_CALC* orphan = nullptr;
    subg_new_calc(&orphan, &orphan, LIST_HEAD, nullptr);
    rep.set("noowner", subg_ref_aux(orphan, 0));
    subg_free_calc(&orphan, orphan);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["load"], "0");
  EXPECT_EQ(r["loaded"], "4:0/- 5:0/- 6:0/- 7:0/- 8:0/- 9:0/- ");
  EXPECT_EQ(r["one"], "0");
  EXPECT_EQ(r["held_one"], "4:0/- 5:0/- 6:0/- 7:0/- 8:1/108 9:1/109 ");
  EXPECT_EQ(r["all"], "0");
  EXPECT_EQ(r["held_all"], "4:1/104 5:1/105 6:1/106 7:1/107 8:1/108 9:1/109 ");
  EXPECT_EQ(r["flags"], "111");
  EXPECT_EQ(r["released_two"], "4:1/104 5:1/105 6:0/- 7:0/- 8:0/- 9:0/- ");
  EXPECT_EQ(r["released_all"], "4:0/- 5:0/- 6:0/- 7:0/- 8:0/- 9:0/- ");
  EXPECT_EQ(r["again"], "0");
  EXPECT_EQ(r["cleared"], "");
  EXPECT_EQ(r["noowner"], "-1");
}

INSTANTIATE_TEST_SUITE_P(Backends, SubgLoad, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace subg_load_test
