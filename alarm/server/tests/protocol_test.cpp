// The alarm server's message objects in a test task, the logger stand-in warden as a process,
// both on one kernel application: what the stand-in receives of each request, and what the
// receive makes of every kind of response the stand-in's switches produce.
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvdalsrr.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace protocol_test {

namespace {

using kvkit::eventually;
using Clock = std::chrono::steady_clock;

// The numbers follow the order of the rows in def(), counted from 1, and tag() builds on them. A
// row added or moved there has to be matched here, or the tests address another tag.
enum { T_STAT = 1, T_TEXT, T_ASEC, T_POLL, T_REQ, T_RSP };
// The type goes into the low 16 bits and the element into the high 16. tag(T_TEXT) is 2, and
// tag(T_TEXT, 1) would be 2 + 65536 = 65538.
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

KVA_DEF def() {
  KVA_DEF d = kvkit::app_def({{"STATUS", KV_ANALOG, 2, 0, 0},
                              {"TEXT", KV_MESSAGE, 2, 80, 0},
                              {"ASEC", KV_ANALOG, 1, 0, 0},
                              {"POLL", KV_LONG, 1, 0, 0},
                              {"SRVREQ", KV_MAILBOX, 1, 0, 0},
                              {"SRVRSP", KV_MAILBOX, 1, 0, 1}},
                             "D1", "U1");
  return d;
}

// The tests repeat values from this text: lan 3, priority 5, the group, area and alarm texts, the
// order PLANT before INFO, and the counts in "READY 2 groups 2 alarms". Change them together.
const char* kConfig =
    "lan 3\n"
    "asec global 10\n"
    "poll POLL\n"
    "srvreq SRVREQ\n"
    "srvrsp SRVRSP\n"
    "group PLANT ack \"Plant alarms\"\n"
    "group INFO noack \"Information\"\n"
    "alarm 100 group=PLANT area=TANKS priority=5 \"Level high\"\n"
    "alarm 200 group=INFO \"Pump running\"\n";

// The protocol's complaints, collected.
std::mutex g_log_mu;
std::vector<std::string> g_log;
// Installed by SetUp as the log function. The lock is the one log_text() and the places that clear
// g_log take, so a line is never appended while the vector is read or emptied.
void collect(const char* line) {
  std::lock_guard<std::mutex> l(g_log_mu);
  g_log.push_back(line);
}
std::string log_text() {
  std::lock_guard<std::mutex> l(g_log_mu);
  std::string s;
  for (const std::string& x : g_log) s += x + "\n";
  return s;
}

class Protocol : public ::testing::Test {
 protected:
  // The log is emptied before collect is installed, so that a test starts without the lines of the
  // one before. The table file and warden.cfg are written here because start_warden() comes later,
  // and the first test calls it only after it has already queued requests.
  void SetUp() override {
    ASSERT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("ALERTHUB", "the alarm task", "D1", "U1"));
    ASSERT_GE(me, 0);
    kvdalsrv_set_task_id(me);
    {
      std::lock_guard<std::mutex> l(g_log_mu);
      g_log.clear();
    }
    kvdalsrv_set_log(collect);
    ctgen::CtFile f(0x200);
    f.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(T_ASEC)});
    f.write(app.app_dir() + "/d1/ct/global.ct");
    std::ofstream(app.path("warden.cfg")) << kConfig;
  }
  // Asks the child to quit and kills it only if it has not ended within 5 seconds. The pid check
  // covers tests that failed before the child was started. The log function and the task id are
  // global to the process, so they are reset for the next test.
  void TearDown() override {
    if (warden.pid() > 0) {
      warden.send("quit");
      if (!warden.reaped(5000)) warden.kill();
    }
    kvdalsrv_set_log(nullptr);
    kvdalsrv_set_task_id(-1);
  }
  void start_warden() {
    // With the default action, a write to the pipe of a child that has already ended would kill
    // the whole test process. Ignored, the write merely fails and the test can report it.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(app.define_task("U1", "D1", "WARDEN", "-p 1000", tag(T_STAT), tag(T_TEXT)), 0);
    ASSERT_TRUE(warden.start({std::string(KV_BIN_DIR) + "/warden"}, app.env("U1", "D1", app.app_dir())));
    // Waiting for this line means that the configuration has been read before any test sends a
    // command.
    ASSERT_EQ(warden.line(10000), "READY 2 groups 2 alarms");
  }
  std::string call(const std::string& cmd) { return warden.call(cmd, 30000); }
  // The stand-in's lines of the requests it received.
  std::vector<std::string> received() {
    // The answer is a list of lines closed by END. TIMEOUT and EOF end the loop too, otherwise a
    // dead child would keep it running forever. Each line is cut at " src=" so that the sender
    // does not enter the comparison; a line without that part is kept whole.
    warden.send("srv received");
    std::vector<std::string> v;
    for (std::string l; (l = warden.line(10000)) != "END";) {
      if (l == "TIMEOUT" || l == "EOF") break;
      v.push_back(l.substr(0, l.find(" src=")));
    }
    return v;
  }
  int waiting() {
    uint16_t n = 0;
    // A failed count gives -1, which the callers' test for more than 0 treats like an empty
    // mailbox.
    return kv_count_mbx(me, rsp.Tag(), &n) == 0 ? n : -1;
  }
  bool response_waiting(int ms = 30000) { return eventually([&] { return waiting() > 0; }, ms); }

  // Declared before the child and the tags, and therefore destroyed after them.
  kvkit::TestApp app{"ASV", def(), "alsrv"};
  int16_t me = -1;
  kvkit::Child warden;
  TAG req{tag(T_REQ)};
  TAG rsp{tag(T_RSP)};
};

