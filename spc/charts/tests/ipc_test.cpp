// The registration protocol between processes on the kernel: a data-side and a graph-side SPC
// task (spc_ipcpeer) running the task's real set-up and trigger loop, and the test itself playing
// one side with raw mailbox messages where the other side's behaviour is to be seen exactly.
#include <ctime>

#include "spcipc.h"
#include "spckit_ipc.h"

namespace ipc_test {

using namespace spckit;

namespace {

const uint32_t DATAMBX = tag(T_MBX, 1);   // SPCDATAMBX
const uint32_t GRPHMBX = tag(T_IMBX, 0);  // SPCGRPHMBX
const uint32_t TESTMBX = tag(T_IMBX, 5);  // the test's own mailbox when it plays a client

std::string key_hex(char fill) {
  std::string h;
  for (int i = 0; i < 80; i++) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", unsigned(uint8_t(fill + (i % 7))));
    h += b;
  }
  return h;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// OPEN, OPENACK, REG, REGACK, REGDATA, DEREG, CLOSE, CLOSEACK between the two tasks, with the
// states of both sides; the server's receive buffer goes with its last client and comes back.
TEST(IpcProtocol, OpenRegisterDataDeregisterClose) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer data(p, "DATA");
  Peer graph(p, "GRAPH");
  ASSERT_TRUE(data.ok() && graph.ok());
  EXPECT_EQ(data.cmd("setup"), "0");
  EXPECT_EQ(graph.cmd("setup"), "0");
  EXPECT_TRUE(graph.until("state", "1 0/1/0/0")) << graph.cmd("state");
  EXPECT_TRUE(data.until("state", "1 1/0/0/0")) << data.cmd("state");

  EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('a') + " A"), "0");
  EXPECT_EQ(graph.event("cb A"), "cb A type=6 kind=1 len=0");  // the acknowledgement, no body
  EXPECT_TRUE(data.until("state", "1 1/0/1/0"));
  EXPECT_EQ(graph.cmd("state"), "1 0/1/1/1");
  EXPECT_EQ(data.cmd("bufsize"), "80");

  EXPECT_EQ(data.cmd("senddata 1 92"), "0");
  EXPECT_EQ(graph.event("cb A"), "cb A type=8 kind=1 len=92 rk=23130 b0=90 b1=90");
  EXPECT_EQ(data.cmd("senddata 2 92"), "0");  // no registration of kind 2

  EXPECT_EQ(graph.cmd("ipcdereg A"), "0");
  EXPECT_TRUE(data.until("state", "1 1/0/0/0"));
  EXPECT_EQ(graph.cmd("state"), "1 0/1/0/0");

  EXPECT_EQ(graph.cmd("close"), "0");
  EXPECT_TRUE(graph.until("state", "0"));  // detached on the CLOSEACK
  EXPECT_TRUE(data.until("state", "0"));
  EXPECT_EQ(data.cmd("bufsize"), "0");

  // A new connection: the next read allocates the buffer again.
  EXPECT_NE(graph.cmd("openx 0"), "null");
  EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('k') + " K"), "0");
  EXPECT_TRUE(data.until("state", "1 1/0/1/0"));
  EXPECT_EQ(data.cmd("bufsize"), "80");
  for (const std::string& e : graph.events()) EXPECT_FALSE(has(e, "type=8")) << e;
}

// A second OPEN from the same task and mailbox replaces the server's record: its registrations
// go, and the client registers again after the acknowledgement, under a new stamp.
TEST(IpcProtocol, SecondOpenReplacesTheServersRecord) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer data(p, "DATA");
  Peer graph(p, "GRAPH");
  ASSERT_EQ(data.cmd("setup"), "0");
  ASSERT_EQ(graph.cmd("setup"), "0");
  EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('a') + " A"), "0");
  EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('b') + " B"), "0");
  EXPECT_TRUE(data.until("state", "1 1/0/2/0")) << data.cmd("state");
  EXPECT_TRUE(graph.until("state", "1 0/1/2/2"));
  EXPECT_NE(graph.event("cb A type=6"), "");
  EXPECT_NE(graph.event("cb B type=6"), "");
  std::string stamp = graph.cmd("stamps");
  EXPECT_EQ(graph.cmd("startup"), "0");
  EXPECT_NE(graph.cmd("stamps"), stamp);
  EXPECT_NE(graph.event("cb A type=6"), "");
  EXPECT_NE(graph.event("cb B type=6"), "");
  EXPECT_TRUE(data.until("state", "1 1/0/2/0")) << data.cmd("state");  // two, not four
  EXPECT_EQ(data.cmd("senddata 1 4"), "0");
  EXPECT_EQ(graph.event("cb A"), "cb A type=8 kind=1 len=4 rk=23130 b0=90 b1=90");
  EXPECT_EQ(graph.event("cb B"), "cb B type=8 kind=1 len=4 rk=23130 b0=90 b1=90");
}

