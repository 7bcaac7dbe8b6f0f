// The alarm servers' interfaces through their generated proxies and stubs: a client connection and a
// serving connection on a socket pair in this process, a recording object behind the serving one,
// and one table of calls over every slot of every interface. Each row names what the object must
// have received and what the caller must get back.
#include "kvalarmserver.h"
#include "alertcfg.h"
#include "kvcom.h"
#include "kvcom_remote.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace alidl_ps_test {

namespace {

// Null and empty strings stay distinct: a null BSTR gives "<null>", an empty one gives "", so a
// row can tell whether null survived the trip. The length comes from SysStringLen and not from a
// terminator, so an embedded zero would be kept. Each UTF-16 unit is narrowed to one char, which
// is exact only for ASCII, so test strings have to stay within it. The string is only read; the
// caller still owns it.
std::string text(BSTR b) {
  if (!b) {
    return "<null>";
  }
  std::string s;
  for (UINT i = 0; i < SysStringLen(b); i++) {
    s += char(b[i]);
  }
  return s;
}

// A SAFEARRAY(VARIANT) of I4 values, written "[lb:a,b,...]".
std::string array_text(SAFEARRAY *a) {
  // A null array and an empty one must read differently: null gives "<null>", while an empty array
  // from index 0 gives "[0:]".
  if (!a) {
    return "<null>";
  }
  // The starting bounds describe an empty range, so the loop does not run if a bound cannot be
  // read. An array without elements has an upper bound one below its lower bound, which ends the
  // loop at once too.
  LONG lb = 0, ub = -1;
  SafeArrayGetLBound(a, 1, &lb);
  SafeArrayGetUBound(a, 1, &ub);
  std::string s = "[" + std::to_string(lb) + ":";
  for (LONG i = lb; i <= ub; i++) {
    VARIANT v;
    VariantInit(&v);
    // SafeArrayGetElement hands out a copy of the element, so the copy is cleared in each round;
    // the array keeps its own.
    SafeArrayGetElement(a, &i, &v);
    // An element of another type is written as its type number, such as "vt8" for a string, so a
    // type changed on the way shows in the comparison.
    s += (i > lb ? "," : "") + (v.vt == VT_I4 ? std::to_string(v.lVal) : "vt" + std::to_string(v.vt));
    VariantClear(&v);
  }
  return s + "]";
}

// Builds a one-dimensional array whose first index is lb, with values[i] at index lb + i. For
// example make_array(2, {1, 2}) stores 1 at index 2 and 2 at index 3, which array_text writes as
// "[2:1,2]". A lower bound other than 0 lets a row check that the bound itself is carried across.
// The caller owns the array and destroys it or passes it on as an out value.
SAFEARRAY *make_array(LONG lb, std::vector<LONG> values) {
  SAFEARRAY *a = SafeArrayCreateVector(VT_VARIANT, lb, ULONG(values.size()));
  for (size_t i = 0; i < values.size(); i++) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = values[i];
    LONG at = lb + LONG(i);
    SafeArrayPutElement(a, &at, &v);
  }
  return a;
}

// Out arrays of COM methods are freed by whoever receives them with CoTaskMemFree, so they have to
// come from CoTaskMemAlloc. At least one element is allocated even for an empty list. The values
// are assigned into raw memory, so T must be a plain type such as LONG, ULONG or BSTR; for BSTR
// the ownership of each string moves along with the array.
template <class T> T *task_array(std::vector<T> values) {
  T *p = static_cast<T *>(CoTaskMemAlloc(sizeof(T) * (values.empty() ? 1 : values.size())));
  for (size_t i = 0; i < values.size(); i++) {
    p[i] = values[i];
  }
  return p;
}

// With n equal to 0 the pointer is never read, so null is allowed; the row that observes no
// properties relies on this and gets an empty text.
std::string longs(const LONG *p, ULONG n) {
  std::string s;
  for (ULONG i = 0; i < n; i++) {
    s += (i ? "," : "") + std::to_string(p[i]);
  }
  return s;
}

// The recording objects: every method appends its name and arguments to the log and fills its out
// values with fixed ones. Interfaces whose methods share a name and signature sit on the second
// object, so that each log line says which interface was called.
struct Log {
  // Entries are joined with ";", so a row that makes two calls expects both in order, as in
  // "Add(object);Add(null)". There is no lock: the table test clears the text before a call and
  // reads it once the call has returned.
  std::string text;
  void add(const std::string &s) { text += (text.empty() ? "" : ";") + s; }
};

