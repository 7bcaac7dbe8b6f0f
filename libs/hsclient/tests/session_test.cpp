// Sessions and requests across real processes: client tasks (forked processes of their own) talk
// to the historian stand-in through the kernel's mailboxes. The three request modes; a reply for
// another session arriving while a request waits; stale replies during an open; 1000 rows of 1010
// bytes going as two batches in parts; fetches that end with result 8; session ids that collide
// under a seeded generator; refusals and faulty replies; pushed rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hs_plant.h"
#include "hs_testing.h"
#include "hs_values.h"
#include "hsclient.h"
#include "hslog.h"

namespace session_test {

using namespace hsplant;
using namespace hstest;

namespace {

// Opens a session on reply mailbox 2:i; reports "open" and the status when it fails.
HS_SESSION* open_session(int16_t task, Report& rep, const char* name = "DB1", int mbx = 0, const char* mode = "WRITER") {
  HS_SESSION* s = hs_open(task, reply_mbx(mbx), HISTMBX, name, mode);
  if (!s) {
    rep.set(std::string("open_") + name, hs_get_status());
    rep.set(std::string("open_text_") + name, hs_get_errtext());
  }
  return s;
}

using kvkit::dump;

// Completions record what they were called with.
std::string g_calls;
int record(int fnc, int result, void* object) {
  g_calls += std::to_string(fnc) + ":" + std::to_string(result) + ":" + (object ? "obj" : "null") + ";";
  return 0;
}
const void* g_expect_obj = nullptr;
bool g_inside = false;
int record_inside(int fnc, int result, void* object) {
  g_calls += std::to_string(fnc) + ":" + std::to_string(result) + ":" + (object == g_expect_obj ? "A" : "?") +
             (g_inside ? ":inside" : ":outside") + ";";
  return 0;
}

TEST(HsClient, ThreeRequestModes) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "COMM count=1 reply                    # waited for\n"
            "COMM count=1 reply 17 db=1013 text=\"COMM(17,1013) ORA-01013: user requested cancel\"\n"
            "COMM count=1 reply 20                 # to the task's own hook\n"
            "COMM count=1 reply 19                 # the hook is not called for a close, nor for success\n"
            "EXEC reply 17 db=1 text=\"EXEC(17,1) ORA-00001: unique constraint violated\"\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSMODES", [&](int16_t task, Report& rep) {
    rep.set("log", hs_log_open("HT"));
    HS_SESSION* s = open_session(task, rep);
    if (!s) return hs_log_close();
    // 0: wait for the reply.
    rep.set("wait", hs_commit(s, HS_WAIT));
    // 1: the default completion; its error reaches the daily log at a later call.
    rep.set("nowait", hs_commit(s, HS_NOWAIT));
    // A completion function of its own.
    HS_DA* par = make_area({{HS_T_LONG, 4, 0, 0, "A"}}, 1);
    put_i32(par, 0, 0, 7);
    HS_STMT* st = hs_prepare(s, "INSERT INTO T (A) VALUES (?)", par, nullptr);
    rep.set("prep", st ? 0 : hs_get_status());
    rep.set("exec", hs_execute(st, hs_completion(record)));
    rep.set("calls_before", g_calls);
    rep.set("rdid", hs_read_id(s, "T", "K"));  // replies waiting are handled first
    rep.set("calls", g_calls);
    // The task's own hook instead of the daily log.
    g_calls.clear();
    HS_COMPLETION prev = hs_set_completion(record);
    rep.set("prev_is_default", prev == hs_default_completion);
    hs_commit(s, HS_NOWAIT);
    hs_commit(s, HS_NOWAIT);
    hs_read_id(s, "T", "K");
    rep.set("hook_calls", g_calls);
    hs_set_completion(prev);
    hs_close_stmt(st, HS_WAIT);
    drop(par);
    rep.set("close", hs_close(s));
    hs_log_close();
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"log", "0"},
                             {"wait", "0"},
                             {"nowait", "0"},
                             {"prep", "0"},
                             {"exec", "0"},
                             {"calls_before", ""},
                             {"rdid", "0"},
                             {"calls", "11:17:obj;"},
                             {"prev_is_default", "1"},
                             {"hook_calls", "3:20:obj;3:19:obj;"},
                             {"close", "0"}}));
  // The default completion wrote the historian's text to the daily log; the completion function
  // and the task's own hook took theirs instead.
  std::string log = p.client_logs();
  EXPECT_EQ(lines_with(log, "COMM(17,1013) ORA-01013: user requested cancel").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "ORA-00001").size(), 0u) << log;
  EXPECT_EQ(lines_with(log, "COMM(20").size(), 0u) << log;
  EXPECT_EQ(stub.requests("COMM").size(), 4u);
  EXPECT_EQ(stub.requests("EXEC").size(), 1u);
}

