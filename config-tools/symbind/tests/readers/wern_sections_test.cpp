// The WERN reader's declaration sections: every declaration of the table with its message and
// record, sample files with text around their sections, and what the scanner and the parser do
// with damaged input (over-long tokens, unfinished sections).
#include <cstring>

#include "reader_fixture.h"

namespace wern_sections_test {

using namespace rdtest;

namespace {

// Joins the fields of a record with '|', the form of the expected texts: "%QX1|Pump_On|1|" is the
// address, the name, the type code and an empty comment.
std::string describe(const SYMBOL_REC& s) {
  return std::string(s.address) + "|" + s.name + "|" + std::to_string(s.type) + "|" + s.comment;
}

struct DeclCase {
  const char* decl;   // line 2 of "VAR\n<decl>\nEND_VAR\n"
  int message;        // entry for line 2, 0: none
  const char* stored; // "address|name|type|" or ""
  // The text driverAddress() gives for the stored record; it is compared just when `stored` is not
  // empty.
  const char* driver;
  int report = 0;     // the parser's "Syntax error" at that line counter: before the entry, or after it when negative
};

TEST(WernSections, EveryDeclarationOfTheTable) {
  // The address is "%QW" and 16 digits, 19 characters in all, one more than LINE_CAPTURE::address
  // can hold beside its terminator. Its value is 1, so the expected message 64 comes from the
  // length and not from the range.
  const std::string long_addr = "L AT %QW" + std::string(15, '0') + "1 : INT;";
  // 1 + 22 = 23 characters, one above the 22 that check_wern_name() lets pass, hence message 110.
  // The name in n22 is the longest that is still stored.
  const std::string n23 = "A" + std::string(22, 'b') + " AT %QX1 : BOOL;";
  const std::string n22 = "A" + std::string(21, 'b') + " AT %QX1 : BOOL;";
  const std::string s22 = "%QX1|A" + std::string(21, 'b') + "|1|";
  const DeclCase cases[] = {
      {"Pump_On AT %QX1 : BOOL;", 0, "%QX1|Pump_On|1|", "1 (COIL)"},
      {"Level AT %IW12 : INT := 0;", 0, "%IW12|Level|2|", "12 (IREG)"},
      {"Total AT %QD4 : DINT;", 0, "%QD4|Total|3|", "4 (HREG)"},
      {"Ratio AT %QD8 : REAL := 1.5E3;", 0, "%QD8|Ratio|4|", "8 (HREG)"},
      {"Inp AT %IX3 : bool := TRUE;", 0, "%IX3|Inp|1|", "3 (INP)"},
      {"Hex AT %QW5 : INT := 16#FF;", 0, "%QW5|Hex|2|", "5 (HREG)"},
      {"Bits AT %QW6 : INT := 2#0101, 8#17;", 0, "%QW6|Bits|2|", "6 (HREG)"},
      {"Text AT %QW7 : INT := 'a$$b$N$0A$t';", 0, "%QW7|Text|2|", "7 (HREG)"},
      {"Dur AT %QD9 : DINT := T#1h30m2.5s;", 0, "%QD9|Dur|3|", "9 (HREG)"},
      {"Tday AT %QD10 : DINT := tod#12:30:00;", 0, "%QD10|Tday|3|", "10 (HREG)"},
      {"Day AT %QD11 : DINT := DATE#2024-03-01;", 0, "%QD11|Day|3|", "11 (HREG)"},
      {"Rec AT %QW12 : INT := (a := 1, b := -2);", 0, "%QW12|Rec|2|", "12 (HREG)"},
      {"Colour AT %QW13 : INT (red, green);", 0, "%QW13|Colour|2|", "13 (HREG)"},
      {"Rg AT %QW14 : INT sub (1 .. 10);", 0, "%QW14|Rg|2|", "14 (HREG)"},
      {"X AT %IW5 : BOOL;", 128, "", ""},
      {"Y AT %ID5 : DINT;", 79, "", ""},
      {"Z AT %MW1 : INT;", 79, "", ""},
      {"Q AT %QW3 : REAL;", 128, "", ""},
      {"Q AT %QW0 : INT;", 67, "", ""},
      {"Q AT %QW65536 : INT;", 67, "", ""},
      {long_addr.c_str(), 64, "", ""},
      {"A, B : INT;", 104, "", ""},
      {"AT %QX2 : BOOL;", 104, "", ""},
      {"C : TIME;", 109, "", ""},
      {"VAR AT %QX1 : BOOL;", 69, "", ""},
      {"Temp_\xe9 AT %QX1 : BOOL;", 69, "", ""},
      {n23.c_str(), 110, "", ""},
      {n22.c_str(), 0, s22.c_str(), "1 (COIL)"},
      {"E1 AT %QW9 : INT := ;", 126, "", "", 2},
      {"Arr AT %QW10 : ARRAY [1..10] OF INT;", 131, "", "", 2},
      {"B1 AT : BOOL;", 68, "", "", 2},
      {"2x AT %QX1 : BOOL;", 69, "", "", 2},
      {"Ok AT %QX1 : BOOL", 131, "", "", -4},
      {"A1 AT %QX1 : BOOL; A2 AT %QX2 : BOOL;", 0, "%QX2|A2|1|", "2 (COIL)"},
  };
  for (const DeclCase& c : cases) {
    SCOPED_TRACE(c.decl);
    SymDir d;
    Read r = wern_read(d, std::string("VAR\n") + c.decl + "\nEND_VAR\n");
    EXPECT_FALSE(r.scratch_left);
    // A file whose one declaration is bad must still count as a section file; WERN_LINE_LIST here
    // would mean that its text had been read a second time as a list.
    EXPECT_EQ(g_wern_notation, WERN_SECTIONS);
    std::string want = c.message ? entry(2, c.decl, msg(c.message)) : "";
    if (c.report > 0) want = parser_line(c.report) + want;
    if (c.report < 0) want += parser_line(-c.report);
    EXPECT_EQ(r.errors, want);
    if (c.stored[0]) {
      ASSERT_EQ(r.records.size(), 1u);
      EXPECT_EQ(describe(r.records[0]), c.stored);
      EXPECT_EQ(r.rc, 0);
      // This reader is there for the conversion alone: driverAddress() works from its arguments,
      // so no file has to be read with it first.
      WernReader w(d.dir.path.c_str(), nullptr);
      // driverAddress() leaves the buffer as it was when it cannot convert; the "-" would then
      // stay and fail the comparison.
      char drv[SYM_ADDR_SIZE] = "-";
      w.driverAddress(r.records[0].address, drv, sym_type_text(r.records[0].type));
      EXPECT_STREQ(drv, c.driver);
    } else {
      EXPECT_TRUE(r.records.empty());
      // read() returns SYM_R_EMPTY in place of its flags when nothing was stored, so the error
      // flag is checked separately.
      EXPECT_EQ(r.rc, SYM_R_EMPTY);
      EXPECT_EQ(r.flags, SYM_F_ERROR);
    }
  }
}

// The terminal belongs to the dialogs: the parser's messages go to the error file only.
TEST(WernSections, TheParsersMessagesGoToTheErrorFileNotToStandardError) {
  SymDir d;
  testing::internal::CaptureStderr();
  Read r = wern_read(d, "VAR\nPump AT %QX5 : BOOL;\nBad AT %QX6 BOOL;\nEND_VAR\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.errors, parser_line(3) + entry(3, "Bad AT %QX6 BOOL;", msg(69)));
}

TEST(WernSections, ADeclarationSplitOverTwoLinesIsReportedForBoth) {
  SymDir d;
  Read r = wern_read(d, "VAR\nX AT\n%QX1 : BOOL;\nEND_VAR\n");
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, entry(2, "X AT", msg(104)) + entry(3, "%QX1 : BOOL;", msg(104)));
  // The type alone on the next line: the record would have no type.
  r = wern_read(d, "VAR\nX AT %QX1 :\nBOOL;\nEND_VAR\n");
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.errors, entry(2, "X AT %QX1 :", msg(131)));
}

// Hand-written exports: text around the sections, VAR RETAIN and VAR CONSTANT, comments of the
// package in between, both line ends.
TEST(WernSections, SampleFilesRecordsAndErrorFiles) {
  // In the first sample Motor_Speed comes back in a later section and gives 78, so names are
  // checked across sections; Limit shares its line with Alarm and leaves no record. In the second,
  // Valve_2 repeats the address %QX1, which is reported with 132 but still stored.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> records;
    std::string errors;
  } samples[] = {
      {"crlf",
       "(* Exported by WERN *)\r\n"
       "PROGRAM Main\r\n"
       "VAR\r\n"
       "  Start_Button AT %IX1 : BOOL;\r\n"
       "  Motor_Speed AT %QW10 : INT := 1500;\r\n"
       "  Counter AT %QD2 : DINT := 0;\r\n"
       "  Scratch : INT;\r\n"
       "END_VAR\r\n"
       "some program text VAR_GLOBAL that is skipped\r\n"
       "VAR RETAIN\r\n"
       "  Total_Hours AT %QD4 : REAL := 0.0;\r\n"
       "  Motor_Speed AT %QW11 : INT;\r\n"
       "  Table AT %QW30 : ARRAY [1 .. 10] OF INT;\r\n"
       "  After_Table AT %QW40 : INT;\r\n"
       "END_VAR\r\n"
       "VAR CONSTANT  \r\n"
       "  Limit AT %QW12 : INT := 16#7FFF; Alarm AT %QX5 : BOOL;\r\n"
       "  Delay AT %QD6 : DINT := T#-5s;\r\n"
       "  Greeting AT %QW20 : INT := 'Hello$R$L';\r\n"
       "END_VAR\r\n"
       "END_PROGRAM\r\n",
       {"%IX1|Start_Button|1|", "%QW10|Motor_Speed|2|", "%QD2|Counter|3|", "%QD4|Total_Hours|4|",
        "%QW40|After_Table|2|", "%QX5|Alarm|1|", "%QD6|Delay|3|", "%QW20|Greeting|2|"},
       entry(7, "  Scratch : INT;", msg(104)) + entry(12, "  Motor_Speed AT %QW11 : INT;", msg(78)) + parser_line(13) +
           entry(13, "  Table AT %QW30 : ARRAY [1 .. 10] OF INT;", msg(131))},
      {"lf",
       "VAR\n"
       "\tValve_1 AT %QX1 : BOOL;\n"
       "\tValve_2 AT %QX1 : BOOL;\n"
       "\tPos AT %IW4 : INT; (* position *)\n"
       "\tLost AT %QW5 : INT;\n"
       "\tBad AT %QW4 : BOOL;\n"
       "\tSpeed AT %IW4 : INT;\n"
       "\tSpeed_2 AT %IW7 : INT;\n"
       "END_VAR",
       // The comment is no token of the syntax: the recovery reduces the bad name there and
       // skips up to the ':' of the next line, so that line gives neither record nor entry.
       {"%QX1|Valve_1|1|", "%QX1|Valve_2|1|", "%IW4|Speed|2|", "%IW7|Speed_2|2|"},
       entry(3, "\tValve_2 AT %QX1 : BOOL;", msg(132)) + parser_line(4) + entry(4, "\tPos AT %IW4 : INT; (* position *)", msg(69)) +
           entry(6, "\tBad AT %QW4 : BOOL;", msg(128))},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.name);
    SymDir d;
    Read r = wern_read(d, s.text);
    std::vector<std::string> got;
    for (auto& rec : r.records) got.push_back(describe(rec));
    EXPECT_EQ(got, s.records);
    EXPECT_EQ(r.errors, s.errors);
    EXPECT_FALSE(r.scratch_left);
    // The whole directory is compared: besides the input only the error file may remain, so a
    // leftover ST1.LOG2 fails here as well.
    EXPECT_EQ(d.names(), (std::vector<std::string>{"ST1.LOG", "ST1.txt"}));
  }
}

