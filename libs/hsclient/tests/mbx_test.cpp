// Bodies in parts through real kernel mailboxes: an EXEC request of 128 rows goes as three parts
// into a mailbox, and comes out joined and decoded to the same rows; a stray final part that
// another task put into the mailbox first is refused without harm; a long FTCH reply comes back
// into the requester's reply mailbox in parts and is joined on the client's side.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "hs_testing.h"
#include "hsbody.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace mbx_test {

namespace {

using namespace hstest;

// A kernel application of its own, deleted at the end also when the test fails.
struct TestApp {
  std::string name;
  int slot = -1;
  TestApp() {
    name = kvkit::unique_name("HSM");
    KVA_DEF d;
    d.name = name;
    d.app_dir = "/tmp/kvapp-" + name;
    d.prog_dir = "/opt/korvane";
    d.domains = {{"D1", ""}};
    d.users = {{"U1", "D1"}};
    d.types = {{"MBX", KV_MAILBOX, 2, 0, 1}};
    std::string err;
    slot = kvkit::create_app(d, &err);
    EXPECT_GE(slot, 0) << err;
  }
  ~TestApp() { kvkit::scrub(name, slot); }
};

constexpr uint32_t REQUEST_MBX = 0x00000001u;  // type 1, element 0
constexpr uint32_t REPLY_MBX = 0x00010001u;    // type 1, element 1

// Takes every message of a mailbox in order, each sized by a look at its header first.
std::vector<std::pair<MBXMSG, Bytes>> drain(int16_t task, uint32_t mbx) {
  std::vector<std::pair<MBXMSG, Bytes>> out;
  for (;;) {
    MBXMSG h{};
    uint16_t got = 0;
    if (kv_query_mbx(task, mbx, &h, 0, 1, &got) != 0 || got == 0) break;
    Bytes body(h.len ? h.len : 1);
    MBXMSG m{};
    m.body = body.data();
    m.size = uint16_t(body.size());
    EXPECT_EQ(kv_read_mbx(task, mbx, &m, 0), 0);
    body.resize(m.len);
    out.emplace_back(m, body);
  }
  return out;
}

TEST(HsMailbox, PartsTravelThroughTheKernel) {
  TestApp app;
  ASSERT_GE(app.slot, 0);
  int id = kv_register_task_in("HSTEST", "parts", app.name.c_str(), "D1", "U1");
  ASSERT_GE(id, 0);
  int16_t task = int16_t(id);

  // The request: 128 rows of ten 100-byte texts, 129286 bytes.
  std::vector<ColDef> cols(10, ColDef{HS_T_TEXT, 100, HS_CODE_TEXT, 99, "C"});
  HS_DA* par = make_area(cols, 128);
  par->used = 128;
  for (int r = 0; r < 128; r++)
    for (int c = 0; c < 10; c++) put_text(par, c, r, (std::to_string(r) + "/" + std::to_string(c) + std::string(90, 'v')).c_str());
  Bytes body(200000);
  HS_WR w;
  hs_wr_init(&w, body.data(), uint32_t(body.size()));
  HS_REQ q{};
  q.fnc = FNC_HS_EXEC, q.handle = 0x00050A5Bu, q.par = par;
  ASSERT_EQ(hs_put_request(&w, &q), 0);
  ASSERT_EQ(q.number, 128);
  body.resize(w.len);
  ASSERT_EQ(hs_part_count(w.len), 3u);

  // Another task's stray final part lies in the mailbox before the request's parts.
  uint32_t id1 = hs_msgid(4711, 3);
  Bytes stray(HS_PART_MSG);
  uint32_t stray_len = hs_part_build(body.data(), uint32_t(body.size()), 2, stray.data());
  MBXMSG h;
  hs_header(&h, stray.data(), uint16_t(stray_len), REPLY_MBX, FNC_HS_EXEC, hs_msgid(99, 0));
  ASSERT_EQ(kv_write_mbx(task, REQUEST_MBX, &h), 0);
  Bytes msg(HS_PART_MSG);
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t n = hs_part_build(body.data(), uint32_t(body.size()), i, msg.data());
    hs_header(&h, msg.data(), uint16_t(n), REPLY_MBX, FNC_HS_EXEC, id1);
    ASSERT_EQ(kv_write_mbx(task, REQUEST_MBX, &h), 0) << kv_get_errno(task);
  }

  // The historian's side.
  HS_JOIN j;
  hs_join_init(&j, 1);
  auto msgs = drain(task, REQUEST_MBX);
  ASSERT_EQ(msgs.size(), 4u);
  std::vector<int> rcs;
  for (auto& [hdr, b] : msgs) {
    hdr.body = b.data();
    rcs.push_back(hs_join_feed_msg(&j, &hdr));
  }
  EXPECT_EQ(rcs, (std::vector<int>{HS_JOIN_ESTRAY, HS_JOIN_MORE, HS_JOIN_MORE, HS_JOIN_DONE}));
  ASSERT_EQ(j.total, body.size());
  EXPECT_EQ(j.first.User2, id1);
  EXPECT_EQ(j.first.SrcTag, REPLY_MBX);
  EXPECT_EQ(j.first.SrcTsk, task);
  HS_REQ d;
  ASSERT_EQ(hs_get_request(j.body, j.total, FNC_HS_EXEC, &d), 0);
  EXPECT_EQ(d.handle, 0x00050A5Bu);
  HS_DA* back = make_area(cols, 128);
  ASSERT_EQ(hs_da_get_req_rows(back, &d.rows, d.number, 0), 128);
  EXPECT_TRUE(same_area(back, par, 128));
  hs_request_free(&d);
  hs_join_reset(&j);

  // The reply: 128 rows fetched, 129290 bytes, in parts into the reply mailbox of the requester's
  // instance; the client joins the messages of its request id.
  HS_REPLY rep{};
  rep.fnc = FNC_HS_FTCH, rep.result = HSENDOFFETCH, rep.area = par, rep.nrows = 128;
  Bytes rbody(200000);
  hs_wr_init(&w, rbody.data(), uint32_t(rbody.size()));
  ASSERT_EQ(hs_put_reply(&w, &rep), 0);
  rbody.resize(w.len);
  ASSERT_EQ(kv_lock(task), 0);
  for (uint32_t i = 0; i < hs_part_count(w.len); i++) {
    uint32_t n = hs_part_build(rbody.data(), uint32_t(rbody.size()), i, msg.data());
    hs_header(&h, msg.data(), uint16_t(n), HS_NOMBX, HSENDOFFETCH, id1);
    ASSERT_EQ(kv_write_app_mbx(task, task, REPLY_MBX, &h), 0);
  }
  ASSERT_EQ(kv_unlock(task), 0);
  hs_join_init(&j, 0);
  int rc = -99;
  for (auto& [hdr, b] : drain(task, REPLY_MBX)) {
    ASSERT_EQ(hdr.User2, id1);
    rc = hs_join_feed(&j, b.data(), uint32_t(b.size()));
  }
  ASSERT_EQ(rc, HS_JOIN_DONE);
  HS_DA* fetched = make_area(cols, 128);
  HS_REPLY got{};
  got.fnc = FNC_HS_FTCH, got.result = HSENDOFFETCH, got.area = fetched;
  ASSERT_EQ(hs_get_reply(j.body, j.total, &got), 0);
  EXPECT_EQ(got.stored, 128);
  EXPECT_TRUE(same_area(fetched, par, 128));
  hs_reply_free(&got);
  hs_join_reset(&j);

  drop(fetched);
  drop(back);
  drop(par);
  kv_exit_task(task);
}

}  // namespace

}  // namespace mbx_test
