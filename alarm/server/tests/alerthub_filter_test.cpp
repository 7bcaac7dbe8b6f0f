// Alarm filters and alarm objects of a running Alerthub, from this process over COM: filters made
// by ProgID over the alarm logger stand-in's alarms, their windows pushed to this process's sinks
// (placement, filters, sort, decoded window data), acknowledgements and logbook entries reaching
// the logger, sinks that call back or fail, and Alerthub's update threads counted in /proc.
#include "alerthub_clients.h"

namespace alerthub_filter_test {

namespace {

using namespace ahtest;

TEST_F(FilterRun, WindowPlacementInfoAndTotals) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_NE(cookie, 0u);
  LONG made = 0;
  ASSERT_EQ(observe(f.get(), cookie, {20}, kNever, &made), S_OK);
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(threads_are(1));
  ASSERT_EQ(f->Sort(20, 1), S_OK);
  ASSERT_TRUE(fired_total(f.get(), cookie, sink->rec, 10));
  auto w = window(f.get());
  struct Row {
    ULONG items, ref;
    ULONG ref_out, n;
  };
  const Row rows[] = {{5, 8, 6, 4}, {5, 5, 5, 5}, {5, 6, 6, 4}, {0, 0, 0, 0}, {0, 20, 10, 0}, {3, 0, 0, 3}};
  for (const Row &r : rows) {
    SCOPED_TRACE("items " + std::to_string(r.items) + " ref " + std::to_string(r.ref));
    ASSERT_EQ(w->PutItemsNumber(r.items), S_OK);
    ASSERT_EQ(w->PutReferencePoint(r.ref), S_OK);
    ASSERT_EQ(f->FireUpdate(cookie), S_OK);
    CALL c = sink->rec.last();
    EXPECT_EQ(c.ref, r.ref_out);
    EXPECT_EQ(c.total, 10u);
    EXPECT_TRUE(c.has_items);
    ASSERT_EQ(c.items.size(), r.n);
    for (ULONG i = 0; i < r.n; i++) {
      EXPECT_EQ(c.items[i].pos, LONG(i));
      const VAL *aid = c.items[i].of(20);
      ASSERT_NE(aid, nullptr);
      EXPECT_EQ(aid->num, long(101 + r.ref_out + i));
    }
    EXPECT_EQ(c.info, (std::vector<long>{1000, 0, 0, 0, 10, 0, 0, 0}));
  }
  // A scroll step past the start puts the window at the start and fires at once.
  ASSERT_EQ(w->PutItemsNumber(5), S_OK);
  ASSERT_EQ(w->PutReferencePoint(5), S_OK);
  size_t before = sink->rec.count();
  ASSERT_EQ(w->PutScrollPoint(-100), S_OK);
  EXPECT_GT(sink->rec.count(), before);
  EXPECT_EQ(sink->rec.last().ref, 0u);
  EXPECT_EQ(sink->rec.last().items.size(), 5u);
  ASSERT_EQ(w->PutScrollPoint(3), S_OK);
  EXPECT_EQ(sink->rec.last().ref, 3u);
  // Ending the observation ends the thread and leaves no entry.
  ASSERT_EQ(observe(f.get(), cookie, {}), S_OK);
  EXPECT_TRUE(threads_are(0));
  KvComPtr<IWindowConnectionPoint> wc;
  ASSERT_EQ(f->QueryInterface(IID_IWindowConnectionPoint, (void **)&wc), S_OK);
  ULONG n = 9;
  LONG *ids = nullptr;
  EXPECT_EQ(wc->GetObservedProperties(cookie, &n, &ids), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(f->FireUpdate(cookie), E_FAIL);
  EXPECT_EQ(wc->ObserveAllProperties(cookie, 100), E_NOTIMPL);
  EXPECT_EQ(wc->ObserveAllProperties(cookie + 1, 100), OLE_E_NOCONNECTION);
  ASSERT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
}

TEST_F(FilterRun, FiltersGroupsAndSorts) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), cookie, {16, 19, 20, 21, 22}), S_OK);
  window(f.get())->PutItemsNumber(10);
  ASSERT_TRUE(fired_total(f.get(), cookie, sink->rec, 10));

  auto text = [](const char *s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = kvcom_bstr_from_ansi(s);
    return v;
  };
  VARIANT empty;
  VariantInit(&empty);
  VARIANT v = text(">= 50");
  ASSERT_EQ(f->SetFilter(16, v), S_OK);  // the update goes out at once
  EXPECT_EQ(sink->rec.last().total, 5u);
  for (const ITEM &it : sink->rec.last().items) EXPECT_GE(it.of(16)->num, 50);
  EXPECT_EQ(f->SetFilter(16, empty), S_OK);
  EXPECT_EQ(sink->rec.last().total, 10u);
  EXPECT_EQ(f->SetFilter(13, v), E_FAIL);
  EXPECT_EQ(f->SetFilter(0, v), E_FAIL);
  EXPECT_EQ(f->SetFilter(32, v), E_FAIL);
  VariantClear(&v);
  VARIANT got;
  EXPECT_EQ(f->GetFilter(16, &got), E_NOTIMPL);
  EXPECT_EQ(got.vt, VT_EMPTY);

  struct Group {
    const char16_t *text;
    ULONG total;
  };
  const Group groups[] = {{u"PLANT", 5}, {u"= ", 10}, {u"INFO", 5}, {u"", 10}, {u"NONE", 0}, {nullptr, 10}};
  for (const Group &g : groups) {
    BSTR b = g.text ? SysAllocString(g.text) : nullptr;
    EXPECT_EQ(f->SetGroup(b), S_OK);
    SysFreeString(b);
    EXPECT_EQ(sink->rec.last().total, g.total) << (g.text ? kvcom_bstr_to_ansi((BSTR)g.text) : "null");
  }
  VARIANT area = text("A3;A4");
  EXPECT_EQ(f->SetFilter(22, area), S_OK);
  EXPECT_EQ(sink->rec.last().total, 2u);
  VariantClear(&area);
  EXPECT_EQ(f->SetFilter(22, empty), S_OK);

  // Sorted by each property the filter sorts by, both ways: the window holds the values in order.
  for (LONG id : {16, 19, 20, 21, 22}) {
    for (LONG asc : {1, 0}) {
      SCOPED_TRACE("sort " + std::to_string(id) + (asc ? " ascending" : " descending"));
      ASSERT_EQ(f->Sort(id, asc), S_OK);
      CALL c = sink->rec.last();
      ASSERT_EQ(c.items.size(), 10u);
      for (size_t i = 1; i < c.items.size(); i++) {
        const VAL *a = c.items[i - 1].of(id), *b = c.items[i].of(id);
        ASSERT_TRUE(a && b);
        if (a->vt == VT_I4) EXPECT_TRUE(asc ? a->num <= b->num : a->num >= b->num) << a->num << " " << b->num;
        else EXPECT_TRUE(asc ? a->text <= b->text : a->text >= b->text) << a->text << " " << b->text;
      }
    }
  }
  for (LONG id : {9, 13, 14, 15}) {
    EXPECT_EQ(f->Sort(id, 1), S_OK);
    EXPECT_EQ(sink->rec.last().total, 10u);
  }
  // An id without a sort leaves the logger's order (that of raising).
  ASSERT_EQ(f->Sort(7, 1), S_OK);
  CALL c = sink->rec.last();
  ASSERT_EQ(c.items.size(), 10u);
  for (size_t i = 0; i < 10; i++) EXPECT_EQ(c.items[i].of(20)->num, long(101 + i));
  EXPECT_EQ(f->Filter(), S_OK);
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
  EXPECT_TRUE(threads_are(0));
}

