// The link in the test process against netlib and real peers: the adapter check from the map's
// adapters, master paths on a libmodbus server (READ and WRITE sharing one connection), slave
// paths that a libmodbus client reaches, closes; and the driver's connect and disconnect of a
// loaded plusnet.ct with its messages (COM_CONNECT, COM_LISTEN, KVREAD, COM_DIS, 502).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kvkernel.h"
#include "kvmsg.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "nl_testutil.h"
#include "pn_driver.h"
#include "pn_testct.h"

namespace link_test {

using namespace nlt;

namespace {

PN_DEVICE device(const std::string& dm_a, const std::string& dm_b = "DM.4.7.0.0.0", const std::string& ds = "DS.1.0.0.0.0") {
  PN_DEVICE d{};
  std::snprintf(d.name, sizeof d.name, "PLC1");
  std::snprintf(d.dm_a, sizeof d.dm_a, "%s", dm_a.c_str());
  std::snprintf(d.dm_b, sizeof d.dm_b, "%s", dm_b.c_str());
  std::snprintf(d.ds, sizeof d.ds, "%s", ds.c_str());
  return d;
}

// A libmodbus client connects to a slave path's address: true when it is listening.
bool listening(int port) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  bool ok = modbus_connect(c) == 0;
  modbus_close(c);
  modbus_free(c);
  return ok;
}

TEST(PlusnetLink, AdapterCheck) {
  struct Case {
    const char* map;
    int rc;
    uint16_t present0, present1, node1;
  } cases[] = {
      {"", 0, 1, 0, 0},                                   // no adapter line: adapter 0
      {"adapter 1 node 6\n", 0, 0, 1, 6},                 // only the second one
      {"adapter 0 node 5\nadapter 1 node 6\n", 0, 1, 1, 6},
      {"adapter 2 node 5\n", PN_E_NO_ADAPTER, 0, 0, 0},  // neither 0 nor 1 answers
      {"no map\n", PN_E_MAP, 0, 0, 0},                   // a map that cannot be used: not "no adapter"
      {"adapter 0 node 5 signature 4660\n", PN_E_SIGNATURE, 0, 0, 0},
      {"adapter 0 node 5\nadapter 1 node 6 signature 0\n", PN_E_SIGNATURE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MapEnv env(c.map);
    PN_LINK link;
    EXPECT_EQ(pn_link_init(&link), c.rc) << c.map;
    ASSERT_NE(link.rx, nullptr);
    if (c.rc) continue;
    EXPECT_EQ(link.adapter[0].present, c.present0) << c.map;
    EXPECT_EQ(link.adapter[1].present, c.present1) << c.map;
    EXPECT_EQ(link.adapter[1].node, c.node1) << c.map;
  }
}

TEST(PlusnetLink, MasterPathSharedByReadAndWrite) {
  LibmodbusServer srv;
  ASSERT_TRUE(srv.ok());
  MapEnv env("dm DM.3.7.0.0.0 " + lo(srv.port()) + "\n");
  PN_DEVICE dev = device("DM.3.7.0.0.0");
  PN_LINKDEV ld;
  EXPECT_EQ(pn_open_master(dev, &ld, PN_JOB_READ), 0);
  NCB* h = ld.master;
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(pn_open_master(dev, &ld, PN_JOB_WRITE), 0);
  EXPECT_EQ(ld.master, h);
  for (int j : {PN_JOB_READ, PN_JOB_WRITE}) {
    EXPECT_EQ(ld.job[j].state, PN_READY);
    EXPECT_EQ(ld.job[j].op, PN_OP_CONNECT);
    EXPECT_EQ(ld.error[j], 0);
  }
  EXPECT_TRUE(kvkit::eventually([&] { return srv.accepted() == 1; }, 5000));
  // A request outstanding at the close is cancelled; the one handle goes for both jobs.
  int rc = -1;
  ASSERT_EQ(exchange(h, Bytes{0, 3, 0, 0, 0, 2}, &rc).size(), 7u);
  ASSERT_EQ(ncb_send(h, 6, Bytes{0, 3, 0, 0, 0, 2}.data(), 20), 0);
  ld.outstanding = true;
  EXPECT_EQ(pn_close_path(&ld, PN_JOB_WRITE), 0);
  EXPECT_EQ(ld.master, nullptr);
  EXPECT_FALSE(ld.outstanding);
  EXPECT_EQ(ld.job[PN_JOB_WRITE].op, PN_OP_DISCONNECT);
  EXPECT_EQ(ld.job[PN_JOB_WRITE].state, PN_READY);
  EXPECT_TRUE(kvkit::eventually([&] { return srv.clients() == 0; }, 5000));
  EXPECT_EQ(srv.accepted(), 1);
  // Route B is the other text.
  ld.route = 1;
  EXPECT_EQ(pn_open_master(dev, &ld, PN_JOB_READ), PN_E_NOHANDLE);  // the map has no DM.4.7
  EXPECT_EQ(ld.job[PN_JOB_READ].state, PN_FAILED);
  EXPECT_EQ(ld.job[PN_JOB_READ].error, PN_E_NOHANDLE);
  EXPECT_EQ(ld.error[PN_JOB_READ], PN_E_NOHANDLE);
}

TEST(PlusnetLink, PathTextsOfTheWrongKindAreRefusedBeforeNetlib) {
  MapEnv env("dm DM.3.7.0.0.0 127.0.0.1:1\nds 1 127.0.0.1:1\n");
  PN_LINKDEV ld;
  EXPECT_EQ(pn_open_master(device("DS.1.0.0.0.0"), &ld, PN_JOB_READ), PN_E_NOT_PATH);
  EXPECT_EQ(ld.master, nullptr);
  EXPECT_EQ(ld.job[PN_JOB_READ].state, PN_FAILED);
  EXPECT_EQ(ld.error[PN_JOB_READ], PN_E_NOT_PATH);
  EXPECT_EQ(pn_open_slave(device("DM.3.7.0.0.0", "", "DM.1.0.0.0.0"), &ld), PN_E_NOT_PATH);
  EXPECT_EQ(ld.slave, nullptr);
  EXPECT_EQ(ld.job[PN_JOB_RECEIVE].op, PN_OP_LISTEN);
  EXPECT_EQ(ld.error[PN_JOB_RECEIVE], PN_E_NOT_PATH);
  EXPECT_EQ(pn_open_master(device(""), &ld, PN_JOB_WRITE), PN_E_NOT_PATH);
}

TEST(PlusnetLink, SlavePathListensUntilClosed) {
  int port = free_port();
  MapEnv env("ds 1 " + lo(port) + "\n");
  PN_LINKDEV ld;
  ASSERT_EQ(pn_open_slave(device("DM.3.7.0.0.0"), &ld), 0);
  EXPECT_EQ(ld.job[PN_JOB_RECEIVE].state, PN_READY);
  EXPECT_TRUE(listening(port));
  // A close that fails keeps the handle and names netlib's code.
  NCB* h = ld.slave;
  ASSERT_EQ(pn_close_path(&ld, PN_JOB_RECEIVE), 0);
  EXPECT_EQ(ld.slave, nullptr);
  EXPECT_FALSE(listening(port));
  ld.slave = h;  // closed already
  EXPECT_EQ(pn_close_path(&ld, PN_JOB_RECEIVE), NCB_RC_NO_HANDLE);
  EXPECT_EQ(ld.slave, h);
  EXPECT_EQ(ld.job[PN_JOB_RECEIVE].state, PN_FAILED);
  EXPECT_EQ(ld.job[PN_JOB_RECEIVE].op, PN_OP_DISCONNECT);
  EXPECT_EQ(ld.error[PN_JOB_RECEIVE], NCB_RC_NO_HANDLE);
}

// ---- the driver's connect and disconnect, in the test process on a real kernel application ----

enum { T_STAT = 1, T_TEXT, T_DIG, T_ANA, T_MBX };
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
constexpr uint32_t kPd = tag(T_MBX, 0), kDec = tag(T_MBX, 1);

class PlusnetConnect : public ::testing::Test {
 protected:
  PlusnetConnect()
      : app_("KPL",
             kvkit::app_def({{"STAT", KV_ANALOG, 2, 0, 0},
                             {"TEXT", KV_MESSAGE, 2, 200, 0},
                             {"DIG", KV_DIGITAL, 16, 0, 0},
                             {"ANA", KV_ANALOG, 4, 0, 0},
                             {"MBX", KV_MAILBOX, 4, 0, 0}}),
             "kvpl") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    d_.task.task_id = int16_t(app_.register_task("PLUSNET", "driver", "D1", "U1"));
    EXPECT_GE(d_.task.task_id, 0);
    d_.task.info.status_tag = tag(T_STAT, 0);
    d_.task.info.msg_tag = tag(T_TEXT, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
    setenv("KVHOME", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
    unsetenv("KVPATH");
    msg_init("PLUSNET");
  }
  ~PlusnetConnect() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  int load(const std::vector<pnt::Dev>& devs) {
    pnt::write_ct(app_.app_dir() + "/D1/ct/plusnet.ct", kPd, {{kDec, 10}}, devs);
    PN_FAULT f;
    int rc = pn_load_config(app_.app_dir().c_str(), "D1/ct/plusnet.ct", &d_.cfg, &f, &d_.link);
    EXPECT_EQ(rc, 0) << f.key;
    if (rc == 0) pn_build_state(&d_);
    return rc;
  }
  std::string text() { return kvkit::read_text(d_.task.task_id, tag(T_TEXT, 0)); }
  int status() { return kvkit::read_int(d_.task.task_id, tag(T_STAT, 0)); }
  int value(uint32_t t) { return kvkit::read_int(d_.task.task_id, t); }

  kvkit::TestApp app_;
  PN_DRIVER d_;
};

pnt::Dev dev(const std::string& name, unsigned node, unsigned slave, uint32_t ctrl, uint32_t status) {
  pnt::Dev d;
  d.name = name;
  d.node = node;
  d.slave = slave;
  d.status = status;
  d.sets = {{kDec, ctrl, 4, 1, 10}};
  return d;
}

TEST_F(PlusnetConnect, ConnectAndDisconnectEveryDevice) {
  LibmodbusServer srv;
  ASSERT_TRUE(srv.ok());
  int ds1 = free_port(), ds2 = free_port();
  MapEnv env("dm DM.3.7.0.0.0 " + lo(srv.port()) + "\nds 1 " + lo(ds1) + "\nds 2 " + lo(ds2) + "\n");
  // PLC1: both paths. PLC2: RECEIVE disabled, no master route in the map. PLC3: READ and WRITE
  // disabled, no slave path. PLC4: transaction mode, its READ disable tag not a digital tag.
  std::vector<pnt::Dev> devs = {dev("PLC1", 7, 1, tag(T_DIG, 0), tag(T_ANA, 0)), dev("PLC2", 8, 2, tag(T_DIG, 1), tag(T_ANA, 1)),
                                dev("PLC3", 9, 0, tag(T_DIG, 2), tag(T_ANA, 2)), dev("PLC4", 7, 0, tag(T_DIG, 3), tag(T_ANA, 3))};
  devs[1].recv_dis = tag(T_DIG, 10);
  devs[2].read_dis = devs[2].write_dis = tag(T_DIG, 11);
  devs[3].transaction = 1;
  devs[3].read_dis = tag(T_ANA, 0);
  ASSERT_EQ(load(devs), 0);
  ASSERT_EQ(kvkit::write_int(d_.task.task_id, tag(T_DIG, 10), 1, true), 0);
  ASSERT_EQ(kvkit::write_int(d_.task.task_id, tag(T_DIG, 11), 1, true), 0);
  for (int i = 0; i < 4; i++) ASSERT_EQ(kvkit::write_int(d_.task.task_id, tag(T_ANA, i), 77, true), 0);
  pn_connect_all(&d_);
  EXPECT_EQ(text(), "Device PLC2: the master path cannot be opened (error 14)");
  EXPECT_EQ(status(), 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(value(tag(T_ANA, i)), 0) << i;
  PN_LINKDEV& l1 = d_.dev[0].link;
  EXPECT_NE(l1.master, nullptr);
  EXPECT_NE(l1.slave, nullptr);
  EXPECT_EQ(l1.job[PN_JOB_READ].state, PN_READY);
  EXPECT_EQ(l1.job[PN_JOB_WRITE].state, PN_READY);
  EXPECT_EQ(l1.job[PN_JOB_RECEIVE].state, PN_READY);
  EXPECT_TRUE(kvkit::eventually([&] { return srv.accepted() == 1; }, 5000));
  EXPECT_TRUE(listening(ds1));
  PN_LINKDEV& l2 = d_.dev[1].link;
  EXPECT_EQ(l2.master, nullptr);
  EXPECT_EQ(l2.job[PN_JOB_READ].state, PN_FAILED);
  EXPECT_EQ(l2.error[PN_JOB_WRITE], PN_E_NOHANDLE);
  EXPECT_EQ(l2.slave, nullptr);
  EXPECT_FALSE(listening(ds2));
  PN_LINKDEV& l3 = d_.dev[2].link;
  EXPECT_EQ(l3.master, nullptr);
  EXPECT_EQ(l3.job[PN_JOB_READ].state, PN_IDLE);
  EXPECT_EQ(l3.job[PN_JOB_WRITE].state, PN_IDLE);
  PN_LINKDEV& l4 = d_.dev[3].link;
  EXPECT_EQ(l4.master, nullptr);  // opened for each request
  EXPECT_EQ(l4.job[PN_JOB_READ].state, PN_READY);
  EXPECT_EQ(l4.job[PN_JOB_WRITE].state, PN_READY);

  // PLC1's slave path was closed behind the driver's back: its close fails, the rest goes on.
  ASSERT_EQ(ncb_close(l1.slave), 0);
  pn_disconnect_all(&d_);
  EXPECT_EQ(text(), "Closing RCV direct of device PLC1 failed (error 14)");
  EXPECT_EQ(l1.master, nullptr);
  EXPECT_TRUE(kvkit::eventually([&] { return srv.clients() == 0; }, 5000));
  for (int i = 0; i < 4; i++) EXPECT_EQ(value(tag(T_ANA, i)), 502) << i;
}

TEST_F(PlusnetConnect, ASlavePathThatCannotOpenIsPosted) {
  MapEnv env("dm DM.3.7.0.0.0 127.0.0.1:1\n");  // no ds line for DS.5
  ASSERT_EQ(load({dev("PLC1", 7, 5, tag(T_DIG, 0), tag(T_ANA, 0))}), 0);
  pn_connect_all(&d_);
  EXPECT_EQ(text(), "Device PLC1: the slave path cannot be opened (error 14)");
  EXPECT_EQ(d_.dev[0].link.error[PN_JOB_RECEIVE], PN_E_NOHANDLE);
  EXPECT_NE(d_.dev[0].link.master, nullptr);  // the connect to port 1 fails later, at a request
  pn_disconnect_all(&d_);
}

TEST_F(PlusnetConnect, RecordsOfTheDataSetsLieInThePathBuffers) {
  MapEnv env("dm DM.3.7.0.0.0 127.0.0.1:1\n");
  pnt::Dev a = dev("PLC1", 7, 0, tag(T_DIG, 0), tag(T_ANA, 0));
  a.sets.push_back({kDec, tag(T_DIG, 1), 5, 1, 4});
  ASSERT_EQ(load({a}), 0);
  PN_DEVSTATE& ds = d_.dev[0];
  EXPECT_EQ(ds.link.job[PN_JOB_GLOBAL].state, PN_READY);  // a global-data set
  EXPECT_EQ(ds.link.job[PN_JOB_RECEIVE].state, PN_IDLE);
  for (size_t j = 0; j < 2; j++) {
    const PN_SETSTATE& s = ds.sets[j];
    EXPECT_EQ(s.rd.buf, ds.link.read + 8);
    EXPECT_EQ(s.wr.buf, ds.link.write + 8);
    EXPECT_EQ(s.uns.buf, ds.link.recv + 8);
    for (const MCI_MSG* m : {&s.rd, &s.wr, &s.uns}) {
      EXPECT_EQ(m->cap, 252);
      EXPECT_EQ(m->rd_mbx, kPd);
      EXPECT_EQ(m->ans_mbx, kDec);
      EXPECT_EQ(m->hdr.User2, tag(T_DIG, int(j)));
      EXPECT_EQ(m->hdr.Type, 0x0040);
    }
  }
}

}  // namespace

}  // namespace link_test
