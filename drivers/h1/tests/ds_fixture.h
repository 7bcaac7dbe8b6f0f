// The test Kvapp of the data-set layer: a kernel application with control tags and mailboxes,
// object.ct naming the data sets' control tags, the configuration of the test driver dsdrvtask
// (started through `kvkern task` as DSDRV, station 5), and a peer task in the test process that
// sends requests and reads the answers with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ctgen.h"
#include "dataset.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace dst {

// Sets up a complete kernel application for one test and plays the peer that talks to the driver
// in it. Building a Plant registers the peer task and writes object.ct and the driver's
// configuration; start then launches the driver, and running waits until it reports itself ready.
// After that a test sends frames made by request into the request mailbox and collects the answers
// with recv. The T_ numbers are the tag types that the constants and the configuration lines are
// built from.
enum { T_STAT = 1, T_TEXT, T_CTRL, T_REQ, T_RPL };
// Type in the low 16 bits, element in the high 16: tag(T_CTRL, 2) is 0x00020003, which tag_text
// writes as "3:2".
inline uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
inline std::string tag_text(int type, int elem = 0) { return std::to_string(type) + ":" + std::to_string(elem); }

const uint32_t kReq = tag(T_REQ, 0);
const uint32_t kWordsCtl = tag(T_CTRL, 0), kBitsCtl = tag(T_CTRL, 1), kLongsCtl = tag(T_CTRL, 2);
const uint32_t kOtherCtl = tag(T_CTRL, 5);  // in object.ct, no data set
// kMine is the last of the four RPL mailboxes; send gives it as the source tag, and no configured
// data set replies to it.
const uint32_t kWordsRpl = tag(T_RPL, 0), kLongsRpl = tag(T_RPL, 1), kMine = tag(T_RPL, 3);
constexpr int kStation = 5;

inline KVA_DEF def() {
  // The rows stand in the order of the T_ values, so a new type has to be added at the same place
  // in both.
  return kvkit::app_def({{"STAT", KV_ANALOG, 8, 0, 0},
                         {"TEXT", KV_MESSAGE, 8, 200, 0},
                         {"CTRL", KV_ANALOG, 8, 0, 0},
                         {"REQ", KV_MAILBOX, 2, 0, 0},
                         {"RPL", KV_MAILBOX, 4, 0, 0}},
                        "D1", "U1");
}

// A received message.
struct Msg {
  bool ok = false;
  MBXMSG h{};
  std::vector<uint8_t> body;
  int kind() const { return h.Type & 0xF; }
  // A body shorter than the 8-byte head gives a default head instead of reading past the end.
  DS_HEAD_REC head() const { return body.size() >= 8 ? ds_get_head(body.data()) : DS_HEAD_REC{}; }
  // Data word i, low byte first, starts at byte 8 + 2i. 0xFFFF also stands for a missing word, so
  // check the body size where that value could be real.
  uint16_t word(size_t i) const { return body.size() >= 10 + 2 * i ? uint16_t(body[8 + 2 * i] | body[9 + 2 * i] << 8) : 0xFFFF; }
};

