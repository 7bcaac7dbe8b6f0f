// The option file kvhst.ini on damaged input: a good file, then cut, grown, with bytes changed
// (brackets, quotes, commas, line ends, NULs), with lines longer than a line may be, and random
// bytes; code lists and SELECT texts damaged on their own. Loading and every lookup give a result,
// never a fault; code lists hold only entries of their kinds.
#include <cstdlib>
#include <string>

#include "hsv_ini.h"
#include "kvmutate.h"
#include "rv_testing.h"

namespace ini_mutation_test {

using namespace rvt;

namespace {

// Every mutated file starts from this text. It mixes single codes, ranges and quoted texts, writes
// TO in both cases, pads a section name with blanks, and ends with an open quote and a heading
// without its bracket, so even the unmutated load meets damage.
const char kGood[] =
    "; options of the historian\n"
    "[ROWVAULT]\n"
    "FatalErrorCodes = 3113, 3114 TO 3120, -1012, \"08S01\", \"HY000\" to \"HY999\"\n"
    "IllegalDuplicateKey=1,-803, 2601 to 2627\n"
    "SQLDescRequired = TRUE\n"
    "DestructiveCommits=0\n"
    "[  TABLELOG  ]\n"
    "SingleThreadSelect = 1\n"
    "ReadOnlySelect=T\n"
    "SingleDataSource = yes\n"
    "FatalErrorCodes=\"unterminated, 5\n"
    "[broken\n"
    "SQLDescRequired=1\n";

// Owns one temporary file for its lifetime. Each write truncates it, so a shorter text leaves no
// tail of the round before.
struct IniFile {
  std::string path;
  IniFile()
  {
    char t[] = "/tmp/rvinimut-XXXXXX";
    int fd = mkstemp(t);
    if (fd >= 0)
      close(fd);
    // Copied only after mkstemp, which puts the real name over the X's in t.
    path = t;
  }
  ~IniFile() { unlink(path.c_str()); }
  void write(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
};

// An empty list passes. The count bounds the walk, so a list linked into a loop cannot hang the
// test.
void check_codes(const HSV_CODE* c)
{
  int n = 0;
  for (; c && n < 100000; c = c->next, n++) {
    ASSERT_TRUE(c->kind >= HSV_CODE_NUM && c->kind <= HSV_CODE_TEXTRANGE);
    if (c->kind == HSV_CODE_RANGE) {
      // A reversed range such as "+7 to -7" must be put in order or dropped, never kept as 7 to
      // -7.
      EXPECT_LE(c->first, c->second);
    }
    if (c->kind == HSV_CODE_TEXT || c->kind == HSV_CODE_TEXTRANGE) {
      ASSERT_NE(c->text1, nullptr);
    }
    if (c->kind == HSV_CODE_TEXTRANGE) {
      ASSERT_NE(c->text2, nullptr);
    }
  }
}

// Frees the loaded options before and after, so no round sees the sections of another. The section
// pointers are used only before the last free.
void load_and_look(const IniFile& f)
{
  hsv_ini_free();
  EXPECT_GE(hsv_ini_load_path(f.path.c_str()), -1);
  for (const char* name : {"ROWVAULT", "TABLELOG", "broken", ""}) {
    HSV_INISECT* s = hsv_ini_section(name);
    if (!s)
      continue;
    check_codes(s->fatal);
    check_codes(s->dupkeys);
    // The answers are ignored, since a mutation may have removed or changed these codes; only the
    // walk through the list matters.
    hsv_ini_code_listed(s->fatal, 3114);
    hsv_ini_code_listed(s->dupkeys, -803);
    hsv_ini_desc_required(s);
    for (const char* k : {"SQLDescRequired", "DestructiveCommits", "SingleThreadSelect", "ReadOnlySelect", "nokey"})
      if (const char* v = hsv_ini_value(s, k)) {
        EXPECT_LE(std::strlen(v), 257u);
      }
  }
  hsv_ini_free();
}

TEST(IniMutation, DamagedFiles)
{
  IniFile f;
  f.write(kGood);
  load_and_look(f);
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(200); i < n; i++) {
      // Mutates the good text afresh each round, so damage does not pile up.
      f.write(kvmut::mutated(std::string(kGood), rng, 6));
      load_and_look(f);
    }
  }
}

TEST(IniMutation, LongLinesAndRandomBytes)
{
  IniFile f;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 5);
    for (int i = 0, n = kvmut::rounds(30); i < n; i++) {
      // One digit repeated up to hundreds of times, far more than an integer can hold.
      std::string text = "[ROWVAULT]\nFatalErrorCodes=" + std::string(rng.below(1200), char('0' + rng.below(10))) + "\n";
      text += "[" + std::string(rng.below(400), 'S') + "]\nSQLDescRequired=" + std::string(rng.below(600), '"') + "\n";
      kvmut::Bytes b = kvmut::random_bytes(rng, rng.below(2000));
      text += std::string(b.begin(), b.end());
      f.write(text);
      load_and_look(f);
    }
  }
}

TEST(IniMutation, DamagedCodeListsAndSelectTexts)
{
  const std::string list = "3113, 3114 TO 3120, -1012, \"08S01\", \"HY000\" to \"HY999\", +7 to -7, \"\" TO \"\"";
  // ORDER also stands in a quoted name and in a literal, and DESCRIPTION begins like DESC.
  const std::string sql = "SELECT a, \"ORDER\" FROM t WHERE b = 'x ORDER y' ORDER BY a ASCENDING, DESCRIPTION DESCENDING";
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 11);
    for (int i = 0, n = kvmut::rounds(300); i < n; i++) {
      HSV_CODE* c = hsv_ini_parse_codes(kvmut::mutated(list, rng, 5).c_str());
      check_codes(c);
      hsv_ini_free_codes(c);
      std::string s = kvmut::mutated(sql, rng, 4);
      // Measured with strlen, not size(), because a mutation may put a NUL inside the string.
      size_t before = std::strlen(s.c_str());
      hsv_sql_clean_order(s.data());
      EXPECT_EQ(std::strlen(s.c_str()), before) << "the clean-up never changes the length";
    }
  }
}

}  // namespace

}  // namespace ini_mutation_test
