// link_fixture.h: what the link-logic tests share: a Kvapp with a Modbus communication table made
// by cnftool, the WERN symbols of station plc1 in a symbol directory, the stations of the port,
// the process-wide context opened on them and the headless driver recording the message boxes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvui_headless.h"
#include "link_logic.h"
#include "reader_fixture.h"
#include "sym_app.h"
#include "sym_lookup.h"

namespace lktest {

// Field order of the table rows is that of the change entries: tag, station, offset, bit, kind.
inline const char* kModbus = R"(ac EDI mbus.ac
  cdb MBUS_HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb MBUS_INFO related MBUS_HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TAG 48
    field STATION 3
    field ADDRESS 18
    field BITOFFSET 2
    field DATATYPE 40
  end
  row MBUS_HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1
)";

// The Pelk table (types 0 and 1) in the order of its change entries: station name, station, tag,
// address, then the parameters.
inline const char* kPelk = R"(ac QNDBASE qn__.ac
  cdb QN__HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb QN__INFO related QN__HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field XPROSTA 31
    field STATION 3
    field TAG 48
    field ADDRESS 18
    field PARM0 4
  end
  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1
)";

inline const char* kModbusPlus = R"(ac EDI modp.ac
  cdb MODP_HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb MODP_INFO related MODP_HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TAG 48
    field STATION 3
    field ADDRESS 18
    field BIT 3
    field DATATYPE 7
    field DESC 21
  end
  row MODP_HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1
)";

inline const char* kSymbols =
    "1,Motor,BOOL,000001,,first motor\n"  // 0
    "4,A,INT,400001\n"                    // 1
    "4,R,REAL,400010,,ratio\n"            // 2
    "4,B,INT,400020,,bee\n"               // 3
    "4,Level,INT,400030,,level\n";        // 4

struct LinkFx : ::testing::Test {
  symtest::Kvapp app;
  rdtest::SymDir syms;
  KvuiHeadless ui;
  int type = 2;                   // the station type
  std::string file = "plc1.txt";  // the symbol file of station plc1

  // The Kvapp of kModbus + `rows`, `tags`, the station plc1 chosen, its table loaded.
  void open(const std::string& rows = "", const std::string& tags = "", const char* symbols = kSymbols) {
    const char* schema = type < 2 ? kPelk : type == 2 ? kModbus : kModbusPlus;
    app.load(std::string(schema) + rows + "end\n" + tags);
    syms.put(file, symbols);
    syms.put("plc2" + file.substr(4), symbols);
    g_ctx = STATION_CONTEXT{};
    g_ctx.station_type = static_cast<uint16_t>(type);
    std::strcpy(g_ctx.kvapp, app.path());
    ASSERT_EQ(drv_open(&g_ctx, "SHARED"), 0);
    std::strcpy(g_ctx.table, "T1");
    std::strcpy(g_ctx.symbol_filter, "ALL");
    std::strcpy(g_ctx.table_filter, g_all_text);
    app_install_ui();
    ASSERT_EQ(drv_load_table(&g_ctx), 0);
    drv_free_stations();
    g_stations = static_cast<STATION_ENTRY*>(std::calloc(2, sizeof(STATION_ENTRY)));
    std::strcpy(g_stations[0].name, "plc1");
    std::strcpy(g_stations[0].logical, "1");
    std::strcpy(g_stations[1].name, "plc2");
    std::strcpy(g_stations[1].logical, "2");
    g_station_count = 2;
    g_ctx.reader = sym_reader_create(type, syms.dir.path.c_str(), nullptr);
    ASSERT_NE(g_ctx.reader, nullptr);
    station("plc1");
  }
  void station(const char* name) {
    std::strcpy(g_ctx.station, name);
    ASSERT_EQ(sym_count_displayed(&g_ctx), 0);
  }
  void TearDown() override {
    chg_free_lists();
    sym_reset(&g_ctx);
    drv_free_rows();
    drv_free_stations();
    drv_close(&g_ctx);
  }
  // The rows as "tag|station|address|dim|description|new".
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int i = 0; i < g_row_count; i++) {
      const DRIVER_ROW& r = g_rows[i];
      out.push_back(std::string(r.tag) + "|" + r.station + "|" + r.address + "|" + std::to_string(r.dimension) + "|" +
                    r.description + "|" + std::to_string(r.is_new));
    }
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (auto& b : ui.boxes) t.push_back(b.text);
    ui.boxes.clear();
    return t;
  }
};

}  // namespace lktest
