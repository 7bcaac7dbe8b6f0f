// kvcom_cp_ps.cpp: the built-in proxies and stubs of IConnectionPointContainer and
// IConnectionPoint, so that a client in another process finds a point and advises its sink.
// The enumerators (EnumConnectionPoints, EnumConnections) are not carried between processes:
// they answer E_NOTIMPL there.
#include "kvcom_cp.h"

#include "kvcom_remote.h"

namespace {

// Answers one incoming call on a container. Slots count on from IUnknown's 0 to 2, so 3 is
// EnumConnectionPoints and 4 is FindConnectionPoint. ContainerProxy sends 4 with one GUID, and the
// number and the argument layout must stay the same on both sides. Arguments that are cut short or
// have bytes left over fail the reader before the object is called.
HRESULT container_stub(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  // The cast is unchecked: obj must already be the object's IConnectionPointContainer pointer, not
  // just some IUnknown of it.
  IConnectionPointContainer *c = static_cast<IConnectionPointContainer *>(obj);
  switch (slot) {
  case 3:
    return in.at_end() ? E_NOTIMPL : (in.fail(), RPC_E_INVALID_METHOD);
  case 4: {
    IID iid = in.guid();
    if (!in.ok() || !in.at_end())
      return in.fail(), RPC_E_INVALID_METHOD;
    IConnectionPoint *p = nullptr;
    HRESULT hr = c->FindConnectionPoint(iid, &p);
    // Whatever a failing call left in p is dropped, so a null object is written and nothing is
    // released.
    if (FAILED(hr))
      p = nullptr;
    objs.put_object(out, p, IID_IConnectionPoint);
    // The reference FindConnectionPoint gave belongs to the stub and is released only after the
    // point has been written.
    if (p)
      p->Release();
    return hr;
  }
  default: // a slot it does not have: answered, the arguments left unread
    return RPC_E_INVALID_METHOD;
  }
}

// Answers one call on a point. Slots 3 to 7 follow the order of IConnectionPoint's methods, and
// PointProxy sends these same numbers.
HRESULT point_stub(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)
{
  IConnectionPoint *p = static_cast<IConnectionPoint *>(obj);
  switch (slot) {
  case 3: {
    if (!in.at_end())
      return in.fail(), RPC_E_INVALID_METHOD;
    // Zeroed because it is written to the reply even when the call fails.
    IID iid{};
    HRESULT hr = p->GetConnectionInterface(&iid);
    out.guid(iid);
    return hr;
  }
  case 4: {
    if (!in.at_end())
      return in.fail(), RPC_E_INVALID_METHOD;
    IConnectionPointContainer *c = nullptr;
    HRESULT hr = p->GetConnectionPointContainer(&c);
    if (FAILED(hr))
      c = nullptr;
    objs.put_object(out, c, IID_IConnectionPointContainer);
    if (c)
      c->Release();
    return hr;
  }
  case 5: {
    IUnknown *sink = nullptr;
    // The sink can be read well and still be followed by stray bytes, so the refusal has to
    // release it.
    if (!objs.get_object(in, IID_IUnknown, &sink) || !in.at_end()) {
      if (sink)
        sink->Release();
      return in.fail(), RPC_E_INVALID_METHOD;
    }
    DWORD cookie = 0;
    // A null sink is passed on for Advise to judge. The cookie starts at 0, so 0 is sent if a
    // failing Advise leaves it alone.
    HRESULT hr = p->Advise(sink, &cookie);
    if (sink)
      sink->Release();
    out.u32(cookie);
    return hr;
  }
  case 6: {
    DWORD cookie = in.u32();
    if (!in.ok() || !in.at_end())
      return in.fail(), RPC_E_INVALID_METHOD;
    return p->Unadvise(cookie);
  }
  case 7:
    return in.at_end() ? E_NOTIMPL : (in.fail(), RPC_E_INVALID_METHOD);
  default: // a slot it does not have: answered, the arguments left unread
    return RPC_E_INVALID_METHOD;
  }
}

// Sends a call and reads its out values with `read` when it succeeded.
template <class F> HRESULT call(KvComProxyBase *proxy, uint16_t slot, const KvWireWriter &args, F read)
{
  std::vector<uint8_t> reply;
  size_t at = 0;
  HRESULT hr = proxy->proxy_call(slot, args, &reply, &at);
  // Without an answer there are no out values or error details to read.
  if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT)
    return hr;
  KvWireReader r(reply.data() + at, reply.size() - at);
  KvComWireObjects objs(proxy->connection());
  // Out values are read only after success, so on failure the callers' out-pointers keep the null
  // or 0 set before the call. A read that returns false turns success into RPC_E_SERVERFAULT.
  if (SUCCEEDED(hr) && !read(r, objs))
    return RPC_E_SERVERFAULT;
  // On success this goes on where read stopped, so read must take exactly the out values the stub
  // wrote.
  kvcom_reply_error(r);
  return hr;
}

