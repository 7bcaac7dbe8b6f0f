// kvcom_remote.cpp: proxies, object references in values, and the serving of calls through stubs.

#include "kvcom_remote.h"

#include "kvcom_apartment.h"
#include "kvcom_cp.h"

#include "kvcom_bstr.h"
#include "kvcom_class.h"
#include "kvcom_error.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

// The tables are never destroyed: a process that returns from main still has its connections'
// readers handing incoming calls to the pool's detached workers while the static destructors run,
// and each of those calls looks its stub up here.
std::mutex g_tables_mu;
std::map<IID, KvComStubFn> &stubs()
{
  static auto *m = new std::map<IID, KvComStubFn>;
  return *m;
}
std::map<IID, KvComProxyFn> &proxies()
{
  static auto *m = new std::map<IID, KvComProxyFn>;
  return *m;
}

// The built-in interfaces' proxies and stubs are there before any table is read (called with
// the tables' lock held).
void builtin_once()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  stubs()[IID_IDispatch] = kvcom_dispatch_stub();
  proxies()[IID_IDispatch] = kvcom_dispatch_proxy();
  stubs()[IID_IConnectionPointContainer] = kvcom_container_stub();
  stubs()[IID_IConnectionPoint] = kvcom_point_stub();
  proxies()[IID_IConnectionPointContainer] = kvcom_container_proxy();
  proxies()[IID_IConnectionPoint] = kvcom_point_proxy();
}

KvComStubFn find_stub(REFIID iid)
{
  std::lock_guard<std::mutex> lock(g_tables_mu);
  builtin_once();
  auto it = stubs().find(iid);
  return it == stubs().end() ? nullptr : it->second;
}

// Writes an error object's fields, when the thread has one.
KvWireError take_error_info()
{
  KvWireError e;
  IErrorInfo *info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info)
    return e;
  e.present = true;
  BSTR s = nullptr;
  info->GetGUID(&e.guid);
  if (SUCCEEDED(info->GetSource(&s)) && s)
    e.source.assign(s, SysStringLen(s));
  SysFreeString(s);
  s = nullptr;
  if (SUCCEEDED(info->GetDescription(&s)) && s)
    e.description.assign(s, SysStringLen(s));
  SysFreeString(s);
  s = nullptr;
  if (SUCCEEDED(info->GetHelpFile(&s)) && s)
    e.help_file.assign(s, SysStringLen(s));
  SysFreeString(s);
  DWORD ctx = 0;
  info->GetHelpContext(&ctx);
  e.help_context = ctx;
  info->Release();
  return e;
}

void set_error_info(const KvWireError &e)
{
  if (!e.present) {
    SetErrorInfo(0, nullptr);
    return;
  }
  ICreateErrorInfo *c = nullptr;
  if (FAILED(CreateErrorInfo(&c)))
    return;
  std::u16string src = e.source, desc = e.description, help = e.help_file;
  c->SetGUID(e.guid);
  c->SetSource(src.data());
  c->SetDescription(desc.data());
  c->SetHelpFile(help.data());
  c->SetHelpContext(e.help_context);
  IErrorInfo *info = nullptr;
  if (SUCCEEDED(c->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&info)))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  c->Release();
}

} // namespace

void kvcom_register_stub(REFIID iid, KvComStubFn fn)
{
  std::lock_guard<std::mutex> lock(g_tables_mu);
  builtin_once();
  stubs()[iid] = fn;
}

void kvcom_register_proxy(REFIID iid, KvComProxyFn fn)
{
  std::lock_guard<std::mutex> lock(g_tables_mu);
  builtin_once();
  proxies()[iid] = fn;
}

KvComProxyFn find_proxy(REFIID iid)
{
  std::lock_guard<std::mutex> lock(g_tables_mu);
  builtin_once();
  auto it = proxies().find(iid);
  return it == proxies().end() ? nullptr : it->second;
}

