// kvcom_cp.cpp: the class library's connection point: the sink table with slot-and-generation
// cookies, Advise and Unadvise, the watch on the connections of remote sinks, and the enumerators.
#include "kvcom_cp.h"

#include "kvcom_apartment.h"
#include "kvcom_remote.h"

#include <map>
#include <new>

// ---- the sink table ----

KvComSinkTable::~KvComSinkTable()
{
  // The walk covers the whole capacity rather than the live count, because removals leave gaps
  // between occupied slots.
  for (uint32_t i = 0; i < cap_; i++)
    if (slots()[i].sink)
      slots()[i].sink->Release();
  delete[] heap_;
}

// Capacity goes from 1 to 4 and then doubles up to kMaxSlots. On false the table is unchanged, so
// its sinks and cookies remain usable.
bool KvComSinkTable::grow()
{
  if (cap_ >= kMaxSlots)
    return false;
  uint32_t cap = cap_ == 1 ? 4 : cap_ * 2;
  if (cap > kMaxSlots)
    cap = kMaxSlots;
  Slot *heap = new (std::nothrow) Slot[cap];
  if (!heap)
    return false;
  // The sink pointers move with the references they already hold, so nothing is AddRef'd or
  // released here. slots() must still give the old array during the copy, so heap_ and cap_ change
  // only afterwards.
  for (uint32_t i = 0; i < cap_; i++)
    heap[i] = slots()[i]; // the generations go along: cookies already handed out stay valid
  delete[] heap_;
  heap_ = heap;
  cap_ = cap;
  return true;
}

// Takes over the caller's reference on the sink without an AddRef. On 0 the table is full or could
// not grow, and the reference stays with the caller, which has to release it (see Advise).
DWORD KvComSinkTable::add(IUnknown *sink)
{
  if (live_ == cap_ && !grow())
    return 0;
  Slot *s = slots();
  // No slot below free_from_ is ever free, so the search can start there. With slots 0 to 3 taken
  // free_from_ is 4; removing slot 1 sets it to 1, and the next add fills slot 1 and moves it to
  // 2.
  for (uint32_t i = free_from_; i < cap_; i++)
    if (!s[i].sink) {
      s[i].sink = sink;
      live_++;
      free_from_ = i + 1;
      return cookie_of(i);
    }
  return 0; // not reached: live_ < cap_
}

IUnknown *KvComSinkTable::find(DWORD cookie) const
{
  // The low 16 bits hold the slot index plus one, so that 0 is never a valid cookie; the high 16
  // bits hold the generation. Cookie 0x00050003 means slot index 2, and is accepted only while
  // that slot's generation reads 5.
  uint32_t i = (cookie & 0xFFFF);
  if (i == 0 || i > cap_)
    return nullptr;
  const Slot &s = slots()[i - 1];
  if (!s.sink || gen_of(s.gen) != uint16_t(cookie >> 16))
    return nullptr;
  return s.sink;
}

// Passes the table's reference to the caller instead of releasing it, so that the release, which
// may run foreign code, can happen outside the locks.
IUnknown *KvComSinkTable::remove(DWORD cookie)
{
  if (!find(cookie))
    return nullptr;
  uint32_t i = (cookie & 0xFFFF) - 1;
  Slot &s = slots()[i];
  if (i < free_from_)
    free_from_ = i;
  IUnknown *sink = s.sink;
  s.sink = nullptr;
  s.gen++; // the cookie just freed is stale from now on
  live_--;
  return sink;
}

// ---- the watch on remote sinks' connections ----

// Shared with the jobs that run when a connection drops, so that a point that went meanwhile is
// never reached. Locked before the point's own lock.
struct KvComConnectionPoint::Watch {
  // Recursive because the drop job holds it while calling Unadvise, which locks it again on the
  // same thread.
  std::recursive_mutex mu;
  KvComConnectionPoint *point = nullptr;
  struct Entry {
    std::weak_ptr<KvComConnection> conn;
    uint64_t id;
  };
  std::map<DWORD, Entry> entries;
};

KvComConnectionPoint::KvComConnectionPoint(IConnectionPointContainer *owner, const IID &iid)
    : owner_(owner), iid_(iid), watch_(std::make_shared<Watch>())
{
  watch_->point = this;
}

KvComConnectionPoint::~KvComConnectionPoint()
{
  close();
}

// May run more than once: the destructor calls it again and then finds no entries. Sinks are not
// released here; they stay in the table.
void KvComConnectionPoint::close()
{
  std::map<DWORD, Watch::Entry> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(watch_->mu); // waits for a running unadvise
    watch_->point = nullptr;
    entries.swap(watch_->entries);
  }
  // Cancelled after the watch lock is dropped, on a copy of the entries. A job that has already
  // started can no longer be cancelled, but it finds point null and returns.
  for (auto &[cookie, e] : entries)
    if (auto conn = e.conn.lock())
      conn->cancel_on_close(e.id);
}

