// The collection triggers of Qualtrend's data task as a process, fed by the feeder task, on
// Rowvault (SQLite and PostgreSQL): a collect and an accept in one dispatch, an application
// without collect trigger, a quantity of 0, a disabled application's triggers, the sampling
// values refused or taken, what collection records of repeated readings, empty and
// oversized counts and a name with blanks around it, and a store the database refuses.
#include <cstdio>

#include "task_plant.h"

namespace coll_trig_test {

namespace {

using namespace taskplant;

// COLL: a collect trigger, a quantity tag, BORE, LENGTH (its name from a tag) and SCRATCH, an
// X-bar calculation of BORE whose count tag shows what it took, a sampling panel.
const uint32_t QTY = tag(T_LNG, 0), LNAME = tag(T_MSG, 2), XCOUNT = tag(T_ANA, 3), SCOUNT = tag(T_LNG, 3),
               LOT = tag(T_FLT, 3);
// NOCT: no collect trigger, its own accept and quantity tags, a sampling-mode tag.
const uint32_t N_STATE = tag(T_ANA, 1), N_DISABLE = tag(T_MSG, 5), N_ACCEPT = tag(T_DIG, 5), N_QTY = tag(T_LNG, 8),
               N_CSTAT = tag(T_MSG, 6), N_BORE = tag(T_FLT, 5), N_MODE = tag(T_MSG, 7);

SPCCT_ACCSAMP sampling(uint32_t count, uint32_t mode, uint32_t lot) {
  SPCCT_ACCSAMP s = samp_rec();
  s.qty_tag = count;
  s.mode_tag = mode;
  s.lot_tag = lot;
  return s;
}

AppCfg coll_app() {
  AppCfg a = collecting_app("COLL", "LINE1", "S1", "PC");
  a.hdr.qty_tag = QTY;
  a.coll[1].name_tag = LNAME;
  SPCCT_CALCCTL x = calc_rec(CALC_XBARR, "BORE");
  x.count_tag = XCOUNT;
  a.calc = {x};
  a.samp = {sampling(SCOUNT, NOTAG, LOT)};
  return a;
}

AppCfg noct_app() {
  AppCfg a = app_def("NOCT", "LINE2", "S1", "PC");
  a.hdr.state_tag = N_STATE;
  a.hdr.disable_tag = N_DISABLE;
  a.hdr.accept_tag = N_ACCEPT;
  a.hdr.qty_tag = N_QTY;
  a.hdr.cstat_tag = N_CSTAT;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE");
  bore.value_tag = N_BORE;
  a.coll = {bore};
  a.samp = {sampling(NOTAG, N_MODE, NOTAG)};
  return a;
}

PlanCfg coll_plan() {
  PlanCfg p = plan_def("PC");
  p.items = {item(DORC_DIMN, "BORE", 5), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 5)};
  p.calcs = {pcalc(CALC_XBARR, "BORE")};
  return p;
}

using CollTrig = TaskDb;

// One case of collection: the readings (each one collected), the counts, the quantity; what is
// stored under the next transaction and what the trace says.
struct ReadCase {
  const char* name;
  std::vector<double> bores;   // one collect each
  int fails, defects;
  int qty;
  const char* lname;           // the text of LENGTH's name tag, null: as it is
  const char* dimn;            // the dimension rows stored
  const char* chars;           // the characteristic rows stored
  const char* report;          // in the trace of the case, "" none
  const char* absent;          // not in it
};

}  // namespace

