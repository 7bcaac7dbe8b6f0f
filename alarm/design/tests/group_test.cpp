// AlarmGroupDesign in this process: its collection through IEnumAlarmGroup and IEnumVARIANT
// (shared position, clones, 1-based items), its title through IAlarmGroup and IAlarm.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ac_group.h"

namespace group_test {

namespace {

// The returned pointer owns the reference that CreateInstance hands out, so a caller that only
// wants to add the group can pass a temporary. The title text is freed here, before a test reads
// the title back.
KvComPtr<IAlarmGroup> make_group(const char16_t *title) {
  KvComPtr<IAlarmGroup> g;
  EXPECT_EQ(KvComObject<CAlarmGroupDesign>::CreateInstance(IID_IAlarmGroup, (void **)&g), S_OK);
  BSTR t = SysAllocString(title);
  g->SetGroupTitle(t);
  SysFreeString(t);
  return g;
}

std::string title_of(IUnknown *u) {
  KvComPtr<IAlarmGroup> g;
  if (!u || u->QueryInterface(IID_IAlarmGroup, (void **)&g) != S_OK) return "<none>";
  BSTR t = nullptr;
  g->GroupTitle(&t);
  std::string s = kvcom_bstr_to_ansi(t);
  SysFreeString(t);
  return s;
}

class DesignGroup : public ::testing::Test {
protected:
  // Both enumerator pointers are taken from this one object, which is why moving e also moves ev.
  KvComPtr<IAlarmGroup> root = make_group(u"");
  KvComPtr<IEnumAlarmGroup> e;
  KvComPtr<IEnumVARIANT> ev;
  void SetUp() override {
    ASSERT_EQ(root->GroupEnum(&e), S_OK);
    ASSERT_EQ(root->QueryInterface(IID_IEnumVARIANT, (void **)&ev), S_OK);
    // The pointer made by make_group is gone at the end of each pass; from then on the child lives
    // by the collection's reference.
    for (const char16_t *t : {u"A", u"B", u"C"}) ASSERT_EQ(e->Add(make_group(t).get()), S_OK);
  }
  // The titles Next gives from the current position, two at a time.
  std::vector<std::string> rest(IEnumAlarmGroup *en) {
    // With A, B, C the first call gives A and B with S_OK, the second gives C alone with S_FALSE,
    // which ends the loop. An even number of children ends with a call that gives none.
    std::vector<std::string> out;
    for (;;) {
      IAlarmGroup *g[2] = {};
      ULONG got = 9;
      HRESULT hr = en->Next(2, g, &got);
      for (ULONG i = 0; i < got; i++) {
        out.push_back(title_of(g[i]));
        // Next hands out each group with a reference that the receiver has to release.
        g[i]->Release();
      }
      if (hr != S_OK) {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_LT(got, 2u);
        return out;
      }
    }
  }
};

using V = std::vector<std::string>;

TEST_F(DesignGroup, EnumerationsOfTheChildren) {
  LONG n = 0;
  EXPECT_EQ(e->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(rest(e.get()), (V{"A", "B", "C"}));
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  // A clone holds every child; this group's position stays where it was.
  KvComPtr<IEnumAlarmGroup> c;
  ASSERT_EQ(e->Clone(&c), S_OK);
  EXPECT_EQ(rest(c.get()), (V{"A", "B", "C"}));
  EXPECT_EQ(rest(e.get()), (V{"B", "C"}));
  EXPECT_EQ(e->Reset(), S_OK);
  // Skipping 4 of 3 children reports S_FALSE and leaves the position at the end, so nothing is
  // left to read.
  EXPECT_EQ(e->Skip(4), S_FALSE);
  EXPECT_EQ(rest(e.get()), V{});

  // IEnumVARIANT shares the position; its clone is a separate enumerator at the same position.
  e->Reset();
  e->Skip(1);
  VARIANT v[3];
  ULONG got = 0;
  // This reads B and moves the shared position to 2. The clone made below starts there and keeps
  // its own position, so it still gives C after e has read to the end.
  EXPECT_EQ(ev->Next(1, v, &got), S_OK);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(v[0].vt, VT_UNKNOWN);
  EXPECT_EQ(title_of(v[0].punkVal), "B");
  VariantClear(&v[0]);
  KvComPtr<IEnumVARIANT> vc;
  ASSERT_EQ(ev->Clone(&vc), S_OK);
  EXPECT_EQ(rest(e.get()), V{"C"});
  EXPECT_EQ(vc->Next(3, v, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(title_of(v[0].punkVal), "C");
  VariantClear(&v[0]);

  // _NewEnum resets and gives the group itself.
  KvComPtr<IUnknown> ne;
  // The position is at the end here, so reading all three titles afterwards shows the reset.
  ASSERT_EQ(e->get__NewEnum(&ne), S_OK);
  KvComPtr<IUnknown> self;
  // COM identity can be compared only on pointers queried for IID_IUnknown.
  root->QueryInterface(IID_IUnknown, (void **)&self);
  EXPECT_EQ(ne.get(), self.get());
  EXPECT_EQ(rest(e.get()), (V{"A", "B", "C"}));
}

TEST_F(DesignGroup, ItemsAreOneBasedAndRemoveKeepsThePositionInRange) {
  struct Case {
    LONG n;
    HRESULT hr;
    const char *title;
  } items[] = {{0, E_INVALIDARG, "<none>"}, {1, S_OK, "A"}, {3, S_OK, "C"}, {4, E_INVALIDARG, "<none>"},
               {-1, E_INVALIDARG, "<none>"}};
  for (const Case &c : items) {
    SCOPED_TRACE(c.n);
    // Starts as a non-null dummy: a failing Item has to set it to null, or title_of would call
    // through it.
    IUnknown *u = reinterpret_cast<IUnknown *>(1);
    EXPECT_EQ(e->Item(c.n, &u), c.hr);
    EXPECT_EQ(title_of(u), c.title);
    if (u) u->Release();
  }
  EXPECT_EQ(e->Remove(0), E_INVALIDARG);
  EXPECT_EQ(e->Remove(4), E_INVALIDARG);
  // The position is now 3. Removing B leaves two children, and the position must not point past
  // them.
  e->Skip(3);
  EXPECT_EQ(e->Remove(2), S_OK);
  EXPECT_EQ(rest(e.get()), V{});
  e->Reset();
  EXPECT_EQ(rest(e.get()), (V{"A", "C"}));
  EXPECT_EQ(e->Add(nullptr), E_POINTER);
  // More children than one growth step.
  for (int i = 0; i < 40; i++) ASSERT_EQ(e->Add(make_group(u"x").get()), S_OK);
  LONG n = 0;
  e->get_Count(&n);
  // Two children were left after the removal and 40 were added; the refused null does not count.
  EXPECT_EQ(n, 42);
}

TEST_F(DesignGroup, TitleAndTheAnswersThatNeedNoAlarmLogger) {
  KvComPtr<IAlarmGroup> g = make_group(u"BOILER");
  KvComPtr<IAlarm> a;
  ASSERT_EQ(g->QueryInterface(IID_IAlarm, (void **)&a), S_OK);
  BSTR t = nullptr;
  EXPECT_EQ(a->AlarmString(&t), S_OK);
  EXPECT_EQ(kvcom_bstr_to_ansi(t), "BOILER");
  SysFreeString(t);
  EXPECT_EQ(g->SetGroupTitle(nullptr), S_OK);
  EXPECT_EQ(g->GroupTitle(&t), S_OK);
  // SysStringLen gives 0 for a null BSTR too, so either form of an empty title passes.
  EXPECT_EQ(SysStringLen(t), 0u);
  SysFreeString(t);
  EXPECT_EQ(g->GroupTitle(nullptr), E_POINTER);
  LONG yes = 0;
  EXPECT_EQ(g->IsGroupAcknowledge(&yes), S_OK);
  EXPECT_EQ(yes, 1);
  BSTR entry = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(a->get_LogEntry(1, 2, &entry), S_OK);
  EXPECT_EQ(entry, nullptr);
  // The calls are made in the order written, while the list is built; the loop only checks their
  // results.
  for (HRESULT hr : {a->Acknowledge(), a->Enable(), a->Disable(), a->AcknowledgeEx(nullptr),
                     a->set_LogEntry(1, 2, nullptr, nullptr), g->GroupAcknowledge(nullptr)})
    EXPECT_EQ(hr, S_OK);
  KvComPtr<IAlarmGroupDesign> d;
  EXPECT_EQ(g->QueryInterface(IID_IAlarmGroupDesign, (void **)&d), S_OK);
}

} // namespace

}  // namespace group_test
