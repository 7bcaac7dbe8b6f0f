// drv_model.h: the driver-table model of Symbind.
//
// Which AC, CDBs and fields belong to each station type, the process-wide selection record
// (STATION_CONTEXT) and profile (TYPE_PROFILE), the in-memory rows of one communication table
// (DRIVER_ROW, the row table) and the station list of the chosen logical port, and the operations
// that read them from the configuration (through cnf_access.h) for the main dialog. Results are
// the numbers of Symbind's string table (0 = done); the message arguments of the context are set
// for those that show one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvcfg.h"

class SymbolReader;
struct SYMBOL_REC;

// Message numbers of the model.
enum {
  DRV_E_STATIONS = 21,   // cannot obtain the list of stations
  DRV_E_NOTABLE = 25,    // no communication table declared
  DRV_E_NOMEM = 26,      // not enough memory
  DRV_E_ACCESS = 27,     // cannot access a configuration database
  DRV_E_FULL = 29,       // 1300 rows shown, table %s has more
  DRV_E_NOTAG = 30,      // tag %s is in the table but not in the object database
  DRV_E_NOPORT = 32,     // no logical port declared
  DRV_E_NOROW = 52,      // the display index has no row
  DRV_E_NOSTATION = 119, // no station for port %s
  DRV_E_TOOLONG = 140,   // tag %s: the value of field %s does not fit; the table is not loaded
  DRV_E_OPEN = 144,      // the configuration database of the Kvapp %s (its %s) cannot be opened
};

enum { DRV_TYPE_COUNT = 4, DRV_MAX_ROWS = 1300, DRV_TABLE_SIZE = 1301 };

// One station type: its AC and CDBs.
struct DRV_TYPE_INFO {
  const char* name;
  const char* ac_file;
  const char* ac_task;
  const char* header;          // header CDB of the communication tables
  const char* station_header;  // header CDB of the logical ports
  const char* station_field;   // field of a station row naming the station
  bool orlin;                  // an ORLIN type (Modbus, Modbus Plus)
};
// The type's record, or null for a type outside 0..3.
const DRV_TYPE_INFO* drv_type_info(unsigned type);

struct STATION_CONTEXT {
  char symbol_dir[128];
  char kvapp[128];
  char station[9];
  char port[17];
  char table_filter[9];
  char symbol_filter[9];
  int32_t marked_only;
  char table[17];
  char arg1[256];
  char arg2[256];
  char arg3[256];
  KVCFG_SESS sess;
  KVCFG_AC ac;
  char domain[10];
  uint16_t station_type;
  SymbolReader* reader;
  SYMBOL_REC* symbols;
  char loaded_station[12];
  int32_t sort_state;
};

struct TYPE_PROFILE {
  int32_t current;  // -1 when none is set
  struct {
    int32_t index;
    char symbol_dir[128];
  } types[DRV_TYPE_COUNT];
};

struct DRIVER_ROW {
  char tag[49];           // an array element: NAME[index]
  char station_name[32];  // XPROSTA (Pelk types)
  char address[19];       // ORLIN types: "offset (DATATYPE)"
  char station[4];        // logical station number
  char type[9];           // of the tag in the object database
  char domain[9];
  char description[82];
  uint16_t dimension;     // 0 for a single tag
  union {
    uint16_t parm[8];     // Pelk types: PARM0..PARM7
    struct {
      char bitoffset[3];
      char datatype[31];
    } modbus;
    struct {
      char bit[4];
      char datatype[8];
      char desc[22];
    } modp;
  } u;
  int32_t is_new;         // 1 for a row added by the link logic
  uint32_t seqno;         // the info row's sequence number (0 without one)
};

struct STATION_ENTRY {
  char name[32];
  char logical[4];
};

// The process-wide records and lists.
extern STATION_CONTEXT g_ctx;
extern TYPE_PROFILE g_profile;
extern DRIVER_ROW* g_rows;        // DRV_TABLE_SIZE zero-filled rows, or null
extern uint16_t g_row_count;
extern STATION_ENTRY* g_stations;
extern uint16_t g_station_count;
extern char g_all_text[9];        // the "ALL" entry of the type filters

// Release of the row table and of the station list (pointer cleared, count 0).
void drv_free_rows();
void drv_free_stations();

// Session.
int drv_open(STATION_CONTEXT* ctx, const char* domain);
void drv_close(STATION_CONTEXT* ctx);

// Lists for the combo boxes (through the user interface's add_table / add_port).
int drv_list_tables(STATION_CONTEXT* ctx);
int drv_list_ports(STATION_CONTEXT* ctx);

// Stations of the context's port.
int drv_list_stations(STATION_ENTRY** list, uint16_t* count, STATION_CONTEXT* ctx);
int station_load(STATION_CONTEXT* ctx);
int station_logical(const char* name, char* out);
int station_name(int n, char* out);

// Rows of the context's table.
int drv_load_table(STATION_CONTEXT* ctx);
int drv_load_rows(DRIVER_ROW* rows, uint16_t* count, STATION_CONTEXT* ctx);
// Reads the info CDB's current row into rows[index]: 0, or DRV_E_TOOLONG (arguments set).
int drv_read_row(KVCFG_CDB info, DRIVER_ROW* rows, int index, STATION_CONTEXT* ctx);
// Out texts of CNF_TYPE_SIZE, CNF_DOMAIN_SIZE, CNF_DESC_SIZE, CNF_DIM_SIZE characters.
int drv_lookup_tag(const char* tag, char* type, char* domain, char* desc, char* dim, STATION_CONTEXT* ctx);

// Rows as the type filter shows them.
enum { DRV_LINE_SIZE = 160 };
int drv_count_displayed(const STATION_CONTEXT* ctx);
int drv_row_index(int n, const STATION_CONTEXT* ctx);
int drv_row_text(int n, bool address_first, char* out, const STATION_CONTEXT* ctx);  // DRV_LINE_SIZE
int drv_row_caption(int n, char* out, const STATION_CONTEXT* ctx);                  // DRV_LINE_SIZE
int drv_remove_row(int n, const STATION_CONTEXT* ctx);

// The address text of a Modbus register: the decimal offset, " (", the kind, ")". 0, or -1 when
// it does not fit `size`.
int modbus_address_text(char* out, size_t size, const char* offset, const char* kind);
