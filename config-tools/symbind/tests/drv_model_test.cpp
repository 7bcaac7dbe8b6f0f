// Tests of the driver-table model: tables, ports, stations and the rows of a communication table
// read from configurations made with cnftool.
#include <cstring>
#include <sstream>

#include "cnf_access.h"
#include "drv_model.h"
#include "kvmsg.h"
#include "kvui_res.h"
#include "sym_fixture.h"

namespace drv_model_test {

using namespace symtest;

namespace {

// Runs the driver-table model on small configurations: drv_open picks the AC for a station type,
// drv_load_table fills g_rows, and the display functions map positions on screen to those rows
// through the type filter. Stations are loaded separately for the chosen port. The model works on
// the globals g_ctx, g_rows and g_stations, so SetUp clears the context and TearDown frees what a
// test loaded. Errors come back as a number, with the names for the message in arg1 and arg2.
struct DrvModel : ::testing::Test {
  Kvapp app;
  void SetUp() override {
    use_recording_ui();
    // Clears handles, filter and message arguments of the previous test before the path and the
    // filter are set.
    std::memset(&g_ctx, 0, sizeof g_ctx);
    std::strcpy(g_ctx.kvapp, app.path());
    std::strcpy(g_ctx.table_filter, "ALL");
  }
  void TearDown() override {
    drv_close(&g_ctx);
    drv_free_rows();
    drv_free_stations();
  }
  // Loads the text, opens station type `type` and chooses table `table`.
  void open(const std::string& text, unsigned type, const char* table = "T1") {
    app.load(text);
    g_ctx.station_type = static_cast<uint16_t>(type);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without an
    // open AC.
    ASSERT_EQ(drv_open(&g_ctx, "SHARED"), 0);
    std::strcpy(g_ctx.table, table);
  }
};

// Completes the schema text, which leaves its ac block open. The given rows follow T1 directly
// because a nested row belongs to the header row above it. Port 2 has no station, and port 3 has
// one with a name of 32 characters, for the failure cases of station_load.
std::string pelk(const std::string& rows, const std::string& tags) {
  return std::string(kPelkSchema) +
         "  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1\n" + rows +
         "  row QN__HDR DOMAIN=SHARED SEQ=2 TABLE_NAME=EMPTY\n"
         "  row QN__PHDR DOMAIN=SHARED SEQ=1 LOGIC_PORT=1\n"
         "    row QN__STA NAMSTA=PRESS1 LOGSTA=3\n"
         "    row QN__STA NAMSTA=PRESS2 LOGSTA=4\n"
         "  row QN__PHDR DOMAIN=SHARED SEQ=2 LOGIC_PORT=2\n"
         "  row QN__PHDR DOMAIN=SHARED SEQ=3 LOGIC_PORT=3\n"
         "    row QN__STA NAMSTA=" + std::string(32, 'N') + " LOGSTA=5\n"
         "end\n" + tags;
}

// MOTOR has a dimension in two parts and RUN has none, to cover both readings of that attribute.
// LEVEL has no description, which leaves an empty column in the row text.
const char* kTags =
    "tag MOTOR domain=SHARED dimension=10,5 type=ANALOG description=\"motor speed\"\n"
    "tag COUNT domain=SHARED type=LONGANA\n"
    "tag LEVEL domain=SHARED type=ANALOG\n"
    "tag RUN domain=SHARED type=DIGITAL\n";

TEST_F(DrvModel, RowsAreReadInSequenceOrderWithTheirTags) {
  open(pelk("    row QN__INFO SEQ=30 TAG=RUN ADDRESS=M1.0 XPROSTA=PRESS1 STATION=3\n"
            "    row QN__INFO SEQ=10 TAG=MOTOR[3] ADDRESS=DB10.6 XPROSTA=PRESS1 STATION=3 PARM0=1a2B PARM7=FFFF\n"
            "    row QN__INFO SEQ=20 TAG=COUNT ADDRESS=DB10.8 STATION=4\n"
            "    row QN__INFO SEQ=40 TAG=LEVEL ADDRESS=DB11.0 STATION=4\n",
            kTags),
       0);
  // The rows stand in the text as 30, 10, 20, 40, so g_rows holds MOTOR[3], COUNT, RUN and LEVEL
  // only if they are sorted by SEQ.
  ASSERT_EQ(drv_load_table(&g_ctx), 0);
  ASSERT_EQ(g_row_count, 4);
  const DRIVER_ROW& m = g_rows[0];  // MOTOR[3] looks up MOTOR
  EXPECT_STREQ(m.tag, "MOTOR[3]");
  EXPECT_STREQ(m.type, "ANALOG");
  EXPECT_STREQ(m.domain, "SHARED");
  EXPECT_STREQ(m.description, "motor speed");
  EXPECT_EQ(m.dimension, 10);  // of "10,5"
  // The parameters are hexadecimal and may mix upper and lower case; 1a2B is 6699.
  EXPECT_EQ(m.u.parm[0], 0x1a2b);
  EXPECT_EQ(m.u.parm[7], 0xffff);
  EXPECT_EQ(m.seqno, 10u);
  EXPECT_EQ(m.is_new, 0);
  EXPECT_STREQ(g_rows[1].tag, "COUNT");
  EXPECT_STREQ(g_rows[2].tag, "RUN");
  EXPECT_EQ(g_rows[2].dimension, 0);

  // The type filter: ANALOG passes ANALOG rows, not LONGANA ones.
  struct Case {
    const char* filter;
    int count;
    std::vector<int> index;
  } cases[] = {{"ALL", 4, {0, 1, 2, 3, -1}}, {"ANALOG", 2, {0, 3, -1}}, {"LONGANA", 1, {1, -1}},
               {"FLOAT", 0, {-1}}};
  for (const Case& c : cases) {
    std::strcpy(g_ctx.table_filter, c.filter);
    EXPECT_EQ(drv_count_displayed(&g_ctx), c.count) << c.filter;
    // The trailing -1 in each list asks for one position past the last displayed row. With ANALOG,
    // position 1 is g_rows[3], because COUNT and RUN are skipped.
    for (size_t n = 0; n < c.index.size(); n++) EXPECT_EQ(drv_row_index(int(n), &g_ctx), c.index[n]) << c.filter;
  }
  // The filter stays on ANALOG down to the end of the test, so the positions below count only
  // MOTOR[3] and LEVEL.
  std::strcpy(g_ctx.table_filter, "ANALOG");
  char line[DRV_LINE_SIZE];
  // The flag puts the address before the tag. Each column, the last one included, ends with a tab.
  ASSERT_EQ(drv_row_text(1, false, line, &g_ctx), 0);
  EXPECT_STREQ(line, "LEVEL\tDB11.0\t\t");
  ASSERT_EQ(drv_row_text(0, true, line, &g_ctx), 0);
  EXPECT_STREQ(line, "DB10.6\tMOTOR[3]\tmotor speed\t");
  ASSERT_EQ(drv_row_caption(0, line, &g_ctx), 0);
  EXPECT_STREQ(line, "MOTOR[3] / DB10.6");
  // Four rows are loaded but only two pass the filter, so position 2 has no row.
  EXPECT_EQ(drv_row_text(2, false, line, &g_ctx), DRV_E_NOROW);

  // Removing the last displayed row moves nothing; removing the first moves the rest down.
  EXPECT_EQ(drv_remove_row(1, &g_ctx), 0);
  EXPECT_EQ(g_row_count, 3);
  EXPECT_STREQ(g_rows[2].tag, "RUN");
  // MOTOR[3] leaves slot 0, COUNT and RUN move to slots 0 and 1, and the freed slot 2 is cleared.
  // The reference m now sees COUNT.
  EXPECT_EQ(drv_remove_row(0, &g_ctx), 0);
  EXPECT_EQ(g_row_count, 2);
  EXPECT_STREQ(g_rows[0].tag, "COUNT");
  EXPECT_EQ(g_rows[2].tag[0], '\0');
  // COUNT and RUN are still loaded, but neither passes the filter.
  EXPECT_EQ(drv_remove_row(0, &g_ctx), DRV_E_NOROW);
}

TEST_F(DrvModel, EmptyTablesMissingTagsAndOverLongValues) {
  // Loading stops at the first bad row and the count tells how many rows came before it: RUN stays
  // loaded when GHOST[2] has no tag. A value that is too long is refused, not cut, and the message
  // names the tag and the field.
  struct Case {
    const char* name;
    std::string rows;
    int result;
    int count;
    const char* arg1;
    const char* arg2;
  } cases[] = {
      {"empty table", "", 0, 0, "", ""},
      {"tag not in the object database", "    row QN__INFO SEQ=1 TAG=RUN\n    row QN__INFO SEQ=2 TAG=GHOST[2]\n",
       DRV_E_NOTAG, 1, "GHOST[2]", ""},
      {"tag of 49 characters", "    row QN__INFO TAG=" + std::string(49, 'T') + "\n", DRV_E_TOOLONG, 0,
       "", "TAG"},
      {"station name of 32", "    row QN__INFO TAG=RUN XPROSTA=" + std::string(32, 'S') + "\n", DRV_E_TOOLONG,
       0, "RUN", "XPROSTA"},
      {"station name of 31 fits", "    row QN__INFO TAG=RUN XPROSTA=" + std::string(31, 'S') + "\n", 0, 1, "",
       ""},
      {"station name of 300", "    row QN__INFO TAG=RUN XPROSTA=" + std::string(300, 'S') + "\n",
       DRV_E_TOOLONG, 0, "RUN", "XPROSTA"},
      {"five hex digits", "    row QN__INFO TAG=RUN PARM3=12345\n", DRV_E_TOOLONG, 0, "RUN", "PARM3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kvapp fresh;
    std::strcpy(g_ctx.kvapp, fresh.path());
    fresh.load(pelk(c.rows, kTags));
    g_ctx.station_type = 1;
    ASSERT_EQ(drv_open(&g_ctx, "SHARED"), 0);
    std::strcpy(g_ctx.table, "T1");
    // Emptied for each case, so that names left by the previous one cannot satisfy the checks.
    g_ctx.arg1[0] = g_ctx.arg2[0] = '\0';
    EXPECT_EQ(drv_load_table(&g_ctx), c.result);
    EXPECT_EQ(g_row_count, c.count);
    if (c.arg1[0]) {
      EXPECT_STREQ(g_ctx.arg1, c.arg1);
    }
    if (c.arg2[0]) {
      EXPECT_STREQ(g_ctx.arg2, c.arg2);
    }
    // Here the tag itself is too long, and the message still gets all 49 characters of it.
    if (c.result == DRV_E_TOOLONG && c.arg1[0] == '\0') {
      EXPECT_EQ(std::strlen(g_ctx.arg1), 49u);
    }
    // Closed before fresh goes out of scope at the end of the pass.
    drv_close(&g_ctx);
  }
  // The path was copied from a configuration that no longer exists, so the context is pointed back
  // at the fixture's own.
  std::strcpy(g_ctx.kvapp, app.path());
}

TEST_F(DrvModel, AtMost1300RowsAreShown) {
  for (int rows : {1300, 1301}) {
    SCOPED_TRACE(rows);
    Kvapp fresh;
    std::ostringstream text;
    // SEQ runs against the order of the text. With 1301 rows MOTOR[0] gets 1301 and MOTOR[1] gets
    // 1300, so the row left out is the first one written, not the last.
    for (int i = 0; i < rows; i++)
      text << "    row QN__INFO SEQ=" << (rows - i) << " TAG=MOTOR[" << i << "] ADDRESS=DB1." << i << "\n";
    fresh.load(pelk(text.str(), "tag MOTOR domain=SHARED dimension=2000 type=ANALOG\n"));
    std::strcpy(g_ctx.kvapp, fresh.path());
    g_ctx.station_type = 0;
    ASSERT_EQ(drv_open(&g_ctx, "SHARED"), 0);
    std::strcpy(g_ctx.table, "T1");
    // The 1301st row gives an error, but the first 1300 stay loaded and can be shown.
    EXPECT_EQ(drv_load_table(&g_ctx), rows == 1300 ? 0 : DRV_E_FULL);
    EXPECT_EQ(g_row_count, 1300);
    if (rows == 1301) {
      EXPECT_STREQ(g_ctx.arg1, "T1");
      EXPECT_EQ(g_rows[0].seqno, 1u);  // the first 1300 in sequence order
      EXPECT_EQ(g_rows[1299].seqno, 1300u);
      EXPECT_STREQ(g_rows[1299].tag, "MOTOR[1]");
    }
    // The slot after the last row must exist and have an empty tag even when the table is full.
    EXPECT_EQ(g_rows[1300].tag[0], '\0');
    drv_close(&g_ctx);
  }
}

TEST_F(DrvModel, ModbusAddressesShowTheirRegisterKind) {
  app.load(R"(ac EDI mbus.ac
  cdb MBUS_HDR
    field DOMAIN 8 domain
    field TABLE_NAME 16
  end
  cdb MBUS_INFO related MBUS_HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field TAG 48
    field ADDRESS 18
    field STATION 3
    field BITOFFSET 2
    field DATATYPE 40
  end
  row MBUS_HDR DOMAIN=SHARED TABLE_NAME=T1
    row MBUS_INFO TAG=LEVEL ADDRESS=17 STATION=1 DATATYPE=HREG
    row MBUS_INFO TAG=RUN ADDRESS=00042x STATION=1 BITOFFSET=3 DATATYPE=COIL
end
tag LEVEL domain=SHARED type=ANALOG
tag RUN domain=SHARED type=DIGITAL
)");
  // Type 2 works on mbus.ac, whose rows carry a register kind and a bit offset in place of the
  // PARM fields.
  g_ctx.station_type = 2;
  ASSERT_EQ(drv_open(&g_ctx, "SHARED"), 0);
  std::strcpy(g_ctx.table, "T1");
  ASSERT_EQ(drv_load_table(&g_ctx), 0);
  ASSERT_EQ(g_row_count, 2);
  EXPECT_STREQ(g_rows[0].address, "17 (HREG)");
  EXPECT_STREQ(g_rows[0].u.modbus.datatype, "HREG");
  // The address is read as a number: leading zeros and the trailing x of 00042x are dropped before
  // the kind is added.
  EXPECT_STREQ(g_rows[1].address, "42 (COIL)");
  EXPECT_STREQ(g_rows[1].u.modbus.bitoffset, "3");
  char out[19];
  // The joined text would need more than the 19 bytes of out. The call fails and leaves an empty
  // string, not a shortened address.
  EXPECT_EQ(modbus_address_text(out, sizeof out, "400001", "ABCDEFGHIJ"), -1);  // 18 characters do not fit
  EXPECT_STREQ(out, "");
}

TEST_F(DrvModel, TablesPortsAndStations) {
  open(pelk("", kTags), 0);
  EXPECT_EQ(drv_list_tables(&g_ctx), 0);
  EXPECT_EQ(rec().tables, (std::vector<std::string>{"T1", "EMPTY"}));
  EXPECT_EQ(drv_list_ports(&g_ctx), 0);
  EXPECT_EQ(rec().ports, (std::vector<std::string>{"1", "2", "3"}));

  std::strcpy(g_ctx.port, "1");
  ASSERT_EQ(station_load(&g_ctx), 0);
  ASSERT_EQ(g_station_count, 2);
  char logical[4] = "", name[32] = "";
  // Station names are matched with regard to case, and the output may be null, as the next lookup
  // shows.
  EXPECT_EQ(station_logical("PRESS2", logical), 1);
  EXPECT_STREQ(logical, "4");
  EXPECT_EQ(station_logical("press2", nullptr), 0);
  EXPECT_EQ(station_name(0, name), 1);
  EXPECT_STREQ(name, "PRESS1");
  // Indexes start at 0, so with two stations index 2 is already outside.
  EXPECT_EQ(station_name(2, name), 0);

  std::strcpy(g_ctx.port, "2");  // no station: the old list is gone too
  EXPECT_EQ(station_load(&g_ctx), DRV_E_NOSTATION);
  EXPECT_STREQ(g_ctx.arg1, "2");
  EXPECT_EQ(g_station_count, 0);
  EXPECT_EQ(g_stations, nullptr);
  // A port that is not declared is an access error, unlike port 2, which exists but has no
  // stations.
  std::strcpy(g_ctx.port, "9");
  EXPECT_EQ(station_load(&g_ctx), DRV_E_STATIONS);
  std::strcpy(g_ctx.port, "3");  // a station name longer than its slot: no list, not a cut one
  EXPECT_EQ(station_load(&g_ctx), DRV_E_STATIONS);
  EXPECT_EQ(g_station_count, 0);

  // An unknown table is an error, whereas a declared table without rows loads with 0 rows.
  std::strcpy(g_ctx.table, "NOPE");
  EXPECT_EQ(drv_load_table(&g_ctx), DRV_E_ACCESS);
}

TEST_F(DrvModel, NoTableOrPortDeclared) {
  open(std::string(kPelkSchema) + "end\n", 0);
  EXPECT_EQ(drv_list_tables(&g_ctx), DRV_E_NOTABLE);
  EXPECT_EQ(drv_list_ports(&g_ctx), DRV_E_NOPORT);
  // The first AC is closed before the context is used for another station type, since the next
  // open overwrites its handles.
  drv_close(&g_ctx);
  g_ctx.station_type = 2;  // no Modbus AC in this Kvapp: the message names the Kvapp and the AC
  EXPECT_EQ(drv_open(&g_ctx, "SHARED"), DRV_E_OPEN);
  EXPECT_EQ(std::string(g_ctx.arg1), std::string(g_ctx.kvapp));
  EXPECT_EQ(std::string(g_ctx.arg2), "mbus.ac");
  // A failed open can leave its session in the context. It is closed here and the AC handle
  // cleared, so that the next drv_open starts without leftovers.
  if (g_ctx.sess) kvCfgSess_close(&g_ctx.sess);
  g_ctx.ac = 0;
  g_ctx.station_type = 7;
  // This configuration has no mbus.ac, so success shows that the unlisted type 7 is not treated as
  // Modbus but opens the AC of the schema above.
  EXPECT_EQ(drv_open(&g_ctx, "SHARED"), 0);
}

}  // namespace


namespace {

// Every number the model returns has its text in Symbind's table.
TEST(DrvMessages, EveryResultHasItsText) {
  // Set before the load, which finds Symbind's texts through KVHOME. The last argument replaces a
  // value already in the environment, so the test reads the source tree's texts.
  setenv("KVHOME", KV_SOURCE_DIR "/kvhome", 1);
  KVUI_RES* res = kvui_res_load("symbind");
  ASSERT_NE(res, nullptr);
  for (int id : {DRV_E_STATIONS, DRV_E_NOTABLE, DRV_E_NOMEM, DRV_E_ACCESS, DRV_E_FULL, DRV_E_NOTAG, DRV_E_NOPORT,
                 DRV_E_NOROW, DRV_E_NOSTATION, DRV_E_TOOLONG, DRV_E_OPEN})
    EXPECT_NE(kvui_res_string(res, id), nullptr) << id;
  // The arguments stand in the order in which the model fills arg1 and arg2, the tag first and
  // then the field. Swapping them in the text or in the model would name the wrong thing.
  EXPECT_EQ(msg_format(kvui_res_string(res, DRV_E_TOOLONG), {"MOTOR[1]", "XPROSTA"}),
            "Tag MOTOR[1]: the value of field XPROSTA is longer than Symbind can hold. The table is not loaded.");
  kvui_res_free(res);
}

}  // namespace

}  // namespace drv_model_test
