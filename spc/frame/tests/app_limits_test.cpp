// The warnings of an application's limit check: sampling values and calculation limits that
// cannot be meant are reported at severity 4 and nothing is refused. An application in the test
// process, one fault per case.
#include <cstdlib>
#include <functional>

#include "spcapp.h"
#include "spccalc.h"
#include "spccoll.h"
#include "spckit.h"
#include "spcutil.h"

namespace app_limits_test {

using namespace spckit;

namespace {

// One row of the table: a single change to an otherwise sound chart and the warning it must bring.
// The text is matched after the "WARN:" prefix; an empty one demands a result of 0 and no warning
// line at all, and count is then ignored.
struct Case {
  const char* what;
  std::function<void(SPC_REC*, CALC_REC*)> fault;  // the calculation is an XBARR of BORE, size 5
  const char* warning;                              // "" none
  int count = 1;                                    // warnings given when there is one
};

}  // namespace

TEST(AppLimits, EachWarningAsATable) {
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask task(p);
  spc_trace_open(task.get(), 4);
  // Gives the chart a zeroed sampling record with just these three values set. The calculation
  // cases never call it, so their charts are checked with whatever samp the new record holds. The
  // table's lambdas hold it by reference, so it has to outlive the loop.
  auto samp = [](SPC_REC* o, int16_t mode, int32_t size, int32_t criteria) {
    o->samp = static_cast<SAMP_REC*>(spc_zalloc(sizeof(SAMP_REC)));
    o->samp->mode = mode;
    o->samp->samp_size = size;
    o->samp->criteria = criteria;
  };
  // A criteria of -1 brings no warning of its own: fixed sampling with size 0 and criteria -1 must
  // return exactly 1, for the size alone, while -2 is reported.
  const std::vector<Case> cases = {
      {"sound", [](SPC_REC*, CALC_REC*) {}, ""},
      {"fixed, size 0", [&](SPC_REC* o, CALC_REC*) { samp(o, SAMP_FIXED, 0, -1); },
       "Fixed sampling with a sample size below 1"},
      {"variable, size 0", [&](SPC_REC* o, CALC_REC*) { samp(o, SAMP_VARIABLE, 0, -1); }, ""},
      {"criteria below 0", [&](SPC_REC* o, CALC_REC*) { samp(o, SAMP_VARIABLE, 5, -2); },
       "The sampling criteria is below 0"},
      {"size below criteria", [&](SPC_REC* o, CALC_REC*) { samp(o, SAMP_FIXED, 5, 6); },
       "The sample size is below the sampling criteria"},
      {"no sampling, criteria ignored", [&](SPC_REC* o, CALC_REC*) { samp(o, SAMP_NONE, 0, -5); }, ""},
      {"USL below LSL", [](SPC_REC*, CALC_REC* c) { c->lsl = 2, c->usl = 1; }, "Calculation BORE: USL below LSL"},
      {"UCL below LCL", [](SPC_REC*, CALC_REC* c) { c->lcl = 2, c->ucl = 1; }, "Calculation BORE: UCL below LCL"},
      {"CPK, USL below LSL", [](SPC_REC*, CALC_REC* c) { c->type = CALC_CPK, c->lsl = 2, c->usl = 1; },
       "Calculation BORE: its USL is below its LSL", 2},  // and USL below LSL, as for every type
      {"EWMA constant 1.5", [](SPC_REC*, CALC_REC* c) { c->type = CALC_EWMA, c->constant = 1.5; },
       "Calculation BORE: EWMA constant outside 0 to 1"},
      {"EWMA constant 0.2", [](SPC_REC*, CALC_REC* c) { c->type = CALC_EWMA, c->constant = 0.2; }, ""},
      {"points -1", [](SPC_REC*, CALC_REC* c) { c->points = -1; }, "Calculation BORE: points below 0 (XBARR)"},
      {"INDIV of size 2", [](SPC_REC*, CALC_REC* c) { c->type = CALC_INDIV, c->size = 2; },
       "Calculation BORE: INDIV with a subgroup size other than 1"},
      {"INDIV of size 1", [](SPC_REC*, CALC_REC* c) { c->type = CALC_INDIV, c->size = 1; }, ""},
  };
  // The trace only grows, so each case is judged by the text added after this mark.
  std::string before = p.trace("sd");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SPC_REC* o = nullptr;
    ASSERT_EQ(spc_rec_create(&spc_obj_list, &o), 0);
    o->task = task.get();
    o->kind = SPC_KIND_APP;
    CALC_REC* c = nullptr;
    ASSERT_EQ(calc_create(&o->calcs, &c, o), 0);
    // The sound baseline has to be complete before the fault runs, because a fault may overwrite
    // any of it: INDIV of size 1 replaces both the type and the size of 5.
    c->type = CALC_XBARR;
    std::snprintf(c->name, sizeof c->name, "BORE");
    c->size = 5;
    c->points = 10;
    k.fault(o, c);
    EXPECT_EQ(app_check_limits(o), k.warning[0] ? k.count : 0);
    std::string now = p.trace("sd");
    std::string added = now.substr(before.size());
    // Without moving the mark, a warning from an earlier case could satisfy or fail a later one.
    before = now;
    // Only the named text is searched for; a second warning, as for CPK, shows in the returned
    // count alone.
    if (k.warning[0]) EXPECT_NE(added.find(std::string("WARN:\t\t") + k.warning), std::string::npos) << added;
    else EXPECT_EQ(added.find("WARN:"), std::string::npos) << added;
    spc_rec_free(&spc_obj_list, o);
  }
}

}  // namespace app_limits_test
