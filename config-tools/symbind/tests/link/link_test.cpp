// Single tags and array elements from symbols on the row table: names, defaults, refreshes, the
// checks made before any row is touched and what a failure inside the element loop keeps.
#include "link_fixture.h"

namespace link_test {

using namespace lktest;
using V = std::vector<std::string>;

namespace {

// Fills the table with copies of a plain row up to `count` rows.
void fill_to(int count) {
  for (int i = g_row_count; i < count; i++) {
    g_rows[i] = DRIVER_ROW{};
    std::snprintf(g_rows[i].tag, sizeof g_rows[i].tag, "FILL%d", i);
    g_row_count = static_cast<uint16_t>(i + 1);
  }
}

TEST(LinkText, IndexTextsAndTagNames) {
  struct {
    int index, size;
    const char* text;
  } cases[] = {{0, 10, "00"}, {9, 10, "09"}, {5, 100, "005"}, {99, 100, "099"}, {3, 5, "3"}, {12, 65534, "00012"}};
  for (auto& c : cases) {
    char out[12];
    link_index_text(c.index, c.size, out);
    EXPECT_STREQ(out, c.text) << c.index << " of " << c.size;
  }
  STATION_CONTEXT ctx{};
  std::strcpy(ctx.station, "plc1");
  char tag[LNK_TAG_SIZE];
  EXPECT_EQ(link_tag_name("Motor", 1, tag, &ctx), 0);
  EXPECT_STREQ(tag, "PLC1__Motor");
  EXPECT_EQ(link_tag_name("Motor", 2, tag, &ctx), 0);
  EXPECT_STREQ(tag, "Motor");
  EXPECT_EQ(link_tag_name("ABCDEFGHIJKLMNOPQRSTUVW", 1, tag, &ctx), 0);  // 23 characters
  EXPECT_EQ(link_tag_name("ABCDEFGHIJKLMNOPQRSTUVWX", 1, tag, &ctx), LNK_E_NAME);
  EXPECT_STREQ(ctx.arg1, "ABCDEFGHIJKLMNOPQRSTUVWX");
  EXPECT_EQ(link_tag_name("ABCDEFGHIJKLMNOPQRSTUVWX", 2, tag, &ctx), 0);
}

TEST_F(LinkFx, SingleTagsAddOneRowAndRefreshIt) {
  open();
  EXPECT_EQ(link_single(0, 1, &g_ctx), 0);
  EXPECT_EQ(rows(), V{"PLC1__Motor|1|1 (COIL)|0|first motor|1"});
  EXPECT_STREQ(g_rows[0].station_name, "plc1");
  EXPECT_STREQ(g_rows[0].domain, "SHARED");
  EXPECT_STREQ(g_rows[0].type, "DIGITAL");
  EXPECT_STREQ(g_rows[0].u.modbus.bitoffset, "1");
  // The same symbol again: the row is there, unchanged, no message.
  EXPECT_EQ(link_single(0, 1, &g_ctx), 2);
  EXPECT_EQ(g_row_count, 1);
  EXPECT_EQ(texts(), V{});
  // A changed address and description are refreshed and told.
  std::strcpy(g_rows[0].address, "9 (COIL)");
  std::strcpy(g_rows[0].description, "old");
  EXPECT_EQ(link_single(0, 1, &g_ctx), 2);
  EXPECT_EQ(rows(), V{"PLC1__Motor|1|1 (COIL)|0|first motor|1"});
  EXPECT_EQ(texts(), (V{"The address of tag PLC1__Motor has been updated.",
                        "Tag PLC1__Motor : The NORVISK description has been updated with the comment of the imported "
                        "symbol."}));
  EXPECT_EQ(link_single(99, 1, &g_ctx), SYM_E_NOELEMENT);
}

TEST_F(LinkFx, InModeTwoTheSameSymbolOfTwoStationsGivesTwoRows) {
  open();
  EXPECT_EQ(link_single(0, 2, &g_ctx), 0);
  station("plc2");
  EXPECT_EQ(link_single(0, 2, &g_ctx), 0);
  EXPECT_EQ(link_single(0, 2, &g_ctx), 2);
  EXPECT_EQ(rows(), (V{"Motor|1|1 (COIL)|0|first motor|1", "Motor|2|1 (COIL)|0|first motor|1"}));
}

TEST_F(LinkFx, ArrayElementsAdvanceByTheirTypesStep) {
  open();
  int created = -1;
  EXPECT_EQ(link_array(1, 1, 2, 4, 10, &created, &g_ctx), 0);
  EXPECT_EQ(created, 3);
  EXPECT_EQ(link_array(2, 1, 2, 4, 10, &created, &g_ctx), 0);  // FLOAT
  EXPECT_EQ(rows(), (V{"PLC1__A[02]|1|1 (HREG)|10||1", "PLC1__A[03]|1|2 (HREG)|10||1", "PLC1__A[04]|1|3 (HREG)|10||1",
                       "PLC1__R[02]|1|10 (HREG)|10|ratio|1", "PLC1__R[03]|1|12 (HREG)|10|ratio|1",
                       "PLC1__R[04]|1|14 (HREG)|10|ratio|1"}));
  // More elements of the same array, a larger size for all of them.
  EXPECT_EQ(link_array(1, 1, 4, 5, 12, &created, &g_ctx), 0);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(rows()[0], "PLC1__A[02]|1|1 (HREG)|12||1");
  EXPECT_EQ(rows().back(), "PLC1__A[05]|1|2 (HREG)|12||1");
  EXPECT_EQ(texts(), V{"The address of tag PLC1__A[4] has been updated."});
  int is_new = 0, size = 0;
  EXPECT_EQ(link_array_state(1, 1, &is_new, &size, &g_ctx), 2);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(link_array_state(3, 1, &is_new, &size, &g_ctx), 3);
  EXPECT_EQ(link_single(0, 1, &g_ctx), 0);
  EXPECT_EQ(link_array_state(0, 1, &is_new, &size, &g_ctx), 1);
  EXPECT_EQ(link_single(1, 1, &g_ctx), LNK_E_ARRAY);  // the table holds the array PLC1__A
}

// A row of another tag that only begins with the name (PumpSpeed beside Pump) is neither an
// element of an array Pump nor the single tag Pump: Pump is made an array beside it.
TEST_F(LinkFx, AnArrayBesideATagThatBeginsWithItsName) {
  open("", "", "4,PumpSpeed,INT,400001,,speed\n4,Pump,INT,400010,,pump\n");
  int created = -1;
  ASSERT_EQ(link_single(0, 1, &g_ctx), 0);
  int is_new = 0, size = -1;
  EXPECT_EQ(link_array_state(1, 1, &is_new, &size, &g_ctx), 3);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(link_array(1, 1, 0, 1, 2, &created, &g_ctx), 0);
  EXPECT_EQ(created, 2);
  EXPECT_EQ(rows(), (V{"PLC1__PumpSpeed|1|1 (HREG)|0|speed|1", "PLC1__Pump[0]|1|10 (HREG)|2|pump|1",
                       "PLC1__Pump[1]|1|11 (HREG)|2|pump|1"}));
  // Now each is what its own rows say: the array of size 2, the single tag.
  EXPECT_EQ(link_array_state(1, 1, &is_new, &size, &g_ctx), 2);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(link_array_state(0, 1, &is_new, &size, &g_ctx), 1);
  EXPECT_EQ(texts(), V{});
}

TEST_F(LinkFx, ChecksRefuseBeforeAnyRowIsTouched) {
  open("", "tag PLC1__B domain=SHARED dimension=8 type=ANALOG\n"
           "tag PLC1__Level domain=OTHER type=ANALOG\n"
           "tag PLC1__R domain=SHARED type=ANALOG\n"
           "tag PLC1__A domain=SHARED dimension=2,3 type=ANALOG\n");
  int created = -1;
  struct {
    int symbol, from, to, size, result;
    const char* arg1;
  } cases[] = {
      {3, 0, 2, 4, LNK_E_SIZE, "PLC1__B"},  {4, 0, 1, 4, LNK_E_DOMAIN, "PLC1__Level"},
      {2, 0, 1, 4, LNK_E_TYPE, "PLC1__R"},  {1, 0, 1, 4, LNK_E_MULTIDIM, "PLC1__A"},
      {0, 0, 5, 5, LNK_E_RANGE, ""},        {0, 3, 2, 5, LNK_E_RANGE, ""},
      {0, -1, 2, 5, LNK_E_RANGE, ""},       {0, 0, 2, 65535, LNK_E_MAXSIZE, "DIGITAL"},
      {99, 0, 1, 4, SYM_E_NOELEMENT, ""},
  };
  for (auto& c : cases) {
    g_ctx.arg1[0] = '\0';
    EXPECT_EQ(link_array(c.symbol, 1, c.from, c.to, c.size, &created, &g_ctx), c.result) << c.symbol << " " << c.from;
    EXPECT_STREQ(g_ctx.arg1, c.arg1);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(g_row_count, 0);
  }
  EXPECT_EQ(link_single(3, 1, &g_ctx), LNK_E_ARRAY);
  EXPECT_EQ(link_single(4, 1, &g_ctx), LNK_E_DOMAIN);
  EXPECT_EQ(link_single(2, 1, &g_ctx), LNK_E_TYPE);
  EXPECT_EQ(g_row_count, 0);
  int is_new = 0, size = 0;
  EXPECT_EQ(link_array_state(3, 1, &is_new, &size, &g_ctx), 2);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(size, 8);
  // The array of the object database grows; its first element tells the other description.
  EXPECT_EQ(link_array(3, 1, 0, 0, 9, &created, &g_ctx), 0);
  EXPECT_EQ(rows(), V{"PLC1__B[0]|1|20 (HREG)|9|bee|1"});
  EXPECT_EQ(texts(), V{"Tag PLC1__B[0] : The NORVISK description has been updated with the comment of the imported "
                       "symbol."});
  // A table array whose highest element is [7] cannot shrink to 6 or 7.
  EXPECT_EQ(link_array(1 + 0, 1, 7, 7, 8, &created, &g_ctx), LNK_E_MULTIDIM);
  EXPECT_EQ(link_array(0, 1, 7, 7, 8, &created, &g_ctx), 0);
  for (int size : {6, 7}) {
    EXPECT_EQ(link_array(0, 1, 0, 1, size, &created, &g_ctx), LNK_E_INDEX);
    EXPECT_STREQ(g_ctx.arg2, "7");
  }
  EXPECT_EQ(rows().back(), "PLC1__Motor[7]|1|1 (COIL)|8|first motor|1");
}

TEST_F(LinkFx, AFullTableRefusesTheNextRowAndKeepsWhatWasDone) {
  open();
  fill_to(1300);
  EXPECT_EQ(link_single(0, 1, &g_ctx), LNK_E_FULL);
  EXPECT_STREQ(g_ctx.arg1, "T1");
  EXPECT_STREQ(g_ctx.arg2, "PLC1__Motor");
  g_row_count = 1298;
  int created = 0;
  EXPECT_EQ(link_array(1, 1, 0, 4, 10, &created, &g_ctx), LNK_E_FULL_ARRAY);
  EXPECT_EQ(created, 2);
  EXPECT_STREQ(g_ctx.arg2, "PLC1__A[02]");
  EXPECT_EQ(g_row_count, 1300);
  EXPECT_STREQ(g_rows[1299].tag, "PLC1__A[01]");
}

TEST_F(LinkFx, AnAddressPastTheLastRegisterStopsTheLoopAndKeepsTheElementsMade) {
  open("", "", "4,Top,INT,465534\n");
  int created = 0;
  EXPECT_EQ(link_array(0, 1, 0, 3, 10, &created, &g_ctx), LNK_E_NOADDRESS);
  EXPECT_EQ(created, 2);
  EXPECT_STREQ(g_ctx.arg1, "2");
  EXPECT_STREQ(g_ctx.arg2, "PLC1__Top");
  EXPECT_EQ(rows(), (V{"PLC1__Top[00]|1|65534 (HREG)|10||1", "PLC1__Top[01]|1|65535 (HREG)|10||1"}));
  // The last element needs no next address.
  EXPECT_EQ(link_array(0, 1, 1, 1, 10, &created, &g_ctx), 0);
}

TEST_F(LinkFx, InModeTwoEachStationHasItsElementsOfTheArray) {
  open();
  int created = 0;
  EXPECT_EQ(link_array(1, 2, 0, 1, 2, &created, &g_ctx), 0);
  station("plc2");
  EXPECT_EQ(link_array(1, 2, 0, 1, 2, &created, &g_ctx), 0);
  EXPECT_EQ(created, 2);
  EXPECT_EQ(rows(), (V{"A[0]|1|1 (HREG)|2||1", "A[1]|1|2 (HREG)|2||1", "A[0]|2|1 (HREG)|2||1", "A[1]|2|2 (HREG)|2||1"}));
  EXPECT_EQ(texts(), V{});
}

}  // namespace

}  // namespace link_test
