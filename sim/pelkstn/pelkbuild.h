// pelkbuild.h: builders of the Pelk driver's files for tests (the driver's, the diagnostic
// interface's and the station simulator's): parameter records (dravik.prm), request tables (DCT
// files) from rows and templates, the logical ports (edi_dev.ct) and the station tables
// (qn__.ct, with the '_' control tables after the 'S' station tables) through ctgen, and the
// network map of the PLC network layer with free loopback ports.
//
//   pelkb::Template t = pelkb::read_template(adr, /*drop*/ 1, /*memory*/ 100, {{pelkb::OBJ_WORD}});
//   pelkb::Dct d;
//   d.read_trigger = ctgen::tagref(3, 0);
//   d.rows.push_back({/*lsta*/ 1, KV_ANALOG, {ctgen::tagref(4, 0)}, t.bytes()});
//   d.write(kvapp + "/dct/" + pelkb::dct_name('R', 1, "abc"));
//
// The request frames follow the conventions of the simulated stations (sim/pelkstn/README.md):
// a 16-byte head (request code, diagnostic marker, session bytes, the station memory address of
// the first object at bytes 6-7, the object count of a multiple write at 14-15), the object
// descriptors as the template holds them, then room for the values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctgen.h"

namespace pelkb {

// Offsets in a request template.
constexpr int T_DROP = 2;  // drop number of the destination station
constexpr int T_LEN = 4;  // frame length + 6
constexpr int T_BUSY = 5;  // bit 7: busy (driver-set)
constexpr int T_OPT = 6;  // u16 option word
constexpr int T_TIMEOUT = 8;  // u16 reply time-out in seconds
constexpr int T_ADR = 10;  // 6 address bytes: unused, network, station, gate, module << 4 | channel (or 0xFE), x
constexpr int T_FRAME = 16;  // the frame starts here: its first byte is the request code
constexpr int T_DIAG = 18;  // 0x84: a diagnostic (MMI) request
constexpr int T_SESSION1 = 19;
constexpr int T_MMI = 20;
constexpr int T_SESSION2 = 25;
constexpr int T_ZONE = 26;  // u16 zone mask of a logon
constexpr int T_NOBJ = 30;  // u16 number of objects of a multiple write
constexpr int T_DESC = 32;  // object descriptors, 3 bytes each: frame offset, type, bit mask

// Offsets in a frame (from template byte 16).
constexpr int F_CODE = 0, F_DIAG = 2, F_SESSION1 = 3, F_MMI = 4, F_MEMADR = 6, F_ACKNO = 6, F_SESSION2 = 9, F_ZONE = 10,
              F_NOBJ = 14, F_HEAD = 16;

// Request and response codes of the simulated stations.
constexpr uint8_t REQ_READ = 0x36, REQ_WRITE_N = 0x37, REQ_WRITE = 0x38;
constexpr uint8_t REQ_DIAG_READ = 0x81, REQ_SESSION = 0x83, DIAG_MARK = 0x84;
constexpr uint8_t RESP_READ = 0xB6, RESP_ACK = 0xFE, RESP_UNSOL = 0xFC, RESP_REFUSE = 0xFD, RESP_REFUSE2 = 0xFF;
constexpr uint8_t RESP_NODATA = 0x01, RESP_BADUNSOL = 0x03;

// Object types of a descriptor.
enum : uint8_t { OBJ_BIT = 1, OBJ_BYTE = 8, OBJ_WORD = 16, OBJ_DWORD = 32 };
// Bytes an object takes in a frame.
int obj_size(uint8_t type);

constexpr uint32_t kNoTag = 0xFFFFFFFFu;

// A station address as the network layer writes it: network, station, gate, module, channel, x.
struct Addr {
  uint8_t net = 1, station = 1, gate = 0, module = 0, channel = 0, x = 0;
  std::string text() const;  // "n.s.g.m.c.x"
  // The template's six address bytes: module and channel in one byte (0xFE for channel 0xFE).
  void to_template(uint8_t* b) const;
  static Addr from_template(const uint8_t* b);
  bool operator==(const Addr&) const = default;
};

struct Object {
  uint8_t type = OBJ_WORD;
  uint8_t mask = 0;   // bit objects
  int offset = -1;    // frame offset; -1: the next free byte after the descriptors
};

struct Template {
  uint8_t drop = 0;
  uint16_t options = 0;     // high byte: 32-bit values are floats; above 27: unsolicited rows match by network and station
  uint16_t timeout_s = 2;
  Addr adr;
  uint8_t code = REQ_READ;
  bool diag = false;        // template byte 18 = 0x84
  uint8_t session1 = 0, session2 = 0;
  uint16_t memadr = 0;      // station memory address of the first object
  uint16_t zone = 0;
  std::vector<Object> objects;
  int frame_len = -1;       // -1: the head, the descriptors and the values
  uint8_t byte19 = 0;       // set for COM 9 and 10 floats (10) when not a session

