// The conversion of an external SPC database as Qualtrend's data task runs it, with only
// conversion triggers and no spcapp: the external database one alias of the plant's Rowvault, the
// history another (SQLite files or databases of the PostgreSQL cluster), the external tables,
// causes and counters built by the kit through the database client library, the map files beside
// the Kvapp. What each conversion did is read back from both databases and the task's trace.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "spckit_ext.h"

namespace cnvt_data_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* DONE = "Conversion of the external database done";

// The samples of a subgroup: measured values 1 to n (the value the id).
std::vector<Smp> measured(const std::string& name, int n) {
  std::vector<Smp> v;
  for (int id = 1; id <= n; id++) v.push_back(Smp{id, name, -1, double(id)});
  return v;
}

// Samples of LINE1 with the three forms of transaction rows among the measured values (no sample
// of id 11), and LINE2
// whose id 398 has two rows, so that its second batch (201 rows) is cut back at 398.
std::vector<Smp> samples_a() {
  std::vector<Smp> v = measured("LINE1", 450);
  // Id 11 has no sample: with the two rows of id 6 the first batch holds 200 rows.
  v.erase(v.begin() + 10);
  v[3] = Smp{4, "LINE1", 5, 1, "ABCDEFGHIJKLMNOPQR", 1};
  v[4] = Smp{5, "LINE1", 5, 3.7, "SCRATCH", 2};
  v[5] = Smp{6, "LINE1", 10};
  v.push_back(Smp{6, "LINE1", 10});
  v[6] = Smp{7, "LINE1", 10};
  v[7] = Smp{8, "LINE1", -1, 2.5, "", 0, "SHIFT B", "Y "};
  v[8] = Smp{9, "LINE1", 5, 1, "ABCDEFGHIJKLMNOPXY", 1};
  for (const Smp& s : measured("LINE2", 450)) v.push_back(s);
  v.push_back(Smp{398, "LINE2", -1, 398.5});
  return v;
}

// An X-bar R row k (id 10k) over the samples 5k-4 to 5k, with the limits UCL, LCL and centre.
Sub xbar(int k, double ucl) {
  Sub s{10 * k, "LINE1", 0, 5 * k - 4, 5 * k, ucl, 8, 10};
  s.line = 1 | 2 | 16;
  return s;
}

// The subgroup rows of LINE1: X-bar R rows 10 to 2500 whose limits change at the fourth, the
// first two with the alarm bits of 2OF3 and TREND (TREND raised it), notes at the fifth and
// sixth; a SPLIT row, an np row of SCRATCH (padded), moving averages 2510 to 2600 (past the last
// subgroup id, up to the moving one), and four rows that cannot be converted.
std::vector<Sub> subgroups_a() {
  std::vector<Sub> v;
  for (int k = 1; k <= 250; k++) v.push_back(xbar(k, k <= 3 ? 12 : 13));
  for (int k : {0, 1}) v[k].alarm = 0x004 | 0x020, v[k].rulevio = 0x020;
  v[4].aux[1] = "SHIFT B";
  v[5].cause = "BURR";
  Sub split{70, "LINE1", 4, 31, 35, 0, 0, 12, 8};
  split.line = 16 | 32;
  v.push_back(split);
  Sub np{80, "LINE1", 8, 36, 40};
  np.attr = " SCRATCH ";
  v.push_back(np);
  for (int j = 0; j < 10; j++) v.push_back(Sub{2510 + 10 * j, "LINE1", 3, 1251 + 5 * j, 1255 + 5 * j});
  v.push_back(Sub{90, "LINE1", 7, 41, 45});
  v.push_back(Sub{100, "LINE1", 14, 41, 45});
  v.push_back(Sub{110, "LINE1", 0, 50, 40});
  v.push_back(Sub{120, "LINE1", 0, 1, 40000});
  return v;
}

