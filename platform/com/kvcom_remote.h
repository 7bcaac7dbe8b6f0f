// kvcom_remote.h: objects across a connection: the proxy base every proxy derives from, the object
// hook that writes and reads object references in values, and the tables of stubs and proxies by
// interface (filled by the code comgen writes, and by hand for the few built-in interfaces).
#pragma once

#include "kvcom_conn.h"
#include "kvcom_object.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

// An object that travels by value (a disconnected record set): the sender writes its class and its
// serialised form, and the receiver makes an object of that class in its own process (CLSCTX_INPROC)
// and loads it, so the copy is a plain local object there. LoadValue checks the bytes (they come from
// another process); a failure makes the frame malformed.
KVCOM_IID(IID_IKvComValue, 0x5e0b1a20, 0x7c4d, 0x4e21, 0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0x20);
struct IKvComValue : IUnknown {
  static constexpr const IID &iid = IID_IKvComValue;
  virtual HRESULT GetValueClass(CLSID *clsid) = 0;
  virtual HRESULT SaveValue(std::vector<uint8_t> *bytes) = 0;
  virtual HRESULT LoadValue(const uint8_t *bytes, size_t size) = 0;
};
inline constexpr uint32_t KVCOM_MAX_VALUE = 8u << 20; // bytes of one serialised object

// The callee's pointer for an array the caller passed: an empty one still arrives as a pointer,
// since the caller passed one, and a callee may tell "none" (null) from "no elements".
template <class T> T *kvcom_present(std::vector<T> &v)
{
  if (v.empty())
    v.reserve(1);
  return v.data();
}

// A stub decodes a call's arguments for slot `slot` of its interface, calls obj (already the
// interface's pointer) and writes the out values; it gives the method's HRESULT, or
// RPC_E_INVALID_METHOD for a slot it does not know. A decoding failure sets in.fail().
using KvComStubFn = HRESULT (*)(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out,
                                KvWireObjects &objs);
void kvcom_register_stub(REFIID iid, KvComStubFn fn);

class KvComProxyBase;
class KvComProxyManager;
// A proxy factory makes the proxy of interface iid for the remote object that mgr stands for.
using KvComProxyFn = KvComProxyBase *(*)(KvComProxyManager *mgr);
void kvcom_register_proxy(REFIID iid, KvComProxyFn fn);