// Overloads with different parameters can share this class, such as Acknowledge() and
// Acknowledge(BSTR, BSTR), or the two forms of OnWindowChanged. Methods equal in name and
// parameters cannot, since one override would serve both interfaces and the log could not tell
// them apart; that is why SetLocaleID and ObserveAllProperties appear once here and once in RecB.
class RecA : public KvComObjectRoot,
             public IAlarm,
             public IAlarmGroup,
             public IEnumAlarmGroup,
             public IAlarmFilter,
             public IAlarmWindow,
             public IBasicPrint,
             public IWindowConnectionPoint,
             public IWindowNotifySink,
             public IWindowNotifySinkKV722,
             public IServerShutdown,
             public IAlarmServer,
             public IViewerConfiguration {
public:
  // An interface has to be inherited and also listed here: without its entry QueryInterface does
  // not find it, and the rows for it stop at their first assertion.
  KVCOM_BEGIN_QI_MAP(RecA)
  KVCOM_QI_ENTRY(IAlarm)
  KVCOM_QI_ENTRY(IAlarmGroup)
  KVCOM_QI_ENTRY(IEnumAlarmGroup)
  KVCOM_QI_ENTRY(IAlarmFilter)
  KVCOM_QI_ENTRY(IAlarmWindow)
  KVCOM_QI_ENTRY(IBasicPrint)
  KVCOM_QI_ENTRY(IWindowConnectionPoint)
  KVCOM_QI_ENTRY(IWindowNotifySink)
  KVCOM_QI_ENTRY(IWindowNotifySinkKV722)
  KVCOM_QI_ENTRY(IServerShutdown)
  KVCOM_QI_ENTRY(IAlarmServer)
  KVCOM_QI_ENTRY(IViewerConfiguration)
  KVCOM_END_QI_MAP()
  Log *log = nullptr;

  // IAlarm
  HRESULT Acknowledge() override { return rec("Acknowledge()"); }
  HRESULT Enable() override { return rec("Enable()"); }
  HRESULT Disable() override { return rec("Disable()"); }
  // A method that has out values but no inputs logs its bare name; parentheses mean that it takes
  // inputs or has no parameters at all. The string is allocated here and freed by the caller, the
  // usual rule for BSTR out values.
  HRESULT AlarmString(BSTR *s) override { *s = SysAllocString(u"alarm 7"); return rec("AlarmString"); }
  // The negative second number shows that the structure's sign survives; the caller must read
  // "7/-3".
  HRESULT getIDSeq(ALARMIDSEQ *p) override { *p = {7, -3}; return rec("getIDSeq"); }
  HRESULT get_LogEntry(LONG aid, LONG seq, BSTR *e) override {
    *e = SysAllocString(u"entry");
    return rec("get_LogEntry(" + std::to_string(aid) + "," + std::to_string(seq) + ")");
  }
  // Both strings go through text(), so a null operator and an empty entry remain distinguishable:
  // the row passes exactly these and expects "set_LogEntry(1,2,<null>,)".
  HRESULT set_LogEntry(LONG aid, LONG seq, BSTR opr, BSTR e) override {
    return rec("set_LogEntry(" + std::to_string(aid) + "," + std::to_string(seq) + "," + text(opr) + "," + text(e) + ")");
  }
  HRESULT AcknowledgeEx(BSTR opr) override { return rec("AcknowledgeEx(" + text(opr) + ")"); }
  // IAlarmGroup
  HRESULT IsGroupAcknowledge(LONG *b) override { *b = 1; return rec("IsGroupAcknowledge"); }
  HRESULT GroupAcknowledge(BSTR opr) override { return rec("GroupAcknowledge(" + text(opr) + ")"); }
  HRESULT GroupEnum(IEnumAlarmGroup **e) override { return give(e, "GroupEnum"); }
  HRESULT GroupTitle(BSTR *s) override { *s = SysAllocString(u"Boilers"); return rec("GroupTitle"); }
  HRESULT SetGroupTitle(BSTR s) override { return rec("SetGroupTitle(" + text(s) + ")"); }
  // IEnumAlarmGroup
  HRESULT Next(ULONG celt, IAlarmGroup **items, ULONG *fetched) override {
    // The enumerator behaves as if it held two groups. Asked for 3, it fills two slots, reports 2
    // fetched and returns S_FALSE; asked for 2 or fewer, it fills them all and returns S_OK. Slots
    // past n are not written, so the caller's third pointer has to come back as null.
    ULONG n = celt < 2 ? celt : 2;
    for (ULONG i = 0; i < n; i++) {
      items[i] = static_cast<IAlarmGroup *>(this);
      // Each pointer handed out carries a reference of its own, which the caller releases. The
      // cast picks one of the several interface bases for the call.
      static_cast<IAlarm *>(this)->AddRef();
    }
    *fetched = n;
    // The S_OK from rec is dropped here, because the result depends on how many items were
    // delivered.
    rec("Next(" + std::to_string(celt) + ")");
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override { return rec("Skip(" + std::to_string(celt) + ")"); }
  HRESULT Reset() override { return rec("Reset()"); }
  HRESULT Clone(IEnumAlarmGroup **e) override { return give(e, "Clone"); }
  // The object has one IUnknown base for each interface, so a direct conversion to IUnknown would
  // be ambiguous; going through IAlarm picks one. Item does the same. The added reference belongs
  // to the caller.
  HRESULT get__NewEnum(IUnknown **u) override {
    *u = static_cast<IAlarm *>(this);
    static_cast<IAlarm *>(this)->AddRef();
    return rec("_NewEnum");
  }
  // Only the presence of an object is logged, since an address would differ from run to run and
  // could not stand in a table.
  HRESULT Add(IUnknown *u) override { return rec(std::string("Add(") + (u ? "object" : "null") + ")"); }
  HRESULT Remove(LONG n) override { return rec("Remove(" + std::to_string(n) + ")"); }
  HRESULT get_Count(LONG *n) override { *n = 12; return rec("Count"); }
  HRESULT Item(LONG n, IUnknown **u) override {
    *u = static_cast<IAlarm *>(this);
    static_cast<IAlarm *>(this)->AddRef();
    return rec("Item(" + std::to_string(n) + ")");
  }
  // IAlarmFilter
  HRESULT SetGroup(BSTR s) override { return rec("SetGroup(" + text(s) + ")"); }
  // The variant arrives by value and stays the caller's, so nothing is cleared here. A string is
  // logged by its text, another type by its number.
  HRESULT SetFilter(LONG id, VARIANT v) override {
    return rec("SetFilter(" + std::to_string(id) + "," + (v.vt == VT_BSTR ? text(v.bstrVal) : "vt" + std::to_string(v.vt)) + ")");
  }
  // 2.5 is exact in binary, so the caller can compare its printed form, "2.500000", without a
  // tolerance. The type number of VT_R8 is 5, the first part of what the row expects.
  HRESULT GetFilter(LONG id, VARIANT *v) override {
    v->vt = VT_R8;
    v->dblVal = 2.5;
    return rec("GetFilter(" + std::to_string(id) + ")");
  }
  HRESULT Filter() override { return rec("Filter()"); }
  HRESULT Sort(LONG id, LONG asc) override { return rec("Sort(" + std::to_string(id) + "," + std::to_string(asc) + ")"); }
  // The prefix "Filter." keeps this log line apart from the one of IAlarm's Acknowledge(), which
  // sits on the same object.
  HRESULT Acknowledge(BSTR opr, BSTR group) override { return rec("Filter.Acknowledge(" + text(opr) + "," + text(group) + ")"); }
  HRESULT FireUpdate(ULONG c) override { return rec("FireUpdate(" + std::to_string(c) + ")"); }
  HRESULT SetLocaleID(ULONG l) override { return rec("Filter.SetLocaleID(" + std::to_string(l) + ")"); }
  // IAlarmWindow
  HRESULT PutReferencePoint(ULONG v) override { return rec("PutReferencePoint(" + std::to_string(v) + ")"); }
  HRESULT PutScrollPoint(LONG v) override { return rec("PutScrollPoint(" + std::to_string(v) + ")"); }
  HRESULT PutItemsNumber(ULONG v) override { return rec("PutItemsNumber(" + std::to_string(v) + ")"); }
  HRESULT PutStrategy(ULONG v) override { return rec("PutStrategy(" + std::to_string(v) + ")"); }
  // IBasicPrint
  HRESULT Print(BSTR host, BSTR printer) override { return rec("Print(" + text(host) + "," + text(printer) + ")"); }
  HRESULT SetPrintedProperties(ULONG n, LONG *ids) override { return rec("SetPrintedProperties(" + longs(ids, n) + ")"); }
  // The values probe the width and sign of the elements: -1 would change if read as unsigned, and
  // 70000 would not fit in 16 bits. The array passes to the caller, who frees it with
  // CoTaskMemFree.
  HRESULT GetPrintedProperties(ULONG *n, LONG **ids) override {
    *n = 3;
    *ids = task_array<LONG>({-1, 0, 70000});
    return rec("GetPrintedProperties");
  }
  // The new array passes to the caller, who destroys it. Its lower bound is 0 here and 1 in
  // GetAvailableProperties, so the rows see both bounds come back.
  HRESULT GetAlarms(ULONG cookie, ULONG options, SAFEARRAY **data) override {
    *data = make_array(0, {5, 6});
    return rec("GetAlarms(" + std::to_string(cookie) + "," + std::to_string(options) + ")");
  }
  // IWindowConnectionPoint
  HRESULT ObserveAllProperties(ULONG c, ULONG t) override {
    return rec("Window.ObserveAll(" + std::to_string(c) + "," + std::to_string(t) + ")");
  }
  // The answer is 1 here and 0 in RecB's method of the same name, so the returned value as well as
  // the log tells which interface was reached.
  HRESULT SetObservedProperties(ULONG c, ULONG t, ULONG n, LONG *ids, LONG *b) override {
    *b = 1;
    return rec("Window.SetObserved(" + std::to_string(c) + "," + std::to_string(t) + "," + longs(ids, n) + ")");
  }
  HRESULT GetObservedProperties(ULONG c, ULONG *n, LONG **ids) override {
    *n = 2;
    *ids = task_array<LONG>({4, 9});
    return rec("Window.GetObserved(" + std::to_string(c) + ")");
  }
  // The sinks
  HRESULT OnWindowChanged(ULONG r, ULONG total, SAFEARRAY **items) override {
    // The array comes through a pointer to a pointer, and either level may be null; both cases are
    // written "<null>".
    return rec("OnWindowChanged(" + std::to_string(r) + "," + std::to_string(total) + "," + array_text(items ? *items : nullptr) + ")");
  }
  // Same name as the method above but one array more, so it is a separate overload; the log name
  // gets a suffix to keep the two sinks apart.
  HRESULT OnWindowChanged(ULONG r, ULONG total, SAFEARRAY **info, SAFEARRAY **items) override {
    return rec("OnWindowChangedKV722(" + std::to_string(r) + "," + std::to_string(total) + "," +
               array_text(info ? *info : nullptr) + "," + array_text(items ? *items : nullptr) + ")");
  }
  HRESULT ShutdownRequest(BSTR reason) override { return rec("ShutdownRequest(" + text(reason) + ")"); }
  // IAlarmServer
  HRESULT GetAlarmRoot(IAlarmGroup **g) override { return give(g, "GetAlarmRoot"); }
  HRESULT GetPresentFilter(IAlarmFilter **f) override { return give(f, "GetPresentFilter"); }
  HRESULT GetPotentialFilter(IAlarmFilter **f) override { return give(f, "GetPotentialFilter"); }
  HRESULT GetLoggedFilter(BSTR name, IAlarmFilter **f) override { return give(f, "GetLoggedFilter(" + text(name) + ")"); }
  // The result consists of two allocations, the structure and the vendor text it points to, and
  // the caller has to free both. The numbers are chosen so that swapped or narrowed fields show:
  // the times use different small values and one half with all bits set, and the build number is
  // the largest a 16-bit field holds.
  HRESULT GetStatus(OPCEVENTSERVERSTATUS **st) override {
    auto *s = static_cast<OPCEVENTSERVERSTATUS *>(CoTaskMemAlloc(sizeof(OPCEVENTSERVERSTATUS)));
    *s = {};
    s->ftStartTime = {1, 2};
    s->ftCurrentTime = {3, 0xFFFFFFFFu};
    s->ftLastUpdateTime = {5, 6};
    s->dwServerState = OPCAE_STATUS_NOCONFIG;
    s->wMajorVersion = 7;
    s->wMinorVersion = 2;
    s->wBuildNumber = 65535;
    // sizeof covers the terminating zero: eight letters and the zero make 9 units, 18 bytes. The
    // terminator must be copied, as the field is a plain zero-terminated string without a length
    // and its reader stops only there.
    static const OLECHAR vendor[] = u"Tarnwell";
    s->szVendorInfo = static_cast<OLECHAR *>(CoTaskMemAlloc(sizeof vendor));
    memcpy(s->szVendorInfo, vendor, sizeof vendor);
    *st = s;
    return rec("GetStatus");
  }
  HRESULT GetStatusEx(ULONG c) override { return rec("Server.GetStatusEx(" + std::to_string(c) + ")"); }
  // IViewerConfiguration
  HRESULT GetAvailableProperties(ULONG mode, SAFEARRAY **a) override {
    *a = make_array(1, {100, 200, 300});
    return rec("GetAvailableProperties(" + std::to_string(mode) + ")");
  }
  // Success with a null array is a valid answer and differs from an empty array; the caller must
  // see "<null>" and not "[0:]".
  HRESULT GetGroupProperties(SAFEARRAY **a) override {
    *a = nullptr;
    return rec("GetGroupProperties");
  }
  HRESULT TypeRange(BSTR name, ULONG *count, ULONG **values, BSTR **keys, ULONG *mn, ULONG *mx) override {
    // count goes both in and out, so the caller's value is put into text before the next statement
    // overwrites it. The row sends 5, expects "TypeRange(Priority,5)" in the log and gets 2 back.
    // The two out arrays run in parallel with count elements each; 4000000000 is beyond the signed
    // 32-bit range, and the second key is null to show that a null element inside an array
    // survives.
    std::string in = std::to_string(*count);
    *count = 2;
    *values = task_array<ULONG>({1, 4000000000u});
    *keys = task_array<BSTR>({SysAllocString(u"low"), nullptr});
    *mn = 1;
    *mx = 4000000000u;
    return rec("TypeRange(" + text(name) + "," + in + ")");
  }
  HRESULT GetControl(ULONG mode, BSTR method, LONG *b) override {
    *b = -1;
    return rec("GetControl(" + std::to_string(mode) + "," + text(method) + ")");
  }

private:
  // Ends almost every method with S_OK, which a row that returns the result as text sees as "0".
  // Next is the exception and chooses its own result.
  HRESULT rec(const std::string &s) {
    log->add(s);
    return S_OK;
  }
  template <class I> HRESULT give(I **out, const std::string &s) {
    *out = static_cast<I *>(this);
    static_cast<IAlarm *>(this)->AddRef();
    return rec(s);
  }
};

// The second recorder holds the interfaces whose methods would collide with those of RecA. ILBColl
// comes in through KvDispatchImpl, so the same object can be called by its slots and through
// IDispatch.
class RecB : public KvComObjectRoot,
             public IAlarmCommon,
             public IFWPropertyConnectionPoint,
             public IFWPropertyNotifySink,
             public IStatusInfo,
             public KvDispatchImpl<ILBColl, DISP_ILBColl>,
             public IAlarmServerDesign,
             public IAlarmGroupDesign {
public:
  // IDispatch is answered through ILBColl, which is what lets the test by Invoke ask this object
  // for it; the other entries name the interface itself.
  KVCOM_BEGIN_QI_MAP(RecB)
  KVCOM_QI_ENTRY(IAlarmCommon)
  KVCOM_QI_ENTRY(IFWPropertyConnectionPoint)
  KVCOM_QI_ENTRY(IFWPropertyNotifySink)
  KVCOM_QI_ENTRY(IStatusInfo)
  KVCOM_QI_ENTRY(ILBColl)
  KVCOM_QI_ENTRY2(IDispatch, ILBColl)
  KVCOM_QI_ENTRY(IAlarmServerDesign)
  KVCOM_QI_ENTRY(IAlarmGroupDesign)
  KVCOM_END_QI_MAP()
  Log *log = nullptr;

  // IAlarmCommon
  HRESULT SetLocaleID(ULONG l) override { return rec("Common.SetLocaleID(" + std::to_string(l) + ")"); }
  HRESULT GetLocaleID(ULONG *l) override { *l = 1031; return rec("GetLocaleID"); }
  HRESULT QueryAvailableLocaleIDs(ULONG *n, ULONG **ids) override {
    *n = 2;
    *ids = task_array<ULONG>({1033, 1031});
    return rec("QueryAvailableLocaleIDs");
  }
  // The code is logged as unsigned: E_FAIL is 0x80004005, which prints as 2147500037 and would be
  // -2147467259 as a signed number.
  HRESULT GetErrorString(HRESULT e, BSTR *s) override {
    *s = SysAllocString(u"no such alarm");
    return rec("GetErrorString(" + std::to_string(uint32_t(e)) + ")");
  }
  HRESULT SetClientName(BSTR s) override { return rec("SetClientName(" + text(s) + ")"); }
  // IFWPropertyConnectionPoint
  HRESULT ObserveAllProperties(ULONG c, ULONG t) override {
    return rec("FW.ObserveAll(" + std::to_string(c) + "," + std::to_string(t) + ")");
  }
  HRESULT SetObservedProperties(ULONG c, ULONG t, ULONG n, LONG *ids, LONG *b) override {
    *b = 0;
    return rec("FW.SetObserved(" + std::to_string(c) + "," + std::to_string(t) + "," + longs(ids, n) + ")");
  }
  // The empty answer: a count of 0 with a null array. The caller starts with a count of 9, so a
  // value that was not carried back would show.
  HRESULT GetObservedProperties(ULONG c, ULONG *n, LONG **ids) override {
    *n = 0;
    *ids = nullptr;
    return rec("FW.GetObserved(" + std::to_string(c) + ")");
  }
  HRESULT OnFWChanged(SAFEARRAY **items) override { return rec("OnFWChanged(" + array_text(items ? *items : nullptr) + ")"); }
  HRESULT GetStatusEx(LONG c) override { return rec("StatusInfo.GetStatusEx(" + std::to_string(c) + ")"); }
  // ILBColl
  HRESULT Item(VARIANT *index, VARIANT *ret) override {
    ret->vt = VT_BSTR;
    ret->bstrVal = SysAllocString(u"value");
    // An index that is not a VT_I4 is logged as -999, so a change of type on the way cannot pass
    // for a valid index.
    return rec("Coll.Item(" + std::to_string(index->vt == VT_I4 ? index->lVal : -999) + ")");
  }
  HRESULT Add(VARIANT *item, VARIANT *key) override {
    // The key is optional: a null pointer and a key that is not a string both give "nokey". The
    // item is read without a null check, so callers have to pass one.
    return rec("Coll.Add(" + (item->vt == VT_BSTR ? text(item->bstrVal) : "?") + "," +
               (key && key->vt == VT_BSTR ? text(key->bstrVal) : "nokey") + ")");
  }
  HRESULT get_Count(LONG *n) override { *n = 3; return rec("Coll.Count"); }
  // Only the type of the index is logged; the row passes a string, and VT_BSTR is 8.
  HRESULT Remove(VARIANT *index) override { return rec("Coll.Remove(" + std::to_string(index->vt) + ")"); }
  HRESULT get__NewEnum(IUnknown **u) override {
    *u = static_cast<IAlarmCommon *>(this);
    static_cast<IAlarmCommon *>(this)->AddRef();
    return rec("Coll._NewEnum");
  }

private:
  HRESULT rec(const std::string &s) {
    log->add(s);
    return S_OK;
  }
};

// A served object on one end of a socket pair and its proxy manager on the other.
class Loop : public ::testing::Test {
protected:
  // Both recording objects hold a plain pointer to this member, so it must outlive them; as part
  // of the fixture it is still there while TearDown lets them go.
  Log log;
  // Both ends live in this process. The last constructor argument is false for the client end and
  // true for the serving one.
  std::shared_ptr<KvComConnection> client, server;
  // a leads to RecA and b to RecB. They stay null when SetUp stops before the objects are
  // exported, which is why TearDown tests them.
  KvComProxyManager *a = nullptr, *b = nullptr;

  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The proxies and stubs of both libraries are registered before the first interface is asked
    // for, since a call across the connection needs the code generated for its interface.
    kvps_register_KVALARMSERVERLib();
    kvps_register_ALERTCFGLib();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    KvComPeer pc, ps;
    ASSERT_TRUE(kvcom_peer_of(sv[0], &pc));
    ASSERT_TRUE(kvcom_peer_of(sv[1], &ps));
    client = std::make_shared<KvComConnection>(sv[0], pc, false);
    server = std::make_shared<KvComConnection>(sv[1], ps, true);
    // Both ends have to run before an object is exported and its proxy used, as each call is sent
    // by one and answered by the other.
    client->start();
    server->start();
    KvComObjectNoLock<RecA> *ra = nullptr;
    KvComObjectNoLock<RecB> *rb = nullptr;
    ASSERT_EQ(KvComObjectNoLock<RecA>::CreateInstance(&ra), S_OK);
    ASSERT_EQ(KvComObjectNoLock<RecB>::CreateInstance(&rb), S_OK);
    // The log pointers are set before the objects can be reached from the other end, because each
    // recorded call writes through them without a check.
    ra->log = &log;
    rb->log = &log;
    // The test holds a reference of its own across the export and drops it once the proxy managers
    // exist. From then on the objects live by the references the serving side keeps.
    ra->AddRef();
    rb->AddRef();
    // What export_object returns is handed straight to the receiving side, so no class object or
    // activation takes part. One interface of each object is exported; the rows reach the others
    // by QueryInterface on the manager.
    a = KvComProxyManager::received(client, server->export_object(static_cast<IAlarm *>(ra)));
    b = KvComProxyManager::received(client, server->export_object(static_cast<IAlarmCommon *>(rb)));
    ra->Release();
    rb->Release();
  }
  void TearDown() override {
    // The managers are released while their connections are still open, then the connections are
    // closed, and COM is left last.
    if (a) {
      a->Release();
    }
    if (b) {
      b->Release();
    }
    client->close();
    server->close();
    CoUninitialize();
  }
};

