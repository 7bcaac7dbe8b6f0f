// small_ps.cpp: proxies and stubs of small.idl (written by comgen; do not edit).

#include "small.h"

#include "kvcom_bstr.h"
#include "kvcom_remote.h"

#include <mutex>
#include <vector>

namespace {

[[maybe_unused]] bool kvps_put_SMALLPAIR(KvWireWriter &w, const SMALLPAIR &v, KvWireObjects &objs)
{
  bool ok = true;
  (void)objs;
  w.i32(int32_t(v.aid));
  w.i32(int32_t(v.seq));
  return ok;
}

// Fills *v (all fields initial first); a failure fails the reader and leaves v to be cleared.
[[maybe_unused]] void kvps_get_SMALLPAIR(KvWireReader &r, SMALLPAIR *v, KvWireObjects &objs)
{
  v->aid = {};
  v->seq = {};
  v->aid = LONG(r.i32());
  v->seq = LONG(r.i32());
  (void)objs;
}

[[maybe_unused]] void kvps_clear_SMALLPAIR(SMALLPAIR *v)
{
  (void)v;
}

[[maybe_unused]] bool kvps_put_SMALLSTATUS(KvWireWriter &w, const SMALLSTATUS &v, KvWireObjects &objs)
{
  bool ok = true;
  (void)objs;
  w.u32(v.ftStart.dwLowDateTime); w.u32(v.ftStart.dwHighDateTime);
  w.i32(int32_t(v.state));
  w.u16(uint16_t(v.major));
  w.u16(uint16_t(v.minor));
  w.lpwstr(v.vendor);
  for (int i = 0; i < 3; i++)
    w.f64(v.values[i]);
  return ok;
}

// Fills *v (all fields initial first); a failure fails the reader and leaves v to be cleared.
[[maybe_unused]] void kvps_get_SMALLSTATUS(KvWireReader &r, SMALLSTATUS *v, KvWireObjects &objs)
{
  v->ftStart = {};
  v->state = {};
  v->major = {};
  v->minor = {};
  v->vendor = {};
  for (int i = 0; i < 3; i++)
    v->values[i] = {};
  v->ftStart.dwLowDateTime = r.u32(); v->ftStart.dwHighDateTime = r.u32();
  v->state = SMALL_STATE(r.i32());
  v->major = USHORT(r.u16());
  v->minor = USHORT(r.u16());
  r.lpwstr(&v->vendor);
  for (int i = 0; i < 3; i++)
    v->values[i] = r.f64();
  (void)objs;
}

[[maybe_unused]] void kvps_clear_SMALLSTATUS(SMALLSTATUS *v)
{
  { CoTaskMemFree(v->vendor); v->vendor = nullptr; }
  (void)v;
}

HRESULT stub_ISmall(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  ISmall *itf = static_cast<ISmall *>(obj);
  bool ok = true;
  switch (slot) {
  case 3: {
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Ping();
      if (SUCCEEDED(hr)) {
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    return hr;
  }
  case 4: {
    SMALLPAIR p0;
    p0 = {};
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Pair(&p0);
      if (SUCCEEDED(hr)) {
        ok = ok && kvps_put_SMALLPAIR(out, p0, objs);
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { kvps_clear_SMALLPAIR(&p0); }
    return hr;
  }
  case 5: {
    ULONG p0;
    p0 = {};
    std::vector<LONG> p1;
    bool has1 = false;
    p0 = in.u32();
    { uint8_t f = in.u8(); uint32_t c = 0; if (f > 1) in.fail(); has1 = f == 1;
      if (has1 && in.count(&c, 4)) {
        p1.resize(c);
        for (uint32_t i = 0; i < c && in.ok(); i++)
          p1[i] = LONG(in.i32());
      }
    }
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    counted = counted && (has1 ? p1.size() == uint32_t(p0) : uint32_t(p0) == 0);
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->SetIds(p0, has1 ? kvcom_present(p1) : nullptr);
      if (SUCCEEDED(hr)) {
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    return hr;
  }
  case 6: {
    ULONG p0;
    p0 = {};
    LONG *p1 = nullptr;
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->GetIds(&p0, &p1);
      if (SUCCEEDED(hr)) {
        out.u32(uint32_t(p0));
        out.u8(p1 ? 1 : 0);
        if (p1) {
          out.u32(uint32_t(p0));
          for (uint32_t i = 0; i < uint32_t(p0); i++)
            out.i32(int32_t(p1[i]));
        }
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    if (p1) {
      CoTaskMemFree(p1);
    }
    return hr;
  }
  case 7: {
    SMALLSTATUS *p0 = nullptr;
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Status(&p0);
      if (SUCCEEDED(hr)) {
        out.u8(p0 ? 1 : 0);
        if (p0) { ok = ok && kvps_put_SMALLSTATUS(out, (*p0), objs); }
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    if (p0) {
      { kvps_clear_SMALLSTATUS(&(*p0)); }
      CoTaskMemFree(p0);
    }
    return hr;
  }
  case 8: {
    ULONG p0;
    p0 = {};
    SAFEARRAY * p1;
    p1 = {};
    p0 = in.u32();
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Window(p0, &p1);
      if (SUCCEEDED(hr)) {
        ok = ok && kvwire_put_array(out, p1, objs);
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { if (p1) SafeArrayDestroy(p1); p1 = nullptr; }
    return hr;
  }
  default:
    (void)ok;
    (void)objs;
    (void)out;
    (void)in;
    (void)itf;
    return RPC_E_INVALID_METHOD;
  }
}

class Proxy_ISmall final : public KvComProxyBase, public ISmall {
public:
  explicit Proxy_ISmall(KvComProxyManager *mgr) : KvComProxyBase(mgr, IID_ISmall) {}
  IUnknown *unknown() override { return static_cast<ISmall *>(this); }
  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    if (riid == IID_ISmall) {
      AddRef();
      *out = static_cast<ISmall *>(this);
      return S_OK;
    }
    return proxy_query(riid, out); // IUnknown: the object's identity
  }
  ULONG AddRef() override { return proxy_add_ref(); }
  ULONG Release() override { return proxy_release(); }
  HRESULT Ping() override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(3, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT Pair(SMALLPAIR *p0) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p0)
      return E_POINTER;
    (*p0) = {};
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(4, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      kvps_get_SMALLPAIR(r, &(*p0), objs);
      if (!r.ok()) {
        { kvps_clear_SMALLPAIR(&(*p0)); }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT SetIds(ULONG p0, LONG *p1) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    const uint32_t cap1 = uint32_t(p0);
    if (!p1 && cap1 != 0)
      return E_POINTER;
    w.u32(uint32_t(p0));
    w.u8(p1 ? 1 : 0);
    if (p1) {
      w.u32(cap1);
      for (uint32_t i = 0; i < cap1; i++)
        w.i32(int32_t(p1[i]));
    }
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(5, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT GetIds(ULONG *p0, LONG **p1) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p0)
      return E_POINTER;
    if (!p1)
      return E_POINTER;
    (*p0) = {};
    *p1 = nullptr;
    uint32_t got1 = 0;
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(6, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      (*p0) = r.u32();
      { uint8_t f = r.u8(); uint32_t c = 0;
        if (f > 1) r.fail();
        if (f == 1 && r.count(&c, 4)) {
          LONG *a = static_cast<LONG *>(CoTaskMemAlloc((c ? c : 1) * sizeof(LONG)));
          if (!a) {
            r.fail();
          } else {
            for (uint32_t i = 0; i < c; i++)
              a[i] = {};
            *p1 = a;
            got1 = c;
            for (uint32_t i = 0; i < c && r.ok(); i++)
              a[i] = LONG(r.i32());
          }
        }
      }
      if (*p1 && got1 != uint32_t(*p0)) r.fail();
      if (!r.ok()) {
        if (*p1) {
          CoTaskMemFree(*p1);
          *p1 = nullptr;
        }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT Status(SMALLSTATUS **p0) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p0)
      return E_POINTER;
    *p0 = nullptr;
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(7, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      { uint8_t f = r.u8();
        if (f > 1) r.fail();
        if (f == 1) {
          SMALLSTATUS *a = static_cast<SMALLSTATUS *>(CoTaskMemAlloc(sizeof(SMALLSTATUS)));
          if (!a) {
            r.fail();
          } else {
            (*a) = {};
            *p0 = a;
            kvps_get_SMALLSTATUS(r, &(*a), objs);
          }
        }
      }
      if (!r.ok()) {
        if (*p0) {
          { kvps_clear_SMALLSTATUS(&(**p0)); }
          CoTaskMemFree(*p0);
          *p0 = nullptr;
        }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT Window(ULONG p0, SAFEARRAY * *p1) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p1)
      return E_POINTER;
    (*p1) = {};
    w.u32(uint32_t(p0));
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(8, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!kvwire_get_array(r, &(*p1), objs)) r.fail();
      if (!r.ok()) {
        { if ((*p1)) SafeArrayDestroy((*p1)); (*p1) = nullptr; }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
};

KvComProxyBase *make_ISmall(KvComProxyManager *mgr)
{
  return new Proxy_ISmall(mgr);
}

HRESULT stub_ISmallDual(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  ISmallDual *itf = static_cast<ISmallDual *>(obj);
  bool ok = true;
  switch (slot) {
  case 3:
  case 4:
  case 5:
  case 6:
    // IDispatch of the dual interface
    return kvcom_dispatch_stub()(static_cast<IDispatch *>(itf), slot, in, out, objs);
  case 7: {
    VARIANT p0;
    VariantInit(&p0);
    bool has0 = false;
    VARIANT p1;
    VariantInit(&p1);
    { uint8_t f = in.u8(); if (f > 1) in.fail(); has0 = f == 1; }
    if (has0) if (!kvwire_get_variant(in, &p0, objs)) in.fail();
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Item(has0 ? &p0 : nullptr, &p1);
      if (SUCCEEDED(hr)) {
        ok = ok && kvwire_put_variant(out, p1, objs);
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { VariantClear(&p0); }
    { VariantClear(&p1); }
    return hr;
  }
  case 8: {
    VARIANT p0;
    VariantInit(&p0);
    bool has0 = false;
    VARIANT p1;
    VariantInit(&p1);
    bool has1 = false;
    { uint8_t f = in.u8(); if (f > 1) in.fail(); has0 = f == 1; }
    if (has0) if (!kvwire_get_variant(in, &p0, objs)) in.fail();
    { uint8_t f = in.u8(); if (f > 1) in.fail(); has1 = f == 1; }
    if (has1) if (!kvwire_get_variant(in, &p1, objs)) in.fail();
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Add(has0 ? &p0 : nullptr, has1 ? &p1 : nullptr);
      if (SUCCEEDED(hr)) {
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { VariantClear(&p0); }
    { VariantClear(&p1); }
    return hr;
  }
  case 9: {
    LONG p0;
    p0 = {};
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->get_Count(&p0);
      if (SUCCEEDED(hr)) {
        out.i32(int32_t(p0));
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    return hr;
  }
  case 10: {
    BSTR p0;
    p0 = {};
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->get_Name(&p0);
      if (SUCCEEDED(hr)) {
        out.bstr(p0);
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { SysFreeString(p0); p0 = nullptr; }
    return hr;
  }
  case 11: {
    BSTR p0;
    p0 = {};
    in.bstr(&p0);
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->put_Name(p0);
      if (SUCCEEDED(hr)) {
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { SysFreeString(p0); p0 = nullptr; }
    return hr;
  }
  case 12: {
    DOUBLE p0;
    p0 = {};
    SMALL_STATE p1;
    p1 = {};
    LONG p2;
    p2 = {};
    p0 = in.f64();
    p1 = SMALL_STATE(in.i32());
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->Scale(p0, p1, &p2);
      if (SUCCEEDED(hr)) {
        out.i32(int32_t(p2));
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    return hr;
  }
  case 13: {
    IUnknown * p0;
    p0 = {};
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->get__NewEnum(&p0);
      if (SUCCEEDED(hr)) {
        { IUnknown *q = nullptr; if (p0 && FAILED(p0->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&q)))) hr = E_NOINTERFACE; ok = ok && objs.put_object(out, q, IID_IUnknown); if (q) q->Release(); }
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { if (p0) p0->Release(); p0 = nullptr; }
    return hr;
  }
  default:
    (void)ok;
    (void)objs;
    (void)out;
    (void)in;
    (void)itf;
    return RPC_E_INVALID_METHOD;
  }
}

class Proxy_ISmallDual final : public KvComProxyBase, public ISmallDual {
public:
  explicit Proxy_ISmallDual(KvComProxyManager *mgr) : KvComProxyBase(mgr, IID_ISmallDual) {}
  IUnknown *unknown() override { return static_cast<ISmallDual *>(this); }
  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    if (riid == IID_ISmallDual) {
      AddRef();
      *out = static_cast<ISmallDual *>(this);
      return S_OK;
    }
    return proxy_query(riid, out); // IUnknown: the object's identity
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
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params, VARIANT *result,
                 EXCEPINFO *excep, UINT *arg_err) override
  {
    return kvcom_proxy_invoke(this, id, riid, lcid, flags, params, result, excep, arg_err);
  }
  HRESULT Item(VARIANT *p0, VARIANT *p1) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p1)
      return E_POINTER;
    VariantInit(&(*p1));
    w.u8(p0 ? 1 : 0);
    if (p0) { ok = ok && kvwire_put_variant(w, (*p0), objs); }
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(7, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!kvwire_get_variant(r, &(*p1), objs)) r.fail();
      if (!r.ok()) {
        { VariantClear(&(*p1)); }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT Add(VARIANT *p0, VARIANT *p1) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    w.u8(p0 ? 1 : 0);
    if (p0) { ok = ok && kvwire_put_variant(w, (*p0), objs); }
    w.u8(p1 ? 1 : 0);
    if (p1) { ok = ok && kvwire_put_variant(w, (*p1), objs); }
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(8, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT get_Count(LONG *p0) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p0)
      return E_POINTER;
    (*p0) = {};
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(9, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      (*p0) = LONG(r.i32());
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT get_Name(BSTR *p0) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p0)
      return E_POINTER;
    (*p0) = {};
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(10, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      r.bstr(&(*p0));
      if (!r.ok()) {
        { SysFreeString((*p0)); (*p0) = nullptr; }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT put_Name(BSTR p0) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    w.bstr(p0);
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(11, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT Scale(DOUBLE p0, SMALL_STATE p1, LONG *p2) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p2)
      return E_POINTER;
    (*p2) = {};
    w.f64(p0);
    w.i32(int32_t(p1));
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(12, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      (*p2) = LONG(r.i32());
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT get__NewEnum(IUnknown **p0) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    if (!p0)
      return E_POINTER;
    (*p0) = {};
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(13, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      { IUnknown *u = nullptr; if (!objs.get_object(r, IID_IUnknown, &u)) r.fail(); (*p0) = static_cast<IUnknown *>(u); }
      if (!r.ok()) {
        { if ((*p0)) (*p0)->Release(); (*p0) = nullptr; }
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
};

KvComProxyBase *make_ISmallDual(KvComProxyManager *mgr)
{
  return new Proxy_ISmallDual(mgr);
}

HRESULT stub_ISmallSink(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  ISmallSink *itf = static_cast<ISmallSink *>(obj);
  bool ok = true;
  switch (slot) {
  case 3: {
    ULONG p0;
    p0 = {};
    SAFEARRAY * p1;
    p1 = {};
    bool has1 = false;
    p0 = in.u32();
    { uint8_t f = in.u8(); if (f > 1) in.fail(); has1 = f == 1; }
    if (has1) if (!kvwire_get_array(in, &p1, objs)) in.fail();
    HRESULT hr = RPC_E_INVALID_METHOD;
    bool counted = true;
    if (!in.at_end() || !counted) {
      in.fail();
    } else {
      hr = itf->OnChanged(p0, has1 ? &p1 : nullptr);
      if (SUCCEEDED(hr)) {
        if (!ok) hr = RPC_E_SERVERFAULT;
      }
    }
    { if (p1) SafeArrayDestroy(p1); p1 = nullptr; }
    return hr;
  }
  default:
    (void)ok;
    (void)objs;
    (void)out;
    (void)in;
    (void)itf;
    return RPC_E_INVALID_METHOD;
  }
}

class Proxy_ISmallSink final : public KvComProxyBase, public ISmallSink {
public:
  explicit Proxy_ISmallSink(KvComProxyManager *mgr) : KvComProxyBase(mgr, IID_ISmallSink) {}
  IUnknown *unknown() override { return static_cast<ISmallSink *>(this); }
  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    if (riid == IID_ISmallSink) {
      AddRef();
      *out = static_cast<ISmallSink *>(this);
      return S_OK;
    }
    return proxy_query(riid, out); // IUnknown: the object's identity
  }
  ULONG AddRef() override { return proxy_add_ref(); }
  ULONG Release() override { return proxy_release(); }
  HRESULT OnChanged(ULONG p0, SAFEARRAY * *p1) override
  {
    KvWireWriter w;
    KvComWireObjects objs(connection());
    bool ok = true;
    w.u32(uint32_t(p0));
    w.u8(p1 ? 1 : 0);
    if (p1) { ok = ok && kvwire_put_array(w, (*p1), objs); }
    if (!ok) {
      objs.take_back(); // not sent: the references written go back
      return E_INVALIDARG;
    }
    std::vector<uint8_t> reply;
    size_t at = 0;
    HRESULT hr = proxy_call(3, w, &reply, &at);
    if (at == 0)
      return hr;
    KvWireReader r(reply.data() + at, reply.size() - at);
    if (SUCCEEDED(hr)) {
      if (!r.ok()) {
        return RPC_E_SERVERFAULT;
      }
    }
    (void)objs;
    kvcom_reply_error(r);
    return hr;
  }
};

KvComProxyBase *make_ISmallSink(KvComProxyManager *mgr)
{
  return new Proxy_ISmallSink(mgr);
}

} // namespace

// Registers the proxies and stubs of the library (once; later calls do nothing).
void kvps_register_SMALLLib()
{
  static std::once_flag once;
  std::call_once(once, [] {
    kvcom_register_stub(IID_ISmall, stub_ISmall);
    kvcom_register_proxy(IID_ISmall, make_ISmall);
    kvcom_register_stub(IID_ISmallDual, stub_ISmallDual);
    kvcom_register_proxy(IID_ISmallDual, make_ISmallDual);
    kvcom_register_stub(IID_ISmallSink, stub_ISmallSink);
    kvcom_register_proxy(IID_ISmallSink, make_ISmallSink);
  });
}
