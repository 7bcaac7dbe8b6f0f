// Tests of the object base, the class table and activation, error information, the enumerator
// helper, IDispatch over a member table and the module (registration, lock count, shutdown monitor).

#include "kvcom.h"
#include "kvreg.h"
#include "kvtestreg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kvcom_object_test {

namespace {

// These ids differ only in their last byte. The registry checks below spell them out as text, for
// example ...555555555501 for this one, so a change here must be made there too.
KVCOM_IID(IID_ICounter, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01);
KVCOM_IID(IID_IDualTest, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02);
KVCOM_IID(IID_INotAnswered, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03);
// The ProgID script, THING_SCRIPT and the registry paths repeat this id as text.
const CLSID CLSID_Thing = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x10}};

// A plain custom interface, the counterpart of IDualTest: it has no dispatch table, and the module
// test expects no proxy entry for it.
struct ICounter : IUnknown {
  static constexpr const IID &iid = IID_ICounter;
  virtual HRESULT Add(LONG n) = 0;
  virtual HRESULT get_Total(LONG *out) = 0;
};

struct IDualTest : IDispatch {
  static constexpr const IID &iid = IID_IDualTest;
  virtual HRESULT Greet(BSTR name, VARIANT title, BSTR *out) = 0;
  virtual HRESULT get_Level(LONG *out) = 0;
  virtual HRESULT put_Level(LONG v) = 0;
  virtual HRESULT Fail() = 0;
  virtual HRESULT Twice(LONG *inout) = 0;
};

// The dispatch table comgen would write for IDualTest.
const KVCOM_DISP_PARAM greet_params[] = {{"name", VT_BSTR, KVCOM_PARAM_IN},
                                         {"title", VT_VARIANT, KVCOM_PARAM_IN | KVCOM_PARAM_OPTIONAL},
                                         {"out", VT_BSTR, KVCOM_PARAM_OUT | KVCOM_PARAM_RETVAL}};
const KVCOM_DISP_PARAM level_get[] = {{"out", VT_I4, KVCOM_PARAM_OUT | KVCOM_PARAM_RETVAL}};
const KVCOM_DISP_PARAM level_put[] = {{"v", VT_I4, KVCOM_PARAM_IN}};
// In and out together means the caller must pass a VT_BYREF | VT_I4 argument. The table's function
// hands plVal straight to Twice, so a plain VT_I4 has to be refused before it gets there.
const KVCOM_DISP_PARAM twice_params[] = {{"inout", VT_I4, KVCOM_PARAM_IN | KVCOM_PARAM_OUT}};
// The functions receive their arguments in call order and already converted to the declared types,
// so they read the union members without looking at vt. Level has two entries under id 2, and the
// invoke flags choose between the getter and the putter.
const KVCOM_DISP_MEMBER dual_members[] = {
    {1, "Greet", DISPATCH_METHOD, greet_params, 3,
     [](void *self, VARIANT *a, VARIANT *ret) {
       BSTR out = nullptr;
       // The title is declared VT_VARIANT and goes through whole. That is how Greet can tell an
       // omitted title from one that was given.
       HRESULT hr = static_cast<IDualTest *>(self)->Greet(a[0].bstrVal, a[1], &out);
       ret->vt = VT_BSTR;
       ret->bstrVal = out;
       return hr;
     }},
    {2, "Level", DISPATCH_PROPERTYGET, level_get, 1,
     [](void *self, VARIANT *, VARIANT *ret) {
       LONG v = 0;
       HRESULT hr = static_cast<IDualTest *>(self)->get_Level(&v);
       ret->vt = VT_I4;
       ret->lVal = v;
       return hr;
     }},
    {2, "Level", DISPATCH_PROPERTYPUT, level_put, 1,
     [](void *self, VARIANT *a, VARIANT *) { return static_cast<IDualTest *>(self)->put_Level(a[0].lVal); }},
    {3, "Fail", DISPATCH_METHOD, nullptr, 0,
     [](void *self, VARIANT *, VARIANT *) { return static_cast<IDualTest *>(self)->Fail(); }},
    {4, "Twice", DISPATCH_METHOD, twice_params, 1,
     [](void *self, VARIANT *a, VARIANT *) { return static_cast<IDualTest *>(self)->Twice(a[0].plVal); }},
};
// The 5 is the number of entries in dual_members and is written by hand, as are the parameter
// counts inside the table. Adding a member means changing it here as well.
const KVCOM_DISP_TABLE dual_table = {&IID_IDualTest, dual_members, 5};