TEST_P(CollTrig, CollectAcceptQuantityAndDisabledApplications) {
  p().write_spc(spcplan({coll_plan()}), "spcplan");
  p().write_spc(spcapp({coll_app(), noct_app()}), "spcapp", "D1");
  for (uint32_t d : {DISABLE, N_DISABLE}) ASSERT_EQ(p().write_text(d, "NO"), 0);
  ASSERT_EQ(p().write_text(LNAME, "LENGTH"), 0);
  ASSERT_EQ(p().write_int(QTY, 1), 0);
  ASSERT_EQ(p().write_int(N_QTY, 1), 0);
  // A DIMN_TRAN that refuses values from 1000 up, for the store that fails.
  ASSERT_EQ(db_->sql("CREATE TABLE DIMN_TRAN (SPC_ID smallint, SUB_ID smallint, DIMN_ID smallint, DIMN_TRAN int, "
                     "DIMN_SEQ smallint, DIMN_TIME int, DIMN_QTY smallint, DIMN_VAL float CHECK (DIMN_VAL < 1000), "
                     "DIMN_FLAGS smallint)"),
            0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  ASSERT_TRUE(until_int(N_STATE, 1, 60000)) << p().trace("sd");
  Feeder f(p());
  ASSERT_TRUE(f.ok());
  // The dimension rows of a transaction of a location: "NAME/seq/value ...".
  auto dimn = [&](const std::string& loc, int id) {
    std::string s;
    for (auto& r : rows("SELECT TRIM(M.DIMN_NAME), T.DIMN_SEQ, T.DIMN_VAL FROM DIMN_TRAN T, DIMN_MST M, LOC_MST L "
                        "WHERE T.DIMN_ID = M.DIMN_ID AND T.SPC_ID = L.LOC_ID AND TRIM(L.LOC_NAME) = '" + loc +
                        "' AND T.DIMN_TRAN = " + std::to_string(id) + " ORDER BY 1, 2")) {
      char v[40];
      std::snprintf(v, sizeof v, "%.10g", num(r.at(2)));
      s += (s.empty() ? "" : " ") + r[0] + "/" + r[1] + "/" + v;
    }
    return s;
  };
  auto chars = [&](int id) {
    std::string s;
    for (auto& r : rows("SELECT C.CHAR_FAIL, C.CHAR_DEF FROM CHAR_TRAN C, LOC_MST L WHERE C.SPC_ID = L.LOC_ID "
                        "AND TRIM(L.LOC_NAME) = 'LINE1' AND C.CHAR_TRAN = " + std::to_string(id)))
      s += (s.empty() ? "" : " ") + r.at(0) + "/" + r.at(1);
    return s;
  };
  auto rows_of = [&](const std::string& loc) {
    return one("SELECT COUNT(*) FROM DIMN_TRAN T, LOC_MST L WHERE T.SPC_ID = L.LOC_ID AND TRIM(L.LOC_NAME) = '" + loc +
               "'");
  };
  // The rows of a pass are committed after its handlers, the trigger reset among them: the first
  // look waits for them.
  auto stored = [&](const std::string& loc, int id, const std::string& want) {
    kvkit::eventually([&] { return dimn(loc, id) == want; }, 30000, 20);
    return dimn(loc, id);
  };
  // A pass of the data task after every write made so far: COLL's collect trigger handled.
  auto barrier = [&] { return f.pulse({CTRIG}) == "0"; };

  // The accept trigger written before the collect trigger, both in one dispatch: the collect
  // handler runs first, so the accepted transaction holds the values.
  ASSERT_TRUE(f.num(BORE, 10.1));
  ASSERT_TRUE(f.num(LENGTH, 20));
  ASSERT_EQ(f.pulse({KIT_ACCEPT, CTRIG}), "0");
  EXPECT_EQ(p().read_text(CSTAT), "ACCEPT");
  EXPECT_EQ(stored("LINE1", 1, "BORE/1/10.1 LENGTH/1/20"), "BORE/1/10.1 LENGTH/1/20");
  EXPECT_EQ(p().read_int(SCOUNT), 1);

  const ReadCase cases[] = {
      {"three readings, quantity 3", {10.0, 10.1, 10.2}, 0, 0, 3, nullptr,
       "BORE/1/10 BORE/2/10.1 BORE/3/10.2 LENGTH/1/7 LENGTH/2/7 LENGTH/3/7", "", "", "read for a quantity"},
      {"three readings, quantity 2", {10.0, 10.1, 10.2}, 0, 0, 2, nullptr,
       "BORE/1/10 BORE/2/10.1 BORE/3/10.2 LENGTH/1/7 LENGTH/2/7 LENGTH/3/7", "",
       "3 values of BORE read for a quantity of 2", ""},
      {"fails and defects 0", {9.9}, 0, 0, 1, nullptr, "BORE/1/9.9 LENGTH/1/7", "", "", "fails above"},
      {"fails above defects", {9.9}, 5, 3, 5, nullptr, "BORE/1/9.9 LENGTH/1/7", "5/3", "5 fails above 3 defects of SCRATCH",
       ""},
      {"fails 40000", {9.9}, 40000, 40000, 1, nullptr, "BORE/1/9.9 LENGTH/1/7", "32767/40000",
       "Fails: the value is above 32767", ""},
      {"blanks around a name", {9.9}, 0, 0, 1, "  LENGTH  ", "BORE/1/9.9 LENGTH/1/7", "", "", "name is empty"},
  };
  int id = 1;
  for (const ReadCase& c : cases) {
    id++;
    const size_t from = p().trace("sd").size();
    if (c.lname) {
      ASSERT_TRUE(f.text(LNAME, c.lname)) << c.name;
    }
    for (double b : c.bores) {
      ASSERT_TRUE(f.num(BORE, b)) << c.name;
      ASSERT_TRUE(f.num(LENGTH, 7)) << c.name;
      ASSERT_TRUE(f.num(FAILS, c.fails)) << c.name;
      ASSERT_TRUE(f.num(DEFECTS, c.defects)) << c.name;
      ASSERT_EQ(f.pulse({CTRIG}), "0") << c.name;
    }
    ASSERT_TRUE(f.num(QTY, c.qty)) << c.name;
    ASSERT_EQ(f.pulse({KIT_ACCEPT}), "0") << c.name;
    EXPECT_EQ(p().read_text(CSTAT), "ACCEPT") << c.name;
    EXPECT_EQ(stored("LINE1", id, c.dimn), c.dimn) << c.name;
    EXPECT_EQ(chars(id), c.chars) << c.name;
    const std::string tr = p().trace("sd").substr(from);
    if (*c.report) {
      EXPECT_TRUE(has(tr, c.report)) << c.name << "\n" << tr;
    }
    if (*c.absent) {
      EXPECT_FALSE(has(tr, c.absent)) << c.name << "\n" << tr;
    }
  }

  // A store the database refuses is not an acceptance: ERROR, reported at severity 2, and
  // neither the sample nor the calculation takes the transaction.
  {
    id++;
    const int taken = p().read_int(XCOUNT), sampled = p().read_int(SCOUNT);
    const size_t from = p().trace("sd").size();
    ASSERT_TRUE(f.num(QTY, 1));
    ASSERT_EQ(f.sample({{BORE, 5000}, {LENGTH, 7}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
    ASSERT_EQ(f.pulse({KIT_ACCEPT}), "0");
    EXPECT_EQ(p().read_text(CSTAT), "ERROR");
    EXPECT_EQ(p().read_int(XCOUNT), taken);
    EXPECT_EQ(p().read_int(SCOUNT), sampled);
    const std::string tr = p().trace("sd").substr(from);
    EXPECT_TRUE(has(tr, "ERROR:\t\t")) << tr;
    // The next sample is accepted again.
    id++;
    ASSERT_EQ(f.sample({{BORE, 10.0}, {LENGTH, 7}}, CTRIG), "0");
    ASSERT_EQ(f.pulse({KIT_ACCEPT}), "0");
    EXPECT_EQ(p().read_text(CSTAT), "ACCEPT");
    EXPECT_EQ(p().read_int(XCOUNT), taken + 1);
    EXPECT_EQ(p().read_int(SCOUNT), sampled + 1);
    EXPECT_EQ(stored("LINE1", id, "BORE/1/10 LENGTH/1/7"), "BORE/1/10 LENGTH/1/7");
  }

  // Without a collect trigger one accept reads the tags and accepts; a quantity of 0 is refused.
  ASSERT_TRUE(f.num(N_BORE, 9.8));
  ASSERT_EQ(f.pulse({N_ACCEPT}), "0");
  EXPECT_EQ(p().read_text(N_CSTAT), "ACCEPT");
  EXPECT_EQ(stored("LINE2", 1, "BORE/1/9.8"), "BORE/1/9.8");
  {
    const size_t from = p().trace("sd").size();
    ASSERT_TRUE(f.num(N_QTY, 0));
    ASSERT_TRUE(f.num(N_BORE, 9.7));
    ASSERT_EQ(f.pulse({N_ACCEPT}), "0");
    EXPECT_EQ(p().read_text(N_CSTAT), "ERROR");
    EXPECT_EQ(rows_of("LINE2"), "1");
    EXPECT_TRUE(has(p().trace("sd").substr(from), "Quantity 0 below 1: the sample is not accepted"));
  }

  // A disabled application ignores its accept trigger, which keeps its value.
  ASSERT_TRUE(f.text(N_DISABLE, "YES"));
  ASSERT_TRUE(until_int(N_STATE, 0));
  ASSERT_TRUE(f.num(N_QTY, 1));
  ASSERT_TRUE(f.num(N_ACCEPT, 1));
  ASSERT_TRUE(barrier());
  EXPECT_EQ(p().read_int(N_ACCEPT), 1);
  EXPECT_EQ(rows_of("LINE2"), "1");

  // Its sampling mode may change: VARIABLE is taken, a keyword the map does not know brings back
  // the mode in force.
  ASSERT_TRUE(f.text(N_MODE, "VARIABLE"));
  ASSERT_TRUE(barrier());
  ASSERT_TRUE(f.text(N_MODE, "SOMETIMES"));
  EXPECT_TRUE(until_text(N_MODE, "VARIABLE")) << p().read_text(N_MODE);

  // An enabled application refuses a lot size (7181) and shows the one in force.
  ASSERT_TRUE(f.num(LOT, 12.7));
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_dbl(LOT) == 100.0; }, 30000, 10)) << p().read_dbl(LOT);
  EXPECT_TRUE(until_trace("Change refused: the keys of an enabled application are locked"));
  EXPECT_EQ(f.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, CollTrig, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace coll_trig_test
