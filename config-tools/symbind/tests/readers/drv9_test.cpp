// The DRV9 reader: validation messages, reverse order and duplicates with their line numbers,
// analysis failures, address arithmetic, driver addresses, the file search and a sample export.
#include "drv9_reader.h"
#include "kvmsg.h"
#include "reader_fixture.h"

namespace drv9_test {

using namespace rdtest;

namespace {

// Runs small exchange files through Drv9Reader and compares the records, the return code, the
// flags and the exact text of the error file. Most tests go through drv9_read, which writes the
// file, reads it with a fresh reader and gathers the results; rec_text then flattens a record into
// one string for comparison. Records are expected last declaration first, which also decides which
// of two duplicates survives. The address and file search tests call the reader directly, without
// reading declarations.
const std::string kHead =
    "[HEADER]\r\nVERSION = 2\r\n[APPLICATION]\r\nNAME = 'LINE1'\r\n"
    "[DATA_UNIT]\r\nDA_TYPE = 3\r\nLOCATION = 'PLC1'\r\nNAME = 'GLOBALS'\r\nBODY = VAR_GLOBAL\r\n";  // 9 lines

// The return code and result_flags are kept apart because they can differ: a file whose sole
// declaration is refused returns SYM_R_EMPTY, while the flags still hold SYM_F_WARNING.
Read drv9_read(const SymDir& d, const std::string& text, const std::string& name = "ST1.FEF") {
  Read out;
  d.put(name, text);
  Drv9Reader r(d.dir.path.c_str(), nullptr);
  // The array gets the full SYM_MAX_SYMBOLS size before the read, since the number of records is
  // known only afterwards; the copy below is cut to symbol_count.
  std::vector<SYMBOL_REC> array(SYM_MAX_SYMBOLS);
  std::string path = d.file(name);
  out.rc = r.read(path.c_str(), array.data());
  out.flags = r.result_flags;
  out.records.assign(array.begin(), array.begin() + r.symbol_count);
  // The error file lies beside the input under the same base name, so its path is derived from the
  // input path and not from the reader's directory.
  out.errors = slurp(sym_swap_ext(path, ".LOG"));
  return out;
}

// The last field is mark followed by reader_flag without a separator, so "2|11" means type 2, mark
// 1 and reader_flag 1.
std::string rec_text(const SYMBOL_REC& s) {
  return std::string(s.address) + "|" + s.name + "|" + s.comment + "|" + std::to_string(s.type) + "|" +
         std::to_string(s.mark) + std::to_string(s.reader_flag);
}

// A null record means that the declaration must be refused, and only then is message looked at;
// accepted rows carry 0 there.
struct CASE {
  const char* decl;
  const char* record;
  int message;
};

TEST(Drv9Reader, ValidationOfEachDeclaration) {
  const std::string c81(81, 'c'), c82(82, 'c');
  // Several rows come in pairs around a limit: %MW32591, %M3961 and %SW127 are the last accepted
  // numbers, and the next one up gives message 67. A symbol of 22 characters passes and one of 23
  // gives 110. A declaration without a type takes it from the address, so %MW32591 alone still
  // yields type 2.
  const CASE cases[] = {
      {"Level AT %MW32591 : WORD;", "%MW32591|Level||2|11", 0},
      {"Level AT %MW32591;", "%MW32591|Level||2|11", 0},
      {"Level AT %MW32592 : WORD;", nullptr, 67},
      {"Bit3 AT %MW5:X3 : BOOL;", "%MW5:X3|Bit3||1|11", 0},
      {"Inp AT %IW1.2 : WORD;", nullptr, 79},
      {"Mb AT %M3961 : EBOOL;", "%M3961|Mb||1|11", 0},
      {"Mb AT %M3962 : EBOOL;", nullptr, 67},
      {"Sw AT %SW127 : WORD;", "%SW127|Sw||2|11", 0},
      {"Sw AT %SW128 : WORD;", nullptr, 67},
      {"Dw AT %MD100 : DWORD;", "%MD100|Dw||3|11", 0},
      {"Kf AT %KF32758 : REAL;", "%KF32758|Kf||4|11", 0},
      {"Sym AT %MW10 : INT;", nullptr, 128},
      {"Sym AT %MW10 : ARRAY[0..3] OF WORD;", nullptr, 131},
      {"Sym AT %MW10[%MW2] : WORD;", nullptr, 68},
      {"Sym AT 12;", nullptr, 68},
      {"C AT %MW10;", nullptr, 69},
      {"Sym : WORD;", nullptr, 63},
      {"AT %MW10 : WORD;", nullptr, 104},
      {"Abcdefghijklmnopqrstuv AT %MW10;", "%MW10|Abcdefghijklmnopqrstuv||2|11", 0},
      {"Abcdefghijklmnopqrstuvw AT %MW10;", nullptr, 110},
      {"A__b AT %MW10;", nullptr, 69},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.decl);
    SymDir d;
    Read r = drv9_read(d, kHead + "  " + c.decl + "\r\nEND_VAR\r\n");
    if (c.record) {
      ASSERT_EQ(r.records.size(), 1u);
      EXPECT_EQ(rec_text(r.records[0]), c.record);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.errors, "");
    } else {
      // With no record left the code is SYM_R_EMPTY instead of the flags; compare the comment test
      // below, where records remain and the warning flag itself is returned.
      EXPECT_EQ(r.rc, SYM_R_EMPTY);
      EXPECT_EQ(r.errors, entry(10, std::string("  ") + c.decl, msg(c.message)));
      EXPECT_EQ(r.flags, SYM_F_WARNING);
    }
  }
  // Comments: 81 characters kept as 80 silently, 82 give an entry.
  SymDir d;
  Read r = drv9_read(d, kHead + "  A AT %MW1 (*" + c81 + "*);\r\n  B AT %MW2 (*" + c82 + "*);\r\nEND_VAR\r\n");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(std::string(r.records[0].comment), c82.substr(0, 80));
  EXPECT_EQ(std::string(r.records[1].comment), c81.substr(0, 80));
  EXPECT_EQ(r.errors, entry(11, "  B AT %MW2 (*" + c82 + "*);", msg(118)));
  EXPECT_EQ(r.rc, SYM_F_WARNING);
}

