// kvcom_conn.h: one connection between two COM processes over a Unix-domain socket (PROTOCOL.md).
//
// Each connection has a reader thread; requests it receives run on the worker pool, or on the thread
// of the single-threaded apartment the called object lives in (kvcom_apartment.h), so a call made
// while serving an incoming call (a sink calling back) is read and answered meanwhile. Requests sent
// wait for their reply at most KVCOM_CALL_TIMEOUT ms (RPC_E_TIMEOUT) and answer RPC_E_DISCONNECTED as
// soon as the connection is gone. Objects exported over it live while the peer holds references; when
// the connection ends every reference the peer held is released.
#pragma once

#include "kvcom_iface.h"
#include "kvcom_wire.h"

class KvComApartment;

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Who is on the other end, from the socket (SO_PEERCRED, SO_PEERGROUPS).
struct KvComPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
bool kvcom_peer_of(int fd, KvComPeer *out);

// The peer whose call the calling thread is serving (null outside an incoming call); an object
// reads it to decide whom it serves.
const KvComPeer *kvcom_call_peer();

// The call time-out: KVCOM_CALL_TIMEOUT (ms) when set to a positive number, else 30000.
int kvcom_call_timeout_ms();

class KvComConnection : public std::enable_shared_from_this<KvComConnection> {
public:
  // Serves requests of the peer (class activation needs a server: the listening side passes true).
  KvComConnection(int fd, const KvComPeer &peer, bool server);
  ~KvComConnection();
  KvComConnection(const KvComConnection &) = delete;
  KvComConnection &operator=(const KvComConnection &) = delete;

  // Starts the reader thread (after the handshake, which the caller does on the bare socket).
  void start();
  // Closes the socket: pending requests answer RPC_E_DISCONNECTED, the peer's references go.
  void close();
  bool closed() const;
  const KvComPeer &peer() const { return peer_; }

  // Sends a request and waits for its reply body (HRESULT first). RPC_E_DISCONNECTED, RPC_E_TIMEOUT.
  // A thread of a single-threaded apartment runs the calls made to its apartment while it waits.
  HRESULT request(uint8_t kind, const std::vector<uint8_t> &body, std::vector<uint8_t> *reply);
  // A one-way frame; false when it could not be sent.
  bool send_oneway(uint8_t kind, const std::vector<uint8_t> &body);

  // Exports obj (one reference for the peer) and gives its object id: one id per object (by its
  // IUnknown identity), so that the peer has one proxy of it.
  // The object lives in the apartment of the exporting thread (or in `home`): the peer's calls on
  // it, and the releases of its references, run there.
  uint64_t export_object(IUnknown *obj);
  uint64_t export_object(IUnknown *obj, const std::shared_ptr<KvComApartment> &home);
  // Takes back one reference given to the peer in values that were never sent.
  void unexport(uint64_t id);
  // Gives the peer's references back: one-way, those given meanwhile sent together in one frame.
  void release_remote(uint64_t id, uint32_t refs);
  // Objects the peer holds (for tests and the server's own accounting).
  size_t exported_count() const;
  // The exported object `id`, AddRef'd (null when the peer holds no such object), and its apartment.
  IUnknown *find_export(uint64_t id, std::shared_ptr<KvComApartment> *home = nullptr);
  // Runs f on a worker once the connection has ended (soon, when it already has); the id cancels
  // it. Connection points watch the connections of their remote sinks this way.
  uint64_t on_close(std::function<void()> f);
  void cancel_on_close(uint64_t id);
  // Answers request `call`.
  void reply(uint32_t call, const std::vector<uint8_t> &body);

  // The proxies of the peer's objects that this process holds, one per object id (kept by
  // kvcom_remote.cpp under this lock).
  std::mutex &proxy_mutex() { return proxy_mu_; }
  std::map<uint64_t, class KvComProxyManager *> &proxy_table() { return proxy_table_; }

private:
  bool send_frame(const std::vector<uint8_t> &frame);
  void reader();
  void dispatch(uint8_t kind, uint32_t call, std::vector<uint8_t> body);
  void serve(uint8_t kind, uint32_t call, const std::vector<uint8_t> &body);
  void fail_all();
  // The peer's requests on the worker pool within its client's share (kvcom_pool_run_for): a peer
  // that holds its calls (a sink it never answers), over however many connections, cannot take
  // every worker from the other clients.
  void run_on_pool(std::function<void()> job);

  int fd_;
  KvComPeer peer_;
  bool server_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::mutex write_mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint32_t next_call_ = 1;
  struct Pending {
    bool done = false;
    std::vector<uint8_t> body;
    std::shared_ptr<KvComApartment> waiter; // the waiting thread's apartment, woken at the reply
  };
  std::map<uint32_t, Pending *> pending_;
  struct Export {
    IUnknown *obj;
    uint32_t refs;
    struct IExternalConnection *ext; // the object's, told when the peer first holds it and lets go
    std::shared_ptr<KvComApartment> home; // null: the multithreaded apartment
  };
  static void let_go(const Export &e);
  // Gives back `refs` references of e (and, when `last`, its external connection) where it lives.
  static void drop_in_home(const Export &e, uint32_t refs, bool last, bool on_pool);
  std::shared_ptr<KvComApartment> home_of_call(uint8_t kind, const std::vector<uint8_t> &body);
  std::map<uint64_t, std::function<void()>> closers_;
  uint64_t next_closer_ = 1;
  std::map<uint64_t, Export> exports_;
  std::map<IUnknown *, uint64_t> export_ids_; // exported identities
  std::mutex proxy_mu_;
  std::map<uint64_t, class KvComProxyManager *> proxy_table_;
  uint64_t next_object_ = 1;
  // Releases not sent yet: gathered while a flush waits for a worker, then sent as one frame.
  std::map<uint64_t, uint32_t> releases_;
  bool flush_queued_ = false;
  void flush_releases();
};

// Serving an ACTIVATE: the server side looks the class up in the process's class table.
HRESULT kvcom_local_create(REFCLSID clsid, REFIID iid, IUnknown **out);
// Whether this process publishes clsid for other processes (the answer to a CLASS frame).
bool kvcom_local_serves(REFCLSID clsid);
// The apartment of the thread that registered clsid's class object (null: multithreaded).
std::shared_ptr<KvComApartment> kvcom_local_class_home(REFCLSID clsid);