KvComProxyManager *KvComProxyManager::received(const std::shared_ptr<KvComConnection> &conn, uint64_t id)
{
  std::lock_guard<std::mutex> lock(conn->proxy_mutex());
  auto &table = conn->proxy_table();
  auto it = table.find(id);
  if (it != table.end()) {
    KvComProxyManager *m = it->second;
    m->refs_++;
    // Many references to one object add up; past a bound all but one go back at once.
    if (++m->remote_ >= (1u << 20)) {
      conn->release_remote(id, m->remote_ - 1);
      m->remote_ = 1;
    }
    return m;
  }
  KvComProxyManager *m = new KvComProxyManager(conn, id);
  table[id] = m;
  return m;
}

KvComProxyManager::~KvComProxyManager()
{
  for (auto &[iid, p] : ifaces_)
    delete p;
}

ULONG KvComProxyManager::AddRef()
{
  std::lock_guard<std::mutex> lock(conn_->proxy_mutex());
  return ++refs_;
}

ULONG KvComProxyManager::Release()
{
  uint32_t remote;
  {
    std::lock_guard<std::mutex> lock(conn_->proxy_mutex());
    if (--refs_ != 0)
      return refs_;
    // Gone from the table under the lock: a reference arriving now makes a new proxy.
    conn_->proxy_table().erase(id_);
    remote = remote_;
  }
  conn_->release_remote(id_, remote);
  delete this; // may end the connection, after its releases were sent
  return 0;
}

uint32_t KvComProxyManager::remote_refs() const
{
  std::lock_guard<std::mutex> lock(conn_->proxy_mutex());
  return remote_;
}

IUnknown *KvComProxyManager::interface_proxy(REFIID iid)
{
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ifaces_.find(iid);
  KvComProxyBase *p = it == ifaces_.end() ? nullptr : it->second;
  if (!p) {
    KvComProxyFn fn = find_proxy(iid);
    if (!fn)
      return nullptr;
    p = fn(this);
    ifaces_[iid] = p;
  }
  AddRef();
  return p->unknown();
}

HRESULT KvComProxyManager::QueryInterface(REFIID riid, void **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown) {
    AddRef();
    *out = static_cast<IUnknown *>(this);
    return S_OK;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ifaces_.find(riid);
    if (it != ifaces_.end()) {
      AddRef();
      *out = it->second->unknown();
      return S_OK;
    }
  }
  // An interface this process cannot call is not asked for.
  if (!find_proxy(riid))
    return E_NOINTERFACE;
  // QueryInterface is slot 0 of IUnknown: sent with that IID.
  KvWireWriter w;
  w.u64(id_);
  w.guid(IID_IUnknown);
  w.u16(0);
  w.guid(riid);
  std::vector<uint8_t> reply;
  HRESULT hr = conn_->request(KVWIRE_CALL, w.data(), &reply);
  if (FAILED(hr))
    return hr;
  KvWireReader r(reply.data(), reply.size());
  hr = r.i32();
  if (!r.ok())
    return RPC_E_SERVERFAULT;
  if (FAILED(hr))
    return hr;
  KvComWireObjects objs(conn_);
  IUnknown *obj = nullptr;
  if (!objs.get_object(r, riid, &obj))
    return RPC_E_SERVERFAULT;
  *out = obj;
  return obj ? S_OK : E_NOINTERFACE;
}

KvComProxyManager *kvcom_proxy_manager_of(IUnknown *obj)
{
  if (!obj)
    return nullptr;
  if (KvComProxyManager *m = dynamic_cast<KvComProxyManager *>(obj))
    return m;
  if (KvComProxyBase *p = dynamic_cast<KvComProxyBase *>(obj))
    return p->manager();
  return nullptr;
}

KvComProxyBase::~KvComProxyBase() = default;