// No alarm passes: both sinks of a cookie get the empty window; a cookie that never named its
// properties gets nothing while alarms pass.
TEST_F(FilterRun, EmptyWindowsAndCookiesThatNeverObserved) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto kv = make_sink<CKvSink>();
  auto plain = make_sink<CPlainSink>();
  DWORD ck = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(kv.get()), IID_IWindowNotifySinkKV722);
  DWORD cp = advise(f.get(), static_cast<IWindowNotifySink *>(plain.get()), IID_IWindowNotifySink);
  ASSERT_NE(ck, 0u);
  ASSERT_NE(cp, 0u);
  EXPECT_NE(ck, cp);
  ASSERT_EQ(observe(f.get(), ck, {20}), S_OK);
  ASSERT_TRUE(fired_total(f.get(), ck, kv->rec, 10));
  // Never observed: E_FAIL and no call while alarms exist.
  size_t before = plain->rec.count();
  EXPECT_EQ(f->FireUpdate(cp), E_FAIL);
  EXPECT_EQ(plain->rec.count(), before);

  window(f.get())->PutReferencePoint(4);
  VARIANT none;
  VariantInit(&none);
  none.vt = VT_BSTR;
  none.bstrVal = SysAllocString(u"= 9999");
  ASSERT_EQ(f->SetFilter(16, none), S_OK);
  VariantClear(&none);
  kv->rec.calls.clear();
  plain->rec.calls.clear();
  EXPECT_EQ(f->FireUpdate(cp), S_OK);
  EXPECT_EQ(f->FireUpdate(ck), S_OK);
  ASSERT_EQ(plain->rec.count(), 1u);
  CALL p = plain->rec.last();
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(p.ref, 4u);
  EXPECT_FALSE(p.has_items);
  ASSERT_EQ(kv->rec.count(), 1u);
  CALL k = kv->rec.last();
  EXPECT_EQ(k.total, 0u);
  EXPECT_FALSE(k.has_items);
  EXPECT_EQ(k.info, (std::vector<long>{1000, 0, 0, 0, 0, 0, 0, 0}));
  // A plain sink observing gets its window by the plain call once the newer one is not there.
  VARIANT e;
  VariantInit(&e);
  ASSERT_EQ(f->SetFilter(16, e), S_OK);
  ASSERT_EQ(observe(f.get(), cp, {31}), S_OK);
  EXPECT_TRUE(threads_are(2));
  window(f.get())->PutItemsNumber(2);
  window(f.get())->PutReferencePoint(0);
  EXPECT_EQ(f->FireUpdate(cp), S_OK);
  EXPECT_EQ(plain->rec.last().total, 10u);
  ASSERT_EQ(plain->rec.last().items.size(), 2u);
  EXPECT_EQ(plain->rec.last().items[0].of(31)->num, long(seqs[0]));
  // The update threads hold the filter: observation ends by unadvising, each thread with its cookie.
  ASSERT_EQ(point(f.get(), IID_IWindowNotifySink)->Unadvise(cp), S_OK);
  EXPECT_TRUE(threads_are(1));
  ASSERT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(ck), S_OK);
  EXPECT_TRUE(threads_are(0));
}

