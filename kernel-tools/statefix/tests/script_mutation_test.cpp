// Statefix command lines as a script file gives them, damaged: the words of good lines with
// characters changed, numbers set to edge values and beyond every range, words cut, repeated and
// run together. Parsing gives 0 with every setting inside its range, or status 3 after a message;
// never a fault. Files a line names are made in a temporary directory only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvmutate.h"
#include "statefix.h"

namespace script_mutation_test {

namespace {

namespace fs = std::filesystem;

// Lines of a good script.
const char* const kLines[] = {
    "-a -d -f dump.txt",
    "-a -q -d",
    "-a -c5 -x3 RUN",
    "-a -b10 -x RUN[1-3]",
    "-a -c -s30 -l60 -w2 -t out.txt",
    "-adq -l0x15 -f2 full.txt",
    "--critical --details -a -d",
    "--error7 -a -q",
    "-a -r -k -l5",
    "-hl",
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  size_t k = 0;
  while (words.size() < 99) {
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) k++;
    if (k >= line.size()) break;
    size_t e = k;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') e++;
    words.push_back(line.substr(k, e - k));
    k = e;
  }
  return words;
}

class ScriptMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/sfmutXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    fs::create_directories(dir / "APP");
    old_cwd = fs::current_path();
    fs::current_path(dir);
    setenv("KVAPP", dir.c_str(), 1);
    setenv("KVNAME", "APP", 1);
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
  }
  void TearDown() override {
    if (out) std::fclose(out);
    std::error_code ec;
    fs::current_path(old_cwd, ec);
    fs::remove_all(dir, ec);
    unsetenv("KVAPP");
    unsetenv("KVNAME");
  }

  // Parses one damaged line; a line that parses has every setting in its range.
  void parse(std::vector<std::string> words) {
    // The line may name files: they stay in the temporary directory.
    for (std::string& w : words)
      for (char& c : w)
        if (c == '/' || c == '\0') c = '_';
    SF_RUN r;
    r.out = out;
    int rc = statefix_parse(r, words);
    std::rewind(out);  // the messages themselves are not checked; keep the file small
    sf_close_dump(r);
    if (rc != 0) {
      EXPECT_EQ(rc, 3);
      return;
    }
    const SF_OPTS& o = r.o;
    EXPECT_TRUE(o.lock_limit >= 1 && o.lock_limit <= 86400) << o.options;
    EXPECT_TRUE(o.first_wait >= 0 && o.first_wait <= 86400) << o.options;
    EXPECT_TRUE(o.rescan >= 0 && o.rescan <= 86400) << o.options;
    EXPECT_TRUE(o.keep >= 0 && o.keep <= 600) << o.options;
    EXPECT_TRUE(o.total_errs >= 0 && o.total_errs <= 1000000) << o.options;
    EXPECT_TRUE(o.cont_errs >= 0 && o.cont_errs <= 1000000) << o.options;
    EXPECT_TRUE(o.full >= 0 && o.full <= 1000000) << o.options;
    EXPECT_TRUE(o.test_error >= 0 && o.test_error <= 30) << o.options;
    EXPECT_FALSE(o.kill && !o.repair) << o.options;
    EXPECT_FALSE(o.test_error && o.repair) << o.options;
  }

  fs::path dir, old_cwd;
  FILE* out = nullptr;
};

TEST_F(ScriptMutation, DamagedCommandLines) {
  for (const char* l : kLines) parse(split(l));
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(250); i < n; i++) {
      std::string line = kLines[rng.below(sizeof kLines / sizeof kLines[0])];
      parse(split(kvmut::mutated(line, rng, 4, 600)));
    }
  }
}

// Options with numbers given every edge number, in decimal and in hexadecimal.
TEST_F(ScriptMutation, OptionNumbersAtTheirEdges) {
  const char* numbered[] = {"-b", "-c", "-f", "-l", "-s", "-w", "-x", "--error"};
  const char* numbers[] = {"0",          "1",          "600",        "601",        "86400",   "86401",
                           "1000000",    "1000001",    "2147483647", "2147483648", "4294967296",
                           "99999999999999999999999", "0x0",        "0x15180",    "0xFFFFFFFFFFFFFFFFFFFF", "0x", "-1", "+5"};
  for (const char* o : numbered)
    for (const char* n : numbers) {
      std::vector<std::string> words = {"-a", std::string(o) + n};
      if (o[1] == 'x') words.push_back("NAME");
      if (o[1] == 'x' || o[1] == 'c') words.insert(words.begin(), "-b5");
      if (o[1] == 'f') words.push_back("f.txt");
      parse(words);
    }
}

// Random words of option letters, digits and names.
TEST_F(ScriptMutation, RandomWords) {
  const char alphabet[] = "-abcdfhklqrstwxz0123456789x[]_.N";
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 9);
    for (int i = 0, n = kvmut::rounds(200); i < n; i++) {
      std::vector<std::string> words;
      for (size_t w = 0, nw = 1 + rng.below(6); w < nw; w++) {
        std::string word = rng.chance(70) ? "-" : "";
        for (size_t k = 0, nk = 1 + rng.below(12); k < nk; k++) word += alphabet[rng.below(sizeof alphabet - 1)];
        words.push_back(word);
      }
      parse(words);
    }
  }
}

}  // namespace

}  // namespace script_mutation_test
