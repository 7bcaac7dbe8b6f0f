// Sample texts in the formats the library reads (exchange-file data units with declarations,
// instruction-list lines, addresses of every form) with their token streams, from a text and from
// a file; and the same samples damaged by seeded mutation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvmutate.h"
#include "lexer_testing.h"

namespace samples_test {

namespace {

// Negative, so it cannot clash with a token number or a character code. expect_stream() replaces
// it with what motcle() returns for the expected text.
constexpr int KW = -1;  // the token of the keyword that is the text

// The tokens hold the text as the scanner returns it, with letters folded to upper case outside
// strings and comments.
struct SAMPLE {
  const char* name;
  std::string text;
  std::vector<lextest::TOK> tokens;  // white space left out
};

// The list is built on the first call and handed out by reference, so references to single samples
// stay valid. The mutation test picks samples by index: adding or moving one changes what a given
// seed produces.
const std::vector<SAMPLE>& samples() {
  // A literal is split after \xE9 where the letter e follows, because a hex escape would otherwise
  // take that e as a further digit. The expected tokens show the folding of the same byte: it
  // stays E9 inside the comment and becomes C9 in the identifier. They also show that -5 is two
  // tokens, and that %L10 is 304 without and 305 with the colon.
  static const std::vector<SAMPLE> s = {
      {"data unit",
       "[HEADER]\r\nVERSION=1\r\n[DATA_UNIT]\r\nDA_TYPE='SYM'\r\nLOCATION='PLC_1'\r\nNAME='Station 3'\r\n"
       "BODY=VAR_GLOBAL\r\n  motor_1 AT %MW10:INT (*Speed in rpm*);\r\n  Valve AT %Q0.2.3:EBOOL:=(1);\r\n"
       "  Tank.Level AT %MW20 : REAL := (1.5) (*m*) (*level*);\r\nEND_VAR\r\n[EOF]\r\n",
       {{2004, "[HEADER]"}, {KW, "VERSION"}, {'=', "="}, {303, "1"}, {2002, "[DATA_UNIT]"},
        {KW, "DA_TYPE"}, {'=', "="}, {303, "'SYM'"}, {KW, "LOCATION"}, {'=', "="}, {303, "'PLC_1'"},
        {KW, "NAME"}, {'=', "="}, {303, "'Station 3'"}, {KW, "BODY"}, {'=', "="}, {KW, "VAR_GLOBAL"},
        {341, "MOTOR_1"}, {KW, "AT"}, {307, "%MW10"}, {':', ":"}, {KW, "INT"}, {301, "(*Speed in rpm*)"},
        {';', ";"}, {341, "VALVE"}, {KW, "AT"}, {307, "%Q0.2.3"}, {':', ":"}, {KW, "EBOOL"}, {1103, ":="},
        {'(', "("}, {303, "1"}, {')', ")"}, {';', ";"}, {331, "TANK.LEVEL"}, {KW, "AT"}, {307, "%MW20"},
        {':', ":"}, {KW, "REAL"}, {1103, ":="}, {'(', "("}, {303, "1.5"}, {')', ")"}, {301, "(*m*)"},
        {301, "(*level*)"}, {';', ";"}, {KW, "END_VAR"}, {2003, "[EOF]"}}},
      {"data unit with Latin-1 words and a date",
       "[DATA_UNIT]\nDA_TYPE=\nLOCATION='St.1'\nNAME=\nDATE=DATE#2026-12-16\nBODY=VAR_GLOBAL\n"
       "(* Vanne d'entr\xE9" "e\n   ligne 2 *)\nVanne_Entr\xE9" "e AT %MW1:INT;\nAlarme[3] AT %M100:EBOOL;\nEND_VAR\n",
       {{2002, "[DATA_UNIT]"}, {KW, "DA_TYPE"}, {'=', "="}, {KW, "LOCATION"}, {'=', "="}, {303, "'St.1'"},
        {KW, "NAME"}, {'=', "="}, {KW, "DATE"}, {'=', "="}, {KW, "DATE"}, {'#', "#"}, {303, "2026"}, {'-', "-"},
        {303, "12"}, {'-', "-"}, {303, "16"}, {KW, "BODY"}, {'=', "="}, {KW, "VAR_GLOBAL"},
        {301, "(* Vanne d'entr\xE9" "e\n   ligne 2 *)"}, {341, "VANNE_ENTR\xC9" "E"}, {KW, "AT"}, {307, "%MW1"},
        {':', ":"}, {KW, "INT"}, {';', ";"}, {332, "ALARME[3]"}, {KW, "AT"}, {307, "%M100"}, {':', ":"},
        {KW, "EBOOL"}, {';', ";"}, {KW, "END_VAR"}}},
      {"instruction list",
       "  LD   %I1.2\n  ANDN %M5\n  ST   %Q2.0\n  JMPC %L10\n%L10:\n  LD   16#00ff\n  ADD  %MW3[%MW1]\n"
       "  ST   %MW4:X2\n  CAL  %TM1\n  LD   %TM1.Q\n  S    %SBR2.1\n  LDN  %X5.IN.T\n  RET\n",
       {{KW, "LD"}, {307, "%I1.2"}, {KW, "ANDN"}, {307, "%M5"}, {KW, "ST"}, {307, "%Q2.0"}, {KW, "JMPC"},
        {304, "%L10"}, {305, "%L10:"}, {KW, "LD"}, {303, "16#00FF"}, {KW, "ADD"}, {307, "%MW3[%MW1]"},
        {KW, "ST"}, {307, "%MW4:X2"}, {KW, "CAL"}, {307, "%TM1"}, {KW, "LD"}, {307, "%TM1.Q"}, {KW, "S"},
        {308, "%SBR2.1"}, {KW, "LDN"}, {307, "%X5.IN.T"}, {KW, "RET"}}},
      {"structured text",
       "IF Level >= 10 THEN Pump := TRUE; ELSIF Level <= 2 THEN Pump := FALSE; END_IF;\n"
       "Speed := INT_TO_REAL(Raw) * 0.1; Text := CONCAT('a$Lb', '$41'); X := Y <> Z;\n",
       {{KW, "IF"}, {341, "LEVEL"}, {1104, ">="}, {303, "10"}, {KW, "THEN"}, {341, "PUMP"}, {1103, ":="},
        {KW, "TRUE"}, {';', ";"}, {KW, "ELSIF"}, {341, "LEVEL"}, {1105, "<="}, {303, "2"}, {KW, "THEN"},
        {341, "PUMP"}, {1103, ":="}, {KW, "FALSE"}, {';', ";"}, {KW, "END_IF"}, {';', ";"},
        {341, "SPEED"}, {1103, ":="}, {KW, "INT_TO_REAL"}, {'(', "("}, {341, "RAW"}, {')', ")"}, {'*', "*"},
        {303, "0.1"}, {';', ";"}, {341, "TEXT"}, {1103, ":="}, {KW, "CONCAT"}, {'(', "("}, {303, "'a$Lb'"},
        {',', ","}, {303, "'$41'"}, {')', ")"}, {';', ";"}, {341, "X"}, {1103, ":="}, {341, "Y"},
        {1106, "<>"}, {341, "Z"}, {';', ";"}}},
      {"addresses of every form",
       "%MW10 %KW3:X1 %M5 %MX6:2 %S7 %SD2 %SW50:4 %SW3:X1 %MB4:8 %KD1[I] %NW{1.2}3 %NW{4}5:X6 "
       "%IW\\1.2\\0.1 %QD0.1.2 %KB\\3\\1.2:4 %CH0.MOD %IX0.1.ERR %X5 %X5.T %X5.3 %X5.3.T %X5.IN.T %X5.OUT.TMAX "
       "%X5.3.ERR %XM2 %T1.P %TM3.Q %MN2.V %C4.F %R1.I %DR2.W3 %SBR2.1 %SC3 %PLS.N %FC.TH0 %PWM %MSG.D "
       "ADR#{3}APP.2 ADR#1.2.SYS ADR#\\1.2\\ALL.3 ADR# 16#FF 2#1010 8#17 -5 1.5E-3 'It$'s' AUX3 SR2 T---0\n",
       {{307, "%MW10"}, {307, "%KW3:X1"}, {307, "%M5"}, {307, "%MX6:2"}, {307, "%S7"}, {307, "%SD2"},
        {307, "%SW50:4"}, {307, "%SW3:X1"}, {307, "%MB4:8"}, {307, "%KD1[I]"}, {307, "%NW{1.2}3"},
        {307, "%NW{4}5:X6"}, {307, "%IW\\1.2\\0.1"}, {307, "%QD0.1.2"}, {307, "%KB\\3\\1.2:4"},
        {307, "%CH0.MOD"}, {307, "%IX0.1.ERR"}, {307, "%X5"}, {307, "%X5.T"}, {307, "%X5.3"},
        {307, "%X5.3.T"}, {307, "%X5.IN.T"}, {307, "%X5.OUT.TMAX"}, {307, "%X5.3.ERR"}, {307, "%XM2"},
        {307, "%T1.P"}, {307, "%TM3.Q"}, {307, "%MN2.V"}, {307, "%C4.F"}, {307, "%R1.I"}, {307, "%DR2.W3"},
        {308, "%SBR2.1"}, {308, "%SC3"}, {308, "%PLS.N"}, {308, "%FC.TH0"}, {308, "%PWM"}, {308, "%MSG.D"},
        {303, "ADR#{3}APP.2"}, {303, "ADR#1.2.SYS"}, {303, "ADR#\\1.2\\ALL.3"}, {1125, "ADR#"},
        {303, "16#FF"}, {303, "2#1010"}, {303, "8#17"}, {'-', "-"}, {303, "5"}, {303, "1.5E-3"},
        {303, "'It$'s'"}, {311, "AUX3"}, {313, "SR2"}, {1102, "T---0"}}},
  };
  return s;
}

// Compares token by token and names the position in the message.
void expect_stream(const SAMPLE& s, const std::vector<lextest::TOK>& got) {
  // The sizes must agree before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(got.size(), s.tokens.size());
  for (size_t i = 0; i < got.size(); i++) {
    // For keywords the number is looked up from the expected text, so the samples need not change
    // when the keyword table is renumbered.
    int want = s.tokens[i].token == KW ? motcle(s.tokens[i].text.c_str()) : s.tokens[i].token;
    EXPECT_EQ(got[i].token, want) << i << " " << got[i].text;
    EXPECT_EQ(got[i].text, s.tokens[i].text) << i;
  }
}

// Gives each test a scratch directory that exists before the body runs and is removed with its
// content afterwards. The process id in the name keeps test processes that run at the same time
// apart.
class LexSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kvlexer_samples_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on file before
  // the path is returned to the scanner. Binary mode keeps the \r\n of the samples as it is.
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

// Scans everything and checks what must always hold: no token text longer than the buffer allows,
// the tokens together are the input, and the end comes.
void scan_damaged(AnaLex& lx, size_t input_size, const std::string& what) {
  // The two counters serve different checks: count bounds the number of tokens, total adds up
  // their lengths.
  size_t total = 0, count = 0;
  for (;;) {
    int t = lx.yylex();
    if (t == 0) break;
    ASSERT_LE(lx.getLengText(), 263) << what;
    // A token takes at least one character, so more tokens than characters means that the scanner
    // stands still. Without this bound such a fault would hang the test instead of failing it.
    ASSERT_LE(++count, input_size) << what << ": the scanner does not reach the end";
    total += size_t(lx.getLengText());
    // every record the scanner fills can be written back and shaped
    SynLex s;
    s.init(&lx.record());
    // Strictly less, because the closing NUL needs a place in the buffer too.
    ASSERT_LT(std::strlen(s.synthetise()), size_t(SynLex::BUFLEN)) << what;
    // The lowest bit of the count switches the second argument between 1 and 0 from token to
    // token, so both modes see damaged input.
    ASSERT_LT(std::strlen(trace_ustoken(lx.record(), count & 1)), size_t(SynLex::BUFLEN)) << what;
  }
  // A smaller sum means that characters were dropped, a larger one that some were delivered twice.
  EXPECT_EQ(total, input_size) << what << ": every character belongs to a token";
}

}  // namespace

// Runs each sample twice through the same scanner and record, first from memory and then from a
// file, and expects the same tokens and the same line count.
TEST_F(LexSamples, TokenStreamsFromATextAndFromAFile) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    UsAts rec;
    AnaLex lx;
    lx.init(s.text.c_str(), &rec);
    expect_stream(s, lextest::scan(lx));
    // Line numbers start at 1 and go up with each newline, including those inside comments. A
    // carriage return does not count, so \r\n is one line end.
    int lines = 1;
    for (char c : s.text) lines += c == '\n';
    EXPECT_EQ(lx.getLineNo(), lines);

