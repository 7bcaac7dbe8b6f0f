// Acceptance sampling over real tables (Rowvault on SQLite and PostgreSQL): samples closing by
// size and by trigger, an empty sample, the open sample rebuilt at restart from memory and from
// DIMN_TRAN and CHAR_TRAN, the flag cleared, and the setters' refusals.
#include <algorithm>
#include <string>
#include <vector>

#include "calc_plant.h"
#include "spcmsg.h"
#include "spcsamp.h"
#include "spctrig.h"

namespace samp_db_test {

namespace {

using namespace calcplant;

using Samp = CalcDb;

BTBL* stat_table(SPC_REC* o) { return o->gtbl->common->hist[HT_SUBG_STAT]; }

// The application's SUBG_STAT row as "last/flag", or "none".
std::string stat_row(SPC_REC* o) {
  APST_REC r{};
  if (apst_fetch(o->db, stat_table(o), o->loc_id, o->subg_id, &r) != 0) return "none";
  return std::to_string(r.last_tran) + "/" + std::to_string(r.sample_flg);
}

int put_stat_row(SPC_REC* o, int32_t last, int16_t flag) {
  APST_REC r{o->loc_id, o->subg_id, last, 1, flag};
  return btbl_write(o->db, stat_table(o), 1, &r, apst_rec2da);
}

// A sampling record whose tags are all unbound, attached to the object.
void sampling(SPC_REC* o, int16_t mode, int32_t size, int32_t criteria) {
  samp_create(&o->samp);
  SAMP_REC* s = o->samp;
  s->qty_tag = s->fails_tag = s->close_tag = s->result_tag = RTDB_UNBOUND;
  s->mode_tag = s->criteria_tag = s->size_tag = s->lot_tag = RTDB_UNBOUND;
  s->mode = mode;
  s->samp_size = size;
  s->criteria = criteria;
}

std::string counters(SPC_REC* o) { return std::to_string(o->samp->qty) + "/" + std::to_string(o->samp->fails); }

// A stored transaction of that quantity: one dimension value and, with fails, a characteristic.
TRAN_REC* stored(SPC_REC* o, int32_t qty, double value, int16_t fails = 0) {
  TRAN_REC* t = tran_new();
  t->qty = qty;
  TVAL_DATA d{};
  d.dimn = value;
  tran_set_value(t, 1, TRAN_KIND_DIMN, d, 1, 1000, 0);
  if (fails) {
    TVAL_DATA c{};
    c.chr.fail = fails;
    c.chr.def = uint32_t(fails);
    tran_set_value(t, 2, TRAN_KIND_CHAR, c, 1, 1000, 0);
  }
  tran_store(o, t);
  return t;
}

// Dimension 1 with a lower limit of 0: a negative value is a failed unit.
void limits(SPC_REC* o) {
  DORC_REC* d = dorc_new(DORC_DIMN, 1, "D1");
  d->flags = DORC_HAS_LSL;
  d->lsl = 0.0;
  dorc_attach(&o->dorc, d);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_P(Samp, FixedSampleClosesWhenComplete) {
  Result r = run("SPCS1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    Traced tr(x.o, 7);
    limits(x.o);
    sampling(x.o, SAMP_FIXED, 10, 9);
    rep.set("row", put_stat_row(x.o, 0, 1));
    std::string steps;
    for (auto [qty, value] : {std::pair{4, 1.0}, {4, -1.0}, {3, 2.0}}) {
      TRAN_REC* t = stored(x.o, qty, value);
      int res = samp_add_tran(x.o, t, 0);
      steps += std::to_string(res) + ":" + counters(x.o) + " ";
      tran_free(t);
    }
    rep.set("steps", steps);
    rep.set("stat", stat_row(x.o));
    rep.set("last", x.o->last_tran);
    rep.set("trace", tr.text());
    samp_free(x.o->samp);
  });
  // 4 + 4 + 3 = 11 units, one below the limit: 10 good units pass a criteria of 9.
  EXPECT_EQ(r["row"], "0");
  EXPECT_EQ(r["steps"], "0:4/0 0:8/1 0:0/0 ");
  EXPECT_EQ(r["stat"], r["last"] + "/1");
  EXPECT_TRUE(has(r["trace"], "Sample Size = 11: Total Fails = 1 [Criteria=9]")) << r["trace"];
  EXPECT_TRUE(has(r["trace"], "The sample closed with 11 units, its size is 10")) << r["trace"];
  EXPECT_FALSE(has(r["trace"], "Sample Failed")) << r["trace"];
}

TEST_P(Samp, VariableSampleClosesOnlyByTrigger) {
  Result r = run("SPCS2", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    Traced tr(x.o, 7);
    sampling(x.o, SAMP_VARIABLE, 2, 5);
    put_stat_row(x.o, 0, 1);
    for (int i = 0; i < 3; i++) {
      TRAN_REC* t = stored(x.o, 2, 1.0, 1);
      samp_add_tran(x.o, t, 0);
      tran_free(t);
    }
    rep.set("open", counters(x.o));
    rep.set("stat_open", stat_row(x.o));
    rep.set("close", samp_add_tran(x.o, nullptr, 1));
    rep.set("closed", counters(x.o));
    rep.set("stat", stat_row(x.o));
    // An empty sample closes too: no verdict, but the row moves on and the counters stay 0.
    rep.set("empty", samp_add_tran(x.o, nullptr, 1));
    rep.set("trace", tr.text());
    samp_free(x.o->samp);
  });
  EXPECT_EQ(r["open"], "6/3");
  EXPECT_EQ(r["stat_open"], "0/1");
  EXPECT_EQ(r["close"], "0");
  EXPECT_EQ(r["closed"], "0/0");
  EXPECT_EQ(r["stat"], "3/1");
  EXPECT_EQ(r["empty"], "0");
  // 6 units, 3 failed: 3 good units are below the criteria of 5.
  EXPECT_TRUE(has(r["trace"], "Sample Failed")) << r["trace"];
  EXPECT_TRUE(has(r["trace"], "Sample Size <= 0 Not Allowed")) << r["trace"];
  EXPECT_FALSE(has(r["trace"], "its size is")) << r["trace"];
}

// The open sample after id 1, transactions 2 to 6 stored; `memory` names those still in memory.
struct RestoreCase {
  const char* name;
  int16_t mode;
  int32_t size;
  std::vector<int> memory;
  const char* counters;   // after the restore
  const char* stat;       // the SUBG_STAT row after it
};

TEST_P(Samp, OpenSampleRebuiltAtRestart) {
  const RestoreCase cases[] = {
      {"all in memory", SAMP_VARIABLE, 0, {2, 3, 4, 5, 6}, "6/3", "1/1"},
      {"first ones from the tables", SAMP_VARIABLE, 0, {4, 5, 6}, "6/3", "1/1"},
      {"a gap in memory", SAMP_VARIABLE, 0, {2, 3, 4, 6}, "6/3", "1/1"},
      {"none in memory", SAMP_VARIABLE, 0, {}, "6/3", "1/1"},
      {"fixed and complete: closed at once", SAMP_FIXED, 5, {3, 4, 5, 6}, "0/0", "6/1"},
  };
  int16_t sub = 10;
  for (const RestoreCase& c : cases) {
    // Each case under its own subgroup: its ids start at 1 in the one database of the test.
    sub++;
    Result r = run("SPCS3", 1, [&](DBS_SESSION* s, Report& rep) {
      Obj x(s, 3, sub);
      limits(x.o);
      TRAN_MGR* m = tmgr_create();
      x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, x.o->subg_id, x.o->loc_id);
      tran_free(stored(x.o, 2, 1.0));
      put_stat_row(x.o, 1, 1);
      // Quantities 1, 1, 2, 1, 1; a value below the limit in 3, two failed units in 5.
      const int32_t qty[] = {1, 1, 2, 1, 1};
      for (int id = 2; id <= 6; id++) {
        TRAN_REC* t = stored(x.o, qty[id - 2], id == 3 ? -5.0 : 1.0, id == 5 ? 2 : 0);
        if (std::find(c.memory.begin(), c.memory.end(), id) != c.memory.end())
          tmgr_attach_tran(x.o->tinst, t);
        else
          tran_free(t);
      }
      sampling(x.o, c.mode, c.size, 0);
      x.o->last_tran = 0;
      rep.set("r", samp_restore(x.o));
      rep.set("last", x.o->last_tran);
      rep.set("counters", counters(x.o));
      rep.set("stat", stat_row(x.o));
      samp_free(x.o->samp);
      tmgr_deref_inst(m, x.o->tinst);
      tmgr_free(m);
    });
    EXPECT_EQ(r["r"], "0") << c.name;
    EXPECT_EQ(r["last"], "6") << c.name;
    EXPECT_EQ(r["counters"], c.counters) << c.name;
    EXPECT_EQ(r["stat"], c.stat) << c.name;
  }
}