TEST(HsClient, ReplyForAnotherSessionArrivesWhileARequestWaits) {
  Plant p;
  ASSERT_TRUE(p.ok());
  // A's commit is answered only when B's commit has come, just before B's own reply.
  Stub stub(p,
            "COMM alias=DBA hold\n"
            "COMM alias=DBB release reply\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSMID", [&](int16_t task, Report& rep) {
    HS_SESSION* a = open_session(task, rep, "DBA");
    HS_SESSION* b = open_session(task, rep, "DBB");
    if (!a || !b) return;
    g_expect_obj = a;
    rep.set("a", hs_commit(a, hs_completion(record_inside)));
    rep.set("calls_a", g_calls);
    g_inside = true;
    rep.set("b", hs_commit(b, HS_WAIT));
    g_inside = false;
    rep.set("calls", g_calls);
    rep.set("slots_free", [&] {
      for (int i = 0; i < a->nslots; i++)
        if (a->slots[i].fnc) return 0;
      return 1;
    }());
    hs_close(a);
    hs_close(b);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"a", "0"},
                             {"calls_a", ""},
                             {"b", "0"},
                             {"calls", "3:0:A:inside;"},
                             {"slots_free", "1"}}));
  std::string log = stub.log();
  ASSERT_EQ(stub.requests("COMM").size(), 2u) << log;
  EXPECT_NE(stub.requests("COMM")[0].find("-> held"), std::string::npos);
  EXPECT_EQ(lines_with(log, "RELEASE 1").size(), 1u);
}

TEST(HsClient, StaleRepliesDuringAnOpenAreDropped) {
  Plant p;
  ASSERT_TRUE(p.ok());
  // Before each OPEN reply comes one with the same session id and another slot, as an earlier
  // session of that id would have left it: result 28 would end the wait, were it taken.
  Stub stub(p,
            "OPEN count=1 stale 28 reply\n"
            "OPEN count=1 stale 17 reply 0\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSOLDREP", [&](int16_t task, Report& rep) {
    hs_log_open("HT");
    hs_set_trace(1);
    HS_SESSION* s = open_session(task, rep, "DB1");
    rep.set("first", s ? 0 : 1);
    rep.set("first_status", hs_get_status());
    HS_SESSION* t = open_session(task, rep, "DB2");
    rep.set("second", t ? 0 : 1);
    rep.set("second_status", hs_get_status());
    rep.set("sessions", hs_first_session() == s && s && !s->next);
    hs_close(s);
    hs_log_close();
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"first", "0"},
                             {"first_status", "0"},
                             {"second", "1"},
                             {"second_status", "5"},  // the real answer: a refusal (result 0)
                             {"sessions", "1"}}));
  auto stale = lines_with(stub.log(), "STALE ");
  ASSERT_EQ(stale.size(), 2u) << stub.log();
  // The trace shows both dropped as old replies, and each open waiting for its own.
  std::string log = p.client_logs();
  for (const std::string& l : stale) {
    std::string id = "message id (" + field(l, "sid") + "," + field(l, "slot") + ")";
    EXPECT_EQ(lines_with(log, "Received old " + id).size(), 1u) << log;
  }
  EXPECT_EQ(lines_with(log, "Waiting for hs_open").size(), 2u) << log;
  EXPECT_EQ(lines_with(log, "Send to histmbox = (1:0) 0,").size(), 3u) << log;  // two opens, a close
}

// Ten text columns of 100 bytes (99 characters and the NUL), every value full.
HS_DA* wide_rows(int rows) {
  std::vector<ColDef> cols(10, ColDef{HS_T_TEXT, 100, HS_CODE_TEXT, 99, "C"});
  HS_DA* par = make_area(cols, rows);
  par->used = int16_t(rows);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < 10; c++) {
      std::string v = "row" + std::to_string(r) + "col" + std::to_string(c);
      v.resize(99, 'x');
      put_text(par, c, r, v.c_str());
    }
  return par;
}

