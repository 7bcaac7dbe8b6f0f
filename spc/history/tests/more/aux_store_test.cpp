// Aux values of transaction values stored as rows of the AUX_TRAN tables through a real Rowvault
// on SQLite and PostgreSQL, and the aux definitions found by name.
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spcaux.h"

namespace aux_store_test {

namespace {

using namespace calcplant;
using AuxStore = CalcDb;

// Checks how aux definitions are looked up and given columns, and how a list of aux values becomes
// one row of an aux table. The tests without a database work on small chains of definitions built
// by this helper, which starts each column at -1, meaning none. The parameterised test opens the
// tables from such a chain on each backend, stores a list and fetches the row back by its key. Its
// body records results by name in the report, and the expectations compare them after run returns.
AUX_DEF def(const char* name, int type, int length = 0)
{
  AUX_DEF d{};
  std::memcpy(d.name, name, std::min(std::strlen(name), sizeof d.name - 1));
  d.column = -1;
  d.type = int16_t(type);
  d.length = int16_t(length);
  return d;
}

TEST(AuxDefs, FoundByNameWithoutRegardToCase)
{
  AUX_DEF d[3] = {def("Operator", 3, 8), def("batch", 4), def("weight", 2)};
  d[0].next = &d[1];
  d[1].next = &d[2];
  // Preset to a real definition, so that the null after the failed search for machine shows that
  // the call cleared it.
  AUX_DEF* out = &d[0];
  EXPECT_EQ(aux_find_def(d, &out, "BATCH"), 0);
  EXPECT_EQ(out, &d[1]);
  EXPECT_EQ(aux_find_def(d, &out, "operator"), 0);
  EXPECT_EQ(out, &d[0]);
  EXPECT_EQ(aux_find_def(d, &out, "machine"), -100);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(aux_find_def(nullptr, &out, "batch"), -100);
  // A missing output pointer is an error, -1, distinct from the -100 of a name that is not found.
  EXPECT_EQ(aux_find_def(d, nullptr, "batch"), -1);
}

// Receives the fetched row. The member shown takes a column number instead of a value.
struct AUXROW {
  int32_t tran, loc, sub, dorc, seq;
  char op[16];
  int32_t batch;
  double weight;
  int16_t shift;
  int16_t shown;
};

TEST_P(AuxStore, ValuesOfEachTypeInTheirColumns)
{
  Result r = run("SPCA1", 1, [](DBS_SESSION* s, Report& rep) {
    AUX_DEF d[5] = {def("operator", 3, 8), def("batch", 4), def("weight", 2), def("shift", 1), def("shown", 0)};
    for (int i = 0; i < 4; i++)
      d[i].next = &d[i + 1];
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, d);
    if (!g || !g->dimn_aux) {
      rep.set("open", msg());
      gtbl_mgr_free(m);
      return;
    }
    SPC_REC* o = static_cast<SPC_REC*>(spc_zalloc(sizeof(SPC_REC)));
    o->db = s;
    // The two location ids differ on purpose: the row must carry loc_id_used, 3, and the fetch
    // below asks for 3.
    o->loc_id = 2;
    o->loc_id_used = 3;
    o->subg_id = 7;
    BTBL* b = g->dimn_aux;
    AUX_VAL_REC* list = nullptr;
    AUX_VAL_REC* v = nullptr;
    // An empty list counts as success, while a missing object is an error.
    rep.set("empty", aux_store_tran(o, b, nullptr, 4, 1, 50));
    rep.set("null", aux_store_tran(nullptr, b, nullptr, 4, 1, 50));
    // The definition's type decides which member of value to fill: text for 3, i32 for 4, f for 2
    // and i16 for 1.
    aux_add_value(&list, &v, &d[0]);
    std::strcpy(v->value.text, "ANNA");
    aux_add_value(&list, &v, &d[1]);
    v->value.i32 = 123456;
    aux_add_value(&list, &v, &d[2]);
    v->value.f = 2.75;
    aux_add_value(&list, &v, &d[3]);
    v->value.i16 = 2;
    // A type 0 value in the list must not make the store fail, although it has no column to go to.
    aux_add_value(&list, &v, &d[4]);
    v->value.i16 = 9;
    rep.set("store", aux_store_tran(o, b, list, 4, 2, 51));
    rep.set("cols", b->hsdata->ncols);
    AUXROW out{};
    rep.set("one", autr_fetch_one(s, b, 3, 7, 4, 51, 2, [](void* rec, HS_DA* da, int row) {
      AUXROW* a = static_cast<AUXROW*>(rec);
      a->tran = int32_t(dbs_get_double(da, 0, row));
      a->loc = int32_t(dbs_get_double(da, 1, row));
      a->sub = int32_t(dbs_get_double(da, 2, row));
      a->dorc = int32_t(dbs_get_double(da, 3, row));
      a->seq = int32_t(dbs_get_double(da, 4, row));
      // The five fixed columns are read by position, but the configured ones are looked up by
      // name, because their positions depend on the definitions.
      dbs_get_text(da, dbs_find_col(da, "OPERATOR"), row, a->op, sizeof a->op);
      dbs_rtrim(a->op);
      a->batch = int32_t(dbs_get_double(da, dbs_find_col(da, "BATCH"), row));
      a->weight = dbs_get_double(da, dbs_find_col(da, "WEIGHT"), row);
      a->shift = int16_t(dbs_get_double(da, dbs_find_col(da, "SHIFT"), row));
      // Keeps the result of the search itself: -1 proves that the table has no SHOWN column.
      a->shown = int16_t(dbs_find_col(da, "SHOWN"));
      return 0;
    }, &out));
    rep.set("row", std::to_string(out.tran) + "/" + std::to_string(out.loc) + "/" + std::to_string(out.sub) + "/" +
                       std::to_string(out.dorc) + "/" + std::to_string(out.seq) + "/" + out.op + "/" +
                       std::to_string(out.batch) + "/" + std::to_string(out.weight) + "/" +
                       std::to_string(out.shift) + "/" + std::to_string(out.shown));
    dbs_commit(s, 0, 0);
    aux_free_values(&list);
    std::free(o);
    // The tables are closed before the manager they were opened from is freed.
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["empty"], "0");
  EXPECT_EQ(r["null"], "-1");
  EXPECT_EQ(r["store"], "0");
  EXPECT_EQ(r["one"], "51");  // the transaction id of the row found
  // Type 0 has no column: it is never stored.
  EXPECT_EQ(r["row"], "51/3/7/4/2/ANNA/123456/2.750000/2/-1");
}

INSTANTIATE_TEST_SUITE_P(Backends, AuxStore, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

namespace {

// The refused note leaves no gap: after the five fixed fields weight gets column 5 and memo 6,
// which makes seven fields.
TEST(AuxDefs, ATextOfNoLengthIsAnInvalidDefinitionWithoutAColumn)
{
  AUX_DEF d[3] = {def("note", 3, 0), def("weight", 2), def("memo", 3, 12)};
  d[0].next = &d[1];
  d[1].next = &d[2];
  DBS_TBLDEF* t = aux_def_tables("AUX_TRAN", d);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nfields, 7);
  EXPECT_EQ(d[0].status, AUX_BADTYPE);
  EXPECT_EQ(d[0].column, -1);
  EXPECT_EQ(d[1].column, 5);
  EXPECT_EQ(d[2].column, 6);
  dbs_free_tbldef(t);
}

}  // namespace

}  // namespace aux_store_test
