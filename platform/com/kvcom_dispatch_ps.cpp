// kvcom_dispatch_ps.cpp: IDispatch across processes (the proxy and stub of the built-in interface),
// so that a dual interface is reached by Invoke as well as by its slots.
//
// Invoke's own result travels inside its out values (with the result, the by-reference arguments'
// new values, the exception information and the argument error), so that a failed Invoke still
// gives them back; the reply's HRESULT is that of the call itself. GetIDsOfNames does the same
// (an unknown name still gives the ids of the others).

#include "kvcom_bstr.h"
#include "kvcom_dispatch.h"
#include "kvcom_remote.h"

namespace {

// Carries IDispatch calls over the wire in both directions. On the client, DispatchProxy hands its
// methods to the kvcom_proxy functions, which write the arguments, send them under a slot number
// and unpack the reply; on the server, dispatch_stub reads the arguments, calls the real object
// and writes the out values. Nothing in a message describes its layout, so the order of reads on
// one side must match the order of writes on the other. The slot numbers are vtable positions:
// IUnknown's three methods take 0 to 2.
enum : uint16_t { kGetTypeInfoCount = 3, kGetTypeInfo = 4, kGetIDsOfNames = 5, kInvoke = 6 };
constexpr uint32_t kMaxNames = 64;

HRESULT dispatch_stub(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  IDispatch *d = static_cast<IDispatch *>(obj);
  switch (slot) {
  case kGetTypeInfoCount: {
    // The call has no arguments, so any byte left over means a malformed message.
    if (!in.at_end())
      return in.fail(), RPC_E_INVALID_METHOD;
    UINT n = 0;
    HRESULT hr = d->GetTypeInfoCount(&n);
    out.u32(n);
    return hr;
  }
  case kGetTypeInfo:
    in.u32();
    in.u32();
    return in.ok() ? TYPE_E_ELEMENTNOTFOUND : RPC_E_INVALID_METHOD; // no type information objects
  case kGetIDsOfNames: {
    GUID riid = in.guid();
    uint32_t n;
    if (!in.count(&n, 1) || n == 0 || n > kMaxNames)
      return in.fail(), RPC_E_INVALID_METHOD;
    // Starts with null strings, so that the cleanup loop may free every element even when reading
    // stopped early.
    std::vector<BSTR> names(n, nullptr);
    for (uint32_t i = 0; i < n && in.ok(); i++)
      if (in.bstr(&names[i]) && !names[i])
        in.fail(); // a name is never null
    LCID lcid = in.u32();
    HRESULT hr = RPC_E_INVALID_METHOD;
    if (in.ok()) {
      // Like Invoke's, the result travels with the ids: an unknown name still gives the others.
      std::vector<DISPID> ids(n, DISPID_UNKNOWN);
      // The object's own HRESULT goes first, then exactly n ids; the S_OK returned below only says
      // that the reply holds them.
      out.i32(d->GetIDsOfNames(riid, names.data(), n, lcid, ids.data()));
      for (DISPID id : ids)
        out.i32(id);
      hr = S_OK;
    }
    for (BSTR b : names)
      SysFreeString(b);
    return hr;
  }
  case kInvoke: {
    DISPID id = in.i32();
    GUID riid = in.guid();
    LCID lcid = in.u32();
    WORD flags = in.u16();
    uint32_t n;
    if (!in.count(&n, 3) || n > KVCOM_DISP_MAX_PARAMS)
      return in.fail(), RPC_E_INVALID_METHOD;
    // Values, and for by-reference arguments the storage they point at (as VARIANTs by reference).
    std::vector<VARIANT> vals(n), args(n);
    // One flag for each argument: 1 when the client passed it by reference and expects its new
    // value back.
    std::vector<uint8_t> byref(n, 0);
    for (uint32_t i = 0; i < n; i++) {
      // All are initialised before the first is read, so the error path can clear the whole array,
      // including arguments never reached.
      VariantInit(&vals[i]);
      VariantInit(&args[i]);
    }
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
      byref[i] = in.u8();
      ok = in.ok() && byref[i] <= 1 && kvwire_get_variant(in, &vals[i], objs);
    }
    uint32_t named = ok ? in.u32() : 0;
    std::vector<DISPID> named_ids;
    // Named arguments are counted among the n arguments, so there can't be more of them; checked
    // before that many ids are read.
    if (ok && named > n)
      ok = false;
    for (uint32_t i = 0; ok && i < named; i++)
      named_ids.push_back(in.i32());
    // Bits for the out pointers the client gave: 1 result, 2 exception information, 4 argument
    // error, hence 7 at most.
    uint8_t want = ok ? in.u8() : 0;
    if (!ok || !in.ok() || want > 7) {
      for (VARIANT &v : vals)
        VariantClear(&v);
      return in.fail(), RPC_E_INVALID_METHOD;
    }
    for (uint32_t i = 0; i < n; i++) {
      if (byref[i]) {
        // The object writes through this pointer into vals[i], which is where the reply loop picks
        // up the new value.
        args[i].vt = VT_BYREF | VT_VARIANT;
        args[i].pvarVal = &vals[i];
      } else {
        // A shallow copy: vals keeps ownership of any string or object, and args is never cleared,
        // or it would be released twice.
        args[i] = vals[i];
      }
    }
    DISPPARAMS dp = {n ? args.data() : nullptr, named ? named_ids.data() : nullptr, n, named};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO ex = {};
    UINT arg_err = 0;
    // Out pointers the client left null are null here too, so the object sees the same request as
    // in a direct call.
    HRESULT hr = d->Invoke(id, riid, lcid, flags, &dp, (want & 1) ? &result : nullptr, (want & 2) ? &ex : nullptr,
                           (want & 4) ? &arg_err : nullptr);
    out.i32(hr);
    // A result is written even when none was wanted (then it is empty), because the client reads
    // one at this place. A value that can't be written is replaced by an empty one.
    if (!kvwire_put_variant(out, result, objs)) {
      VARIANT empty;
      VariantInit(&empty);
      kvwire_put_variant(out, empty, objs);
    }
    for (uint32_t i = 0; i < n; i++)
      if (byref[i] && !kvwire_put_variant(out, vals[i], objs)) {
        VARIANT empty;
        VariantInit(&empty);
        kvwire_put_variant(out, empty, objs);
      }
    // These fields are written in every case, as zeros and null strings when the object set
    // nothing, so the reply has a single layout.
    out.u16(ex.wCode);
    out.bstr(ex.bstrSource);
    out.bstr(ex.bstrDescription);
    out.bstr(ex.bstrHelpFile);
    out.u32(ex.dwHelpContext);
    out.i32(ex.scode);
    out.u32(arg_err);
    // The strings an object puts in EXCEPINFO belong to Invoke's caller, which here is the stub.
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    VariantClear(&result);
    for (VARIANT &v : vals)
      VariantClear(&v);
    return S_OK;
  }
  default: // a slot it does not have: answered, the arguments left unread
    return RPC_E_INVALID_METHOD;
  }
}