TEST(HsClient, ThousandRowsGoAsTwoBatchesInParts) {
  Plant p;
  ASSERT_TRUE(p.ok());
  // The replies of the unwaited batches are held until the commit: the execute cannot have waited.
  Stub stub(p,
            "EXEC count=2 hold\n"
            "COMM count=1 release reply\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSROWS", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_session(task, rep);
    if (!s) return;
    HS_DA* par = wide_rows(1000);
    int32_t size = 0;
    hs_da_row_size(par, &size, nullptr);
    rep.set("row_size", size);
    HS_STMT* st = hs_prepare(s, "INSERT INTO WIDE VALUES (?,?,?,?,?,?,?,?,?,?)", par, nullptr);
    if (!st) return rep.set("prep", hs_get_status());
    rep.set("nowait", hs_execute(st, HS_NOWAIT));
    int busy = 0;
    for (int i = 0; i < s->nslots; i++) busy += s->slots[i].fnc == FNC_HS_EXEC;
    rep.set("busy", busy);
    rep.set("commit", hs_commit(s, HS_WAIT));
    busy = 0;
    for (int i = 0; i < s->nslots; i++) busy += s->slots[i].fnc != 0;
    rep.set("busy_after", busy);
    // The same rows, each batch waited for.
    rep.set("wait", hs_execute(st, HS_WAIT));
    hs_close_stmt(st, HS_WAIT);
    drop(par);
    hs_close(s);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"row_size", "1010"},
                             {"nowait", "0"},
                             {"busy", "2"},
                             {"commit", "0"},
                             {"busy_after", "0"},
                             {"wait", "0"}}));
  auto execs = stub.requests("EXEC");
  ASSERT_EQ(execs.size(), 4u) << stub.log();
  std::string first = "\"row0col0" + std::string(91, 'x') + "\"";
  std::string mid = "\"row607col0" + std::string(89, 'x') + "\"";
  std::string next = "\"row608col0" + std::string(89, 'x') + "\"";
  std::string last = "\"row999col0" + std::string(89, 'x') + "\"";
  for (int k = 0; k < 4; k += 2) {
    SCOPED_TRACE(k);
    EXPECT_EQ(field(execs[size_t(k)], "rows"), "608");
    EXPECT_EQ(field(execs[size_t(k)], "parts"), "11");  // 6 + 608 * 1010 = 614086 bytes
    EXPECT_EQ(field(execs[size_t(k)], "len"), "614086");
    EXPECT_EQ(field(execs[size_t(k)], "first"), first);
    EXPECT_EQ(field(execs[size_t(k)], "last"), mid);
    EXPECT_EQ(field(execs[size_t(k) + 1], "rows"), "392");
    EXPECT_EQ(field(execs[size_t(k) + 1], "parts"), "7");  // 6 + 392 * 1010 = 395926 bytes
    EXPECT_EQ(field(execs[size_t(k) + 1], "first"), next);
    EXPECT_EQ(field(execs[size_t(k) + 1], "last"), last);
  }
  EXPECT_NE(execs[0].find("-> held"), std::string::npos);
  EXPECT_NE(execs[1].find("-> held"), std::string::npos);
  EXPECT_EQ(lines_with(stub.log(), "RELEASE 2").size(), 1u);
}

