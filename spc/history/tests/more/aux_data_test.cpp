// The aux data of transactions through a real Rowvault on SQLite and PostgreSQL: the aux rows that
// the transaction store writes fetched back onto the values of transactions loaded into a fresh
// transaction manager, and the aux definitions checked against existing aux tables.
#include <cstring>
#include <string>
#include <vector>

#include "calc_plant.h"
#include "hslog.h"
#include "spcaux.h"
#include "spctask.h"

namespace aux_data_test {

namespace {

using namespace calcplant;
using AuxData = CalcDb;

struct DefSpec {
  const char* name;
  int type;
  int length;
};

// An SPC object of a task context of its own (not registered) whose aux definitions are given;
// its master tables opened with them, its transactions in the task's transaction manager.
struct AuxObj {
  TASK_REC* t = nullptr;
  SPC_REC* o = nullptr;
  AuxObj(DBS_SESSION* s, const std::vector<DefSpec>& defs, int16_t loc = 4, int16_t sub = 2)
  {
    spc_task_create(&t, "spcdata", "aux test");
    std::snprintf(t->code, sizeof t->code, "sd");
    for (const DefSpec& d : defs) {
      AUX_DEF* a = nullptr;
      aux_new_def(&t->aux_defs, &a);
      std::snprintf(a->name, sizeof a->name, "%s", d.name);
      a->type = int16_t(d.type);
      a->length = int16_t(d.length);
    }
    o = static_cast<SPC_REC*>(spc_zalloc(sizeof(SPC_REC)));
    o->task = t;
    o->db = s;
    o->msg_tag = RTDB_UNBOUND;
    o->loc_id = o->loc_id_used = loc;
    o->subg_id = sub;
    o->gtbl = gtbl_mgr_open(t->gtbl_mgr, s, t->aux_defs);
  }
  ~AuxObj()
  {
    if (o->tinst)
      tmgr_deref_inst(t->tran_mgr, o->tinst);
    if (o->gtbl)
      gtbl_close(t->gtbl_mgr, o->gtbl);
    std::free(o);
    spc_task_free(t);
  }
  AUX_DEF* def(const char* name)
  {
    AUX_DEF* d = nullptr;
    aux_find_def(t->aux_defs, &d, name);
    return d;
  }
  // Adds an aux value to a transaction value and marks the value as carrying aux data.
  void text(TRAN_VAL* v, const char* name, const char* text)
  {
    AUX_VAL_REC* a = nullptr;
    aux_add_value(&v->aux, &a, def(name));
    std::snprintf(a->value.text, size_t(def(name)->length) + 1, "%s", text);
  }
  AUX_VAL_REC* num(TRAN_VAL* v, const char* name)
  {
    AUX_VAL_REC* a = nullptr;
    aux_add_value(&v->aux, &a, def(name));
    return a;
  }
};

std::string aux_text(const AUX_VAL_REC* a)
{
  std::string out;
  for (; a; a = a->next) {
    out += std::string(a->def->col_name) + "=";
    switch (a->def->type) {
      case 1: out += std::to_string(a->value.i16); break;
      case 2: out += std::to_string(a->value.f); break;
      case 3: out += a->value.text; break;
      case 4: out += std::to_string(a->value.i32); break;
      default: out += "?"; break;
    }
    out += a->next ? "," : "";
  }
  return out;
}

// "<id>/<flags hex>: d<id>.<seq>{aux} ... c<id>.<seq>{aux}" per transaction of the instance.
std::string contents(TRAN_INST* i)
{
  std::string out;
  char b[32];
  for (TRAN_REC* t = i->first; t; t = t->next) {
    std::snprintf(b, sizeof b, "%d/%02x:", t->id, t->flags & 0x1C);
    out += b;
    for (TRAN_VAL* v = t->dimn; v; v = v->next)
      out += " d" + std::to_string(v->id) + "." + std::to_string(v->seq) + (v->flags & TVAL_AUX ? "*" : "") + "{" +
             aux_text(v->aux) + "}";
    for (TRAN_VAL* v = t->chars; v; v = v->next)
      out += " c" + std::to_string(v->id) + "." + std::to_string(v->seq) + (v->flags & TVAL_AUX ? "*" : "") + "{" +
             aux_text(v->aux) + "}";
    out += t->next ? "; " : "";
  }
  return out;
}

const std::vector<DefSpec> kDefs = {{"operator", 3, 8}, {"batch", 4, 0}, {"weight", 2, 0}, {"shift", 1, 0},
                                    {"shown", 0, 0}};

TEST_P(AuxData, RowsOfTheStoreComeBackOntoTheirValues)
{
  Result r = run("SPCX1", 1, [](DBS_SESSION* s, Report& rep) {
    AuxObj x(s, kDefs);
    if (!x.o->gtbl || !x.o->gtbl->dimn_aux || !x.o->gtbl->char_aux) {
      rep.set("open", msg());
      return;
    }
    std::string stored;
    for (int n = 1; n <= 3; n++) {
      TRAN_REC* t = tran_new();
      t->qty = 1;
      TRAN_VAL* d21 = tran_set_value(t, 2, TRAN_KIND_DIMN, dval(1.5), 1, 1000, 0);
      TRAN_VAL* d22 = tran_set_value(t, 2, TRAN_KIND_DIMN, dval(1.6), 2, 1000, 0);
      tran_set_value(t, 3, TRAN_KIND_DIMN, dval(7), 1, 1000, 0);
      TRAN_VAL* c51 = tran_set_value(t, 5, TRAN_KIND_CHAR, cval(1, 2), 1, 1000, 0);
      if (n == 1) {
        x.text(d21, "operator", "ANNA");
        x.num(d21, "batch")->value.i32 = 11;
        x.text(d22, "operator", "BERT");
        x.num(d22, "weight")->value.f = 2.5;
        x.num(c51, "shift")->value.i16 = 3;
        x.num(c51, "shown")->value.i16 = 9;
      } else if (n == 3) {
        x.num(d22, "batch")->value.i32 = -70000;
      }
      int res = tran_store(x.o, t);
      stored += std::to_string(res) + "/" + std::to_string(t->flags & 0x0C) + " ";
      tran_free(t);
    }
    rep.set("stored", stored);
    dbs_commit(s, 0, 0);
    disp_drop_queued();

    // A fresh manager loads the transactions from the history: aux data not loaded yet.
    TRAN_MGR* m = tmgr_create();
    x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, x.o->subg_id, x.o->loc_id);
    tmgr_fetch_trans(x.o->tinst, 1, 100, 0, nullptr, nullptr);
    rep.set("loaded", contents(x.o->tinst));
    rep.set("fetch", aux_fetch_hist(x.o, 1, 100));
    rep.set("fetched", contents(x.o->tinst));
    // A second fetch over transactions whose aux data is loaded fetches nothing: aux values taken
    // away behind the manager's back stay away.
    TRAN_REC* t1 = tmgr_find_tran4id(x.o->tinst, 1, 0);
    for (TRAN_VAL* v = t1 ? t1->dimn : nullptr; v; v = v->next)
      aux_free_values(&v->aux);
    rep.set("again", aux_fetch_hist(x.o, 1, 1));
    rep.set("again_t1", contents(x.o->tinst).substr(0, contents(x.o->tinst).find(';')));
    // Outside what the manager holds: nothing to do.
    rep.set("beyond", aux_fetch_hist(x.o, 50, 60));
    tmgr_deref_inst(m, x.o->tinst);
    x.o->tinst = nullptr;
    tmgr_free(m);
    rep.set("nullobj", aux_fetch_hist(nullptr, 1, 2));
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["stored"], "0/12 0/0 0/4 ");
  // Value flag 4 comes back from the rows, the aux values do not yet.
  EXPECT_EQ(r["loaded"], "1/0c: d2.1*{} d2.2*{} d3.1{} c5.1*{}; 2/00: d2.1{} d2.2{} d3.1{} c5.1{}; "
                         "3/04: d2.1{} d2.2*{} d3.1{} c5.1{}");
  EXPECT_EQ(r["fetch"], "0");
  // Each row on its value and sequence; NULL columns add nothing and type 0 is never stored.
  EXPECT_EQ(r["fetched"], "1/1c: d2.1*{OPERATOR=ANNA,BATCH=11} d2.2*{OPERATOR=BERT,WEIGHT=2.500000} d3.1{} "
                          "c5.1*{SHIFT=3}; 2/00: d2.1{} d2.2{} d3.1{} c5.1{}; 3/14: d2.1{} d2.2*{BATCH=-70000} d3.1{} c5.1{}");
  EXPECT_EQ(r["again"], "0");
  EXPECT_EQ(r["again_t1"], "1/1c: d2.1*{} d2.2*{} d3.1{} c5.1*{SHIFT=3}");
  EXPECT_EQ(r["beyond"], "0");
  EXPECT_EQ(r["nullobj"], "-1");
}

// Reads the trace file of the child's task context back (the trace closed first).
std::string trace_text(const std::string& path)
{
  spc_trace_close();
  return kvkit::slurp(path);
}

TEST_P(AuxData, DefinitionsCheckedAgainstExistingTables)
{
  Result r = run("SPCX2", 1, [](DBS_SESSION* s, Report& rep) {
    {
      // The tables as the first configuration made them.
      AuxObj a(s, {{"operator", 3, 8}, {"batch", 4, 0}, {"weight", 2, 0}});
      rep.set("first", a.o->gtbl && a.o->gtbl->dimn_aux ? "open" : msg());
      rep.set("same_defs", aux_check_defs(a.t->aux_defs, a.o));
      rep.set("same_table", aux_check_table(a.o->gtbl->dimn_aux, a.t->aux_defs, dbs_server_kind(s)));
      rep.set("nullobj", aux_check_defs(a.t->aux_defs, nullptr));
      rep.set("nodefs", aux_check_defs(nullptr, a.o));
      dbs_commit(s, 0, 0);
    }
    // A later configuration: a longer text, a text for a number, a field the tables lack, a fixed name.
    AuxObj b(s, {{"operator", 3, 12}, {"batch", 3, 8}, {"machine", 3, 8}, {"spc_id", 1, 0}, {"weight", 2, 0}});
    if (!b.o->gtbl || !b.o->gtbl->dimn_aux) {
      rep.set("second", msg());
      return;
    }
    spc_trace_open(b.t, SPC_SEV_TEST);
    std::string path = hs_log_path() ? hs_log_path() : "";
    rep.set("table", aux_check_table(b.o->gtbl->char_aux, b.t->aux_defs, dbs_server_kind(s)));
    std::string st;
    for (AUX_DEF* d = b.t->aux_defs; d; d = d->next)
      st += std::string(d->col_name) + ":" + std::to_string(d->status) + ":" + std::to_string(d->column) + " ";
    rep.set("status", st);
    rep.set("defs", aux_check_defs(b.t->aux_defs, b.o));
    // A type-0 definition has no database type: the table cannot be checked.
    AUX_DEF* shown = nullptr;
    aux_new_def(&b.t->aux_defs, &shown);
    std::snprintf(shown->name, sizeof shown->name, "shown");
    rep.set("type0", aux_check_table(b.o->gtbl->dimn_aux, b.t->aux_defs, dbs_server_kind(s)));
    rep.set("trace", trace_text(path));
  });
  EXPECT_EQ(r["first"], "open");
  EXPECT_EQ(r["same_defs"], "0");
  EXPECT_EQ(r["same_table"], "0");
  EXPECT_EQ(r["nullobj"], "-1");
  EXPECT_EQ(r["nodefs"], "0");
  EXPECT_EQ(r["second"], "");
  EXPECT_EQ(r["table"], "100");
  EXPECT_EQ(r["status"], "OPERATOR:-6:5 BATCH:-4:6 MACHINE:-1:-1 SPC_ID:-2:-1 WEIGHT:0:7 ");
  EXPECT_EQ(r["defs"], "-1");
  EXPECT_EQ(r["type0"], "-1");
  const std::string& t = r["trace"];
  EXPECT_NE(t.find("The aux table's column of the aux definition operator differs from it (status -6)"), std::string::npos) << t;
  EXPECT_NE(t.find("The aux table's column of the aux definition batch differs from it (status -4)"), std::string::npos) << t;
  EXPECT_NE(t.find("The aux table has no column for the aux definition machine"), std::string::npos) << t;
  EXPECT_NE(t.find("The aux definition spc_id is not valid (status -2)"), std::string::npos) << t;
  EXPECT_EQ(t.find("weight"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Backends, AuxData, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace aux_data_test