// Stores a value that came back into the caller's by-reference argument (converted to its type).
void store_back(VARIANT &ref, VARIANT &val)
{
  // Leaves the type of the storage pointed at: VT_BYREF | VT_I4 (0x4003) gives VT_I4 (3).
  VARTYPE base = ref.vt & ~VT_BYREF;
  if (!(ref.vt & VT_BYREF) || !ref.byref)
    return;
  if (base == VT_VARIANT) {
    VariantClear(ref.pvarVal);
    *ref.pvarVal = val; // moved
    // Ownership has moved to the caller's VARIANT; emptying val keeps the VariantClear after
    // store_back from freeing it as well.
    VariantInit(&val);
    return;
  }
  VARIANT c;
  VariantInit(&c);
  // When the new value can't be converted to the argument's type, the caller's variable keeps its
  // old value.
  if (FAILED(VariantChangeType(&c, &val, 0, base)))
    return;
  switch (base) {
  case VT_I2: *ref.piVal = c.iVal; break;
  case VT_I4: *ref.plVal = c.lVal; break;
  case VT_UI4: *ref.pulVal = c.ulVal; break;
  case VT_R8: *ref.pdblVal = c.dblVal; break;
  case VT_BOOL: *ref.pboolVal = c.boolVal; break;
  case VT_ERROR: *ref.pscode = c.scode; break;
  case VT_BSTR:
    SysFreeString(*ref.pbstrVal);
    *ref.pbstrVal = c.bstrVal;
    // The string now belongs to the caller, so c must forget it before the VariantClear below.
    c.vt = VT_EMPTY;
    break;
  default: break;
  }
  VariantClear(&c);
}

