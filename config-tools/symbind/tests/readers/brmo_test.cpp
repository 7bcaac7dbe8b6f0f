// The BRMO reader: every line form of a symbol file, the address notation and its limits, symbols
// that read as addresses, view lines, address arithmetic, driver addresses, the file search and
// hand-written sample exports compared record by record and entry by entry.
#include <cstring>

#include "brmo_reader.h"
#include "reader_fixture.h"

namespace brmo_test {

using namespace rdtest;

namespace {

Read brmo_read(const SymDir& d, const std::string& text, const std::string& name = "ST1.SCZ") {
  Read out;
  d.put(name, text);
  BrmoReader r(d.dir.path.c_str(), nullptr);
  // read() is given a bare pointer and no length, so the array must have room for the maximum
  // number of symbols; only the first symbol_count records are kept afterwards.
  std::vector<SYMBOL_REC> array(SYM_MAX_SYMBOLS);
  std::string path = d.file(name);
  out.rc = r.read(path.c_str(), array.data());
  out.flags = r.result_flags;
  out.records.assign(array.begin(), array.begin() + r.symbol_count);
  out.errors = slurp(sym_swap_ext(path, ".LOG"));
  return out;
}

// The mark and the reader flag are joined without a separator, so the final "10" of the expected
// texts is mark 1 and reader flag 0, not the number ten.
std::string rec_text(const SYMBOL_REC& s) {
  return std::string(s.address) + "|" + s.name + "|" + s.comment + "|" + std::to_string(s.type) + "|" +
         std::to_string(s.mark) + std::to_string(s.reader_flag);
}

// One symbol line (and its view line): the stored record, or the message that refuses it.
struct LINE_CASE {
  const char* text;
  const char* record;  // "address|name|comment|type|10", or null
  int message;          // 0: no entry
  // Compared with result_flags in every case, and with the result code as well when a record is
  // expected. Refusals carry 4 or 8, and the message alone does not decide which: A.B and A#B both
  // give message 69, the first with 4, the second with 8.
  int flags;
};

TEST(BrmoReader, EveryLineOfTheTable) {
  // Limits come in pairs, the last value taken and the first refused: W32596 and W32597, 8 and 9
  // characters of symbol, 32 and 33 of comment. The highest double word is one below the highest
  // word, DW32595 against W32596 and CDW26205 against CW26206. A view letter changes the type only
  // of double words here: "+ F" makes DW10 type 4 but leaves W10 at type 2. "++ F" is a comment
  // line, so DW10 before it stays type 3. I7999 is refused as a symbol because it reads as an
  // address; I8000 is accepted.
  const LINE_CASE cases[] = {
      {"W100 = LEVEL -- tank level", "W100|LEVEL| tank level|2|10", 0, 0},
      {"w100=level--x", "W100|level|x|2|10", 0, 0},
      {"W100 = LEVEL", "W100|LEVEL||2|10", 0, 0},
      {"W100 = LEVEL --", "W100|LEVEL||2|10", 0, 0},
      {"   W100\t=\tLEVEL\t--c", "W100|LEVEL|c|2|10", 0, 0},
      {"DW10 = TOTAL\n+ F", "DW10|TOTAL||4|10", 0, 0},
      {"DW10 = TOTAL\n+F", "DW10|TOTAL||4|10", 0, 0},
      {"DW10 = TOTAL\n+ D", "DW10|TOTAL||3|10", 0, 0},
      {"DW10 = TOTAL", "DW10|TOTAL||3|10", 0, 0},
      {"DW10 = TOTAL\n+", "DW10|TOTAL||3|10", 0, 0},
      {"CDW26205 = K\n+ F", "CDW26205|K||4|10", 0, 0},
      {"W10 = K\n+ F", "W10|K||2|10", 0, 0},
      {"DW10 = TOTAL\n+ f", nullptr, 62, 4},
      {"DW10 = TOTAL\n+ FX", nullptr, 61, 4},
      {"DW10 = TOTAL\n+ F F", nullptr, 61, 4},
      {"DW10 = TOTAL\n++ F", "DW10|TOTAL||3|10", 0, 0},
      {"W10,5 = BIT5", "W10,5|BIT5||1|10", 0, 0},
      {"W10,F = BITF", "W10,F|BITF||1|10", 0, 0},
      {"W40000 = LEVEL2", nullptr, 67, 8},
      {"W32596 = WMAX", "W32596|WMAX||2|10", 0, 0},
      {"W32597 = WOVER", nullptr, 67, 8},
      {"W10,G = BITG", nullptr, 79, 8},
      {"B4096 = BMAX", "B4096|BMAX||1|10", 0, 0},
      {"B4097 = BOVER", nullptr, 67, 8},
      {"SY127 = SYS", "SY127|SYS||1|10", 0, 0},
      {"SY128 = SYS", nullptr, 67, 8},
      {"X511 = XB", "X511|XB||1|10", 0, 0},
      {"X512 = XB", nullptr, 67, 8},
      {"CW26206 = CWMAX", "CW26206|CWMAX||2|10", 0, 0},
      {"CW26207 = CWO", nullptr, 67, 8},
      {"CW1,F = CWB", "CW1,F|CWB||1|10", 0, 0},
      {"SW127,3 = SWB", "SW127,3|SWB||1|10", 0, 0},
      {"SW128 = SWO", nullptr, 67, 8},
      {"COM63,63 = CMAX", "COM63,63|CMAX||2|10", 0, 0},
      {"COM64,1 = CO", nullptr, 67, 8},
      {"COM1,2,F = CB", "COM1,2,F|CB||1|10", 0, 0},
      {"DW32595 = DMAX", "DW32595|DMAX||3|10", 0, 0},
      {"DW32596 = DO2", nullptr, 67, 8},
      {"CDW26206 = CDO", nullptr, 67, 8},
      {"I12,3 = SENSOR", "I12,3|SENSOR||1|10", 0, 0},
      {"I1,F = IN1", "I1,F|IN1||1|10", 0, 0},
      {"IF7,F = INMAX", "IF7,F|INMAX||1|10", 0, 0},
      {"I18,3 = INM", nullptr, 67, 8},
      {"I12,S = STAT", nullptr, 79, 8},
      {"O12,S = STAT", nullptr, 79, 8},
      {"O3,4 = OUT1", "O3,4|OUT1||1|10", 0, 0},
      {"IW12,7 = IWORD", "IW12,7|IWORD||2|10", 0, 0},
      {"IW12,8 = IWO", nullptr, 67, 8},
      {"IW2,7,F = IWB", "IW2,7,F|IWB||1|10", 0, 0},
      {"IW12,7,F = IWB2", "IW12,7,F|IWB2||1|10", 0, 0},
      {"OW12,7 = OWORD", "OW12,7|OWORD||2|10", 0, 0},
      {"OW1,8 = OWO", nullptr, 67, 8},
      {"Z10 = ZED", nullptr, 79, 8},
      {"W = NOADDR", nullptr, 79, 8},
      {"W-1 = NEG", nullptr, 79, 8},
      // Symbols: characters, base rules, reserved words, symbols that read as addresses.
      {"W10 = W20", nullptr, 69, 4},
      {"W10 = MOTOR1", "W10|MOTOR1||2|10", 0, 0},
      {"W10 = T5", nullptr, 69, 4},
      {"W10 = TXT12", nullptr, 69, 4},
      {"W10 = I7999", nullptr, 69, 4},
      {"W10 = I8000", "W10|I8000||2|10", 0, 0},
      {"W10 = CTRL", "W10|CTRL||2|10", 0, 0},
      {"W10 = 1ABC", nullptr, 69, 4},
      {"W10 = A.B", nullptr, 69, 4},
      {"W10 = A#B", nullptr, 69, 8},
      {"W10 = A__B", nullptr, 69, 8},
      {"W10 = A_B$", "W10|A_B$||2|10", 0, 0},
      {"W10 = start", nullptr, 69, 4},
      {"W10 = FTD", nullptr, 69, 4},
      // Field lengths.
      {"W10 = ABCDEFGH", "W10|ABCDEFGH||2|10", 0, 0},
      {"W10 = ABCDEFGHI", nullptr, 65, 4},
      {"W10 = ABCDEFGH   -- c", "W10|ABCDEFGH| c|2|10", 0, 0},
      {"W10 = AB CD -- c", "W10|AB| c|2|10", 0, 0},
      {"W10 = ABC - c", nullptr, 59, 4},
      {"W10 = ABC --12345678901234567890123456789012", "W10|ABC|12345678901234567890123456789012|2|10", 0, 0},
      {"W10 = ABC --123456789012345678901234567890123", nullptr, 66, 4},
      {"W10", nullptr, 59, 4},
      {"W10 =", nullptr, 59, 4},
      {"W10 = -- c", nullptr, 59, 4},
      {"W10 X = A", nullptr, 64, 4},
      {"= A", nullptr, 59, 4},
      {"W0000000000000000010 = LONGW", nullptr, 64, 4},
      {"W000000000000000010 = LONGW", nullptr, 64, 4},
      {"W00000000000000010 = LONGW", "W00000000000000010|LONGW||2|10", 0, 0},
      {"W0000000000000000000010 = A", nullptr, 64, 4},
  };
  for (const LINE_CASE& c : cases) {
    SCOPED_TRACE(c.text);
    // A directory and a reader of its own for the case, so that the many cases reusing W10 do not
    // meet the duplicate checks.
    SymDir d;
    std::string text = std::string(c.text) + "\r\n";
    Read r = brmo_read(d, text);
    if (c.record) {
      ASSERT_EQ(r.records.size(), 1u);
      EXPECT_EQ(rec_text(r.records[0]), c.record);
      EXPECT_EQ(r.rc, c.flags);
    } else {
      EXPECT_TRUE(r.records.empty());
      EXPECT_EQ(r.rc, SYM_R_EMPTY);
    }
    EXPECT_EQ(r.flags, c.flags);
    if (c.message) {
      // The first \r is the one appended above, so in a two-line case this holds both lines. That
      // does no harm, since the two-line cases with a message are all view errors, which take the
      // other branch below.
      std::string first = text.substr(0, text.find('\r'));
      size_t lead = first.find_first_not_of(" \t");
      // Messages 60 to 62 are about the view line, so the entry must carry line number 2 and that
      // line's text. For "DW10 = TOTAL\n+ f" the \n is at 12 and the last \r at 16, which cuts out
      // the three characters "+ f".
      bool on_view = c.message >= 60 && c.message <= 62;
      std::string shown = on_view ? text.substr(text.find('\n') + 1, text.rfind('\r') - text.find('\n') - 1)
                                  : first.substr(lead);
      EXPECT_EQ(r.errors, entry(on_view ? 2 : 1, shown, msg(c.message)));
    } else {
      EXPECT_EQ(r.errors, "");
    }
  }
}

// The other tests build their expected entries with msg(), so a message cut short in the string
// table could match itself there. Here the texts are spelled out.
TEST(BrmoReader, MessagesOfTheViewAndLineChecksAreWhole) {
  use_kvhome();
  EXPECT_EQ(msg(58), "Error: No \"Address = Symbol --Comment\" line found.");
  EXPECT_EQ(msg(59), "Syntax error in line \"Address = Symbol --Comment\".");
  EXPECT_EQ(msg(60), "Error in \"View\" line.");
  EXPECT_EQ(msg(61), "Error: \"View\" line is too long.");
  EXPECT_EQ(msg(62), "Error on line \"View\".");
}

TEST(BrmoReader, CommentLinesDuplicatesAndLongLines) {
  SymDir d;
  // 13 characters and 300 more make 313, beyond what the reader takes as one line. The entry shows
  // the first 254, and the rest of the line must not give an entry of its own.
  std::string long_line = "W99 = LONG --" + std::string(300, 'x');
  Read r = brmo_read(d,
                     "++ export of station ST1\r\n"
                     "++ second comment\r\n"
                     "\r\n"
                     "W1 = A -- first\r\n"
                     "+ H\r\n"
                     "++ between\r\n"
                     "W2 = a\r\n"
                     "w1 = B\r\n"
                     "W3 = C\r\n" +
                         long_line + "\r\n" +
                         "W4 = D\n"
                         "+ B");
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(rec_text(r.records[0]), "W1|A| first|2|10");
  EXPECT_EQ(rec_text(r.records[1]), "W3|C||2|10");
  EXPECT_EQ(rec_text(r.records[2]), "W4|D||2|10");
  EXPECT_EQ(r.rc, SYM_F_ERROR);
  EXPECT_EQ(r.errors, entry(1, "++ export of station ST1", msg(58)) + entry(7, "W2 = a", msg(78)) +
                          entry(8, "w1 = B", msg(77)) + entry(10, long_line.substr(0, 254), msg(63)));
}

TEST(BrmoReader, AFileOfCommentsOnlyStoresNothing) {
  SymDir d;
  Read r = brmo_read(d, "++ nothing\n++ here\n");
  EXPECT_EQ(r.rc, SYM_R_EMPTY);
  EXPECT_EQ(r.errors, entry(1, "++ nothing", msg(58)));
  EXPECT_EQ(brmo_read(d, "").rc, SYM_R_EMPTY);
}

TEST(BrmoReader, TheArrayTakesAtMost32000Symbols) {
  SymDir d;
  std::string text;
  // The loop runs one past the maximum, from W0 to W32000. These addresses stay below the W32596
  // limit and the symbols have at most six characters, so only the size of the array can keep the
  // last one out. It is dropped without an error: rc stays 0 and S31999 is the last record.
  for (int i = 0; i <= SYM_MAX_SYMBOLS; i++) text += "W" + std::to_string(i) + " = S" + std::to_string(i) + "\n";
  Read r = brmo_read(d, text);
  EXPECT_EQ(r.records.size(), size_t(SYM_MAX_SYMBOLS));
  EXPECT_EQ(r.rc, 0);
  EXPECT_STREQ(r.records.back().name, "S31999");
}

struct OFFSET_CASE {
  const char* address;
  int offset;
  int rc;
  const char* result;  // when rc is 0
};

// The offset is added to the last part, and an overflow carries to the left. IW1,7,F plus 1 turns
// bit F to 0, the 7 before it to 0 and the 1 to 2, giving IW2,0,0. Parts count up to their own
// limits: F after a W address, 7 after IW, 63 after COM. The result is written afresh, so w10
// becomes W12 and leading zeros go. Leaving the range on either side returns 1, as CDW26205 plus 1
// and W10 minus 11 do.
TEST(BrmoAddress, OffsetWithCarry) {
  const OFFSET_CASE cases[] = {
      {"W10,F", 1, 0, "W11,0"},     {"W10", 5, 0, "W15"},         {"W10", 1, 0, "W11"},
      {"IW12,7", 1, 0, "IW13,0"},   {"IW12,3", 1, 0, "IW12,4"},   {"CDW26205", 1, 1, nullptr},
      {"CDW26204", 1, 0, "CDW26205"}, {"W10,9", 1, 0, "W10,A"},   {"I12,F", 1, 0, "I13,0"},
      {"I1,3", 1, 0, "I1,4"},        {"I1,F", 1, 0, "I2,0"},       {"COM1,9", 1, 0, "COM1,10"},
      {"COM1,63", 1, 0, "COM2,0"},   {"COM63,63", 1, 1, nullptr},  {"W32596", 1, 1, nullptr},
      {"w10", 2, 0, "W12"},          {"W10", -11, 1, nullptr},     {"B", 1, 1, nullptr},
      {"IW1,7,F", 1, 0, "IW2,0,0"},  {"W00000000000000010", 1, 0, "W11"},
      {"COM1,2,F", 1, 0, "COM1,3,0"},
  };
  BrmoReader r("", nullptr);
  for (const OFFSET_CASE& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " + " + std::to_string(c.offset));
    char a[SYM_ADDR_SIZE];
    std::snprintf(a, sizeof a, "%s", c.address);
    EXPECT_EQ(r.offsetAddress(a, int16_t(c.offset)), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(a, c.result);
    }
    // Checked after failures too: the content is then left open, but the buffer must still hold a
    // terminated string.
    EXPECT_LT(strnlen(a, sizeof a), sizeof a);
  }
}

TEST(BrmoAddress, AnAttemptThatDoesNotFitIsInvalid) {
  BrmoReader r("", nullptr);
  // The zeros fill most of the buffer, but the result is built from the numbers: 10 with bit F
  // plus 1 gives W11,0.
  char b[SYM_ADDR_SIZE] = "W000000000000010,F";
  EXPECT_EQ(r.offsetAddress(b, 1), 0);
  EXPECT_STREQ(b, "W11,0");
  char c[SYM_ADDR_SIZE] = "W00000000000001,FF";
  // 0x7FFF is the largest offset an int16_t can hold. The sum must be reported as invalid and the
  // buffer must stay terminated.
  EXPECT_EQ(r.offsetAddress(c, 0x7FFF), 1);
  EXPECT_LT(strnlen(c, sizeof c), sizeof c);
}

TEST(BrmoAddress, DriverAddressAndTypes) {
  BrmoReader r("", nullptr);
  char out[SYM_ADDR_SIZE] = "";
  // A double word used as FLOAT gets an F in front for the driver; with LONGANA the address passes
  // unchanged.
  EXPECT_STREQ(r.driverAddress("DW10", out, "FLOAT"), "FDW10");
  EXPECT_STREQ(r.driverAddress("DW10", out, "LONGANA"), "DW10");
  char keep[SYM_ADDR_SIZE] = "old";
  // This is the longest address form that the line table accepts. No driver address is made from
  // it for FLOAT, and the output buffer keeps its former text.
  EXPECT_STREQ(r.driverAddress("W00000000000000010", keep, "FLOAT"), "old");
  char kind[SYM_ADDR_SIZE] = "k";
  // Success here changes nothing: the kind keeps its text, and a null third argument is accepted.
  EXPECT_EQ(r.splitDriverAddress("W1", kind, nullptr), 0);
  EXPECT_STREQ(kind, "k");
  EXPECT_EQ(r.reader_id, "API_BRMO");
  // Type 0 means that the address has no tag type, as with I12,S, which the line table refuses.
  // The number of parts decides between the others: OW1,2 is an analog word, while the third part
  // of IW1,2,3 picks a bit and makes it digital.
  EXPECT_EQ(brmo_tag_type("I12,S", 0), 0);
  EXPECT_EQ(brmo_tag_type("IW1,2,3", 0), SYM_DIGITAL);
  EXPECT_EQ(brmo_tag_type("OW1,2", 0), SYM_ANALOG);
  EXPECT_EQ(brmo_tag_type("CDW5", 'F'), SYM_FLOAT);
  EXPECT_EQ(brmo_tag_type("Z5", 0), 0);
  EXPECT_EQ(brmo_is_reserved("readBit"), 1);
  EXPECT_EQ(brmo_is_reserved("READ"), 0);
  // Station type 0 selects this reader. The caller owns the object and must delete it.
  SymbolReader* made = sym_reader_create(0, "", nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->reader_id, "API_BRMO");
  delete made;
}

TEST(BrmoReader, FileSearch) {
  {
    SymDir d;
    d.put("ST1.SCY");
    d.put("ST1.SCZ");
    BrmoReader r(d.dir.path.c_str(), nullptr);
    char buf[SYM_PATH_SIZE] = "ST1";
    // With both extensions present, SCZ is preferred to SCY.
    EXPECT_EQ(r.findFile(buf), 0);
    EXPECT_EQ(std::string(buf), d.file("ST1.SCZ"));
  }
  {
    SymDir d;
    d.put("st1.scy");
    BrmoReader r(d.dir.path.c_str(), nullptr);
    // The given extension is replaced and case is ignored in the search. The buffer receives the
    // name as it is spelled on disk, st1.scy.
    char buf[SYM_PATH_SIZE] = "ST1.OLD";
    EXPECT_EQ(r.findFile(buf), 0);
    EXPECT_EQ(std::string(buf), d.file("st1.scy"));
    char none[SYM_PATH_SIZE] = "ST2";
    EXPECT_EQ(r.findFile(none), 1);
    // A failed search leaves the caller's buffer as it was.
    EXPECT_STREQ(none, "ST2");
    char up[SYM_PATH_SIZE] = "../ST1";
    EXPECT_EQ(r.findFile(up), 1);
  }
  {
    // A dot in the directory's name stays: only the file name's extension is replaced.
    SymDir d;
    std::filesystem::create_directory(d.file("plant.v2"));
    d.put("plant.v2/ST1.SCY");
    BrmoReader r(d.file("plant.v2").c_str(), nullptr);
    // The name has no extension, so the last dot of the joined path is the one in plant.v2.
    // Cutting there would lose the directory.
    char buf[SYM_PATH_SIZE] = "ST1";
    EXPECT_EQ(r.findFile(buf), 0);
    EXPECT_EQ(std::string(buf), d.file("plant.v2/ST1.SCY"));
    Read rd = brmo_read(d, "W1 = A\nW1 = B\n", "plant.v2/ST1.SCY");
    EXPECT_TRUE(std::filesystem::exists(d.file("plant.v2/ST1.LOG")));
    // This is the file that would appear if the extension were swapped at the directory's dot.
    EXPECT_FALSE(std::filesystem::exists(d.file("plant.LOG")));
  }
}

// Hand-written exports as the programming package writes them.
struct SAMPLE {
  const char* name;
  const char* text;
  std::vector<const char*> records;
  const char* errors;  // with "{58}" style message numbers
  int rc;
};

// Replaces a number in braces by the message of that id. atoi stops at the closing brace, and p is
// then moved onto it so that the loop's own step passes it. An opening brace must therefore have
// its closing one.
std::string expand(const char* s) {
  std::string out;
  for (const char* p = s; *p; p++) {
    if (*p == '{') {
      int id = std::atoi(p + 1);
      out += msg(id);
      p = std::strchr(p, '}');
    } else {
      out += *p;
    }
  }
  return out;
}

TEST(BrmoReader, SampleExports) {
  const SAMPLE samples[] = {
      {"PUMPS.SCZ",
       "++ BRMO symbol export\r\n"
       "++ station PUMPS\r\n"
       "B1 = P1_RUN -- pump 1 running\r\n"
       "B2 = P1_FLT -- pump 1 fault\r\n"
       "I12,0 = P1_ON -- start button\r\n"
       "O3,1 = P1_CMD -- contactor\r\n"
       "W100 = P1_SPD -- speed set point\r\n"
       "+ D\r\n"
       "DW200 = P1_HRS -- running hours\r\n"
       "+ L\r\n"
       "DW202 = P1_FLOW -- flow m3/h\r\n"
       "+ F\r\n"
       "W101,3 = P1_AUTO -- automatic mode\r\n"
       "COM2,5 = LINK1 -- common word\r\n",
       {"B1|P1_RUN| pump 1 running|1|10", "B2|P1_FLT| pump 1 fault|1|10", "I12,0|P1_ON| start button|1|10",
        "O3,1|P1_CMD| contactor|1|10", "W100|P1_SPD| speed set point|2|10", "DW200|P1_HRS| running hours|3|10",
        "DW202|P1_FLOW| flow m3/h|4|10", "W101,3|P1_AUTO| automatic mode|1|10", "COM2,5|LINK1| common word|2|10"},
       "Line 1 : ++ BRMO symbol export\n : {58}\n", 4},
      {"MIXER.SCY",
       "W1 = SPEED --mixer speed\n"
       "+ M\n"
       "W1 = SPEED2\n"
       "W2 = SPEED\n"
       "DW10 = RATIO\n"
       "+ Q\n"
       "W3 = IF\n"
       "SW5 = CLOCK -- system clock\n"
       "+\n"
       "W40000 = FAR\n"
       "I1,S = ST\n"
       "CW7 = KMAX --   max\n",
       {"W1|SPEED|mixer speed|2|10", "SW5|CLOCK| system clock|2|10", "CW7|KMAX|   max|2|10"},
       "Line 3 : W1 = SPEED2\n : {77}\n"
       "Line 4 : W2 = SPEED\n : {78}\n"
       "Line 6 : + Q\n : {62}\n"
       "Line 7 : W3 = IF\n : {69}\n"
       "Line 10 : W40000 = FAR\n : {67}\n"
       "Line 11 : I1,S = ST\n : {79}\n",
       12},
  };
  for (const SAMPLE& s : samples) {
    SCOPED_TRACE(s.name);
    SymDir d;
    Read r = brmo_read(d, s.text, s.name);
    std::vector<std::string> got;
    for (auto& rec : r.records) got.push_back(rec_text(rec));
    EXPECT_EQ(got, std::vector<std::string>(s.records.begin(), s.records.end()));
    EXPECT_EQ(r.errors, expand(s.errors));
    EXPECT_EQ(r.rc, s.rc);
  }
}

}  // namespace

}  // namespace brmo_test
