// The guide's Kvapp as the tests make it: the test's own settings in place of the guide's, the
// guide's own blocks that make the Kvapp (its directory, the stand-in PLC on a free port, its
// files, their compilation) run in a shell, and the samples the stand-in PLC says it gave.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_road.h"
#include "guide.h"

namespace guide {

// The settings block a test runs in place of the guide's: the Kvapp in `dir`, the application
// `app`, the stand-in PLC on a free port, the database's connect text `db`, and the libpq user and
// password file the tasks log on with.
inline std::string settings(const std::string& dir, const std::string& app, const std::string& db,
                            const std::string& pguser, const std::string& pgpassfile)
{
  return "KORVANE=" + std::string(KV_SOURCE_DIR) + "\n" +
         "export PATH=" + std::string(KV_BIN_DIR) + ":$KORVANE/kvhome/bin:$PATH KVHOME=$KORVANE/kvhome\n" +
         "export KVPROGDIR=" + std::string(KV_BIN_DIR) + "\n" + "PLANT=" + dir + "\nAPP=" + app +
         "\nPLC=127.0.0.1:0\nPERIOD=200\nDB='" + db + "'\n" + "export PGUSER=" + pguser +
         "\nexport PGPASSFILE=" + pgpassfile + "\n";
}

// Runs `cmd` in the shell until its output shows `pattern`, again and again for at most ms (0:
// once); each run ends within a minute.
inline bool until_shows(Shell& sh, const std::string& cmd, const std::string& pattern, int ms, std::string* last)
{
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    *last = sh.run(cmd).out;
    if (shows(*last, pattern))
      return true;
    if (Clock::now() > end)
      return false;
    usleep(100000);
  }
}

// Once the stand-in PLC runs: the address it took (it says it in run/plc.out), set as the shell's
// PLC; "" when it never said.
inline std::string take_plc_address(Shell& sh)
{
  std::string out;
  if (!until_shows(sh, "cat run/plc.out", "listening on 127.0.0.1:...", 30000, &out))
    return "";
  std::string plc = out.substr(out.find("listening on ") + 13);
  plc = plc.substr(0, plc.find('\n'));
  return sh.run("PLC=" + plc).rc == 0 ? plc : "";
}

// The guide's Kvapp made by its own blocks in the shell, whose settings are run already: its
// directory, the stand-in PLC (its address into *plc), every file, their compilation. "" when
// all went well, else what failed.
inline std::string make_kvapp(Shell& sh, const std::vector<Block>& blocks, std::string* plc)
{
  for (const Block& b : blocks) {
    if (b.kind != "step" ||
        !(b.name == "directory" || b.name == "plc-standin" || b.name == "compile" || b.name.rfind("file-", 0) == 0))
      continue;
    Result r = sh.run(b.body);
    if (r.rc != 0)
      return "step " + b.name + " (line " + std::to_string(b.line) + "): " + r.out;
    if (b.name == "plc-standin" && (*plc = take_plc_address(sh)).empty())
      return "the stand-in PLC does not say where it listens";
  }
  return plc->empty() ? "the guide starts no stand-in PLC" : "";
}

// One sample the stand-in PLC gave (its output's "sample N: level L temperature T pump P").
struct Sample {
  long n = 0;
  double level = 0, temp = 0;
  int pump = 0;
};

// Every sample of the PLC's output, in the order it gave them.
inline std::vector<Sample> plc_samples(const std::string& file)
{
  std::vector<Sample> out;
  std::ifstream f(file);
  for (std::string l; std::getline(f, l);) {
    Sample s;
    char more = 0;
    if (std::sscanf(l.c_str(), "sample %ld: level %lf temperature %lf pump %d%c", &s.n, &s.level, &s.temp, &s.pump,
                    &more) == 4)
      out.push_back(s);
  }
  return out;
}

// The rows of one run of the plant task are samples 1..last, each with the values the PLC gave for
// it in that run (`plc`, in the order it gave them).
inline void expect_as_the_plc_gave(const std::vector<demo::Row>& rows, const std::vector<Sample>& plc, long last,
                                   const std::string& where)
{
  SCOPED_TRACE(where);
  ASSERT_EQ(long(rows.size()), last) << "rows 1.." << last << " expected";
  ASSERT_GE(long(plc.size()), last) << "the PLC gave " << plc.size() << " samples";
  for (size_t i = 0; i < rows.size(); i++) {
    const demo::Row& r = rows[i];
    ASSERT_EQ(r.sample, long(i + 1)) << "a sample is missing or doubled";
    ASSERT_EQ(plc[i].n, r.sample) << "the PLC gave no sample " << r.sample << " in its place";
    EXPECT_NEAR(r.level, plc[i].level, 1e-9) << "sample " << r.sample;
    EXPECT_NEAR(r.temp, plc[i].temp, 1e-9) << "sample " << r.sample;
    EXPECT_EQ(r.pump, plc[i].pump) << "sample " << r.sample;
  }
}

}  // namespace guide