    ASSERT_EQ(lx.initFile(write("sample.fef", s.text).c_str(), &rec), 0);
    expect_stream(s, lextest::scan(lx));
    EXPECT_EQ(lx.getLineNo(), lines);
    EXPECT_EQ(lx.closeFile(), 0);
  }
}

// Each round damages one sample and scans it as a text, in every fourth round also from a file,
// and then gives a short piece to the four analyses. No particular tokens are expected, just the
// rules in scan_damaged() and the limits below.
TEST_F(LexSamples, DamagedSamplesNeverOverrunAndAlwaysReachTheEnd) {
  const int rounds = kvmut::rounds(150);
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < rounds; round++) {
      const SAMPLE& s = samples()[rng.below(samples().size())];
      std::string bad = kvmut::mutated(s.text, rng, 6, 4096);
      // A run of 300 to 499 equal bytes is longer than the 263 characters of a token, so it tests
      // the buffer limit. The insert position may also be the very end.
      if (rng.chance(10)) bad.insert(rng.below(bad.size() + 1), std::string(300 + rng.below(200), char(rng.byte())));
      std::string what = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      UsAts rec;
      AnaLex lx;
      // from a text, which ends at its first NUL
      lx.init(bad.c_str(), &rec);
      // Odd rounds scan with the future syntax checks on, even rounds with them off. The file scan
      // happens in multiples of four, so it follows a call with 0.
      lx.setFuture(round & 1);
      // The expected sum is the length up to the first NUL, which may be shorter than bad.size().
      // The file scan below counts all bytes.
      scan_damaged(lx, std::strlen(bad.c_str()), what + " (text)");
      // from a file, where a NUL is a character like any other
      if (round % 4 == 0) {
        ASSERT_EQ(lx.initFile(write("bad.fef", bad).c_str(), &rec), 0);
        scan_damaged(lx, bad.size(), what + " (file)");
        lx.closeFile();
      }
      // the analyses over a piece of it
      std::string piece = bad.substr(rng.below(bad.size() + 1), rng.below(40));
      for (int a = 0; a < 4; a++) {
        lx.init(piece.c_str(), &rec);
        int t = a == 0 ? lx.analyse_objet() : a == 1 ? lx.analyse_objet_eoles()
                : a == 2 ? lx.analyse_objSymbolisable() : lx.analyse_idNotReserved();
        // An analysis reports an empty piece as an error number such as 5122, so 0 is wrong for
        // any input.
        EXPECT_NE(t, 0) << what;
        EXPECT_LE(lx.getLengText(), 264) << what;  // the token and a sign in front
        // The results of these three calls are not compared; the calls just have to cope with
        // whatever state the damaged piece left behind.
        lx.getCursor();
        lx.getCursorLeng();
        lx.getError();
      }
      // Ends the test at the first failing round, whose seed and number are in the message. The
      // ASSERTs in scan_damaged() leave that function alone and would not stop this loop.
      if (HasFailure()) return;
    }
  }
}

}  // namespace samples_test
