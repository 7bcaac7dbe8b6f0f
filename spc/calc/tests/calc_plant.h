// The plant of the transaction tests: the history test plant (Rowvault on SQLite or on the
// private PostgreSQL cluster, client tasks in child processes), skipped on PostgreSQL where no
// cluster can be started, and an SPC object of a client with its master tables open.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hist_plant.h"
#include "hslog.h"
#include "spccalc.h"
#include "spckit_pg.h"
#include "spcdisp.h"
#include "spcobj.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spctran.h"
#include "spcutil.h"

namespace calcplant {

using namespace histplant;

using spckit::postgres_available;

// An SPC object of a client task: its session, its master tables (opened, creating every
// table), location id and subgroup id.
struct Obj {
  GTBL_MGR* mgr = nullptr;
  SPC_REC* o = nullptr;
  Obj(DBS_SESSION* s, int16_t loc, int16_t sub, GTBL_MGR* shared = nullptr)
  {
    mgr = shared ? shared : gtbl_mgr_create();
    own_mgr = !shared;
    o = static_cast<SPC_REC*>(spc_zalloc(sizeof(SPC_REC)));
    o->msg_tag = 0xFFFFFFFFu;
    o->db = s;
    o->gtbl = gtbl_mgr_open(mgr, s, nullptr);
    o->loc_id = loc;
    o->subg_id = sub;
  }
  ~Obj()
  {
    dorc_free_set(&o->dorc);
    if (o->gtbl)
      gtbl_close(mgr, o->gtbl);
    std::free(o);
    if (own_mgr)
      gtbl_mgr_free(mgr);
  }
  bool ok() const { return o->gtbl != nullptr; }
  bool own_mgr = true;
};

// A task context lent to a client's SPC object, its trace file open at `level`: the reports the
// object makes are written there with their severity, and the test reads them back.
struct Traced {
  SPC_REC* o = nullptr;
  TASK_REC* t = nullptr;
  std::string path;
  Traced(SPC_REC* obj, int level, int procs = 0) : o(obj)
  {
    spc_task_create(&t, "spcdata", "calc test");
    std::snprintf(t->code, sizeof t->code, "sd");
    t->procs = procs;
    o->task = t;
    spc_trace_open(t, level);
    path = hs_log_path() ? hs_log_path() : "";
  }
  ~Traced()
  {
    spc_trace_close();
    o->task = nullptr;
    spc_task_free(t);
  }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;
  // What was written so far; the trace is closed first.
  std::string text()
  {
    spc_trace_close();
    return path.empty() ? "no trace file" : kvkit::slurp(path);
  }
};

inline TVAL_DATA dval(double v)
{
  TVAL_DATA d{};
  d.dimn = v;
  return d;
}
inline TVAL_DATA cval(int16_t fail, uint32_t def)
{
  TVAL_DATA d{};
  d.chr.fail = fail;
  d.chr.def = def;
  return d;
}

// Dimension transactions first..last of the object: the value i on characteristic 2, sequence 1,
// at 10000 + i * step, quantity 1 but where `qty` (id, quantity) says otherwise. The messages of
// the stores that failed, "" when every one was stored.
inline std::string store_dimn(SPC_REC* o, int first, int last, int32_t step,
                              const std::vector<std::pair<int, int>>& qty = {})
{
  std::string err;
  for (int i = first; i <= last; i++) {
    TRAN_REC* t = tran_new();
    t->qty = 1;
    for (auto [id, q] : qty)
      if (id == i) t->qty = q;
    tran_set_value(t, 2, TRAN_KIND_DIMN, dval(i), 1, 10000 + i * step, 0);
    if (tran_store(o, t) != 0) err += msg();
    tran_free(t);
  }
  return err;
}
// The same, a failure reported under "store" (nothing reported when all were stored).
inline void store_dimn(SPC_REC* o, Report& rep, int first, int last, int32_t step)
{
  std::string err = store_dimn(o, first, last, step);
  if (!err.empty()) rep.set("store", err);
}

// The object made an application's, with the transaction instance of location 1, subgroup 1
// attached: the manager holding it (drop_calcs releases both).
inline TRAN_MGR* attach_app(SPC_REC* o)
{
  o->kind = SPC_KIND_APP;
  TRAN_MGR* m = tmgr_create();
  o->tinst = tmgr_attach_inst(m, o->gtbl, 1, 1);
  return m;
}

// A calculation of the object on characteristic 2: its type and subgroup size, scale 1.
inline CALC_REC* dimn_calc(SPC_REC* o, int16_t type, int32_t size)
{
  CALC_REC* c = nullptr;
  calc_create(&o->calcs, &c, o);
  c->type = type;
  c->dorc_id = 2;
  c->size = size;
  c->scale = 1;
  return c;
}

// The end of a client's work with calculations: every calculation freed, then the transaction
// instance released and the manager that held it.
inline void drop_calcs(SPC_REC* o, TRAN_MGR* m)
{
  while (o->calcs) calc_free(&o->calcs, o->calcs);
  tmgr_deref_inst(m, o->tinst);
  o->tinst = nullptr;
  tmgr_free(m);
}

// The instance rows of the object's location and subgroup 1, 1: "inst:calc_id/stat ...".
inline std::string inst_rows(DBS_SESSION* s, BTBL* b) {
  QDEF q;
  qdef_set_ids(&q, 1, 1, -1, -1);
  std::string out;
  cain_fetch(s, b, &q, [](void* rec, void* u) {
    CAIN_REC r;
    std::memcpy(&r, rec, sizeof r);
    *static_cast<std::string*>(u) += std::to_string(r.inst) + ":" + std::to_string(r.calc_id) + "/" +
                                     std::to_string(r.stat) + " ";
    return 0;
  }, &out);
  return out;
}

// The stored runs of an instance: "run:first-last/hist ...".
inline std::string run_rows(DBS_SESSION* s, BTBL* b, int32_t inst) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000);
  std::string out;
  catr_fetch(s, b, &q, CATR_TRAN, CATR_TRAN, [](void* rec, void* u) {
    CATR_REC c;
    std::memcpy(&c, rec, sizeof c);
    *static_cast<std::string*>(u) += std::to_string(c.tran) + ":" + std::to_string(c.first_tran) + "-" +
                                     std::to_string(c.last_tran) + "/" + std::to_string(c.hist) + " ";
    return 0;
  }, &out);
  return out;
}

class CalcDb : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override
  {
    if (GetParam() == POSTGRES && !postgres_available())
      GTEST_SKIP() << "no PostgreSQL cluster on this machine";
    plant_ = std::make_unique<Plant>(GetParam());
    ASSERT_TRUE(plant_->start());
  }
  Result run(const std::string& task, int box, std::function<void(DBS_SESSION*, Report&)> fn)
  {
    Client c(*plant_, task, box, fn);
    Result r = c.result();
    EXPECT_EQ(r["child"], "done") << plant_->output();
    EXPECT_EQ(r["leaked"], "0");
    return r;
  }
  std::unique_ptr<Plant> plant_;
};

}  // namespace calcplant
