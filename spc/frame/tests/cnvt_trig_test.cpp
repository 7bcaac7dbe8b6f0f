// The conversion and aux synchronisation triggers of the data task, through the IPC peer running
// the real set-up and trigger loop on a real Rowvault with two aliases (SQLite and PostgreSQL):
// refused while an application is enabled, a history session that cannot be attached, an
// application enabled after a conversion that numbers its transactions on from the converted ones,
// and an aux synchronisation that fails on DIMN_AUX.
#include <algorithm>
#include <string>

#include "spckit_app.h"
#include "spckit_ext.h"
#include "spckit_ipc.h"

namespace cnvt_trig_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CnvtTrig : public TwoAliasTest {
 protected:
  // Writes a trigger tag and waits until the task's message tag changes and then shows the text
  // (empty: any change).
  bool trigger(uint32_t trig, int value, const std::string& want = "") {
    std::string before = text();
    EXPECT_EQ(p().write_int(trig, value), 0);
    bool ok = kvkit::eventually(
        [&] {
          std::string t = text();
          return want.empty() ? t != before : has(t, want);
        },
        120000, 20);
    if (!ok) ADD_FAILURE() << text() << "\n" << p().trace("sd");
    return ok;
  }
  // The columns of a table of the history after the five fixed ones, or "none".
  std::string aux_columns(const char* table) {
    kvkit::Result r = with_dbs(p(), [&](DBS_SESSION*, DBS_SESSION* h, kvkit::Report& rep) {
      DBS_TBLDEF* def = nullptr;
      std::string out = "none";
      if (dbs_get_tbldef(h, table, &def) == 0) {
        out = "";
        for (int i = 5; i < def->nfields; i++) {
          std::string n = def->fields[i].name;
          std::transform(n.begin(), n.end(), n.begin(), ::toupper);
          out += n + " ";
        }
      }
      dbs_free_tbldef(def);
      rep.set("cols", out);
    });
    return r["cols"];
  }
};

// What the external database and the history hold that the refused triggers must leave alone.
std::string untouched(const Plant& p) {
  kvkit::Result r = with_dbs(p, [](DBS_SESSION* e, DBS_SESSION* h, kvkit::Report& rep) {
    rep.set("state", std::to_string(counter(e, CNVT_SID_TBL, "SMPA_LINE1")) + " " +
                         std::to_string(counter(e, CNVT_SID_TBL, "SUBA_LINE1")) + " " +
                         rows(e, "SELECT COUNT(*) FROM SMPA") + rows(h, "SELECT LOC_NAME FROM LOC_MST") +
                         rows(h, "SELECT COUNT(*) FROM DIMN_TRAN"));
  });
  return r["state"];
}

}  // namespace