// The records stay in store and the result only points at them. A second call with the same store
// may move or overwrite them, so a message built on the first list has to be sent before that. The
// seq values run from 1 to n, which lets a test recognise the last record.
std::vector<void*> ack_records(std::vector<srr_ack_rec>& store, size_t n) {
  store.assign(n, srr_ack_rec{});
  std::vector<void*> v;
  for (size_t i = 0; i < n; i++) {
    store[i].seq = uint32_t(i + 1);
    v.push_back(&store[i]);
  }
  return v;
}

// The blocks of a request as the kernel holds them: length and User1 of each.
std::vector<std::pair<int, int>> queued(int16_t me, uint32_t mbx) {
  // Looks at up to 8 headers and leaves the blocks in the mailbox. A failed query gives an empty
  // list, the same as an empty mailbox.
  MBXMSG h[8] = {};
  uint16_t got = 0;
  std::vector<std::pair<int, int>> v;
  if (kv_query_mbx(me, mbx, h, 0, 8, &got) != 0) return v;
  for (int i = 0; i < got; i++) v.push_back({h[i].len, h[i].User1});
  return v;
}

}  // namespace

// Follows acknowledgements from the sender's cut into blocks to the logger's own account of them.
// 1586 records of 40 bytes plus 20 make 63460, which fits the 63488-byte buffer below; one more
// record would make 63500.
TEST_F(Protocol, RequestsAreCutIntoBlocksAsTheLoggerReceivesThem) {
  std::vector<srr_ack_rec> store;
  // Before the logger runs the blocks stay in its mailbox as sent.
  kvdalsrr_msg one(me, REQ_ACKNOWLEDGE_ALARM, 40, 1586, nullptr);
  one.PutData(ack_records(store, 1586));
  one.Send(&req);
  using P = std::vector<std::pair<int, int>>;
  // User1 holds the block index times 256 plus the block count. A single block gives 0 * 256 + 1 =
  // 1; of two blocks the first gives 2 and the second 1 * 256 + 2 = 258.
  EXPECT_EQ(queued(me, req.Tag()), (P{{20 + 1586 * 40, 1}}));
  MBXMSG h{};
  std::vector<uint8_t> buf(63488);
  h.body = buf.data();
  h.size = uint16_t(buf.size());
  // Reading takes the block out of the mailbox, which is why the next check of the queue does not
  // list it.
  ASSERT_EQ(kv_read_mbx(me, req.Tag(), &h, 0), 0);
  uint32_t head[4];
  std::memcpy(head, buf.data(), 16);
  EXPECT_EQ(head[0], 2u);
  EXPECT_EQ(head[2], 40u);
  EXPECT_EQ(head[3], 1586u);
  srr_ack_rec last;
  // The records begin after 16 bytes, so record 1586 lies at 16 + 1585 * 40 = 63416 and ends at
  // 63456, four bytes before the end of the block.
  std::memcpy(&last, buf.data() + 16 + 1585 * 40, 40);
  // The unary plus passes a value, so EXPECT_EQ does not bind a reference to the member of the
  // record.
  EXPECT_EQ(+last.seq, 1586u);

  kvdalsrr_msg two(me, REQ_ACKNOWLEDGE_ALARM, 40, 1586, nullptr);
  two.PutData(ack_records(store, 1587));
  two.Send(&req);
  EXPECT_EQ(queued(me, req.Tag()), (P{{20 + 1586 * 40, 2}, {20 + 40, 258}}));
  EXPECT_EQ(two.GetData()->size(), 1587u);  // the caller empties the list

  kvdalsrr_msg active(me, REQ_ACTIVE_LIST, 0, 0, nullptr);
  // A request without records is still one block of 20 bytes, and it queues behind the two that
  // are already there.
  active.Send(&req);
  EXPECT_EQ(queued(me, req.Tag()), (P{{20 + 1586 * 40, 2}, {20 + 40, 258}, {20, 1}}));

  // The logger takes them in order, each block on its own.
  start_warden();
  // The logger's list is cumulative: asking for it does not empty it, so it can be polled here and
  // compared in full afterwards.
  ASSERT_TRUE(eventually([&] { return received().size() == 3; }, 10000));
  EXPECT_EQ(received(), (std::vector<std::string>{"REQ id=7 index=0 count=2 len=63460 size=40 n=1586",
                                                  "REQ id=7 index=1 count=2 len=60 size=40 n=1",
                                                  "REQ id=4 index=0 count=1 len=20 size=0 n=0"}));
  // It answered the acknowledgement once, and the active list.
  kvdalsrr_msg in(me, RSP_ACTIVE_LIST, 0);
  ASSERT_TRUE(response_waiting());
  // The id given to the constructor does not limit what is received. Receive returns the id it
  // found, here that of the acknowledgement, and the same object then takes the active list.
  EXPECT_EQ(in.Receive(&rsp), RSP_ACKNOWLEDGE_ALARM);
  ASSERT_TRUE(response_waiting());
  EXPECT_EQ(in.Receive(&rsp), RSP_ACTIVE_LIST);
  EXPECT_EQ(in.GetData()->size(), 0u);
  EXPECT_EQ(waiting(), 0);
}

