// The before and after lists of the row table and the validation that applies their difference
// to the configuration.
#include "chg_apply.h"
#include "link_fixture.h"

namespace snapshot_test {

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

// Another program writing to the configuration database holds it: validation says that it is busy,
// writes nothing and keeps the rows and both lists, so that the same validation succeeds once the
// database is free.
TEST_F(LinkFx, ABusyDatabaseKeepsTheLinksForAnotherValidation) {
  setenv("KVCFG_BUSY_MS", "50", 1);  // the wait for the other writer, short for the test
  open(kOldRow, kOldTag);
  unsetenv("KVCFG_BUSY_MS");
  ASSERT_EQ(link_snapshot_table_before(&g_ctx), 0);
  EXPECT_EQ(link_single(0, 1, &g_ctx), 0);
  ASSERT_EQ(link_snapshot_table_after(&g_ctx), 0);
  std::string was = app.dump();
  KVCFG_SESS other = 0;
  ASSERT_EQ(kvCfgSess_open(nullptr, app.path(), &other), 0);
  ASSERT_EQ(kvCfgSess_begin(other), 0);
  EXPECT_EQ(link_validate(&g_ctx), LNK_BUSY);
  // The configuration library's own box, then the application's.
  EXPECT_EQ(texts(), (V{"configuration database busy: BEGIN IMMEDIATE: database is locked",
                        "The configuration database is busy: another program is writing to it. Nothing has been "
                        "changed; validate again when it has finished."}));
  EXPECT_NE(g_chg_before, nullptr);
  EXPECT_NE(g_chg_after, nullptr);
  EXPECT_EQ(rows(), (V{"OLD|1|5 (HREG)|0||0", "PLC1__Motor|1|1 (COIL)|0|first motor|1"}));
  kvCfgSess_rollback(other);
  kvCfgSess_close(&other);
  EXPECT_EQ(app.dump(), was);
  EXPECT_EQ(link_validate(&g_ctx), 0);
  EXPECT_NE(app.dump().find("TAG=PLC1__Motor"), std::string::npos) << app.dump();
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

TEST_F(LinkFx, AnAfterListLostForMemoryTakesTheBeforeListWithIt) {
  open(kOldRow, kOldTag);
  ASSERT_EQ(link_snapshot_table_before(&g_ctx), 0);
  ASSERT_NE(g_chg_before, nullptr);
  chg_fail_alloc_at(2);  // the list is made, its first entry is not
  EXPECT_EQ(link_snapshot_table_after(&g_ctx), LNK_E_AFTER);
  chg_fail_alloc_at(0);
  EXPECT_EQ(g_chg_before, nullptr);
  EXPECT_EQ(g_chg_after, nullptr);
  // A table loaded again starts over.
  ASSERT_EQ(link_snapshot_table_before(&g_ctx), 0);
  ASSERT_EQ(link_snapshot_table_after(&g_ctx), 0);
  EXPECT_EQ(link_validate(&g_ctx), 0);
}

// Each station type with its reader: a single tag and two array elements validated.
struct TYPE_CASE {
  int type;
  const char* file;
  const char* symbols;
  const char* dump;
};

// Printed as its station type, so that the test's name is the same in every run.
void PrintTo(const TYPE_CASE& c, std::ostream* os) { *os << "station type " << c.type; }

const TYPE_CASE kTypeCases[] = {
    {0, "plc1.SCZ", "W100 = LEVEL -- tank level\nDW10 = TOTAL\n+ F\n",
     "  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1\n"
     "    row QN__INFO DOMAIN=SHARED SEQ=0 XPROSTA=plc1 STATION=1 TAG=PLC1__LEVEL ADDRESS=W100\n"
     "    row QN__INFO DOMAIN=SHARED SEQ=1 XPROSTA=plc1 STATION=1 TAG=PLC1__TOTAL[0] ADDRESS=FDW10\n"
     "    row QN__INFO DOMAIN=SHARED SEQ=2 XPROSTA=plc1 STATION=1 TAG=PLC1__TOTAL[1] ADDRESS=FDW12\nend\n"
     "tag PLC1__LEVEL domain=SHARED type=ANALOG description=\" tank level\"\n"
     "tag PLC1__TOTAL domain=SHARED dimension=2 type=FLOAT\n"},
    {1, "plc1.FEF",
     "[HEADER]\r\nVERSION = 2\r\n[APPLICATION]\r\nNAME = 'LINE1'\r\n[DATA_UNIT]\r\nDA_TYPE = 3\r\n"
     "LOCATION = 'PLC1'\r\nNAME = 'GLOBALS'\r\nBODY = VAR_GLOBAL\r\n  Level AT %MW100 : WORD;\r\n"
     "  Count AT %MW110 : WORD;\r\nEND_VAR\r\n",
     "  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1\n"
     "    row QN__INFO DOMAIN=SHARED SEQ=0 XPROSTA=plc1 STATION=1 TAG=PLC1__Count ADDRESS=%MW110\n"
     "    row QN__INFO DOMAIN=SHARED SEQ=1 XPROSTA=plc1 STATION=1 TAG=PLC1__Level[0] ADDRESS=%MW100\n"
     "    row QN__INFO DOMAIN=SHARED SEQ=2 XPROSTA=plc1 STATION=1 TAG=PLC1__Level[1] ADDRESS=%MW101\nend\n"
     "tag PLC1__Count domain=SHARED type=ANALOG\n"
     "tag PLC1__Level domain=SHARED dimension=2 type=ANALOG\n"},
    {3, "plc1.txt", "4,Level,INT,400030,,level\n4,Total,REAL,400010\n",
     "  row MODP_HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1\n"
     "    row MODP_INFO DOMAIN=SHARED SEQ=0 TAG=PLC1__Level STATION=1 ADDRESS=30 BIT=1 DATATYPE=HREG\n"
     "    row MODP_INFO DOMAIN=SHARED SEQ=1 TAG=PLC1__Total[0] STATION=1 ADDRESS=10 BIT=1 DATATYPE=HREG\n"
     "    row MODP_INFO DOMAIN=SHARED SEQ=2 TAG=PLC1__Total[1] STATION=1 ADDRESS=12 BIT=1 DATATYPE=HREG\nend\n"
     "tag PLC1__Level domain=SHARED type=ANALOG description=level\n"
     "tag PLC1__Total domain=SHARED dimension=2 type=FLOAT\n"},
};

struct TypeFx : LinkFx, ::testing::WithParamInterface<TYPE_CASE> {};

TEST_P(TypeFx, EveryStationTypeWithItsReader) {
  const TYPE_CASE& c = GetParam();
  type = c.type;
  file = c.file;
  open("", "", c.symbols);
  ASSERT_EQ(link_snapshot_table_before(&g_ctx), 0);
  EXPECT_EQ(link_single(0, 1, &g_ctx), 0);
  int created = 0;
  EXPECT_EQ(link_array(1, 1, 0, 1, 2, &created, &g_ctx), 0);
  ASSERT_EQ(link_snapshot_table_after(&g_ctx), 0);
  EXPECT_EQ(link_validate(&g_ctx), 0);
  std::string d = app.dump();
  size_t p = d.find("  row ");
  EXPECT_EQ(p == std::string::npos ? d : d.substr(p), c.dump);
  EXPECT_EQ(texts(), V{});
}

INSTANTIATE_TEST_SUITE_P(Types, TypeFx, ::testing::ValuesIn(kTypeCases));

}  // namespace

}  // namespace snapshot_test
