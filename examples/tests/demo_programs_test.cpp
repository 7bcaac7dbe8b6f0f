// The build's lists of the programs each demo runs (`make demo`, `make demo-boot`, `make
// config-demo` build only those) hold every program that the demo's scripts and start lists name:
// a program added to a road and not to its list would be missing on a fresh clone's first run.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvtestenv.h"
#include "kvtestkit.h"

// Set by the build from its lists; a build without them has none.
#ifndef KV_DEMO_PROGRAMS
#define KV_DEMO_PROGRAMS ""
#define KV_DEMO_BOOT_PROGRAMS ""
#define KV_DEMO_CONFIG_PROGRAMS ""
#endif

namespace demo_programs_test {

namespace {

const std::string kExamples = std::string(KV_SOURCE_DIR) + "/examples";

std::set<std::string> words(const std::string& text)
{
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The programs a script checks for or runs: the names of its "for p in NAMES; do" lines that
// check "$bin/$p", and every "$bin/NAME".
std::set<std::string> script_programs(const std::string& path, bool checks_only = false)
{
  std::set<std::string> out;
  std::istringstream in(kvkit::slurp(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    size_t f = l.find("for p in ");
    size_t d = l.find("; do");
    if (f != std::string::npos && d != std::string::npos && i + 1 < lines.size() &&
        lines[i + 1].find("\"$bin/$p\"") != std::string::npos) {
      for (const std::string& w : words(l.substr(f + 9, d - f - 9))) out.insert(w);
    }
    if (checks_only) continue;
    for (size_t at = 0; (at = l.find("$bin/", at)) != std::string::npos; at += 5) {
      size_t e = at + 5;
      while (e < l.size() && name_char(l[e])) e++;
      if (e > at + 5) out.insert(l.substr(at + 5, e - at - 5));
    }
  }
  return out;
}

// The programs of a start list of the demo Kvapp (the sixth word of each entry).
std::set<std::string> start_list_programs(const std::string& part)
{
  std::set<std::string> out;
  std::istringstream in(kvkit::slurp(kExamples + "/plant-demo/start/" + part + ".txt"));
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::vector<std::string> v;
    for (std::string x; w >> x;) v.push_back(x);
    if (v.size() >= 6 && v[0][0] != '#') out.insert(v[5]);
  }
  return out;
}

void expect_listed(const std::set<std::string>& named, const std::string& list, const std::string& what)
{
  std::set<std::string> have = words(list);
  EXPECT_FALSE(named.empty()) << what;
  for (const std::string& p : named) EXPECT_TRUE(have.count(p)) << what << " names " << p << ", not in its list: " << list;
}

TEST(DemoPrograms, EveryProgramTheScriptsNameIsInTheDemosList)
{
  // The demo with every road: run-demo.sh, its helpers and roads, every start list.
  std::set<std::string> demo = script_programs(kExamples + "/run-demo.sh");
  for (const auto& e : std::filesystem::directory_iterator(kExamples)) {
    std::string n = e.path().filename().string();
    if (n.rfind("demo-", 0) == 0 && n.size() > 3 && n.substr(n.size() - 3) == ".sh") {
      std::set<std::string> road = script_programs(e.path().string());
      demo.insert(road.begin(), road.end());
    }
  }
  std::set<std::string> more = script_programs(kExamples + "/plantrows.sh");
  demo.insert(more.begin(), more.end());
  for (const auto& e : std::filesystem::directory_iterator(kExamples + "/plant-demo/start")) {
    std::set<std::string> l = start_list_programs(e.path().stem().string());
    demo.insert(l.begin(), l.end());
  }
  for (const char* p : {"kvkern", "rowvault", "plantsim", "qualtrend", "warden"})
    EXPECT_TRUE(demo.count(p)) << p;  // the reading above finds them
  expect_listed(demo, KV_DEMO_PROGRAMS, "the demo");

  // The boot demo: run-boot.sh, the programs run-demo.sh checks for when it makes the Kvapp (the
  // plant alone), and the plant's start lists that kvrun.bat runs.
  std::set<std::string> boot = script_programs(kExamples + "/run-boot.sh");
  for (const std::set<std::string>& s :
       {script_programs(kExamples + "/run-demo.sh", true), start_list_programs("logger"), start_list_programs("plant")})
    boot.insert(s.begin(), s.end());
  expect_listed(boot, KV_DEMO_BOOT_PROGRAMS, "the boot demo");

  expect_listed(script_programs(kExamples + "/run-config.sh"), KV_DEMO_CONFIG_PROGRAMS, "the configuration demo");
}

// What `make demo` builds on a fresh clone: the programs of its list and the libraries they link,
// no test program, no kernel test kit, no benchmark (the build tree's own plan of the target, when the
// tree is Ninja's).
TEST(DemoPrograms, TheDemosTargetsBuildNoTestProgramAndNoBenchmark)
{
  const std::string build = std::string(KV_BIN_DIR) + "/..";
  if (!std::filesystem::exists(build + "/build.ninja")) GTEST_SKIP() << "the build tree is not Ninja's";
  for (const char* target : {"demo-programs", "demo-boot-programs", "config-demo-programs"}) {
    SCOPED_TRACE(target);
    kvkit::TempDir tmp{"dmp"};
    std::string cmd = "ninja -C '" + build + "' -t commands " + target + " >'" + tmp.path + "/plan' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << kvkit::slurp(tmp.path + "/plan");
    std::istringstream plan(kvkit::slurp(tmp.path + "/plan"));
    size_t steps = 0;
    for (std::string l; std::getline(plan, l);) {
      steps++;
      for (const char* no : {"/tests/", "_tests.dir", "kvtestkit", "kvtestpch", "/bench/", "gtest"})
        EXPECT_EQ(l.find(no), std::string::npos) << no << " in: " << l.substr(0, 300);
    }
    EXPECT_GT(steps, 0u);
  }
}

}  // namespace

}  // namespace demo_programs_test