// One occurrence is acknowledged and the other gets a logbook entry; the lists are then fetched
// again to see both changes. Every request waits for its response before the next is sent, so the
// order of the responses is fixed.
TEST_F(Protocol, AcknowledgementAndLogbookChangeTheLoggersModel) {
  start_warden();
  ASSERT_EQ(call("time 1700000000.250"), "OK");
  ASSERT_EQ(call("raise 100"), "OK seq=1");
  ASSERT_EQ(call("raise 200"), "OK seq=2");
  // Read after both raises are answered, so that the rise of 2 checked later stands for the
  // acknowledgement and the logbook entry.
  int poll = kvkit::read_int(me, tag(T_POLL));

  kvdalsrr_msg list(me, REQ_ACTIVE_LIST, 0);
  list.Send(&req);
  kvdalsrr_msg in(me, RSP_ACTIVE_LIST, 0);
  ASSERT_TRUE(response_waiting());
  ASSERT_EQ(in.Receive(&rsp), RSP_ACTIVE_LIST);
  ASSERT_EQ(in.GetData()->size(), 2u);
  srr_alarm_rec a;
  std::memcpy(&a, (*in.GetData())[0], sizeof a);
  EXPECT_EQ(+a.lan_id, 3u);
  EXPECT_EQ(+a.seq, 1u);
  EXPECT_EQ(+a.aid, 100u);
  EXPECT_EQ(+a.priority, 5);
  EXPECT_EQ(+a.state, 3);
  EXPECT_EQ(+a.t_initial, 1700000000u);
  EXPECT_EQ(+a.ms_initial, 250);
  EXPECT_STREQ(a.group, "PLANT");
  EXPECT_STREQ(a.area, "TANKS");
  EXPECT_STREQ(a.text, "Level high");

  // The three numbers are copied from the record just received, so the acknowledgement refers to
  // exactly that occurrence. ack and acks are locals that the message points to and must live
  // until it is sent.
  srr_ack_rec ack{};
  ack.lan_id = a.lan_id;
  ack.seq = a.seq;
  ack.aid = a.aid;
  std::strcpy(ack.op, "OPER1");
  std::vector<void*> acks{&ack};
  kvdalsrr_msg req_ack(me, REQ_ACKNOWLEDGE_ALARM, 40, 1586, &acks);
  req_ack.Send(&req);
  ASSERT_TRUE(response_waiting());
  EXPECT_EQ(in.Receive(&rsp), RSP_ACKNOWLEDGE_ALARM);

  srr_logbook_rec lb{};
  lb.one = 1;
  lb.seq = 2;
  lb.aid = 200;
  std::memcpy(lb.op, "OPERATOR", 8);  // eight characters, no terminator
  lb.one16 = 1;
  std::memset(lb.text, 'x', sizeof lb.text);  // 160 characters, no terminator
  std::vector<void*> lbs{&lb};
  // 311 records of 204 bytes plus 20 make 63464; a 312th would make 63668, more than the 63488
  // bytes of the first test's buffer.
  kvdalsrr_msg req_lb(me, REQ_INSERT_LOGBK_ENTRY, 204, 311, &lbs);
  req_lb.Send(&req);
  ASSERT_TRUE(response_waiting());
  EXPECT_EQ(in.Receive(&rsp), RSP_INSERT_LOGBK_ENTRY);

  // Each change of the model is announced on the poll trigger.
  EXPECT_TRUE(eventually([&] { return kvkit::read_int(me, tag(T_POLL)) >= poll + 2; }));
  kvdalsrr_msg book(me, REQ_LOGBOOK_LIST, 0);
  book.Send(&req);
  ASSERT_TRUE(response_waiting());
  ASSERT_EQ(in.Receive(&rsp), RSP_LOGBOOK_LIST);
  ASSERT_EQ(in.GetData()->size(), 1u);
  srr_logbook_rec got;
  std::memcpy(&got, (*in.GetData())[0], sizeof got);
  EXPECT_EQ(+got.seq, 2u);
  // Both fields are filled to their last byte, so they are compared by length. A comparison as C
  // strings would read on into whatever follows.
  EXPECT_EQ(std::string(got.op, 8), "OPERATOR");
  EXPECT_EQ(std::string(got.text, 160), std::string(160, 'x'));

  list.Send(&req);
  ASSERT_TRUE(response_waiting());
  ASSERT_EQ(in.Receive(&rsp), RSP_ACTIVE_LIST);
  ASSERT_EQ(in.GetData()->size(), 2u);
  std::memcpy(&a, (*in.GetData())[0], sizeof a);
  // The acknowledgement took the first record's state from 3 to 2 and left the operator's name in
  // it. The second record shows the logbook entry, which was sent with its seq 2 and aid 200.
  EXPECT_EQ(+a.state, 2);
  EXPECT_STREQ(a.op, "OPER1");
  std::memcpy(&a, (*in.GetData())[1], sizeof a);
  EXPECT_EQ(+a.logbook, 1);
}

