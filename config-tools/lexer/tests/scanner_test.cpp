// The scanner: one token per text with its class, values, text and cursor; token streams; the
// character reader's modes; the buffer's limit; entry tokens, raw input and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lexer_testing.h"

namespace scanner_test {

using lextest::describe;

namespace {

// A row gives what one yylex() call must produce. The defaults suit a token that covers the whole
// text from offset 0, so the plain rows stop after the values; rows with folded letters add the
// text, and error rows add the faulty part.
struct CASE {
  const char* text;
  int token;
  int classe;
  // In this notation u is an unsigned number, l a signed one, f a float, s a name, t a string and
  // c a comment. An index is written as kind:value, so idx=342:u1 stands for [%MW1].
  const char* values;  // describe() of the record
  const char* token_text = nullptr;  // nullptr: the whole text
  int cursor = 0;
  int leng = -1;  // -1: the length of the token text
};

// Scans one token with a new scanner and record, so no row depends on the one before. The token is
// checked twice, as the return value and in the record.
void check(const CASE& c, int future = 0) {
  SCOPED_TRACE(c.text);
  UsAts rec;
  AnaLex lx;
  lx.init(c.text, &rec);
  lx.setFuture(future);
  EXPECT_EQ(lx.yylex(), c.token);
  EXPECT_EQ(rec.token, c.token);
  EXPECT_EQ(rec.classe, c.classe);
  EXPECT_EQ(describe(rec), c.values);
  std::string text = c.token_text ? c.token_text : c.text;
  EXPECT_EQ(lx.getText(), text);
  EXPECT_EQ(lx.getLengText(), int(text.size()));
  EXPECT_EQ(lx.getCursor(), c.cursor);
  // A leng of -1 falls back to the length of the expected token text, not of the input.
  EXPECT_EQ(lx.getCursorLeng(), c.leng < 0 ? int(text.size()) : c.leng);
}

}  // namespace

TEST(LexScanner, ObjectsOfEveryForm) {
  // Numbers left out are stored as 0 in the dotted forms: %I1.2 gives 1, 2, 0, and %NW{3}4 gives
  // network 0 and station 3. Dots also change the class behind one prefix, as %MW10 is 342 but
  // %MW1.2.3 is 474. Spellings such as %M7 and %MX7 share class 464, so the record does not tell
  // them apart.
  const CASE cases[] = {
      {"%mw10", 307, 342, "u10", "%MW10"},
      {"%MW10:X3", 307, 342, "u10 bit=u3"},
      {"%MW65500", 307, 342, "u65500"},
      {"%MW5[%MW1]", 307, 342, "u5 idx=342:u1"},
      {"%MW5[%KW1]", 307, 342, "u5 idx=444:u1"},
      {"%MW5[65534]", 307, 342, "u5 idx=344:u65534"},
      {"%MW5[I_1]", 307, 342, "u5 idx=341:sI_1"},
      {"%MW5[A.B]", 307, 342, "u5 idx=346:sA.sB"},
      {"%MW5:4", 307, 342, "u5 len=u4"},
      {"%MW5[2]:X3[%KW4]", 307, 342, "u5 idx=344:u2 bit=u3 bidx=444:u4"},
      {"%M7", 307, 464, "u7"},
      {"%MX7[2]:3", 307, 464, "u7 idx=344:u2 len=u3"},
      {"%MD4", 307, 462, "u4"},
      {"%MF4:2", 307, 463, "u4 len=u2"},
      {"%KW9:X0", 307, 444, "u9 bit=u0"},
      {"%KD1", 307, 442, "u1"},
      {"%KF1", 307, 443, "u1"},
      {"%X5", 307, 601, "u5"},
      {"%X5.T", 307, 608, "u5"},
      {"%X5.3", 307, 603, "u5 u3"},
      {"%X5.3.T[2]", 307, 605, "u5 u3 idx=344:u2"},
      {"%SW50:4", 307, 574, "u50 len=u4"},
      {"%SW3:X2", 307, 574, "u3 bit=u2"},
      {"%MB4:10", 307, 461, "u4 len=u10"},
      {"%KB4", 307, 441, "u4"},
      {"%NW{3}4", 307, 501, "u4 net=345:u0.u3"},
      {"%NW{1.2}4:X15", 307, 501, "u4 net=345:u1.u2 bit=u15"},
      {"%S7", 307, 575, "u7"},
      {"%SX7", 307, 575, "u7"},
      {"%SD7", 307, 572, "u7"},
      {"%XM3", 307, 611, "u3"},
      {"%X5.IN", 307, 602, "u5"},
      {"%X5.IN.T", 307, 604, "u5"},
      {"%X5.OUT", 307, 606, "u5"},
      {"%X5.OUT.T", 307, 607, "u5"},
      {"%X5.TMIN", 307, 621, "u5"},
      {"%X5.TMAX", 307, 622, "u5"},
      {"%X5.ERR", 307, 623, "u5"},
      {"%X5.IN.TMAX", 307, 628, "u5"},
      {"%X5.OUT.ERR", 307, 632, "u5"},
      {"%X5.3.TMIN", 307, 624, "u5 u3"},
      {"%X5.3.ERR", 307, 626, "u5 u3"},
      {"%T3", 307, 581, "u3"},
      {"%T3.D", 307, 582, "u3"},
      {"%T3.V", 307, 585, "u3"},
      {"%TM3.Q", 307, 593, "u3"},
      {"%MN4.R", 307, 483, "u4"},
      {"%C2.E", 307, 403, "u2"},
      {"%C2.V", 307, 406, "u2"},
      {"%R1.O", 307, 545, "u1"},
      {"%DR2.S", 307, 413, "u2"},
      {"%DR2.W5", 307, 415, "u2 u5"},
      {"%SBR3", 308, 551, "u3"},
      {"%SBR3.2", 308, 552, "u3 u2"},
      {"%SC1.4", 308, 562, "u1 u4"},
      {"%PWM", 308, 521, ""},
      {"%PWM.R", 308, 522, ""},
      {"%PLS.D", 308, 512, ""},
      {"%FC.TH0", 308, 426, ""},
      {"%FC.S1", 308, 425, ""},
      {"%MSG.E", 308, 493, ""},
      {"%CH0.MOD", 307, 391, "u0 u65534"},
      {"%CH\\1\\0.2", 307, 391, "u0 u2 path=n1"},
      {"%IX1.2.ERR", 307, 436, "u1 u2"},
      {"%I1.2", 307, 435, "u1 u2 u0"},
      {"%IW\\1.2\\0.1", 307, 434, "u0 u1 u0 path=n1.2"},
      {"%ID0.1.5", 307, 432, "u0 u1 u5"},
      {"%IF0.1", 307, 433, "u0 u1 u0"},
      {"%QX0.1.2[3]", 307, 535, "u0 u1 u2 idx=344:u3"},
      {"%QW\\2\\1.2.3", 307, 534, "u1 u2 u3 path=n2"},
      {"%QD0.1", 307, 532, "u0 u1 u0"},
      {"%QF0.1", 307, 533, "u0 u1 u0"},
      {"%MW1.2.3:X4", 307, 474, "u1 u2 u3 bit=u4"},
      {"%MD1.2", 307, 472, "u1 u2 u0"},
      {"%MF1.2", 307, 473, "u1 u2 u0"},
      {"%KW\\ALL\\1.2", 307, 454, "u1 u2 u0 path=n65533"},
      {"%KD1.2", 307, 452, "u1 u2 u0"},
      {"%KF1.2", 307, 453, "u1 u2 u0"},
      {"%KB1.2:8", 307, 451, "u1 u2 u0 len=u8"},
      {"%L12", 304, 304, "u12"},
      {"%L12:", 305, 305, "u12"},
  };
  for (const auto& c : cases) check(c);
}

TEST(LexScanner, ValuesWordsAndOperators) {
  // Based numbers carry value and digit count: 16#00ff gives 255 and 4. Escapes are resolved in
  // the value but kept in the token text, so 'A$N' holds A, CR and LF. Near misses stand beside
  // their neighbours: M12 is a section and M12A an identifier. The last row expects byte AB as the
  // positive code 0xAB, which a sign-extended char would not give.
  const CASE cases[] = {
      {"12", 303, 344, "l12"},
      {"2147483647", 303, 344, "l2147483647"},
      {"16#00ff", 303, 351, "u255 u4", "16#00FF"},
      {"16#FFFFFFFF", 303, 351, "u4294967295 u8"},
      {"2#1011", 303, 352, "u11 u4"},
      {"8#17", 303, 353, "u15 u2"},
      {"1.5e-3", 303, 354, "f0.0015", "1.5E-3"},
      {"1.0E+5", 303, 354, "f100000"},
      {"0.0", 303, 354, "f0"},
      {"3.14159265", 303, 354, "f3.141593"},
      {"'A$N'", 303, 355, "tA\r\n"},
      {"'A$41'", 303, 355, "tAA"},
      {"'$$$'$L$p$R$t'", 303, 355, "t$'\n\f\r\t"},
      {"'mixed Case'", 303, 355, "tmixed Case"},
      {"''", 303, 355, "t"},
      {"(*note*)", 301, 301, "cnote"},
      {"(* a\nb *)", 301, 301, "c a\nb "},
      {"ADR#1.2", 303, 361, "u1 u2 u0"},
      {"ADR#{1.2}\\3\\4.5.6", 303, 361, "u4 u5 u6 net=345:u1.u2 path=n3"},
      {"ADR#ALL.ALL", 303, 361, "u65533 u65533 u0"},
      {"ADR#1.2.SYS", 303, 362, "u1 u2"},
      {"ADR#1.SYS", 303, 363, "u1"},
      {"ADR#SYS", 303, 364, ""},
      {"ADR#APP", 303, 365, ""},
      {"ADR#{3}APP.2", 303, 366, "u2 net=345:u0.u3"},
      {"ADR#", 1125, 1125, ""},
      {"SR5", 313, 372, "u5"},
      {"AUX2", 311, 372, "u2"},
      {"EVT1", 312, 372, "u1"},
      {"XM4", 314, 372, "u4"},
      {"M12", 315, 372, "u12"},
      {"M12A", 341, 341, "sM12A"},
      {"T---0", 1102, 372, ""},
      {"0---T", 1101, 372, ""},
      {"VAR_GLOBAL", 1775, 372, "sVAR_GLOBAL"},
      {"var_global", 1775, 372, "sVAR_GLOBAL", "VAR_GLOBAL"},
      {"INT_TO_REAL", 1510, 372, "sINT_TO_REAL"},
      {"FOO_TO_BAR", 333, 372, "sFOO_TO_BAR"},
      {"ADD_DT", 333, 372, "sADD_DT"},
      {"TRUE", 309, 372, "sTRUE"},
      {"Motor_1", 341, 341, "sMOTOR_1", "MOTOR_1"},
      {"\xE9tape", 341, 341, "s\xC9TAPE", "\xC9TAPE"},
      {"A.B", 331, 331, "sA sB"},
      {"A.B[C.D]:X3[%KW5]", 331, 331, "sA sB idx=346:sC.sD bit=u3 bidx=444:u5"},
      {"A[3]", 332, 332, "sA idx=344:u3"},
      {"A:X3", 332, 332, "sA bit=u3"},
      {"A:4", 332, 332, "sA len=u4"},
      {":=", 1103, 371, ""},
      {"<=", 1105, 371, ""},
      {">=", 1104, 371, ""},
      {"<>", 1106, 371, ""},
      {"[DATA_UNIT]", 2002, 372, ""},
      {"[VENDOR]", 2006, 372, ""},
      {";", ';', 371, ""},
      {"\n", '\n', 371, ""},
      {"\xAB", 0xAB, 371, ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(LexScanner, ErrorTokensWithTheirFaultyPart) {
  // One character over the limit of 32 for a name. The rows keep just a pointer to its characters,
  // so the string has to live as long as the table.
  const std::string long_id(33, 'A');
  // The last two numbers mark the part at fault inside the text. For %MW10:X16 they are 5 and 4,
  // which is :X16; for %MW65501 they are 3 and 5, the number alone. An unclosed string or comment
  // returns its opening mark as text, while the length covers all that was looked at. The values
  // are empty in each row, so an error token leaves none in the record.
  const CASE cases[] = {
      {"%MW10:X16", 5105, 5105, "", nullptr, 5, 4},
      {"%MW10:0", 5117, 5117, "", nullptr, 5, 2},
      {"%MW10:65535", 5105, 5105, "", nullptr, 5, 6},
      {"%MW65501", 5105, 5105, "", nullptr, 3, 5},
      {"%MW5[65535]", 5105, 5105, "", nullptr, 4, 7},
      {"%MW5[%MW65501]", 5105, 5105, "", nullptr, 4, 10},
      {"2147483648", 5105, 5105, "", nullptr, 0, 10},
      {"16#100000000", 5105, 5105, "", nullptr, 3, 9},
      {"3.5E38", 5105, 5105, "", nullptr, 0, 6},
      {"1.0E-39", 5105, 5105, "", nullptr, 0, 7},
      {"1.0E-400", 5106, 5106, "", nullptr, 0, 8},
      {long_id.c_str(), 5105, 5105, "", nullptr, 0, 33},
      {"INT[3]", 5107, 5107, ""},
      {"VAR.X", 5107, 5107, ""},
      {"'$00'", 5106, 5106, "", nullptr, 1, 3},
      {"'A$4'", 5110, 5110, "", "'", 0, 4},
      {"'abc", 5110, 5110, "", "'", 0, 4},
      {"(*open", 5110, 5110, "", "(*", 0, 6},
      {"ADR#APP.2", 5106, 5106, ""},
      {"ADR#\\1\\APP", 5106, 5106, ""},
      {"%IW\\1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17\\0.1", 5118, 5118, "", nullptr, 3, 43},
  };
  for (const auto& c : cases) check(c);
}

// The flag narrows what is accepted. An index behind a bit is 5103 with it and a normal object
// without it, shown on the same text; an octal number becomes 5106.
TEST(LexScanner, FutureSyntaxChecks) {
  check({"%MW5[1]:X2[3]", 5103, 5103, ""}, 1);
  check({"%MW5[1]:X2[3]", 307, 342, "u5 idx=344:u1 bit=u2 bidx=344:u3"}, 0);
  check({"8#17", 5106, 5106, ""}, 1);
}

TEST(LexScanner, TokenStreams) {
  struct STREAM {
    const char* text;
    std::vector<lextest::TOK> tokens;
  };
  // These texts show where one token ends and the next begins. %M takes no bit, so %M5:X2 falls
  // into three tokens. A word or object that follows a number or object without a separator gives
  // 5125. Folding must be back on after a string or comment, so abc stays as it is between quotes
  // and xyz becomes XYZ; in '$$' the second $ must not hide the closing quote.
  const STREAM streams[] = {
      {"%M5:X2", {{307, "%M5"}, {':', ":"}, {341, "X2"}}},
      {"%MWA", {{'%', "%"}, {341, "MWA"}}},
      {"1.2.3", {{303, "1.2"}, {'.', "."}, {303, "3"}}},
      {"(*a*)(*b*)", {{301, "(*a*)"}, {301, "(*b*)"}}},
      {"'abc' xyz", {{303, "'abc'"}, {341, "XYZ"}}},
      {"(* Ab *) ab", {{301, "(* Ab *)"}, {341, "AB"}}},
      {"'$$' ab", {{303, "'$$'"}, {341, "AB"}}},
      {"(*)ab*) xy", {{301, "(*)ab*)"}, {341, "XY"}}},
      {"%MW10%MW11", {{307, "%MW10"}, {5125, "%MW11"}}},
      {"12AB", {{303, "12"}, {5125, "AB"}}},
      {"T#5S", {{1235, "T"}, {'#', "#"}, {303, "5"}, {5125, "S"}}},
      {"X:=-5;", {{341, "X"}, {1103, ":="}, {'-', "-"}, {303, "5"}, {';', ";"}}},
      {"A\xE9", {{341, "A\xC9"}}},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.text);
    UsAts rec;
    auto got = lextest::scan_text(s.text, rec);
    // Stops here when the counts differ, because the loop below indexes the expected list by the
    // position in the scanned one.
    ASSERT_EQ(got.size(), s.tokens.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].token, s.tokens[i].token) << i;
      EXPECT_EQ(got[i].text, s.tokens[i].text) << i;
    }
  }
}

TEST(LexScanner, LineNumbersAndCursorOffsets) {
  UsAts rec;
  AnaLex lx;
  // The offsets in the checks count from the start of the text: A is at 0, the newline at 1, the
  // comment takes 2 to 8, its newline is at 9, two blanks follow, and %MW3 starts at 12.
  lx.init("A\n(*x\ny*)\n  %MW3", &rec);
  EXPECT_EQ(lx.getLineNo(), 1);
  EXPECT_EQ(lx.yylex(), 341);
  EXPECT_EQ(lx.getCursor(), 0);
  EXPECT_EQ(lx.yylex(), '\n');
  // The number already counts the newline just returned, so it names the line where the next token
  // starts.
  EXPECT_EQ(lx.getLineNo(), 2);
  EXPECT_EQ(lx.yylex(), 301);
  EXPECT_EQ(lx.getCursor(), 2);
  // The newline inside the comment counts too, while the cursor above still points to where the
  // comment began.
  EXPECT_EQ(lx.getLineNo(), 3);
  // These three calls take the newline and the two blanks, which are one token each.
  lx.yylex();
  lx.yylex();
  lx.yylex();
  EXPECT_EQ(lx.yylex(), 307);
  EXPECT_EQ(lx.getCursor(), 12);
  EXPECT_EQ(lx.getLineNo(), 4);
  EXPECT_EQ(lx.yylex(), 0);
  EXPECT_EQ(lx.getCursorLeng(), 0);
  EXPECT_EQ(lx.getError(), 5109);

  // a single character after a failed longer match: the characters looked at, less the last
  lx.init("%MW ", &rec);
  EXPECT_EQ(lx.yylex(), '%');
  EXPECT_EQ(lx.getCursorLeng(), 3);
  lx.init("%MW", &rec);
  EXPECT_EQ(lx.yylex(), '%');
  EXPECT_EQ(lx.getCursorLeng(), 3);  // the end was reached: nothing to take off
}

TEST(LexScanner, ErrorReasons) {
  struct ROW {
    const char* text;
    int error;
  };
  // After a successful token getError() does not return 0: it gives 5107 after a keyword and 5108
  // after the other tokens here. An error token gives its own number, and the end of the input
  // gives 5109.
  const ROW rows[] = {{";", 5108}, {"VAR", 5107}, {"ABC", 5108}, {"%MW1", 5108}, {"%MW10:X16", 5105}, {"", 5109}};
  for (const auto& r : rows) {
    UsAts rec;
    AnaLex lx;
    lx.init(r.text, &rec);
    lx.yylex();
    EXPECT_EQ(lx.getError(), r.error) << r.text;
  }
}

TEST(LexScanner, NulBytesStartNoRuleAndScanningGoesOn) {
  // The length is passed because the constructor would otherwise stop at the first NUL and keep
  // just the A. The bytes go through a file for the same reason: init() takes a text that ends at
  // its first NUL.
  const std::string text("A\0B(* x\0 *)'s\0'C", 16);
  auto dir = std::filesystem::temp_directory_path() / ("kvlexer_nul_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "nul.txt";
  std::ofstream(path, std::ios::binary) << text;
  UsAts rec;
  AnaLex lx;
  ASSERT_EQ(lx.initFile(path.c_str(), &rec), 0);
  auto got = lextest::scan(lx, true);
  std::string all;
  int nul = 0;
  for (const auto& t : got) {
    // The text of a NUL token is replaced by one real NUL byte, so that it counts as one character
    // in the size check below.
    all += t.token == 5102 ? std::string(1, '\0') : t.text;
    if (t.token == 5102) nul++;
    EXPECT_NE(t.token, 301) << "a NUL byte never belongs to a comment";
  }
  // One NUL stands between names, one inside a comment and one inside a string. Each comes out as
  // a token of its own, and the scanner still reaches the C at the end.
  EXPECT_EQ(nul, 3);
  EXPECT_EQ(got.front().text, "A");
  EXPECT_EQ(got.back().text, "C");
  EXPECT_EQ(all.size(), text.size()) << "every byte is in a token";
  EXPECT_EQ(lx.closeFile(), 0);
  std::filesystem::remove_all(dir);
}

// Tries comments of 263, 264 and 400 characters. The first token is 263 long each time, and the
// remaining 0, 1 or 137 characters must come out in the tokens after it.
TEST(LexScanner, BufferLimitTakesNoMoreThanItHoldsAndLosesNothing) {
  // 263 characters: the longest token; its value is too long for the record (5105 by its template)
  std::string c263 = "(*" + std::string(259, 'x') + "*)";
  std::string c264 = "(*" + std::string(260, 'x') + "*)";
  std::string c400 = "(*" + std::string(396, 'x') + "*)";
  for (const std::string* s : {&c263, &c264, &c400}) {
    SCOPED_TRACE(s->size());
    UsAts rec;
    AnaLex lx;
    lx.init(s->c_str(), &rec);
    EXPECT_EQ(lx.yylex(), 5105);
    EXPECT_EQ(lx.getLengText(), 263);
    // Starts with the token already checked above; the loop adds the rest until yylex() returns 0.
    size_t total = 263;
    for (int t; (t = lx.yylex()) != 0;) {
      EXPECT_LE(lx.getLengText(), 263);
      total += size_t(lx.getLengText());
    }
    EXPECT_EQ(total, s->size());
  }
  // a comment that fits
  std::string c255 = "(*" + std::string(255, 'x') + "*)";
  UsAts rec;
  AnaLex lx;
  lx.init(c255.c_str(), &rec);
  EXPECT_EQ(lx.yylex(), 301);
  EXPECT_EQ(rec.param(1).get_length(), 255);
  // a sign in front of a number at the limit stays inside the buffer
  std::string big = "-" + std::string(300, '1');
  lx.init(big.c_str(), &rec);
  EXPECT_EQ(lx.analyse_objet(), 5105);
  EXPECT_LE(lx.getLengText(), 264);
}

// Goes through the ways to drive a scanner besides plain yylex() calls. The scanner and the record
// are reused throughout, so each init() must also clear what the part before left behind.
TEST(LexScanner, EntryTokenRawInputAndFiles) {
  UsAts rec;
  AnaLex lx;
  lx.init("A B", &rec);
  EXPECT_EQ(lx.yylex(), 341);
  // The next call returns this token with an empty text and reads nothing: the blank and the B
  // that follow come out unharmed.
  lx.setEntry(1002);
  EXPECT_EQ(lx.yylex(), 1002);
  EXPECT_EQ(rec.token, 1002);
  EXPECT_STREQ(lx.getText(), "");
  EXPECT_EQ(lx.yylex(), ' ');
  EXPECT_EQ(lx.yylex(), 341);
  EXPECT_STREQ(lx.getText(), "B");

  lx.init("ab\nxy", &rec);
  EXPECT_EQ(lx.input(), 'a');  // raw: no folding
  // The character taken by input() is gone for the scanner, so the word starts at b and the cursor
  // is 1. Raw and scanned reading share one position.
  EXPECT_EQ(lx.yylex(), 341);
  EXPECT_STREQ(lx.getText(), "B");
  EXPECT_EQ(lx.getCursor(), 1);
  // Taking a newline raw still raises the line number, and input() leaves the token text empty.
  EXPECT_EQ(lx.input(), '\n');
  EXPECT_EQ(lx.getLineNo(), 2);
  EXPECT_STREQ(lx.getText(), "");
  EXPECT_EQ(lx.yylex(), 341);
  EXPECT_STREQ(lx.getText(), "XY");
  EXPECT_EQ(lx.getCursor(), 3);
  // At the end input() returns -1, whereas yylex() returns 0.
  EXPECT_EQ(lx.input(), -1);
  // a character read ahead by the scanner comes out of the buffer
  lx.init("%KZ x", &rec);
  EXPECT_EQ(lx.yylex(), '%');
  EXPECT_EQ(lx.input(), 'K');
  EXPECT_EQ(lx.yylex(), 341);
  EXPECT_STREQ(lx.getText(), "Z");
  EXPECT_EQ(lx.getCursor(), 2);

  // A file that cannot be opened is reported by 1, and closeFile() then returns -1 because there
  // is no file to close.
  EXPECT_EQ(lx.initFile("/nonexistent/dir/file.fef", &rec), 1);
  EXPECT_EQ(lx.closeFile(), -1);
  EXPECT_EQ(lx.initFile("", &rec), 0);
  EXPECT_EQ(lx.yylex(), 0);

  // the constructor's scanner fills the shared scratch record; two scanners share nothing else
  AnaLex a, b;
  UsAts ra, rb;
  a.init("%MW1 %MW2", &ra);
  b.init("X Y", &rb);
  EXPECT_EQ(a.yylex(), 307);
  EXPECT_EQ(b.yylex(), 341);
  // Takes the blank between the two objects.
  a.yylex();
  EXPECT_EQ(a.yylex(), 307);
  EXPECT_EQ(ra.param(1).get_i(), 2u);
  EXPECT_STREQ(rb.param(1).get_id(), "X");
}

// Each analysis expects one item in the whole text and reports trouble as an error number. The
// rows name the method to call by the local enum.
TEST(LexAnalyses, OneObjectValueOrIdentifier) {
  enum { OBJ, EOLES, SYMB, IDNR };
  struct ROW {
    int analysis;
    const char* text;
    int result;
    const char* values;
    const char* token_text;
  };
  // A sign joins the number behind it, in the value and in the text, but gives 5121 before an
  // object or alone; an error in the object itself wins, as -%MW10:X16 gives 5105. Blanks around
  // the item are accepted, further text gives 5110. EOLES also takes a length behind %T3, which
  // goes into the record but not into the text. SYMB refuses an index with 5123 and a length with
  // 5124. The number 306 replaces 307 in SYMB and 341 in IDNR.
  const ROW rows[] = {
      {OBJ, "-12", 303, "l-12", "-12"},
      {OBJ, "+1.5", 303, "f1.5", "+1.5"},
      {OBJ, "-2147483647", 303, "l-2147483647", "-2147483647"},
      {OBJ, "- %MW1", 5121, "", nullptr},
      {OBJ, "-", 5121, "", nullptr},
      {OBJ, "-%MW10:X16", 5105, "", nullptr},
      {OBJ, "%MW1 %MW2", 5110, "", nullptr},
      {OBJ, "%MW1%MW2", 5110, "", nullptr},
      {OBJ, "  %MW1 \t\r\n", 307, "u1", "%MW1"},
      {OBJ, "", 5122, "", nullptr},
      {OBJ, "   ", 5122, "", nullptr},
      {EOLES, "%T3:4", 307, "u3 len=u4", "%T3"},
      {EOLES, "%T3:4 ", 307, "u3 len=u4", "%T3"},
      {EOLES, "%T3:X", 5110, "", nullptr},
      {EOLES, "%T3:0", 5117, "", nullptr},
      {EOLES, "%T3:70000", 5105, "", nullptr},
      {EOLES, "%MW3[2] :4", 5110, "", nullptr},
      {EOLES, "%MW3:4", 307, "u3 len=u4", "%MW3:4"},
      {SYMB, "%MW5[%MW1]", 5123, "", nullptr},
      {SYMB, "%MW5:X2[3]", 5123, "", nullptr},
      {SYMB, "%MW5:4", 5124, "", nullptr},
      {SYMB, "%MW5", 306, "u5", "%MW5"},
      {SYMB, "%MW5:X2", 306, "u5 bit=u2", "%MW5:X2"},
      {SYMB, "%MW5 X", 5110, "", nullptr},
      {SYMB, "ABC", 341, "sABC", "ABC"},
      {IDNR, "ABC", 306, "sABC", "ABC"},
      {IDNR, "ABC D", 5110, "", nullptr},
      {IDNR, "%MW1", 307, "u1", "%MW1"},
      {IDNR, "END_VAR", 1728, "sEND_VAR", "END_VAR"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    UsAts rec;
    AnaLex lx;
    lx.init(r.text, &rec);
    int got = r.analysis == OBJ ? lx.analyse_objet()
              : r.analysis == EOLES ? lx.analyse_objet_eoles()
              : r.analysis == SYMB ? lx.analyse_objSymbolisable()
                                  : lx.analyse_idNotReserved();
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(describe(rec), r.values);
    // Rows with a null text leave the token text unchecked; in this table these are the rows that
    // expect an error.
    if (r.token_text) {
      EXPECT_STREQ(lx.getText(), r.token_text);
    }
    // Results from 5101 to 5200 are error numbers, and getError() must repeat the same one. Normal
    // tokens are left out, since getError() gives a different number after those.
    if (got >= 5101 && got <= 5200) {
      EXPECT_EQ(lx.getError(), got);
    }
  }
}

// The same %MW1 gives 307 when it comes from a text. From a file the analysis answers 5110 even
// though nothing follows the object, so callers cannot swap the two sources here.
TEST(LexAnalyses, OnAFileEveryTokenIsFollowedByText) {
  auto dir = std::filesystem::temp_directory_path() / ("kvlexer_an_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "one.txt";
  std::ofstream(path, std::ios::binary) << "%MW1";
  UsAts rec;
  AnaLex lx;
  ASSERT_EQ(lx.initFile(path.c_str(), &rec), 0);
  EXPECT_EQ(lx.analyse_objet(), 5110);
  lx.closeFile();
  std::filesystem::remove_all(dir);
}

TEST(LexScanner, DerivedReaderSeesEveryCharacterAsItIsOnce) {
  // what a derived scanner (one that keeps its source lines) gets to see
  struct LINES : AnaLex {
    std::string raw;
    // An override replaces the folding reader, so it has to call yyfold() itself; without that, ab
    // would not come out as AB. The character is recorded before folding, and the negative end
    // mark is passed on without being recorded.
    int yygetc() override {
      int c = raw_getc();
      if (c >= 0) raw += char(c);
      return c < 0 ? c : yyfold(c);
    }
    // Calls the base class by name, since a plain yylex() would call this override again without
    // end. Blanks and newlines are skipped here, but they have already passed through yygetc().
    int yylex() override {  // white space left out
      int t;
      do t = AnaLex::yylex();
      while (t == ' ' || t == '\n');
      return t;
    }
  };
  const std::string text = "ab (*Cd*)\n'Ef' %mw1 x";
  UsAts rec;
  LINES lx;
  lx.init(text.c_str(), &rec);
  EXPECT_EQ(lx.yylex(), 341);
  EXPECT_STREQ(lx.getText(), "AB");
  EXPECT_EQ(lx.yylex(), 301);
  EXPECT_STREQ(lx.getText(), "(*Cd*)");
  EXPECT_EQ(lx.yylex(), 303);
  EXPECT_STREQ(lx.getText(), "'Ef'");
  EXPECT_EQ(lx.yylex(), 307);
  // input() returns the blank that the override of yylex() would have skipped, so the two ways of
  // reading differ in this too.
  EXPECT_EQ(lx.input(), ' ');
  EXPECT_EQ(lx.input(), 'x');  // raw: not folded
  EXPECT_EQ(lx.yylex(), 0);
  // Equality shows that characters read ahead and kept for the next token do not pass through
  // yygetc() a second time, and that those taken by input() are recorded as well.
  EXPECT_EQ(lx.raw, text);
}

}  // namespace scanner_test
