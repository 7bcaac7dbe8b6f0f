// The client table of the registration protocol inside one task: stamps of connections opened in
// a row, a registration withdrawn while its client is closed, refused arguments, a failed open,
// and a client whose reopen could not be sent staying for the next attempt.
#include <ctime>

#include "spcipc.h"
#include "spckit_ipc.h"

namespace ipc_unit_test {

using namespace spckit;

namespace {

const uint32_t SERVER = tag(T_MBX, 6);
const uint32_t OWN1 = tag(T_IMBX, 6), OWN2 = tag(T_IMBX, 7);
const uint32_t NOT_A_MAILBOX = tag(T_FLT, 0);

void nothing(uint16_t, uint16_t, const void*, uint16_t, uintptr_t) {}

struct IpcUnit : ::testing::Test {
  Plant plant;
  SpcTask task{plant, "spcgraph", SPC_PROC_GRAPH, "sg"};
  uint16_t id() const { return uint16_t(task.id()); }
  void TearDown() override { ipc_shutdown(); }
};

}  // namespace

TEST_F(IpcUnit, ConnectionsOpenedInARowHaveStampsASecondApart) {
  ASSERT_TRUE(plant.ok());
  time_t before = std::time(nullptr);
  IPC_CLIENT* a = ipc_open_client(id(), &SERVER, &OWN1, nullptr, 0);
  IPC_CLIENT* b = ipc_open_client(id(), &SERVER, &OWN2, nullptr, 0);
  ASSERT_TRUE(a && b);
  EXPECT_GT(time_t(a->stamp), before);
  EXPECT_GT(b->stamp, a->stamp);
  EXPECT_EQ(a->state, IPC_ST_OPENING);
  EXPECT_EQ(a->peer_task, id());  // a client record holds its own task id as peer
  // Opening already: the same record, no second IPC_OPEN.
  EXPECT_EQ(ipc_open_client(id(), &SERVER, &OWN1, nullptr, 0), a);
  RawMsg m;
  ASSERT_TRUE(take_msg(plant, SERVER, &m));
  EXPECT_EQ(m.user2, a->stamp);
  EXPECT_EQ(m.src_tag, OWN1);
  ASSERT_TRUE(take_msg(plant, SERVER, &m));
  EXPECT_EQ(m.user2, b->stamp);
  EXPECT_EQ(count_msgs(plant, SERVER), 0);
  // Shutdown closes both (IPC_CLOSE each) and empties the table.
  ipc_shutdown();
  EXPECT_EQ(ipc_first_client(), nullptr);
  EXPECT_EQ(count_msgs(plant, SERVER), 2);
}

TEST_F(IpcUnit, DeregWhileClosedSendsNothingAndArgumentsAreChecked) {
  ASSERT_TRUE(plant.ok());
  IPC_CLIENT* c = ipc_attach_client(id(), &SERVER, id(), &OWN1);  // closed, never opened
  ASSERT_TRUE(c);
  uint8_t key[80] = {1, 2, 3};
  IPC_CALLBACK* cb = ipc_reg(c, 1, key, 80, nothing, 5);
  ASSERT_TRUE(cb);
  EXPECT_EQ(ipc_reg(c, 1, key, 80, nothing, 5), cb);  // the same callback and argument
  IPC_CALLBACK* cb2 = ipc_reg(c, 1, key, 80, nothing, 6);
  ASSERT_TRUE(cb2 && cb2 != cb);
  EXPECT_EQ(cb2->reg, cb->reg);  // one registration per kind and key
  EXPECT_EQ(ipc_dereg(cb), 0);
  EXPECT_NE(c->regs, nullptr);
  EXPECT_EQ(ipc_dereg(cb2), 0);
  EXPECT_EQ(c->regs, nullptr);
  EXPECT_EQ(ipc_dereg(cb2), 0);  // not registered any more: nothing happens
  EXPECT_EQ(count_msgs(plant, SERVER), 0);

  EXPECT_EQ(ipc_reg(c, 4, key, 80, nothing, 1), nullptr);
  EXPECT_STREQ(spc_msg_buffer, "Registration kind out of range: 0 to 3");
  EXPECT_EQ(ipc_reg(nullptr, 1, key, 80, nothing, 1), nullptr);
  EXPECT_STREQ(spc_msg_buffer, "Null argument to ipc_reg");
  EXPECT_EQ(ipc_reg(c, 1, nullptr, 80, nothing, 1), nullptr);
  EXPECT_EQ(ipc_proc_msgs(id(), nullptr), -1);
  EXPECT_EQ(ipc_send_regdata(id(), nullptr, 1, key, 2, nullptr, nullptr), -1);
  EXPECT_EQ(c->regs, nullptr);
  // The last record goes, and with it the receive buffer.
  ipc_detach_client(c);
  EXPECT_EQ(ipc_first_client(), nullptr);
  EXPECT_EQ(ipc_rcv_size(), 0u);
}

TEST_F(IpcUnit, AFailedOpenLeavesNoRecordAndAFailedReopenIsTriedAgain) {
  ASSERT_TRUE(plant.ok());
  EXPECT_EQ(ipc_open_client(id(), &NOT_A_MAILBOX, &OWN1, nullptr, 0), nullptr);
  EXPECT_EQ(ipc_first_client(), nullptr);
  EXPECT_NE(std::string(spc_msg_buffer).find("Cannot send an IPC message (error 40)"), std::string::npos)
      << spc_msg_buffer;

  IPC_CLIENT* c = ipc_open_client(id(), &SERVER, &OWN1, nullptr, 0);
  ASSERT_TRUE(c);
  // The server's mailbox stops taking messages: the reopen fails and the record waits, closed.
  c->peer_mbx = NOT_A_MAILBOX;
  EXPECT_EQ(ipc_startup_clients(), -1);
  ASSERT_EQ(ipc_first_client(), c);
  EXPECT_EQ(c->state, IPC_ST_CLOSED);
  c->peer_mbx = SERVER;
  EXPECT_EQ(ipc_startup_clients(), 0);
  ASSERT_EQ(ipc_first_client(), c);
  EXPECT_EQ(c->state, IPC_ST_OPENING);
  EXPECT_EQ(count_msgs(plant, SERVER), 2);  // the first open and the retry
}

}  // namespace ipc_unit_test