class CnvtData : public TwoAliasTest {
 protected:
  void SetUp() override {
    TwoAliasTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A data task that only converts.
    std::filesystem::remove(p().dir() + "/d1/ct/spcapp.ct");
  }
  // Starts the data task with these conversion triggers and waits until its loop runs.
  void start(const std::vector<SPCCT_DBMGR>& mgrs) {
    p().write_spc(spcdbmgr(mgrs), "spcdbmgr", "D1");
    task_ = std::make_unique<Task>(p(), std::vector<std::string>{"-TDATA", "-L5"});
    ASSERT_TRUE(kvkit::eventually([&] { return has(p().trace("sd"), "SPC task running"); }, 60000, 20))
        << task_->output() << p().trace("sd");
  }
  // Writes the trigger and waits until the task's message tag shows the text (a conversion's last
  // report): true when it did. A conversion expected to end well that fails, or one expected to
  // fail that ends well, ends the wait at once.
  bool convert(uint32_t trig, int value, const std::string& last) {
    std::string before = text();
    EXPECT_EQ(p().write_int(trig, value), 0);
    bool well = last == DONE || last.rfind("The external database has no counters", 0) == 0;
    kvkit::eventually(
        [&] {
          std::string t = text();
          return has(t, last) || (t != before && (well ? status() == 2 : has(t, DONE)));
        },
        300000, 50);
    bool ok = has(text(), last);
    if (!ok) ADD_FAILURE() << text() << "\n" << p().trace("sd");
    return ok;
  }
  // Stops the task: its loop ends and it exits with 0.
  void stop() {
    db_->signal_stop("spcdata");
    EXPECT_EQ(task_->wait_exit(60000), 0) << task_->output();
  }

  std::unique_ptr<Task> task_;
};

}  // namespace

