// The checks of an external subgroup row that need no database: its calculation type and data
// kind, types without a calculation and outside the table refused, sizes outside 1 to 32767
// refused instead of wrapping, and the subgroup fetch handler's overflow.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spccnvt.h"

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

}  // namespace
