// Tests of the thread locale from the language setting and of module strings: English, a German table
// in a test KVHOME, and the program's own table as the fallback.

#include "obxbase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace obxbase_test {

namespace fs = std::filesystem;

namespace {

// Checks language selection and string look-up on real files in a temporary KVHOME. The fixture
// writes a German and an English table and registers these strings as the program's own, so an
// expected text tells which source answered: id 131 differs in all three places, and 200 exists
// only here. Locale changes are made in short-lived threads, which keeps them from reaching the
// test's main thread.
const KVRES_STRING own_strings[] = {{131, "Status (own)"}, {200, "Only in the program"}};
KVRES_MODULE own = {"Alerthub", own_strings, 2, nullptr, 0};

class ObxBase : public ::testing::Test {
protected:
  fs::path home;
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kvobx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    fs::create_directories(home / "dll" / "de");
    fs::create_directories(home / "dll" / "en");
    fs::create_directories(home / "install");
    // The lines cover a comment, trailing blanks to be trimmed, quoted blanks to be kept, an
    // escaped newline and a line without an id. The byte \xe4 must come through unchanged.
    std::ofstream(home / "dll" / "de" / "alerthub.txt")
        << "* German strings\n131 Status l\xe4uft  \n132 \"  quoted  \"\n133 eins\\nzwei\nnot a line\n";
    std::ofstream(home / "dll" / "en" / "alerthub.txt") << "131 Status running\n";
    setenv("KVHOME", home.c_str(), 1);
    unsetenv("KVPATH");
    kvres_set_module(&own);
  }
  void TearDown() override
  {
    kvres_set_module(nullptr);
    unsetenv("KVHOME");
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void set_language(const char *code) { std::ofstream(home / "install" / "kvlang.lst") << code << "\n"; }
};

TEST_F(ObxBase, ThreadLocaleFollowsTheLanguageSetting)
{
  struct Case {
    const char *setting; // null: no language file
    // The default sublanguage is 1, so German is 1 << 10 | 7 = 0x407. "EN" shows that case is
    // ignored; "xx" and a missing file both fall back to English.
    LCID want;
  } cases[] = {{"de", 0x407}, {"EN", 0x409}, {"fr", 0x40c}, {"xx", 0x409}, {nullptr, 0x409}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(none)");
    // Removes the previous case's setting, which the null case would otherwise still find.
    fs::remove(home / "install" / "kvlang.lst");
    if (c.setting)
      set_language(c.setting);
    // The join before the next round means the language file is not changed while the thread reads
    // it.
    std::thread([&] {
      KVSetThreadLocaleFromKVBase();
      EXPECT_EQ(GetThreadLocale(), c.want);
    }).join();
  }
}

TEST_F(ObxBase, ModuleStringsTableThenProgram)
{
  const LANGID de = MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT);
  const LANGID en = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
  const LANGID fr = MAKELANGID(LANG_FRENCH, SUBLANG_DEFAULT);
  struct Case {
    // Source bits: 1 is the module's table, 2 the program's strings, 3 both with the table first.
    int sources;
    const char *module;
    UINT id;
    LANGID lang;
    BOOL found;
    const char *text;
  } cases[] = {
      {3, "Alerthub", 131, de, TRUE, "Status l\xe4uft"},
      {3, "Alerthub", 132, de, TRUE, "  quoted  "},
      {3, "Alerthub", 133, de, TRUE, "eins\nzwei"},
      {3, "Alerthub", 131, en, TRUE, "Status running"},
      {3, "Alerthub", 200, de, TRUE, "Only in the program"}, // not in the table
      {3, "Alerthub", 131, fr, TRUE, "Status (own)"}, // no French table
      {1, "Alerthub", 200, de, FALSE, ""}, // table only
      {2, "Alerthub", 131, de, TRUE, "Status (own)"}, // program only
      {3, "Alerthub", 999, de, FALSE, ""},
      {1, "../dll/de/alerthub", 131, de, FALSE, ""}, // never a path
      {1, "Other", 131, de, FALSE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.id));
    CStrEx s;
    EXPECT_EQ(s.KVResGetModuleString(c.sources, c.module, c.id, c.lang, nullptr), c.found);
    EXPECT_STREQ(s.c_str(), c.text);
  }
  // Language id 0: the thread locale's language.
  std::thread([] {
    // 0x407 is set in this thread only, so the German text can come only from the thread locale.
    SetThreadLocale(0x407);
    CStrEx s;
    EXPECT_TRUE(s.KVResGetModuleString(3, "Alerthub", 131, 0, nullptr));
    // Passing s itself also exercises the conversion to const char *.
    EXPECT_STREQ(s, "Status l\xe4uft");
  }).join();
}

} // namespace

}  // namespace obxbase_test
