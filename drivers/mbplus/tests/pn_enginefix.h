// The fixture of the tests that run Plusnet against Modbus servers: one device whose data sets
// have control tags DIG i and done tags DIG 16 + i, requests written into the PD mailbox and
// answers read from the test's own mailbox.
#pragma once
#include <memory>
#include <mutex>

#include "pn_runfix.h"

namespace pnrun {

class PlusnetEngine : public PlusnetRun {
 protected:
  // Data sets (control tag DIG i, read and write done tags DIG 16 + i, receive-done tag DIG 8 + i)
  // of one device on the libmodbus server; the devices of more_ follow it in the table.
  void start_on_server(kvkit::Program& p, std::vector<pnt::Set> sets, const std::string& args = "-d2") {
    ASSERT_TRUE(srv_->ok());
    if (map_.empty()) map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(srv_->port()) + "\n";
    pnt::Dev d = dev_;
    d.status = kDevStatus;
    d.rebuild = rebuild_;
    for (size_t i = 0; i < sets.size(); i++) {
      sets[i].rd = sets[i].wd = tag(T_DIG, 16 + int(i));
      sets[i].rcv = tag(T_DIG, 8 + int(i));
    }
    d.sets = sets;
    std::vector<pnt::Dev> all = {d};
    all.insert(all.end(), more_.begin(), more_.end());
    pnt::write_ct(app_.app_dir() + "/D1/ct/plusnet.ct", kPd, {{kDec, max_}}, all);
    std::ofstream(app_.app_dir() + "/netlib.map") << map_;
    ASSERT_TRUE(start(p, args));
    // A table whose fault is posted at once leaves the task showing 2 (an error while running).
    if (error_at_start_)
      ASSERT_TRUE(kvkit::eventually([&] { return status() == 2 && kvkit::read_int(me_, kDevStatus) == 0; }, 10000)) << p.output();
    else
      ASSERT_TRUE(running()) << p.output();
  }
  static pnt::Set set(int i, unsigned type, unsigned first, unsigned count) { return {kDec, tag(T_DIG, i), type, first, count}; }
  // A request from the test into the PD mailbox: head and data.
  int request(int kind, int i, uint16_t w0, uint16_t count, uint16_t first, uint16_t code, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> b = {uint8_t(w0), uint8_t(w0 >> 8), uint8_t(count), uint8_t(count >> 8),
                              uint8_t(first), uint8_t(first >> 8), uint8_t(code), uint8_t(code >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = uint16_t(b.size());
    m.SrcTag = kMine;
    m.Type = uint16_t(kind);
    m.User2 = tag(T_DIG, i);
    return kv_write_mbx(me_, kPd, &m);
  }
  // The next answer in the test's mailbox.
  std::vector<uint8_t> answer(kvkit::Program& p, int kind) {
    MBXMSG h{};
    std::vector<uint8_t> b;
    EXPECT_TRUE(recv(kMine, &h, &b)) << p.output();
    EXPECT_EQ(h.Type & 0xF, kind) << p.output();
    return b;
  }
  int done(int i) { return kvkit::read_int(me_, tag(T_DIG, 16 + i)); }
  // A read of data set i answered with data (kind 3), not with an error.
  bool read_answered(int i = 0) {
    if (request(2, i, 0, 0, 0, 0) != 0) return false;
    MBXMSG h{};
    std::vector<uint8_t> a;
    return recv(kMine, &h, &a, 10000) && (h.Type & 0xF) == 3;
  }
  template <class F>
  void with_map(F f) {
    std::lock_guard<std::mutex> g(srv_->lock());
    f(srv_->mapping());
  }

  std::unique_ptr<nlt::LibmodbusServer> srv_ = std::make_unique<nlt::LibmodbusServer>();
  uint32_t rebuild_ = 0;
  bool error_at_start_ = false;  // the task posts an error as soon as it runs
  unsigned max_ = 100;  // messages that may wait in the decoder's mailbox
  pnt::Dev dev_;
  std::vector<pnt::Dev> more_;
};

}  // namespace pnrun
