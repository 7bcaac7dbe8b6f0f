// The shared part of the alarm servers' group objects, through a group class of the test's own:
// which children each enumeration hands out, that every child taken in is released again, and
// that a clone is a group of the deriving class.
#include <atomic>

#include <gtest/gtest.h>

#include "kvalgroup.h"

namespace kvalgroup_test {

namespace {

std::atomic<int> g_live{0};

// The smallest group a server could derive: its own QI map, nothing beyond the shared part.
class CTestGroup : public KvComObjectRoot, public CAlarmGroupBase {
public:
  KVCOM_BEGIN_QI_MAP(CTestGroup)
  KVCOM_QI_ENTRY(IAlarmGroup)
  KVCOM_QI_ENTRY(IEnumAlarmGroup)
  KVCOM_QI_ENTRY(IEnumVARIANT)
  KVCOM_END_QI_MAP()
  CTestGroup() { g_live++; }
  ~CTestGroup() { g_live--; }
  void FinalRelease() { ReleaseChildren(); }
  HRESULT GroupAcknowledge(BSTR) override { return S_OK; }

protected:
  HRESULT NewGroup(CAlarmGroupBase **out) override { return al_group_new<CTestGroup>(out); }
};

KvComPtr<IEnumAlarmGroup> make_group() {
  KvComPtr<IEnumAlarmGroup> g;
  EXPECT_EQ(KvComObject<CTestGroup>::CreateInstance(IID_IEnumAlarmGroup, (void **)&g), S_OK);
  return g;
}

// A child that is no alarm group: an empty variant enumerator.
KvComPtr<IUnknown> make_stranger() {
  KvComPtr<IEnumVARIANT> e;
  EXPECT_EQ(kvcom_enum_variant_create(nullptr, 0, &e), S_OK);
  return KvComPtr<IUnknown>(e.get());
}

}  // namespace

TEST(AlarmGroupBase, GroupEnumerationPassesOverChildrenThatAreNoGroups) {
  {
    KvComPtr<IEnumAlarmGroup> root = make_group();
    ASSERT_EQ(root->Add(make_group().get()), S_OK);
    ASSERT_EQ(root->Add(make_stranger().get()), S_OK);
    ASSERT_EQ(root->Add(make_group().get()), S_OK);
    EXPECT_EQ(g_live.load(), 3);

    IAlarmGroup *got[4];
    for (IAlarmGroup *&g : got) g = reinterpret_cast<IAlarmGroup *>(1);
    ULONG n = 9;
    EXPECT_EQ(root->Next(4, got, &n), S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr); // the rest of the array zero-filled
    EXPECT_EQ(got[3], nullptr);
    got[0]->Release();
    got[1]->Release();

    // IEnumVARIANT hands out every child, the stranger too.
    KvComPtr<IEnumVARIANT> ev;
    ASSERT_EQ(root->QueryInterface(IID_IEnumVARIANT, (void **)&ev), S_OK);
    ev->Reset();
    VARIANT v[3];
    EXPECT_EQ(ev->Next(3, v, &n), S_OK);
    EXPECT_EQ(n, 3u);
    for (VARIANT &x : v) {
      EXPECT_EQ(x.vt, VT_UNKNOWN);
      VariantClear(&x);
    }
  }
  EXPECT_EQ(g_live.load(), 0); // the root's final release let go of its children
}

TEST(AlarmGroupBase, RemoveReleasesAndACloneIsAGroupOfTheDerivedClass) {
  {
    KvComPtr<IEnumAlarmGroup> root = make_group();
    for (int i = 0; i < 3; i++) ASSERT_EQ(root->Add(make_group().get()), S_OK);
    EXPECT_EQ(g_live.load(), 4);
    EXPECT_EQ(root->Remove(2), S_OK);
    EXPECT_EQ(g_live.load(), 3);

    EXPECT_EQ(root->Skip(1), S_OK);
    KvComPtr<IEnumAlarmGroup> c;
    ASSERT_EQ(root->Clone(&c), S_OK);
    EXPECT_EQ(g_live.load(), 4); // one new group; the children are shared, not copied
    LONG count = 0;
    EXPECT_EQ(c->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    // The clone starts at 0; this group's position stays after its first child.
    IAlarmGroup *g[2] = {};
    ULONG n = 0;
    EXPECT_EQ(c->Next(2, g, &n), S_OK);
    EXPECT_EQ(n, 2u);
    for (IAlarmGroup *x : g)
      if (x) x->Release();
    EXPECT_EQ(root->Next(2, g, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    if (g[0]) g[0]->Release();
  }
  EXPECT_EQ(g_live.load(), 0);
}

}  // namespace kvalgroup_test
