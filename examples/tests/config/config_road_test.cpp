// Test of the configuration road (examples/run-config.sh): the symbols of plc1.txt become rows of
// the Modbus table and SHARED tags, Tagupgrade keeps the QSL values naming tags and turns the
// others into constants, the printed output is the one examples/README.md shows (paths and date
// masked), and nothing is left running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kvtestkit.h"

namespace config_road_test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The output block of the README's configuration road.
std::string readme_block() {
  std::string r = slurp(KV_SOURCE_DIR "/examples/README.md");
  size_t h = r.find("## The configuration road");
  size_t b = r.find("```text\n", h);
  if (h == std::string::npos || b == std::string::npos) return "";
  b += 8;
  size_t e = r.find("```", b);
  return e == std::string::npos ? "" : r.substr(b, e - b);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); !from.empty() && p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// The text with every line that starts with `head` replaced by `line`.
std::string mask_lines(const std::string& text, const std::string& head, const std::string& line) {
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);) out += (l.rfind(head, 0) == 0 ? line : l) + "\n";
  return out;
}

// Processes whose command line names the directory.
int processes_naming(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = slurp(e.path().string() + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (!cmd.empty() && cmd.find(dir) != std::string::npos) n++;
  }
  return n;
}

TEST(ConfigRoad, SymbindThenTagupgradeAsTheReadmeShows) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  std::string sock = "kvcfgtest" + std::to_string(getpid());
  kvkit::Program p;
  ASSERT_TRUE(p.start({"/bin/bash", KV_SOURCE_DIR "/examples/run-config.sh", KV_BIN_DIR "/.."},
                      {{"CONFIG_TMUX_SOCKET", sock}}));
  int code = p.wait_exit(120000);
  std::string out = p.output();
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(out.rfind("Kvapp: /tmp/kvconfig-", 0), 0u) << out;
  const std::string kvapp = out.substr(7, out.find('\n') - 7);
  ASSERT_EQ(kvapp.size(), std::string("/tmp/kvconfig-XXXXXX").size()) << out;

  // Nothing is left running: no tmux server on the socket, no process naming the Kvapp.
  kvkit::Program t;
  ASSERT_TRUE(t.start({"/usr/bin/tmux", "-L", sock, "has-session"}, {{"TMUX", ""}}));
  EXPECT_NE(t.wait_exit(10000), 0);
  EXPECT_EQ(processes_naming(kvapp), 0);

  // What it made: the rows and tags of the symbols, the QSL values kept or turned into constants.
  EXPECT_NE(out.find("TAG=PLC1__TankLevel STATION=1 ADDRESS=1 BITOFFSET=1 DATATYPE=HREG"), std::string::npos);
  EXPECT_NE(out.find("tag PLC1__Temperature domain=SHARED type=FLOAT"), std::string::npos);
  EXPECT_NE(out.find("row QSL_IO ITEM=LEVEL VALUE=PLC1__TankLevel\n"), std::string::npos);
  EXPECT_NE(out.find("row QSL_IO ITEM=ALARMS VALUE=ALARMCOUNT\n"), std::string::npos);
  EXPECT_NE(out.find("row QSL_IO ITEM=MODE VALUE='AUTO\n"), std::string::npos);
  EXPECT_NE(out.find("row QSL_IO ITEM=TEMP VALUE='PLC1__Temperature\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(kvapp + "/admin/qsl.dat"));

  // The output as the README shows it.
  std::string masked = replace_all(out, kvapp, "/tmp/kvconfig-XXXXXX");
  masked = mask_lines(masked, "DATE:  ", "DATE:  YYYY-MM-DD hh:mm:ss ");
  masked = mask_lines(masked, "KVHOME: ", "KVHOME: <repository>/kvhome");
  EXPECT_EQ(masked, readme_block());
  std::filesystem::remove_all(kvapp);
}

}  // namespace

}  // namespace config_road_test