HRESULT KvComConnectionPoint::QueryInterface(REFIID riid, void **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint)
    return E_NOINTERFACE;
  *out = static_cast<IConnectionPoint *>(this);
  AddRef();
  return S_OK;
}

HRESULT KvComConnectionPoint::GetConnectionInterface(IID *iid_out)
{
  if (!iid_out)
    return E_POINTER;
  *iid_out = iid_;
  return S_OK;
}

// For a container whose only connection point is this one. The enumerator copies the pointer and
// takes its own reference, so the local variable may go out of scope.
HRESULT KvComConnectionPoint::enum_as_only(IEnumConnectionPoints **out)
{
  IConnectionPoint *p = this;
  return kvcom_enum_points_create(&p, 1, out);
}

HRESULT KvComConnectionPoint::find_as_only(REFIID riid, IConnectionPoint **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (riid != iid_)
    return CONNECT_E_NOCONNECTION;
  AddRef();
  *out = this;
  return S_OK;
}

HRESULT KvComConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer **out)
{
  if (!out)
    return E_POINTER;
  *out = owner_;
  owner_->AddRef();
  return S_OK;
}

HRESULT KvComConnectionPoint::Advise(IUnknown *sink, DWORD *cookie)
{
  if (!cookie)
    return E_POINTER;
  *cookie = 0;
  if (!sink)
    return E_POINTER;
  // Asked before any lock is taken: a remote sink's QueryInterface is a call to its process.
  IUnknown *s = nullptr;
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void **>(&s))) || !s)
    return CONNECT_E_CANNOTCONNECT;
  KvComProxyManager *mgr = kvcom_proxy_manager_of(s);
  std::shared_ptr<KvComConnection> conn = mgr ? mgr->connection() : nullptr;

  // Held until the entry is recorded below. If the connection has already ended, on_close starts
  // the job at once; the job then waits here and finds its entry, instead of missing it and
  // leaving the dead sink in the table.
  std::lock_guard<std::recursive_mutex> wlock(watch_->mu);
  DWORD c;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    c = table_.add(s);
  }
  if (!c) {
    s->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  if (conn) {
    // The sink's process may go without unadvising: its sink is then unadvised through this
    // point's (possibly overridden) Unadvise, on a worker.
    // A point of a single-threaded apartment's object (advised on its thread) is unadvised on that
    // thread, as every other call to it.
    std::weak_ptr<Watch> w = watch_;
    // Taken now, on the advising thread, because the job itself starts on a pool worker. Null
    // means the multithreaded apartment, and the job then unadvises on the worker.
    std::shared_ptr<KvComApartment> home = kvcom_apartment();
    uint64_t id = conn->on_close([w, c, home] {
      auto unadvise = [w, c](bool) {
        auto watch = w.lock();
        if (!watch)
          return;
        std::lock_guard<std::recursive_mutex> lock(watch->mu);
        // Erasing the entry decides who unadvises: if Unadvise removed it first, erase gives 0 and
        // the job stops. Otherwise the Unadvise called next finds no entry and has nothing to
        // cancel.
        if (!watch->point || !watch->entries.erase(c))
          return; // unadvised meanwhile, or the point is going
        watch->point->Unadvise(c);
      };
      if (!home || !home->post(unadvise))
        unadvise(true);
    });
    if (id)
      watch_->entries[c] = {conn, id};
    else
      watch_->entries[c] = {std::weak_ptr<KvComConnection>(), 0}; // already gone: the job runs soon
  }
  *cookie = c;
  return S_OK;
}

// Removes the sink and its watch entry under the watch lock, then does everything that reaches
// other objects after the locks are gone. A second call with the same cookie gets
// CONNECT_E_NOCONNECTION, since the slot's generation has moved on.
HRESULT KvComConnectionPoint::Unadvise(DWORD cookie)
{
  IUnknown *s;
  Watch::Entry e;
  bool watched = false;
  {
    std::lock_guard<std::recursive_mutex> wlock(watch_->mu);
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      s = table_.remove(cookie);
    }
    if (!s)
      return CONNECT_E_NOCONNECTION;
    auto it = watch_->entries.find(cookie);
    if (it != watch_->entries.end()) {
      e = it->second;
      watched = true;
      watch_->entries.erase(it);
    }
  }
  if (watched && e.id)
    if (auto conn = e.conn.lock())
      conn->cancel_on_close(e.id);
  s->Release(); // outside the locks: releasing a remote sink sends to its process
  return S_OK;
}

HRESULT KvComConnectionPoint::sink(DWORD cookie, REFIID riid, void **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  KvComPtr<IUnknown> s;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    s = table_.find(cookie);
  }
  if (!s)
    return CONNECT_E_NOCONNECTION;
  // Called without the lock, since a remote sink answers from its own process and could hold up
  // other users of the point.
  return s->QueryInterface(riid, out);
}