TEST(Drv9Reader, ReverseOrderDuplicatesAndFailures) {
  SymDir d;
  // Declarations are taken from the bottom up. Other claims %MW11 and the second Speed claims its
  // name; then Level fails on the address (77) and the first Speed on the name (78). The later
  // declaration in the file therefore wins, and the entries appear in that same upward order.
  Read r = drv9_read(d, kHead +
                            "  Speed AT %MW10 : WORD;\r\n"
                            "  Level AT %MW11 : WORD;\r\n"
                            "  Speed AT %MW12 : WORD;\r\n"
                            "  Other AT %MW11 : WORD;\r\n"
                            "END_VAR\r\n");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(rec_text(r.records[0]), "%MW11|Other||2|11");
  EXPECT_EQ(rec_text(r.records[1]), "%MW12|Speed||2|11");
  EXPECT_EQ(r.errors, entry(10, "  Level AT %MW11 : WORD;", msg(77)) + entry(9, "  Speed AT %MW10 : WORD;", msg(78)));
  // Duplicates raise the error flag, whereas the refused declarations in the validation test raise
  // only the warning flag.
  EXPECT_EQ(r.rc, SYM_F_ERROR);

  // A failed analysis leaves one message without line context and no records, although the
  // declaration of A was complete. The directory is shared with the read before, so the exact
  // match also shows that old entries do not remain in the log.
  Read no_end = drv9_read(d, kHead + "  A AT %MW1;\r\n");
  EXPECT_EQ(no_end.rc, SYM_R_EMPTY);
  EXPECT_EQ(no_end.errors, msg_format(msg(124).c_str(), {"END_VAR", "END_VAR"}) + "\n");
  Read no_unit = drv9_read(d, "[HEADER]\r\n");
  EXPECT_EQ(no_unit.rc, SYM_R_EMPTY);
  EXPECT_EQ(no_unit.errors, msg(123) + "\n");
  Read no_global = drv9_read(d, "[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nNAME =\nBODY =\nEND_VAR\n");
  EXPECT_EQ(no_global.errors, msg_format(msg(124).c_str(), {"VAR_GLOBAL", "VAR_GLOBAL"}) + "\n");
  // A STRING body passes the analysis but holds no declarations, so the reader still reports
  // SYM_R_EMPTY.
  EXPECT_EQ(drv9_read(d, "[DATA_UNIT]\nDA_TYPE =\nLOCATION =\nNAME =\nBODY = STRING\n").rc, SYM_R_EMPTY);
}

