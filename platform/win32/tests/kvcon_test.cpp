// Tests of the console code pages: where a console starts and which switches take, steered by the
// registry stand-in (each case in a child process of its own, since a process reads its console's
// start once), and the conversion of code-page text to UTF-8.

#include "kvcon.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace kvcon_test {

namespace fs = std::filesystem;

namespace {

// Runs fn in a child process and returns what it returned; "#child" when the child failed or hung.
std::string in_child(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "#pipe";
  pid_t pid = fork();
  if (pid < 0) return "#fork";
  if (pid == 0) {
    close(p[0]);
    std::string r = fn();
    ssize_t ignored = write(p[1], r.data(), r.size());
    (void)ignored;
    _exit(0);
  }
  close(p[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd pfd{p[0], POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&pfd, 1, left) <= 0) {
      kill(pid, SIGKILL);
      out = "#child";
      break;
    }
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "#child";
  return out;
}

class ConsoleCp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvcon_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void machine_hive(const std::string& body) {
    std::ofstream(dir_ / "HKEY_LOCAL_MACHINE.reg") << "REGEDIT4\n\n" << body;
  }
  // In a child with the registry in dir_: the starting code pages (input/output), the results of
  // switching both to each page in turn, and the code pages at the end.
  std::string probe(const std::vector<UINT>& pages) {
    std::string reg = dir_.string();
    return in_child([reg, pages] {
      setenv("KVREGISTRY", reg.c_str(), 1);
      std::string r = std::to_string(GetConsoleCP()) + "/" + std::to_string(GetConsoleOutputCP());
      for (UINT cp : pages)
        r += " " + std::to_string(cp) + ":" + std::to_string(SetConsoleCP(cp)) + "/" +
             std::to_string(SetConsoleOutputCP(cp));
      return r + " -> " + std::to_string(GetConsoleCP()) + "/" + std::to_string(GetConsoleOutputCP());
    });
  }
  fs::path dir_;
};

const char* const kNls = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage]\n";

TEST_F(ConsoleCp, StartAndSwitchesFollowTheRegistry) {
  struct Case {
    const char* what;
    const char* hive;  // the machine hive file, null for none
    std::vector<UINT> pages;
    const char* expect;
  } cases[] = {
      {"no registry: 1252, every known page installed", nullptr, {850, 437, 866},
       "1252/1252 850:1/1 437:1/1 866:0/0 -> 437/437"},
      {"OEM console that can switch", "\"OEMCP\"=\"850\"\n\"1252\"=\"c_1252.nls\"\n", {1252, 437},
       "850/850 1252:1/1 437:0/0 -> 1252/1252"},
      {"OEM console held on 437", "\"OEMCP\"=\"437\"\n\"1252\"=\"\"\n\"850\"=\"c_850.nls\"\n", {1252, 850},
       "437/437 1252:0/0 850:1/1 -> 850/850"},
      {"a page the layer cannot show is refused even when installed",
       "\"OEMCP\"=\"866\"\n\"866\"=\"c_866.nls\"\n\"1252\"=\"c_1252.nls\"\n", {866, 1252},
       "866/866 866:0/0 1252:1/1 -> 1252/1252"},
      {"OEMCP not a number keeps the start on 1252", "\"OEMCP\"=\"85O\"\n\"1252\"=\"x\"\n", {850},
       "1252/1252 850:0/0 -> 1252/1252"},
      {"malformed hive file: as without registry", "", {850}, "1252/1252 850:1/1 -> 850/850"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir_ / "HKEY_LOCAL_MACHINE.reg", ec);
    if (c.hive && !c.hive[0]) std::ofstream(dir_ / "HKEY_LOCAL_MACHINE.reg") << "not a registry file\n";
    else if (c.hive) machine_hive(std::string(kNls) + c.hive);
    EXPECT_EQ(probe(c.pages), c.expect);
  }
}

TEST_F(ConsoleCp, InputAndOutputSwitchApart) {
  std::string reg = dir_.string();
  std::string got = in_child([reg] {
    setenv("KVREGISTRY", reg.c_str(), 1);
    SetConsoleCP(850);
    return std::to_string(GetConsoleCP()) + "/" + std::to_string(GetConsoleOutputCP());
  });
  EXPECT_EQ(got, "850/1252");
}

TEST(ConsoleText, ConvertsCodePageTextToUtf8) {
  struct Case {
    UINT cp;
    const char* text;
    const char* utf8;
  } cases[] = {
      {1252, "Gr\xF6\xDF" "e \x80 5\xB0", "Größe € 5°"},
      {850, "Gr\x94\xE1" "e \x9B \xBD", "Größe ø ¢"},
      {437, "\xC9\xCD\xBB \x9B", "╔═╗ ¢"},
      {1252, "plain ASCII\t\n", "plain ASCII\t\n"},
      {1252, "undefined \x81", "undefined \xEF\xBF\xBD"},
      {1252, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    char out[64];
    EXPECT_EQ(kvcon_to_utf8(c.cp, c.text, out, sizeof out), int(std::strlen(c.utf8)));
    EXPECT_STREQ(out, c.utf8);
  }
}

TEST(ConsoleText, RefusesWhatDoesNotFitOrIsUnknown) {
  char out[8] = "junk";
  // "Größ" is 6 bytes of UTF-8: it fits in 7, not in 6.
  EXPECT_EQ(kvcon_to_utf8(1252, "Gr\xF6\xDF", out, 7), 6);
  EXPECT_STREQ(out, "Größ");
  EXPECT_EQ(kvcon_to_utf8(1252, "Gr\xF6\xDF", out, 6), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(kvcon_to_utf8(866, "abc", out, sizeof out), -1);
  EXPECT_EQ(kvcon_to_utf8(1252, nullptr, out, sizeof out), -1);
  EXPECT_EQ(kvcon_to_utf8(1252, "abc", nullptr, 4), -1);
  EXPECT_EQ(kvcon_cp_table(932), nullptr);
}

// The OEM pages define every upper byte, each as another character beyond ASCII; a slip in the
// data shows as a duplicate.
TEST(ConsoleText, OemTablesAreOneToOne) {
  for (UINT cp : {437u, 850u}) {
    SCOPED_TRACE(cp);
    const uint16_t* t = kvcon_cp_table(cp);
    ASSERT_NE(t, nullptr);
    std::set<uint16_t> seen(t, t + 128);
    EXPECT_EQ(seen.size(), 128u);
    EXPECT_EQ(seen.count(0xFFFD), 0u);
    EXPECT_GE(*seen.begin(), 0xA0);
  }
}

}  // namespace

}  // namespace kvcon_test
