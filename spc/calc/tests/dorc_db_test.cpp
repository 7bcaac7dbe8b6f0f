// DORC sets against the master tables of a real Rowvault (SQLite and PostgreSQL): names added in
// insert mode, an id the master table does not know, case-sensitive names; and transaction
// values with their aux values.
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spcaux.h"

namespace dorc_db_test {

namespace {

using namespace calcplant;

TEST(DorcVal, ValuesWithAuxValuesAreFreedWhole)
{
  AUX_DEF defs[5] = {};
  const int16_t types[5] = {0, DBS_FT_SMALLINT, DBS_FT_FLOAT, DBS_FT_CHAR, DBS_FT_INT};
  for (int i = 0; i < 5; i++) {
    defs[i].type = types[i];
    defs[i].length = 12;
    std::snprintf(defs[i].name, sizeof defs[i].name, "A%d", i);
  }
  TRAN_VAL* v = dorc_val_new();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->id, 0);
  EXPECT_EQ(v->aux, nullptr);
  AUX_VAL_REC* a = nullptr;
  for (AUX_DEF& d : defs)
    ASSERT_EQ(aux_add_value(&v->aux, &a, &d), 0);
  // The text of a text field lives behind its record: length + 1 bytes, zero-filled.
  EXPECT_EQ(a->def, &defs[4]);
  AUX_VAL_REC* text = v->aux->next->next->next;
  ASSERT_EQ(text->def, &defs[3]);
  EXPECT_EQ(text->value.text, reinterpret_cast<char*>(text + 1));
  std::memcpy(text->value.text, "batch-000042", 13);
  EXPECT_EQ(aux_add_value(&v->aux, &a, nullptr), -1);
  EXPECT_EQ(a, nullptr);
  // One value removed from the middle, the rest with the value.
  aux_free_value(&v->aux, v->aux->next);
  int n = 0;
  for (AUX_VAL_REC* p = v->aux; p; p = p->next) n++;
  EXPECT_EQ(n, 4);
  dorc_val_free(v);
  dorc_val_free(nullptr);

