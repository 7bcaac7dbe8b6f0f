// The before and after lists of the row table and the validation that applies their difference
// to the configuration.
#include "chg_apply.h"
#include "link_fixture.h"

using namespace lktest;
using V = std::vector<std::string>;

namespace {

const char* kOldRow = "    row MBUS_INFO SEQ=1 TAG=OLD STATION=1 ADDRESS=5 DATATYPE=HREG\n";
const char* kOldTag = "tag OLD domain=SHARED type=ANALOG\n";

// The dump from the first row or tag line on (the schema is the test's own).
std::string rows_and_tags(const std::string& dump) {
  size_t p = dump.find("  row MBUS_HDR");
  return p == std::string::npos ? dump : dump.substr(p);
}

TEST_F(LinkFx, ValidateWritesTheDifferenceOfTheTwoLists) {
  open(kOldRow, kOldTag);
  ASSERT_EQ(g_row_count, 1);
  ASSERT_EQ(link_snapshot_table_before(&g_ctx), 0);
  ASSERT_NE(g_chg_before, nullptr);
  EXPECT_EQ(chg_list_count(g_chg_before), 1);
  EXPECT_EQ(link_single(0, 1, &g_ctx), 0);
  int created = 0;
  EXPECT_EQ(link_array(2, 1, 0, 1, 2, &created, &g_ctx), 0);
  ASSERT_EQ(drv_remove_row(0, &g_ctx), 0);
  ASSERT_EQ(link_snapshot_table_after(&g_ctx), 0);
  EXPECT_EQ(chg_list_count(g_chg_after), 3);
  // The register kind of the address is what DATATYPE holds.
  EXPECT_STREQ(g_rows[0].u.modbus.datatype, "COIL");
  EXPECT_EQ(link_validate(&g_ctx), 0);
  EXPECT_EQ(g_chg_before, nullptr);
  EXPECT_EQ(g_chg_after, nullptr);
  // The removed row and its tag are gone; the new rows come with their SHARED tags.
  EXPECT_EQ(rows_and_tags(app.dump()),
            "  row MBUS_HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1\n"
            "    row MBUS_INFO DOMAIN=SHARED SEQ=0 TAG=PLC1__Motor STATION=1 ADDRESS=1 BITOFFSET=1 DATATYPE=COIL\n"
            "    row MBUS_INFO DOMAIN=SHARED SEQ=1 TAG=PLC1__R[0] STATION=1 ADDRESS=10 BITOFFSET=1 DATATYPE=HREG\n"
            "    row MBUS_INFO DOMAIN=SHARED SEQ=2 TAG=PLC1__R[1] STATION=1 ADDRESS=12 BITOFFSET=1 DATATYPE=HREG\n"
            "end\n"
            "tag PLC1__Motor domain=SHARED type=DIGITAL description=\"first motor\"\n"
            "tag PLC1__R domain=SHARED dimension=2 type=FLOAT description=ratio\n");
  // The table as loaded again is the new before list: nothing more to write.
  ASSERT_EQ(drv_load_table(&g_ctx), 0);
  EXPECT_EQ(g_row_count, 3);
  ASSERT_EQ(link_snapshot_table_before(&g_ctx), 0);
  ASSERT_EQ(link_snapshot_table_after(&g_ctx), 0);
  std::string was = app.dump();
  EXPECT_EQ(link_validate(&g_ctx), 0);
  EXPECT_EQ(app.dump(), was);
}

TEST_F(LinkFx, WithoutABeforeListValidationChangesNothing) {
  open(kOldRow, kOldTag);
  std::string was = app.dump();
  chg_fail_alloc_at(1);
  EXPECT_EQ(link_snapshot_table_before(&g_ctx), LNK_E_BEFORE);
  chg_fail_alloc_at(0);
  EXPECT_EQ(g_chg_before, nullptr);
  EXPECT_EQ(link_single(0, 1, &g_ctx), 0);
  ASSERT_EQ(link_snapshot_table_after(&g_ctx), 0);
  EXPECT_EQ(link_validate(&g_ctx), LNK_E_UPDATE);
  EXPECT_EQ(app.dump(), was);
  // Never every row taken for new: the application refuses to compare.
  EXPECT_EQ(texts(), V{"The changes cannot be worked out: the lists of rows to compare are missing."});
  chg_free_lists();
  EXPECT_EQ(g_chg_after, nullptr);
}

}  // namespace
