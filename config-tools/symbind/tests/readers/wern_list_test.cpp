// The WERN reader's line lists: every line of the table with the message it gets, its flags and
// the record and driver address it stores; sample files; the symbol limit.
#include <cstring>

#include "reader_fixture.h"

namespace wern_list_test {

using namespace rdtest;

namespace {

// A message and a stored record do not exclude each other: the line with the 100-character comment
// has both. The flag is compared with the return code when a record is stored, and with
// result_flags when none is.
struct LineCase {
  const char* line;
  int message;        // 0: stored
  int flag;           // result flags of the read
  const char* stored; // "address|name|type|comment" or "" when nothing is stored
  const char* driver; // driver address of the stored record
};

// The type appears as its number: 1 for BOOL, 2 for INT, 3 for DINT and 4 for REAL.
std::string describe(const SYMBOL_REC& s) {
  return std::string(s.address) + "|" + s.name + "|" + std::to_string(s.type) + "|" + s.comment;
}

TEST(WernList, EveryLineOfTheTable) {
  // These strings must outlive the table, because its rows hold bare c_str() pointers into them.
  // The comment of 100 characters is expected back cut to 80.
  const std::string c100(100, 'c');
  const std::string c80(80, 'c');
  // The three lengths lie around the name limit: 23 and 24 characters give message 110 with flag
  // 8, while 25 give message 65 with flag 4.
  const std::string n25(25, 'a'), n23(23, 'a'), n24(24, 'a');
  const std::string l100 = "1,Long_Comment,BOOL,000007,," + c100;
  const std::string l25 = "1," + n25 + ",BOOL,000001";
  const std::string l23 = "1," + n23 + ",BOOL,000001";
  const std::string l24 = "1," + n24 + ",BOOL,000001";
  const std::string stored100 = "000007|Long_Comment|1|" + c80;
  // Commas, semicolons and tabs all separate fields, even mixed in one line, which is why the
  // comment of Flow ends before ";ignored". Offsets run from 1 to 65535: 4:0 and 4:70000 both get
  // message 67, whereas an address of the wrong form, such as 4:12a, gets 68.
  const LineCase cases[] = {
      {"1,Motor_On,BOOL,000001,,start motor", 0, 0, "000001|Motor_On|1|start motor", "1 (COIL)"},
      {"4,Speed,INT,4:00010", 0, 0, "4:00010|Speed|2|", "10 (HREG)"},
      {"4;Level;INT;3.00012;0;tank level", 0, 0, "3.00012|Level|2|tank level", "12 (IREG)"},
      {"N\tTotal\tDINT\t%400020", 0, 0, "%400020|Total|3|", "20 (HREG)"},
      {"E,Flow,REAL,4:30,1.5,flow rate;ignored", 0, 0, "4:30|Flow|4|flow rate", "30 (HREG)"},
      {"0,Input_7,bool,100007", 0, 0, "100007|Input_7|1|", "7 (INP)"},
      {"3,Temp,REAL,300005", 79, 4, "", ""},
      {"0,Valve,INT,000001", 128, 4, "", ""},
      {"4,Lamp,BOOL,400001", 128, 4, "", ""},
      {"7,X,BOOL,000001", 107, 4, "", ""},
      {"A,X,BOOL,000001", 104, 4, "", ""},
      {"S,X,BOOL,000001", 104, 4, "", ""},
      {"12,X,BOOL,000001", 105, 4, "", ""},
      {"1 Motor BOOL 000001", 105, 4, "", ""},
      {"1,X,BOOL", 63, 4, "", ""},
      {"1,,BOOL,000001", 63, 4, "", ""},
      {"1,X,STRING,000001", 109, 4, "", ""},
      {"1,X,BOOL,", 104, 4, "", ""},
      {"1,X,BOOL,,0,no address", 104, 4, "", ""},
      {"1,X,BOOL,4:70000", 67, 4, "", ""},
      {"4,X,INT,4:70000", 67, 4, "", ""},
      {"4,X,INT,4:0", 67, 4, "", ""},
      {"4,X,INT,4000001", 68, 4, "", ""},
      {"4,X,INT,200001", 68, 4, "", ""},
      {"4,X,INT,4:", 68, 4, "", ""},
      {"4,X,INT,4:12a", 68, 4, "", ""},
      {"4,X,INT,%%%4:0001", 64, 4, "", ""},
      {"4,X,INT,%%4:0001", 0, 0, "%%4:0001|X|2|", "1 (HREG)"},
      {l25.c_str(), 65, 4, "", ""},
      {l23.c_str(), 110, 8, "", ""},
      {l24.c_str(), 110, 8, "", ""},
      {"1,Temp_\xe9,BOOL,000001", 69, 8, "", ""},
      {"1,2Temp,BOOL,000001", 69, 4, "", ""},
      {"1,Temp__1,BOOL,000001", 69, 4, "", ""},
      {"1,Temp$1,BOOL,000001", 69, 4, "", ""},
      {"1,VAR,BOOL,000001", 69, 4, "", ""},
      {"2,real,REAL,400001", 69, 4, "", ""},
      {"1, Motor_On, BOOL, 000001", 69, 4, "", ""},
      {l100.c_str(), 118, 8, stored100.c_str(), "7 (COIL)"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // A new directory for each row keeps the error file and the symbols of one line away from the
    // next. It also makes each line number 1.
    SymDir d;
    Read r = wern_read(d, std::string(c.line) + "\r\n");
    EXPECT_FALSE(r.scratch_left);
    // The entry holds the line without its CR LF and cut to 60 characters, which matters for the
    // long comment row.
    std::string want = c.message ? entry(1, c.line, msg(c.message)) : "";
    EXPECT_EQ(r.errors, want);
    if (c.stored[0]) {
      ASSERT_EQ(r.records.size(), 1u);
      EXPECT_EQ(describe(r.records[0]), c.stored);
      EXPECT_EQ(r.records[0].mark, 0);
      EXPECT_EQ(r.records[0].reader_flag, 0);
      // With a record stored, read returns the result flags themselves. With none it returns
      // SYM_R_EMPTY, and the flags can be seen only in result_flags, as the other branch checks.
      EXPECT_EQ(r.rc, c.flag);
      WernReader w(d.dir.path.c_str(), nullptr);
      // The buffer starts with a text that no row expects, so a driverAddress that writes nothing
      // makes the comparison fail.
      char drv[SYM_ADDR_SIZE] = "unchanged";
      w.driverAddress(r.records[0].address, drv, sym_type_text(r.records[0].type));
      EXPECT_STREQ(drv, c.driver);
    } else {
      EXPECT_TRUE(r.records.empty());
      EXPECT_EQ(r.rc, SYM_R_EMPTY);
      EXPECT_EQ(r.flags, c.flag);
    }
  }
}

TEST(WernList, SameDriverAddressIsAWarningEntryAndTheLineIsKept) {
  SymDir d;
  Read r = wern_read(d, "4,A,INT,400001\n4,B,INT,4:1\n4,a,INT,4:2\n");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_STREQ(r.records[1].name, "B");
  EXPECT_EQ(r.errors, entry(2, "4,B,INT,4:1", msg(132)) + entry(3, "4,a,INT,4:2", msg(78)));
  EXPECT_EQ(r.rc, SYM_F_ERROR);
}

// A hand-written export: blank lines, both line ends, every flag and separator, mistakes.
TEST(WernList, SampleFileRecordsAndErrorFile) {
  const std::string text =
      "\r\n"
      "1,Pump_Run,BOOL,000001,0,pump running\r\n"
      "   \t\r\n"
      "2;Pump_Fault;BOOL;100002;;fault input\n"
      "3\tTank_Level\tINT\t300001\t0\tlevel in mm\r\n"
      "4,Set_Point,INT,4:00001,100,set point\n"
      "N,Counter,DINT,4.00002\n"
      "E,Ratio,REAL,%400004,0.5,mix ratio,extra,items\r\n"
      "O,Out_1,BOOL,000003\n"
      "I,In_1,BOOL,100001\n"
      "1,Pump_Run,BOOL,000009\n"
      "1,Bad Name,BOOL,000010\n"
      "4,Dup_Addr,INT,4:1\n"
      "4,Big,INT,465536\n";
  SymDir d;
  Read r = wern_read(d, text);
  std::vector<std::string> got;
  for (auto& s : r.records) got.push_back(describe(s));
  std::vector<std::string> want = {
      "000001|Pump_Run|1|pump running", "100002|Pump_Fault|1|fault input", "300001|Tank_Level|2|level in mm",
      "4:00001|Set_Point|2|set point",  "4.00002|Counter|3|",              "%400004|Ratio|4|mix ratio",
      "4:1|Dup_Addr|2|"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.errors, entry(7, "O,Out_1,BOOL,000003", msg(104)) + entry(8, "I,In_1,BOOL,100001", msg(104)) + entry(9, "1,Pump_Run,BOOL,000009", msg(78)) +
                          entry(10, "1,Bad Name,BOOL,000010", msg(69)) + entry(11, "4,Dup_Addr,INT,4:1", msg(132)) +
                          entry(12, "4,Big,INT,465536", msg(67)));
  EXPECT_EQ(r.rc, SYM_F_ERROR);
  EXPECT_FALSE(r.scratch_left);
  // The notation is a global that a read sets, and it keeps its value after the reader is gone.
  EXPECT_EQ(g_wern_notation, WERN_LINE_LIST);
}

TEST(WernList, ALongLineIsReadAsTwoAndTheEntryShowsSixtyCharacters) {
  SymDir d;
  // The part before the comment has 22 characters, so 1978 more make exactly 2000.
  std::string first = "1,Name_1,BOOL,000001,," + std::string(1978, 'c');  // 2000 characters
  ASSERT_EQ(first.size(), 2000u);
  // No line break stands between the two parts. The reader cuts after 2000 characters and takes
  // the rest as a line of its own, which is how Next becomes the second record.
  Read r = wern_read(d, first + "4,Next,INT,400002\n");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(std::string(r.records[0].comment), std::string(80, 'c'));
  EXPECT_STREQ(r.records[1].name, "Next");
  EXPECT_EQ(r.errors, entry(1, first, msg(118)));
  EXPECT_EQ(r.errors.find('\n'), std::string("Line 1 : ").size() + 60);
}

TEST(WernList, TheArrayTakesAtMost32000SymbolsAndNothingPastIt) {
  SymDir d;
  std::string text;
  // Names and addresses are all different, so no duplicate entry can arise. The five lines beyond
  // the limit are there to be refused.
  for (int i = 0; i < SYM_MAX_SYMBOLS + 5; i++)
    text += "4,S" + std::to_string(i) + ",INT," + std::to_string(400000 + 1 + i % 65535).substr(0, 6) + "\n";
  d.put("ST1.txt", text);
  WernReader r(d.dir.path.c_str(), nullptr);
  // One more record after the array, which must stay as it is.
  std::vector<SYMBOL_REC> array(SYM_MAX_SYMBOLS + 1);
  // The spare record is filled with a fixed byte pattern; a write past the limit would change it
  // and be caught by the byte loop below.
  std::memset(&array[SYM_MAX_SYMBOLS], 0x5A, sizeof(SYMBOL_REC));
  int rc = r.read(d.file("ST1.txt").c_str(), array.data());
  EXPECT_EQ(r.symbol_count, SYM_MAX_SYMBOLS);
  EXPECT_STREQ(array[SYM_MAX_SYMBOLS - 1].name, ("S" + std::to_string(SYM_MAX_SYMBOLS - 1)).c_str());
  const unsigned char* guard = reinterpret_cast<const unsigned char*>(&array[SYM_MAX_SYMBOLS]);
  for (size_t i = 0; i < sizeof(SYMBOL_REC); i++) ASSERT_EQ(guard[i], 0x5A);
  // Reaching the limit is silent: the surplus lines bring neither a result flag nor an entry in
  // the error file.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(d.file("ST1.LOG")), "");
}

// The field after is checked on failure too, since offsetAddress may change the case of the text
// even when it refuses the shift.
struct AddrCase {
  WERN_NOTATION notation;
  const char* address;
  int offset;
  int rc;
  const char* after;
};

TEST(WernAddress, OffsetDriverAndSplit) {
  // A shifted address loses its leading zeros but keeps its separator: 4.10 less 9 is 4.1. The new
  // offset must stay within 1 to 65535, so 4:10 less 10 and 4:65535 plus 1 return 1 and leave the
  // address as it was, while x comes back as X.
  const AddrCase offs[] = {
      {WERN_LINE_LIST, "400001", 1, 0, "4:2"},     {WERN_LINE_LIST, "4:00010", 5, 0, "4:15"},
      {WERN_LINE_LIST, "4.10", -9, 0, "4.1"},      {WERN_LINE_LIST, "4:10", -10, 1, "4:10"},
      {WERN_LINE_LIST, "4:65535", 1, 1, "4:65535"}, {WERN_LINE_LIST, "%000001", 2, 0, "0:3"},
      {WERN_LINE_LIST, "x", 1, 1, "X"},            {WERN_SECTIONS, "%qw3", 1, 0, "%QW4"},
      {WERN_SECTIONS, "%IX65535", 1, 1, "%IX65535"}, {WERN_SECTIONS, "%ID5", 1, 1, "%ID5"},
      {WERN_SECTIONS, "%QD0004", -3, 0, "%QD1"},   {WERN_SECTIONS, "%QW00000000000001", 32767, 0, "%QW32768"},
  };
  SymDir d;
  WernReader r(d.dir.path.c_str(), nullptr);
  for (const AddrCase& c : offs) {
    SCOPED_TRACE(c.address);
    // offsetAddress reads the address in the notation held by this global, so it has to be set
    // before each call.
    g_wern_notation = c.notation;
    char a[SYM_ADDR_SIZE];
    std::strcpy(a, c.address);
    // The shift is a 16-bit value; 32767, the largest in the table, takes %QW1 to %QW32768.
    EXPECT_EQ(r.offsetAddress(a, int16_t(c.offset)), c.rc);
    EXPECT_STREQ(a, c.after);
  }
  // The global outlives this test, so it is put back for whatever runs next. The driver addresses
  // below are therefore worked out under the line list notation, the % forms included.
  g_wern_notation = WERN_LINE_LIST;

  // The type matters as well as the address: 300005 is an IREG as ANALOG but an HREG as FLOAT, and
  // %IW3 changes in the same way with LONGANA. The rows expecting "-" are addresses that cannot be
  // converted.
  const struct {
    const char* address;
    const char* type;
    const char* out;
  } drv[] = {
      {"000001", "DIGITAL", "1 (COIL)"}, {"4:00010", "ANALOG", "10 (HREG)"}, {"%IW3", "ANALOG", "3 (IREG)"},
      {"%IW3", "LONGANA", "3 (HREG)"},   {"%QX1", "DIGITAL", "1 (COIL)"},   {"%IX7", "DIGITAL", "7 (INP)"},
      {"%QD4", "LONGANA", "4 (HREG)"},   {"%ID4", "FLOAT", "4 (HREG)"},     {"300005", "ANALOG", "5 (IREG)"},
      {"300005", "FLOAT", "5 (HREG)"},   {"200001", "ANALOG", "-"},         {"%MW1", "ANALOG", "-"},
      {"4:", "ANALOG", "-"},             {"", "ANALOG", "-"},               {"499999999999", "ANALOG", "-"},
  };
  for (auto& c : drv) {
    SCOPED_TRACE(c.address);
    // The dash shows that a refused address leaves the buffer untouched. The pointer returned is
    // the caller's buffer in either case, so it does not tell success from failure.
    char out[SYM_ADDR_SIZE] = "-";
    EXPECT_EQ(r.driverAddress(c.address, out, c.type), out);
    EXPECT_STREQ(out, c.out);
  }

  char kind[SYM_ADDR_SIZE] = "", off[SYM_ADDR_SIZE] = "";
  EXPECT_EQ(r.splitDriverAddress("12 (COIL)", kind, off), 0);
  EXPECT_STREQ(kind, "COIL");
  EXPECT_STREQ(off, "12");
  // The offset buffer may be null when just the kind is wanted.
  EXPECT_EQ(r.splitDriverAddress("007 (HREG)", kind, nullptr), 0);
  EXPECT_STREQ(kind, "HREG");
  // Neither a text without parentheses nor a kind of 40 characters may alter the buffer, so the
  // marker has to survive both calls.
  std::strcpy(kind, "same");
  r.splitDriverAddress("12 COIL", kind, off);
  r.splitDriverAddress(("1 (" + std::string(40, 'K') + ")").c_str(), kind, off);
  EXPECT_STREQ(kind, "same");
}

TEST(WernAddress, AShiftThatDoesNotFitTheRecordIsInvalid) {
  SymDir d;
  WernReader r(d.dir.path.c_str(), nullptr);
  g_wern_notation = WERN_SECTIONS;
  // Four bytes more than a record's address field, so that the test itself can hold the
  // 19-character address.
  char a[SYM_ADDR_SIZE + 4];
  std::memset(a, 0, sizeof a);
  std::strcpy(a, "%QW000000000000009");  // 18 characters: the record's width
  EXPECT_EQ(r.offsetAddress(a, 1), 0);
  EXPECT_STREQ(a, "%QW10");
  std::strcpy(a, "%QW0000000000000009");  // 19: no record holds it
  // The length of the address given decides, not that of the result: the sum would again be the
  // short %QW10, yet the call returns 1 and the text stays as it was.
  EXPECT_EQ(r.offsetAddress(a, 1), 1);
  EXPECT_STREQ(a, "%QW0000000000000009");
  g_wern_notation = WERN_LINE_LIST;
}

}  // namespace

}  // namespace wern_list_test