TEST_F(FilterRun, WindowDataValuesAlarmObjectsAndLanguages) {
  ASSERT_EQ(warden.call("ack " + std::to_string(seqs[1]) + " OPA"), "OK");
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  std::vector<LONG> ids = {1, 2, 3, 4, 7, 9, 10, 13, 15, 16, 19, 20, 21, 22, 27, 28, 29, 30, 31, 99};
  ASSERT_EQ(observe(f.get(), cookie, ids), S_OK);
  window(f.get())->PutItemsNumber(10);
  ASSERT_EQ(f->Sort(20, 1), S_OK);
  ASSERT_TRUE(eventually([&] {
    return f->FireUpdate(cookie) == S_OK && sink->rec.last().items.size() == 10 &&
           sink->rec.last().items[1].of(1)->num == 2;
  }, 20000, 20));
  KvComPtr<IWindowConnectionPoint> wc;
  ASSERT_EQ(f->QueryInterface(IID_IWindowConnectionPoint, (void **)&wc), S_OK);
  ULONG n = 0;
  LONG *got = nullptr;
  ASSERT_EQ(wc->GetObservedProperties(cookie, &n, &got), S_OK);
  EXPECT_EQ(std::vector<LONG>(got, got + n), ids);
  CoTaskMemFree(got);

  CALL c = sink->rec.last();
  const ITEM &a = c.items[0], &b = c.items[1];
  // The ids come in the client's order, each with its value.
  ASSERT_EQ(a.values.size(), ids.size());
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(a.values[i].first, ids[i]);
  uint64_t ft = 116444736000000000ull + (uint64_t(kInitial) + 7200) * 10000000ull + 250 * 10000ull;
  EXPECT_EQ(a.of(1)->num, 3);
  EXPECT_EQ(a.of(2)->vt, VT_I4);
  EXPECT_EQ(a.of(2)->num, 0);
  EXPECT_EQ(a.of(3)->text, "PLANT");
  EXPECT_EQ(a.of(4)->vt, VT_EMPTY);
  EXPECT_EQ(a.of(7)->text, "Alarm 101");
  EXPECT_EQ(a.of(9)->text, "Active (Unack)");
  EXPECT_EQ(b.of(9)->text, "Acknowledged");
  EXPECT_EQ(a.of(10)->text, "*");
  EXPECT_EQ(b.of(10)->text, " ");
  EXPECT_EQ(a.of(13)->vt, VT_R8);
  EXPECT_EQ(a.of(13)->bits, ft);
  EXPECT_EQ(a.of(15)->vt, VT_R8);
  EXPECT_EQ(a.of(15)->bits, 0u);  // never acknowledged: the 1980 "none"
  EXPECT_EQ(b.of(15)->bits, 116444736000000000ull + (uint64_t(kInitial) + 7200) * 10000000ull);
  EXPECT_EQ(a.of(16)->num, 0);
  EXPECT_EQ(b.of(16)->num, 70);
  EXPECT_EQ(a.of(19)->text, "T0");
  EXPECT_EQ(a.of(21)->text, "PLANT");
  EXPECT_EQ(a.of(22)->text, "A9");
  EXPECT_EQ(b.of(27)->text, "OPA");
  EXPECT_EQ(a.of(28)->text, "Plant alarms");
  EXPECT_EQ(c.items[7].of(28)->text, "Information");
  EXPECT_EQ(a.of(29)->num, 3);
  EXPECT_EQ(a.of(30)->text, " ");
  EXPECT_EQ(a.of(31)->num, long(seqs[0]));
  EXPECT_EQ(a.of(99)->vt, VT_EMPTY);
  // Each window position carries an alarm object of its record.
  for (size_t i = 0; i < c.items.size(); i++) {
    ASSERT_TRUE(c.items[i].alarm) << i;
    ALARMIDSEQ is{};
    ASSERT_EQ(c.items[i].alarm->getIDSeq(&is), S_OK);
    EXPECT_EQ(is.aid, LONG(101 + i));
    EXPECT_EQ(uint32_t(is.seq), seqs[i]);
    BSTR s = nullptr;
    EXPECT_EQ(c.items[i].alarm->AlarmString(&s), S_OK);
    EXPECT_EQ(kvcom_bstr_to_ansi(s), "AlarmString for now");
    SysFreeString(s);
  }
  // The status names in German from the installation's table.
  ASSERT_EQ(f->SetLocaleID(1031), S_OK);
  ASSERT_EQ(f->FireUpdate(cookie), S_OK);
  c = sink->rec.last();
  EXPECT_EQ(c.items[0].of(9)->text, "Aktiv (unquittiert)");
  EXPECT_EQ(c.items[1].of(9)->text, "Quittiert");

  // A logbook line makes the logbook value the entry.
  ASSERT_EQ(warden.call("logbook " + std::to_string(seqs[0]) + " OPB checked the level"), "OK");
  EXPECT_TRUE(eventually([&] {
    return f->FireUpdate(cookie) == S_OK && sink->rec.last().items.size() == 10 &&
           sink->rec.last().items[0].of(30)->text == "checked the level";
  }, 20000, 20)) << sink->rec.last().items[0].of(30)->text;
  point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie);
}

