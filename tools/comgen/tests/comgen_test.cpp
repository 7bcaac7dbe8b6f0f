// Tests of comgen: its output for a small definition equals the golden files (which this test also
// compiles: sizes checked by static_assert, slots, dispatch through the generated table), and faults
// in a definition are reported with their line.

#include "comgen_model.h"
#include "small.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace comgen_test {

namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes, so line endings count in a comparison. A file that cannot be opened
// gives an empty string, not an error.
std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the built comgen as a separate process and compares the header, the dispatch table and the
// proxies byte for byte. A change of the writer's output, even in white space, needs the golden
// files to change with it.
TEST(Comgen, OutputEqualsTheGoldenFiles)
{
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and the path is
  // taken from it only after the call.
  char tmpl[] = "/tmp/comgen_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path out = tmpl;
  std::string tests = std::string(KV_TEST_SOURCE_DIR) + "/tests";
  std::string cmd = std::string(KV_BIN_DIR) + "/comgen " + tests + "/small.idl " + out.string();
  // Must end the test on failure: without a successful run there is no output to compare.
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(out / "small.h"), slurp(tests + "/golden/small.h"));
  EXPECT_EQ(slurp(out / "small_disp.cpp"), slurp(tests + "/golden/small_disp.cpp"));
  EXPECT_EQ(slurp(out / "small_ps.cpp"), slurp(tests + "/golden/small_ps.cpp"));
  // The comparisons above are EXPECTs, which do not leave the test, so the directory goes away
  // even when a file differs.
  fs::remove_all(out);
}

// The generated interfaces put their methods in the slots of the definition: a call through a slot
// number reaches the method of that name.
class CSmallDual : public KvComObjectRoot, public KvDispatchImpl<ISmallDual, DISP_ISmallDual> {
public:
  KVCOM_BEGIN_QI_MAP(CSmallDual)
  KVCOM_QI_ENTRY(ISmallDual)
  KVCOM_QI_ENTRY2(IDispatch, ISmallDual)
  KVCOM_END_QI_MAP()
  HRESULT Item(VARIANT *index, VARIANT *ret) override
  {
    ret->vt = VT_I4;
    ret->lVal = index->vt == VT_I4 ? index->lVal * 10 : -1;
    return S_OK;
  }
  HRESULT Add(VARIANT *item, VARIANT *key) override
  {
    // Add only records how the arguments arrived. An optional argument left out of an Invoke is to
    // come as VT_ERROR with DISP_E_PARAMNOTFOUND, which the test checks through key_missing.
    added = item->vt == VT_BSTR;
    key_missing = key->vt == VT_ERROR && key->scode == DISP_E_PARAMNOTFOUND;
    return S_OK;
  }
  HRESULT get_Count(LONG *n) override
  {
    *n = 3;
    return S_OK;
  }
  HRESULT get_Name(BSTR *n) override
  {
    *n = SysAllocString(name.c_str());
    return S_OK;
  }
  HRESULT put_Name(BSTR n) override
  {
    // Copies by the length stored with the BSTR, so embedded nulls survive and the caller still
    // owns n.
    name.assign(n, SysStringLen(n));
    return S_OK;
  }
  HRESULT Scale(DOUBLE f, SMALL_STATE s, LONG *r) override
  {
    *r = LONG(f * 2) + s;
    return S_OK;
  }
  // An enumerator over no elements is enough here: the test looks only at the type of the returned
  // VARIANT.
  HRESULT get__NewEnum(IUnknown **out) override { return kvcom_enum_variant_create(nullptr, 0, reinterpret_cast<IEnumVARIANT **>(out)); }
  bool added = false, key_missing = false;
  std::u16string name = u"small";
};

