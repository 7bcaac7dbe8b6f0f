// The plant of the transaction tests: the history test plant (Rowvault on SQLite or on the
// private PostgreSQL cluster, client tasks in child processes), skipped on PostgreSQL where no
// cluster can be started, and an SPC object of a client with its master tables open.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "hist_plant.h"
#include "spcdisp.h"
#include "spcobj.h"
#include "spctmgr.h"
#include "spctran.h"
#include "spcutil.h"

namespace calcplant {

using namespace histplant;

inline bool postgres_available()
{
  static int ok = -1;
  if (ok < 0) {
    try {
      kvpg::Cluster::shared();
      ok = 1;
    } catch (const std::exception&) {
      ok = 0;
    }
  }
  return ok == 1;
}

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