TEST(HsClient, FetchesByTheRowsAsked) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "FTCH sql=*T1 reply 8 rows=20\n"
            "FTCH sql=*T2 reply 1 rows=50\n"
            "FTCH sql=*T3 reply 0\n"
            "FTCH sql=*T4 reply 12\n"
            "FTCH sql=*T5 reply 1 rows=20\n"
            "FTCH sql=*T6 reply 1 rows=50\n"
            "FTCH sql=*T7 reply 1 body=0000000000000005000000\n");
  ASSERT_TRUE(stub.ready());
  struct Case {
    const char* table;
    int cap, wanted;
    bool big;         // one text column of 30000 characters: 20 rows per request
    int rows, status;
    const char* text;
    int requests;
  } cases[] = {
      {"T1", 50, 50, false, 20, 8, "", 1},  // fewer rows and the end: one request, no error
      {"T2", 50, 50, false, 50, 0, "", 1},
      {"T3", 50, 50, false, 0, 0, "", 1},
      {"T4", 50, 50, false, -1, 12, "FTCH(12,0): invalid statement handle", 1},
      {"T5", 50, 50, true, 50, 0, "", 3},   // 20 + 20 + 10, each reply in parts
      {"T6", 10, 50, false, 10, 0, "", 1},  // no more than the area holds is asked for
      {"T7", 50, 50, false, -1, 18, "FTCH(18,0): HSIPC_HSUNKNOWN", 1},  // five rows announced, none there
  };
  Client c(p, "HSFETCH", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_session(task, rep);
    if (!s) return;
    for (const Case& k : cases) {
      std::string t = k.table;
      HS_DA* res = k.big ? make_area({{HS_T_TEXT, 30001, HS_CODE_TEXT, 30000, "BIG"}}, k.cap)
                         : make_area({{HS_T_LONG, 4, 0, 0, "A"}, {HS_T_TEXT, 21, HS_CODE_TEXT, 20, "B"}, {HS_T_DOUBLE, 8, 0, 0, "C"}}, k.cap);
      HS_STMT* st = hs_prepare(s, ("SELECT A, B, C FROM " + t).c_str(), nullptr, res);
      if (!st) {
        rep.set(t + "_prep", hs_get_status());
        continue;
      }
      rep.set(t + "_rows", hs_fetch(st, k.wanted));
      rep.set(t + "_status", hs_get_status());
      rep.set(t + "_text", hs_get_errtext());
      rep.set(t + "_used", res->used);
      if (res->used > 0) {
        int last = res->used - 1;
        if (k.big) {
          rep.set(t + "_last", get_text(res, 0, last));
        } else {
          rep.set(t + "_first", std::to_string(get_i32(res, 0, 0)) + "/" + get_text(res, 1, 0) + "/" + std::to_string(get_f64(res, 2, 0)));
          rep.set(t + "_last", std::to_string(get_i32(res, 0, last)) + "/" + get_text(res, 1, last) + "/" + std::to_string(get_f64(res, 2, last)));
        }
      }
      hs_close_stmt(st, HS_WAIT);
      drop(res);
    }
    hs_close(s);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  std::string log = stub.log();
  for (const Case& k : cases) {
    std::string t = k.table;
    SCOPED_TRACE(t);
    EXPECT_EQ(r[t + "_rows"], std::to_string(k.rows));
    EXPECT_EQ(r[t + "_status"], std::to_string(k.status));
    EXPECT_EQ(r[t + "_text"], k.text);
    EXPECT_EQ(lines_with(log, "fnc=FTCH").size() > 0, true);
    EXPECT_EQ(lines_with(log, "sql=\"SELECT A, B, C FROM " + t + "\"").size(), size_t(k.requests) + 2) << "PREP, FTCH, CLST";
  }
  EXPECT_TRUE(has_values(r, {{"T1_first", "0/r0c1/0.200000"},
                             {"T1_last", "190/r19c1/19.200000"},
                             {"T2_last", "490/r49c1/49.200000"},
                             {"T5_last", "r49c0"},
                             {"T6_last", "90/r9c1/9.200000"},
                             {"T4_used", "-1"}}));
  auto big = lines_with(log, "FROM T5\" want=");
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(field(big[0], "want"), "20");
  EXPECT_EQ(field(big[2], "want"), "10");
  EXPECT_EQ(field(lines_with(log, "FROM T6\" want=")[0], "want"), "10");
}

// Seeds the generator so that the next session id drawn is `id` (1 to 32766).
void next_draw(int id) {
  for (uint32_t seed = 1;; seed++) {
    hs_seed_random(seed);
    if (int(hs_random() % 32766) + 1 == id) {
      hs_seed_random(seed);
      return;
    }
  }
}