TEST(Comgen, GeneratedCodeCompilesAndDispatches)
{
  // These two fail the build, not the run. The pair is two 4-byte LONGs; vendor follows an 8-byte
  // FILETIME, a 4-byte enum and two 2-byte fields, 8 + 4 + 2 + 2 = 16.
  static_assert(sizeof(SMALLPAIR) == 8);
  static_assert(offsetof(SMALLSTATUS, vendor) == 16);
  EXPECT_EQ(TYPELIB_SMALLLib.major, 1);
  EXPECT_EQ(TYPELIB_SMALLLib.minor, 2);
  EXPECT_EQ(TYPELIB_SMALLLib.iface_count, 3u);
  EXPECT_TRUE(*TYPELIB_SMALLLib.ifaces[1].iid == IID_ISmallDual);
  EXPECT_TRUE(TYPELIB_SMALLLib.ifaces[1].automation);
  EXPECT_EQ(COCLASS_Small.ifaces[2].flags, KVCOM_IMPLTYPE_DEFAULT | KVCOM_IMPLTYPE_SOURCE);

  KvComObject<CSmallDual> *obj = nullptr;
  ASSERT_EQ(KvComObject<CSmallDual>::CreateInstance(&obj), S_OK);
  IDispatch *d = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&d)), S_OK);

  // Slot 9 of the vtable is get_Count (IUnknown 0-2, IDispatch 3-6, Item 7, Add 8).
  typedef HRESULT (*CountSlot)(ISmallDual *, LONG *);
  ISmallDual *dual = static_cast<ISmallDual *>(obj);
  // The object's first word points to its table of slots. Calling the entry as a plain function
  // relies on the ABI passing the object as a hidden first argument.
  CountSlot slot9 = reinterpret_cast<CountSlot>((*reinterpret_cast<void ***>(dual))[9]);
  LONG n = 0;
  EXPECT_EQ(slot9(dual, &n), S_OK);
  EXPECT_EQ(n, 3);

  VARIANT args[3], result;
  for (VARIANT &v : args)
    VariantInit(&v);
  VariantInit(&result);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 3);
  args[0].vt = VT_I4;
  args[0].lVal = 4;
  DISPPARAMS one = {args, nullptr, 1, 0};
  EXPECT_EQ(d->Invoke(0, IID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 40);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"x");
  // Reuses `one`, which points at args and so sees the new BSTR. Only the item is passed; the key
  // is left out on purpose.
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
  EXPECT_TRUE(obj->added);
  EXPECT_TRUE(obj->key_missing);
  // Automation passes the new value of a property as an argument named DISPID_PROPERTYPUT, hence
  // one argument and one named argument below. The value is still the "x" in args[0].
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS putp = {args, &put, 1, 1};
  EXPECT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(obj->name, u"x");
  // Frees the string before args[0] is reused for Scale; put_Name kept its own copy.
  VariantClear(&args[0]);
  // Scale(factor, state, [out] result): arguments in reverse order.
  LONG r = 0;
  args[2].vt = VT_R8;
  args[2].dblVal = 2.5;
  args[1].vt = VT_I4;
  args[1].lVal = SMALL_TEST;
  // The out parameter goes by reference, so the result lands in r and no result VARIANT is needed.
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &r;
  DISPPARAMS three = {args, nullptr, 3, 0};
  EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &three, nullptr, nullptr, nullptr), S_OK);
  // 2.5 * 2 gives 5, and SMALL_TEST adds the other 5.
  EXPECT_EQ(r, 10);
  EXPECT_EQ(d->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_UNKNOWN);
  // Releases the enumerator that result holds.
  VariantClear(&result);
  // Written in lower case to check that names are looked up without regard to case.
  LPOLESTR name[] = {const_cast<LPOLESTR>(u"_newenum")};
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, DISPID_NEWENUM);
  // Gives back the reference from QueryInterface; obj and dual are not used after it.
  d->Release();
}

TEST(Comgen, FaultsAreReportedWithTheirLine)
{
  const std::string head = "[uuid(6A1E0000-0000-4000-8000-000000000001)]\nlibrary L {\n";
  struct Case {
    std::string body;
    // Only a part of the message: cases without "t.idl:" check the wording but not the line.
    const char *error;
  } cases[] = {
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010)] interface I : IUnknown { HRESULT F([out] long x); };\n};",
       "t.idl:3: F: out parameter x is not a pointer"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010)] interface I : IUnknown { long F(); };\n};",
       "t.idl:3: methods return HRESULT"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010)] interface I : IMissing { };\n};",
       "base 'IMissing' is not defined"},
      {"  [uuid(6A1E0000-0000-4000-8000-00000000001)] interface I : IUnknown { };\n};", "bad uuid"},
      {"  interface I : IUnknown { };\n};", "interface I needs a uuid"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010)] interface I : IUnknown {\n"
       "    HRESULT F([in, size_is(n)] long *p);\n  };\n};",
       "t.idl:4: F: size_is names no parameter 'n'"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010)] interface I : IUnknown {\n"
       "    HRESULT F([out, retval] long *p, [in] long q);\n  };\n};",
       "retval must be the last parameter"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010)] interface I : IUnknown { HRESULT F([in] Thing t); };\n};",
       "unknown type 'Thing'"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000010), dual] interface I : IUnknown { };\n};",
       "must derive from IDispatch"},
      {"  record R { long a; };\n  record R { long b; };\n};", "'R' is defined twice"},
      {"  [uuid(6A1E0000-0000-4000-8000-000000000020)] coclass C { interface INone; };\n};",
       "interface 'INone' is not defined"},
      {"  [bogus] coclass C { };\n};", "unknown attribute 'bogus'"},
      {"  \"unterminated\n};", "t.idl:3: line break in a string"},
      {"", "'}' of the library missing"},
      {"  record R { long a; };\n  [uuid(6A1E0000-0000-4000-8000-000000000010), dual] interface I : IDispatch {\n"
       "    HRESULT F([in] R r);\n  };\n};",
       "t.idl:5: F: r is not an automation type"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    comgen::Library lib;
    std::string error;
    EXPECT_FALSE(comgen::parse(head + c.body, "t.idl", lib, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

} // namespace

}  // namespace comgen_test