class DispatchProxy : public KvComProxyBase, public IDispatch {
public:
  explicit DispatchProxy(KvComProxyManager *mgr) : KvComProxyBase(mgr, IID_IDispatch) {}
  IUnknown *unknown() override { return static_cast<IDispatch *>(this); }
  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    // Answered here without a call to the server; requests for other interfaces go to proxy_query.
    if (riid == IID_IDispatch) {
      AddRef();
      *out = static_cast<IDispatch *>(this);
      return S_OK;
    }
    return proxy_query(riid, out);
  }
  ULONG AddRef() override { return proxy_add_ref(); }
  ULONG Release() override { return proxy_release(); }
  HRESULT GetTypeInfoCount(UINT *count) override { return kvcom_proxy_type_info_count(this, count); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo **out) override
  {
    return kvcom_proxy_type_info(this, index, lcid, out);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *ids) override
  {
    return kvcom_proxy_ids_of_names(this, riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params, VARIANT *result, EXCEPINFO *excep,
                 UINT *arg_err) override
  {
    return kvcom_proxy_invoke(this, id, riid, lcid, flags, params, result, excep, arg_err);
  }
};

KvComProxyBase *make_dispatch_proxy(KvComProxyManager *mgr)
{
  return new DispatchProxy(mgr);
}

} // namespace

KvComStubFn kvcom_dispatch_stub()
{
  return dispatch_stub;
}

KvComProxyFn kvcom_dispatch_proxy()
{
  return make_dispatch_proxy;
}

HRESULT kvcom_proxy_type_info_count(KvComProxyBase *p, UINT *count)
{
  if (!count)
    return E_POINTER;
  std::vector<uint8_t> reply;
  size_t at = 0;
  HRESULT hr = p->proxy_call(kGetTypeInfoCount, KvWireWriter(), &reply, &at);
  // The out values start at offset at in the reply, not at its beginning.
  KvWireReader r(reply.data() + at, reply.size() - at);
  if (SUCCEEDED(hr)) {
    *count = r.u32();
    if (!r.ok())
      return RPC_E_SERVERFAULT;
  }
  return hr;
}