HRESULT KvComProxyBase::proxy_call(uint16_t slot, const KvWireWriter &args, std::vector<uint8_t> *reply, size_t *out_at)
{
  KvWireWriter w;
  w.u64(object_id());
  w.guid(iid_);
  w.u16(slot);
  w.bytes(args.data().data(), args.data().size());
  HRESULT hr = connection()->request(KVWIRE_CALL, w.data(), reply);
  if (FAILED(hr))
    return hr;
  KvWireReader r(reply->data(), reply->size());
  hr = r.i32();
  if (!r.ok())
    return RPC_E_SERVERFAULT;
  *out_at = 4;
  return hr;
}

bool KvComWireObjects::put_object(KvWireWriter &w, IUnknown *obj, REFIID iid)
{
  if (!obj) {
    w.u8(0);
    return true;
  }
  // An object that travels by value goes as its class and bytes.
  IKvComValue *value = nullptr;
  if (SUCCEEDED(obj->QueryInterface(IID_IKvComValue, reinterpret_cast<void **>(&value)))) {
    CLSID clsid{};
    std::vector<uint8_t> bytes;
    bool ok = SUCCEEDED(value->GetValueClass(&clsid)) && SUCCEEDED(value->SaveValue(&bytes)) &&
              bytes.size() <= KVCOM_MAX_VALUE;
    value->Release();
    if (!ok)
      return false;
    w.u8(3);
    w.guid(clsid);
    w.u32(uint32_t(bytes.size()));
    w.bytes(bytes.data(), bytes.size());
    return true;
  }
  // A proxy of this connection goes back as the peer's own object.
  if (KvComProxyManager *m = kvcom_proxy_manager_of(obj); m && m->connection() == conn_) {
    w.u8(2);
    w.u64(m->object_id());
    w.guid(iid);
    return true;
  }
  uint64_t id = conn_->export_object(obj);
  exported_.push_back(id);
  w.u8(1);
  w.u64(id);
  w.guid(iid);
  return true;
}

void KvComWireObjects::take_back()
{
  for (uint64_t id : exported_)
    conn_->unexport(id);
  exported_.clear();
}

bool KvComWireObjects::get_value(KvWireReader &r, REFIID iid, IUnknown **out)
{
  CLSID clsid = r.guid();
  uint32_t n;
  if (!r.count(&n, 1) || n > KVCOM_MAX_VALUE)
    return r.fail(), false;
  std::vector<uint8_t> bytes(n);
  if (!r.bytes(bytes.data(), n))
    return false;
  // Only a class of this process rebuilds it: a value never starts a server.
  IKvComValue *value = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvComValue, reinterpret_cast<void **>(&value))))
    return r.fail(), false;
  HRESULT hr = value->LoadValue(bytes.data(), bytes.size());
  if (SUCCEEDED(hr))
    hr = value->QueryInterface(iid, reinterpret_cast<void **>(out));
  value->Release();
  if (FAILED(hr))
    return r.fail(), false;
  return true;
}

bool KvComWireObjects::get_object(KvWireReader &r, REFIID iid, IUnknown **out)
{
  *out = nullptr;
  uint8_t form = r.u8();
  if (!r.ok())
    return false;
  if (form == 0)
    return true;
  if (form == 3)
    return get_value(r, iid, out);
  if (form != 1 && form != 2)
    return r.fail(), false;
  uint64_t id = r.u64();
  GUID sent = r.guid();
  if (!r.ok() || id == 0)
    return r.fail(), false;
  if (form == 1) {
    // The reference is ours now, held by the object's one proxy on this connection. The sender
    // named the interface: its proxy needs no remote call; another is asked of the object.
    KvComProxyManager *m = KvComProxyManager::received(conn_, id);
    HRESULT hr = S_OK;
    if (iid == IID_IUnknown) {
      m->AddRef();
      *out = m;
    } else if (sent == iid) {
      *out = m->interface_proxy(iid);
      hr = *out ? S_OK : E_NOINTERFACE;
    } else {
      IUnknown *p = m->interface_proxy(sent);
      if (p)
        p->Release();
      hr = m->QueryInterface(iid, reinterpret_cast<void **>(out));
    }
    m->Release();
    // An interface this process has no proxy for arrives as null (the reference goes back).
    if (hr == E_NOINTERFACE) {
      *out = nullptr;
      return true;
    }
    return SUCCEEDED(hr) || (r.fail(), false);
  }
  std::shared_ptr<KvComApartment> home;
  IUnknown *own = conn_->find_export(id, &home);
  if (!own)
    return r.fail(), false;
  // Our own object: itself when this thread is in its apartment, else a proxy that calls it there.
  HRESULT hr = home == kvcom_apartment() ? own->QueryInterface(iid, reinterpret_cast<void **>(out))
                                         : kvcom_apartment_proxy(own, home, iid, reinterpret_cast<void **>(out));
  own->Release();
  if (FAILED(hr))
    return r.fail(), false;
  return true;
}

