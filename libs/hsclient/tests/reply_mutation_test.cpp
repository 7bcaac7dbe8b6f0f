// A client task of the real historian client library, in a process of its own, waiting on its
// reply mailbox while a stand-in historian in this process answers every request with damaged
// replies (body damaged, result code forged, message id of another slot) before the good one. The
// client must refuse what it cannot use with a status, never crash or write outside its areas, and
// go on working: its last session, made after all the damage, must open, fetch and close cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "hs_plant.h"
#include "hs_testing.h"
#include "hsbody.h"
#include "hsclient.h"
#include "kvmutate.h"

namespace reply_mutation_test {

namespace {

using namespace hsplant;
using hstest::ColDef;
using kvkit::dump;

const std::vector<ColDef> RESULTS = {
    {HS_T_LONG, 4, 0, 0, "ID"},
    {HS_T_TEXT, 9, HS_CODE_TEXT, 8, "NAME"},
};

// The good reply body for a request (result into *result).
std::vector<uint8_t> good_reply(uint16_t fnc, uint16_t* result, HS_DA* rows, HS_DA* cols) {
  HS_REPLY p{};
  p.fnc = fnc;
  p.result = HS_SUCCN;
  switch (fnc) {
    case FNC_HS_OPEN: p.result = HS_SUCCY, p.handle = 0x00010A5Bu, p.word = HS_SERVER_WORD; break;
    case FNC_HS_PREP: p.result = HS_SUCCY, p.handle = 0x00020A5Bu, p.word = HS_KIND_PLAIN; break;
    case FNC_HS_FTCH: p.result = HSENDOFFETCH, p.area = rows, p.nrows = 3; break;
    case FNC_HS_DESC: p.result = HS_SUCCY, p.cols = cols; break;
    case FNC_HS_NXID: p.result = HS_SUCCY, p.value = 42; break;
    default: break;
  }
  std::vector<uint8_t> buf(8192);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hs_put_reply(&w, &p), 0);
  buf.resize(w.len);
  *result = p.result;
  return buf;
}

// The stand-in historian: a task of this process that reads the request mailbox and answers.
class FakeHistorian {
 public:
  FakeHistorian(const Plant& p, uint64_t seed) : rng_(seed) {
    task_ = kv_register_task_in("FAKEHIST", "damaged replies", p.name().c_str(), "SHARED", "U0");
    EXPECT_GE(task_, 0);
    rows_ = hstest::make_area(RESULTS, 3);
    rows_->used = 3;
    for (int r = 0; r < 3; r++) {
      hstest::put_i32(rows_, 0, r, 100 + r);
      hstest::put_text(rows_, 1, r, "name");
    }
    cols_ = hstest::make_area(RESULTS, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeHistorian() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (task_ >= 0) kv_exit_task(int16_t(task_));
    hstest::drop(rows_);
    hstest::drop(cols_);
  }
  int answered() const { return answered_; }

 private:
  void send(const MBXMSG& req, std::vector<uint8_t> body, uint16_t result, uint32_t id) {
    std::vector<uint8_t> copy = body;
    copy.push_back(0);
    MBXMSG h;
    hs_header(&h, copy.data(), uint16_t(body.size()), HS_NOMBX, result, id);
    kv_write_app_mbx(int16_t(task_), req.SrcTsk, req.SrcTag, &h);
  }

  void answer(const MBXMSG& req) {
    uint16_t result;
    std::vector<uint8_t> good = good_reply(req.User1, &result, rows_, cols_);
    // A session on the alias CLEAN asks for good replies from then on.
    if (req.User1 == FNC_HS_OPEN) {
      HS_REQ q;
      if (hs_get_request(req.body, req.len, FNC_HS_OPEN, &q) == 0) {
        if (std::strcmp(q.text[2], "CLEAN") == 0) clean_ = true;
        hs_request_free(&q);
      }
    }
    // Damaged replies first, each with the request's id (or now and then another slot's).
    for (int k = 0, n = clean_ ? 0 : int(rng_.below(3)); k < n; k++) {
      uint16_t r = rng_.chance(80) ? result : uint16_t(rng_.below(HS_RESULT_LAST + 3));
      uint32_t id = rng_.chance(90) ? req.User2 : hs_msgid(hs_msgid_session(req.User2), int(rng_.below(100)));
      std::vector<uint8_t> bad = rng_.chance(90) ? kvmut::mutated(good, rng_, 4, 4096) : kvmut::random_bytes(rng_, rng_.below(40));
      send(req, bad, r, id);
    }
    send(req, good, result, req.User2);
    answered_++;
  }

  void run() {
    std::vector<uint8_t> buf(KV_MAXBODY);
    while (!stop_) {
      uint16_t count = 0;
      if (kv_count_mbx(int16_t(task_), HISTMBX, &count) != 0 || count == 0) {
        usleep(1000);
        continue;
      }
      MBXMSG m;
      std::memset(&m, 0, sizeof m);
      m.body = buf.data();
      m.size = uint16_t(buf.size());
      if (kv_read_mbx(int16_t(task_), HISTMBX, &m, 0) == 0 && m.SrcTag != HS_NOMBX) answer(m);
    }
  }

  int task_ = -1;
  kvmut::Rng rng_;
  HS_DA* rows_ = nullptr;
  HS_DA* cols_ = nullptr;
  bool clean_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// One session of the client: open, prepare, execute, fetch, describe, a key, commit, close.
// Returns 1 when every step succeeded.
int session_round(int16_t task, HS_DA* res, const char* alias = "HIST") {
  HS_SESSION* s = hs_open(task, reply_mbx(0), HISTMBX, alias, "WRITER");
  if (!s) return 0;
  bool ok = true;
  HS_STMT* st = hs_prepare(s, "SELECT id, name FROM t", nullptr, res);
  if (st) {
    ok = hs_execute(st, HS_WAIT) == HS_SUCCN && ok;
    int16_t got = hs_fetch(st, 3);
    ok = got >= 0 && got <= res->cap && ok;
    ok = hs_close_stmt(st, HS_WAIT) == HS_SUCCN && ok;
  } else {
    ok = false;
  }
  HS_DA* d = hs_describe_table(s, "t");
  if (d) {
    hs_da_free_data(d);
    hs_da_free(d);
  } else {
    ok = false;
  }
  ok = hs_next_id(s, "T", "K") == 42 && ok;
  ok = hs_commit(s, HS_WAIT) == HS_SUCCN && ok;
  ok = hs_close(s) == HS_SUCCN && ok;
  return ok ? 1 : 0;
}

TEST(ReplyMutation, ClientRefusesDamagedRepliesAndGoesOn) {
  Plant p;
  ASSERT_TRUE(p.ok());
  // Two seeds only: the library's first open in a process waits 1.5 s on purpose.
  for (uint64_t seed : {uint64_t(1), uint64_t(20261216)}) {
    SCOPED_TRACE(seed);
    int rounds = kvmut::rounds(50);
    Client c(p, "FUZZCLI", [&](int16_t task, Report& rep) {
      hs_set_wait_limit(5);
      HS_DA* res = hstest::make_area(RESULTS, 4);
      int clean = 0;
      for (int i = 0; i < rounds; i++) clean += session_round(task, res);
      rep.set("clean", clean);
      // After all the damage, a session with good replies works from start to end.
      rep.set("last", session_round(task, res, "CLEAN"));
      hstest::drop(res);
    });
    // The stand-in's thread starts after the fork: a child forked while another thread holds a
    // lock of the allocator would wait for it for ever.
    FakeHistorian hist(p, seed);
    Result r = c.result(120);
    EXPECT_EQ(r["child"], "done") << dump(r);
    EXPECT_EQ(r["last"], "1") << dump(r);
    EXPECT_GT(hist.answered(), 0);
  }
}

}  // namespace

}  // namespace reply_mutation_test