TEST_P(Samp, RestartWithoutOpenSampleAndClearedFlag) {
  Result r = run("SPCS4", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    sampling(x.o, SAMP_FIXED, 5, 0);
    rep.set("no_row", samp_restore(x.o));
    rep.set("no_row_stat", stat_row(x.o));
    tran_free(stored(x.o, 3, 1.0));
    tran_free(stored(x.o, 3, 1.0));
    put_stat_row(x.o, -1, 0);
    // No open sample: one opens after the last id, nothing counted.
    rep.set("open", samp_restore(x.o));
    rep.set("open_stat", stat_row(x.o));
    rep.set("open_counters", counters(x.o));
    // Nothing after the last id: nothing to count.
    rep.set("empty", samp_restore(x.o));
    rep.set("empty_counters", counters(x.o));
    rep.set("clear", samp_clear_flag(x.o));
    rep.set("clear_stat", stat_row(x.o));
    rep.set("clear_again", samp_clear_flag(x.o));
    samp_free(x.o->samp);
  });
  EXPECT_EQ(r["no_row"], "0");
  EXPECT_EQ(r["no_row_stat"], "none");
  EXPECT_EQ(r["open"], "0");
  EXPECT_EQ(r["open_stat"], "2/1");
  EXPECT_EQ(r["open_counters"], "0/0");
  EXPECT_EQ(r["empty"], "0");
  EXPECT_EQ(r["empty_counters"], "0/0");
  EXPECT_EQ(r["clear"], "0");
  EXPECT_EQ(r["clear_stat"], "2/0");
  EXPECT_EQ(r["clear_again"], "0");
}