// The one local stand-in of a remote object on a connection, whatever number of references to it
// arrived: its identity (QueryInterface for IUnknown always gives it), the references this process
// holds on the remote object, and its interface proxies, made on first use. AddRef and Release of
// every interface proxy count here; the last Release gives the remote references back (one-way)
// and frees the proxies. When the connection is gone every call answers RPC_E_DISCONNECTED at once.
class KvComProxyManager final : public IUnknown {
public:
  // A reference to remote object `id` arrived (it gives this process one more reference on it):
  // the proxy of that object on the connection, with one local reference for the caller.
  static KvComProxyManager *received(const std::shared_ptr<KvComConnection> &conn, uint64_t id);
  HRESULT QueryInterface(REFIID riid, void **out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // The interface proxy of iid (made when first asked, with no remote call), AddRef'd; null when
  // this process has no proxy for iid.
  IUnknown *interface_proxy(REFIID iid);
  const std::shared_ptr<KvComConnection> &connection() const { return conn_; }
  uint64_t object_id() const { return id_; }
  // Remote references held (for tests).
  uint32_t remote_refs() const;

private:
  KvComProxyManager(std::shared_ptr<KvComConnection> conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  ~KvComProxyManager();
  std::shared_ptr<KvComConnection> conn_;
  uint64_t id_;
  ULONG refs_ = 1;        // local references, under the connection's proxy table lock
  uint32_t remote_ = 1;   // references on the remote object, the same lock
  std::mutex mu_;         // the interface proxies
  std::map<IID, KvComProxyBase *> ifaces_;
};

// The proxy of one interface of a remote object; its references are its manager's.
class KvComProxyBase {
public:
  KvComProxyBase(KvComProxyManager *mgr, const IID &iid) : mgr_(mgr), iid_(iid) {}
  virtual ~KvComProxyBase();
  virtual IUnknown *unknown() = 0; // this proxy as its interface's IUnknown
  ULONG proxy_add_ref() { return mgr_->AddRef(); }
  ULONG proxy_release() { return mgr_->Release(); }
  // QueryInterface of the object: IUnknown is the manager, other interfaces ask the remote object
  // (its IUnknown, slot 0) unless this process already has their proxy.
  HRESULT proxy_query(REFIID riid, void **out) { return mgr_->QueryInterface(riid, out); }
  // Sends slot's arguments (already written) and gives the reply's out values to read: the
  // method's HRESULT, RPC_E_* for a failed call. The reply's error information becomes the thread's
  // error object.
  HRESULT proxy_call(uint16_t slot, const KvWireWriter &args, std::vector<uint8_t> *reply, size_t *out_at);
  const std::shared_ptr<KvComConnection> &connection() const { return mgr_->connection(); }
  uint64_t object_id() const { return mgr_->object_id(); }
  const IID &proxy_iid() const { return iid_; }
  KvComProxyManager *manager() const { return mgr_; }

private:
  KvComProxyManager *mgr_;
  IID iid_;
};

// The manager behind a proxy pointer (an interface proxy or a manager itself); null for others.
KvComProxyManager *kvcom_proxy_manager_of(IUnknown *obj);

// IDispatch's four methods over a proxy, for the built-in IDispatch proxy and the proxies of dual
// interfaces (sent with the proxy's own IID, slots 3 to 6).
HRESULT kvcom_proxy_type_info_count(KvComProxyBase *p, UINT *count);
HRESULT kvcom_proxy_type_info(KvComProxyBase *p, UINT index, LCID lcid, ITypeInfo **out);
HRESULT kvcom_proxy_ids_of_names(KvComProxyBase *p, REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *ids);
HRESULT kvcom_proxy_invoke(KvComProxyBase *p, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params,
                           VARIANT *result, EXCEPINFO *excep, UINT *arg_err);

// The object hook of one connection: exports local objects, makes proxies for remote ones, and
// recognises a proxy of this connection handed back (its own object).
class KvComWireObjects : public KvWireObjects {
public:
  explicit KvComWireObjects(std::shared_ptr<KvComConnection> conn) : conn_(std::move(conn)) {}
  bool put_object(KvWireWriter &w, IUnknown *obj, REFIID iid) override;
  bool get_object(KvWireReader &r, REFIID iid, IUnknown **out) override;
  // The values written are not sent after all (a failed call): the references they gave the
  // peer are taken back.
  void take_back();

private:
  std::vector<uint64_t> exported_;
  bool get_value(KvWireReader &r, REFIID iid, IUnknown **out);
  std::shared_ptr<KvComConnection> conn_;
};


// The built-in IDispatch proxy and stub (kvcom_dispatch_ps.cpp), in the tables from the start.
KvComStubFn kvcom_dispatch_stub();
KvComProxyFn kvcom_dispatch_proxy();
// Those of IConnectionPointContainer and IConnectionPoint (kvcom_cp_ps.cpp).
KvComStubFn kvcom_container_stub();
KvComStubFn kvcom_point_stub();
KvComProxyFn kvcom_container_proxy();
KvComProxyFn kvcom_point_proxy();

// Reads the error information at the end of a reply and makes it the thread's error object.
void kvcom_reply_error(KvWireReader &r);

// Serving side of a CALL (after the reader checked the header).
void kvcom_serve_call(KvComConnection &conn, uint32_t call, KvWireReader &in);
// Logs a malformed request and closes the connection.
void kvcom_malformed(KvComConnection &conn, const char *what);
