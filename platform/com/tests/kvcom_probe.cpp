// The probe object, and its proxy and stub.

#include "kvcom_probe.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

// Implements COM methods with simple, predictable results, so that a caller can tell whether each
// kind of argument arrived intact, in-process or over a connection. A remote call to IKvProbe
// starts in ProbeProxy, which writes the arguments and a slot number. probe_stub reads them in the
// same order, calls the object and writes the out values, which the proxy then reads back. Both
// halves must therefore agree on slot numbers and field order. The live count and the kept sink
// are shared by the whole process, while each probe owns one cached forms object.
std::atomic<int> g_probe_live{0};
std::atomic<int> g_value_loads{0};

// Writes each UTF-16 unit low byte first, whatever the machine's byte order: U+0041 becomes 41 00.
// LoadValue reverses this, so the two must change together.
HRESULT CKvValue::SaveValue(std::vector<uint8_t> *bytes)
{
  bytes->clear();
  for (char16_t c : text) {
    bytes->push_back(uint8_t(c));
    bytes->push_back(uint8_t(c >> 8));
  }
  return S_OK;
}

HRESULT CKvValue::LoadValue(const uint8_t *bytes, size_t size)
{
  // Checked before the clear, so a rejected load leaves the old text in place.
  if (size % 2)
    return E_INVALIDARG; // not a text of UTF-16 units
  text.clear();
  for (size_t i = 0; i < size; i += 2)
    text.push_back(char16_t(bytes[i] | (bytes[i + 1] << 8)));
  g_value_loads++;
  return S_OK;
}

// Returns 0 when the factory cannot be created. The local reference is dropped after registration
// because the class table holds its own until the cookie is revoked.
DWORD kvvalue_register_class()
{
  IUnknown *cf = nullptr;
  DWORD cookie = 0;
  if (SUCCEEDED(KvClassFactory<CKvValue>::Create(IID_IUnknown, reinterpret_cast<void **>(&cf)))) {
    CoRegisterClassObject(CLSID_KvValue, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    cf->Release();
  }
  return cookie;
}

namespace {
// Copies the n units and the terminator into task memory, which the receiver frees with
// CoTaskMemFree. The source must not be null.
LPOLESTR task_text(const char16_t *s)
{
  size_t n = std::char_traits<char16_t>::length(s);
  LPOLESTR t = static_cast<LPOLESTR>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
  std::memcpy(t, s, (n + 1) * sizeof(OLECHAR));
  return t;
}

// COM promises one IUnknown pointer per object, so two interface pointers belong to the same
// object exactly when these results match. A null pointer gives null, so two nulls compare equal.
IUnknown *identity(IUnknown *p)
{
  IUnknown *u = nullptr;
  if (p && SUCCEEDED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u))))
    u->Release(); // only compared
  return u;
}
} // namespace

CKvForms::~CKvForms()
{
  if (held_)
    held_->Release();
}

// The caller owns the record and everything it points to: the vendor text in task memory, the note
// as a BSTR, and the record's own block.
HRESULT CKvForms::Status(LPOLESTR vendor, FILETIME start, GEN_STATUS **status)
{
  GEN_STATUS *s = static_cast<GEN_STATUS *>(CoTaskMemAlloc(sizeof(GEN_STATUS)));
  *s = {};
  s->ftStart = start;
  s->mode = GEN_B;
  s->major = 3;
  s->vendor = vendor ? task_text(vendor) : nullptr;
  s->values[0] = 1.5;
  s->values[1] = 2.5;
  s->values[2] = -0.0;
  s->pair = {7, 8};
  s->note = SysAllocString(u"note");
  VariantInit(&s->extra);
  s->extra.vt = VT_I4;
  s->extra.lVal = 99;
  *status = s;
  return S_OK;
}