TEST(WernSections, WithoutASectionOpenerTheFileIsALineList) {
  SymDir d;
  // VAR_GLOBAL opens no section. Read as list lines, 'V' and 'A' are not accepted as flags (104);
  // the 'E' of END_VAR is, but the 'N' after it is no separator (105). The last line is a complete
  // one: flag, name, type, address.
  Read r = wern_read(d, "VAR_GLOBAL\n  A AT %QX1 : BOOL;\nEND_VAR\n4,Speed,INT,400001\n");
  EXPECT_EQ(g_wern_notation, WERN_LINE_LIST);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_STREQ(r.records[0].name, "Speed");
  EXPECT_EQ(r.errors, entry(1, "VAR_GLOBAL", msg(104)) + entry(2, "A AT %QX1 : BOOL;", msg(104)) +
                          entry(3, "END_VAR", msg(105)));
}

TEST(WernSections, AnOverLongTokenEndsTheReadWithAnEntryAndKeepsTheSymbols) {
  SymDir d;
  std::string text = "VAR\nA AT %QX1 : BOOL;\nB AT %QX2 : BOOL := '" + std::string(2500, 's') + "';\nC AT %QX3 : BOOL;\nEND_VAR\n";
  Read r = wern_read(d, text);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_STREQ(r.records[0].name, "A");
  // The read ends inside the string, so the quoted line stops at the last 's', without the closing
  // quote and the semicolon.
  std::string line3 = "B AT %QX2 : BOOL := '" + std::string(2500, 's');
  std::string want = parser_line(3) + entry(3, line3, msg(63));
  EXPECT_EQ(r.errors.substr(0, want.size()), want);
  // A was stored before the read ended, so read() returns its flags and not SYM_R_EMPTY.
  EXPECT_EQ(r.rc, SYM_F_ERROR);
  EXPECT_FALSE(r.scratch_left);
  // An identifier of 2000 characters does the same.
  r = wern_read(d, "VAR\nA AT %QX1 : BOOL;\n" + std::string(2100, 'n') + " AT %QX2 : BOOL;\nEND_VAR\n");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.errors, parser_line(3) + entry(3, std::string(2100, 'n'), msg(63)));
}