TEST_P(Samp, SettersRefuseWhatCannotBeRight) {
  Result r = run("SPCS5", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    Traced tr(x.o, 4);
    rep.set("none", samp_set_criteria(x.o, 3) + samp_set_mode(x.o, 1) + samp_set_lotsize(x.o, 2) +
                        samp_set_sampsize(x.o, 2) + samp_set_mode(nullptr, 1));
    sampling(x.o, SAMP_FIXED, 0, 4);
    SAMP_REC* p = x.o->samp;
    std::string out;
    auto step = [&](const char* what, int res) {
      out += std::string(what) + "=" + std::to_string(res) + ":" + std::to_string(p->mode) + "/" +
             std::to_string(p->criteria) + "/" + std::to_string(p->lot_size) + "/" + std::to_string(p->samp_size) + " ";
    };
    step("crit-1", samp_set_criteria(x.o, -1));
    step("crit0", samp_set_criteria(x.o, 0));
    step("size0", samp_set_sampsize(x.o, 0));
    step("size8", samp_set_sampsize(x.o, 8));
    step("size-3", samp_set_sampsize(x.o, -3));
    step("lot0", samp_set_lotsize(x.o, 0));
    step("lot6", samp_set_lotsize(x.o, 6));
    step("mode2", samp_set_mode(x.o, 2));
    step("mode5", samp_set_mode(x.o, 5));
    rep.set("steps", out);
    rep.set("valid", std::to_string(samp_mode_valid(-1)) + std::to_string(samp_mode_valid(0)) +
                         std::to_string(samp_mode_valid(2)) + std::to_string(samp_mode_valid(3)));
    rep.set("trace", tr.text());
    samp_free(x.o->samp);
  });
  EXPECT_EQ(r["none"], "0");
  EXPECT_EQ(r["steps"],
            "crit-1=0:1/4/0/0 crit0=1:1/0/0/0 size0=0:1/0/0/1 size8=1:1/0/0/8 size-3=0:1/0/0/8 lot0=0:1/0/1/8 "
            "lot6=1:1/0/6/8 mode2=1:2/0/6/8 mode5=0:0/0/6/8 ");
  EXPECT_EQ(r["valid"], "0110");
  for (const char* m : {"Sampling criteria -1 refused", "Sample size 0 refused", "Sample size -3 refused",
                        "Lot size 0 refused", "Sampling mode 5 refused"})
    EXPECT_TRUE(has(r["trace"], m)) << m << "\n" << r["trace"];
}

// The sampling value handlers refuse while the application is enabled or its plan overrides,
// keeping the values in force, and name themselves when called without their user words.
TEST_P(Samp, ValueTriggersRefusedAndArgumentsChecked) {
  Result r = run("SPCS6", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    Traced tr(x.o, 6);
    sampling(x.o, SAMP_FIXED, 5, 4);
    x.o->samp->lot_size = 9;
    uint32_t unbound = RTDB_UNBOUND;
    KVDTP_TAG* elem = reinterpret_cast<KVDTP_TAG*>(&unbound);
    KVDTP_VALUE v{};
    v.f = 50;
    KVDTP_WORD w[2] = {reinterpret_cast<KVDTP_WORD>(x.o), reinterpret_cast<KVDTP_WORD>(x.o->samp)};
    x.o->key_lock = 1;
    trig_change_sampsize(elem, &v, 2, w);
    trig_change_lotsize(elem, &v, 2, w);
    x.o->key_lock = 0;
    x.o->plan_override = 1;
    std::snprintf(x.o->plan, sizeof x.o->plan, "P7");
    trig_change_criteria(elem, &v, 2, w);
    trig_enable_sampling(elem, &v, 2, w);
    trig_change_criteria(elem, &v, 1, w);
    trig_enable_sampling(elem, &v, 0, nullptr);
    trig_close_sample(elem, &v, 0, nullptr);
    rep.set("values", std::to_string(x.o->samp->mode) + "/" + std::to_string(x.o->samp->samp_size) + "/" +
                          std::to_string(x.o->samp->lot_size) + "/" + std::to_string(x.o->samp->criteria));
    rep.set("trace", tr.text());
    samp_free(x.o->samp);
  });
  EXPECT_EQ(r["values"], "1/5/9/4");
  for (const char* m : {"trig_change_criteria", "trig_enable_sampling", "trig_close_sample"})
    EXPECT_TRUE(has(r["trace"], m)) << m << "\n" << r["trace"];
  EXPECT_TRUE(has(r["trace"], "P7")) << r["trace"];
}

INSTANTIATE_TEST_SUITE_P(Backends, Samp, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace samp_db_test