TEST(HsClient, SessionIdsThatCollideTakeTheFirstGap) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "");
  ASSERT_TRUE(stub.ready());
  struct Step {
    const char* name;  // open this session ("-name": close it)
    int draw, id;
  };
  std::vector<std::vector<Step>> runs = {
      {{"A", 100, 100},
       {"B", 100, 101},     // taken: no gap, one above the highest
       {"C", 100, 102},
       {"D", 200, 200},
       {"-B", 0, 0},
       {"E", 102, 101},     // taken: the gap after 100
       {"F", 32766, 32766},  // the highest id a draw gives
       {"G", 32766, 103}},   // taken: the gap after 102
      {{"H", 32766, 32766},
       {"I", 32766, 32767},
       {"J", 32766, 32765}},  // no gap and 32767 taken: one below the lowest
  };
  for (size_t run = 0; run < runs.size(); run++) {
    SCOPED_TRACE(run);
    Client c(p, "HSIDS" + std::to_string(run), [&](int16_t task, Report& rep) {
      std::map<std::string, HS_SESSION*> open;
      int mbx = 0;
      for (const Step& st : runs[run]) {
        if (st.name[0] == '-') {
          hs_close(open[st.name + 1]);
          open.erase(st.name + 1);
          continue;
        }
        next_draw(st.draw);
        HS_SESSION* s = open_session(task, rep, st.name, mbx++ % 4);
        if (s) open[st.name] = s;
        rep.set(st.name, s ? s->id : -1);
      }
      std::string order;
      for (HS_SESSION* s = hs_first_session(); s; s = s->next) order += std::to_string(s->id) + " ";
      rep.set("order", order);
      for (auto& [n, s] : open) hs_close(s);
    });
    Result r = c.result();
    EXPECT_EQ(r["child"], "done") << dump(r);
    std::vector<int> ids;
    for (const Step& st : runs[run]) {
      if (st.name[0] == '-') continue;
      EXPECT_EQ(r[st.name], std::to_string(st.id)) << st.name;
      ids.push_back(st.id);
    }
    std::sort(ids.begin(), ids.end());
    if (run == 0) ids.erase(std::find(ids.begin(), ids.end(), 101));  // B was closed, E took 101
    std::string order;
    for (int id : ids) order += std::to_string(id) + " ";
    EXPECT_EQ(r["order"], order);
  }
  // The historian saw each session under its id.
  auto opens = stub.requests("OPEN");
  ASSERT_EQ(opens.size(), 10u);
  EXPECT_EQ(field(opens[6], "sid"), "103");
  EXPECT_EQ(field(opens[6], "alias"), "G");
  EXPECT_EQ(field(opens[9], "sid"), "32765");
}

TEST(HsClient, TerminationWhileARequestIsOutstanding) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "COMM count=1 drop\n"
            "NXID count=1 sleep 500 reply   # comes after the wait has ended\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSTERM", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_session(task, rep);
    if (!s) return;
    int64_t t0 = now_ms();
    rep.set("commit", hs_commit(s, HS_WAIT));
    rep.set("commit_ms", now_ms() - t0);
    rep.set("stopping", hs_get_shutdown());
    rep.set("text", hs_get_errtext());
    // Stopping: a request that waits ends at once, without a report...
    t0 = now_ms();
    rep.set("next", hs_next_id(s, "T", "K"));
    rep.set("next_status", hs_get_status());
    rep.set("next_ms", now_ms() - t0);
    // ...unless the wait mode is set: then signal 1 is masked and the reply is waited for.
    hs_set_wait_mode(1);
    rep.set("next2", hs_next_id(s, "T", "K"));
    rep.set("close", hs_close(s));
  });
  ASSERT_TRUE(stub.wait_for("fnc=COMM"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string err;
  ASSERT_EQ(kva_signal(p.name(), "U1", "HSTERM", KV_SIG_TERM, &err), 0) << err;
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["commit"], "0");  // ends quietly
  EXPECT_LT(std::stol(r["commit_ms"]), 15000);  // well before the 30 s time bound
  EXPECT_TRUE(has_values(r, {{"stopping", "1"},
                             {"text", ""},
                             {"next", "0"},
                             {"next_status", "0"}}));
  EXPECT_LT(std::stol(r["next_ms"]), 2000);
  EXPECT_EQ(r["next2"], "2");  // the stand-in's counter: the first reply was not waited for
  EXPECT_EQ(r["close"], "0");
  EXPECT_EQ(stub.requests("NXID").size(), 2u);
  // A close while stopping does not wait for its reply: the stand-in may take it after the child
  // has ended.
  EXPECT_TRUE(stub.wait_for("fnc=CLOS"));
  EXPECT_EQ(stub.requests("CLOS").size(), 1u);
}