// Counts across all CThing objects of the process, so SetUp sets it back to zero before each test.
int g_final_releases = 0;
// Makes FinalConstruct fail, so that creation can be refused on demand. SetUp clears it, because a
// value left over would break every later test that creates a CThing.
bool g_refuse = false;

// One object with a plain interface, a dual one and error information support, which gives the
// tests several distinct interface pointers into the same object. Invoke reaches its methods
// through KvDispatchImpl and dual_table.
class CThing : public KvComObjectRoot,
               public ICounter,
               public KvDispatchImpl<IDualTest, dual_table>,
               public ISupportErrorInfo {
public:
  // The order matters: the first entry also answers for IUnknown, and QueryInterfaceRules checks
  // that this is the ICounter pointer. IDispatch has no base of its own here and is answered
  // through IDualTest.
  KVCOM_BEGIN_QI_MAP(CThing)
  KVCOM_QI_ENTRY(ICounter)
  KVCOM_QI_ENTRY(IDualTest)
  KVCOM_QI_ENTRY2(IDispatch, IDualTest)
  KVCOM_QI_ENTRY(ISupportErrorInfo)
  KVCOM_END_QI_MAP()

  HRESULT FinalConstruct() { return g_refuse ? E_PENDING : S_OK; }
  void FinalRelease() { g_final_releases++; }

  HRESULT Add(LONG n) override
  {
    total_ += n;
    return S_OK;
  }
  HRESULT get_Total(LONG *out) override
  {
    if (!out)
      return E_POINTER;
    *out = total_;
    return S_OK;
  }
  HRESULT Greet(BSTR name, VARIANT title, BSTR *out) override
  {
    // An omitted optional argument arrives as VT_ERROR with DISP_E_PARAMNOTFOUND. So "Ann" alone
    // gives "hello (none) Ann", and "Ann" with "Dr" gives "hello Dr Ann".
    std::string t = title.vt == VT_ERROR && title.scode == DISP_E_PARAMNOTFOUND ? "(none)" : "";
    if (title.vt == VT_BSTR)
      t = kvcom_bstr_to_ansi(title.bstrVal);
    *out = kvcom_bstr_from_ansi(("hello " + t + " " + kvcom_bstr_to_ansi(name)).c_str());
    return S_OK;
  }
  HRESULT get_Level(LONG *out) override
  {
    *out = level_;
    return S_OK;
  }
  HRESULT put_Level(LONG v) override
  {
    // The check comes before the assignment, so a refused value leaves the old level in place.
    // KvComReportError records the text and returns the given result; Invoke later delivers that
    // text in EXCEPINFO.
    if (v < 0)
      return KvComReportError(CLSID_Thing, "level below zero", IID_IDualTest, E_INVALIDARG);
    level_ = v;
    return S_OK;
  }
  HRESULT Fail() override { return KvComReportError(CLSID_Thing, "it failed", IID_IDualTest, E_FAIL); }
  HRESULT Twice(LONG *inout) override
  {
    *inout *= 2;
    return S_OK;
  }
  // Vouches for IDualTest alone, the interface named in both KvComReportError calls above.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IDualTest ? S_OK : S_FALSE; }

private:
  LONG total_ = 0;
  LONG level_ = 1;
};

// Gives each test a private registry and an initialised COM on the test's thread. Threads that a
// test starts itself are not covered and must call CoInitializeEx on their own.
class ComTest : public PrivateRegistry {
protected:
  ComTest() : PrivateRegistry("kvcom_obj") {}

