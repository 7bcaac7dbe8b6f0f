// Observing clients of Alerthub's filters: clients that pipeline their observation changes leave
// no update thread behind, the filters' trace lines go only to an output whose level takes them,
// and a filter text too large to take is refused.
#include <thread>

#include "alerthub_clients.h"

namespace alerthub_observe_test {

namespace {

using namespace ahtest;

// 20 clients, each with a filter and a sink of its own, each sending 8 changes of its observation
// at once (over the wire), then leaving: at most one update thread per cookie while they run, and
// none once they are gone.
TEST_F(FilterRun, PipelinedObservationsOfClientsThatLeaveLeaveNoThread) {
  const int before = update_threads();
  constexpr int kClients = 20, kCalls = 8;
  struct CLIENT {
    KvComPtr<IAlarmFilter> f;
    KvComPtr<CKvSink> sink;
    DWORD cookie = 0;
  };
  std::vector<CLIENT> clients(kClients);
  for (CLIENT &c : clients) {
    c.f = make_filter();
    ASSERT_TRUE(c.f);
    c.sink = make_sink<CKvSink>();
    c.cookie = advise(c.f.get(), static_cast<IWindowNotifySinkKV722 *>(c.sink.get()), IID_IWindowNotifySinkKV722);
    ASSERT_NE(c.cookie, 0u);
  }
  std::vector<std::thread> calls;
  std::atomic<int> failed{0};
  for (CLIENT &c : clients)
    for (int k = 0; k < kCalls; k++)
      calls.emplace_back([&c, &failed, k] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
          KvComPtr<IWindowConnectionPoint> w;
          LONG made = 0, ids[2] = {20, LONG(16 + k % 2)};
          if (c.f->QueryInterface(IID_IWindowConnectionPoint, (void **)&w) != S_OK ||
              w->SetObservedProperties(c.cookie, 40, 2, ids, &made) != S_OK || made != 1)
            failed++;
        }
        CoUninitialize();
      });
  for (std::thread &t : calls) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(threads_are(before + kClients)) << update_threads();
  // They leave: each unadvises and lets its filter go.
  for (CLIENT &c : clients) {
    EXPECT_EQ(point(c.f.get(), IID_IWindowNotifySinkKV722)->Unadvise(c.cookie), S_OK);
    c.f = KvComPtr<IAlarmFilter>();
  }
  EXPECT_TRUE(threads_are(before)) << update_threads();
}

// A filter text whose size would hold up every client is refused; one at the bounds is taken.
TEST_F(FilterRun, OversizedFilterTextsAreRefused) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  struct CASE {
    const char *what;
    std::string text;
    HRESULT hr;
  };
  std::string many = "= 0";
  for (int i = 1; i <= 50000; i++) many += ";" + std::to_string(i);
  std::string most = "= 0";
  for (int i = 1; i < 512; i++) most += ";" + std::to_string(i);
  const CASE cases[] = {
      {"50,001 alternatives", many, E_INVALIDARG},
      {"513 alternatives", most + ";512", E_INVALIDARG},
      {"8193 characters", "= " + std::string(8191, 'A'), E_INVALIDARG},
      {"512 alternatives", most, S_OK},
      {"8192 characters", "= " + std::string(8190, 'A'), S_OK},
  };
  for (const CASE &c : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = kvcom_bstr_from_ansi(c.text.c_str());
    EXPECT_EQ(f->SetFilter(16, v), c.hr) << c.what;
    EXPECT_EQ(f->SetFilter(22, v), c.hr) << c.what;
    VariantClear(&v);
  }
  BSTR group = kvcom_bstr_from_ansi(many.c_str());
  EXPECT_EQ(f->SetGroup(group), E_INVALIDARG);
  SysFreeString(group);
}

// Alerthub run with the given arguments in its task entry and its debugger output to a file.
class TraceRun : public FilterRun, public ::testing::WithParamInterface<const char *> {
 protected:
  std::string debug_out() { return dir.path + "/debug.out"; }
  std::string hub_args() override { return GetParam(); }
  void SetUp() override {
    hub_env["KVDEBUGOUT"] = debug_out();
    FilterRun::SetUp();
  }
};

// One client observing at a 50 ms buffer: without trace options neither output gets a line of
// the filter's updates; with the level on, the lines come.
TEST_P(TraceRun, FilterTraceLinesOnlyAtTheirLevel) {
  const bool on = std::string(GetParam()).find('5') != std::string::npos;
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  window(f.get())->PutItemsNumber(10);
  ASSERT_EQ(observe(f.get(), cookie, {20}, 50), S_OK);
  ASSERT_TRUE(eventually([&] { return sink->rec.count() >= 20 && sink->rec.last().total == 10; }, 20000, 10));
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
  std::string out = kvkit::slurp(debug_out()) + hub.output();
  size_t lines = 0;
  for (size_t at = out.find("FireUpdate with Ref"); at != std::string::npos; at = out.find("FireUpdate with Ref", at + 1))
    lines++;
  std::printf("%zu windows, %zu filter trace lines\n", sink->rec.count(), lines);
  if (on) {
    EXPECT_GE(lines, 10u) << out;
  } else {
    EXPECT_EQ(lines, 0u) << out.substr(0, 2000);
    EXPECT_EQ(log().find("FireUpdate with Ref"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceRun, ::testing::Values("-x", "-d5"));

}  // namespace

}  // namespace alerthub_observe_test
