// The plusnet.ct of the link and run tests, written with ctgen: the driver table, one decoder
// table and one table per device with its header fields and data sets.
#pragma once
#include <string>
#include <vector>

#include "ctgen.h"

namespace pnt {

// One row of a device table; type 4 with first 101 and count 10 covers holding registers 101 to
// 110.
struct Set {
  uint32_t mbx, ctrl;
  unsigned type, first, count;
  // Tags the driver sets to 1 once a read, write or receive is done.
  uint32_t rd = 0, wd = 0, rcv = 0;
};

// The defaults match the map path DM.3.7.0.0.0: route 3, then node 7.
struct Dev {
  std::string name = "PLC1";
  unsigned node = 7;
  std::vector<unsigned> route_a = {3}, route_b = {};
  uint32_t switch_tag = 0;
  unsigned slave = 0, transaction = 0, adapter = 0, encoded = 0;
  uint32_t status = 0, rebuild = 0, read_dis = 0, write_dis = 0, recv_dis = 0;
  std::vector<Set> sets;
};

struct Decoder {
  uint32_t mbx;
  unsigned max;
};

inline void write_ct(const std::string& path, uint32_t pd, const std::vector<Decoder>& decoders, const std::vector<Dev>& devs) {
  ctgen::CtFile f;
  // The driver table holds its values in the header and gets no rows.
  f.table(0, "DRIVER").header("pd:u32 adapter:u16").fields("x:u8").header_values({pd, 0});
  auto& t1 = f.table(1, "DECODER").fields("mbx:u32 max:u16 spare:u16");
  for (const Decoder& d : decoders) t1.row({d.mbx, d.max, 0});
  // Tables 0 and 1 are taken, so the first device becomes table 2, named DEV1.
  uint16_t n = 2;
  for (const Dev& d : devs) {
    auto& t = f.table(n, "DEV" + std::to_string(n - 1));
    n++;
    t.header("name:char[18] node:u16 ra:u16[4] sw:u32 rb:u16[4] slave:u16 trans:u8 pad:u8 adapter:u8 pad2:u8 "
             "enc:u16 status:u32 rebuild:u32 rdis:u32 wdis:u32 rcvdis:u32");
    // Copies, brought to exactly the four entries of the header's arrays: {3} becomes 3, 0, 0, 0.
    std::vector<unsigned> ra = d.route_a, rb = d.route_b;
    ra.resize(4, 0);
    rb.resize(4, 0);
    // Values go by position, so a new header field needs its value at the same place; the literal
    // zeros fill pad and pad2.
    t.header_values({d.name, d.node, {ra[0], ra[1], ra[2], ra[3]}, d.switch_tag, {rb[0], rb[1], rb[2], rb[3]}, d.slave,
                     d.transaction, 0, d.adapter, 0, d.encoded, d.status, d.rebuild, d.read_dis, d.write_dis, d.recv_dis});
    t.fields("mbx:u32 ctrl:u32 type:u16 first:u16 count:u16 rd:u32 wd:u32 rcv:u32");
    for (const Set& s : d.sets) t.row({s.mbx, s.ctrl, s.type, s.first, s.count, s.rd, s.wd, s.rcv});
  }
  f.write(path);
}

}  // namespace pnt
