// Tests of kvui's string tables: language choice and fallback, the file syntax, refused names
// and damaged tables, and the tables the installation ships.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kvtestkit.h"
#include "kvui_res.h"

namespace res_test {

namespace {

// Runs the string-table loader against a throwaway KVHOME tree, so no test touches a real
// installation. Each test creates a Home first, writes tables under res/ and, where it matters,
// the language file, and then loads modules and checks texts or error codes. The destructor puts
// the old KVHOME back; one that was set but empty comes back as unset. The last test copies the
// shipped tables from the source tree instead of writing its own.
struct Home {
  kvkit::TempDir dir{"kvuires"};
  std::string saved;
  Home() {
    const char* h = getenv("KVHOME");
    saved = h ? h : "";
    setenv("KVHOME", dir.path.c_str(), 1);
  }
  ~Home() {
    if (saved.empty()) unsetenv("KVHOME");
    else setenv("KVHOME", saved.c_str(), 1);
  }
  void file(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir.path + "/" + rel).parent_path());
    // Binary mode keeps the \r\n and NUL bytes of the tests as written. The temporary stream
    // closes at the end of the statement, so the text is in the file before a load reads it.
    std::ofstream(dir.path + "/" + rel, std::ios::binary) << text;
  }
  void lang(const std::string& code) { file("install/kvlang.lst", code + "\n"); }
};

TEST(KvuiRes, TheLanguageOfTheInstallationElseEnglish) {
  Home h;
  h.file("res/en/mod.txt", "# English\n1 \"one\"\n2 \"two %s\"\n");
  h.file("res/de/mod.txt", "1 \"eins\"\n2 \"zwei %s\"\n");
  struct Case {
    const char* lang;  // null: no language file
    const char* dir;
    const char* one;
  } cases[] = {{nullptr, "en", "one"}, {"de", "de", "eins"}, {"DE", "de", "eins"}, {"fr", "en", "one"},
               {"x", "en", "one"}};
  for (const Case& c : cases) {
    // The previous case's language file has to go, or the null case would still see a language.
    std::filesystem::remove(h.dir.path + "/install/kvlang.lst");
    if (c.lang) h.lang(c.lang);
    // Asked for in capitals while the file is mod.txt, so the load also shows that the case of a
    // module name does not matter.
    KVUI_RES* r = kvui_res_load("MOD");
    ASSERT_NE(r, nullptr) << (c.lang ? c.lang : "none");
    EXPECT_STREQ(kvui_res_lang(r), c.dir);
    EXPECT_STREQ(kvui_res_string(r, 1), c.one);
    // Neither table has a 3: an unknown number gives null, not an empty text.
    EXPECT_EQ(kvui_res_string(r, 3), nullptr);
    kvui_res_free(r);
  }
}

