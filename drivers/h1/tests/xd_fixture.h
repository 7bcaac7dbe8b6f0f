// The test Kvapp of Xtidrv: mailboxes, message tags for addresses, analog status tags and
// digital control tags, and an xtidrv.ct written with ctgen from a small description of the
// station, the decoders and the devices.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctgen.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace xdt {

// Builds the tags, the tag types and the xtidrv.ct content that the driver tests share. A test
// fills or edits a Cfg, and build() turns it into numbered tables: 0 for the station, 1 for the
// decoders, then one per device from 2 on. Tag values in those tables refer to the types app_def()
// lists, so the enum and that list must keep the same order.
enum { T_STAT = 1, T_TEXT, T_DIG, T_ANA, T_MBX, T_ADDR };
// The type sits in the low 16 bits and the element in the high 16: tag(T_MBX, 2) is 0x00020005.
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
inline std::string tag_text(int type, int elem) { return std::to_string(type) + ":" + std::to_string(elem); }
constexpr uint32_t kReq = tag(T_MBX, 0), kDec1 = tag(T_MBX, 1), kDec2 = tag(T_MBX, 2), kOtherMbx = tag(T_MBX, 3);
constexpr uint32_t kMacTag = tag(T_ADDR, 0), kIpTag = tag(T_ADDR, 1);
// Stands for "no tag" in a table; tag() gives it only for type and element both 0xFFFF.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One data set, a row of its device's table. It covers start to start + count - 1, so start 4 with
// count 16 means 4..19.
struct Set {
  uint32_t mbx, ctrl;
  std::string name;
  unsigned area, block, start, count;
};
struct Dev {
  std::string name;
  unsigned type = 0;
  uint32_t mac_tag = kNone, ip_tag = kNone;
  std::string mac = "080006010203", ip = "";
  // Index 0 is the read function, 1 the write and 2 the receive, here and in mode and disable.
  std::string tsap[3] = {"READ0", "WRITE1", "RECV2"};
  unsigned mode[3] = {2, 2, 2};
  unsigned ctrl_block = 0;
  uint32_t status = kNone;
  uint32_t disable[3] = {kNone, kNone, kNone};
  std::vector<Set> sets;
};
struct Cfg {
  std::string local_tsap = "LOCAL";
  std::vector<uint32_t> decoders = {kDec1, kDec2};
  // PLC1 is known by its MAC alone, PLC2 by its IP address alone.
  std::vector<Dev> devices = {
      {"PLC1", 0, kNone, kNone, "080006010203", "", {"READ0", "WRITE1", "RECV2"}, {2, 2, 2}, 10, tag(T_ANA, 0),
       {kNone, kNone, kNone},
       {{kDec1, tag(T_DIG, 0), "DS_WORDS", 1, 10, 0, 8}, {kDec2, tag(T_DIG, 1), "DS_BYTES", 2, 0, 4, 16}}},
      {"PLC2", 1, kNone, kNone, "", "127.0.0.1", {"R", "W", "X"}, {4, 4, 2}, 300, kNone, {kNone, kNone, kNone},
       {{kDec1, tag(T_DIG, 2), "DS_ODD", 1, 300, 0, 5}, {kDec1, tag(T_DIG, 3), "DS_FLAGS", 2, 0, 0, 5}}}};
  int tables = -1;  // -1 all, else only the first n
};

inline ctgen::CtFile build(const Cfg& c) {
  ctgen::CtFile f;
  f.table(0, "STATION").header("mbx:u32 tsap:char[10]").fields("x:u8").header_values({kReq, c.local_tsap});
  if (c.tables == 1) return f;
  auto& t1 = f.table(1, "DECODER").fields("mbx:u32 spare:u16");
  for (uint32_t d : c.decoders) t1.row({d, 0});
  int n = 2;
  for (const Dev& d : c.devices) {
    // n is the number of the next table, so tables = 3 writes DEV2 and stops before DEV3.
    if (c.tables >= 0 && n >= c.tables) break;
    auto& t = f.table(uint16_t(n), "DEV" + std::to_string(n));
    n++;
    t.header("name:char[18] type:u16 mactag:u32 iptag:u32 mac:char[14] ip:char[16] ts0:char[10] m0:u16 "
             "ts1:char[10] m1:u16 ts2:char[10] m2:u16 cblock:u16 status:u32 unused:u32 dis0:u32 dis1:u32 dis2:u32");
    // Values go by position and must follow the header layout above; the literal 0 fills "unused".
    t.header_values({d.name, d.type, d.mac_tag, d.ip_tag, d.mac, d.ip, d.tsap[0], d.mode[0], d.tsap[1], d.mode[1],
                     d.tsap[2], d.mode[2], d.ctrl_block, d.status, 0, d.disable[0], d.disable[1], d.disable[2]});
    t.fields("mbx:u32 ctrl:u32 name:char[50] area:u16 block:u16 start:u16 count:u16 x1:u32 x2:u32 x3:u32");
    for (const Set& s : d.sets) t.row({s.mbx, s.ctrl, s.name, s.area, s.block, s.start, s.count, 1, 2, 3});
  }
  return f;
}

inline KVA_DEF app_def() {
  return kvkit::app_def({{"STAT", KV_ANALOG, 2, 0, 0},
                         {"TEXT", KV_MESSAGE, 2, 200, 0},
                         {"DIG", KV_DIGITAL, 16, 0, 0},
                         {"ANA", KV_ANALOG, 4, 0, 0},
                         {"MBX", KV_MAILBOX, 4, 0, 0},
                         {"ADDR", KV_MESSAGE, 2, 40, 0}});
}

}  // namespace xdt