// The data task stops (IPC_CLOSEACK to its open client) and a new one starts (its forced write of
// SPCDATATRIG): the client reopens and registers every key again with no command of its own.
TEST(IpcProtocol, RestartedServerGetsEveryKeyAgain) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer graph(p, "GRAPH");
  {
    Peer data(p, "DATA");
    ASSERT_EQ(data.cmd("setup"), "0");
    ASSERT_EQ(graph.cmd("setup"), "0");
    EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('a') + " A"), "0");
    EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('b') + " B"), "0");
    EXPECT_TRUE(data.until("state", "1 1/0/2/0"));
  }  // quits: Dtp_Destroy shuts the server down
  EXPECT_TRUE(graph.until("state", "1 0/3/2/2")) << graph.cmd("state");  // opening
  graph.events();
  Peer data2(p, "DATA");
  ASSERT_EQ(data2.cmd("setup"), "0");
  EXPECT_NE(graph.event("cb A type=6"), "");
  EXPECT_NE(graph.event("cb B type=6"), "");
  EXPECT_TRUE(data2.until("state", "1 1/0/2/0")) << data2.cmd("state");
  EXPECT_EQ(graph.cmd("state"), "1 0/1/2/2");
  EXPECT_EQ(data2.cmd("senddata 1 2"), "0");
  EXPECT_NE(graph.event("cb A type=8"), "");
  EXPECT_NE(graph.event("cb B type=8"), "");
}

// The test plays the data task towards a graph task: data before the acknowledgement is dropped
// and the acknowledgement reaches the callback as type 6; data for an unknown tag word is answered
// with IPC_DEREG; malformed or foreign messages are dropped while the ones after them are served.
TEST(IpcClient, AgainstAServerPlayedByTheTest) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer graph(p, "GRAPH");
  ASSERT_TRUE(graph.ok());
  time_t before = std::time(nullptr);
  ASSERT_EQ(graph.cmd("setup"), "0");
  RawMsg m;
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_OPEN);
  EXPECT_EQ(m.src_task, graph.task());
  EXPECT_EQ(m.src_tag, GRPHMBX);
  EXPECT_GT(time_t(m.user2), before);  // at least one second after the call
  const uint32_t stamp = m.user2;
  const int16_t g = graph.task();

  EXPECT_EQ(graph.cmd("ipcreg 1 " + key_hex('a') + " A"), "0");  // opening: nothing sent yet
  EXPECT_EQ(count_msgs(p, DATAMBX), 0);
  ASSERT_EQ(put_msg(p, g, GRPHMBX, IPC_OPENACK, 0, stamp, TESTMBX), 0);
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_REG);
  EXPECT_EQ(m.len, 80);
  EXPECT_EQ(m.user2, stamp);
  EXPECT_EQ(m.user1 >> 14, 1);
  const uint16_t word = m.user1;

  std::vector<uint8_t> rec(92, 0);
  rec[0] = 10;
  rec[2] = 77;
  put_msg(p, g, GRPHMBX, IPC_REGDATA, word, stamp, TESTMBX, rec);       // before the ack: dropped
  put_msg(p, g, GRPHMBX, IPC_REGDATA, word, stamp + 1, TESTMBX, rec);   // another stamp: dropped
  put_msg(p, g, GRPHMBX, 77, word, stamp, TESTMBX, std::vector<uint8_t>(3000, 1));  // unknown type
  put_msg(p, g, GRPHMBX, IPC_CLOSE, 0, stamp, TESTMBX);                 // a server's message: not for a client
  put_msg(p, g, GRPHMBX, IPC_REGACK, word, stamp, TESTMBX);
  put_msg(p, g, GRPHMBX, IPC_REGDATA, word, stamp, TESTMBX, {10});      // no record kind: dropped
  put_msg(p, g, GRPHMBX, IPC_REGDATA, word, stamp, TESTMBX, rec);
  put_msg(p, g, GRPHMBX, IPC_REGDATA, uint16_t(word + 5), stamp, TESTMBX, rec);  // unknown word
  EXPECT_EQ(graph.event("cb A"), "cb A type=6 kind=1 len=0");
  EXPECT_EQ(graph.event("cb A"), "cb A type=8 kind=1 len=92 rk=10 b0=77 b1=0");
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_DEREG);
  EXPECT_EQ(m.user1, uint16_t(word + 5));
  EXPECT_EQ(graph.cmd("state"), "1 0/1/1/1");
  EXPECT_EQ(graph.events(), std::vector<std::string>());

  // IPC_REOPEN: the client opens again (new stamp) and registers after the acknowledgement.
  put_msg(p, g, GRPHMBX, IPC_REOPEN, 0, 0, TESTMBX);
  ASSERT_TRUE(take_msg(p, DATAMBX, &m));
  EXPECT_EQ(m.type, IPC_OPEN);
  EXPECT_GT(m.user2, stamp);
  // The server goes away: the open client waits for its restart (opening).
  put_msg(p, g, GRPHMBX, IPC_CLOSEACK, 0, m.user2, TESTMBX);
  EXPECT_TRUE(graph.until("state", "1 0/3/1/1")) << graph.cmd("state");
  EXPECT_EQ(count_msgs(p, DATAMBX), 0);
}