// Acknowledgements through the filter and through alarm objects, logbook entries through an
// alarm object, and the whole list for printing.
TEST_F(FilterRun, AcknowledgeLogbookAndGetAlarms) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), cookie, {20, 31}), S_OK);
  window(f.get())->PutItemsNumber(10);
  ASSERT_EQ(f->Sort(20, 1), S_OK);
  ASSERT_TRUE(fired_total(f.get(), cookie, sink->rec, 10));

  // The whole list for printing: filtered with option 4, sorted with option 2.
  KvComPtr<IBasicPrint> bp;
  ASSERT_EQ(f->QueryInterface(IID_IBasicPrint, (void **)&bp), S_OK);
  BSTR plant = SysAllocString(u"PLANT");
  ASSERT_EQ(f->SetGroup(plant), S_OK);
  ASSERT_EQ(f->Sort(20, 0), S_OK);
  struct Opt {
    ULONG options;
    std::vector<long> aids;
  };
  const Opt opts[] = {{0, {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}},
                      {4, {101, 102, 103, 104, 105}},
                      {2, {110, 109, 108, 107, 106, 105, 104, 103, 102, 101}},
                      {6, {105, 104, 103, 102, 101}},
                      {1, {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}}};
  for (const Opt &o : opts) {
    SAFEARRAY *sa = nullptr;
    ASSERT_EQ(bp->GetAlarms(cookie, o.options, &sa), S_OK);
    std::vector<long> aids;
    for (const ITEM &it : decode_items(sa)) aids.push_back(it.of(20) ? it.of(20)->num : -1);
    EXPECT_EQ(aids, o.aids) << "options " << o.options;
    SafeArrayDestroy(sa);
  }
  SAFEARRAY *sa = reinterpret_cast<SAFEARRAY *>(1);
  EXPECT_EQ(bp->GetAlarms(cookie + 7, 0, &sa), E_INVALIDARG);
  EXPECT_EQ(sa, nullptr);
  std::vector<LONG> printed = {19, 7};
  EXPECT_EQ(bp->SetPrintedProperties(2, printed.data()), S_OK);
  ULONG pn = 0;
  LONG *pp = nullptr;
  EXPECT_EQ(bp->GetPrintedProperties(&pn, &pp), S_OK);
  EXPECT_EQ(std::vector<LONG>(pp, pp + pn), printed);
  CoTaskMemFree(pp);

  // The filter acknowledges the alarms of its window list in that group.
  int acks = requests_of(7);
  BSTR opr = SysAllocString(u"OPERATOR9");
  ASSERT_EQ(f->Acknowledge(opr, plant), S_OK);
  SysFreeString(plant);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(eventually([&] { return occ(seqs[i]).find("state=2") != std::string::npos; }, 20000, 20)) << occ(seqs[i]);
    EXPECT_NE(occ(seqs[i]).find("operator=\"OPERATOR\""), std::string::npos) << occ(seqs[i]);
  }
  EXPECT_NE(occ(seqs[5]).find("state=3"), std::string::npos);
  EXPECT_GT(requests_of(7), acks);

  // Alarm objects of the window: on an acknowledged alarm AcknowledgeEx sends nothing, Acknowledge
  // sends a request all the same.
  BSTR none = nullptr;
  ASSERT_EQ(f->SetGroup(none), S_OK);
  ASSERT_TRUE(eventually([&] {
    return f->FireUpdate(cookie) == S_OK && sink->rec.last().items.size() == 10;
  }, 20000, 20));
  CALL c = sink->rec.last();
  ITEM acked, active;
  for (const ITEM &it : c.items) {
    if (it.of(20)->num == 101) acked = it;
    if (it.of(20)->num == 107) active = it;
  }
  ASSERT_TRUE(acked.alarm && active.alarm);
  // Wait for the filter's requests to be out, so that the counts below are the objects' own.
  ASSERT_TRUE(eventually([&] { int n = requests_of(7); std::this_thread::yield(); return n == requests_of(7); }, 5000, 200));
  acks = requests_of(7);
  EXPECT_EQ(acked.alarm->AcknowledgeEx(opr), S_OK);
  EXPECT_EQ(acked.alarm->Acknowledge(), S_OK);
  EXPECT_TRUE(eventually([&] { return requests_of(7) == acks + 1; }, 20000, 20));
  EXPECT_EQ(active.alarm->AcknowledgeEx(opr), S_OK);
  EXPECT_TRUE(eventually([&] { return occ(seqs[6]).find("state=2") != std::string::npos; }, 20000, 20)) << occ(seqs[6]);
  SysFreeString(opr);

  // A logbook entry through an alarm object, for any alarm; read back once the logger has it.
  BSTR who = SysAllocString(u"OPC"), what = SysAllocString(u"pump restarted by hand");
  EXPECT_EQ(acked.alarm->set_LogEntry(108, LONG(seqs[7]), who, what), S_OK);
  EXPECT_EQ(acked.alarm->set_LogEntry(108, LONG(seqs[7]), nullptr, what), S_OK);  // nothing queued
  EXPECT_TRUE(eventually([&] {
    for (const std::string &l : dump())
      if (l.rfind("LOG seq=" + std::to_string(seqs[7]) + " ", 0) == 0 && l.find("pump restarted by hand") != std::string::npos)
        return true;
    return false;
  }, 20000, 20));
  int lines = 0;
  for (const std::string &l : dump()) lines += l.rfind("LOG ", 0) == 0;
  EXPECT_EQ(lines, 1);
  std::string back;
  EXPECT_TRUE(eventually([&] {
    BSTR e = reinterpret_cast<BSTR>(uintptr_t(1));  // garbage in the out value is only written over
    if (active.alarm->get_LogEntry(108, LONG(seqs[7]), &e) != S_OK) return false;
    back = e ? kvcom_bstr_to_ansi(e) : "<null>";
    SysFreeString(e);
    return back == "pump restarted by hand";
  }, 20000, 20)) << back;
  BSTR e = nullptr;
  EXPECT_EQ(active.alarm->get_LogEntry(999, 1, &e), S_OK);
  EXPECT_EQ(e, nullptr);
  SysFreeString(who);
  SysFreeString(what);
  point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie);
}