struct Row {
  const IID *iid;
  bool second; // on RecB
  // The exact log text after the call, with all its entries; empty when the row makes no call on
  // the object.
  std::string received;
  // Gets the pointer already queried for iid and returns the results as text. Everything it
  // receives, whether strings, arrays or objects, it must also free or release.
  std::function<std::string(IUnknown *)> call; // what came back
  std::string returned;
};

template <class I> I *as(IUnknown *u) { return static_cast<I *>(static_cast<void *>(u)); }

// Takes over the string: it is turned into text first and then freed, so the caller must not use
// it again. Null is fine, as SysFreeString ignores it.
std::string bstr_out(BSTR b) {
  std::string s = text(b);
  SysFreeString(b);
  return s;
}

// Uses up the caller's reference. Where an object was returned, the release also makes a call on
// the pointer, so a broken one would not pass unnoticed as "object".
std::string release_text(IUnknown *u) {
  if (!u) {
    return "null";
  }
  u->Release();
  return "object";
}

// The new string belongs to the caller. In parameters stay with the caller across a COM call, so
// the rows free their strings after the call and not before.
BSTR B(const char16_t *s) { return SysAllocString(s); }

// Each row reads: interface, which object, what the object must log, the call, what the caller
// must get. A "0" in the last place is S_OK as text. Since arguments are checked at the object and
// results at the caller, an error in either direction fails its own comparison. A new method of an
// interface needs a recording override and a row here.
TEST_F(Loop, EveryInterfaceThroughItsProxyAndStub) {
  const std::vector<Row> rows = {
      // IAlarm
      {&IID_IAlarm, false, "Acknowledge()", [](IUnknown *u) { return std::to_string(as<IAlarm>(u)->Acknowledge()); }, "0"},
      {&IID_IAlarm, false, "Enable()", [](IUnknown *u) { return std::to_string(as<IAlarm>(u)->Enable()); }, "0"},
      {&IID_IAlarm, false, "Disable()", [](IUnknown *u) { return std::to_string(as<IAlarm>(u)->Disable()); }, "0"},
      {&IID_IAlarm, false, "AlarmString", [](IUnknown *u) { BSTR s = nullptr; as<IAlarm>(u)->AlarmString(&s); return bstr_out(s); }, "alarm 7"},
      {&IID_IAlarm, false, "getIDSeq", [](IUnknown *u) { ALARMIDSEQ p{}; as<IAlarm>(u)->getIDSeq(&p); return std::to_string(p.aid) + "/" + std::to_string(p.seq); }, "7/-3"},
      {&IID_IAlarm, false, "get_LogEntry(-5,2147483647)", [](IUnknown *u) { BSTR s = nullptr; as<IAlarm>(u)->get_LogEntry(-5, 2147483647, &s); return bstr_out(s); }, "entry"},
      {&IID_IAlarm, false, "set_LogEntry(1,2,<null>,)", [](IUnknown *u) { BSTR e = B(u""); HRESULT hr = as<IAlarm>(u)->set_LogEntry(1, 2, nullptr, e); SysFreeString(e); return std::to_string(hr); }, "0"},
      {&IID_IAlarm, false, "AcknowledgeEx(op1)", [](IUnknown *u) { BSTR o = B(u"op1"); HRESULT hr = as<IAlarm>(u)->AcknowledgeEx(o); SysFreeString(o); return std::to_string(hr); }, "0"},
      // IAlarmGroup
      {&IID_IAlarmGroup, false, "IsGroupAcknowledge", [](IUnknown *u) { LONG b = 0; as<IAlarmGroup>(u)->IsGroupAcknowledge(&b); return std::to_string(b); }, "1"},
      {&IID_IAlarmGroup, false, "GroupAcknowledge(op2)", [](IUnknown *u) { BSTR o = B(u"op2"); HRESULT hr = as<IAlarmGroup>(u)->GroupAcknowledge(o); SysFreeString(o); return std::to_string(hr); }, "0"},
      {&IID_IAlarmGroup, false, "GroupEnum", [](IUnknown *u) { IEnumAlarmGroup *e = nullptr; as<IAlarmGroup>(u)->GroupEnum(&e); return release_text(e); }, "object"},
      {&IID_IAlarmGroup, false, "GroupTitle", [](IUnknown *u) { BSTR s = nullptr; as<IAlarmGroup>(u)->GroupTitle(&s); return bstr_out(s); }, "Boilers"},
      {&IID_IAlarmGroup, false, "SetGroupTitle(Pumps)", [](IUnknown *u) { BSTR s = B(u"Pumps"); HRESULT hr = as<IAlarmGroup>(u)->SetGroupTitle(s); SysFreeString(s); return std::to_string(hr); }, "0"},
      // IEnumAlarmGroup
      {&IID_IEnumAlarmGroup, false, "Next(3)", [](IUnknown *u) {
         // The slots start as null and the count as 9, so both show what the call wrote. Three are
         // asked for and two delivered: 1 is S_FALSE, 2 the count, then two objects and the
         // untouched slot, hence "1/2/object/object/null".
         IAlarmGroup *g[3] = {};
         ULONG n = 9;
         HRESULT hr = as<IEnumAlarmGroup>(u)->Next(3, g, &n);
         std::string s = std::to_string(hr) + "/" + std::to_string(n);
         for (IAlarmGroup *x : g) s += "/" + release_text(x);
         return s; }, "1/2/object/object/null"},
      {&IID_IEnumAlarmGroup, false, "Skip(4)", [](IUnknown *u) { return std::to_string(as<IEnumAlarmGroup>(u)->Skip(4)); }, "0"},
      {&IID_IEnumAlarmGroup, false, "Reset()", [](IUnknown *u) { return std::to_string(as<IEnumAlarmGroup>(u)->Reset()); }, "0"},
      {&IID_IEnumAlarmGroup, false, "Clone", [](IUnknown *u) { IEnumAlarmGroup *e = nullptr; as<IEnumAlarmGroup>(u)->Clone(&e); return release_text(e); }, "object"},
      {&IID_IEnumAlarmGroup, false, "_NewEnum", [](IUnknown *u) { IUnknown *e = nullptr; as<IEnumAlarmGroup>(u)->get__NewEnum(&e); return release_text(e); }, "object"},
      {&IID_IEnumAlarmGroup, false, "Add(object);Add(null)", [](IUnknown *u) { as<IEnumAlarmGroup>(u)->Add(u); return std::to_string(as<IEnumAlarmGroup>(u)->Add(nullptr)); }, "0"},
      {&IID_IEnumAlarmGroup, false, "Remove(-1)", [](IUnknown *u) { return std::to_string(as<IEnumAlarmGroup>(u)->Remove(-1)); }, "0"},
      {&IID_IEnumAlarmGroup, false, "Count", [](IUnknown *u) { LONG n = 0; as<IEnumAlarmGroup>(u)->get_Count(&n); return std::to_string(n); }, "12"},
      {&IID_IEnumAlarmGroup, false, "Item(2)", [](IUnknown *u) { IUnknown *x = nullptr; as<IEnumAlarmGroup>(u)->Item(2, &x); return release_text(x); }, "object"},
      // IAlarmFilter
      {&IID_IAlarmFilter, false, "SetGroup(Boilers)", [](IUnknown *u) { BSTR s = B(u"Boilers"); HRESULT hr = as<IAlarmFilter>(u)->SetGroup(s); SysFreeString(s); return std::to_string(hr); }, "0"},
      {&IID_IAlarmFilter, false, "SetFilter(4,PRIO*)", [](IUnknown *u) {
         // The filter text belongs to the variant, so VariantClear after the call frees it
         // together with the variant.
         VARIANT v; VariantInit(&v); v.vt = VT_BSTR; v.bstrVal = B(u"PRIO*");
         HRESULT hr = as<IAlarmFilter>(u)->SetFilter(4, v); VariantClear(&v); return std::to_string(hr); }, "0"},
      {&IID_IAlarmFilter, false, "GetFilter(9)", [](IUnknown *u) {
         VARIANT v; VariantInit(&v); as<IAlarmFilter>(u)->GetFilter(9, &v);
         std::string s = std::to_string(v.vt) + "/" + std::to_string(v.dblVal); VariantClear(&v); return s; }, "5/2.500000"},
      {&IID_IAlarmFilter, false, "Filter()", [](IUnknown *u) { return std::to_string(as<IAlarmFilter>(u)->Filter()); }, "0"},
      {&IID_IAlarmFilter, false, "Sort(3,0)", [](IUnknown *u) { return std::to_string(as<IAlarmFilter>(u)->Sort(3, 0)); }, "0"},
      {&IID_IAlarmFilter, false, "Filter.Acknowledge(op,<null>)", [](IUnknown *u) { BSTR o = B(u"op"); HRESULT hr = as<IAlarmFilter>(u)->Acknowledge(o, nullptr); SysFreeString(o); return std::to_string(hr); }, "0"},
      {&IID_IAlarmFilter, false, "FireUpdate(4294967295)", [](IUnknown *u) { return std::to_string(as<IAlarmFilter>(u)->FireUpdate(0xFFFFFFFFu)); }, "0"},
      {&IID_IAlarmFilter, false, "Filter.SetLocaleID(1033)", [](IUnknown *u) { return std::to_string(as<IAlarmFilter>(u)->SetLocaleID(1033)); }, "0"},
      // IAlarmWindow
      {&IID_IAlarmWindow, false, "PutReferencePoint(10)", [](IUnknown *u) { return std::to_string(as<IAlarmWindow>(u)->PutReferencePoint(10)); }, "0"},
      {&IID_IAlarmWindow, false, "PutScrollPoint(-20)", [](IUnknown *u) { return std::to_string(as<IAlarmWindow>(u)->PutScrollPoint(-20)); }, "0"},
      {&IID_IAlarmWindow, false, "PutItemsNumber(30)", [](IUnknown *u) { return std::to_string(as<IAlarmWindow>(u)->PutItemsNumber(30)); }, "0"},
      {&IID_IAlarmWindow, false, "PutStrategy(2)", [](IUnknown *u) { return std::to_string(as<IAlarmWindow>(u)->PutStrategy(2)); }, "0"},
      // IBasicPrint
      {&IID_IBasicPrint, false, "Print(host,lp0)", [](IUnknown *u) { BSTR h = B(u"host"), p = B(u"lp0"); HRESULT hr = as<IBasicPrint>(u)->Print(h, p); SysFreeString(h); SysFreeString(p); return std::to_string(hr); }, "0"},
      {&IID_IBasicPrint, false, "SetPrintedProperties(1,-2,3)", [](IUnknown *u) { LONG ids[] = {1, -2, 3}; return std::to_string(as<IBasicPrint>(u)->SetPrintedProperties(3, ids)); }, "0"},
      {&IID_IBasicPrint, false, "GetPrintedProperties", [](IUnknown *u) {
         ULONG n = 0; LONG *ids = nullptr; as<IBasicPrint>(u)->GetPrintedProperties(&n, &ids);
         std::string s = longs(ids, n); CoTaskMemFree(ids); return s; }, "-1,0,70000"},
      {&IID_IBasicPrint, false, "GetAlarms(5,1)", [](IUnknown *u) {
         SAFEARRAY *a = nullptr; as<IBasicPrint>(u)->GetAlarms(5, 1, &a);
         std::string s = array_text(a); SafeArrayDestroy(a); return s; }, "[0:5,6]"},
      // IWindowConnectionPoint
      {&IID_IWindowConnectionPoint, false, "Window.ObserveAll(1,250)", [](IUnknown *u) { return std::to_string(as<IWindowConnectionPoint>(u)->ObserveAllProperties(1, 250)); }, "0"},
      {&IID_IWindowConnectionPoint, false, "Window.SetObserved(1,0,7,8)", [](IUnknown *u) {
         LONG ids[] = {7, 8}, b = 0; as<IWindowConnectionPoint>(u)->SetObservedProperties(1, 0, 2, ids, &b); return std::to_string(b); }, "1"},
      {&IID_IWindowConnectionPoint, false, "Window.GetObserved(1)", [](IUnknown *u) {
         ULONG n = 0; LONG *ids = nullptr; as<IWindowConnectionPoint>(u)->GetObservedProperties(1, &n, &ids);
         std::string s = longs(ids, n); CoTaskMemFree(ids); return s; }, "4,9"},
      // The sinks of AlarmFilter and AlarmServer
      {&IID_IWindowNotifySink, false, "OnWindowChanged(3,40,[2:1,2])", [](IUnknown *u) {
         // The array goes in by address but remains the caller's, so it is destroyed here after
         // the call.
         SAFEARRAY *a = make_array(2, {1, 2}); HRESULT hr = as<IWindowNotifySink>(u)->OnWindowChanged(3, 40, &a);
         SafeArrayDestroy(a); return std::to_string(hr); }, "0"},
      {&IID_IWindowNotifySinkKV722, false, "OnWindowChangedKV722(0,0,[0:9],<null>)", [](IUnknown *u) {
         // The second array argument is null at the outer level, not a pointer to a null array;
         // the object must still see it as "<null>".
         SAFEARRAY *i = make_array(0, {9}); HRESULT hr = as<IWindowNotifySinkKV722>(u)->OnWindowChanged(0, 0, &i, nullptr);
         SafeArrayDestroy(i); return std::to_string(hr); }, "0"},
      {&IID_IServerShutdown, false, "ShutdownRequest(bye)", [](IUnknown *u) { BSTR r = B(u"bye"); HRESULT hr = as<IServerShutdown>(u)->ShutdownRequest(r); SysFreeString(r); return std::to_string(hr); }, "0"},
      // IAlarmServer
      {&IID_IAlarmServer, false, "GetAlarmRoot", [](IUnknown *u) { IAlarmGroup *g = nullptr; as<IAlarmServer>(u)->GetAlarmRoot(&g); return release_text(g); }, "object"},
      {&IID_IAlarmServer, false, "GetPresentFilter", [](IUnknown *u) { IAlarmFilter *f = nullptr; as<IAlarmServer>(u)->GetPresentFilter(&f); return release_text(f); }, "object"},
      {&IID_IAlarmServer, false, "GetPotentialFilter", [](IUnknown *u) { IAlarmFilter *f = nullptr; as<IAlarmServer>(u)->GetPotentialFilter(&f); return release_text(f); }, "object"},
      {&IID_IAlarmServer, false, "GetLoggedFilter(LOG1)", [](IUnknown *u) { BSTR n = B(u"LOG1"); IAlarmFilter *f = nullptr; as<IAlarmServer>(u)->GetLoggedFilter(n, &f); SysFreeString(n); return release_text(f); }, "object"},
      {&IID_IAlarmServer, false, "GetStatus", [](IUnknown *u) {
         OPCEVENTSERVERSTATUS *s = nullptr; as<IAlarmServer>(u)->GetStatus(&s);
         // Both returns of the lambda must have the same type, so the text is made a std::string
         // explicitly. Leaving here also avoids reading through a null status.
         if (!s) return std::string("null");
         std::string v;
         for (const OLECHAR *c = s->szVendorInfo; c && *c; c++) v += char(*c);
         // Takes both halves of the start time and one half of each other time: 1 and 2, then
         // 4294967295, then 5. The server state follows as 3, then the version and the vendor
         // text.
         std::string r = std::to_string(s->ftStartTime.dwLowDateTime) + "," + std::to_string(s->ftStartTime.dwHighDateTime) + "," +
                         std::to_string(s->ftCurrentTime.dwHighDateTime) + "," + std::to_string(s->ftLastUpdateTime.dwLowDateTime) + "," +
                         std::to_string(s->dwServerState) + "," + std::to_string(s->wMajorVersion) + "." +
                         std::to_string(s->wMinorVersion) + "." + std::to_string(s->wBuildNumber) + "," + v;
         // The vendor text is freed first, because its pointer is stored in the structure that is
         // freed next.
         CoTaskMemFree(s->szVendorInfo); CoTaskMemFree(s); return r; }, "1,2,4294967295,5,3,7.2.65535,Tarnwell"},
      {&IID_IAlarmServer, false, "Server.GetStatusEx(77)", [](IUnknown *u) { return std::to_string(as<IAlarmServer>(u)->GetStatusEx(77)); }, "0"},
      // IViewerConfiguration
      {&IID_IViewerConfiguration, false, "GetAvailableProperties(1)", [](IUnknown *u) {
         SAFEARRAY *a = nullptr; as<IViewerConfiguration>(u)->GetAvailableProperties(1, &a);
         std::string s = array_text(a); SafeArrayDestroy(a); return s; }, "[1:100,200,300]"},
      {&IID_IViewerConfiguration, false, "GetGroupProperties", [](IUnknown *u) {
         SAFEARRAY *a = make_array(0, {1}); SafeArrayDestroy(a); a = nullptr; as<IViewerConfiguration>(u)->GetGroupProperties(&a); return array_text(a); }, "<null>"},
      {&IID_IViewerConfiguration, false, "TypeRange(Priority,5)", [](IUnknown *u) {
         BSTR n = B(u"Priority"); ULONG count = 5, *values = nullptr, mn = 0, mx = 0; BSTR *keys = nullptr;
         as<IViewerConfiguration>(u)->TypeRange(n, &count, &values, &keys, &mn, &mx); SysFreeString(n);
         std::string s = std::to_string(count);
         // The loop runs only if both arrays came back, and bstr_out frees each key as it is
         // written; the arrays that held them go afterwards. With two entries the text grows from
         // "2" to "2/1=low" and then "/4000000000=<null>", and the range "/1..4000000000" ends it.
         for (ULONG i = 0; i < count && values && keys; i++) s += "/" + std::to_string(values[i]) + "=" + bstr_out(keys[i]);
         CoTaskMemFree(values); CoTaskMemFree(keys);
         return s + "/" + std::to_string(mn) + ".." + std::to_string(mx); }, "2/1=low/4000000000=<null>/1..4000000000"},
      {&IID_IViewerConfiguration, false, "GetControl(2,Print)", [](IUnknown *u) { BSTR m = B(u"Print"); LONG b = 0; as<IViewerConfiguration>(u)->GetControl(2, m, &b); SysFreeString(m); return std::to_string(b); }, "-1"},
      // IAlarmCommon
      {&IID_IAlarmCommon, true, "Common.SetLocaleID(1031)", [](IUnknown *u) { return std::to_string(as<IAlarmCommon>(u)->SetLocaleID(1031)); }, "0"},
      {&IID_IAlarmCommon, true, "GetLocaleID", [](IUnknown *u) { ULONG l = 0; as<IAlarmCommon>(u)->GetLocaleID(&l); return std::to_string(l); }, "1031"},
      {&IID_IAlarmCommon, true, "QueryAvailableLocaleIDs", [](IUnknown *u) {
         ULONG n = 0, *ids = nullptr; as<IAlarmCommon>(u)->QueryAvailableLocaleIDs(&n, &ids);
         // The elements are read only when the count is 2 and the array is there; otherwise "?"
         // fails the comparison without touching memory.
         std::string s = n == 2 && ids ? std::to_string(ids[0]) + "," + std::to_string(ids[1]) : "?"; CoTaskMemFree(ids); return s; }, "1033,1031"},
      {&IID_IAlarmCommon, true, "GetErrorString(2147500037)", [](IUnknown *u) { BSTR s = nullptr; as<IAlarmCommon>(u)->GetErrorString(E_FAIL, &s); return bstr_out(s); }, "no such alarm"},
      {&IID_IAlarmCommon, true, "SetClientName(viewer)", [](IUnknown *u) { BSTR s = B(u"viewer"); HRESULT hr = as<IAlarmCommon>(u)->SetClientName(s); SysFreeString(s); return std::to_string(hr); }, "0"},
      // IFWPropertyConnectionPoint and its sink
      {&IID_IFWPropertyConnectionPoint, true, "FW.ObserveAll(2,0)", [](IUnknown *u) { return std::to_string(as<IFWPropertyConnectionPoint>(u)->ObserveAllProperties(2, 0)); }, "0"},
      {&IID_IFWPropertyConnectionPoint, true, "FW.SetObserved(2,100,)", [](IUnknown *u) { LONG b = 5; as<IFWPropertyConnectionPoint>(u)->SetObservedProperties(2, 100, 0, nullptr, &b); return std::to_string(b); }, "0"},
      {&IID_IFWPropertyConnectionPoint, true, "FW.GetObserved(2)", [](IUnknown *u) {
         ULONG n = 9; LONG *ids = nullptr; as<IFWPropertyConnectionPoint>(u)->GetObservedProperties(2, &n, &ids);
         std::string s = std::to_string(n) + (ids ? "/array" : "/null"); CoTaskMemFree(ids); return s; }, "0/null"},
      {&IID_IFWPropertyNotifySink, true, "OnFWChanged([0:])", [](IUnknown *u) {
         // An array without elements must arrive as an array, "[0:]", and not turn into null.
         SAFEARRAY *a = make_array(0, {}); HRESULT hr = as<IFWPropertyNotifySink>(u)->OnFWChanged(&a); SafeArrayDestroy(a); return std::to_string(hr); }, "0"},
      // IStatusInfo
      {&IID_IStatusInfo, true, "StatusInfo.GetStatusEx(-1)", [](IUnknown *u) { return std::to_string(as<IStatusInfo>(u)->GetStatusEx(-1)); }, "0"},
      // ILBColl by its slots
      {&IID_ILBColl, true, "Coll.Item(2)", [](IUnknown *u) {
         VARIANT i, r; VariantInit(&i); VariantInit(&r); i.vt = VT_I4; i.lVal = 2;
         as<ILBColl>(u)->Item(&i, &r); std::string s = r.vt == VT_BSTR ? text(r.bstrVal) : "?"; VariantClear(&r); return s; }, "value"},
      {&IID_ILBColl, true, "Coll.Add(x,nokey)", [](IUnknown *u) {
         // The key is left out by passing a null pointer, which the object has to see as null: it
         // logs "nokey".
         VARIANT i; VariantInit(&i); i.vt = VT_BSTR; i.bstrVal = B(u"x");
         HRESULT hr = as<ILBColl>(u)->Add(&i, nullptr); VariantClear(&i); return std::to_string(hr); }, "0"},
      {&IID_ILBColl, true, "Coll.Count", [](IUnknown *u) { LONG n = 0; as<ILBColl>(u)->get_Count(&n); return std::to_string(n); }, "3"},
      {&IID_ILBColl, true, "Coll.Remove(8)", [](IUnknown *u) {
         VARIANT i; VariantInit(&i); i.vt = VT_BSTR; i.bstrVal = B(u"k");
         HRESULT hr = as<ILBColl>(u)->Remove(&i); VariantClear(&i); return std::to_string(hr); }, "0"},
      {&IID_ILBColl, true, "Coll._NewEnum", [](IUnknown *u) { IUnknown *e = nullptr; as<ILBColl>(u)->get__NewEnum(&e); return release_text(e); }, "object"},
      // The design-time server's interfaces have only IUnknown's slots: asking for them is the call.
      {&IID_IAlarmServerDesign, true, "", [](IUnknown *) { return std::string("0"); }, "0"},
      {&IID_IAlarmGroupDesign, true, "", [](IUnknown *) { return std::string("0"); }, "0"},
  };
  for (const Row &row : rows) {
    // A GUID in braces takes 38 characters: 32 digits, 4 hyphens and 2 braces. The terminating
    // zero makes 39.
    char name[39];
    kvcom_guid_to_text(*row.iid, name);
    SCOPED_TRACE(std::string(name) + " " + row.received);
    IUnknown *p = nullptr;
    // Each row asks the manager for its interface anew. For the two design-time interfaces this is
    // the whole test. A refusal ends the test at that row, since there would be no pointer to
    // call.
    ASSERT_EQ((row.second ? b : a)->QueryInterface(*row.iid, reinterpret_cast<void **>(&p)), S_OK);
    // Client and server share one process, so a direct pointer to the object would give the same
    // results without any marshalling; this check rules that out.
    ASSERT_NE(kvcom_proxy_manager_of(p), nullptr) << "a proxy, not the object";
    // The log is shared by both objects and all rows, so it is emptied just before the call; the
    // comparison after it then sees this row's entries alone.
    log.text.clear();
    EXPECT_EQ(row.call(p), row.returned);
    EXPECT_EQ(log.text, row.received);
    p->Release();
  }
  // The other object's interfaces are not answered by one that lacks them.
  IUnknown *p = nullptr;
  // A refused query has to leave the out pointer null as well as return E_NOINTERFACE, so that a
  // caller who tests only the pointer is not misled.
  EXPECT_EQ(a->QueryInterface(IID_IAlarmCommon, reinterpret_cast<void **>(&p)), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

// ILBColl through IDispatch across the connection: by name and member id.
TEST_F(Loop, LBCollByInvoke) {
  IDispatch *d = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&d)), S_OK);
  // GetIDsOfNames takes pointers to writable characters, so the name is an array and not a
  // literal.
  OLECHAR count_name[] = u"Count";
  LPOLESTR names[] = {count_name};
  DISPID id = 0;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 1033, &id), S_OK);
  // The id found by name is the fixed member id 2, the same number a caller without the name
  // lookup would pass to Invoke.
  EXPECT_EQ(id, 2);
  DISPPARAMS none{};
  VARIANT r;
  VariantInit(&r);
  // A property read has no arguments, so the parameter block is all zero. The call ends in RecB's
  // get_Count, whose 3 comes back as a VT_I4.
  EXPECT_EQ(d->Invoke(id, IID_NULL, 1033, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 3);
  // The log holds exactly one entry, so the lookup by name left no trace in it and Invoke called
  // the method once.
  EXPECT_EQ(log.text, "Coll.Count");
  d->Release();
}