  void SetUp() override
  {
    // The base must run first, since dir is used below. A fatal failure inside it only returns
    // from that function, so it has to be looked for here before going on.
    PrivateRegistry::SetUp();
    if (HasFatalFailure())
      return;
    setenv("KVCOMDIR", (dir / "com").c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    g_final_releases = 0;
    g_refuse = false;
  }
  void TearDown() override
  {
    // Undoes SetUp in reverse order, leaving the private registry in place until COM is closed.
    CoUninitialize();
    unsetenv("KVCOMDIR");
    PrivateRegistry::TearDown();
  }
};

TEST_F(ComTest, QueryInterfaceRules)
{
  // The count belongs to the whole module, so the test compares against this starting value and
  // does not assume zero.
  LONG locks = kvcom_module_lock_count();
  KvComObject<CThing> *obj = nullptr;
  // obj carries no reference yet. The first QueryInterface takes the count to one, and obj itself
  // is never released.
  ASSERT_EQ(KvComObject<CThing>::CreateInstance(&obj), S_OK);
  EXPECT_EQ(kvcom_module_lock_count(), locks + 1); // a live object holds the module
  ICounter *c = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_ICounter, reinterpret_cast<void **>(&c)), S_OK);

  // Identity: IUnknown from any interface is the same pointer.
  IUnknown *u1 = nullptr, *u2 = nullptr;
  IDualTest *d = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u1)), S_OK);
  ASSERT_EQ(c->QueryInterface(IID_IDualTest, reinterpret_cast<void **>(&d)), S_OK);
  ASSERT_EQ(d->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u2)), S_OK);
  EXPECT_EQ(u1, u2);
  // Compared as raw addresses, because a conversion between the interface types could adjust the
  // pointers and hide a difference.
  EXPECT_EQ(static_cast<void *>(u1), static_cast<void *>(c)); // the first entry is the identity
  // Reflexive, symmetric, transitive.
  ICounter *c2 = nullptr;
  EXPECT_EQ(d->QueryInterface(IID_ICounter, reinterpret_cast<void **>(&c2)), S_OK);
  EXPECT_EQ(c2, c);
  IDispatch *disp = nullptr;
  EXPECT_EQ(c->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&disp)), S_OK);
  EXPECT_EQ(static_cast<void *>(disp), static_cast<void *>(d));
  // Refusals.
  void *none = reinterpret_cast<void *>(1);
  // none starts as a non-null marker, so the next line shows that a refusal clears the out
  // pointer.
  EXPECT_EQ(c->QueryInterface(IID_INotAnswered, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(c->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(c->QueryInterface(IID_ICounter, nullptr), E_POINTER);

  // Counts: every success added one.
  EXPECT_EQ(c->AddRef(), 7u);
  // Six of the seven references go here. c appears twice because it holds the one from its query
  // and the one from the AddRef above.
  for (IUnknown *p : {static_cast<IUnknown *>(c), static_cast<IUnknown *>(c), u1, u2, static_cast<IUnknown *>(d),
                      static_cast<IUnknown *>(c2)})
    p->Release();
  EXPECT_EQ(g_final_releases, 0);
  // disp holds the last reference. Releasing through an interface other than the first must still
  // destroy the whole object, run FinalRelease once and give back the module lock.
  EXPECT_EQ(disp->Release(), 0u);
  EXPECT_EQ(g_final_releases, 1);
  EXPECT_EQ(kvcom_module_lock_count(), locks);

  // A refused final construction frees the object and gives its result.
  g_refuse = true;
  KvComObject<CThing> *refused = reinterpret_cast<KvComObject<CThing> *>(1);
  EXPECT_EQ(KvComObject<CThing>::CreateInstance(&refused), E_PENDING);
  EXPECT_EQ(refused, nullptr);
  // The refused object must also have given back its hold on the module, or a server could never
  // reach a lock count of zero.
  EXPECT_EQ(kvcom_module_lock_count(), locks);
}

TEST_F(ComTest, ClassTableAndActivation)
{
  IUnknown *cf = nullptr;
  ASSERT_EQ(KvClassFactory<CThing>::Create(IID_IUnknown, reinterpret_cast<void **>(&cf)), S_OK);
  DWORD cookie = 0;
  ICounter *c = nullptr;
  // Neither the class table nor the private registry knows the class yet. The same call gives a
  // different failure further down, once the registry names it.
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void **>(&c)),
            REGDB_E_CLASSNOTREG);
  // Registered suspended, so the class has a cookie but cannot be activated until
  // CoResumeClassObjects.
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, cf, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void **>(&c)),
            REGDB_E_CLASSNOTREG); // suspended
  CoResumeClassObjects();
  ASSERT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_ICounter, reinterpret_cast<void **>(&c)),
            S_OK);
  c->Add(5);
  LONG t = 0;
  c->get_Total(&t);
  EXPECT_EQ(t, 5);
  c->Release();

  // No aggregation; LockServer holds the module.
  IClassFactory *f = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Thing, CLSCTX_ALL, nullptr, IID_IClassFactory, reinterpret_cast<void **>(&f)), S_OK);
  void *out = reinterpret_cast<void *>(1);
  // cf merely serves as some non-null outer object; being non-null is enough to be refused.
  EXPECT_EQ(f->CreateInstance(cf, IID_ICounter, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_INotAnswered, &out), E_NOINTERFACE);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_ICounter, nullptr), E_POINTER);
  // Taken while the factory is held, so that only the effect of LockServer shows in the
  // difference.
  LONG locks = kvcom_module_lock_count();
  f->LockServer(TRUE);
  EXPECT_EQ(kvcom_module_lock_count(), locks + 1);
  f->LockServer(FALSE);
  EXPECT_EQ(kvcom_module_lock_count(), locks);
  f->Release();

  // A cookie is good for one revoke, and the second attempt finds nothing registered.
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  // A class the registry names but nobody serves in this process.
  HKEY k;
  // The key alone makes the class known. With no class object registered any more, activation now
  // fails with CO_E_SERVER_EXEC_FAILURE where it gave REGDB_E_CLASSNOTREG before.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555510}\\LocalServer32", 0,
                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void **>(&c)),
            CO_E_SERVER_EXEC_FAILURE);
  cf->Release();

  // Not initialised on another thread.
  std::thread([] {
    void *p = nullptr;
    // Initialisation is counted per thread, so the one done by the fixture does not help here.
    EXPECT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_ALL, IID_ICounter, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // Two calls for the two that succeeded, S_OK and S_FALSE. The attempt refused with
    // RPC_E_CHANGED_MODE did not count and must not be balanced.
    CoUninitialize();
    CoUninitialize();
  }).join();
}