// A sink that calls back into the filter during its call, the update thread's own pushes, and
// sinks whose calls fail: which are unadvised and which stay, with Alerthub's update threads
// counted after each case.
TEST_F(FilterRun, CallbacksFailuresAndUpdateThreads) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  // A sink that acknowledges through the filter inside its call: the pushes of the update thread
  // go on (nothing is held during the call).
  auto cb = make_sink<CKvSink>();
  IAlarmFilter *raw = f.get();
  BSTR opr = SysAllocString(u"CB");
  std::atomic<int> inside{0};
  cb->rec.during = [&] {
    if (raw->Acknowledge(opr, nullptr) == S_OK) inside++;
  };
  DWORD ccb = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(cb.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), ccb, {20}, 20), S_OK);
  EXPECT_TRUE(threads_are(1));
  EXPECT_TRUE(eventually([&] { return inside.load() >= 3; }, 20000, 20));
  EXPECT_TRUE(eventually([&] { return occ(seqs[9]).find("state=2") != std::string::npos; }, 20000, 20));
  // The empty window too is sent with nothing held: the callback's acknowledgement completes.
  VARIANT none;
  VariantInit(&none);
  none.vt = VT_BSTR;
  none.bstrVal = SysAllocString(u"= 9999");
  ASSERT_EQ(f->SetFilter(16, none), S_OK);
  VariantClear(&none);
  int before = inside.load();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f->FireUpdate(ccb), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_GT(inside.load(), before);
  EXPECT_EQ(cb->rec.last().total, 0u);
  VARIANT e;
  VariantInit(&e);
  ASSERT_EQ(f->SetFilter(16, e), S_OK);
  ASSERT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(ccb), S_OK);
  EXPECT_TRUE(threads_are(0));
  cb->rec.during = nullptr;
  SysFreeString(opr);

  struct Row {
    const char *name;
    bool plain;
    HRESULT result;
    bool self_gone, others_gone;
    HRESULT fire;
  };
  const HRESULT e998 = HRESULT(0x800703E6), p998 = HRESULT(0x000003E6);
  const Row rows[] = {
      {"disconnected", false, RPC_E_DISCONNECTED, true, true, RPC_E_DISCONNECTED},
      {"998", false, e998, true, true, e998},
      {"E_FAIL", false, E_FAIL, true, true, E_FAIL},
      {"E_NOTIMPL", false, E_NOTIMPL, true, true, E_NOTIMPL},
      {"plain E_FAIL", true, E_FAIL, true, true, OLE_E_NOCONNECTION},
      {"positive 998", false, p998, true, false, S_OK},
      {"S_FALSE", true, S_FALSE, false, false, S_OK},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    auto other = make_sink<CKvSink>();
    DWORD co = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(other.get()), IID_IWindowNotifySinkKV722);
    ASSERT_EQ(observe(f.get(), co, {20}), S_OK);
    auto kv = make_sink<CKvSink>();
    auto pl = make_sink<CPlainSink>();
    DWORD c = r.plain ? advise(f.get(), static_cast<IWindowNotifySink *>(pl.get()), IID_IWindowNotifySink)
                      : advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(kv.get()), IID_IWindowNotifySinkKV722);
    ASSERT_NE(c, 0u);
    ASSERT_EQ(observe(f.get(), c, {20}), S_OK);
    EXPECT_TRUE(threads_are(2));
    Recorder &rec = r.plain ? pl->rec : kv->rec;
    ASSERT_TRUE(fired_total(f.get(), c, rec, 10));
    rec.result = r.result;
    EXPECT_EQ(f->FireUpdate(c), r.fire);
    KvComPtr<IConnectionPoint> mine = point(f.get(), r.plain ? IID_IWindowNotifySink : IID_IWindowNotifySinkKV722);
    KvComPtr<IConnectionPoint> theirs = point(f.get(), IID_IWindowNotifySinkKV722);
    EXPECT_EQ(mine->Unadvise(c), r.self_gone ? CONNECT_E_NOCONNECTION : S_OK);
    EXPECT_EQ(theirs->Unadvise(co), r.others_gone ? CONNECT_E_NOCONNECTION : S_OK);
    EXPECT_TRUE(threads_are(0));
  }
  SAFEARRAY *sa = nullptr;
  KvComPtr<IBasicPrint> bp;
  ASSERT_EQ(f->QueryInterface(IID_IBasicPrint, (void **)&bp), S_OK);
  EXPECT_EQ(bp->GetAlarms(1, 2, &sa), E_INVALIDARG);
  LONG b = 7;
  KvComPtr<IWindowConnectionPoint> wc;
  ASSERT_EQ(f->QueryInterface(IID_IWindowConnectionPoint, (void **)&wc), S_OK);
  LONG id = 20;
  EXPECT_EQ(wc->SetObservedProperties(12345, 100, 1, &id, &b), OLE_E_NOCONNECTION);
  EXPECT_EQ(b, 0);
}

}  // namespace

}  // namespace alerthub_filter_test