// The type libraries list every interface and class, with the right flags.
TEST(TypeLib, LibrariesAndClasses) {
  // These checks read the generated tables directly; they need no connection, no object and no COM
  // start, hence no fixture.
  EXPECT_STREQ(TYPELIB_KVALARMSERVERLib.name, "KVALARMSERVERLib");
  EXPECT_EQ(TYPELIB_KVALARMSERVERLib.major, 1);
  EXPECT_EQ(TYPELIB_KVALARMSERVERLib.lcid, 1033u);
  EXPECT_STREQ(TYPELIB_KVALARMSERVERLib.helpstring, "KVAlarm Server 1.0 Type Library");
  // Collects the names of the interfaces marked for automation in the order of the library, so the
  // comparison below fixes their order as well as the set.
  std::string autom;
  for (size_t i = 0; i < TYPELIB_KVALARMSERVERLib.iface_count; i++) {
    if (TYPELIB_KVALARMSERVERLib.ifaces[i].automation) {
      autom += std::string(autom.empty() ? "" : ",") + TYPELIB_KVALARMSERVERLib.ifaces[i].name;
    }
  }
  EXPECT_EQ(autom, "IStatusInfo,ILBColl");
  // Writes a class as its interfaces in order, with "*" after a default one and "^" after a source
  // one, an interface the class calls and does not implement. "IServerShutdown*^" is therefore the
  // default source. A class can have two defaults, one implemented and one source, as AlarmServer
  // does.
  auto flags = [](const KVCOM_COCLASS &c) {
    std::string s;
    for (size_t i = 0; i < c.iface_count; i++) {
      s += std::string(i ? "," : "") + c.ifaces[i].name + ((c.ifaces[i].flags & KVCOM_IMPLTYPE_DEFAULT) ? "*" : "") +
           ((c.ifaces[i].flags & KVCOM_IMPLTYPE_SOURCE) ? "^" : "");
    }
    return s;
  };
  EXPECT_EQ(flags(COCLASS_Alarm), "IAlarm*");
  EXPECT_EQ(flags(COCLASS_AlarmGroup), "IAlarmGroup*,IAlarm,IEnumAlarmGroup,IConnectionPointContainer,IConnectionPoint,"
                                       "IFWPropertyConnectionPoint,IFWPropertyNotifySink*^");
  EXPECT_EQ(flags(COCLASS_AlarmFilter), "IAlarmFilter*,IAlarmWindow,IBasicPrint,IConnectionPointContainer,IConnectionPoint,"
                                        "IWindowConnectionPoint,IWindowNotifySink*^,IWindowNotifySinkKV722^");
  EXPECT_EQ(flags(COCLASS_AlarmServer), "IAlarmServer*,IAlarmCommon,IViewerConfiguration,IStatusInfo,IServerShutdown*^");
  EXPECT_EQ(flags(COCLASS_LBColl), "ILBColl*");
  EXPECT_STREQ(TYPELIB_ALERTCFGLib.helpstring, "Alertcfg 1.0 Type Library");
  EXPECT_EQ(flags(COCLASS_AlarmServerDesign), "IAlarmServerDesign*");
  EXPECT_EQ(flags(COCLASS_AlarmGroupDesign), "IAlarmGroupDesign*");
  // The structure is two 32-bit numbers without padding; a field added or widened would change its
  // size and fail here.
  EXPECT_EQ(sizeof(ALARMIDSEQ), 8u);
}

} // namespace

}  // namespace alidl_ps_test
