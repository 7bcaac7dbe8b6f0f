// What a conversion prepares in the history before it converts rows, on a real Rowvault over
// SQLite and PostgreSQL: the ids of locations, subgroups, the nine external rules and the one
// dimension after the history was emptied, and aux tables that hold the three external aux texts
// (one of another shape is made anew, a fitting one kept with its rows).
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hist_internal.h"
#include "hist_plant.h"
#include "spccnvt.h"

namespace cnvt_prep_test {

namespace {

using namespace histplant;

using CnvtPrep = PlantTest;

// The fields after the five fixed ones, "NAME:type/length".
std::string aux_fields(DBS_SESSION* s, const char* table)
{
  DBS_TBLDEF* def = nullptr;
  if (dbs_get_tbldef(s, table, &def) != 0) {
    dbs_free_tbldef(def);
    return "none";
  }
  std::string out;
  for (int i = 0; i < def->nfields; i++) {
    std::string n = def->fields[i].name;
    std::transform(n.begin(), n.end(), n.begin(), ::toupper);
    if (n.rfind("AUX", 0) == 0 && n != "AUX_TRAN")
      out += n + ":" + std::to_string(def->fields[i].type) + "/" + std::to_string(def->fields[i].length) + " ";
  }
  dbs_free_tbldef(def);
  return out;
}

int aux_rows(DBS_SESSION* s, BTBL* b)
{
  QDEF q;
  qdef_set_ids_range(&q, 1, 0, 0, 0, 0, 1000);
  char rec[256];
  return autr_fetch(s, b, &q, [](void*, HS_DA*, int) { return 0; }, rec);
}

void put_row(BTBL* b, int tran)
{
  for (int c = 0; c < 5; c++)
    dbs_put_double(b->hsdata, c, 0, c == 0 ? tran : 1);
  for (int c = 5; c < b->def->nfields; c++)
    dbs_put_raw(b->hsdata, c, 0, nullptr, 0);
}

TEST_P(CnvtPrep, AuxTablesHoldTheThreeExternalTexts)
{
  Result r = run("SPCP1", 1, [](DBS_SESSION* s, Report& rep) {
    AUX_DEF task{};
    std::strcpy(task.name, "AUX1");
    task.type = 2;   // a number where the conversion needs text
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, &task);
    if (!g || !g->dimn_aux || !g->char_aux) {
      rep.set("open", msg());
      gtbl_mgr_free(m);
      return;
    }
    put_row(g->dimn_aux, 1);
    rep.set("insert", autr_insert(s, g->dimn_aux));
    dbs_commit(s, 0, 0);
    rep.set("before", aux_fields(s, "DIMN_AUX") + "rows " + std::to_string(aux_rows(s, g->dimn_aux)));
    // The task's binding of another shape: removed with its row, made anew. The session keeps
    // no statement of the old binding (a new one at the same address would find it).
    BTBL* old = g->dimn_aux;
    rep.set("dimn", cnvt_prepare_aux(s, &g->dimn_aux, "DIMN_AUX"));
    rep.set("old select", hist::find(s, &hist::OP_AUX_SELECT, 1, old) != nullptr);
    rep.set("dimn after", aux_fields(s, "DIMN_AUX") + "rows " + std::to_string(aux_rows(s, g->dimn_aux)));
    // A fitting table is kept with its rows.
    put_row(g->dimn_aux, 2);
    dbs_put_text(g->dimn_aux->hsdata, 5, 0, "kept");
    autr_insert(s, g->dimn_aux);
    dbs_commit(s, 0, 0);
    BTBL* kept = g->dimn_aux;
    rep.set("again", cnvt_prepare_aux(s, &g->dimn_aux, "DIMN_AUX"));
    rep.set("same", g->dimn_aux == kept);
    rep.set("kept rows", aux_rows(s, g->dimn_aux));
    // Without a binding, an existing table of another shape is made anew as well.
    btbl_close_cursors(s, g->char_aux);
    aux_free_table(g->char_aux);
    g->char_aux = nullptr;
    rep.set("char", cnvt_prepare_aux(s, &g->char_aux, "CHAR_AUX"));
    rep.set("char after", aux_fields(s, "CHAR_AUX"));
    rep.set("null", cnvt_prepare_aux(s, nullptr, "CHAR_AUX"));
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["insert"], "0");
  EXPECT_EQ(r["before"].rfind("AUX1:", 0), 0u) << r["before"];
  EXPECT_NE(r["before"].find("rows 1"), std::string::npos) << r["before"];
  const std::string three = "AUX1:3/18 AUX2:3/18 AUX3:3/18 ";
  EXPECT_EQ(r["dimn"], "0");
  EXPECT_EQ(r["old select"], "0");
  EXPECT_EQ(r["dimn after"], three + "rows 0");
  EXPECT_EQ(r["again"], "0");
  EXPECT_EQ(r["same"], "1");
  EXPECT_EQ(r["kept rows"], "1");
  EXPECT_EQ(r["char"], "0");
  EXPECT_EQ(r["char after"], three);
  EXPECT_EQ(r["null"], "-1");
}

TEST_P(CnvtPrep, MasterIdsAfterTheHistoryWasEmptied)
{
  Result r = run("SPCP2", 1, [](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    if (!g) {
      rep.set("open", msg());
      gtbl_mgr_free(m);
      return;
    }
    // Names from an earlier life of the history: gone after it is emptied.
    char old[] = "OLDRULE";
    dbs_add_name_dbmt(s, g->common->master[MT_RULE], old);
    char olddim[] = "OLDDIM";
    dbs_add_name_dbmt(s, g->common->master[MT_DIMN], olddim);
    dbs_commit(s, 0, 0);
    rep.set("clear", gtbl_clear(g));
    RQT5_SUB subs[3] = {};
    RQT5_LOC locs[2] = {};
    std::strcpy(locs[0].name, "P2");
    std::strcpy(locs[1].name, "P1");
    locs[0].next = &locs[1];
    std::strcpy(subs[0].name, "LINE9");
    std::strcpy(subs[1].name, "LINE1");
    std::strcpy(subs[2].name, "LINE9");   // the same subgroup name in another location: one id
    locs[0].subs = &subs[0];
    locs[1].subs = &subs[1];
    subs[1].next = &subs[2];
    rep.set("masters", cnvt_master_ids(g, locs));
    rep.set("ids", std::to_string(locs[0].id) + " " + std::to_string(locs[1].id) + " " + std::to_string(subs[0].id) +
                       " " + std::to_string(subs[1].id) + " " + std::to_string(subs[2].id));
    int16_t rules[CNVT_NRULES] = {};
    rep.set("rules", cnvt_rule_ids(g, rules));
    std::string rl;
    for (int16_t id : rules) rl += std::to_string(id) + " ";
    rep.set("rule ids", rl);
    rep.set("dimn", cnvt_dimn_id(g));
    rep.set("dimn again", cnvt_dimn_id(g));
    dbs_commit(s, 0, 0);
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["clear"], "0");
  EXPECT_EQ(r["masters"], "0");
  EXPECT_EQ(r["ids"], "1 2 1 2 1");
  EXPECT_EQ(r["rules"], "0");
  EXPECT_EQ(r["rule ids"], "1 2 3 4 5 6 7 8 9 ");
  EXPECT_EQ(r["dimn"], "1");
  EXPECT_EQ(r["dimn again"], "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, CnvtPrep, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace cnvt_prep_test
