// The base reader: the file search of every reader, error-file entries, naming rules and the
// duplicate maps; the wildcard matchers and number tests the readers share.
#include <cstring>

#include "reader_fixture.h"
#include "sym_match.h"

namespace reader_base_test {

using namespace rdtest;

namespace {

// Exercises what the readers share: finding a station's file, writing error entries, checking
// names and duplicates, counting lines, and the matching and number helpers. The search tests
// build a directory from a list of names and pass findFile a buffer that holds the station name
// and receives the path. The service tests call a reader directly and compare the log it writes
// with texts built by entry. The matcher and number tests are plain tables and calls that need no
// reader.
struct FindCase {
  const char* label;
  std::vector<std::string> files;  // a trailing '/' makes a directory
  bool wern;
  const char* station;
  int rc;
  const char* found;  // file name of the result
};

TEST(ReaderFind, FileSearchChoices) {
  // The base search ignores case and takes the smallest extension that is not on the skip list, a
  // bare name coming before any extension. The wern rows prefer .txt and otherwise fall back to
  // that search, so ST1.CSV is found there. Station names such as ".." or "../ST1" find nothing,
  // so a name cannot lead out of the directory.
  const FindCase cases[] = {
      {"smallest extension after LOG", {"ST1.LOG", "ST1.TXT", "ST1.ABC"}, false, "ST1", 0, "ST1.ABC"},
      {"only skipped extensions", {"ST1.LOG", "ST1.SCY"}, false, "ST1", 1, ""},
      {"every skipped extension",
       {"ST1.LOG", "ST1.LOG2", "ST1.BIN", "ST1.exe", "ST1.DLL", "ST1.COM", "ST1.SCY", "ST1.scz"}, false, "ST1", 1, ""},
      {"a directory is skipped", {"ST1.AAA/", "ST1.ZZZ"}, false, "ST1", 0, "ST1.ZZZ"},
      {"without extension", {"ST1", "ST1.ABC"}, false, "ST1", 0, "ST1"},
      {"name in another case", {"st1.abc"}, false, "ST1", 0, "st1.abc"},
      {"other stations", {"ST10.ABC", "ST2.ABC", "XST1.ABC"}, false, "ST1", 1, ""},
      {"empty directory", {}, false, "ST1", 1, ""},
      {"wern takes .txt first", {"ST1.ABC", "ST1.txt"}, true, "ST1", 0, "ST1.txt"},
      {"wern .TXT in any case", {"ST1.ABC", "st1.TXT"}, true, "ST1", 0, "st1.TXT"},
      {"wern base search", {"ST1.LOG", "ST1.CSV"}, true, "ST1", 0, "ST1.CSV"},
      {"a path in the name", {"ST1.txt"}, true, "../ST1", 1, ""},
      {"a dot name", {"ST1.txt"}, false, "..", 1, ""},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.label);
    SymDir d;
    for (const std::string& f : c.files) {
      if (f.back() == '/') std::filesystem::create_directory(d.file(f.substr(0, f.size() - 1)));
      else d.put(f);
    }
    // findFile is called through a base pointer, so the wern rows get their .txt preference only
    // if the call is dispatched to WernReader.
    std::unique_ptr<SymbolReader> r(c.wern ? new WernReader(d.dir.path.c_str(), nullptr) : new SymbolReader(d.dir.path.c_str(), nullptr));
    char buf[SYM_PATH_SIZE];
    std::strcpy(buf, c.station);
    EXPECT_EQ(r->findFile(buf), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buf), d.file(c.found));
    } else {
      // On failure the buffer must still hold the station name, not a partial path.
      EXPECT_STREQ(buf, c.station);
    }
  }
}