TEST(HsClient, SendsLostWhileStoppingGoToTheDailyLog) {
  PlantDef def;
  def.maxmbx = 1;  // one 64 KiB heap of mailbox memory
  Plant p(def);
  ASSERT_TRUE(p.ok());
  Stub stub(p, "COMM stall reply\n");  // after the commit, nothing more is read
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSLOST", [&](int16_t task, Report& rep) {
    hs_log_open("HT");
    HS_SESSION* s = open_session(task, rep);
    if (!s) return hs_log_close();
    HS_DA* par = wide_rows(100);  // 101006 bytes: two parts
    HS_STMT* st = hs_prepare(s, "INSERT INTO WIDE VALUES (?,?,?,?,?,?,?,?,?,?)", par, nullptr);
    rep.set("commit", hs_commit(s, HS_WAIT));
    // Not stopping: the full mailbox memory is a failure with the kernel's error number.
    rep.set("exec1", hs_execute(st, HS_NOWAIT));
    rep.set("text1", hs_get_errtext());
    char name[33] = {};
    kv_get_task_name(task, name);
    kv_signal_task(task, name, KV_SIG_TERM);
    // Stopping: the lost request ends quietly.
    rep.set("exec2", hs_execute(st, HS_NOWAIT));
    rep.set("text2", hs_get_errtext());
    rep.set("stopping", hs_get_shutdown());
    rep.set("close", hs_close(s));
    drop(par);
    hs_log_close();
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"commit", "0"},
                             {"exec1", "-1"},
                             {"text1", "EXEC(-1,35): kernel failure"},
                             {"exec2", "0"},
                             {"text2", ""},
                             {"stopping", "1"},
                             {"close", "0"}}));
  std::string log = p.client_logs();
  auto lost = lines_with(log, "Request lost while stopping: ");
  ASSERT_EQ(lost.size(), 1u) << log;
  EXPECT_NE(lost[0].find("FNC_HS_EXEC to DB1"), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find("60008 bytes, kernel error 35"), std::string::npos) << lost[0];
}

// Other clients' requests to the historian (the stub's noise in its mailbox) neither wake the
// waiting client nor shorten its wait: the time bound (5 s for limit 5) alone ends it, whether
// the historian mailbox is found along the domain chain or not.
TEST(HsClient, TheWaitLimitIsATimeBoundThatOtherRequestsDoNotShorten) {
  struct Case {
    bool object10;  // the historian mailbox is global object 10 of the parent domain
    int64_t min_ms, max_ms;
  } cases[] = {
      {true, 4900, 15000},
      {false, 4900, 15000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.object10);
    PlantDef def;
    def.histmbx_object = k.object10;
    Plant p(def);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> args;
    if (!k.object10) args = {"-m", "1:0"};
    Stub stub(p, "COMM noise 6 drop\n", args);
    ASSERT_TRUE(stub.ready());
    Client c(p, "HSLIMIT", [&](int16_t task, Report& rep) {
      HS_SESSION* s = open_session(task, rep);
      if (!s) return;
      rep.set("prev", hs_set_wait_limit(5));
      int64_t t0 = now_ms();
      rep.set("commit", hs_commit(s, HS_WAIT));
      rep.set("ms", now_ms() - t0);
      rep.set("text", hs_get_errtext());
      hs_close(s);
    });
    Result r = c.result();
    EXPECT_EQ(r["child"], "done") << dump(r);
    EXPECT_TRUE(has_values(r, {{"prev", "30"},
                               {"commit", "10"},
                               {"text", "COMM(10,0): the historian did not answer in time"}}));
    EXPECT_GE(std::stol(r["ms"]), k.min_ms);
    EXPECT_LE(std::stol(r["ms"]), k.max_ms);
  }
}

