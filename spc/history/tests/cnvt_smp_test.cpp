// External samples into transactions on a real Rowvault over SQLite and PostgreSQL, the external
// tables beside the history in one database: batches of ids, a batch cut back at its last complete
// id (its rest read again and, with the delete option, not deleted before it was converted), the
// three forms of transaction rows with their flags and aux rows, the subgroup's counters after the
// conversion, and one id with more rows than the buffer holds.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hist_plant.h"
#include "spccnvt.h"
#include "spctmgr.h"

namespace cnvt_smp_test {

namespace {

using namespace histplant;

struct Sample {
  int32_t id;
  int16_t inspnum;
  double val;
  const char* attr;
  int16_t attrcnt;
  const char* aux2;
  const char* modflg;
};

int put_smp5(HS_DA* da, int row, void* rec)
{
  const Sample* r = static_cast<const Sample*>(rec);
  for (int i = 0; i < 13; i++) dbs_put_raw(da, i, row, nullptr, 0);
  dbs_put_text(da, 0, row, "20260615101500");
  dbs_put_text(da, 1, row, "LINE1");
  dbs_put_double(da, 2, row, r->val);
  dbs_put_text(da, 3, row, "");
  dbs_put_text(da, 4, row, r->aux2);
  dbs_put_text(da, 5, row, "");
  dbs_put_text(da, 6, row, r->modflg);
  dbs_put_double(da, 8, row, r->inspnum);
  dbs_put_double(da, 9, row, r->attrcnt);
  dbs_put_text(da, 10, row, r->attr);
  dbs_put_double(da, 11, row, r->id);
  return 0;
}

std::string rows(DBS_SESSION* s, const std::string& sql)
{
  std::string out;
  dbs_query(s, sql.c_str(), nullptr, nullptr, [](void* u, HS_DA* da, int row) {
    std::string& o = *static_cast<std::string*>(u);
    for (int c = 0; c < da->ncols; c++) {
      char v[64];
      std::snprintf(v, sizeof v, "%g", dbs_get_double(da, c, row));
      o += (c ? "," : "") + std::string(v);
    }
    o += " ";
    return 0;
  }, &out, DBC_RUN_COMMIT, 50, 0);
  return out;
}

// Conversions of hundreds of rows take longer than the plant's usual bound under the sanitizers.
class CnvtSamples : public PlantTest {
 protected:
  Result run(const std::string& task, int box, std::function<void(DBS_SESSION*, Report&)> fn)
  {
    return PlantTest::run(task, box, fn, 240);
  }
};

// A conversion of one location (SMPA, SUBA, P1) on one session as source and history.
struct Conv {
  GTBL_MGR* m = gtbl_mgr_create();
  GTBL* g = nullptr;
  CNVT_CTX c{};
  RQT5_LOC loc{};
  RQT5_SUB sub{};
  std::vector<SMP5_REC> smp = std::vector<SMP5_REC>(CNVT_CAPACITY);
  explicit Conv(DBS_SESSION* s)
  {
    g = gtbl_mgr_open(m, s, nullptr);
    if (!g) return;
    cnvt_prepare_aux(s, &g->dimn_aux, "DIMN_AUX");
    cnvt_prepare_aux(s, &g->char_aux, "CHAR_AUX");
    std::strcpy(loc.smp_table, "SMPA");
    std::strcpy(loc.sub_table, "SUBA");
    std::strcpy(loc.name, "P1");
    std::strcpy(sub.name, "LINE1");
    loc.subs = &sub;
    cnvt_master_ids(g, &loc);
    c.source = s;
    c.gtbl = g;
    c.smp = smp.data();
    c.capacity = CNVT_CAPACITY;
    c.dimn_id = cnvt_dimn_id(g);
  }
  ~Conv()
  {
    cnvt_free_chars(&c.chars);
    if (g) gtbl_close(m, g);
    gtbl_mgr_free(m);
  }
};

TEST_P(CnvtSamples, BatchesFormsFlagsAndCounters)
{
  Result r = run("SPCS1", 1, [](DBS_SESSION* s, Report& rep) {
    Conv v(s);
    if (!v.g) {
      rep.set("open", msg());
      return;
    }
    BTBL* src = btbl_new("SMPA", &spc_smp5_def, 10);
    btbl_open(s, src);
    std::vector<Sample> in;
    for (int32_t id = 1; id <= 450; id++) in.push_back({id, -1, double(id), "", 0, "", ""});
    in[4] = {5, 5, 3.7, "SCRATCH", 2, "", ""};
    in[3] = {4, 5, 1.2, "  SCRATCH ", 1, "LOT 7", ""};   // the same characteristic with padding
    in[5] = {6, 10, 0, "", 0, "", ""};
    in.push_back({6, 10, 0, "", 0, "", ""});
    in[6] = {7, 10, 0, "", 0, "", ""};
    in[7] = {8, -1, 2.5, "", 0, "SHIFT B", "Y "};
    in.push_back({398, -1, 398.5, "", 0, "", ""});   // 201 rows in 201-400: cut back at 398
    for (Sample& x : in) btbl_write(s, src, 1, &x, put_smp5);
    dbs_setup_sid(s, CNVT_SID_TBL, "SMPA_LINE1", 450, 1);
    dbs_commit(s, 0, 0);
    btbl_free(src);
    v.sub.last_smp = 450;
    rep.set("ids", std::to_string(v.loc.id) + " " + std::to_string(v.sub.id) + " " + std::to_string(v.c.dimn_id));
    rep.set("conv", cnvt_samples(&v.loc, &v.c, 1));
    rep.set("msg", msg());
    rep.set("dimn", rows(s, "SELECT COUNT(*) FROM DIMN_TRAN"));
    rep.set("char", rows(s, "SELECT CHAR_ID, CHAR_TRAN, CHAR_QTY, CHAR_FAIL, CHAR_DEF, CHAR_FLAGS FROM CHAR_TRAN "
                            "ORDER BY CHAR_TRAN"));
    rep.set("insp", rows(s, "SELECT DIMN_TRAN, DIMN_ID, DIMN_SEQ, DIMN_QTY, DIMN_FLAGS FROM DIMN_TRAN "
                            "WHERE DIMN_TRAN IN (4, 5, 6, 7) ORDER BY DIMN_TRAN"));
    rep.set("meas", rows(s, "SELECT DIMN_TRAN, DIMN_SEQ, DIMN_QTY, DIMN_VAL, DIMN_FLAGS FROM DIMN_TRAN "
                            "WHERE DIMN_TRAN IN (8, 9, 398) ORDER BY DIMN_TRAN, DIMN_VAL"));
    rep.set("aux", rows(s, "SELECT COUNT(*) FROM DIMN_AUX") + rows(s, "SELECT AUX_TRAN, DORC_ID FROM CHAR_AUX"));
    rep.set("source", rows(s, "SELECT COUNT(*) FROM SMPA"));
    uint32_t left = 0;
    rep.set("counter", dbs_read_sid(s, CNVT_SID_TBL, "SMPA_LINE1", &left));
    char key[65];
    int32_t k[2] = {v.loc.id, v.sub.id};
    rep.set("next", spc_sid_next(s, spc_sid_key("DORC_TRAN", 2, k, key, sizeof key - 1)));
    // The transaction manager reads the ids of inspection results alone back: id, quantity, fails.
    TRAN_MGR* tm = tmgr_create();
    TRAN_INST* inst = tmgr_attach_inst(tm, v.g, int16_t(v.sub.id), int16_t(v.loc.id));
    rep.set("tmgr", tmgr_fetch_trans(inst, 4, 5, 0, nullptr, nullptr));
    std::string back;
    for (int32_t id : {4, 5}) {
      const TRAN_REC* t = tmgr_find_tran4id(inst, id, 0);
      back += t && t->chars ? std::to_string(t->id) + ":" + std::to_string(t->qty) + ":" +
                                  std::to_string(t->chars->value.chr.fail) + " "
                            : "- ";
    }
    rep.set("back", back);
    tmgr_deref_inst(tm, inst);
    tmgr_free(tm);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["ids"], "1 1 1");
  EXPECT_EQ(r["conv"], "0") << r["msg"];
  // A row for each of the 450 ids (4 and 5, inspection results alone, have the row without
  // dimension through which transactions are found), two rows more of 6 and 398.
  EXPECT_EQ(r["dimn"], "452 ");
  // One characteristic for SCRATCH with and without padding.
  EXPECT_EQ(r["char"], "1,4,5,1,1,5 1,5,5,3,2,1 ");
  EXPECT_EQ(r["insp"], "4,-1,-1,5,3 5,-1,-1,5,3 6,-1,-1,10,2 6,-1,-1,10,2 7,-1,-1,10,3 ");
  EXPECT_EQ(r["meas"], "8,1,1,2.5,15 9,1,1,9,3 398,1,1,398,3 398,1,1,398.5,3 ");
  EXPECT_EQ(r["aux"], "1 4,1 ");
  EXPECT_EQ(r["source"], "0 ");
  EXPECT_EQ(r["counter"], "-2");
  EXPECT_EQ(r["next"], "451");
  EXPECT_EQ(r["tmgr"], "0");
  EXPECT_EQ(r["back"], "4:5:1 5:5:3 ");
}

TEST_P(CnvtSamples, OneIdWithMoreRowsThanTheBufferStops)
{
  Result r = run("SPCS2", 1, [](DBS_SESSION* s, Report& rep) {
    Conv v(s);
    if (!v.g) {
      rep.set("open", msg());
      return;
    }
    BTBL* src = btbl_new("SMPA", &spc_smp5_def, 10);
    btbl_open(s, src);
    for (int i = 0; i < 201; i++) {
      Sample x{1, -1, double(i), "", 0, "", ""};
      btbl_write(s, src, 1, &x, put_smp5);
    }
    dbs_commit(s, 0, 0);
    btbl_free(src);
    v.sub.last_smp = 3;
    rep.set("conv", cnvt_samples(&v.loc, &v.c, 1));
    rep.set("msg", msg());
    rep.set("dimn", rows(s, "SELECT COUNT(*) FROM DIMN_TRAN"));
    rep.set("source", rows(s, "SELECT COUNT(*) FROM SMPA"));
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["conv"], "-1");
  EXPECT_EQ(r["msg"], "More than 200 rows of one id in SMPA, subgroup LINE1, id 1: not converted");
  EXPECT_EQ(r["dimn"], "0 ");
  EXPECT_EQ(r["source"], "201 ");
}

INSTANTIATE_TEST_SUITE_P(Backends, CnvtSamples, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace cnvt_smp_test
