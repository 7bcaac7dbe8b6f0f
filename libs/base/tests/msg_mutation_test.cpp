// Message files on damaged input: a good file, then cut, grown, with bytes changed (NULs, quotes,
// backslashes, line ends), with lines far longer than a line may be, and random bytes. Loading
// gives a count or -1, every key read back gives a terminated text, never a fault.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "ct_testdir.h"
#include "kvmsg.h"
#include "kvmutate.h"

namespace msg_mutation_test {

namespace {

using kvtest::ScopedEnv;
using kvtest::TempDir;

const char kGood[] =
    "* master messages\n"
    "# comment\n"
    "S_START Rowvault starting\n"
    "S_RUN|running\n"
    "E_OPEN | cannot open %s\n"
    "E_QUOTED \"  quoted \\t text \\\\ \"\n"
    "\tE_TAB\ttab\ttext\t\n"
    "E_ESC a\\nb\\rc\\ad\\qe\\\n"
    "E_CRLF ends in cr lf  \r\n"
    "KEYONLY\n"
    "E_LAST no newline";

class MsgMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("registry");
    msg_set_tree(nullptr);
  }
  void TearDown() override { msg_set_tree(nullptr); }

  // Loads the text as a file of its own and reads every key it could hold.
  void load(const std::string& text) {
    dir.touch("msg/en/fuzz.txt", text);
    msg_set_tree(nullptr);
    int n = msg_load("fuzz");
    EXPECT_GE(n, -1);
    const char* keys[] = {"S_START", "s_run", "E_OPEN", "E_QUOTED", "E_TAB", "E_ESC", "E_CRLF", "KEYONLY", "E_LAST", ""};
    for (const char* k : keys) {
      const char* t = msg_get(k);
      ASSERT_NE(t, nullptr);
      EXPECT_LE(std::strlen(t), size_t(MSG_LINE_MAX));
    }
  }

  TempDir dir;
  ScopedEnv home{"KVHOME", dir.path()};
  ScopedEnv path{"KVPATH", std::nullopt};
  ScopedEnv app{"KVAPP", std::nullopt};
  ScopedEnv cp{"KVCODEPAGE", std::nullopt};
  ScopedEnv reg{"KVREGISTRY", dir / "registry"};
};

TEST_F(MsgMutation, DamagedFiles) {
  load(kGood);
  EXPECT_STREQ(msg_get("S_RUN"), "running");
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(150); i < n; i++) load(kvmut::mutated(std::string(kGood), rng, 6));
  }
}

TEST_F(MsgMutation, LongLinesAndRandomBytes) {
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 7);
    for (int i = 0, n = kvmut::rounds(20); i < n; i++) {
      // A key, then a text of up to 4000 characters: only the first 511 characters of a line count.
      std::string text = "E_OPEN " + std::string(rng.below(4000), char('a' + rng.below(26))) + "\n";
      text += "E_QUOTED \"" + std::string(rng.below(2000), '\\') + "\n";
      kvmut::Bytes b = kvmut::random_bytes(rng, rng.below(3000));
      text += std::string(b.begin(), b.end());
      load(text);
    }
  }
}

// The language file is read the same way: a damaged one gives no language or two letters.
TEST_F(MsgMutation, DamagedLanguageFile) {
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 11);
    for (int i = 0, n = kvmut::rounds(40); i < n; i++) {
      dir.touch("install/kvlang.lst", kvmut::mutated(std::string("de German\n"), rng, 3));
      const char* lang = lang_get();
      if (lang) {
        EXPECT_LE(std::strlen(lang), 2u);
      }
    }
  }
}

}  // namespace

}  // namespace msg_mutation_test