TEST(HsClient, PushedRowsAreKeptUntilTaken) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "COMM count=1 push 3 reply\n"
            "COMM count=1 push 5 reply\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSREGROWS", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_session(task, rep);
    if (!s) return;
    HS_DA* res = make_area({{HS_T_LONG, 4, 0, 0, "A"}, {HS_T_TEXT, 11, HS_CODE_TEXT, 10, "B"}}, 4);
    HS_STMT* reg = hs_prepare(s, "REGISTER FOR LOG T A,B", nullptr, res);
    if (!reg) return rep.set("prep", hs_get_status());
    rep.set("kind", reg->kind);
    rep.set("exec", hs_execute(reg, HS_WAIT));  // nothing to execute: its rows come unasked
    auto rows = [&](int n) {
      std::string o;
      for (int i = 0; i < n; i++) o += std::to_string(get_i32(res, 0, i)) + "/" + get_text(res, 1, i) + " ";
      return o;
    };
    hs_commit(s, HS_WAIT);  // three rows come before the commit's reply
    rep.set("waiting1", reg->npushed);
    int n = hs_fetch(reg, 10);
    rep.set("fetch1", std::to_string(n) + " " + rows(n));
    hs_commit(s, HS_WAIT);  // five more
    n = hs_fetch(reg, 10);  // the area holds four
    rep.set("fetch2", std::to_string(n) + " " + rows(n));
    rep.set("waiting2", reg->npushed);
    n = hs_fetch(reg, 10);
    rep.set("fetch3", std::to_string(n) + " " + rows(n));
    rep.set("fetch4", hs_take_pushed(reg, 10));
    hs_close_stmt(reg, HS_WAIT);
    drop(res);
    hs_close(s);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"kind", "2"},
                             {"exec", "2"},
                             {"waiting1", "3"},
                             {"fetch1", "3 0/r0c1 10/r1c1 20/r2c1 "},
                             {"fetch2", "4 30/r3c1 40/r4c1 50/r5c1 60/r6c1 "},
                             {"waiting2", "1"},
                             {"fetch3", "1 70/r7c1 "},
                             {"fetch4", "0"}}));
  EXPECT_EQ(stub.requests("FTCH").size(), 0u);
  EXPECT_EQ(stub.requests("EXEC").size(), 0u);
  EXPECT_EQ(lines_with(stub.log(), "PUSH ").size(), 2u);
}

TEST(HsClient, ProcedureCallsBringTheirRowsBack) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "EXEC sql={call* reply rows=3\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSCALL", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_session(task, rep);
    if (!s) return;
    HS_DA* par = make_area({{HS_T_LONG, 4, 0, 0, "IO"}}, 2);
    par->used = 2;
    put_i32(par, 0, 0, -1);
    put_i32(par, 0, 1, -1);
    HS_DA* res = make_area({{HS_T_TEXT, 9, HS_CODE_TEXT, 8, "R"}}, 5);
    HS_STMT* st = hs_prepare(s, "{call P(?)}", par, res);
    if (!st) return rep.set("prep", hs_get_status());
    rep.set("kind", st->kind);
    rep.set("exec", hs_execute(st, HS_WAIT));
    rep.set("out", std::to_string(get_i32(par, 0, 0)) + " " + std::to_string(get_i32(par, 0, 1)));
    rep.set("res", std::to_string(res->used) + " " + get_text(res, 0, 0) + " " + get_text(res, 0, 2));
    hs_close_stmt(st, HS_WAIT);
    drop(par);
    drop(res);
    hs_close(s);
    // The close's reply comes after its session is gone: the dispatch without sessions drops it.
    uint16_t n = 0;
    for (int i = 0; i < 4000 && n == 0; i++) {
      kv_count_mbx(task, reply_mbx(0), &n);
      if (!n) usleep(5000);
    }
    rep.set("late", n);
    rep.set("dispatch", hs_dispatch_mbx(task, reply_mbx(0)));
    kv_count_mbx(task, reply_mbx(0), &n);
    rep.set("left", n);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"kind", "4"},
                             {"exec", "0"},
                             {"out", "0 10"},         // the output rows, into the parameters
                             {"res", "3 r2c0 r4c0"},  // the result rows after them
                             {"late", "1"},
                             {"dispatch", "0"},
                             {"left", "0"}}));
}

