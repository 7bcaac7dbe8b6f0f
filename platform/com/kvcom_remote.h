// kvcom_remote.h: objects across a connection: the proxy base every proxy derives from, the object
// hook that writes and reads object references in values, and the tables of stubs and proxies by
// interface (filled by the code comgen writes, and by hand for the few built-in interfaces).
#pragma once

#include "kvcom_conn.h"
#include "kvcom_object.h"

#include <atomic>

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

// A stub decodes a call's arguments for slot `slot` of its interface, calls obj (already the
// interface's pointer) and writes the out values; it gives the method's HRESULT, or
// RPC_E_INVALID_METHOD for a slot it does not know. A decoding failure sets in.fail().
using KvComStubFn = HRESULT (*)(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out,
                                KvWireObjects &objs);
void kvcom_register_stub(REFIID iid, KvComStubFn fn);

class KvComProxyBase;
// A proxy factory makes the proxy of interface iid over the remote object `id` (it owns one of the
// peer's references on it).
using KvComProxyFn = KvComProxyBase *(*)(std::shared_ptr<KvComConnection> conn, uint64_t id);
void kvcom_register_proxy(REFIID iid, KvComProxyFn fn);

// The proxy of one remote reference. Its final Release gives the reference back (one-way); when the
// connection is gone every call answers RPC_E_DISCONNECTED at once.
class KvComProxyBase {
public:
  KvComProxyBase(std::shared_ptr<KvComConnection> conn, uint64_t id, const IID &iid)
      : conn_(std::move(conn)), id_(id), iid_(iid)
  {
  }
  virtual ~KvComProxyBase();
  virtual IUnknown *unknown() = 0; // this proxy as its interface's IUnknown
  ULONG proxy_add_ref() { return ++refs_; }
  ULONG proxy_release();
  // QueryInterface through the remote object (its IUnknown, slot 0).
  HRESULT proxy_query(REFIID riid, void **out);
  // Sends slot's arguments (already written) and gives the reply's out values to read: the
  // method's HRESULT, RPC_E_* for a failed call. The reply's error information becomes the thread's
  // error object.
  HRESULT proxy_call(uint16_t slot, const KvWireWriter &args, std::vector<uint8_t> *reply, size_t *out_at);
  const std::shared_ptr<KvComConnection> &connection() const { return conn_; }
  uint64_t object_id() const { return id_; }
  const IID &proxy_iid() const { return iid_; }

private:
  std::shared_ptr<KvComConnection> conn_;
  uint64_t id_;
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// The object hook of one connection: exports local objects, makes proxies for remote ones, and
// recognises a proxy of this connection handed back (its own object).
class KvComWireObjects : public KvWireObjects {
public:
  explicit KvComWireObjects(std::shared_ptr<KvComConnection> conn) : conn_(std::move(conn)) {}
  bool put_object(KvWireWriter &w, IUnknown *obj, REFIID iid) override;
  bool get_object(KvWireReader &r, REFIID iid, IUnknown **out) override;

private:
  bool get_value(KvWireReader &r, REFIID iid, IUnknown **out);
  std::shared_ptr<KvComConnection> conn_;
};

// Turns a received reference (form 1) into a proxy object for iid (owning that reference).
IUnknown *kvcom_make_proxy(std::shared_ptr<KvComConnection> conn, uint64_t id, REFIID iid);

// The built-in IDispatch proxy and stub (kvcom_dispatch_ps.cpp), in the tables from the start.
KvComStubFn kvcom_dispatch_stub();
KvComProxyFn kvcom_dispatch_proxy();

// Reads the error information at the end of a reply and makes it the thread's error object.
void kvcom_reply_error(KvWireReader &r);

// Serving side of a CALL (after the reader checked the header).
void kvcom_serve_call(KvComConnection &conn, uint32_t call, KvWireReader &in);
// Logs a malformed request and closes the connection.
void kvcom_malformed(KvComConnection &conn, const char *what);