  // The whole template: frame from byte 16, descriptors from byte 32, offsets resolved.
  std::vector<uint8_t> bytes() const;
  // Frame offsets of the objects, resolved.
  std::vector<int> offsets() const;
  int length() const;  // the frame's length
};

Template read_template(const Addr& a, uint8_t drop, uint16_t memadr, std::vector<Object> objs, uint16_t timeout_s = 2);
Template write_template(const Addr& a, uint8_t drop, uint16_t memadr, Object obj, uint16_t timeout_s = 2);
Template multiwrite_template(const Addr& a, uint8_t drop, uint16_t memadr, std::vector<Object> objs, uint16_t timeout_s = 2);
// Reads the next diagnostic message (frame of 16 bytes, MMI session number at byte 4).
Template diag_read_template(const Addr& a, uint8_t drop, uint16_t timeout_s = 2);
// Logon (12-byte frame with the zone mask); with ack, a u16 object at frame byte 6 for the number
// of the message to acknowledge (the acknowledge tag's row).
Template session_template(const Addr& a, uint8_t drop, bool ack = false, uint16_t timeout_s = 2);
// An unsolicited row: only its address (and option word) matter.
Template unsol_template(const Addr& a, uint16_t options = 0);

// One row of a DCT file.
struct DctRow {
  uint16_t lsta = 1;
  uint16_t kind = 1;              // kernel kind of the row's tags
  std::vector<uint32_t> tags;
  std::vector<uint8_t> tpl;       // the template's bytes
};

// A DCT file: the 66-byte header, the tag area, the template area, the rows of 24 bytes.
struct Dct {
  uint16_t write_mode = 0;        // 2: unsolicited frames are forced writes
  uint32_t read_trigger = kNoTag, read_disable = kNoTag, read_done = kNoTag, read_status = kNoTag;
  uint32_t write_trigger = kNoTag, write_disable = kNoTag, write_done = kNoTag, write_status = kNoTag;
  std::vector<DctRow> rows;

  std::vector<uint8_t> bytes() const;
  void write(const std::string& path) const;
};

// The file name of a table: kind letter (E, W, R, U), logical port, three characters; lower case.
std::string dct_name(char kind, int lport, const std::string& three);

// Reads a DCT file back (for the simulator): header fields, areas and rows, every offset checked.
// False with a reason for a damaged file.
struct DctRead {
  uint16_t write_mode = 0;
  std::vector<uint8_t> tags, tpls;
  struct Row { uint16_t lsta, kind, ntags; uint32_t tpl_off, tag_off; };
  std::vector<Row> rows;
};
bool dct_parse(const std::vector<uint8_t>& file, DctRead* out, std::string* why);

// dravik.prm: 71-byte records of COM number, task name (60) and network driver name (9).
struct PrmRecord {
  uint16_t com = 0;
  std::string task, driver;
};
std::vector<uint8_t> prm_bytes(const std::vector<PrmRecord>& recs);
void prm_write(const std::string& path, const std::vector<PrmRecord>& recs);

// edi_dev.ct: table 0 of 42-byte records of the logical ports.
struct Port {
  uint16_t lport = 1;
  uint16_t station_port = 0;
  std::string name = "qn_1";    // family, '_', more
  uint16_t type = 0x20;
};
ctgen::CtFile edi_dev(const std::vector<Port>& ports);

// qn__.ct (or eths.ct): one station table ('S', named by the logical port's number) per port,
// then the '_' control tables (the read trigger of the diagnostic reads and the port).
struct Station {
  uint16_t cls = 1;
  uint32_t status_tag = kNoTag;
  uint16_t lsta = 1;
  uint16_t type = 11;
  Addr adr;
  uint8_t flag = 0;
  uint8_t drop = 1;
};
struct StationTable {
  uint16_t lport = 1;
  uint16_t com = 5;
  uint16_t first = 16, last = 20;
  uint32_t errmsg_tag = kNoTag;
  std::vector<Station> stations;
};
struct ControlTable {
  uint32_t read_trigger = kNoTag;  // its data-type number and element index
  int16_t port = 1;
};
ctgen::CtFile qn_ct(const std::vector<StationTable>& st, const std::vector<ControlTable>& ctl = {});
// The station record's 31 bytes, for tests that patch them.
constexpr uint32_t kStationRecordSize = 31, kStationHeaderSize = 20, kPortRecordSize = 42;

// The network map (qpmap.h) with ports of loopback that are free at the time of the call.
int free_udp_port();
// n different ports, free at the time of the call (-1 entries when the system has none).
std::vector<int> free_udp_ports(int n);
struct MapDriver {
  std::string name = "QNET";
  int base = 16, count = 16;
  std::vector<std::pair<int, int>> listen;  // socket number, port
  std::string local = "1.1.0.0.0.0";
  std::string link;                         // "" none
  bool ioctl = true;                        // false: net_ioctl 101 fails
};
struct MapStation {
  std::string adr;
  int port = 0;
};
std::string map_text(const std::vector<MapDriver>& drivers, const std::vector<MapStation>& stations);
void write_text(const std::string& path, const std::string& text);

}  // namespace pelkb