TEST_F(ComTest, ProgIdsThroughCurVer)
{
  // Test.Thing has no CLSID of its own and can only be resolved through CurVer to Test.Thing.1.
  // Test.Loop names itself as its current version, so the lookup must give up on it and not follow
  // it forever.
  const char script[] = "HKCR {\n"
                        " Test.Thing.1 = s 'Thing' { CLSID = s '{11111111-2222-3333-4444-555555555510}' }\n"
                        " Test.Thing = s 'Thing' { CurVer = s 'Test.Thing.1' }\n"
                        " Test.Loop = s 'x' { CurVer = s 'Test.Loop' }\n"
                        " Test.Bad = s 'x' { CLSID = s 'not a guid' }\n"
                        " NoRemove CLSID { {11111111-2222-3333-4444-555555555510} = s 'Thing' {\n"
                        "   ProgID = s 'Test.Thing.1' } }\n"
                        "}\n";
  ASSERT_EQ(kvrgs_apply(script, nullptr, 0, TRUE, nullptr, 0), ERROR_SUCCESS);
  // Besides the good names, which match without regard to case, the rows cover a missing key, the
  // loop, a malformed id and an empty name. The row with a backslash is a key that does exist, but
  // a path must not pass as a ProgID.
  struct Case {
    const char16_t *progid;
    HRESULT hr;
  } cases[] = {
      {u"Test.Thing.1", S_OK}, {u"test.thing", S_OK},      {u"Test.Missing", CO_E_CLASSSTRING},
      {u"Test.Loop", CO_E_CLASSSTRING}, {u"Test.Bad", CO_E_CLASSSTRING}, {u"CLSID\\{11111111-2222-3333-4444-555555555510}", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
  };
  for (const Case &c : cases) {
    CLSID id = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(c.progid, &id), c.hr) << kvcom_bstr_to_utf8(const_cast<BSTR>(c.progid));
    if (c.hr == S_OK) {
      EXPECT_TRUE(id == CLSID_Thing);
    }
  }
  CLSID id;
  // A ProgID is accepted here as well as an id in braces, and CurVer is followed in the same way.
  EXPECT_EQ(CLSIDFromString(u"Test.Thing", &id), S_OK);
  EXPECT_TRUE(id == CLSID_Thing);
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_Thing, &progid), S_OK);
  EXPECT_EQ(std::u16string(progid), u"Test.Thing.1");
  // The returned string belongs to the caller and comes from the task allocator.
  CoTaskMemFree(progid);
  // An interface id serves as a class id that has no entry under CLSID.
  EXPECT_EQ(ProgIDFromCLSID(IID_ICounter, &progid), REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, ErrorInformationAndComError)
{
  IErrorInfo *none = nullptr;
  // Clears whatever this thread may still hold, so that the S_FALSE below does not depend on
  // earlier calls.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  ICreateErrorInfo *cei = nullptr;
  ASSERT_EQ(CreateErrorInfo(&cei), S_OK);
  cei->SetDescription(const_cast<LPOLESTR>(u"described"));
  cei->SetSource(const_cast<LPOLESTR>(u"Test.Thing"));
  IErrorInfo *ei = nullptr;
  // A second interface on the same object with its own reference, which is why both ei and cei are
  // released at the end.
  ASSERT_EQ(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&ei)), S_OK);
  SetErrorInfo(0, ei);
  // Another thread has its own (none).
  std::thread([] {
    IErrorInfo *p = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &p), S_FALSE);
  }).join();
  IErrorInfo *got = nullptr;
  // Reading hands the object to the caller and empties the thread's slot, so the next call finds
  // nothing.
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, ei);
  EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE); // taken
  try {
    // got has no Release of its own in this test, because the exception object gives up that
    // reference when it is destroyed.
    throw _com_error(E_NOINTERFACE, got); // takes the reference
  } catch (const _com_error &e) {
    EXPECT_EQ(e.Error(), E_NOINTERFACE);
    EXPECT_STREQ(e.ErrorMessage(), "No such interface supported.");
    // Each call returns a string that the caller must free.
    BSTR d = e.Description();
    EXPECT_EQ(kvcom_bstr_to_ansi(d), "described");
    SysFreeString(d);
  }
  // A code without a known text is shown as eight hexadecimal digits.
  EXPECT_STREQ(_com_error(KVCOM_HR(0x8004ABCD)).ErrorMessage(), "Unknown error 0x8004ABCD");
  EXPECT_THROW(_com_issue_error(E_FAIL), _com_error);
  ei->Release();
  cei->Release();
}

