// The alarm property catalogue (codes, types, names, display names in two languages with the
// program's own table behind them), the values Alerthub's window data carries for a record, and
// the placement of the window in the filtered list.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ah_alarm.h"
#include "ah_filter.h"
#include "ah_group.h"
#include "ah_propvalue.h"
#include "kvalprop.h"
#include "kvtestkit.h"

namespace alerthub_prop_test {

namespace {

const KVRES_STRING kStrings[] = {{109, "Status"}, {121, "Group Name"}, {131, "Idle"}, {134, "Active (Unack)"},
                                 {137, "<unknown>"}, {138, "SEQ"}};
KVRES_MODULE kModule = {"Alerthub", kStrings, sizeof kStrings / sizeof kStrings[0], nullptr, 0};

std::string text(BSTR b) {
  std::string s = kvcom_bstr_to_ansi(b);
  SysFreeString(b);
  return s;
}

class Props : public ::testing::Test {
 protected:
  kvkit::TempDir home{"alprop"};
  void SetUp() override {
    kvres_set_module(&kModule);
    std::filesystem::create_directories(home.path + "/dll/de");
    std::ofstream(home.path + "/dll/de/alerthub.txt") << "* German\n109 Zustand\n134 Aktiv (unquittiert)\n";
    setenv("KVHOME", home.path.c_str(), 1);
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
};

TEST_F(Props, CatalogueCodesTypesAndNames) {
  EXPECT_EQ(ALPROP_COUNT, 31);
  struct Row {
    int32_t id;
    VARTYPE type;
    uint32_t hub, cfg;
    UINT sid_hub, sid_cfg;
  };
  const Row rows[] = {{1, VT_I4, 0, 0, 101, 101},        {7, VT_BSTR, 0x30, 0x10, 107, 107},
                      {9, VT_BSTR, 0x33, 0x13, 109, 109}, {10, VT_I4, 0x10, 0x10, 110, 110},
                      {13, VT_R8, 0x31, 0x11, 113, 113},  {16, VT_I4, 0x13, 0x13, 116, 116},
                      {21, VT_BSTR, 0x73, 0x13, 121, 121}, {22, VT_BSTR, 0x13, 0x13, 122, 122},
                      {31, VT_I4, 0x10, 0x10, 138, 131},  {0, 0, 0, 0, 0, 0},
                      {32, 0, 0, 0, 0, 0},                {-1, 0, 0, 0, 0, 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(alprop_valid(r.id), r.type != 0);
    EXPECT_EQ(alprop_type(r.id), r.type);
    EXPECT_EQ(alprop_code(r.id, ALPROP_ALERTHUB), r.hub);
    EXPECT_EQ(alprop_code(r.id, ALPROP_ALERTCFG), r.cfg);
    EXPECT_EQ(alprop_string_id(r.id, ALPROP_ALERTHUB), r.sid_hub);
    EXPECT_EQ(alprop_string_id(r.id, ALPROP_ALERTCFG), r.sid_cfg);
  }
  // Sort and filter bits are set exactly for the ids the filter sorts and filters by.
  for (int32_t id = 1; id <= 31; id++) {
    bool sorts = id == 9 || (id >= 13 && id <= 16) || (id >= 19 && id <= 22);
    bool filters = id == 9 || id == 16 || id == 21 || id == 22;
    EXPECT_EQ((alprop_code(id, ALPROP_ALERTHUB) & ALPROP_SORTS) != 0, sorts) << id;
    EXPECT_EQ((alprop_code(id, ALPROP_ALERTCFG) & ALPROP_FILTERS) != 0, filters) << id;
  }
  struct Name {
    const char *name;
    int32_t id;
  };
  const Name names[] = {{"SEQ", 31}, {"quality", 4}, {"Group Name", 21}, {"CompositeState", -1}, {"Arrangement", -1},
                        {"seq", -1}, {"Group Name ", -1}, {"", -1}};
  for (const Name &n : names) {
    EXPECT_EQ(alprop_id_of_name(n.name), n.id) << n.name;
    BSTR w = kvcom_bstr_from_ansi(n.name);
    EXPECT_EQ(alprop_id_of_wname(w), n.id) << n.name;
    SysFreeString(w);
  }
  EXPECT_EQ(alprop_id_of_name(nullptr), -1);
}

TEST_F(Props, DisplayNamesByLanguageThenTheProgramsTable) {
  EXPECT_EQ(text(alprop_display_name(9, 1031, ALPROP_ALERTHUB)), "Zustand");
  EXPECT_EQ(text(alprop_display_name(9, 1033, ALPROP_ALERTHUB)), "Status");
  EXPECT_EQ(text(alprop_display_name(21, 1031, ALPROP_ALERTHUB)), "Group Name");  // not in the German table
  EXPECT_EQ(text(alprop_display_name(31, 1033, ALPROP_ALERTHUB)), "SEQ");
  EXPECT_EQ(text(alprop_display_name(0, 1033, ALPROP_ALERTHUB)), "");
  EXPECT_EQ(text(alprop_display_name(40, 1031, ALPROP_ALERTHUB)), "");
}

TEST_F(Props, ValuesOfARecord) {
  srr_alarm_rec r{};
  r.lan_id = 3;
  r.seq = 77;
  r.aid = 101;
  r.priority = 40;
  r.state = 3;
  r.t_initial = 1700000000;
  r.ms_initial = 250;
  r.t_normal = 315532800 - 7200;  // 1980-01-01 00:00 in this zone: none
  r.t_ack = 1700000100;
  std::memset(r.tag, 'T', sizeof r.tag);  // no terminator: read to the field's end
  std::strcpy(r.group, "PLANT");
  std::strcpy(r.text, "Level high");
  std::strcpy(r.var[3], "v4");
  // Local time is UTC + 2 h: the FILETIME is of local time.
  uint64_t ft = 116444736000000000ull + (1700000000ull + 7200) * 10000000ull + 250 * 10000ull;
  uint64_t ft_ack = 116444736000000000ull + (1700000100ull + 7200) * 10000000ull;
  struct Row {
    int32_t id;
    LANGID lang;
    VARTYPE vt;
    std::string text;
    long num;
    uint64_t bits;
  };
  const Row rows[] = {
      {1, 0, VT_I4, "", 3, 0},          {2, 0, VT_I4, "", 0, 0},
      {3, 0, VT_BSTR, "PLANT", 0, 0},   {4, 0, VT_EMPTY, "", 0, 0},
      {7, 0, VT_BSTR, "Level high", 0, 0}, {9, 1033, VT_BSTR, "Active (Unack)", 0, 0},
      {9, 1031, VT_BSTR, "Aktiv (unquittiert)", 0, 0}, {10, 0, VT_BSTR, "*", 0, 0},
      {13, 0, VT_R8, "", 0, ft},         {14, 0, VT_R8, "", 0, 0},
      {15, 0, VT_R8, "", 0, ft_ack},     {16, 0, VT_I4, "", 40, 0},
      {19, 0, VT_BSTR, std::string(50, 'T'), 0, 0}, {20, 0, VT_I4, "", 101, 0},
      {26, 0, VT_BSTR, "v4", 0, 0},      {28, 0, VT_EMPTY, "", 0, 0},
      {29, 0, VT_I4, "", 3, 0},          {30, 0, VT_BSTR, " ", 0, 0},
      {31, 0, VT_I4, "", 77, 0},         {99, 0, VT_EMPTY, "", 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    VARIANT v;
    VariantInit(&v);
    ah_property_value(r, row.id, row.lang, nullptr, &v);
    EXPECT_EQ(v.vt, row.vt);
    if (v.vt == VT_BSTR) {
      EXPECT_EQ(kvcom_bstr_to_ansi(v.bstrVal), row.text);
    }
    if (v.vt == VT_I4) {
      EXPECT_EQ(v.lVal, row.num);
    }
    if (v.vt == VT_R8) {
      uint64_t bits;
      std::memcpy(&bits, &v.dblVal, 8);
      EXPECT_EQ(bits, row.bits);
    }
    VariantClear(&v);
  }
  // Any state past 6 is the unknown one; an acknowledged alarm's mark is a blank.
  r.state = 9;
  VARIANT v;
  VariantInit(&v);
  ah_property_value(r, 9, 1033, nullptr, &v);
  EXPECT_EQ(kvcom_bstr_to_ansi(v.bstrVal), "<unknown>");
  r.state = 2;
  ah_property_value(r, 10, 0, nullptr, &v);
  EXPECT_EQ(kvcom_bstr_to_ansi(v.bstrVal), " ");
  VariantClear(&v);
}

// An alarm object of no record, in this process without an alarm task: its ids are 0 and 0, and
// the logbook read only writes its out value (whatever the caller's variable held).
TEST(Alarm, FreshObjectAndTheLogbookOutValue) {
  IUnknown *u = ah_alarm_create(nullptr);
  ASSERT_NE(u, nullptr);
  IAlarm *a = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IAlarm, (void **)&a), S_OK);
  ALARMIDSEQ is{5, 6};
  EXPECT_EQ(a->getIDSeq(&is), S_OK);
  EXPECT_EQ(is.aid, 0);
  EXPECT_EQ(is.seq, 0);
  BSTR e = reinterpret_cast<BSTR>(uintptr_t(0x10));
  EXPECT_EQ(a->get_LogEntry(1, 2, &e), S_OK);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(a->get_LogEntry(1, 2, nullptr), E_POINTER);
  EXPECT_EQ(a->AlarmString(nullptr), E_POINTER);
  EXPECT_EQ(a->Acknowledge(), S_OK);
  a->Release();
  u->Release();
}

// The collection of a group: IEnumVARIANT over its children as VT_UNKNOWN (a clone at the same
// position), and the group's own enumeration with its clone starting at 0.
TEST(Group, EnumerationsOfTheChildren) {
  kvkit::TempDir reg{"algroup"};
  setenv("KVREGISTRY", reg.path.c_str(), 1);  // the group looks for the alarm class there
  KvComObject<CAlarmGroup> *root = nullptr, *a = nullptr, *b = nullptr;
  ASSERT_EQ(KvComObject<CAlarmGroup>::CreateInstance(&root), S_OK);
  KvComPtr<IAlarmGroup> keep(root);
  ASSERT_EQ(KvComObject<CAlarmGroup>::CreateInstance(&a), S_OK);
  KvComPtr<IAlarmGroup> ka(a);
  ASSERT_EQ(KvComObject<CAlarmGroup>::CreateInstance(&b), S_OK);
  KvComPtr<IAlarmGroup> kb(b);
  BSTR t = SysAllocString(u"A");
  a->SetGroupTitle(t);
  SysFreeString(t);
  IEnumAlarmGroup *e = root;
  EXPECT_EQ(e->Add(ka.get()), S_OK);
  EXPECT_EQ(e->Add(kb.get()), S_OK);
  EXPECT_EQ(e->Add(nullptr), E_POINTER);
  IUnknown *u = nullptr;
  ASSERT_EQ(e->get__NewEnum(&u), S_OK);
  IEnumVARIANT *ev = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IEnumVARIANT, (void **)&ev), S_OK);
  u->Release();
  VARIANT v[3];
  for (VARIANT &x : v) VariantInit(&x);
  ULONG got = 0;
  EXPECT_EQ(ev->Next(1, v, &got), S_OK);
  EXPECT_EQ(v[0].vt, VT_UNKNOWN);
  EXPECT_EQ(v[0].punkVal, static_cast<IUnknown *>(static_cast<IAlarmGroup *>(a)));
  VariantClear(&v[0]);
  IEnumVARIANT *clone = nullptr;
  ASSERT_EQ(ev->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(3, v, &got), S_FALSE);  // from the same position: one left
  EXPECT_EQ(got, 1u);
  VariantClear(&v[0]);
  clone->Release();
  EXPECT_EQ(ev->Skip(4), S_FALSE);
  EXPECT_EQ(ev->Next(1, v, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  ev->Release();
  IEnumAlarmGroup *c = nullptr;
  ASSERT_EQ(e->Clone(&c), S_OK);
  LONG n = 0;
  EXPECT_EQ(c->get_Count(&n), S_OK);
  EXPECT_EQ(n, 2);
  IAlarmGroup *g[2] = {nullptr, nullptr};
  EXPECT_EQ(c->Next(2, g, &got), S_OK);
  EXPECT_EQ(got, 2u);
  for (IAlarmGroup *x : g) x->Release();
  c->Release();
  EXPECT_EQ(e->Remove(1), S_OK);
  EXPECT_EQ(e->Remove(2), E_INVALIDARG);
  // A title-less group takes any observation and a null flag pointer is refused first.
  IFWPropertyConnectionPoint *fw = root;
  LONG made = 0;
  EXPECT_EQ(fw->SetObservedProperties(5, 100, 0, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(fw->SetObservedProperties(5, 100, 0, nullptr, &made), S_OK);
  EXPECT_EQ(made, 1);
}

// The window in a list of total records: the cases of a window past the end, and the count that
// never goes below 0.
TEST(WindowPlace, Cases) {
  struct Row {
    int32_t ref;
    uint32_t items, total;
    int32_t ref_out;
    uint32_t n;
  };
  const Row rows[] = {{8, 5, 10, 6, 4},  {5, 5, 10, 5, 5},   {6, 5, 10, 6, 4}, {0, 0, 10, 0, 0},
                      {20, 0, 10, 10, 0}, {-3, 5, 10, 0, 5}, {0, 50, 10, 0, 10}, {0, 5, 0, 0, 0},
                      {9, 1, 10, 9, 1},  {10, 1, 10, 10, 0}, {INT32_MAX, 5, 10, 6, 4}};
  for (const Row &r : rows) {
    int32_t ref = r.ref;
    uint32_t n = 99;
    ah_window_place(&ref, r.items, r.total, &n);
    EXPECT_EQ(ref, r.ref_out) << r.ref << " " << r.items << " " << r.total;
    EXPECT_EQ(n, r.n) << r.ref << " " << r.items << " " << r.total;
  }
}

}  // namespace

}  // namespace alerthub_prop_test
