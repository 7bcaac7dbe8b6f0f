// The checks of an external subgroup row that need no database: its calculation type and data
// kind, types without a calculation and outside the table refused, sizes outside 1 to 32767
// refused instead of wrapping, the subgroup fetch handler's overflow, and the limits and note of a
// row; and the times of external samples, each in the season of its own date.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spccnvt.h"

namespace cnvt_type_test {

namespace {

TEST(CnvtRowChecks, ExternalCalculationTypes)
{
  struct Case {
    int32_t caltype;
    int rc;
    int16_t calc_type;
    int32_t kind;
  } cases[] = {
      {0, 0, 1, CNVT_KIND_DIMN},   {3, 0, 7, CNVT_KIND_DIMN},   {4, 0, 6, CNVT_KIND_DIMN},
      {7, -1, 0, 0},               {8, 0, 13, CNVT_KIND_CHAR},  {9, -1, 0, 0},
      {10, 0, 10, CNVT_KIND_DIMN}, {13, 0, 12, CNVT_KIND_CHAR}, {14, -1, 0, 0},
      {-1, -1, 0, 0},              {INT_MAX, -1, 0, 0},         {INT_MIN, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caltype);
    int16_t t = 0;
    int32_t k = 0;
    EXPECT_EQ(cnvt_ext_type(c.caltype, &t, &k), c.rc);
    EXPECT_EQ(t, c.calc_type);
    EXPECT_EQ(k, c.kind);
  }
}

TEST(CnvtRowChecks, SubgroupSizes)
{
  struct Case {
    int32_t begin, end;
    int16_t size;
  } cases[] = {
      {1, 5, 5},        {0, 0, 1},          {7, 6, -1},          {1, 32767, 32767}, {1, 32768, -1},
      {0, 65536, -1},   {INT_MIN, INT_MAX, -1}, {INT_MAX, INT_MAX, 1}, {-3, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    EXPECT_EQ(cnvt_row_size(c.begin, c.end), c.size);
  }
}

TEST(CnvtRowChecks, SubgroupFetchHandlerStopsWhenFull)
{
  std::vector<SUB5_REC> buf(2);
  CNVT_FETCH f{buf.data(), 2, 0, 0};
  SUB5_REC r{};
  for (int32_t id : {10, 20}) {
    r.id = id;
    EXPECT_EQ(sub5_collect(&r, &f), 0);
  }
  r.id = 30;
  EXPECT_EQ(sub5_collect(&r, &f), 1);
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.overflow, 1);
  EXPECT_EQ(buf[1].id, 20);
}

TEST(CnvtRowChecks, LimitsOfARow)
{
  SUB5_REC row{};
  row.ucl = 9, row.lcl = 1, row.usp = 11, row.lsp = -1, row.ucntr = 12, row.lcntr = 8;
  row.offset = 0.5, row.norm = 2, row.lamda = 0.3;
  struct Case {
    unsigned char line;
    int16_t type;
    double center, constant, ucl, lcl, usl, lsl;
    int32_t flags;
  } cases[] = {
      {16 | 32, 6, 10, 4, 0, 0, 0, 0, CALC_HAS_CENTER},              // SPLIT: centre and constant of both lines
      {16, 6, 12, 0, 0, 0, 0, 0, CALC_HAS_CENTER},                   // SPLIT without a second line
      {32, 6, 0, 0, 0, 0, 0, 0, 0},                                  // a second line alone is no centre
      {16 | 32, 1, 12, 0.3, 0, 0, 0, 0, CALC_HAS_CENTER},            // not SPLIT: LCNTR unused
      {1 | 2 | 4 | 8, 1, 0, 0.3, 9, 1, 11, -1, CALC_HAS_UCL | CALC_HAS_LCL | CALC_HAS_USL | CALC_HAS_LSL},
      {0, 1, 0, 0.3, 0, 0, 0, 0, 0},
  };
  // The records are packed: their fields are compared as values (+), never bound by reference.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.line));
    row.line[0] = c.line;
    MEHI_REC m;
    cnvt_mehi_fill(&row, c.type, &m);
    EXPECT_EQ(+m.center, c.center);
    EXPECT_EQ(+m.constant, c.constant);
    EXPECT_EQ(+m.ucl, c.ucl);
    EXPECT_EQ(+m.lcl, c.lcl);
    EXPECT_EQ(+m.usl, c.usl);
    EXPECT_EQ(+m.lsl, c.lsl);
    EXPECT_EQ(+m.flags, c.flags);
    EXPECT_EQ(+m.offset, 0.5);
    EXPECT_EQ(+m.scale, 2);
    EXPECT_EQ(+m.nominal, 0);
  }
  row.line[0] = 1 | 2 | 4 | 8 | 16 | 32;
  INHI_REC i;
  cnvt_inhi_fill(&row, &i);
  EXPECT_EQ(+i.center, 12);
  EXPECT_EQ(+i.constant, 0.3);
  EXPECT_EQ(+i.ucl, 9);
  EXPECT_EQ(+i.lcl, 1);
  EXPECT_EQ(+i.flags, CALC_HAS_CENTER | CALC_HAS_UCL | CALC_HAS_LCL);
}

TEST(CnvtRowChecks, NotesOfARow)
{
  struct Case {
    const char* cause;
    const char* aux1;
    const char* aux2;
    const char* aux3;
    int rc;
    std::string note;
    const char* trimmed;
  } cases[] = {
      {"", "", "", "", 0, "", ""},
      {"   ", "  ", "", "\t", 0, "", ""},
      {"", "", "SHIFT B", "", 1, std::string(18, ' ') + ";SHIFT B" + std::string(11, ' ') + ";" + std::string(18, ' '),
       ""},
      {" C17 ", "", "", "", 1, "", "C17"},
      {"C17", "ABCDEFGHIJKLMNOPQR", " x ", "y", 1, "ABCDEFGHIJKLMNOPQR; x " + std::string(15, ' ') + ";y" +
       std::string(17, ' '), "C17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    SUB5_REC row{};
    std::strcpy(row.cause, c.cause);
    std::strcpy(row.aux1, c.aux1);
    std::strcpy(row.aux2, c.aux2);
    std::strcpy(row.aux3, c.aux3);
    char note[57], cause[12];
    EXPECT_EQ(cnvt_note_text(&row, note, cause), c.rc);
    EXPECT_EQ(note, c.note);
    EXPECT_STREQ(cause, c.trimmed);
  }
}

// A time of winter after one of summer and the other way round: each in its own season, none
// inheriting the daylight-saving flag of the row before (which put rows after a change of season an
// hour off).
TEST(CnvtRowChecks, SampleTimesEachInTheirOwnSeason)
{
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char* rdate;
    int32_t utc;
  } cases[] = {
      {"20260115120000", 1768474800}, {"20260715120000", 1784109600}, {"20260115120000", 1768474800},
      {"20260329033000", 1774747800}, {"20260715120000", 1784109600}, {"2026071512", 0},
      {"not a time", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rdate);
    EXPECT_EQ(cnvt_rdate(c.rdate), c.utc);
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace

}  // namespace cnvt_type_test
