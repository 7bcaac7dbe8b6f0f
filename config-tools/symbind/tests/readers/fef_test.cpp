// The FEF analysis: data units from the smallest to declarations of every admitted class, entry
// codes 100 to 113, the failures 6 to 12 with their keywords, source texts and line numbers.
#include "fef_analysis.h"
#include "reader_fixture.h"

namespace fef_test {

using namespace rdtest;

namespace {

// Feeds short texts to the FEF analysis and checks the entries it makes, its return code and the
// keyword it names on failure. The analyse helper writes the text to a file, opens it in a fresh
// context, runs fef_analyse and copies the list into file order before releasing the context. The
// class set returned here is the default filter for addresses, and one test replaces it with a set
// that admits everything. Faults inside a declaration show up as the code of its entry, whereas a
// broken unit structure shows up as a return code from 6 to 12.
const FEF_CLASSES& drv9_classes() {
  static FEF_CLASSES c{{464, 575, 444, 342, 574, 442, 462, 443, 463}, 0};
  return c;
}

// entries and vars run in parallel, so the same index gives the flattened text and the full
// FEF_VAR, which also holds the source text and the line number.
struct Analysis {
  int rc = -1;
  std::string keyword;
  std::vector<std::string> entries;  // file order: "valid|address|symbol|comment|code"
  std::vector<FEF_VAR> vars;         // file order
};

Analysis analyse(const std::string& text, const FEF_CLASSES& classes = drv9_classes()) {
  SymDir d;
  d.put("ST1.FEF", text);
  FEF_CONTEXT* ctx = fef_create(nullptr);
  Analysis a;
  // A fatal gtest assertion cannot be used here because the function returns a value; a failed
  // open is recorded and the analysis is still called.
  EXPECT_EQ(fef_open(ctx, d.file("ST1.FEF").c_str()), 0);
  FEF_VAR_LIST list;
  a.rc = fef_analyse(ctx, &list, &classes, &a.keyword);
  // The list holds the last declaration first, so it is walked backwards to give the tests file
  // order.
  for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it) {
    a.entries.push_back(std::to_string(it->valid) + "|" + it->address + "|" + it->symbol + "|" + it->comment + "|" +
                        std::to_string(it->code));
    a.vars.push_back(*it);
  }
  fef_release(ctx);
  return a;
}

const std::string kHead = "[DATA_UNIT]\r\nDA_TYPE = 1\r\nLOCATION = 2\r\nNAME = 'x'\r\nBODY = VAR_GLOBAL\r\n";

std::string unit(const std::string& decls) { return kHead + decls + "END_VAR\r\n"; }

struct DECL_CASE {
  const char* decl;
  const char* entry;
};

TEST(FefAnalysis, DeclarationsAndTheirCodes) {
  // Symbols come out with a capital first letter and the rest in lower case, also after a dot. A
  // declaration without a symbol is valid here with code 0; it is Drv9Reader that refuses it with
  // message 104. The 41-character name stays valid with code 100, but on %IW1.0 the refusal code
  // 102 takes its place. With a third comment the entry keeps the raw "(*a*)", whereas accepted
  // comments are joined without their marks.
  const DECL_CASE cases[] = {
      {"Sym AT %MW10 : WORD;", "1|%MW10|Sym||0"},
      {"Sym AT %MW10;", "1|%MW10|Sym||0"},
      {"speed_1 AT %MW10 : WORD;", "1|%MW10|Speed_1||0"},
      {"MOTOR_SPEED AT %MW10 : WORD;", "1|%MW10|Motor_speed||0"},
      {"Sym AT %MW10 : INT;", "0|%MW10|Sym||112"},
      {"Sym AT %MW5:X3 : BOOL;", "1|%MW5:X3|Sym||0"},
      {"Sym AT %MW5 : BOOL;", "0|%MW5|Sym||112"},
      {"Sym AT %MD4 : DWORD;", "1|%MD4|Sym||0"},
      {"Sym AT %KD4 : REAL;", "0|%KD4|Sym||112"},
      {"Sym AT %MF4 : REAL;", "1|%MF4|Sym||0"},
      {"Sym AT %KF4 : REAL;", "1|%KF4|Sym||0"},
      {"Sym AT %M4 : EBOOL;", "1|%M4|Sym||0"},
      {"Sym AT %S4 : BOOL;", "1|%S4|Sym||0"},
      {"Sym AT %SW4 : WORD;", "1|%SW4|Sym||0"},
      {"Sym AT %KW4 : WORD;", "1|%KW4|Sym||0"},
      {"Sym AT %MW10[%MW2] : WORD;", "0|%MW10[%MW2]|Sym||113"},
      {"Sym AT %IW1.0 : WORD;", "0|%IW1.0|Sym||102"},
      {"Sym : WORD;", "0||Sym||103"},
      {"AT %MW10 : WORD;", "1|%MW10|||0"},
      {"Sym AT %MW10 : WORD (*a*) (*b*);", "1|%MW10|Sym|ab|0"},
      {"Sym AT %MW10 : WORD (*tank level*) := (12) + (1, x);", "1|%MW10|Sym|tank level|0"},
      {"Sym AT %MW10 : WORD := (-3, +4, 5 MS, YES, (%MW1, , %MW2), a := 1, b := (1, 2));", "1|%MW10|Sym||0"},
      {"Sym AT %MW10 : ARRAY[0..3] OF WORD;", "0|%MW10|Sym||107"},
      {"Sym AT 12 : WORD;", "0||Sym||106"},
      {"Sym AT %MW10 : WORD := 12;", "0|%MW10|Sym||109"},
      {"Sym AT %MW10 : WORD + 3;", "0|%MW10|Sym||110"},
      {"Sym AT %MW10 : WORD (*a*) (*b*) (*c*);", "0|%MW10|Sym|(*a*)|109"},
      {"Sym AT %MW10 : WORD ) ;", "0|%MW10|Sym||108"},
      {"Sym AT %MW10 : WORD + (1) ) ;", "0|%MW10|Sym||111"},
      {"C AT %MW10 : WORD;", "0||||105"},
      {"Sym AT %MW10 : AR_W : 10;", "0|%MW10|Sym||112"},
      {"Sym AT %MW10 : STRING : 10;", "0|%MW10|Sym||112"},
      {"Sym AT %MW10 : MYTYPE;", "0|%MW10|Sym||112"},
      {"Abcdefghijklmnopqrst.Abcdefghijklmnopqrst AT %MW10;", "1|%MW10|Abcdefghijklmnopqrst.abcdefghijklmnopqrst||100"},
      {"Abcdefghijklmnopqrst.Abcdefghijklmnopqrst AT %IW1.0;", "0|%IW1.0|Abcdefghijklmnopqrst.abcdefghijklmnopqrst||102"},
  };
  for (const DECL_CASE& c : cases) {
    SCOPED_TRACE(c.decl);
    Analysis a = analyse(unit(std::string("  ") + c.decl + "\r\n"));
    // Even a refused declaration leaves the return code at 0 and still makes exactly one entry.
    EXPECT_EQ(a.rc, 0) << a.keyword;
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0], c.entry);
  }
}

