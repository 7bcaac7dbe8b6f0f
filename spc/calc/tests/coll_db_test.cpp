// Collection over real tables (Rowvault on SQLite and PostgreSQL): acceptance with its quantity
// checks and warnings, a store that fails, the hand-over to the calculations, the collect tag
// sets read from their configured values, and the configuration checks.
#include <string>

#include "calc_plant.h"
#include "spccoll.h"
#include "spcmsg.h"
#include "spcsamp.h"

namespace coll_db_test {

namespace {

using namespace calcplant;

using Coll = CalcDb;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The object ready to collect: unbound tags, the quantity as its local value, dimension D1 (id 1)
// and characteristic C1 (id 2) in its DORC set.
void collecting(SPC_REC* o, int32_t qty) {
  o->accept_tag = o->cstat_tag = o->ctrig_tag = RTDB_UNBOUND;
  rtdb_init_ref(&o->qty_tag, &o->qty, KV_LONG, 0, 11004);
  o->qty = qty;
  dorc_attach(&o->dorc, dorc_new(DORC_DIMN, 1, "D1"));
  dorc_attach(&o->dorc, dorc_new(DORC_CHAR, 2, "C1"));
  o->tran = tran_new();
}

// A dimension read n times, as collection records it.
void read_dimn(SPC_REC* o, int n) {
  for (int i = 1; i <= n; i++) {
    TVAL_DATA d{};
    d.dimn = i;
    tran_set_value(o->tran, 1, TRAN_KIND_DIMN, d, int16_t(i), 1000, 0);
    dorc_find_id(o->dorc, DORC_DIMN, 1)->count++;
  }
}

void read_char(SPC_REC* o, int16_t fails) {
  TVAL_DATA c{};
  c.chr.fail = fails;
  c.chr.def = uint32_t(fails);
  tran_set_value(o->tran, 2, TRAN_KIND_CHAR, c, 1, 1000, 0);
}

struct AcceptCase {
  const char* name;
  int32_t qty;
  int reads;       // of D1
  int16_t fails;   // of C1, 0 none
  int procs;
  const char* result;   // "r/last transaction id/D1 count/values left/sample count"
  const char* warning;  // in the trace, "" none
};

TEST_P(Coll, AcceptanceChecksStoresAndHandsOn) {
  const AcceptCase cases[] = {
      {"three readings, quantity 3", 3, 3, 0, 0, "0/1/0/0/3", ""},
      {"three readings, quantity 2", 2, 3, 0, 0, "0/1/0/0/2", "3 values of D1 read for a quantity of 2"},
      {"fails above the quantity", 1, 1, 4, 0, "0/1/0/0/1", "4 failed units in a sample of 1"},
      {"quantity 0 refused", 0, 2, 0, 0, "-1/0/0/0/0", "Quantity 0 below 1"},
      // The quantity columns cannot hold it: not stored, so not accepted, nothing counted.
      {"a store that fails", 70000, 1, 0, 0, "-1/0/0/0/0", "Transaction quantity 70000 above 32767"},
      {"handed to the calculations", 2, 2, 0, SPC_PROC_CALC, "0/1/0/0/2", ""},
  };
  int16_t sub = 20;
  for (const AcceptCase& c : cases) {
    sub++;
    Result r = run("SPCC1", 1, [&](DBS_SESSION* s, Report& rep) {
      Obj x(s, 3, sub);
      Traced tr(x.o, 4, c.procs);
      collecting(x.o, c.qty);
      samp_create(&x.o->samp);
      SAMP_REC* sp = x.o->samp;
      sp->qty_tag = sp->fails_tag = sp->close_tag = sp->result_tag = RTDB_UNBOUND;
      sp->mode = SAMP_VARIABLE;
      read_dimn(x.o, c.reads);
      if (c.fails) read_char(x.o, c.fails);
      int res = coll_accept(x.o);
      rep.set("r", std::to_string(res) + "/" + std::to_string(x.o->last_tran) + "/" +
                       std::to_string(dorc_find_id(x.o->dorc, DORC_DIMN, 1)->count) + "/" +
                       std::to_string(x.o->tran ? tran_count_values(x.o->tran, TRAN_KIND_BOTH, 0) : -1) + "/" +
                       std::to_string(sp->qty));
      // Handed on or kept, the object has an empty current transaction for the next sample.
      rep.set("current", x.o->tran ? "yes" : "none");
      // The daily log holds the earlier cases too: only this case's part.
      std::string text = tr.text();
      rep.set("trace", text.substr(text.rfind("START:")));
      tran_free(x.o->tran);
      samp_free(x.o->samp);
    });
    EXPECT_EQ(r["r"], c.result) << c.name;
    EXPECT_EQ(r["current"], "yes") << c.name;
    if (*c.warning) {
      EXPECT_TRUE(has(r["trace"], c.warning)) << c.name << "\n" << r["trace"];
    } else {
      EXPECT_FALSE(has(r["trace"], "WARN")) << c.name << "\n" << r["trace"];
    }
  }
}

// A collect tag set read from its configured kind and name (its tags unbound).
struct ReadCase {
  const char* name;
  int16_t kind;
  const char* item;
  int fixed;
  const char* values;   // dimension and characteristic values recorded
  const char* report;   // in the trace, "" none
};

TEST_P(Coll, CollectTagSetsReadOrSkipped) {
  const ReadCase cases[] = {
      {"a characteristic with no fails nor defects", DORC_CHAR, "C1", 0, "0/0", ""},
      {"a dimension whose value cannot be read", DORC_DIMN, "  D1  ", 0, "0/0", ""},
      {"a name beginning with *", DORC_DIMN, "*D1", 0, "0/0", "The dimension name begins with *"},
      {"an empty name", DORC_CHAR, "   ", 0, "0/0", "The characteristic name is empty"},
      {"an unknown kind", 5, "D1", 0, "0/0", "Collect kind 5 is neither"},
      {"not in the plan", DORC_DIMN, "D1", 1, "0/0", "The dimension D1 is not in the plan"},
  };
  for (const ReadCase& c : cases) {
    Result r = run("SPCC2", 1, [&](DBS_SESSION* s, Report& rep) {
      Obj x(s, 3, 7);
      Traced tr(x.o, 4);
      collecting(x.o, 1);
      x.o->fixed_set = int16_t(c.fixed);
      COLL_TAGS* ct = nullptr;
      coll_tags_create(&x.o->coll, &ct);
      ct->kind = c.kind;
      std::snprintf(ct->name, sizeof ct->name, "%s", c.item);
      rep.set("read", coll_read_tags(x.o));
      rep.set("values", std::to_string(tran_count_values(x.o->tran, TRAN_KIND_DIMN, 0)) + "/" +
                            std::to_string(tran_count_values(x.o->tran, TRAN_KIND_CHAR, 0)));
      rep.set("name", ct->name);
      rep.set("trace", tr.text());
      coll_tags_free(&x.o->coll, ct);
      tran_free(x.o->tran);
    });
    EXPECT_EQ(r["read"], "0") << c.name;
    EXPECT_EQ(r["values"], c.values) << c.name;
    if (*c.report) {
      EXPECT_TRUE(has(r["trace"], c.report)) << c.name << "\n" << r["trace"];
    }
  }
}

TEST_P(Coll, ConfigurationChecks) {
  Result r = run("SPCC3", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    Traced tr(x.o, 4);
    collecting(x.o, 0);
    rep.set("bare", coll_check_cfg(x.o));
    COLL_TAGS* ct = nullptr;
    coll_tags_create(&x.o->coll, &ct);
    ct->kind = 3;
    x.o->accept_tag = 5;
    x.o->qty = 1;
    rep.set("set", coll_check_cfg(x.o));
    ct->kind = DORC_DIMN;
    std::snprintf(ct->name, sizeof ct->name, "D1");
    rtdb_init_nameref(&ct->value, &x.o->accept_tag, 11093);
    rep.set("good", coll_check_cfg(x.o));
    rep.set("trace", tr.text());
    coll_tags_free(&x.o->coll, ct);
    tran_free(x.o->tran);
  });
  EXPECT_EQ(r["bare"], "-1");
  EXPECT_EQ(r["set"], "-1");
  EXPECT_EQ(r["good"], "0");
  for (const char* m : {"has no accept tag", "default quantity of 0", "has no collect tag set", "no default name",
                        "default kind other than", "has no value, fails or defects tag"})
    EXPECT_TRUE(has(r["trace"], m)) << m << "\n" << r["trace"];
}

INSTANTIATE_TEST_SUITE_P(Backends, Coll, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace coll_db_test