TEST(Drv9Address, OffsetAndDriverAddresses) {
  Drv9Reader r("", nullptr);
  // Bit offsets carry into the next word: bit 14 plus 3 is 17, which gives word 11, bit 1. Going
  // below bit 0 is refused and does not borrow from the word before, as %MW10:X2 with -3 shows.
  const struct {
    const char* address;
    int offset, rc;
    const char* result;
  } cases[] = {
      {"%MW10:X14", 3, 0, "%MW11:X1"}, {"%MW10:X14", 20, 1, nullptr}, {"%MD100", 4, 0, "%MD104"},
      {"%MW32591", 1, 1, nullptr},     {"%MW10:X2", -3, 1, nullptr},  {"%MW10", -11, 1, nullptr},
      {"%M3960", 1, 0, "%M3961"},      {"%IW1.0", 1, 1, nullptr},     {"junk", 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " + " + std::to_string(c.offset));
    char a[SYM_ADDR_SIZE];
    std::snprintf(a, sizeof a, "%s", c.address);
    EXPECT_EQ(r.offsetAddress(a, int16_t(c.offset)), c.rc);
    // A refused offset must leave the caller's address as it was.
    EXPECT_STREQ(a, c.rc == 0 ? c.result : c.address);
  }
  char out[SYM_ADDR_SIZE] = "";
  // The bit number becomes a single hexadecimal digit after a comma, so X15 turns into F and X11
  // into B; an address without a bit part comes back unchanged.
  EXPECT_STREQ(r.driverAddress("%KW7:X15", out, "DIGITAL"), "%KW7,F");
  EXPECT_STREQ(r.driverAddress("%MW10:X11", out, "DIGITAL"), "%MW10,B");
  EXPECT_STREQ(r.driverAddress("%MF20", out, "FLOAT"), "%MF20");
}

TEST(Drv9Reader, FileSearchAndErrorFileName) {
  {
    Drv9Reader r("", nullptr);
    char empty[SYM_PATH_SIZE] = "";
    EXPECT_EQ(r.findFile(empty), 3);
  }
  SymDir d;
  // The dot in the directory name is deliberate: replacing the extension must affect the file name
  // alone, or the log would land in plant.LOG one level up.
  std::filesystem::create_directory(d.file("plant.v2"));
  d.put("plant.v2/ST1.FEF");
  d.put("plant.v2/ST1.SCY");
  Drv9Reader r(d.file("plant.v2").c_str(), nullptr);
  char buf[SYM_PATH_SIZE] = "ST1";
  EXPECT_EQ(r.findFile(buf), 0);
  // Here the .SCY file is chosen over .FEF, while the base reader's search skips .SCY altogether.
  EXPECT_EQ(std::string(buf), d.file("plant.v2/ST1.SCY"));
  drv9_read(d, kHead + "END_VAR\r\n", "plant.v2/ST1.FEF");
  EXPECT_TRUE(std::filesystem::exists(d.file("plant.v2/ST1.LOG")));
  EXPECT_FALSE(std::filesystem::exists(d.file("plant.LOG")));
}

TEST(Drv9Reader, SampleExport) {
  SymDir d;
  Read r = drv9_read(d,
                     "[HEADER]\r\n"
                     "NAME = 'DRV9 exchange file'\r\n"
                     "[APPLICATION]\r\n"
                     "NAME = 'BOTTLING'\r\n"
                     "VERSION = 12\r\n"
                     "[DATA_UNIT]\r\n"
                     "DA_TYPE = 1\r\n"
                     "LOCATION = 'PLC_A'\r\n"
                     "NAME = 'VARIABLES'\r\n"
                     "VERSION = 3\r\n"
                     "DATE = DT#2024-03-05-08:15:00\r\n"
                     "BODY = VAR_GLOBAL\r\n"
                     "  Conveyor_on AT %M12 : EBOOL (*conveyor running*) := (NO);\r\n"
                     "  Speed_sp AT %MW100 : WORD (*speed set point*) := (1500) + (12, unit);\r\n"
                     "  Alarm_word AT %MW101:X4 : BOOL (*overheat*);\r\n"
                     "  Total AT %MD200 : DWORD (*bottles*) (* filled*);\r\n"
                     "  Ratio AT %MF300 : REAL := (0.5);\r\n"
                     "  Cycle AT %SW50;\r\n"
                     "  Bad_type AT %MW102 : DINT;\r\n"
                     "END_VAR\r\n"
                     "[EOF]\r\n");
  std::vector<std::string> got;
  for (auto& s : r.records) got.push_back(rec_text(s));
  EXPECT_EQ(got, (std::vector<std::string>{"%SW50|Cycle||2|11", "%MF300|Ratio||4|11", "%MD200|Total|bottles filled|3|11",
                                           "%MW101:X4|Alarm_word|overheat|1|11", "%MW100|Speed_sp|speed set point|2|11",
                                           "%M12|Conveyor_on|conveyor running|1|11"}));
  EXPECT_EQ(r.errors, entry(19, "  Bad_type AT %MW102 : DINT;", msg(128)));
  EXPECT_EQ(r.rc, SYM_F_WARNING);
}

}  // namespace

}  // namespace drv9_test
