// The handler contract's argument check: every trigger handler of an application or a chart,
// called with fewer user words than it is bound with or with a null one among them, names itself
// (message 5007, a trace line at severity 6) and does nothing.
#include "spckit.h"
#include "spcobj.h"
#include "spctrig.h"

namespace trig_args_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Handler {
  KVDTP_FUNC fn;
  const char* name;
  int words;  // the user words it is bound with
};

TEST(TrigArgs, HandlersCalledWithoutTheirUserWordsNameThemselves) {
  const Handler handlers[] = {
      {trig_collect_data, "trig_collect_data", 1},       {trig_accept_data, "trig_accept_data", 1},
      {trig_close_sample, "trig_close_sample", 1},       {trig_enable_sampling, "trig_enable_sampling", 2},
      {trig_change_lotsize, "trig_change_lotsize", 2},   {trig_change_sampsize, "trig_change_sampsize", 2},
      {trig_change_criteria, "trig_change_criteria", 2}, {trig_disable_app, "trig_disable_app", 1},
      {trig_change_plan, "trig_change_plan", 1},         {trig_change_override, "trig_change_override", 1},
      {trig_change_exclude, "trig_change_exclude", 1},   {trig_calculate, "trig_calculate", 2},
      {trig_calc_limits, "trig_calc_limits", 2},         {trig_change_calcname, "trig_change_calcname", 2},
      {trig_change_calcdorc, "trig_change_calcdorc", 2},
      {trig_change_center, "trig_change_center", 2},     {trig_change_lcl, "trig_change_lcl", 2},
      {trig_change_ucl, "trig_change_ucl", 2},           {trig_change_lsl, "trig_change_lsl", 2},
      {trig_change_usl, "trig_change_usl", 2},           {trig_change_nominal, "trig_change_nominal", 2},
      {trig_change_offset, "trig_change_offset", 2},     {trig_change_scale, "trig_change_scale", 2},
      {trig_change_cnst, "trig_change_cnst", 2},         {trig_change_pnts, "trig_change_pnts", 2},
      {trig_change_calcsize, "trig_change_calcsize", 2}, {trig_suspend_calc, "trig_suspend_calc", 2},
      {trig_change_seq, "trig_change_seq", 3},           {trig_change_filter, "trig_change_filter", 3},
      {trig_enable_rule, "trig_enable_rule", 3},
      {trig_change_adhoc, "trig_change_adhoc", 1},       {trig_change_numsubg, "trig_change_numsubg", 1},
      {trig_change_loc, "trig_change_loc", 1},           {trig_change_subname, "trig_change_subname", 1},
      {trig_scroll_graph, "trig_scroll_graph", 1},       {trig_clear_chart, "trig_clear_chart", 1},
      {trig_freeze_chart, "trig_freeze_chart", 1},       {trig_zoom_chart, "trig_zoom_chart", 1},
      {trig_change_time, "trig_change_time", 1},         {trig_change_graphname, "trig_change_graphname", 2},
      {trig_change_graphdorc, "trig_change_graphdorc", 2}, {trig_change_chartinfo, "trig_change_chartinfo", 3},
  };
  Plant p;
  ASSERT_TRUE(p.ok());
  SpcTask t(p);
  spc_trace_open(t.get(), SPC_SEV_CODE);
  // Words that would be used if the check let the call through: the test would crash on them.
  uint32_t unbound = RTDB_UNBOUND;
  KVDTP_TAG* elem = reinterpret_cast<KVDTP_TAG*>(&unbound);
  KVDTP_VALUE v{};
  for (const Handler& h : handlers) {
    KVDTP_WORD words[3] = {KVDTP_WORD(1), KVDTP_WORD(1), KVDTP_WORD(1)};
    h.fn(elem, &v, int16_t(h.words - 1), words);  // one word short
    words[h.words - 1] = 0;
    h.fn(elem, &v, int16_t(h.words), words);  // the last one null
    h.fn(elem, &v, 0, nullptr);
  }
  spc_trace_close();
  const std::string tr = p.trace("sd");
  for (const Handler& h : handlers) {
    const std::string line = std::string("CODE:\t\t") + h.name + ": called without its user words";
    size_t first = tr.find(line);
    ASSERT_NE(first, std::string::npos) << h.name << "\n" << tr;
    // Three calls, three lines.
    size_t second = tr.find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << h.name;
    EXPECT_NE(tr.find(line, second + 1), std::string::npos) << h.name;
  }
  EXPECT_FALSE(has(tr, "WARN")) << tr;
}

}  // namespace

}  // namespace trig_args_test