namespace {

// One response of the logger against the receive: the switches, the alarms in the model, the
// request, and what each receive in turn must give.
struct RESULT {
  int32_t id;      // SRR_NONE: refused or nothing
  size_t records;  // of a response
};
struct RECEIVE_CASE {
  const char* name;
  // Each is sent with "srv " in front, after all switches have been set back.
  std::vector<std::string> switches;
  int alarms;  // occurrences raised with flood
  int request;
  std::vector<RESULT> results;
  // Compared only if the first response was accepted; rows that expect SRR_NONE carry 0, 0 here.
  int index, count;     // block index and count of the last block of the first response
  const char* logged;   // a part of the log, or "" for no log line
  int min_ms, max_ms;   // the first receive's time (0: no bound)
};

}  // namespace

TEST_F(Protocol, ReceiveTakesWholeResponsesAndRefusesBrokenOnes) {
  // 126 records of 500 bytes plus 20 make 63020; with 127 it would be 63520.
  const int A = 126;  // alarm records per block
  // Numbering from 0 ends 7 blocks at index 6, numbering from 1 at index 7, so index 6 of 7 is the
  // last block only in the first case. The rows for a single block allow less than 1000 ms, which
  // shows that Receive does not sit out the 1100 ms it waits for a missing block. The lengths in
  // the log follow from the switch: 3 alarms make 20 + 1500 = 1520, and "short 100" leaves 1420.
  const std::vector<RECEIVE_CASE> cases = {
      {"numbering from 0, 7 blocks", {"number 0"}, 7 * A, REQ_ACTIVE_LIST, {{RSP_ACTIVE_LIST, 7 * A}}, 6, 7, "", 0, 0},
      {"numbering from 1, 7 blocks", {"number 1"}, 7 * A, REQ_ACTIVE_LIST, {{RSP_ACTIVE_LIST, 7 * A}}, 7, 7, "", 0, 0},
      {"numbering from 0, 200 blocks", {"number 0"}, 200 * A, REQ_ACTIVE_LIST, {{RSP_ACTIVE_LIST, 200 * A}}, 199, 200, "", 0, 0},
      {"numbering from 1, 200 blocks", {"number 1"}, 200 * A, REQ_ACTIVE_LIST, {{RSP_ACTIVE_LIST, 200 * A}}, 200, 200, "", 0, 0},
      {"block 0 of 1 ends at once", {"number 0"}, 3, REQ_ACTIVE_LIST, {{RSP_ACTIVE_LIST, 3}}, 0, 1, "", 0, 1000},
      {"block 1 of 1 ends at once", {"number 1"}, 3, REQ_ACTIVE_LIST, {{RSP_ACTIVE_LIST, 3}}, 1, 1, "", 0, 1000},
      {"two responses back to back from 0", {"number 0", "backtoback on"}, 3, REQ_GROUP_LIST,
       {{RSP_GROUP_LIST, 2}, {RSP_ACTIVE_LIST, 3}}, 0, 1, "", 0, 0},
      {"two responses back to back from 1", {"number 1", "backtoback on"}, 2 * A, REQ_GROUP_LIST,
       {{RSP_GROUP_LIST, 2}, {RSP_ACTIVE_LIST, 2 * A}}, 1, 1, "", 0, 0},
      {"id 57", {"id 57"}, 3, REQ_ACTIVE_LIST, {{57, 0}}, 0, 1, "", 0, 0},
      {"id 49", {"id 49"}, 3, REQ_ACTIVE_LIST, {{SRR_NONE, 0}}, 0, 0, "id 49 is no response", 0, 0},
      {"a wrong record size", {"recsize 499"}, 3, REQ_ACTIVE_LIST, {{SRR_NONE, 0}}, 0, 0, "record size 499, not 500", 0, 0},
      {"a short body", {"short 100"}, 3, REQ_ACTIVE_LIST, {{SRR_NONE, 0}}, 0, 0, "length 1420, not 20 + 3 x 500", 0, 0},
      {"no body", {"short 20"}, 0, REQ_ACTIVE_LIST, {{SRR_NONE, 0}}, 0, 0, "length 0: no body", 0, 0},
      {"every block one byte short", {"short 1"}, 2 * A, REQ_ACTIVE_LIST, {{SRR_NONE, 0}}, 0, 0, "(1 of 2) dropped: length", 0, 0},
      {"block 0 of 2, then nothing", {"stall on"}, 2 * A, REQ_ACTIVE_LIST, {{SRR_NONE, 0}}, 0, 0,
       "1 of 2 blocks after 1100 ms", 1100, 0},
  };
  start_warden();
  // The number of occurrences now in the logger. Neighbouring cases with the same number share
  // them, and only a change costs a restart and a new flood.
  int raised = 0;
  for (const RECEIVE_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // One logger serves all cases and keeps its switches, so each case first undoes what earlier
    // ones set.
    for (const char* s : {"number 0", "id off", "recsize off", "short off", "backtoback off", "stall off"})
      ASSERT_EQ(call(std::string("srv ") + s), "OK");
    for (const std::string& s : c.switches) ASSERT_EQ(call("srv " + s), "OK");
    if (c.alarms != raised) {
      ASSERT_EQ(call("restart 0"), "OK");
      if (c.alarms) {
        ASSERT_EQ(call("flood " + std::to_string(c.alarms)).rfind("OK flood", 0), 0u);
      }
      raised = c.alarms;
    }
    {
      // Emptied after the switches and the flood, so that only lines caused by this case's
      // receives count. Cases without an expected line require an empty log.
      std::lock_guard<std::mutex> l(g_log_mu);
      g_log.clear();
    }
    kvdalsrr_msg request(me, c.request, 0);
    request.Send(&req);
    // One object takes all responses of the case. In the back-to-back rows the second result must
    // be 3 records and not 2 + 3 = 5, so each Receive has to replace the earlier records.
    kvdalsrr_msg in(me, RSP_ACTIVE_LIST, 0);
    for (size_t k = 0; k < c.results.size(); k++) {
      // The clock starts only once a block is in the mailbox, so the time measured is that of
      // Receive and not of the logger's answer.
      ASSERT_TRUE(response_waiting()) << "response " << k;
      auto t0 = Clock::now();
      int32_t id = in.Receive(&rsp);
      long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
      EXPECT_EQ(id, c.results[k].id) << "response " << k;
      EXPECT_EQ(in.GetData()->size(), c.results[k].records) << "response " << k;
      if (k == 0) {
        if (c.min_ms) {
          EXPECT_GE(ms, c.min_ms);
        }
        if (c.max_ms) {
          EXPECT_LT(ms, c.max_ms);
        }
        if (id != SRR_NONE) {
          EXPECT_EQ(in.BlockIndex(), c.index);
          EXPECT_EQ(in.BlockCount(), c.count);
        }
      }
      // The records are whole and in the logger's order.
      const std::vector<void*>& v = *in.GetData();
      for (size_t i = 0; id == RSP_ACTIVE_LIST && i < v.size(); i++) {
        srr_alarm_rec a;
        std::memcpy(&a, v[i], sizeof a);
        // Compared relative to the first record, so the check does not depend on the number at
        // which the flood began.
        ASSERT_EQ(+a.seq, (*static_cast<srr_alarm_rec*>(v[0])).seq + i) << i;
        ASSERT_EQ(+a.lan_id, 3u);
      }
      if (id == RSP_GROUP_LIST) {
        EXPECT_STREQ(static_cast<srr_group_rec*>(v[0])->name, "PLANT");
        EXPECT_STREQ(static_cast<srr_group_rec*>(v[1])->text, "Information");
      }
    }
    std::string log = log_text();
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    // Nothing is left behind for the next case.
    EXPECT_TRUE(eventually([&] { return call("srv").find("queued=0") != std::string::npos; }, 10000));
    // Emptied only after the logger reports queued=0, because blocks it still held could arrive
    // after the loop. A refused response can leave blocks behind, and the next case would take
    // them for its own.
    kvdalsrr_msg drain(me, RSP_ACTIVE_LIST, 0);
    while (waiting() > 0) drain.Receive(&rsp);
  }
}

}  // namespace protocol_test