TEST(ReaderFind, APathThatDoesNotFitIsNotFound) {
  SymDir d;
  // "<sub>/SSSS.txt" is 127 characters and fits; "<sub>/SSSSS.txt" would need 128.
  std::string sub = d.dir.path + "/" + std::string(SYM_PATH_SIZE - 1 - 9 - d.dir.path.size() - 1, 'd');
  // The directory path is filled up to 118 characters, so with a slash and "SSSS.txt" it comes to
  // 127 and leaves one byte for the terminator. The fill count is 117 less the length of the
  // temporary path in unsigned arithmetic, so a temporary path longer than 117 characters would
  // wrap it.
  std::filesystem::create_directory(sub);
  rdtest::spit(sub + "/SSSS.txt", "x");
  rdtest::spit(sub + "/SSSSS.txt", "x");
  // This name is as long as SSSSS.txt, so the fallback search cannot succeed either and the result
  // must be 1, not a shortened path.
  rdtest::spit(sub + "/SSSSS.ABC", "x");
  WernReader r(sub.c_str(), nullptr);
  char buf[SYM_PATH_SIZE];
  std::strcpy(buf, "SSSS");
  EXPECT_EQ(r.findFile(buf), 0);
  EXPECT_EQ(std::string(buf), sub + "/SSSS.txt");
  EXPECT_EQ(std::strlen(buf), size_t(SYM_PATH_SIZE - 1));
  std::strcpy(buf, "SSSSS");
  EXPECT_EQ(r.findFile(buf), 1);
  EXPECT_STREQ(buf, "SSSSS");
}

TEST(ReaderServices, EntriesFlagsAndTheOkWord) {
  SymDir d;
  SymbolReader r(d.dir.path.c_str(), nullptr);
  EXPECT_EQ(r.reader_id, "API");
  std::string path = d.file("e.LOG");
  FILE* f = std::fopen(path.c_str(), "w");
  const std::string line100(100, 'x');
  r.log_warning(f, 63, line100.c_str(), 7);
  EXPECT_EQ(r.result_flags, SYM_F_WARNING);
  EXPECT_EQ(r.ok_word, 0);
  r.ok_word = 1;
  r.log_error(f, 64, "short", 8);
  // Flags accumulate: the error is added and the earlier warning stays set.
  EXPECT_EQ(r.result_flags, SYM_F_WARNING | SYM_F_ERROR);
  // log_message takes no line number or source text, so its entries consist of the message alone;
  // in message 57 the one argument fills both places for the station.
  r.log_message(f, 104);
  r.log_message(f, 57, "ST9");
  std::fclose(f);
  EXPECT_EQ(slurp(path), entry(7, line100, "Syntax error.") + entry(8, "short", "ADDRESS length error.") + "Line ignored.\n" +
                             "Some errors have been detected while reading  the symbol database for the station ST9. See "
                             "error file ST9 and refer to the help to know the  rules applying to a valid element.\n");
  // Checks the fixture's own entry helper: the first line breaks after the prefix and 60
  // characters of source, so the comparison above really covers a long line.
  EXPECT_EQ(entry(7, line100, "m").find('\n'), std::string("Line 7 : ").size() + 60);
}

TEST(ReaderServices, NamingRulesAndDuplicates) {
  SymDir d;
  SymbolReader r(d.dir.path.c_str(), nullptr);
  // A name starts with a letter, "_" or "$"; a colon is allowed only further in, and double
  // underscores, bytes outside ASCII and the empty name are refused.
  const struct {
    const char* name;
    int ok;
  } names[] = {{"Motor", 1}, {"_x", 1}, {"$x", 1}, {"a:b$c_d", 1}, {"9a", 0}, {":a", 0}, {"a__b", 0},
               {"a-b", 0},   {"a b", 0}, {"Temp_\xe9", 0}, {"", 0}};
  for (auto& n : names) EXPECT_EQ(r.check_symbol_name(n.name), n.ok) << n.name;

  std::string path = d.file("e.LOG");
  FILE* f = std::fopen(path.c_str(), "w");
  // Only Motor and its address are registered; the checks below ignore case, and a check that
  // finds nothing does not add the name.
  r.register_symbol("Motor", "1 (coil)");
  int code = 0;
  EXPECT_EQ(r.check_duplicate_symbol(f, "MOTOR", "line", 5, &code), 1);
  EXPECT_EQ(code, 78);
  EXPECT_EQ(r.check_duplicate_address(f, "1 (COIL)", "line", 5, &code), 1);
  EXPECT_EQ(code, 77);
  EXPECT_EQ(r.check_duplicate_symbol(f, "Pump", "line", 5, &code), 0);
  EXPECT_EQ(r.check_duplicate_symbol(f, "motor", "the line", 5, nullptr), 1);
  std::fclose(f);
  EXPECT_EQ(slurp(path), entry(4, "the line", "This SYMBOL already exists."));
}

