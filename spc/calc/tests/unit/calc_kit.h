// calc_kit.h: a fixture for the calculation records in memory: the message files loaded, one SPC
// object without a task, and an in-memory transaction instance whose transactions a test adds.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "spccalc.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctmgr.h"
#include "spcutil.h"

class CalcKit : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("KVHOME", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
    setenv("KVLANGUAGE", "en", 1);
    ASSERT_EQ(spc_msg_init("qualtrend"), 0);
    ASSERT_EQ(spc_rec_create(&objs_, &obj_), 0);
    std::snprintf(obj_->app_name, sizeof obj_->app_name, "LINE4");
    mgr_ = tmgr_create();
    ASSERT_NE(mgr_, nullptr);
  }
  void TearDown() override {
    while (obj_ && obj_->calcs) calc_free(&obj_->calcs, obj_->calcs);
    while (objs_) spc_rec_free(&objs_, objs_);
    tmgr_free(mgr_);
    spc_msg_free();
  }

  // A calculation of the object of that type and size (no messages).
  CALC_REC* calc(int16_t type, const char* name = "D1", int32_t size = 5) {
    CALC_REC* c = nullptr;
    EXPECT_EQ(calc_create(&obj_->calcs, &c, obj_), 0);
    c->type = type;
    c->size = size;
    std::snprintf(c->name, sizeof c->name, "%s", name);
    return c;
  }
  // Transactions lo..hi of quantity 1 held in memory by the object's instance.
  void trans(int32_t lo, int32_t hi) {
    if (!obj_->tinst) obj_->tinst = tmgr_attach_inst(mgr_, nullptr, 1, 1);
    for (int32_t id = lo; id <= hi; ++id) {
      TRAN_REC* t = tran_new();
      t->id = id;
      t->qty = 1;
      ASSERT_EQ(tmgr_attach_tran(obj_->tinst, t), 0);
    }
  }
  // References of transaction id; -1 when it is no longer in memory.
  int refs(int32_t id) {
    TRAN_REC* t = obj_->tinst ? tmgr_find_tran4id(obj_->tinst, id, 0) : nullptr;
    return t && t->id == id ? t->refs : -1;
  }
  std::string msg() const { return spc_msg_buffer ? spc_msg_buffer : ""; }
  void clear_msg() {
    if (spc_msg_buffer) spc_msg_buffer[0] = '\0';
  }

  SPC_REC* objs_ = nullptr;
  SPC_REC* obj_ = nullptr;
  TRAN_MGR* mgr_ = nullptr;
};