// A snapshot for firing events without holding the lock. Each pointer carries a reference that the
// caller must release, as EnumConnections does.
std::vector<std::pair<DWORD, IUnknown *>> KvComConnectionPoint::sinks()
{
  std::vector<std::pair<DWORD, IUnknown *>> out;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  out.reserve(table_.count());
  table_.each([&](DWORD c, IUnknown *s) {
    s->AddRef();
    out.emplace_back(c, s);
  });
  return out;
}

void KvComConnectionPoint::set_cookie_half(int half)
{
  std::lock_guard<std::recursive_mutex> lock(mu_);
  table_.set_half(half);
}

uint32_t KvComConnectionPoint::count()
{
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return table_.count();
}

uint32_t KvComConnectionPoint::capacity()
{
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return table_.capacity();
}

HRESULT KvComConnectionPoint::EnumConnections(IEnumConnections **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  auto all = sinks();
  std::vector<CONNECTDATA> items;
  items.reserve(all.size());
  for (auto &[c, s] : all)
    items.push_back({s, c});
  HRESULT hr = kvcom_enum_connections_create(items.data(), ULONG(items.size()), out);
  // The enumerator took its own references, so those from sinks() are given back whether or not it
  // was created.
  for (auto &[c, s] : all)
    s->Release();
  return hr;
}

// ---- enumerators ----

namespace {

// The items an enumerator and its clones share; each holds one reference on every item.
template <class T> struct Items {
  std::vector<T> v;
  ~Items()
  {
    for (T &t : v)
      unknown(t)->Release();
  }
  static IUnknown *unknown(const CONNECTDATA &d) { return d.pUnk; }
  static IUnknown *unknown(IConnectionPoint *p) { return p; }
};

// The item list is not changed once make_enum has filled it, so clones share it and each keeps
// only its own position.
template <class Iface, class T> class CEnum : public KvComObjectRoot, public Iface {
public:
  KVCOM_BEGIN_QI_MAP(CEnum)
    KVCOM_QI_ENTRY(Iface)
  KVCOM_END_QI_MAP()
  std::shared_ptr<Items<T>> items;
  ULONG pos = 0;

  static void give(const CONNECTDATA &d, CONNECTDATA *out)
  {
    *out = d;
    d.pUnk->AddRef();
  }
  static void give(IConnectionPoint *p, IConnectionPoint **out)
  {
    *out = p;
    p->AddRef();
  }
  HRESULT Next(ULONG count, T *out, ULONG *fetched) override
  {
    if (fetched)
      *fetched = 0;
    // Without fetched, a caller asking for several items could not tell how many it received, so
    // that is refused; for a single item the result code is enough.
    if (!out || (count > 1 && !fetched))
      return out ? E_INVALIDARG : E_POINTER;
    ULONG n = 0;
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    while (n < count && pos < items->v.size())
      give(items->v[pos++], &out[n++]);
    if (fetched)
      *fetched = n;
    // With 3 items and pos at 2, Next(2) gives one item, sets fetched to 1 and returns S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override
  {
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    // Comparing with what is left avoids an overflow of pos + count. With 5 items and pos at 3,
    // Skip(4) has 2 left, stops at 5 and returns S_FALSE.
    ULONG left = ULONG(items->v.size()) - pos;
    pos += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override
  {
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    pos = 0;
    return S_OK;
  }
  HRESULT Clone(Iface **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    KvComObject<CEnum> *c = nullptr;
    HRESULT hr = KvComObject<CEnum>::CreateInstance(&c);
    if (FAILED(hr))
      return hr;
    // Keeps the position steady while it is copied; the clone continues from the same item and
    // then moves independently.
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    c->items = items;
    c->pos = pos;
    return c->QueryInterface(Iface::iid, reinterpret_cast<void **>(out));
  }
};

template <class Iface, class T> HRESULT make_enum(const T *src, ULONG count, Iface **out)
{
  if (!out || (count && !src))
    return E_POINTER;
  *out = nullptr;
  auto items = std::make_shared<Items<T>>();
  items->v.reserve(count);
  for (ULONG i = 0; i < count; i++) {
    items->v.push_back(src[i]);
    // One reference per item, owned by the shared list. If creating the enumerator fails below,
    // the list's destructor gives them back.
    Items<T>::unknown(src[i])->AddRef();
  }
  KvComObject<CEnum<Iface, T>> *e = nullptr;
  HRESULT hr = KvComObject<CEnum<Iface, T>>::CreateInstance(&e);
  if (FAILED(hr))
    return hr;
  e->items = std::move(items);
  return e->QueryInterface(Iface::iid, reinterpret_cast<void **>(out));
}

} // namespace

HRESULT kvcom_enum_points_create(IConnectionPoint *const *points, ULONG count, IEnumConnectionPoints **out)
{
  return make_enum<IEnumConnectionPoints, IConnectionPoint *>(points, count, out);
}

HRESULT kvcom_enum_connections_create(const CONNECTDATA *items, ULONG count, IEnumConnections **out)
{
  return make_enum<IEnumConnections, CONNECTDATA>(items, count, out);
}