TEST_P(CnvtTrig, RefusedWhileEnabledAndNumberedOnAfterwards) {
  const uint32_t convert = tag(T_DIG, 0), nohist = tag(T_DIG, 1), sync = tag(T_DIG, 2);
  PlanCfg plan = plan_def("P1");
  plan.items = {item(DORC_DIMN, "BORE", 1)};
  plan.calcs = {pcalc(CALC_XBARR, "BORE")};
  p().write_spc(spcplan({plan}), "spcplan");
  p().write_spc(spcapp({bore_app("LINE1", "PLANT1", "LINE1", "P1", tag(T_MSG, 0), tag(T_ANA, 0))}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(tag(T_MSG, 0), "NO"), 0);
  std::string map = write_map(p(), "plant.map", "SMPA SUBA PLANT1\n");
  p().write_spc(spcdbmgr({dbmgr(convert, map), dbmgr(nohist, map, 0, "NOSUCH")}), "spcdbmgr", "D1");
  SPCCT_AUXSYNC s = rec<SPCCT_AUXSYNC>();
  s.db_mbx = HIST_MBX;
  s.trig_tag = sync;
  set(s.session, SPC_ALIAS);
  p().write_spc(spcudaux({}, {s}), "spcudaux");
  Source src;
  for (int id = 1; id <= 450; id++) src.smp["SMPA"].push_back(Smp{id, "LINE1", -1, 10.0});
  src.sub["SUBA"] = {Sub{10, "LINE1", 0, 1, 5}, Sub{20, "LINE1", 0, 6, 10}};
  src.counters = {{"SMPA_LINE1", 450}, {"SUBA_LINE1", 20}};
  kvkit::Result r =
      with_dbs(p(), [&](DBS_SESSION* e, DBS_SESSION*, kvkit::Report& rep) { rep.set("built", build_source(e, src)); });
  ASSERT_EQ(r["built"], "0");

  Peer data(p(), "DATA");
  ASSERT_TRUE(data.ok());
  // One application and two conversion triggers; the application is enabled.
  ASSERT_EQ(data.cmd("setup", 60000), "3");
  ASSERT_EQ(p().read_int(tag(T_ANA, 0)), 1);
  const std::string before = untouched(p());
  EXPECT_EQ(before, "450 20 450 [PLANT1] 0 ");

  // Refused: only the status text says so.
  ASSERT_TRUE(trigger(convert, 1, "Conversion refused: application LINE1 is enabled"));
  EXPECT_EQ(p().read_int(tag(T_STAT, 0)), 1);
  ASSERT_TRUE(trigger(sync, 1, "Aux synchronisation refused: application LINE1 is enabled"));
  EXPECT_EQ(untouched(p()), before);
  EXPECT_FALSE(has(p().trace("sd"), "Attaching the database session EXTDB"));

  // A history session that cannot be attached: the source is detached again, nothing converted.
  EXPECT_EQ(data.cmd("disable LINE1"), "0");
  EXPECT_EQ(data.cmd("sessions"), "0");
  ASSERT_TRUE(trigger(nohist, 1));
  ASSERT_TRUE(kvkit::eventually([&] { return text() != "Attaching the database session NOSUCH"; }, 60000, 20));
  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "Attaching the database session NOSUCH")) << tr;
  EXPECT_TRUE(has(tr, "ERROR:")) << tr;
  EXPECT_EQ(data.cmd("sessions"), "0");
  EXPECT_EQ(untouched(p()), before);

  // Converted, then the application enabled again numbers its transactions after the converted ones.
  ASSERT_TRUE(trigger(convert, 0, "Conversion of the external database done"));
  EXPECT_EQ(data.cmd("sessions"), "0");
  EXPECT_EQ(data.cmd("enable LINE1", 60000), "0");
  EXPECT_EQ(data.cmd("tval LINE1 d 1 1 10.5 0"), "0");
  EXPECT_EQ(data.cmd("store LINE1 1"), "0 451");
  EXPECT_EQ(data.quit(), 0);
}

// DIMN_AUX a view, which cannot take the column of the aux definition: the synchronisation stops
// there, CHAR_AUX keeps its columns and 3154 is not shown; once DIMN_AUX is a table both are
// brought in line.
TEST_P(CnvtTrig, AuxSynchronisationThatFailsOnDimnAux) {
  const uint32_t sync = tag(T_DIG, 3);
  const std::string fixed = "AUX_TRAN INTEGER, SPC_ID SMALLINT, SUB_ID SMALLINT, DORC_ID SMALLINT, DORC_SEQ SMALLINT";
  ASSERT_EQ(db_->sql("CREATE TABLE AUXBASE (" + fixed + ")"), 0);
  ASSERT_EQ(db_->sql("CREATE VIEW DIMN_AUX AS SELECT * FROM AUXBASE"), 0);
  ASSERT_EQ(db_->sql("CREATE TABLE CHAR_AUX (" + fixed + ")"), 0);
  SPCCT_AUXDEF d = rec<SPCCT_AUXDEF>();
  d.len = 16;
  d.type = 3;
  set(d.name, "OPERATOR");
  set(d.column, "OPERATOR");
  SPCCT_AUXSYNC s = rec<SPCCT_AUXSYNC>();
  s.db_mbx = HIST_MBX;
  s.trig_tag = sync;
  set(s.session, SPC_ALIAS);
  p().write_spc(spcudaux({d}, {s}), "spcudaux");

  Peer data(p(), "DATA");
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data.cmd("setup", 60000), "0");
  ASSERT_TRUE(trigger(sync, 1));
  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "ERROR:")) << tr;
  EXPECT_FALSE(has(tr, "Aux tables synchronised")) << tr;
  EXPECT_FALSE(has(text(), "Aux tables synchronised"));
  EXPECT_EQ(aux_columns("CHAR_AUX"), "");
  EXPECT_EQ(data.cmd("sessions"), "0");

  ASSERT_EQ(db_->sql("DROP VIEW DIMN_AUX"), 0);
  ASSERT_EQ(db_->sql("CREATE TABLE DIMN_AUX (" + fixed + ")"), 0);
  ASSERT_TRUE(trigger(sync, 0, "Aux tables synchronised with the aux definitions"));
  EXPECT_EQ(aux_columns("DIMN_AUX"), "OPERATOR ");
  EXPECT_EQ(aux_columns("CHAR_AUX"), "OPERATOR ");
  EXPECT_EQ(data.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, CnvtTrig, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace cnvt_trig_test