inline std::vector<uint8_t> request(uint16_t word0, uint16_t count, uint16_t start, uint16_t code,
                                    const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> b(8);
  ds_put_head(b.data(), DS_HEAD_REC{word0, count, start, code});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
inline std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class Plant {
 public:
  Plant() : app_("KDS", def(), "kvds") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("PEER", "data-set peer", "D1", "U1"));
    EXPECT_GE(me_, 0);
    write_objects();
    // Columns are name, control tag, reply mailbox, start, count, element size and hexadecimal
    // flags: DS_WORDS has 8 elements of 2 bytes from 100. Size 0 means bits. NOT_IN_OBJ has no row
    // in object.ct, the reverse of OTHER, which has a row but no data set.
    write_config({"DS_WORDS " + tag_text(T_CTRL, 0) + " " + tag_text(T_RPL, 0) + " 100 8 2 0",
                  "DS_BITS " + tag_text(T_CTRL, 1) + " " + tag_text(T_RPL, 0) + " 0 16 0 0",
                  "DS_LONGS " + tag_text(T_CTRL, 2) + " " + tag_text(T_RPL, 1) + " 0 4 4 100",
                  "NOT_IN_OBJ " + tag_text(T_CTRL, 3) + " " + tag_text(T_RPL, 0) + " 0 1 2 0"});
  }
  ~Plant() {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  int16_t me() const { return me_; }
  const std::string& name() const { return app_.name(); }

  void write_objects() {
    struct Row {
      std::string name;
      uint32_t tag;
    };
    std::vector<Row> rows = {{"DS_WORDS", kWordsCtl}, {"DS_BITS", kBitsCtl}, {"DS_LONGS", kLongsCtl}, {"OTHER", kOtherCtl}};
    // Rows go into the table by name, whatever their order in the list above.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32");
    for (const Row& r : rows) t.row({r.name, ctgen::Value(), "", r.tag});
    std::filesystem::create_directories(app_.app_dir() + "/ct");
    f.write(app_.app_dir() + "/ct/object.ct");
  }
  void write_config(const std::vector<std::string>& lines) {
    // Opening the stream replaces the old file. The driver loads it once at startup, so a changed
    // configuration must be written before start.
    std::ofstream o(app_.app_dir() + "/dsdrv.cfg");
    for (const std::string& l : lines) o << l << "\n";
  }

  // True means only that the process was launched; call running before sending.
  bool start(kvkit::Program& p, const std::string& args = "-LS5 -d1") {
    // What follows "--" is the driver program and its own arguments: task name, request mailbox
    // and configuration file, in the order its main expects.
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/kvkern", "task", name(), "U1", "DSDRV", "-d", "D1", "-a", args,
                                  "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--",
                                  std::string(KV_TEST_BIN_DIR) + "/dsdrvtask", "DSDRV", tag_text(T_REQ, 0),
                                  app_.app_dir() + "/dsdrv.cfg"};
    auto env = app_.env("U1", "D1", app_.dir());
    // A driver second lasts 50 ms here, which keeps its time limits short.
    env["KVDRV_SECOND_MS"] = "50";
    return p.start(a, env);
  }
  bool running() { return kvkit::eventually([&] { return status() == 1; }, 10000); }
  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
  std::string status_text() { return kvkit::read_text(me_, tag(T_TEXT, 0)); }

  // Sends a message into a mailbox as the peer; the kernel's result.
  int send(int kind, int station, uint32_t user2, const std::vector<uint8_t>& body, uint32_t mbx = kReq,
           uint16_t type_bits = 0) {
    std::vector<uint8_t> b = body;
    MBXMSG m{};
    m.body = b.empty() ? nullptr : b.data();
    // Size and length are 16-bit fields, so a body must stay under 65536 bytes.
    m.size = m.len = uint16_t(b.size());
    m.SrcTag = kMine;
    // Station in the high byte, kind in the low four bits: station 5 with kind 1 gives 0x0501.
    // type_bits is merged in unmasked.
    m.Type = uint16_t((station & 0xFF) << 8 | type_bits | (kind & 0xF));
    m.User1 = 0x7700;
    m.User2 = user2;
    return kv_write_mbx(me_, mbx, &m);
  }
  int count(uint32_t mbx) {
    uint16_t n = 0xFFFF;
    // A failed call gives -1, which recv and clear treat like an empty mailbox but drained does
    // not accept as empty.
    return kv_count_mbx(me_, mbx, &n) == 0 ? n : -1;
  }
  // The next message of a mailbox, waiting at most ms.
  Msg recv(uint32_t mbx, int ms = 10000) {
    Msg out;
    // On a timeout or a failed read the message comes back with ok false.
    if (!kvkit::eventually([&] { return count(mbx) > 0; }, ms)) return out;
    std::vector<uint8_t> b(65536);
    out.h.body = b.data();
    out.h.size = 65535;
    if (kv_read_mbx(me_, mbx, &out.h, 0) != 0) return out;
    out.body.assign(b.begin(), b.begin() + out.h.len);
    // The header still points at the local buffer, which dies on return; the data lives on in
    // out.body.
    out.h.body = nullptr;
    out.ok = true;
    return out;
  }
  // The request mailbox is empty: every request was taken.
  bool drained(int ms = 10000) { return kvkit::eventually([&] { return count(kReq) == 0; }, ms); }
  void clear(uint32_t mbx) {
    while (count(mbx) > 0) {
      MBXMSG m{};
      // Without this break a read that keeps failing would loop forever while the count stays
      // above zero.
      if (kv_read_mbx(me_, mbx, &m, 0) != 0) break;
    }
  }

 private:
  kvkit::TestApp app_;
  // Stays -1 until the constructor registers the peer; the mailbox and status calls above are made
  // under this task number.
  int16_t me_ = -1;
};

}  // namespace dst