TEST(KvuiRes, SyntaxAndCopies) {
  Home h;
  // Covers leading blanks, a tab as separator, a trailing comment, a CRLF line end, an empty line,
  // numbers out of order and both ends of the range, 0 and 65535.
  h.file("res/en/mod.txt",
         "  7\t\"tab \\t quote \\\" back \\\\ nl \\n\"  # comment\r\n\n65535 \"last\"\n0 \"\"\n");
  KVUI_RES* r = kvui_res_load("mod");
  ASSERT_NE(r, nullptr) << kvui_res_last_error()->detail;
  EXPECT_STREQ(kvui_res_string(r, 7), "tab \t quote \" back \\ nl \n");
  EXPECT_STREQ(kvui_res_string(r, 65535), "last");
  EXPECT_STREQ(kvui_res_string(r, 0), "");
  char buf[5];
  // "last" needs 5 bytes with its terminator, which is just the size of buf; the result counts the
  // 4 characters without it.
  EXPECT_EQ(kvui_res_copy(r, 65535, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(kvui_res_copy(r, 65535, buf, 4), -1);  // never cut
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(kvui_res_copy(r, 8, buf, sizeof buf), -1);
  kvui_res_free(r);

  // Each entry breaks one rule. The last is built with its length of 8, since a plain literal
  // would end at the NUL and test an unclosed quote instead.
  const std::string bad[] = {"1 text\n", "65536 \"x\"\n", "1 \"open\n", "1 \"x\" y\n", "1 \"\\q\"\n", "\"x\"\n",
                             std::string("1 \"a\0b\"\n", 8)};
  for (const std::string& b : bad) {
    h.file("res/en/bad.txt", std::string("1 \"fine\"\n") + b);
    EXPECT_EQ(kvui_res_load("bad"), nullptr) << b;
    EXPECT_EQ(kvui_res_last_error()->code, KVUI_RES_E_SYNTAX) << b;
    EXPECT_NE(std::string(kvui_res_last_error()->detail).find("bad.txt:2"), std::string::npos)
        << kvui_res_last_error()->detail;
  }
  // A damaged table of the language is reported, not replaced by the English one.
  h.lang("de");
  // The English mod.txt from the top of the test is still there and well formed, so a fallback
  // would make this load succeed.
  h.file("res/de/mod.txt", "broken\n");
  EXPECT_EQ(kvui_res_load("mod"), nullptr);
  EXPECT_EQ(kvui_res_last_error()->code, KVUI_RES_E_SYNTAX);
}

TEST(KvuiRes, NamesAreWordsAndTheHomeMustBeSet) {
  Home h;
  h.file("res/en/ok_name-1.txt", "1 \"x\"\n");
  // The first name would lead back to the existing ok_name-1.txt, so it fails only if the name
  // itself is refused.
  for (const char* n : {"../en/ok_name-1", "a/b", "", "a.b", "x y"}) {
    EXPECT_EQ(kvui_res_load(n), nullptr) << n;
    EXPECT_EQ(kvui_res_last_error()->code, KVUI_RES_E_ARG) << n;
  }
  EXPECT_EQ(kvui_res_load(nullptr), nullptr);
  EXPECT_EQ(kvui_res_load("missing"), nullptr);
  EXPECT_EQ(kvui_res_last_error()->code, KVUI_RES_E_NOFILE);
  KVUI_RES* r = kvui_res_load("ok_name-1");
  EXPECT_NE(r, nullptr);
  kvui_res_free(r);
  kvui_res_free(nullptr);
  unsetenv("KVHOME");
  EXPECT_EQ(kvui_res_load("ok_name-1"), nullptr);
  EXPECT_EQ(kvui_res_last_error()->code, KVUI_RES_E_NOHOME);
}

// The installation's tables hold the same numbers in every language.
TEST(KvuiRes, ShippedTablesHaveTheSameNumbersInEveryLanguage) {
  Home h;
  for (const char* module : {"vintext", "symbind"}) {
    std::set<int> first;
    for (const char* lang : {"en", "de", "fr"}) {
      // Just one language is in place at a time, so a table that is not found cannot be covered by
      // the English one.
      std::filesystem::remove_all(h.dir.path + "/res");
      std::filesystem::create_directories(h.dir.path + "/res/" + lang);
      std::string src = std::string(KV_SOURCE_DIR) + "/kvhome/res/" + lang + "/" + module + ".txt";
      if (!std::filesystem::exists(src)) {
        ADD_FAILURE() << src << " missing";
        continue;
      }
      std::filesystem::copy_file(src, h.dir.path + "/res/" + lang + "/" + module + ".txt");
      h.lang(lang);
      KVUI_RES* r = kvui_res_load(module);
      ASSERT_NE(r, nullptr) << module << " " << lang << ": " << kvui_res_last_error()->detail;
      EXPECT_STREQ(kvui_res_lang(r), lang);
      std::set<int> ids;
      // Only numbers 0 to 999 are compared; a table with higher ones needs a larger bound.
      for (int id = 0; id < 1000; id++)
        if (kvui_res_string(r, id)) ids.insert(id);
      // The first language that yields numbers becomes the measure for the others.
      if (first.empty()) first = ids;
      EXPECT_EQ(ids, first) << module << " " << lang;
      kvui_res_free(r);
    }
    if (std::string(module) == "vintext") {
      // The exact set is pinned for this module, so adding or removing a text means changing this
      // list too.
      EXPECT_EQ(first, (std::set<int>{104, 105, 111, 112, 113, 114, 115, 116, 117}));
    }
  }
}

}  // namespace

}  // namespace res_test