// The plain assignment copies pointers too, so vendor and note are then replaced by fresh copies.
// Otherwise both records would own, and free, the same strings.
HRESULT CKvForms::Echo(GEN_STATUS status, GEN_STATUS *back)
{
  *back = status;
  back->mode = status.mode == GEN_A ? GEN_B : GEN_A;
  back->vendor = status.vendor ? task_text(status.vendor) : nullptr;
  back->note = status.note ? SysAllocStringLen(status.note, SysStringLen(status.note)) : nullptr;
  // VariantCopy clears its destination first. Without this reset it would free contents that still
  // belong to status.extra.
  VariantInit(&back->extra);
  return VariantCopy(&back->extra, &status.extra);
}

// "ab" comes back as "ab!", and a null input as "(null)!".
HRESULT CKvForms::Text(LPOLESTR in, LPOLESTR *out, FILETIME *now)
{
  std::u16string s = in ? in : u"(null)";
  *out = task_text((s + u"!").c_str());
  *now = {0xFFFFFFFFu, 0x01D9ABCDu};
  return S_OK;
}

// A null array gives -1, which sets it apart from an array with a count of 0, whose sum is 0.
HRESULT CKvForms::SetIds(ULONG count, LONG *ids, LONG *sum)
{
  if (!ids)
    return *sum = -1, S_OK;
  *sum = 0;
  for (ULONG i = 0; i < count; i++)
    *sum += ids[i];
  return S_OK;
}

// The first argument is the number of elements wanted: 4 gives 0, 1, 4, 9. Zero succeeds with a
// null array, and a negative number is refused before the out values are touched.
HRESULT CKvForms::GetIds(LONG first, ULONG *count, LONG **ids)
{
  if (first < 0)
    return E_INVALIDARG;
  *count = ULONG(first);
  *ids = nullptr;
  if (first == 0)
    return S_OK;
  *ids = static_cast<LONG *>(CoTaskMemAlloc(sizeof(LONG) * size_t(first)));
  for (LONG i = 0; i < first; i++)
    (*ids)[i] = i * i;
  return S_OK;
}

// The count is the capacity on entry and the number of names on return, at most 4. A count of 3
// gives "alpha", an empty string and a null one. The array is allocated with room for at least one
// entry, even for a count of 0.
HRESULT CKvForms::Names(ULONG *count, BSTR **names)
{
  static const char16_t *all[] = {u"alpha", u"", nullptr, u"delta"};
  ULONG n = *count < 4 ? *count : 4;
  *names = static_cast<BSTR *>(CoTaskMemAlloc(sizeof(BSTR) * (n ? n : 1)));
  for (ULONG i = 0; i < n; i++)
    (*names)[i] = all[i] ? SysAllocString(all[i]) : nullptr;
  *count = n;
  return S_OK;
}

// Even positions get a new probe and odd ones stay null, so a count of 3 gives probe, null, probe.
HRESULT CKvForms::Fill(ULONG count, IKvGenBase **items)
{
  for (ULONG i = 0; i < count; i++) {
    items[i] = nullptr;
    if (i % 2 == 0)
      KvComObject<CKvProbe>::CreateInstance(IID_IKvGenBase, reinterpret_cast<void **>(&items[i]));
  }
  return S_OK;
}

// Joins by BSTR length, so embedded nulls survive. "a", null and "" give "a|(null)|".
HRESULT CKvForms::Texts(ULONG count, BSTR *texts, BSTR *joined)
{
  std::u16string s;
  for (ULONG i = 0; i < count; i++) {
    if (i)
      s += u"|";
    s += texts[i] ? std::u16string(texts[i], SysStringLen(texts[i])) : u"(null)";
  }
  *joined = SysAllocStringLen(s.data(), UINT(s.size()));
  return S_OK;
}

// Tells apart a null outer pointer (-1) and a null array (-2). Otherwise it counts the first
// dimension from its inclusive bounds: 2 to 5 gives 4.
HRESULT CKvForms::Items(SAFEARRAY **items, LONG *count)
{
  if (!items)
    return *count = -1, S_OK;
  if (!*items)
    return *count = -2, S_OK;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(*items, 1, &lo);
  SafeArrayGetUBound(*items, 1, &hi);
  *count = hi - lo + 1;
  return S_OK;
}