// The client's side of interface I: the proxy base keeps the references and the connection, and a
// derived class turns each method into a call.
template <class I> class ProxyOf : public KvComProxyBase, public I {
public:
  explicit ProxyOf(KvComProxyManager *mgr) : KvComProxyBase(mgr, I::iid) {}
  IUnknown *unknown() override { return static_cast<I *>(this); }
  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    if (riid == I::iid) {
      AddRef();
      *out = static_cast<I *>(this);
      return S_OK;
    }
    return proxy_query(riid, out);
  }
  ULONG AddRef() override { return proxy_add_ref(); }
  ULONG Release() override { return proxy_release(); }
};

class ContainerProxy final : public ProxyOf<IConnectionPointContainer> {
public:
  using ProxyOf::ProxyOf;
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override
  {
    if (out)
      *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    KvWireWriter w;
    w.guid(riid);
    return call(this, 4, w, [&](KvWireReader &r, KvWireObjects &o) {
      IUnknown *p = nullptr;
      // The cast below is unchecked and relies on get_object returning the pointer of the
      // interface asked for.
      if (!o.get_object(r, IID_IConnectionPoint, &p))
        return false;
      *out = static_cast<IConnectionPoint *>(p);
      return true;
    });
  }
};

class PointProxy final : public ProxyOf<IConnectionPoint> {
public:
  using ProxyOf::ProxyOf;
  HRESULT GetConnectionInterface(IID *iid_out) override
  {
    if (!iid_out)
      return E_POINTER;
    return call(this, 3, KvWireWriter(), [&](KvWireReader &r, KvWireObjects &) {
      *iid_out = r.guid();
      return r.ok();
    });
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    return call(this, 4, KvWireWriter(), [&](KvWireReader &r, KvWireObjects &o) {
      IUnknown *c = nullptr;
      if (!o.get_object(r, IID_IConnectionPointContainer, &c))
        return false;
      *out = static_cast<IConnectionPointContainer *>(c);
      return true;
    });
  }
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override
  {
    if (!cookie)
      return E_POINTER;
    *cookie = 0;
    // Refused here, without a call to the other process.
    if (!sink)
      return E_POINTER;
    KvWireWriter w;
    KvComWireObjects objs(connection());
    if (!objs.put_object(w, sink, IID_IUnknown))
      return E_OUTOFMEMORY;
    HRESULT hr = call(this, 5, w, [&](KvWireReader &r, KvWireObjects &) {
      *cookie = r.u32();
      return r.ok();
    });
    // The cookie is stored before the reader is checked, so a reply cut short could leave a bad
    // value; 0 names no connection.
    if (hr == RPC_E_SERVERFAULT)
      *cookie = 0;
    return hr;
  }
  HRESULT Unadvise(DWORD cookie) override
  {
    KvWireWriter w;
    w.u32(cookie);
    // The stub writes no out values for Unadvise, so there is nothing to read or refuse.
    return call(this, 6, w, [](KvWireReader &, KvWireObjects &) { return true; });
  }
  HRESULT EnumConnections(IEnumConnections **out) override
  {
    if (out)
      *out = nullptr;
    return E_NOTIMPL;
  }
};

KvComProxyBase *make_container_proxy(KvComProxyManager *mgr)
{
  return new ContainerProxy(mgr);
}
KvComProxyBase *make_point_proxy(KvComProxyManager *mgr)
{
  return new PointProxy(mgr);
}

} // namespace

// These four functions are the only way to the stubs and proxies above, which are local to this
// unit.
KvComStubFn kvcom_container_stub()
{
  return container_stub;
}
KvComStubFn kvcom_point_stub()
{
  return point_stub;
}
KvComProxyFn kvcom_container_proxy()
{
  return make_container_proxy;
}
KvComProxyFn kvcom_point_proxy()
{
  return make_point_proxy;
}