  // A transaction frees its values with their aux values; tran_free_aux only the aux values.
  TRAN_REC* t = tran_new();
  TRAN_VAL* d = tran_set_value(t, 1, TRAN_KIND_DIMN, dval(2.5), 1, 10, TVAL_AUX);
  aux_add_value(&d->aux, &a, &defs[3]);
  t->flags |= TRAN_AUX_LOADED;
  EXPECT_EQ(t->flags & TRAN_DIMN_AUX, TRAN_DIMN_AUX);
  tran_free_aux(t);
  EXPECT_EQ(d->aux, nullptr);
  EXPECT_EQ(t->flags & TRAN_AUX_LOADED, 0);
  TRAN_VAL* c = tran_set_value(t, 1, TRAN_KIND_CHAR, cval(3, 4), 1, 5, 0);
  aux_add_value(&c->aux, &a, &defs[3]);
  aux_add_value(&c->aux, &a, &defs[2]);
  EXPECT_EQ(tran_char_qty(t), 3);
  EXPECT_EQ(tran_first_time(t), 5);
  EXPECT_EQ(tran_last_time(t), 10);
  tran_free(t);
}

TEST(DorcVal, FailsAgainstTheLslAndUsl)
{
  DORC_REC* set = nullptr;
  DORC_REC* lo = dorc_new(DORC_DIMN, 1, "LOW");
  lo->flags = DORC_HAS_LSL;
  lo->lsl = 1.0;
  DORC_REC* hi = dorc_new(DORC_DIMN, 2, "HIGH");
  hi->flags = DORC_HAS_USL | DORC_HAS_LSL;
  hi->lsl = 0.0;
  hi->usl = 5.0;
  dorc_attach(&set, lo);
  dorc_attach(&set, hi);
  EXPECT_EQ(set, hi);  // new entries at the head
  TRAN_REC* t = tran_new();
  tran_set_value(t, 1, TRAN_KIND_DIMN, dval(0.5), 1, 0, 0);  // below LSL
  tran_set_value(t, 1, TRAN_KIND_DIMN, dval(1.5), 2, 0, 0);
  tran_set_value(t, 2, TRAN_KIND_DIMN, dval(6.0), 1, 0, 0);  // above USL
  tran_set_value(t, 2, TRAN_KIND_DIMN, dval(-1.0), 2, 0, 0); // below LSL
  tran_set_value(t, 3, TRAN_KIND_DIMN, dval(99), 1, 0, 0);   // no record
  EXPECT_EQ(tran_count_dimn_fails(t, set), 3);
  tran_free(t);
  dorc_free_set(&set);
}

using CalcDorc = CalcDb;

TEST_P(CalcDorc, MasterTables)
{
  Result r = run("SPCD1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    GTBL* g = x.o->gtbl;
    DORC_REC* set = nullptr;
    // Without master tables: an entry with id -1, found again; kind 1 is another entry.
    DORC_REC* a = dorc_get_by_name(&set, DORC_DIMN, "LENGTH", nullptr, 0);
    rep.set("a_id", a ? a->id : 99);
    rep.set("again", dorc_get_by_name(&set, DORC_DIMN, "LENGTH", nullptr, 0) == a);
    DORC_REC* a1 = dorc_get_by_name(&set, DORC_CHAR, "LENGTH", nullptr, 0);
    rep.set("kind1", a1 != a && a1 != nullptr);
    // Insert mode: a name DIMN_MST lacks gets a new id.
    DORC_REC* w = dorc_get_by_name(&set, DORC_DIMN, "WIDTH", g, 1);
    rep.set("w_id", w ? w->id : 99);
    DORC_REC* h = dorc_get_by_name(&set, DORC_DIMN, "HEIGHT", g, 1);
    rep.set("h_id", h ? h->id : 99);
    // Names are case-sensitive.
    DORC_REC* wl = dorc_get_by_name(&set, DORC_DIMN, "width", g, 1);
    rep.set("wl", wl && wl != w ? wl->id : 99);
    rep.set("find_w", dorc_find_name(set, DORC_DIMN, "WIDTH") == w);
    rep.set("find_none", dorc_find_name(set, DORC_DIMN, "Width") == nullptr);
    // Without insert mode, a name the table lacks stays unresolved but attached (reported).
    DORC_REC* d = dorc_get_by_name(&set, DORC_DIMN, "DEPTH", g, 0);
    rep.set("d_id", d ? d->id : 99);
    // By id: an id CHAR_MST does not know gives an entry without a name and no report (a set of
    // its own: every lookup by id first resolves the whole set, and DEPTH would be reported).
    spc_msg_set("");
    DORC_REC* cset = nullptr;
    DORC_REC* c = dorc_get_by_id(&cset, DORC_CHAR, 42, g);
    rep.set("c", c ? std::to_string(c->id) + "[" + c->name + "]" : "null");
    rep.set("c_msg", msg());
    // An id the table knows gets its name; resolving fills the id of a name entry (LENGTH was
    // added to DIMN_MST by another entry in the meantime).
    DORC_REC* byid = nullptr;
    DORC_REC* other = nullptr;
    byid = dorc_get_by_id(&other, DORC_DIMN, 2, g);
    rep.set("byid", byid ? byid->name : "null");
    char len[] = "LENGTH";
    dbs_add_name_dbmt(s, g->common->master[MT_DIMN], len);
    rep.set("resolve", dorc_resolve(a, g));
    rep.set("a_after", a->id);
    rep.set("null_id", dorc_get_by_id(&set, DORC_DIMN, 0, g) == nullptr);
    rep.set("null_mt", dorc_get_by_id(&set, DORC_DIMN, 1, nullptr) == nullptr);
    // The transaction's ids get their records.
    TRAN_REC* t = tran_new();
    tran_set_value(t, 1, TRAN_KIND_DIMN, dval(1), 1, 0, 0);
    tran_set_value(t, 7, TRAN_KIND_CHAR, cval(1, 1), 1, 0, 0);
    rep.set("mark", tran_mark_ids(t, x.o));
    rep.set("marked", dorc_find_id(x.o->dorc, DORC_DIMN, 1) && dorc_find_id(x.o->dorc, DORC_CHAR, 7));
    tran_free(t);
    dorc_free_set(&set);
    dorc_free_set(&other);
    dorc_free_set(&cset);
    dbs_commit(s, 0, 0);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["a_id"], "-1");
  EXPECT_EQ(r["again"], "1");
  EXPECT_EQ(r["kind1"], "1");
  EXPECT_EQ(r["w_id"], "1");
  EXPECT_EQ(r["h_id"], "2");
  EXPECT_EQ(r["wl"], "3");
  EXPECT_EQ(r["find_w"], "1");
  EXPECT_EQ(r["find_none"], "1");
  EXPECT_EQ(r["d_id"], "-1");
  EXPECT_EQ(r["c"], "42[]");
  EXPECT_EQ(r["c_msg"], "");
  EXPECT_EQ(r["byid"], "HEIGHT");
  EXPECT_EQ(r["resolve"], "0");
  EXPECT_EQ(r["a_after"], "4");
  EXPECT_EQ(r["null_id"], "1");
  EXPECT_EQ(r["null_mt"], "1");
  EXPECT_EQ(r["mark"], "0");
  EXPECT_EQ(r["marked"], "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcDorc, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace dorc_db_test