TEST(FefAnalysis, SmallestUnitsAndFailures) {
  // Codes 7 to 12 follow the order in which the parts are required, and the keyword names the
  // missing one. Text after END_VAR is not analysed, so the unclosed comment there does no harm,
  // and a STRING body needs no END_VAR.
  const struct {
    std::string text;
    int rc;
    const char* keyword;
  } cases[] = {
      {"[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nNAME =\nBODY =\nVAR_GLOBAL\nEND_VAR\n", 0, ""},
      {"[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nNAME =\nBODY = STRING\n", 0, ""},
      {"[HEADER]\nX = 1\n[APPLICATION]\nNAME = 'A'\n" + unit("") + "garbage ;;; (* \n", 0, ""},
      {"[DATA_UNIT]\nDA_TYPE = 1\nLOCATION =\nNAME =\nVERSION = 3\nDATE = DT#2024-01-02-10:30:15\nBODY =\nVAR_GLOBAL\nEND_VAR\n", 0, ""},
      {"[DATA_UNIT]\nDA_TYPE = 1\nLOCATION =\nNAME =\nDATE = D#2024-01-02\nBODY =\nVAR_GLOBAL\nEND_VAR\n", 0, ""},
      {"no block here\n", 6, "DATA_UNIT"},
      {"", 6, "DATA_UNIT"},
      {"[DATA_UNIT]\nLOCATION =\nNAME =\nBODY =\nVAR_GLOBAL\nEND_VAR\n", 7, "DA_TYPE"},
      {"[DATA_UNIT]\nDA_TYPE =\nNAME =\nBODY =\nVAR_GLOBAL\nEND_VAR\n", 8, "LOCATION"},
      {"[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nBODY =\nVAR_GLOBAL\nEND_VAR\n", 9, "NAME"},
      {"[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nNAME =\nVAR_GLOBAL\nEND_VAR\n", 10, "BODY"},
      {"[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nNAME =\nBODY =\nEND_VAR\n", 11, "VAR_GLOBAL"},
      {kHead + "  A AT %MW1;\n", 12, "END_VAR"},
      {kHead + "  A AT %MW1 : WORD\n", 12, "END_VAR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Analysis a = analyse(c.text);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.keyword, c.keyword);
  }
  // Entries made before the failure stay.
  Analysis a = analyse(kHead + "  A AT %MW1;\n");
  // The list is filled although the return code is 12, so a caller must check the code before
  // using the entries; Drv9Reader returns no records in this case.
  EXPECT_EQ(a.entries, std::vector<std::string>{"1|%MW1|A||0"});
}

TEST(FefAnalysis, ErrorsKeepTheParseGoingWithSourceTextsAndLines) {
  // A has both a type that does not fit and a bad initial value, and the syntax code 109 is the
  // one reported, not 112.
  Analysis a = analyse(unit("  A AT %MW1 : INT := 12;\r\n"
                            "  B AT 12;\r\n"
                            "  Cx AT %MW3 : WORD; Dx AT %MD4 : DWORD;\r\n"
                            "  Ex AT %MW5 : WORD (*first\r\nsecond*);\r\n"));
  EXPECT_EQ(a.rc, 0);
  ASSERT_EQ(a.entries.size(), 5u);
  EXPECT_EQ(a.entries[0], "0|%MW1|A||109");
  EXPECT_EQ(a.entries[1], "0||B||106");
  EXPECT_EQ(a.entries[2], "1|%MW3|Cx||0");
  EXPECT_EQ(a.entries[3], "1|%MD4|Dx||0");
  // A line break inside a comment is dropped, so the two halves join without a space.
  EXPECT_EQ(a.entries[4], "1|%MW5|Ex|firstsecond|0");
  // A source text runs up to and including its semicolon, and the next one starts right behind it;
  // this is why Dx keeps one leading blank.
  EXPECT_EQ(a.vars[2].source, "  Cx AT %MW3 : WORD;");
  EXPECT_EQ(a.vars[3].source, " Dx AT %MD4 : DWORD;");
  EXPECT_EQ(a.vars[2].line_no, 8);
  EXPECT_EQ(a.vars[4].line_no, 10);
  // A line longer than the line buffer keeps its first 2051 characters and is read on.
  Analysis l = analyse(unit("  F AT %MW6 : WORD (*" + std::string(3000, 'x') + "*);\r\n  G AT %MW7;\r\n"));
  ASSERT_EQ(l.vars.size(), 2u);
  EXPECT_EQ(l.vars[0].source.size(), 2051u);
  EXPECT_EQ(l.vars[1].symbol, "G");
}

TEST(FefAnalysis, OpenAndDeepNesting) {
  FEF_CONTEXT* ctx = fef_create(nullptr);
  EXPECT_EQ(fef_open(ctx, "/nonexistent/ST1.FEF"), 3);
  // A context whose open failed still has to be released by the caller.
  fef_release(ctx);
  // Nesting beyond the parser stack fails the parse and does not crash.
  std::string deep = "  A AT %MW1 := (" + std::string(5000, '(') + ";\n";
  Analysis a = analyse(unit(deep));
  // 5001 unclosed parentheses cost the return code nothing, because a faulty declaration is not
  // among the failures 6 to 12.
  EXPECT_EQ(a.rc, 0);
  // With the second member set to 1 the empty class list does not matter: %IW1.0 is accepted,
  // where the default set gives 102.
  FEF_CLASSES all{{}, 1};
  Analysis b = analyse(unit("  A AT %IW1.0 : WORD;\n"), all);
  EXPECT_EQ(b.entries, std::vector<std::string>{"1|%IW1.0|A||0"});
}

}  // namespace

}  // namespace fef_test