TEST_F(ComTest, EnumVariantHelper)
{
  VARIANT items[3];
  for (int i = 0; i < 3; i++) {
    VariantInit(&items[i]);
    items[i].vt = VT_BSTR;
    items[i].bstrVal = kvcom_bstr_from_ansi(("v" + std::to_string(i)).c_str());
  }
  IEnumVARIANT *e = nullptr;
  ASSERT_EQ(kvcom_enum_variant_create(items, 3, &e), S_OK);
  // The originals are cleared before anything is read, so the strings checked below can only come
  // from the enumerator's own copies.
  for (VARIANT &v : items)
    VariantClear(&v);
  VARIANT got[4];
  ULONG n = 0;
  EXPECT_EQ(e->Next(2, got, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(kvcom_bstr_to_ansi(got[1].bstrVal), "v1");
  VariantClear(&got[0]);
  VariantClear(&got[1]);
  IEnumVARIANT *clone = nullptr;
  // Cloned after two of the three items, so both enumerators now stand before "v2" and move on
  // separately.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  // Four are asked for and one is left: S_FALSE with a count of 1. Only got[0] was filled, so only
  // that one is cleared.
  EXPECT_EQ(e->Next(4, got, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  VariantClear(&got[0]);
  // The count may be left out only when a single item is asked for; with more, the caller could
  // not tell how many arrived.
  EXPECT_EQ(e->Next(2, got, nullptr), E_POINTER);
  EXPECT_EQ(clone->Next(1, got, nullptr), S_OK); // the clone kept its own position
  EXPECT_EQ(kvcom_bstr_to_ansi(got[0].bstrVal), "v2");
  VariantClear(&got[0]);
  EXPECT_EQ(e->Reset(), S_OK);
  // Skipping five from the start runs past the three items, which is S_FALSE and not an error.
  EXPECT_EQ(e->Skip(5), S_FALSE);
  e->Release();
  clone->Release();
}

// The string belongs to the returned VARIANT, so whoever receives it must call VariantClear.
VARIANT arg_bstr(const char *s)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = kvcom_bstr_from_ansi(s);
  return v;
}
VARIANT arg_i4(LONG x)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}

// Drives CThing through IDispatch alone: first the name lookup, then a table of calls for argument
// handling, then the ways a failing method is reported. The level set by one call stays in the
// object for the next.
TEST_F(ComTest, InvokeOnADualInterface)
{
  KvComObject<CThing> *obj = nullptr;
  ASSERT_EQ(KvComObject<CThing>::CreateInstance(&obj), S_OK);
  IDispatch *d = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&d)), S_OK);

  // Names without case, and unknown names.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"gREET"), const_cast<LPOLESTR>(u"TITLE")};
  DISPID ids[2];
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1); // the parameter's position
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Greeting")};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  // The interface id is a reserved argument and must be IID_NULL. Invoke is held to the same rule
  // at the end of this test.
  EXPECT_EQ(d->GetIDsOfNames(IID_ICounter, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
  UINT count = 9;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  LONG twice = 21;
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_BYREF | VT_I4;
  // Points at the local variable, so the row that calls Twice changes it in place: 21 becomes 42,
  // checked after the loop.
  byref.plVal = &twice;
  VARIANT bad;
  VariantInit(&bad);
  // A type that Invoke must refuse with DISP_E_BADVARTYPE. No data is set for it, and the cleanup
  // below leaves it out.
  bad.vt = VARTYPE(36);
  VARIANT missing;
  VariantInit(&missing);
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;

  struct Case {
    const char *what;
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args; // in call order; reversed into rgvarg
    // Passes the single argument as the named argument DISPID_PROPERTYPUT, the form a property put
    // takes. On an ordinary method it must be refused.
    bool named_put;
    HRESULT hr;
    const char *result; // the BSTR or I4 result as text, "" for none
    // Compared only when the call fails over an argument's type; for the other rows the 0 is a
    // filler.
    UINT arg_err;
  };
  // All rows run in order on one object, and some depend on earlier ones: "property get" reads the
  // 9 just put, and "get after put" reads the 12. A new put row between such a pair would break
  // it.
  std::vector<Case> cases;
  cases.push_back({"by id, all arguments", 1, DISPATCH_METHOD, {arg_bstr("Ann"), arg_bstr("Dr")}, false, S_OK,
                   "hello Dr Ann", 0});
  cases.push_back({"optional omitted", 1, DISPATCH_METHOD, {arg_bstr("Ann")}, false, S_OK, "hello (none) Ann", 0});
  // The method is found although the flags also ask for a property get; one matching flag is
  // enough.
  cases.push_back({"optional given as missing", 1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {arg_bstr("Bo"), missing},
                   false, S_OK, "hello (none) Bo", 0});
  cases.push_back({"coerced argument", 1, DISPATCH_METHOD, {arg_i4(7)}, false, S_OK, "hello (none) 7", 0});
  cases.push_back({"too many", 1, DISPATCH_METHOD, {arg_bstr("a"), arg_bstr("b"), arg_bstr("c")}, false,
                   DISP_E_BADPARAMCOUNT, "", 0});
  cases.push_back({"too few", 1, DISPATCH_METHOD, {}, false, DISP_E_BADPARAMCOUNT, "", 0});
  // The text "high" cannot become a VT_I4. "12", further down, can be converted and is accepted
  // for the same property.
  cases.push_back({"wrong type", 2, DISPATCH_PROPERTYPUT, {arg_bstr("high")}, true, DISP_E_TYPEMISMATCH, "", 0});
  cases.push_back({"unknown type", 1, DISPATCH_METHOD, {bad}, false, DISP_E_BADVARTYPE, "", 0});
  cases.push_back({"property put", 2, DISPATCH_PROPERTYPUT, {arg_i4(9)}, true, S_OK, "", 0});
  cases.push_back({"property get", 2, DISPATCH_PROPERTYGET, {}, false, S_OK, "9", 0});
  cases.push_back({"put coerced from text", 2, DISPATCH_PROPERTYPUT, {arg_bstr("12")}, true, S_OK, "", 0});
  cases.push_back({"get after put", 2, DISPATCH_PROPERTYGET, {}, false, S_OK, "12", 0});
  cases.push_back({"no such member", 99, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND, "", 0});
  cases.push_back({"put on a method", 3, DISPATCH_PROPERTYPUT, {arg_i4(1)}, true, DISP_E_MEMBERNOTFOUND, "", 0});
  cases.push_back({"named arguments on a method", 1, DISPATCH_METHOD, {arg_bstr("x")}, true, DISP_E_NONAMEDARGS, "",
                   0});
  cases.push_back({"out by reference", 4, DISPATCH_METHOD, {byref}, false, S_OK, "", 0});
  cases.push_back({"out not by reference", 4, DISPATCH_METHOD, {arg_i4(3)}, false, DISP_E_TYPEMISMATCH, "", 0});
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // IDispatch wants the last argument first, so {"Ann", "Dr"} goes in as {"Dr", "Ann"}. The
    // copies share their strings with c.args, so only c.args may be cleared afterwards.
    std::vector<VARIANT> rev(c.args.rbegin(), c.args.rend());
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS dp = {rev.empty() ? nullptr : rev.data(), c.named_put ? &put_id : nullptr, UINT(rev.size()),
                     c.named_put ? 1u : 0u};
    VARIANT result;
    VariantInit(&result);
    // Starts at 77 so that an expected index of 0 proves that Invoke wrote it.
    UINT arg_err = 77;
    EXPECT_EQ(d->Invoke(c.id, IID_NULL, 0, c.flags, &dp, &result, nullptr, &arg_err), c.hr);
    std::string got;
    if (result.vt == VT_BSTR)
      got = kvcom_bstr_to_ansi(result.bstrVal);
    else if (result.vt == VT_I4)
      got = std::to_string(result.lVal);
    EXPECT_EQ(got, c.result);
    if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_BADVARTYPE) {
      EXPECT_EQ(arg_err, c.arg_err);
    }
    VariantClear(&result);
    // The by-reference argument points at a local variable and owns nothing, and type 36 is no
    // type to hand to VariantClear. The other arguments own their strings.
    for (VARIANT &a : c.args)
      if (!(a.vt & VT_BYREF) && a.vt != VARTYPE(36))
        VariantClear(&a);
  }
  EXPECT_EQ(twice, 42);

  // Error information of a failing method arrives in EXCEPINFO.
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXCEPINFO ex;
  // With an EXCEPINFO to fill, the result is DISP_E_EXCEPTION and the method's own code moves to
  // scode. Without one, as in the second call to this member below, the caller gets E_FAIL
  // directly.
  EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &ex, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, E_FAIL);
  EXPECT_EQ(kvcom_bstr_to_ansi(ex.bstrDescription), "it failed");
  // The three strings now belong to the caller. They are freed before ex is used again, since the
  // next failing call overwrites the pointers.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), E_FAIL);
  // Converts without trouble, so the refusal comes from put_Level itself and is reported as an
  // exception, not as an argument error.
  VARIANT neg = arg_i4(-1);
  DISPID put_id = DISPID_PROPERTYPUT;
  DISPPARAMS put = {&neg, &put_id, 1, 1};
  EXPECT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, &ex, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, E_INVALIDARG);
  EXPECT_EQ(kvcom_bstr_to_ansi(ex.bstrDescription), "level below zero");
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  EXPECT_EQ(d->Invoke(1, IID_ICounter, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  d->Release();
}

// A module with one class and its script: registration both ways, the type library's keys, class
// objects, and the shutdown monitor.
const char THING_SCRIPT[] = "HKCR { NoRemove CLSID { ForceRemove {11111111-2222-3333-4444-555555555510} = s 'Thing'"
                            " { LocalServer32 = s '%MODULE%' } } }";
// The number 101 ties the script to the class: the object map entry in the test below names the
// same one.
const KVRES_SCRIPT scripts[] = {{101, THING_SCRIPT}};
KVRES_MODULE resources = {"Test", nullptr, 0, scripts, 1};
const GUID LIBID_Test = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x20}};
// The flag marks a dual interface. IDualTest gets a ProxyStubClsid32 key on registration and
// ICounter does not, while both get their TypeLib key.
const KVCOM_TYPELIB_IFACE lib_ifaces[] = {{&IID_ICounter, "ICounter", false}, {&IID_IDualTest, "IDualTest", true}};
const KVCOM_TYPELIB test_lib = {&LIBID_Test, "TESTLib", 1, 0, 0, "Test 1.0 Type Library", lib_ifaces, 2};

