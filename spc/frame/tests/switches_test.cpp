// The command line of Qualtrend: each switch sets only what it names, in upper or lower case,
// with its value in the same argument; arguments without '-' are ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbs_base.h"
#include "hsclient.h"
#include "spcmain.h"

namespace switches_test {

namespace {

// What one parse leaves behind: role and level come from the SPC_SWITCHES it filled, the rest from
// process-wide settings the parser changes directly.
struct Result {
  int role, level, keep, sigma, wait;
  std::string offset;
  uint16_t dbs;
};

// Puts the process-wide settings back to a known start before parsing, so that no case sees what
// an earlier one set. The argument vector points into args, which is taken by value to stay
// writable and alive through the call; it has no closing null pointer, so only the count bounds
// it.
Result parse(std::vector<std::string> args) {
  spc_keep_cursors = 1;
  spc_sample_sigma = 0;
  std::snprintf(spc_offset_column, sizeof spc_offset_column, "OFFSET");
  dbs_trace_flag = 0;
  hs_set_wait_limit(30);
  std::vector<char*> av = {const_cast<char*>("qualtrend")};
  for (std::string& a : args) av.push_back(a.data());
  // Role -1 means none chosen: a case that still reads -1 shows that no -T took effect, since 0 is
  // the graph task and 1 the data task.
  SPC_SWITCHES sw = {-1, 0};
  spc_parse_switches(int(av.size()), av.data(), &sw);
  Result r{sw.role, sw.trace_level, spc_keep_cursors, spc_sample_sigma, hs_get_wait_limit(0), spc_offset_column,
           dbs_trace_flag};
  // The result already holds the flag; clearing it keeps a -V case from leaving it set for later
  // tests in this process.
  dbs_trace_flag = 0;
  return r;
}

}  // namespace

TEST(SpcSwitches, Table) {
  struct Case {
    std::vector<std::string> args;
    int role, level, keep, sigma, wait;
    const char* offset;
    uint16_t dbs;
  };
  // The wait limit is held between 5 and 36000: -W1 and a bare -W give 5, -W50000 gives 36000. Of
  // a repeated switch the last valid one counts, so -TDATA followed by -TPLOT stays 1.
  const std::vector<Case> cases = {
      {{}, -1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-C"}, -1, 0, 0, 0, 30, "OFFSET", 0},
      {{"-c"}, -1, 0, 0, 0, 30, "OFFSET", 0},
      {{"-D"}, -1, 0, 1, 1, 30, "OFFSET", 0},
      {{"-F1"}, -1, 0, 1, 1, 30, "OFFSET", 0},
      {{"-f2"}, -1, 0, 1, 0, 30, "OFFSEV", 0},
      {{"-F3"}, -1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-L5"}, -1, 5, 1, 0, 30, "OFFSET", 0},
      {{"-L"}, -1, 2, 1, 0, 30, "OFFSET", 0},
      {{"-L0"}, -1, 2, 1, 0, 30, "OFFSET", 0},
      {{"-L-3"}, -1, 2, 1, 0, 30, "OFFSET", 0},
      {{"-Lx"}, -1, 2, 1, 0, 30, "OFFSET", 0},
      {{"-L4", "-l9"}, -1, 9, 1, 0, 30, "OFFSET", 0},
      {{"-TGRAPH"}, 0, 0, 1, 0, 30, "OFFSET", 0},
      {{"-tgraph"}, 0, 0, 1, 0, 30, "OFFSET", 0},
      {{"-TData"}, 1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-TPLOT"}, -1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-TDATA", "-TPLOT"}, 1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-TDATA", "-TGRAPH"}, 0, 0, 1, 0, 30, "OFFSET", 0},
      {{"-T", "GRAPH"}, -1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-V"}, -1, 0, 1, 0, 30, "OFFSET", 1},
      {{"-W1"}, -1, 0, 1, 0, 5, "OFFSET", 0},
      {{"-W"}, -1, 0, 1, 0, 5, "OFFSET", 0},
      {{"-W120"}, -1, 0, 1, 0, 120, "OFFSET", 0},
      {{"-W50000"}, -1, 0, 1, 0, 36000, "OFFSET", 0},
      {{"-W100", "-W7"}, -1, 0, 1, 0, 7, "OFFSET", 0},
      {{"L5", "C", "-", "-Q3", "-Z"}, -1, 0, 1, 0, 30, "OFFSET", 0},
      {{"-C", "-D", "-L3", "-TGRAPH", "-W9"}, 0, 3, 0, 1, 9, "OFFSET", 0},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Result r = parse(c.args);
    EXPECT_EQ(r.role, c.role);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.keep, c.keep);
    EXPECT_EQ(r.sigma, c.sigma);
    EXPECT_EQ(r.wait, c.wait);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.dbs, c.dbs);
  }
}

// What the task passes over is told (and nothing else changes): a letter it does not know, and a
// -T that names no task.
TEST(SpcSwitches, WhatIsPassedOverIsTold) {
  const std::string plot = "-TPLOT names no task: -TDATA is the SPC data task, -TGRAPH an SPC graph task; "
                           "the domain table decides";
  // Texts are expected in argument order with the switch spelled as typed (-q3 stays lower case);
  // "L5" and a lone "-" yield none.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> told;
  } cases[] = {
      {{"-L5", "-TDATA", "-tgraph", "-C", "-D", "-F2", "-V", "-W9"}, {}},
      {{"-Z"}, {"unknown switch -Z (ignored)"}},
      {{"-TPLOT"}, {plot}},
      {{"L5", "-", "-q3", "-TPLOT"}, {"unknown switch -q3 (ignored)", plot}},
  };
  // Not const, because the argument vector needs writable pointers into the case's own strings.
  for (Case& c : cases) {
    std::vector<char*> av = {const_cast<char*>("qualtrend")};
    for (std::string& a : c.args) av.push_back(a.data());
    EXPECT_EQ(spc_odd_switches(int(av.size()), av.data()), c.told);
  }
}

}  // namespace switches_test