TEST(WernSections, AScratchFileThatCannotBeMadeFailsTheRead) {
  SymDir d;
  // A directory under the scratch file's name makes its creation fail.
  std::filesystem::create_directory(d.file("ST1.LOG2"));
  Read r = wern_read(d, "VAR\nA AT %QX1 : BOOL;\nEND_VAR\n");
  // This failure must stay distinct from a missing section opener, after which read() would go on
  // with the line list.
  EXPECT_EQ(r.rc, SYM_R_OPEN);
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(std::filesystem::is_directory(d.file("ST1.LOG2")));
}

TEST(WernSections, AnUnfinishedSectionKeepsWhatWasStored) {
  SymDir d;
  Read r = wern_read(d, "VAR\nA AT %QX1 : BOOL;\nB AT %QX2 : BOOL;");
  ASSERT_EQ(r.records.size(), 2u);  // the last line ends at the end of the file
  EXPECT_EQ(r.errors, parser_line(3));  // the missing END_VAR
  r = wern_read(d, "VAR\nA AT %QX1 : BOOL;\nEND_VAR\nEND_VAR\nVAR\nB AT %QX2 : BOOL;\nEND_VAR\n");
  EXPECT_EQ(r.records.size(), 1u);
}

TEST(WernSections, ManyDeclarationsInOneSectionStopAtTheStackLimit) {
  SymDir d;
  std::string text = "VAR\n";
  // With i below 41000 the offset 1 + i stays within 65535, and the number makes each name and
  // address unique, so no range or duplicate check can drop a line.
  for (int i = 0; i < 41000; i++) text += "V" + std::to_string(i) + " AT %QW" + std::to_string(1 + i % 65535) + " : INT;\n";
  text += "END_VAR\n";
  Read r = wern_read(d, text);
  // store() refuses a record once the array holds SYM_MAX_SYMBOLS, which the 41000 declarations
  // are meant to reach.
  EXPECT_EQ(r.records.size(), size_t(SYM_MAX_SYMBOLS));
  EXPECT_FALSE(r.scratch_left);
}

}  // namespace

}  // namespace wern_sections_test