// Answers locally, without a call, with the same code the stub gives for this slot.
HRESULT kvcom_proxy_type_info(KvComProxyBase *, UINT, LCID, ITypeInfo **out)
{
  if (out)
    *out = nullptr;
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT kvcom_proxy_ids_of_names(KvComProxyBase *p, REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *ids)
{
  // The same limit as in the stub, so a list that is too long fails before anything is sent.
  if (!names || !ids || count == 0 || count > kMaxNames)
    return E_INVALIDARG;
  KvWireWriter w;
  w.guid(riid);
  w.u32(count);
  for (UINT i = 0; i < count; i++) {
    if (!names[i])
      return E_INVALIDARG;
    UINT len = 0;
    while (names[i][len])
      len++;
    // The names are plain zero-terminated text while the writer takes a BSTR, so each goes through
    // a temporary one.
    BSTR b = SysAllocStringLen(names[i], len);
    w.bstr(b);
    SysFreeString(b);
  }
  w.u32(lcid);
  std::vector<uint8_t> reply;
  size_t at = 0;
  // Two results are kept apart: a failure here means that the call didn't get through and no ids
  // came back, while the one read from the reply is the object's own.
  HRESULT hr = p->proxy_call(kGetIDsOfNames, w, &reply, &at);
  if (FAILED(hr))
    return hr;
  KvWireReader r(reply.data() + at, reply.size() - at);
  hr = r.i32();
  // Filled in also when the object's result is a failure, so the caller can see which names were
  // unknown (DISPID_UNKNOWN).
  for (UINT i = 0; i < count; i++)
    ids[i] = r.i32();
  if (!r.ok())
    return RPC_E_SERVERFAULT;
  return hr;
}

HRESULT kvcom_proxy_invoke(KvComProxyBase *p, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params,
                           VARIANT *result, EXCEPINFO *excep, UINT *arg_err)
{
  UINT n = params ? params->cArgs : 0, named = params ? params->cNamedArgs : 0;
  // A null params counts as no arguments. Counts without their arrays are refused here, before the
  // loops below index them.
  if (n > KVCOM_DISP_MAX_PARAMS || named > n || (n && !params->rgvarg) || (named && !params->rgdispidNamedArgs))
    return E_INVALIDARG;
  KvWireWriter w;
  KvComWireObjects objs(p->connection());
  w.i32(id);
  w.guid(riid);
  w.u32(lcid);
  w.u16(flags);
  w.u32(n);
  for (UINT i = 0; i < n; i++) {
    const VARIANT &a = params->rgvarg[i];
    w.u8((a.vt & VT_BYREF) ? 1 : 0);
    if (!kvwire_put_variant(w, a, objs)) {
      objs.take_back(); // not sent: the references written go back
      return DISP_E_BADVARTYPE;
    }
  }
  w.u32(named);
  for (UINT i = 0; i < named; i++)
    w.i32(params->rgdispidNamedArgs[i]);
  // A caller that wants the result and the argument error but no exception information sends 1 | 4
  // = 5.
  w.u8(uint8_t((result ? 1 : 0) | (excep ? 2 : 0) | (arg_err ? 4 : 0)));
  std::vector<uint8_t> reply;
  size_t at = 0;
  HRESULT hr = p->proxy_call(kInvoke, w, &reply, &at);
  if (FAILED(hr))
    return hr;
  KvWireReader r(reply.data() + at, reply.size() - at);
  hr = r.i32();
  VARIANT res;
  // Read even if the caller wants no result, since the values after it can only be found by
  // reading past it.
  if (!kvwire_get_variant(r, &res, objs))
    return RPC_E_SERVERFAULT;
  if (result) {
    // The caller's VARIANT must be initialised, because its old content is released before the new
    // one is stored.
    VariantClear(result);
    *result = res;
  } else {
    VariantClear(&res);
  }
  for (UINT i = 0; i < n; i++) {
    VARIANT &a = params->rgvarg[i];
    // Must pick the same arguments, in the same order, as the stub's reply loop, or the values
    // would go to the wrong variables.
    if (!(a.vt & VT_BYREF))
      continue;
    VARIANT back;
    if (!kvwire_get_variant(r, &back, objs))
      return RPC_E_SERVERFAULT;
    store_back(a, back);
    VariantClear(&back);
  }
  EXCEPINFO ex = {};
  ex.wCode = r.u16();
  r.bstr(&ex.bstrSource);
  r.bstr(&ex.bstrDescription);
  r.bstr(&ex.bstrHelpFile);
  ex.dwHelpContext = r.u32();
  ex.scode = r.i32();
  UINT err = r.u32();
  // Strings read before the reply ran short are still owned here and have to be freed.
  if (!r.ok()) {
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    return RPC_E_SERVERFAULT;
  }
  // With excep given, the three strings pass to the caller, who frees them; otherwise they are
  // freed here.
  if (excep)
    *excep = ex;
  else {
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
  }
  if (arg_err)
    *arg_err = err;
  return hr;
}