// One data task converts five times: a source without counters, a map of comments only, a sample
// id with more rows than a batch holds, an aux table that cannot be made to fit, and the whole
// conversion of two locations (a duplicate map line, a location whose tables are missing,
// counters of no location, moving counters with and without their subgroup, long characteristic
// names) without the delete option.
TEST_P(CnvtData, FiveConversionsOfOneDataTask) {
  const uint32_t none = tag(T_DIG, 0), comments = tag(T_DIG, 1), many = tag(T_DIG, 2), whole = tag(T_DIG, 3),
                 badaux = tag(T_DIG, 4);
  std::string none_map = write_map(p(), "none.map", "SMPA SUBA PLANT1\n");
  std::string comment_map = write_map(p(), "comment.map", "* nothing but comments\n\n   * and blanks\n");
  std::string many_map = write_map(p(), "many.map", "SMPC SUBC PLANT4\n");
  std::string whole_map =
      write_map(p(), "whole.map", "* the plant\nSMPA SUBA PLANT1\nSMPA   SUBA   PLANT2\nSMPB SUBB PLANT3\n");
  // The history of an earlier life: a location name, and an aux table of another shape with a row.
  kvkit::Result r = with_dbs(p(), [](DBS_SESSION*, DBS_SESSION* h, kvkit::Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, h, nullptr);
    AUX_DEF op{};
    std::strcpy(op.name, "OPERATOR");
    op.type = DBS_FT_CHAR;
    op.length = 16;
    BTBL* aux = g ? aux_open_table(h, "DIMN_AUX", &op, 1) : nullptr;
    char kept[] = "KEPT";
    rep.set("kept", g ? dbs_add_name_dbmt(h, g->common->master[MT_LOC], kept) : -1);
    if (aux) {
      for (int c = 0; c < aux->def->nfields; c++) dbs_put_double(aux->hsdata, c, 0, 1);
      dbs_put_text(aux->hsdata, 5, 0, "EARLIER");
      rep.set("aux", autr_insert(h, aux));
      btbl_close_cursors(h, aux);
      aux_free_table(aux);
    }
    dbs_commit(h, 0, 0);
    if (g) gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  ASSERT_EQ(r["kept"], "1");
  ASSERT_EQ(r["aux"], "0");
  // The source's key table, with a counter of another table reference only.
  r = with_dbs(p(), [&](DBS_SESSION* e, DBS_SESSION*, kvkit::Report& rep) { rep.set("built", build_source(e, {})); });
  ASSERT_EQ(r["built"], "0");
  start({dbmgr(none, none_map), dbmgr(comments, comment_map), dbmgr(many, many_map), dbmgr(whole, whole_map),
         dbmgr(badaux, whole_map)});
  auto earlier = [&] {
    return with_dbs(p(), [](DBS_SESSION*, DBS_SESSION* h, kvkit::Report& rep) {
      rep.set("loc", rows(h, "SELECT LOC_NAME FROM LOC_MST"));
      rep.set("aux", rows(h, "SELECT AUX_TRAN, OPERATOR FROM DIMN_AUX"));
    });
  };

  // Without counters under SPCSERIALID (the key table holds another's): 12001 and nothing else.
  ASSERT_TRUE(convert(none, 1, "The external database has no counters: nothing to convert")) << text();
  EXPECT_EQ(status(), 1);
  r = earlier();
  EXPECT_EQ(r["loc"], "[KEPT] ");
  EXPECT_EQ(r["aux"], "1,[EARLIER] ");

  Source src;
  src.smp["SMPA"] = samples_a();
  src.sub["SUBA"] = subgroups_a();
  for (int i = 0; i < 201; i++) src.smp["SMPC"].push_back(Smp{1, "LINE1", -1, double(i)});
  src.cause_table = true;
  src.causes = {{"TOOLING", "BURR", "Burr on the edge"}, {"OPERATOR", "LATE", "Late sample"}};
  src.counters = {{"SMPA_LINE1", 450},     {"SMPA_LINE2", 450},     {"SUBA_LINE1", 2500}, {"SUBA_LINE1_MVG", 2600},
                  {"SUBA_LINE9_MVG", 30},  {"NOTALOC_LINE1", 7},    {"SMPB_LINE5", 3},    {"SUBB_LINE5", 20},
                  {"SMPC_LINE1", 1}};
  r = with_dbs(p(), [&](DBS_SESSION* e, DBS_SESSION*, kvkit::Report& rep) { rep.set("built", build_source(e, src)); });
  ASSERT_EQ(r["built"], "0");

  // A map of comments only: refused before anything of the history, the aux tables included, is
  // touched.
  ASSERT_TRUE(convert(comments, 1, "names no location: nothing converted")) << text();
  EXPECT_EQ(status(), 2);
  r = earlier();
  EXPECT_EQ(r["loc"], "[KEPT] ");
  EXPECT_EQ(r["aux"], "1,[EARLIER] ");

  // One sample id with more rows than the buffer holds stops the conversion.
  ASSERT_TRUE(convert(many, 1, "More than 200 rows of one id in SMPC, subgroup LINE1, id 1: not converted")) << text();
  EXPECT_EQ(status(), 2);

  // An aux table the conversion cannot make its own (it lacks a fixed field) stops it, and says so.
  ASSERT_EQ(db_->sql("DROP TABLE DIMN_AUX"), 0);
  ASSERT_EQ(db_->sql("CREATE TABLE DIMN_AUX (SPC_ID SMALLINT)"), 0);
  ASSERT_TRUE(convert(badaux, 1, "The aux table lacks its fixed field AUX_TRAN"));
  EXPECT_EQ(status(), 2);
  ASSERT_EQ(db_->sql("DROP TABLE DIMN_AUX"), 0);

  ASSERT_TRUE(convert(whole, 1, DONE)) << text();
  EXPECT_EQ(status(), 1);
  std::string tr = p().trace("sd");
  for (const char* line :
       {"Samples 1 to 200 of subgroup LINE1", "Samples 201 to 400 of subgroup LINE1", "Samples 401 to 450 of subgroup LINE1",
        "Samples 201 to 398 of subgroup LINE2", "Samples 399 to 450 of subgroup LINE2",
        "Subgroups 10 to 1810 of subgroup LINE1", "Subgroups 1820 to 2600 of subgroup LINE1",
        "Characteristic ABCDEFGHIJKLMNOPQR is named ABCDEFGHIJKLMNOP",
        "Characteristic ABCDEFGHIJKLMNOPXY is named ABCDEFGHIJK00000",
        "4 rows of SUBA, subgroup LINE1, not converted (calculation type or size), the first with id 90",
        "Converting the location of the tables SMPB and SUBB", "Converting the cause codes"})
    EXPECT_TRUE(has(tr, line)) << line << "\n" << tr;
  EXPECT_FALSE(has(tr, "PLANT2"));

  r = with_dbs(p(), [](DBS_SESSION* e, DBS_SESSION* h, kvkit::Report& rep) {
    rep.set("loc", rows(h, "SELECT LOC_NAME FROM LOC_MST ORDER BY LOC_NAME"));
    rep.set("sub", rows(h, "SELECT SUB_NAME FROM SUB_MST ORDER BY SUB_NAME"));
    rep.set("rules", rows(h, "SELECT RULE_ID, RULE_NAME FROM RULE_MST ORDER BY RULE_ID"));
    rep.set("dimn", rows(h, "SELECT DIMN_ID, DIMN_NAME FROM DIMN_MST"));
    rep.set("chars", rows(h, "SELECT CHAR_ID, CHAR_NAME FROM CHAR_MST ORDER BY CHAR_ID"));
    const std::string line1 = " FROM DIMN_TRAN d, SUB_MST s WHERE d.SUB_ID = s.SUB_ID AND s.SUB_NAME = 'LINE1'";
    rep.set("dimn rows", rows(h, "SELECT COUNT(*)" + line1));
    rep.set("forms", rows(h, "SELECT DIMN_TRAN, DIMN_ID, DIMN_SEQ, DIMN_QTY, DIMN_VAL, DIMN_FLAGS" + line1 +
                                 " AND DIMN_TRAN IN (6, 7, 8, 9, 10) ORDER BY DIMN_TRAN"));
    rep.set("char rows", rows(h, "SELECT c.CHAR_NAME, t.CHAR_TRAN, t.CHAR_QTY, t.CHAR_FAIL, t.CHAR_DEF, t.CHAR_FLAGS "
                                 "FROM CHAR_TRAN t, CHAR_MST c WHERE t.CHAR_ID = c.CHAR_ID ORDER BY t.CHAR_TRAN"));
    rep.set("aux", rows(h, "SELECT AUX_TRAN, DORC_ID, AUX1, AUX2, AUX3 FROM DIMN_AUX"));
    rep.set("line2", rows(h, "SELECT COUNT(*), COUNT(DISTINCT DIMN_TRAN), MIN(DIMN_TRAN), MAX(DIMN_TRAN) FROM "
                             "DIMN_TRAN d, SUB_MST s WHERE d.SUB_ID = s.SUB_ID AND s.SUB_NAME = 'LINE2'"));
    rep.set("insts", rows(h, "SELECT CALC_INST, CALC_ID, CALC_STAT FROM MEAS_INST ORDER BY CALC_INST"));
    rep.set("insp", rows(h, "SELECT i.CALC_ID, c.CHAR_NAME, t.FIRST_TRAN, t.LAST_TRAN FROM INSP_INST i, CHAR_MST c, "
                            "INSP_TRAN t WHERE i.DORC_ID = c.CHAR_ID AND t.CALC_INST = i.CALC_INST"));
    rep.set("runs", rows(h, "SELECT CALC_INST, CALC_TRAN, FIRST_TRAN, LAST_TRAN, CALC_HIST, CALC_SIZE FROM MEAS_TRAN "
                            "ORDER BY CALC_INST, CALC_TRAN"));
    rep.set("hist", rows(h, "SELECT CALC_HIST, RULE_HIST, UCL, LCL, CENTER, FLAGS FROM MEAS_HIST WHERE CALC_INST = 1 "
                            "ORDER BY CALC_HIST"));
    rep.set("split", rows(h, "SELECT CENTER, CONSTANT, FLAGS FROM MEAS_HIST WHERE CALC_INST = 2"));
    rep.set("mntr", rows(h, "SELECT CALC_INST, CALC_TRAN, MASK_NUM, VIO_MASK FROM MEAS_MNTR ORDER BY CALC_TRAN"));
    rep.set("rule rows", rows(h, "SELECT r.CALC_INST, r.RULE_HIST, m.RULE_NAME, r.RULE_PRIO, r.RULE_FILT FROM "
                                 "MEAS_RULE r, RULE_MST m WHERE r.RULE_ID = m.RULE_ID ORDER BY r.RULE_PRIO"));
    rep.set("notes", rows(h, "SELECT CALC_TRAN, CODE_ID, CLASS_ID, ASSIGNABLE, CALC_NOTE FROM MEAS_NOTE ORDER BY "
                             "CALC_TRAN"));
    rep.set("codes", rows(h, "SELECT CODE_ID, CODE_NAME FROM CODE_MST"));
    rep.set("causes", rows(h, "SELECT CLASS_NAME, CODE_NAME, CODE_DESC, ASSIGNABLE FROM CAUSE_CODE ORDER BY CODE_NAME"));
    rep.set("stat", rows(h, "SELECT l.LOC_NAME, s.SUB_NAME, a.LAST_TRAN, a.STATUS, a.SAMPLE_FLG FROM SUBG_STAT a, "
                            "LOC_MST l, SUB_MST s WHERE a.LOC_ID = l.LOC_ID AND a.SUB_ID = s.SUB_ID ORDER BY "
                            "l.LOC_NAME, s.SUB_NAME"));
    // The counters the live task goes on from.
    std::string key = "DORC_TRAN:" + rows(h, "SELECT LOC_ID FROM LOC_MST WHERE LOC_NAME = 'PLANT1'") + "-" +
                      rows(h, "SELECT SUB_ID FROM SUB_MST WHERE SUB_NAME = 'LINE1'");
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    rep.set("tran counter", counter(h, SPC_SID_TBL, key));
    std::string calc;
    for (const char* k : {"MEAS_TRAN:1", "MEAS_HIST:1", "MEAS_RULE:1", "MEAS_TRAN:2", "MEAS_TRAN:3", "INSP_TRAN:1"})
      calc += std::to_string(counter(h, SPC_SID_TBL, k)) + " ";
    rep.set("calc counters", calc);
    // Nothing deleted from the source; the tables of PLANT3 created empty.
    rep.set("source", rows(e, "SELECT COUNT(*) FROM SMPA") + rows(e, "SELECT COUNT(*) FROM SUBA") +
                          rows(e, "SELECT COUNT(*) FROM SMPB") + rows(e, "SELECT COUNT(*) FROM SUBB") +
                          rows(e, "SELECT COUNT(*) FROM SPCCAUSE"));
    rep.set("counters", counter_keys(e, CNVT_SID_TBL, true));
  });
  EXPECT_EQ(r["loc"], "[PLANT1] [PLANT3] ");
  EXPECT_EQ(r["sub"], "[LINE1] [LINE2] [LINE5] [LINE9_MVG] ");
  EXPECT_EQ(r["rules"], "1,[3SIGMA] 2,[2OF3] 3,[4OF5] 4,[8CONJ] 5,[TREND] 6,[15CONS] 7,[90P25] 8,[8CONS] 9,[60P25] ");
  EXPECT_EQ(r["dimn"], "1,[DIMN] ");
  EXPECT_EQ(r["chars"], "1,[ABCDEFGHIJKLMNOP] 2,[SCRATCH] 3,[ABCDEFGHIJK00000] ");
  // A row for each of the 449 ids of LINE1 (the three of inspection results alone have the row
  // without dimension through which transactions are found), one more row of id 6.
  EXPECT_EQ(r["dimn rows"], "450 ");
  // Id 9 holds an inspection result alone: its row without dimension lets it be read back.
  EXPECT_EQ(r["forms"], "6,-1,-1,10,0,2 6,-1,-1,10,0,2 7,-1,-1,10,0,3 8,1,1,1,2.5,15 9,-1,-1,5,0,3 10,1,1,1,10,3 ");
  EXPECT_EQ(r["char rows"], "[ABCDEFGHIJKLMNOP],4,5,1,1,1 [SCRATCH],5,5,3,2,1 [ABCDEFGHIJK00000],9,5,1,1,1 ");
  EXPECT_EQ(r["aux"], "8,1,NULL,[SHIFT B],NULL ");
  // The cut-back batch read id 398 again: every row of LINE2 once.
  EXPECT_EQ(r["line2"], "451,450,1,450 ");
  // X-bar R, SPLIT and the moving average, active; the np chart of the one characteristic SCRATCH.
  EXPECT_EQ(r["insts"], "1,1,1 2,6,1 3,7,1 ");
  EXPECT_EQ(r["insp"], "13,[SCRATCH],36,40 ");
  // Three rows of the same limits and size: one run; the new limits of the fourth: a second run.
  EXPECT_EQ(r["runs"], "1,1,1,15,1,5 1,2,16,1250,2,5 2,1,31,35,1,5 3,1,1251,1300,1,5 ");
  EXPECT_EQ(r["hist"], "1,1,12,8,10,7 2,1,13,8,10,7 ");
  EXPECT_EQ(r["split"], "10,4,1 ");
  // 2OF3 and TREND (ids 2 and 5): mask 18 on both rows, rule rows only for the first, TREND first.
  EXPECT_EQ(r["mntr"], "1,5,0,18 1,10,0,18 ");
  EXPECT_EQ(r["rule rows"], "1,1,[TREND],1,4 1,1,[2OF3],2,4 ");
  EXPECT_EQ(r["notes"], "25,-1,-1,0,[" + std::string(18, ' ') + ";SHIFT B" + std::string(11, ' ') + ";] 30,1,-1,0,NULL ");
  EXPECT_EQ(r["codes"], "1,[BURR] ");
  EXPECT_EQ(r["causes"], "[TOOLING],[BURR],[Burr on the edge],NULL [OPERATOR],[LATE],[Late sample],NULL ");
  EXPECT_EQ(r["stat"], "[PLANT1],[LINE1],-1,1,0 [PLANT1],[LINE2],-1,1,0 [PLANT1],[LINE9_MVG],-1,1,0 "
                       "[PLANT3],[LINE5],-1,1,0 ");
  EXPECT_EQ(r["tran counter"], "450");
  EXPECT_EQ(r["calc counters"], "2 2 1 1 1 1 ");
  EXPECT_EQ(r["source"], std::to_string(samples_a().size()) + " " + std::to_string(subgroups_a().size()) + " 0 0 2 ");
  EXPECT_EQ(r["counters"], "NOTALOC_LINE1=7 SMPA_LINE1=450 SMPA_LINE2=450 SMPB_LINE5=3 SMPC_LINE1=1 SUBA_LINE1=2500 "
                           "SUBA_LINE1_MVG=2600 SUBA_LINE9_MVG=30 SUBB_LINE5=20 ");
  stop();
  EXPECT_TRUE(has(p().trace("sd"), "SPC task run loop ended"));
}

// With the delete option: the sample and subgroup batches of PLANT5 that are cut back delete only
// the ids they converted (the rows of the cut id are converted by the next batch, none is lost);
// PLANT6 then stops the conversion, and exactly what was converted has left the source. Once
// PLANT6 can be converted, the next conversion leaves the source without the tables, counters and
// cause table it converted.
TEST_P(CnvtData, TheDeleteOptionTakesExactlyWhatWasConverted) {
  const uint32_t trig = tag(T_DIG, 4);
  std::string map = write_map(p(), "delete.map", "SMPE SUBE PLANT6\nSMPD SUBD PLANT5\n");
  Source src;
  src.smp["SMPD"] = measured("LINE1", 450);
  src.smp["SMPD"].push_back(Smp{398, "LINE1", -1, 398.5});
  std::vector<Sub>& sub = src.sub["SUBD"];
  for (int k = 1; k <= 250; k++) sub.push_back(xbar(k, 12));
  // Id 1800 of 21 rows, each with a note of its own: the first batch (201 rows) is cut back at 1790.
  sub[179].aux[0] = "N0";
  for (int j = 1; j <= 20; j++) {
    Sub s = xbar(180, 12);
    s.aux[0] = "N" + std::to_string(j);
    sub.push_back(s);
  }
  sub.push_back(Sub{2000, "LINE1", 9, 1, 5});
  for (int i = 0; i < 201; i++) src.smp["SMPE"].push_back(Smp{1, "LINE7", -1, double(i)});
  src.sub["SUBE"] = {xbar(1, 12)};
  src.sub["SUBE"][0].name = "LINE7";
  src.cause_table = true;
  src.causes = {{"TOOLING", "BURR", "Burr"}};
  src.counters = {{"SMPD_LINE1", 450}, {"SUBD_LINE1", 2500}, {"SMPE_LINE7", 1}, {"SUBE_LINE7", 10}};
  kvkit::Result r =
      with_dbs(p(), [&](DBS_SESSION* e, DBS_SESSION*, kvkit::Report& rep) { rep.set("built", build_source(e, src)); });
  ASSERT_EQ(r["built"], "0");
  start({dbmgr(trig, map, 1)});
  ASSERT_TRUE(convert(trig, 1, "More than 200 rows of one id in SMPE, subgroup LINE7, id 1: not converted"));
  std::string tr = p().trace("sd");
  for (const char* line : {"Samples 201 to 398 of subgroup LINE1", "Samples 399 to 450 of subgroup LINE1",
                           "Subgroups 10 to 1790 of subgroup LINE1", "Subgroups 1800 to 2500 of subgroup LINE1",
                           "1 rows of SUBD, subgroup LINE1, not converted (calculation type or size), the first with id 2000"})
    EXPECT_TRUE(has(tr, line)) << line << "\n" << tr;
  auto state = [&] {
    return with_dbs(p(), [](DBS_SESSION* e, DBS_SESSION* h, kvkit::Report& rep) {
      rep.set("converted", rows(h, "SELECT COUNT(*), COUNT(DISTINCT DIMN_TRAN) FROM DIMN_TRAN") +
                               rows(h, "SELECT COUNT(*) FROM MEAS_NOTE") + rows(h, "SELECT COUNT(*) FROM MEAS_MNTR"));
      rep.set("notes", rows(h, "SELECT COUNT(DISTINCT CALC_NOTE) FROM MEAS_NOTE WHERE CALC_TRAN = 900"));
      std::string left;
      for (const char* t : {"SMPD", "SUBD", "SMPE", "SUBE", "SPCCAUSE"}) {
        std::string n = rows(e, std::string("SELECT COUNT(*) FROM ") + t);
        left += std::string(t) + ":" + n.substr(0, n.find(' ')) + " ";
      }
      rep.set("tables", left);
      rep.set("counters", counter_keys(e, CNVT_SID_TBL, false));
      rep.set("kit", counter(e, "KITSID", "KIT"));
      rep.set("causes", rows(h, "SELECT CODE_NAME FROM CAUSE_CODE"));
    });
  };
  r = state();
  EXPECT_EQ(r["converted"], "451,450 21 0 ");
  // The 21 rows of id 1800, each with its own note.
  EXPECT_EQ(r["notes"], "21 ");
  EXPECT_EQ(r["tables"], "SMPD:0 SUBD:0 SMPE:201 SUBE:1 SPCCAUSE:1 ");
  EXPECT_EQ(r["counters"], "SMPE_LINE7 SUBE_LINE7 ");
  EXPECT_EQ(r["causes"], "");

  r = with_dbs(p(), [](DBS_SESSION* e, DBS_SESSION*, kvkit::Report& rep) {
    rep.set("fixed", dbs_exec_now(e, "DELETE FROM SMPE WHERE VAL > 2", 1, 0));
  });
  ASSERT_EQ(r["fixed"], "0");
  ASSERT_TRUE(convert(trig, 0, DONE));
  r = state();
  EXPECT_EQ(r["converted"], "3,1 0 0 ");
  EXPECT_EQ(r["tables"], "SMPD:failed SUBD:failed SMPE:failed SUBE:failed SPCCAUSE:failed ");
  EXPECT_EQ(r["counters"], "");
  EXPECT_EQ(r["kit"], "1");
  EXPECT_EQ(r["causes"], "[BURR] ");
  stop();
}

INSTANTIATE_TEST_SUITE_P(Backends, CnvtData, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace cnvt_data_test