// The first non-null object is kept with its own reference until the destructor, and the answer is
// false. Later calls only compare with it and never replace it.
HRESULT CKvForms::Hold(IUnknown *obj, VARIANT_BOOL *same)
{
  if (!held_) {
    held_ = obj;
    if (held_)
      held_->AddRef();
    *same = VARIANT_FALSE;
    return S_OK;
  }
  *same = identity(obj) == identity(held_) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The cast picks one of the several IUnknown bases of this object, and identity then reduces both
// sides to the same canonical pointer.
HRESULT CKvForms::IsMe(IUnknown *who, VARIANT_BOOL *me)
{
  *me = identity(who) == identity(static_cast<IKvForms *>(this)) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The second pointer is only relabelled by the cast, with no query made here, so it must not be
// called as an IKvForms.
HRESULT CKvForms::Pair(IKvGenBase **first, IKvForms **second)
{
  KvComObject<CKvProbe>::CreateInstance(IID_IKvGenBase, reinterpret_cast<void **>(first));
  IKvComValue *value = nullptr;
  KvComObject<CKvValue>::CreateInstance(IID_IKvComValue, reinterpret_cast<void **>(&value));
  *second = reinterpret_cast<IKvForms *>(value); // the stub asks it for IKvForms, in vain
  return S_OK;
}

CKvProbe::~CKvProbe()
{
  if (forms_)
    forms_->Release();
  g_probe_live--;
}

// The lock keeps two simultaneous first calls from creating two objects. The creation reference
// stays with the probe until its destructor, and each caller gets one more.
HRESULT CKvProbe::Forms(IKvForms **forms)
{
  std::lock_guard<std::mutex> lock(forms_mu_);
  if (!forms_ && FAILED(KvComObject<CKvForms>::CreateInstance(IID_IKvForms, reinterpret_cast<void **>(&forms_))))
    return E_OUTOFMEMORY;
  forms_->AddRef();
  *forms = forms_;
  return S_OK;
}

namespace {
// These entries follow the order of the method's parameters. The retval entry counts towards the 3
// in kMembers, but call_add returns it through ret and not through args.
const KVCOM_DISP_PARAM kAddParams[] = {{"a", VT_I4, KVCOM_PARAM_IN},
                                       {"b", VT_I4, KVCOM_PARAM_IN},
                                       {"sum", VT_I4, KVCOM_PARAM_OUT | KVCOM_PARAM_RETVAL}};
const KVCOM_DISP_PARAM kTwiceParams[] = {{"value", VT_VARIANT, KVCOM_PARAM_IN | KVCOM_PARAM_OUT}};

// Reads lVal without looking at vt, so the arguments must already be VT_I4 as kAddParams declares.
// The void pointer must be exactly an IKvProbeDisp, as the cast makes no adjustment.
HRESULT call_add(void *iface, VARIANT *args, VARIANT *ret)
{
  LONG sum = 0;
  HRESULT hr = static_cast<IKvProbeDisp *>(iface)->Add(args[0].lVal, args[1].lVal, &sum);
  ret->vt = VT_I4;
  ret->lVal = sum;
  return hr;
}

// A by-reference argument is followed to the caller's own VARIANT, so the doubled value lands
// there. A plain one is changed in place in args.
HRESULT call_twice(void *iface, VARIANT *args, VARIANT *)
{
  VARIANT *v = args[0].vt == (VT_BYREF | VT_VARIANT) ? args[0].pvarVal : &args[0];
  return static_cast<IKvProbeDisp *>(iface)->Twice(v);
}

const KVCOM_DISP_MEMBER kMembers[] = {{1, "Add", DISPATCH_METHOD, kAddParams, 3, call_add},
                                      {2, "Twice", DISPATCH_METHOD, kTwiceParams, 1, call_twice}};
} // namespace

const KVCOM_DISP_TABLE DISP_IKvProbeDisp = {&IID_IKvProbeDisp, kMembers, 2};

// Only a to z change, by 32: 97 becomes 65. The length counts UTF-16 units, and a null text gives
// an empty result with length 0.
HRESULT CKvProbe::Text(BSTR text, VARIANT_BOOL upper, BSTR *result, LONG *length)
{
  std::u16string s(text ? text : u"", SysStringLen(text));
  if (upper)
    for (char16_t &c : s)
      if (c >= u'a' && c <= u'z')
        c = char16_t(c - 32);
  *result = SysAllocStringLen(s.data(), UINT(s.size()));
  *length = LONG(s.size());
  return S_OK;
}

// The old string is copied before it is freed, as an in/out BSTR is replaced by the callee: "ab"
// becomes "ab+". If Twice fails, the number and the text have already changed.
HRESULT CKvProbe::Bump(LONG *value, BSTR *text, VARIANT *v)
{
  *value += 1;
  std::u16string s(*text ? *text : u"", SysStringLen(*text));
  s += u"+";
  SysFreeString(*text);
  *text = SysAllocStringLen(s.data(), UINT(s.size()));
  return Twice(v);
}

// Works on a copy, so the input keeps its values: 1, 2, 3 gives 2, 4, 6. Elements pass through a
// LONG, so the array must have one dimension and hold 32-bit integers.
HRESULT CKvProbe::Values(SAFEARRAY *values, SAFEARRAY **doubled)
{
  if (!values)
    return E_INVALIDARG;
  HRESULT hr = SafeArrayCopy(values, doubled);
  if (FAILED(hr))
    return hr;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(*doubled, 1, &lo);
  SafeArrayGetUBound(*doubled, 1, &hi);
  for (LONG i = lo; i <= hi; i++) {
    LONG x = 0;
    SafeArrayGetElement(*doubled, &i, &x);
    x *= 2;
    SafeArrayPutElement(*doubled, &i, &x);
  }
  return S_OK;
}

// Converts into a temporary first, so a failed conversion leaves the value as it was. The clear
// then frees any old contents: a BSTR "21" becomes the VT_I4 42.
HRESULT CKvProbe::Twice(VARIANT *value)
{
  VARIANT c;
  VariantInit(&c);
  HRESULT hr = VariantChangeType(&c, value, 0, VT_I4);
  if (FAILED(hr))
    return hr;
  VariantClear(value);
  value->vt = VT_I4;
  value->lVal = c.lVal * 2;
  return S_OK;
}

HRESULT CKvProbe::Live(LONG *count)
{
  *count = g_probe_live;
  return S_OK;
}

// A null text stays null rather than becoming empty, and a null value gives VT_EMPTY.
HRESULT CKvProbe::Echo(BSTR text, VARIANT *value, BSTR *text_out, VARIANT *out)
{
  *text_out = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
  VariantInit(out);
  return value ? VariantCopy(out, value) : S_OK;
}

HRESULT CKvProbe::Wait(LONG ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return S_OK;
}

HRESULT CKvProbe::Caller(LONG *uid)
{
  const KvComPeer *p = kvcom_call_peer();
  *uid = p ? LONG(p->uid) : -1;
  return S_OK;
}

// Each side passes itself as the next sink, so two probes call each other in turn. Depth 3 makes
// three further nested calls, with depths 2, 1 and 0, and the innermost result comes back through
// them all.
HRESULT CKvProbe::CallBack(IKvProbe *sink, LONG depth)
{
  if (depth <= 0 || !sink)
    return S_OK;
  return sink->CallBack(this, depth - 1);
}

HRESULT CKvProbe::Fail(LONG code)
{
  return KvComReportError(CLSID_KvProbe, "the probe failed as asked", IID_IKvProbe, HRESULT(code));
}

namespace {
// Guards g_kept, which owns one reference to its sink.
std::mutex g_kept_mu;
IKvProbe *g_kept = nullptr;
} // namespace

// The old sink is released after the lock is dropped, because a last Release may run code that
// enters Keep or Poke again, and this mutex is not recursive. A null sink just empties the slot.
HRESULT CKvProbe::Keep(IKvProbe *sink)
{
  if (sink)
    sink->AddRef();
  IKvProbe *old;
  {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    old = g_kept;
    g_kept = sink;
  }
  if (old)
    old->Release();
  return S_OK;
}

HRESULT CKvProbe::Where(LONG *thread)
{
  *thread = LONG(GetCurrentThreadId());
  return S_OK;
}

// Takes its own reference under the lock, so a concurrent Keep cannot destroy the sink during the
// call. The result is the HRESULT of the sink's Live, not its count, and Poke itself succeeds even
// if that call failed.
HRESULT CKvProbe::Poke(LONG *result)
{
  IKvProbe *s;
  {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    s = g_kept;
    if (s)
      s->AddRef();
  }
  if (!s)
    return E_FAIL;
  LONG n = 0;
  *result = s->Live(&n);
  s->Release();
  return S_OK;
}

namespace {

// Slots start at 3 because IUnknown's methods take 0 to 2. Arguments that cannot be read give
// RPC_E_INVALID_METHOD without the object being called.
HRESULT probe_stub(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  IKvProbe *p = static_cast<IKvProbe *>(obj);
  switch (slot) {
  case 3: {
    LONG n = 0;
    HRESULT hr = p->Live(&n);
    out.i32(n);
    return hr;
  }
  case 4: {
    BSTR text = nullptr;
    VARIANT v, vo;
    VariantInit(&vo);
    // Reads in the order ProbeProxy::Echo writes, and also refuses bytes left over after the last
    // argument.
    if (!in.bstr(&text) || !kvwire_get_variant(in, &v, objs) || !in.at_end()) {
      SysFreeString(text);
      in.fail();
      return RPC_E_INVALID_METHOD;
    }
    BSTR to = nullptr;
    HRESULT hr = p->Echo(text, &v, &to, &vo);
    out.bstr(to);
    if (!kvwire_put_variant(out, vo, objs))
      hr = DISP_E_BADVARTYPE;
    SysFreeString(text);
    SysFreeString(to);
    VariantClear(&v);
    VariantClear(&vo);
    return hr;
  }
  case 5: {
    LONG ms = in.i32();
    if (!in.ok())
      return RPC_E_INVALID_METHOD;
    return p->Wait(ms);
  }
  case 6: {
    LONG uid = 0;
    HRESULT hr = p->Caller(&uid);
    out.i32(uid);
    return hr;
  }
  case 7: {
    IUnknown *sink = nullptr;
    if (!objs.get_object(in, IID_IKvProbe, &sink))
      return in.fail(), RPC_E_INVALID_METHOD;
    LONG depth = in.i32();
    // The sink has already been obtained here, so its reference must be given back before leaving.
    if (!in.ok()) {
      if (sink)
        sink->Release();
      return RPC_E_INVALID_METHOD;
    }
    HRESULT hr = p->CallBack(static_cast<IKvProbe *>(sink), depth);
    if (sink)
      sink->Release();
    return hr;
  }
  case 8: {
    LONG code = in.i32();
    if (!in.ok())
      return RPC_E_INVALID_METHOD;
    return p->Fail(code);
  }
  case 9: {
    IUnknown *sink = nullptr;
    if (!objs.get_object(in, IID_IKvProbe, &sink))
      return in.fail(), RPC_E_INVALID_METHOD;
    HRESULT hr = p->Keep(static_cast<IKvProbe *>(sink));
    // Drops only the stub's reference. Keep has added its own, so the sink outlives this call.
    if (sink)
      sink->Release();
    return hr;
  }
  case 10: {
    LONG result = 0;
    HRESULT hr = p->Poke(&result);
    out.i32(result);
    return hr;
  }
  case 11: {
    LONG thread = 0;
    HRESULT hr = p->Where(&thread);
    out.i32(thread);
    return hr;
  }
  default: // as a generated stub: a slot it does not have is answered
    return RPC_E_INVALID_METHOD;
  }
}

// Stands in for a remote IKvProbe: each method packs its arguments and hands them to call with its
// slot number, while reference counts and other interfaces go to the base.
class ProbeProxy : public KvComProxyBase, public IKvProbe {
public:
  explicit ProbeProxy(KvComProxyManager *mgr) : KvComProxyBase(mgr, IID_IKvProbe) {}
  IUnknown *unknown() override { return static_cast<IKvProbe *>(this); }
  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    if (riid == IID_IKvProbe) {
      AddRef();
      *out = static_cast<IKvProbe *>(this);
      return S_OK;
    }
    return proxy_query(riid, out);
  }
  ULONG AddRef() override { return proxy_add_ref(); }
  ULONG Release() override { return proxy_release(); }

  // Sends the call; on success reads the out values with `read`, then the error information.
  template <class F> HRESULT call(uint16_t slot, const KvWireWriter &args, F read)
  {
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(slot, args, &reply, &at);
    // These two results return at once, without reading a reply.
    if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    KvComWireObjects objs(connection());
    // The out values are read only after success, and a reply too short for them becomes
    // RPC_E_SERVERFAULT. The error information follows them, so each read must consume exactly its
    // own values.
    if (SUCCEEDED(hr) && !read(r, objs))
      return RPC_E_SERVERFAULT;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT Live(LONG *count) override
  {
    return call(3, KvWireWriter(), [&](KvWireReader &r, KvWireObjects &) { *count = r.i32(); return r.ok(); });
  }
  HRESULT Echo(BSTR text, VARIANT *value, BSTR *text_out, VARIANT *out) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    w.bstr(text);
    // A null value is sent as VT_EMPTY, so the far object receives an empty VARIANT instead of a
    // null pointer.
    VARIANT empty;
    VariantInit(&empty);
    if (!kvwire_put_variant(w, value ? *value : empty, objs))
      return DISP_E_BADVARTYPE;
    *text_out = nullptr;
    // Both out values are made empty before sending, so a call that fails on the way leaves
    // nothing undefined in them.
    VariantInit(out);
    return call(4, w, [&](KvWireReader &r, KvWireObjects &o) { return r.bstr(text_out) && kvwire_get_variant(r, out, o); });
  }
  HRESULT Wait(LONG ms) override
  {
    KvWireWriter w;
    w.i32(ms);
    // There are no out values to read, so the reader just reports success.
    return call(5, w, [](KvWireReader &, KvWireObjects &) { return true; });
  }
  HRESULT Caller(LONG *uid) override
  {
    return call(6, KvWireWriter(), [&](KvWireReader &r, KvWireObjects &) { *uid = r.i32(); return r.ok(); });
  }
  HRESULT CallBack(IKvProbe *sink, LONG depth) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    objs.put_object(w, sink, IID_IKvProbe);
    w.i32(depth);
    return call(7, w, [](KvWireReader &, KvWireObjects &) { return true; });
  }
  HRESULT Fail(LONG code) override
  {
    KvWireWriter w;
    w.i32(code);
    return call(8, w, [](KvWireReader &, KvWireObjects &) { return true; });
  }
  HRESULT Keep(IKvProbe *sink) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    objs.put_object(w, sink, IID_IKvProbe);
    return call(9, w, [](KvWireReader &, KvWireObjects &) { return true; });
  }
  HRESULT Poke(LONG *result) override
  {
    return call(10, KvWireWriter(), [&](KvWireReader &r, KvWireObjects &) { *result = r.i32(); return r.ok(); });
  }
  HRESULT Where(LONG *thread) override
  {
    return call(11, KvWireWriter(), [&](KvWireReader &r, KvWireObjects &) { *thread = r.i32(); return r.ok(); });
  }
};

KvComProxyBase *make_probe_proxy(KvComProxyManager *mgr)
{
  return new ProbeProxy(mgr);
}

} // namespace

// Registers both halves, since in CallBack a process can be caller and callee at once. Repeated or
// simultaneous calls do the work once, and it must be done before an IKvProbe crosses a
// connection.
void kvprobe_register_marshalling()
{
  static std::once_flag once;
  std::call_once(once, [] {
    kvps_register_KVGENLib();
    kvcom_register_stub(IID_IKvProbe, probe_stub);
    kvcom_register_proxy(IID_IKvProbe, make_probe_proxy);
  });
}