TEST(HsClient, RefusalsAndFaultyReplies) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "OPEN alias=REFUSE0 reply 0\n"
            "OPEN alias=REFUSE2 reply 2\n"
            "OPEN alias=NOHANDLE reply 1 body=00000000000000\n"
            "OPEN alias=NOCOMMIT reply word=0x1014\n"
            "OPEN alias=KIND3 reply word=0x3010\n"
            "MAXR reply\n"
            "PREP sql=REFUSED* reply 0\n"
            "CLST sql=CLOSE12* reply 12\n"
            "CLST sql=CLOSE17* reply 17 db=942 text=\"CLST(17,942) the table is gone\"\n"
            "DESC count=1 reply cols=i4:ID,t20:NAME\n"
            "COMM alias=LINK reply 28\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "HSFAULT", [&](int16_t task, Report& rep) {
    for (const char* name : {"REFUSE0", "REFUSE2", "NOHANDLE"}) {
      HS_SESSION* s = hs_open(task, reply_mbx(0), HISTMBX, name, "READER");
      rep.set(name, std::to_string(s != nullptr) + " " + std::to_string(hs_get_status()));
    }
    HS_SESSION* s = open_session(task, rep);
    if (!s) return;
    HS_STMT* refused = hs_prepare(s, "REFUSED SELECT 1", nullptr, nullptr);
    rep.set("prep", std::to_string(refused != nullptr) + " " + std::to_string(hs_get_status()));
    HS_STMT* c12 = hs_prepare(s, "CLOSE12 SELECT 1", nullptr, nullptr);
    rep.set("close12", hs_close_stmt(c12, HS_WAIT));
    HS_STMT* c17 = hs_prepare(s, "CLOSE17 SELECT 1", nullptr, nullptr);
    rep.set("close17", hs_close_stmt(c17, HS_WAIT));
    rep.set("close17_text", hs_get_errtext());
    // Gone statements and sessions are refused without a request.
    rep.set("gone_exec", hs_execute(c12, HS_WAIT));
    rep.set("gone_close", hs_close_stmt(c17, HS_WAIT));
    rep.set("null_commit", hs_commit(nullptr, HS_WAIT));
    HS_DA* da = hs_describe_table(s, "T");
    if (da) {
      rep.set("desc", std::to_string(da->ncols) + " " + da->col[0].name + " " + da->col[1].name + " " +
                          std::to_string(da->col[1].length) + "/" + std::to_string(da->col[1].code) + "/" +
                          std::to_string(da->col[1].fourth));
      hs_da_free(da);
    }
    HS_DA* missing = hs_describe_table(s, "MISSING");
    rep.set("missing", std::to_string(missing != nullptr) + " " + std::to_string(hs_get_status()));
    HS_SESSION* nc = open_session(task, rep, "NOCOMMIT", 1);
    rep.set("nocommit", nc ? hs_commit(nc, HS_WAIT) : -99);
    HS_SESSION* k3 = open_session(task, rep, "KIND3", 2);
    rep.set("maxrec3", k3 ? hs_set_maxrec(k3, "T", 100) : -99);
    rep.set("maxrec1", hs_set_maxrec(s, "T", 100));
    // A reply with 28 ends the drain with 28.
    HS_SESSION* link = open_session(task, rep, "LINK", 3);
    if (link) {
      rep.set("link", hs_commit(link, HS_NOWAIT));
      uint16_t n = 0;
      for (int i = 0; i < 3000 && n == 0; i++) {
        kv_count_mbx(task, reply_mbx(3), &n);
        if (!n) usleep(10000);
      }
      rep.set("dispatch", hs_dispatch_mbx(task, reply_mbx(3)));
    }
    for (HS_SESSION* x : {nc, k3, link, s})
      if (x) hs_close(x);
    rep.set("left", hs_first_session() == nullptr);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"REFUSE0", "0 5"},
                             {"REFUSE2", "0 5"},  // result 2 to an open is a refusal, not pushed rows
                             {"NOHANDLE", "0 5"},
                             {"prep", "0 6"},
                             {"close12", "0"},
                             {"close17", "17"},
                             {"close17_text", "CLST(17,942) the table is gone"},
                             {"gone_exec", "7"},
                             {"gone_close", "7"},
                             {"null_commit", "5"},
                             {"desc", "2 ID NAME 21/50/20"},
                             {"missing", "0 22"},
                             {"nocommit", "0"},
                             {"maxrec3", "0"},
                             {"maxrec1", "0"},
                             {"link", "0"},
                             {"dispatch", "28"},
                             {"left", "1"}}));
  std::string log = stub.log();
  EXPECT_EQ(lines_with(log, "fnc=COMM").size(), 1u);  // none for NOCOMMIT
  EXPECT_EQ(lines_with(log, "fnc=MAXR").size(), 1u);  // only to the kind-3 server
}

TEST(HsClient, WaitLimitSettings) {
  struct Case {
    int n, limit, open_limit;
  } cases[] = {{2, 5, 30}, {5, 5, 30}, {31, 31, 31}, {100000, 36000, 36000}, {0, 0, 0}, {30, 30, 30}};
  int prev = hs_set_wait_limit(30);
  for (const Case& k : cases) {
    hs_set_wait_limit(k.n);
    EXPECT_EQ(hs_get_wait_limit(0), k.limit) << k.n;
    EXPECT_EQ(hs_get_wait_limit(1), k.open_limit) << k.n;
  }
  hs_set_wait_limit(prev);
}

}  // namespace

}  // namespace session_test