// Returns "#nokey" or "#novalue" for a failed lookup, so one string comparison can tell a missing
// key from a key without that value. A null name reads the key's default value.
std::string reg_text(const char *path, const char *name = nullptr)
{
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "#nokey";
  char buf[4096];
  DWORD size = sizeof buf;
  LONG rc = RegQueryValueEx(k, name, nullptr, nullptr, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf) : "#novalue";
}

// Registers and unregisters the module, then runs it as a server would: class objects, a monitor
// thread and a message loop on this thread. A second thread acts as the client whose last release
// should end the loop.
TEST_F(ComTest, ModuleRegistersAndMonitorEndsTheLoop)
{
  KVCOM_OBJMAP_ENTRY map[] = {KVCOM_OBJECT_ENTRY(CLSID_Thing, CThing, 101) KVCOM_OBJECT_MAP_END};
  KvComModule module;
  ASSERT_EQ(module.Init(map, &resources, &test_lib), S_OK);
  ASSERT_EQ(module.RegisterServer(TRUE), S_OK);
  char self[4096];
  // The script's %MODULE% and the type library's win32 key are both expected to hold this path.
  GetModuleFileName(nullptr, self, sizeof self);
  EXPECT_EQ(reg_text("CLSID\\{11111111-2222-3333-4444-555555555510}\\LocalServer32"), self);
  EXPECT_EQ(reg_text("TypeLib\\{11111111-2222-3333-4444-555555555520}\\1.0"), "Test 1.0 Type Library");
  EXPECT_EQ(reg_text("TypeLib\\{11111111-2222-3333-4444-555555555520}\\1.0\\0\\win32"), self);
  EXPECT_EQ(reg_text("Interface\\{11111111-2222-3333-4444-555555555502}\\ProxyStubClsid32"),
            "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(reg_text("Interface\\{11111111-2222-3333-4444-555555555501}\\ProxyStubClsid32"), "#nokey");
  EXPECT_EQ(reg_text("Interface\\{11111111-2222-3333-4444-555555555501}\\TypeLib", "Version"), "1.0");
  ASSERT_EQ(module.UnregisterServer(TRUE), S_OK);
  EXPECT_EQ(reg_text("CLSID\\{11111111-2222-3333-4444-555555555510}"), "#nokey");
  EXPECT_EQ(reg_text("TypeLib\\{11111111-2222-3333-4444-555555555520}"), "#nokey");
  EXPECT_EQ(reg_text("Interface\\{11111111-2222-3333-4444-555555555501}"), "#nokey");
  // The CLSID key itself must survive, since other classes live under it. It has no default value,
  // hence "#novalue" and not "#nokey".
  EXPECT_EQ(reg_text("CLSID"), "#novalue"); // NoRemove

  ASSERT_EQ(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);
  // Set before StartMonitor, and kept short so that the test does not have to sit out a normal
  // waiting time.
  module.m_monitor_ms = 300;
  // The monitor is given this thread's id because the message loop that it has to end runs here.
  DWORD main_id = GetCurrentThreadId();
  ASSERT_EQ(module.StartMonitor(main_id), S_OK);
  ICounter *c = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_ICounter, reinterpret_cast<void **>(&c)),
            S_OK);
  // Only the new object counts; the registered class object does not hold the module, or the
  // server could never become idle.
  EXPECT_EQ(module.GetLockCount(), 1);
  auto t0 = std::chrono::steady_clock::now();
  // Release, and a new object within the monitor time: the server stays.
  std::thread client([c] {
    // The lock count drops to zero here. The new object comes about 100 ms later, well inside the
    // 300 ms monitor time, so this first idle spell must not end the loop.
    c->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ICounter *again = nullptr;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoCreateInstance(CLSID_Thing, nullptr, CLSCTX_LOCAL_SERVER, IID_ICounter, reinterpret_cast<void **>(&again));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    again->Release();
    CoUninitialize();
  });
  MSG m;
  // Nothing needs dispatching; the loop only waits until GetMessage returns 0 for the quit
  // message.
  while (GetMessage(&m, nullptr, 0, 0)) {
  }
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the count is read, so the client's release is certain to be finished.
  client.join();
  EXPECT_EQ(module.GetLockCount(), 0);
  // 100 ms before the new object, 500 ms of its life and 300 ms of idle time make 900, less 50 for
  // timer tolerance. Had the first release ended the loop, it would have taken only about 300.
  EXPECT_GE(took, std::chrono::milliseconds(100 + 500 + 300 - 50)); // the last release counts
  // A wide limit for slow machines, which only catches a loop that ends far too late.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(module.RevokeClassObjects(), S_OK);
  module.Term();
}

} // namespace

}  // namespace kvcom_object_test