// The test plays a graph task towards the data task: a second REG of one key replaces its id,
// data goes to the registrations of its kind, DEREG and CLOSE are served; foreign, malformed and
// unconnected messages are dropped, and IPC_REOPEN never makes the server open a connection to
// its own client.
TEST(IpcServer, AgainstAClientPlayedByTheTest) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Peer data(p, "DATA");
  ASSERT_EQ(data.cmd("setup"), "0");
  const int16_t d = data.task();
  const uint32_t S = 1000;
  std::vector<uint8_t> key(80, 'k');
  RawMsg m;
  put_msg(p, p.peer(), DATAMBX, IPC_OPEN, 0, S, TESTMBX);
  ASSERT_TRUE(take_msg(p, TESTMBX, &m));
  EXPECT_EQ(m.type, IPC_OPENACK);
  EXPECT_EQ(m.user2, S);
  EXPECT_EQ(m.src_task, d);
  EXPECT_EQ(m.src_tag, DATAMBX);

  put_msg(p, p.peer(), DATAMBX, 99, 0, S, TESTMBX, std::vector<uint8_t>(500, 3));  // unknown type
  put_msg(p, p.peer(), DATAMBX, IPC_REGDATA, 0x4001, S, TESTMBX, std::vector<uint8_t>(92, 1));  // a client's
  put_msg(p, p.peer(), DATAMBX, IPC_OPENACK, 0, S, TESTMBX);                 // a client's
  put_msg(p, p.peer(), DATAMBX, IPC_REG, 0x4009, S + 7, TESTMBX, key);      // no such connection
  put_msg(p, p.peer(), DATAMBX, IPC_REOPEN, 0, 0, TESTMBX);                 // server records stay
  put_msg(p, p.peer(), DATAMBX, IPC_REG, 0x4001, S, TESTMBX, key);
  put_msg(p, p.peer(), DATAMBX, IPC_REG, 0x4002, S, TESTMBX, key);          // same key, new id
  put_msg(p, p.peer(), DATAMBX, IPC_REG, 0x8003, S, TESTMBX);               // kind 2, no key
  for (uint16_t w : {0x4001, 0x4002, 0x8003}) {
    ASSERT_TRUE(take_msg(p, TESTMBX, &m));
    EXPECT_EQ(m.type, IPC_REGACK);
    EXPECT_EQ(m.user1, w);
  }
  EXPECT_TRUE(data.until("state", "1 1/0/2/0")) << data.cmd("state");
  EXPECT_EQ(data.cmd("senddata 1 92"), "0");
  ASSERT_TRUE(take_msg(p, TESTMBX, &m));
  EXPECT_EQ(m.type, IPC_REGDATA);
  EXPECT_EQ(m.user1, 0x4002);
  EXPECT_EQ(m.len, 92);
  EXPECT_EQ(data.cmd("senddata 2 3"), "0");
  ASSERT_TRUE(take_msg(p, TESTMBX, &m));
  EXPECT_EQ(m.user1, 0x8003);
  EXPECT_EQ(count_msgs(p, TESTMBX), 0);

  put_msg(p, p.peer(), DATAMBX, IPC_DEREG, 0x4002, S, TESTMBX);
  EXPECT_TRUE(data.until("state", "1 1/0/1/0"));
  EXPECT_EQ(data.cmd("senddata 1 92"), "0");
  EXPECT_EQ(count_msgs(p, TESTMBX), 0);
  put_msg(p, p.peer(), DATAMBX, IPC_CLOSE, 0, S, TESTMBX);
  ASSERT_TRUE(take_msg(p, TESTMBX, &m));
  EXPECT_EQ(m.type, IPC_CLOSEACK);
  EXPECT_TRUE(data.until("state", "0"));
  EXPECT_EQ(data.cmd("bufsize"), "0");
}

}  // namespace ipc_test