TEST(ReaderServices, CountLines) {
  SymDir d;
  WernReader r(d.dir.path.c_str(), nullptr);
  d.put("a", "one\r\ntwo\nthree");
  d.put("b", "");
  d.put("c", std::string(300, 'x') + "\n");
  EXPECT_EQ(r.countLines(d.file("a").c_str()), 0);
  // The counter ends one above the number of reads: three lines give 4, and the last one counts
  // although it has no line end.
  EXPECT_EQ(r.line_counter, 4);
  EXPECT_EQ(r.countLines(d.file("b").c_str()), 2);
  EXPECT_EQ(r.countLines(d.file("none").c_str()), 1);
  EXPECT_EQ(r.countLines(d.file("c").c_str()), 0);
  EXPECT_EQ(r.line_counter, 3);  // reads of 254 and 47 characters, plus one
}

// In wild, too, -1 means that the pair is not tried with that matcher.
struct MatchCase {
  const char* text;
  const char* pattern;
  int glob;  // -1: not asked
  int wild;
};

TEST(ReaderMatch, GlobAndWildTables) {
  // The two matchers differ after a star. glob_match accepts "*OR" for MOTOR, while wild_match
  // refuses it, as it refuses "W*X" for W1X; it does accept "W*X?" for W1X2. Both need the whole
  // text to be used up, so "A" does not match AB in wild_match.
  const MatchCase cases[] = {
      {"PUMP_1", "P*_?", 1, -1},   {"PUMP_1", "P?MP*", 1, -1},  {"PUMP_1", "P*_??", 0, -1},
      {"PUMP_1", "PUMP_1", 1, 1},  {"PUMP_1", "PUMP_2", 0, 0},  {"", "", 1, -1},
      {"A", "", 0, 0},             {"", "*", 1, -1},            {"MOTOR", "MOT*", 1, 1},
      {"MOTOR", "*OR", 1, 0},      {"MOTOR", "*O*", 1, 1},      {"MOTOR", "M**R", 1, -1},
      {"MOTOR", "M*?R", 1, -1},    {"MOTOR", "?", 0, -1},       {"M", "?", 1, 1},
      {"AB", "?*", 1, -1},         {"A", "??", 0, -1},          {"AXB", "A?B", 1, 1},
      {"ABAB", "*AB", 1, -1},      {"B12", "B*", -1, 1},        {"SY", "SY*", -1, 1},
      {"W", "W*", -1, 1},          {"W12", "W*", -1, 1},        {"W12,3", "W*,?", -1, 1},
      {"W12,34", "W*,?", -1, 0},   {"I12,3", "I??,?", -1, 1},   {"I1,3", "I??,?", -1, 0},
      {"WX", "W*X", -1, 0},        {"W1X", "W*X", -1, 0},       {"W1X2", "W*X?", -1, 1},
      {"AB", "A", -1, 0},
  };
  for (const MatchCase& c : cases) {
    if (c.glob >= 0) {
      EXPECT_EQ(glob_match(c.text, c.pattern), c.glob) << c.text << " glob " << c.pattern;
    }
    if (c.wild >= 0) {
      EXPECT_EQ(wild_match(c.text, c.pattern), c.wild) << c.text << " wild " << c.pattern;
    }
  }
}

TEST(ReaderMatch, NumberTests) {
  EXPECT_EQ(is_hex_number("1F"), 1);
  EXPECT_EQ(is_hex_number("1G"), 0);
  EXPECT_EQ(is_hex_number(""), 0);
  EXPECT_EQ(is_dec_number("-12"), 1);
  EXPECT_EQ(is_dec_number("12 3"), 0);
  EXPECT_EQ(is_dec_number("A"), 0);
  // The comparison is by value, 31 against 10; as plain strings "A" would sort above "1F".
  EXPECT_EQ(hex_greater("1F", "A"), 1);
  EXPECT_EQ(hex_greater("A", "1F"), 0);
  EXPECT_EQ(count_char("I1,2,3", ','), 2);
  EXPECT_EQ(count_char("", ','), 0);
}

}  // namespace

}  // namespace reader_base_test
