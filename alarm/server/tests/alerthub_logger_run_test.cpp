// Acknowledgements and the alarm logger's runs: one queued while the logger is down belongs to
// the run that ended and is never handed to the next one.
#include "alerthub_clients.h"

namespace alerthub_logger_run_test {

namespace {

using namespace ahtest;

// The acknowledgement records the logger received.
std::vector<std::string> acks_received(kvkit::Child &warden) {
  std::vector<std::string> out;
  warden.send("srv acks");
  for (std::string l = warden.line(5000); l != "END" && l != "TIMEOUT" && l != "EOF"; l = warden.line(5000))
    out.push_back(l);
  return out;
}

// The window's item of an alarm, or null.
const ITEM *item_of(const CALL &c, long aid) {
  for (const ITEM &it : c.items)
    if (it.of(20) && it.of(20)->num == aid) return &it;
  return nullptr;
}

// A client acknowledges an alarm while the logger is down (it was killed); the logger is started
// again and the alarm raised anew: the old acknowledgement is dropped (Alerthub says so), the new
// occurrence stays unacknowledged, and the client's own acknowledgement of it is the one it gets.
TEST_F(FilterRun, AnAcknowledgementQueuedForAnEndedLoggerRunIsDropped) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), cookie, {20, 9, 31}), S_OK);
  window(f.get())->PutItemsNumber(10);
  ASSERT_EQ(f->Sort(20, 1), S_OK);
  ASSERT_TRUE(fired_total(f.get(), cookie, sink->rec, 10));
  CALL before = sink->rec.last();
  const ITEM *old = item_of(before, 101);
  ASSERT_TRUE(old && old->alarm);
  ASSERT_EQ(old->of(31)->num, long(seqs[0]));

  warden.kill();
  BSTR op = kvcom_bstr_from_ansi("OLDOP");
  ASSERT_EQ(old->alarm->AcknowledgeEx(op), S_OK);  // queued: without the logger's beat it waits
  SysFreeString(op);
  ASSERT_TRUE(warden.start({std::string(KV_BIN_DIR) + "/warden"}, app.env("U1", "D1", app.app_dir())));
  std::string l;
  for (l = warden.line(10000); l.rfind("READY", 0) != 0 && l != "TIMEOUT" && l != "EOF";) l = warden.line(10000);
  ASSERT_EQ(l.rfind("READY", 0), 0u) << l;
  ASSERT_TRUE(eventually([&] { return log().find("Acknowledgements queued for the alarm logger's ended run dropped: 1") !=
                                      std::string::npos; }, 20000, 20)) << log();
  l = warden.call("raise 101");
  ASSERT_EQ(l.rfind("OK seq=", 0), 0u) << l;
  const uint32_t seq = uint32_t(std::stoul(l.substr(7)));
  EXPECT_NE(seq, seqs[0]);
  ASSERT_TRUE(eventually([&] {
    if (f->FireUpdate(cookie) != S_OK) return false;
    CALL c = sink->rec.last();
    const ITEM *it = item_of(c, 101);
    return it && it->of(31)->num == long(seq);
  }, 20000, 20));
  EXPECT_NE(occ(seq).find("state=3"), std::string::npos) << occ(seq);
  for (const std::string &a : acks_received(warden)) EXPECT_EQ(a.find("OLDOP"), std::string::npos) << a;

  // The client acknowledges the new occurrence itself.
  CALL after = sink->rec.last();
  const ITEM *now = item_of(after, 101);
  ASSERT_TRUE(now && now->alarm);
  op = kvcom_bstr_from_ansi("NEWOP");
  ASSERT_EQ(now->alarm->AcknowledgeEx(op), S_OK);
  SysFreeString(op);
  EXPECT_TRUE(eventually([&] {
    std::string o = occ(seq);
    return o.find("state=2") != std::string::npos && o.find("operator=\"NEWOP\"") != std::string::npos;
  }, 20000, 20)) << occ(seq);
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
}

}  // namespace

}  // namespace alerthub_logger_run_test
