// kvcom_cp.h: connection points. The interfaces a client uses to advise its sinks on an object
// (IConnectionPointContainer, IConnectionPoint and their enumerators), IExternalConnection, and the
// class library's connection point: a growing table of sinks under a lock of its own whose Advise and
// Unadvise an object may override.
//
// Advise cookies are non-zero 32-bit numbers made of the sink's slot and the slot's generation: a
// cookie names one advised sink while it is advised and, once unadvised, is refused
// (CONNECT_E_NOCONNECTION) until its slot has been used 65536 times more.
//
// A sink that is a proxy of another process is watched: when that process's connection drops, the
// point unadvises it through its own (possibly overridden) Unadvise on a worker thread, so whatever
// the object keeps for that connection goes with it.
#pragma once

#include "kvcom_object.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

KVCOM_IID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
KVCOM_IID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
KVCOM_IID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
KVCOM_IID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
KVCOM_IID(IID_IExternalConnection, 0x00000019, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

typedef struct tagCONNECTDATA {
  IUnknown *pUnk;
  DWORD dwCookie;
} CONNECTDATA;

struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
  static constexpr const IID &iid = IID_IEnumConnections;
  virtual HRESULT Next(ULONG count, CONNECTDATA *items, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections **out) = 0;
};

struct IConnectionPoint : IUnknown {
  static constexpr const IID &iid = IID_IConnectionPoint;
  virtual HRESULT GetConnectionInterface(IID *iid_out) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer **out) = 0;
  virtual HRESULT Advise(IUnknown *sink, DWORD *cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections **out) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  static constexpr const IID &iid = IID_IEnumConnectionPoints;
  virtual HRESULT Next(ULONG count, IConnectionPoint **items, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints **out) = 0;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr const IID &iid = IID_IConnectionPointContainer;
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) = 0;
};

// An object that wants to know how many other processes hold it.
inline constexpr DWORD EXTCONN_STRONG = 0x0001;
inline constexpr DWORD EXTCONN_WEAK = 0x0002;
inline constexpr DWORD EXTCONN_CALLABLE = 0x0004;
struct IExternalConnection : IUnknown {
  static constexpr const IID &iid = IID_IExternalConnection;
  virtual DWORD AddConnection(DWORD extconn, DWORD reserved) = 0;
  virtual DWORD ReleaseConnection(DWORD extconn, DWORD reserved, BOOL last_release_closes) = 0;
};

// The table of advised sinks behind a connection point: one inline slot, then 4, then doubling;
// freed slots are used again. Not locked: its point locks it.
class KvComSinkTable {
public:
  static constexpr uint32_t kMaxSlots = 0xFFFF; // the slot part of a cookie
  KvComSinkTable() = default;
  ~KvComSinkTable();
  KvComSinkTable(const KvComSinkTable &) = delete;
  KvComSinkTable &operator=(const KvComSinkTable &) = delete;

  // Takes the caller's reference on sink; 0 when the table cannot grow (or memory ran out).
  DWORD add(IUnknown *sink);
  // The sink of cookie, its reference handed to the caller; null for an unknown or stale cookie.
  IUnknown *remove(DWORD cookie);
  // The sink of cookie (not AddRef'd; valid while the table is locked); null when unknown.
  IUnknown *find(DWORD cookie) const;
  uint32_t capacity() const { return cap_; }
  uint32_t count() const { return live_; }
  // Gives this table one half of the cookies (half 0 or 1: bit 31 of every cookie, the generation
  // counting in the other 15 bits), so that the tables of two points of one object never hand out
  // the same cookie. Set before the first add.
  void set_half(int half) { half_ = half; }
  // Calls f(cookie, sink) for every advised sink, in slot order.
  template <class F> void each(F f) const
  {
    for (uint32_t i = 0; i < cap_; i++)
      if (slots()[i].sink)
        f(cookie_of(i), slots()[i].sink);
  }

private:
  struct Slot {
    IUnknown *sink = nullptr;
    uint16_t gen = 0;
  };
  Slot *slots() { return cap_ <= 1 ? &inline_ : heap_; }
  const Slot *slots() const { return cap_ <= 1 ? &inline_ : heap_; }
  uint16_t gen_of(uint16_t gen) const { return half_ < 0 ? gen : uint16_t((gen & 0x7FFF) | (half_ << 15)); }
  DWORD cookie_of(uint32_t i) const { return (DWORD(gen_of(slots()[i].gen)) << 16) | DWORD(i + 1); }
  bool grow();

  Slot inline_;
  Slot *heap_ = nullptr;
  uint32_t cap_ = 1;
  uint32_t live_ = 0;
  uint32_t free_from_ = 0; // no free slot below this one
  int half_ = -1;          // every cookie (-1), or the half of set_half
};

// The class library's connection point for outgoing interface iid. It lives inside its object
// (a member or owned by it) and counts its references on the object; the object answers
// IConnectionPointContainer and hands it out from FindConnectionPoint. A derived point may
// override Advise and Unadvise (calling these to keep the table); sinks of a dropped connection
// are unadvised through the override. The owner calls close() in its FinalRelease so that no
// unadvise of a dropped connection runs once it is going.
class KvComConnectionPoint : public IConnectionPoint {
public:
  KvComConnectionPoint(IConnectionPointContainer *owner, const IID &iid);
  virtual ~KvComConnectionPoint();
  KvComConnectionPoint(const KvComConnectionPoint &) = delete;
  KvComConnectionPoint &operator=(const KvComConnectionPoint &) = delete;

  HRESULT QueryInterface(REFIID riid, void **out) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID *iid_out) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer **out) override;
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections **out) override;

  // Helpers to reach and call the sinks: the sink of one connection (AddRef'd, asked for iid;
  // CONNECT_E_NOCONNECTION for an unknown cookie), and a snapshot of all of them to fire at
  // without holding the point's lock (each AddRef'd; the caller releases them).
  HRESULT sink(DWORD cookie, REFIID riid, void **out);
  template <class I> HRESULT sink(DWORD cookie, I **out) { return sink(cookie, I::iid, reinterpret_cast<void **>(out)); }
  std::vector<std::pair<DWORD, IUnknown *>> sinks();
  const IID &connection_iid() const { return iid_; }
  // A container whose only point this is answers with these: an enumerator over this point, and
  // this point (AddRef'd) for its connection interface, CONNECT_E_NOCONNECTION for any other.
  HRESULT enum_as_only(IEnumConnectionPoints **out);
  HRESULT find_as_only(REFIID riid, IConnectionPoint **out);
  // The cookie half of this point (KvComSinkTable::set_half); before the first Advise.
  void set_cookie_half(int half);
  uint32_t count();
  uint32_t capacity();
  // Stops watching the connections of remote sinks and waits for an unadvise of a dropped
  // connection that is running; sinks stay advised (they go with the point).
  void close();

private:
  struct Watch;
  IConnectionPointContainer *owner_;
  IID iid_;
  std::recursive_mutex mu_;
  KvComSinkTable table_;
  std::shared_ptr<Watch> watch_;
};

// An IEnumConnectionPoints over a copy of a list of points (each AddRef'd by the enumerator).
HRESULT kvcom_enum_points_create(IConnectionPoint *const *points, ULONG count, IEnumConnectionPoints **out);
// An IEnumConnections over a copy of a list of connections (their sinks AddRef'd).
HRESULT kvcom_enum_connections_create(const CONNECTDATA *items, ULONG count, IEnumConnections **out);