void kvcom_malformed(KvComConnection &conn, const char *what)
{
  std::fprintf(stderr, "kvcom: malformed %s from pid %d, connection closed\n", what, int(conn.peer().pid));
  conn.close();
}

void kvcom_serve_call(KvComConnection &conn, uint32_t call, KvWireReader &in)
{
  uint64_t id = in.u64();
  GUID iid = in.guid();
  uint16_t slot = in.u16();
  if (!in.ok())
    return kvcom_malformed(conn, "call");
  KvWireWriter out;
  IUnknown *obj = conn.find_export(id);
  if (!obj) {
    out.i32(RPC_E_DISCONNECTED);
    kvwire_put_error(out, KvWireError());
    return conn.reply(call, out.data());
  }
  KvComWireObjects objs(conn.shared_from_this());
  if (iid == IID_IUnknown) {
    if (slot != 0) {
      // AddRef and Release are never sent: answered as a slot the interface does not have.
      obj->Release();
      out.i32(RPC_E_INVALID_METHOD);
      kvwire_put_error(out, KvWireError());
      return conn.reply(call, out.data());
    }
    GUID want = in.guid();
    if (!in.at_end()) {
      obj->Release();
      return kvcom_malformed(conn, "QueryInterface");
    }
    IUnknown *q = nullptr;
    HRESULT hr = obj->QueryInterface(want, reinterpret_cast<void **>(&q));
    obj->Release();
    out.i32(hr);
    if (SUCCEEDED(hr)) {
      objs.put_object(out, q, want);
      q->Release();
    }
    kvwire_put_error(out, KvWireError());
    return conn.reply(call, out.data());
  }
  KvComStubFn stub = find_stub(iid);
  IUnknown *itf = nullptr;
  HRESULT hr = stub ? obj->QueryInterface(iid, reinterpret_cast<void **>(&itf)) : E_NOINTERFACE;
  obj->Release();
  if (FAILED(hr)) {
    out.i32(hr);
    kvwire_put_error(out, KvWireError());
    return conn.reply(call, out.data());
  }
  SetErrorInfo(0, nullptr);
  KvWireWriter values;
  hr = stub(itf, slot, in, values, objs);
  itf->Release();
  // Out values of a failed call are not sent: references they gave go back.
  if (FAILED(hr))
    objs.take_back();
  // A slot the stub does not know is answered and the connection kept; arguments it could not
  // decode (or left over) end the connection.
  if (!in.ok() || (hr != RPC_E_INVALID_METHOD && !in.at_end()))
    return kvcom_malformed(conn, "call arguments");
  out.i32(hr);
  if (SUCCEEDED(hr))
    out.bytes(values.data().data(), values.data().size());
  kvwire_put_error(out, FAILED(hr) ? take_error_info() : KvWireError());
  conn.reply(call, out.data());
}

// Reads the error information at the end of a reply (the proxy's out values read before it).
void kvcom_reply_error(KvWireReader &r)
{
  KvWireError e;
  if (kvwire_get_error(r, &e))
    set_error_info(e);
}
