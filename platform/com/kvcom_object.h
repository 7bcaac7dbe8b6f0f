// kvcom_object.h: the object base of our COM classes: atomic reference counts, QueryInterface from a
// table of the interfaces a class answers, final construction and final release, and the module lock
// that every live object holds. Aggregation is not supported: class factories refuse an outer object.
//
// A class derives from KvComObjectRoot and its interfaces and lists them in a QI map:
//
//   class CThing : public KvComObjectRoot, public IThing, public ISupportErrorInfo {
//   public:
//     KVCOM_BEGIN_QI_MAP(CThing)
//       KVCOM_QI_ENTRY(IThing)          // the first entry is also the identity (IUnknown)
//       KVCOM_QI_ENTRY2(IDispatch, IThing) // an interface reached through one of the others
//       KVCOM_QI_ENTRY(ISupportErrorInfo)
//     KVCOM_END_QI_MAP()
//     HRESULT FinalConstruct();   // optional: a failure refuses the object
//     void FinalRelease();        // optional: runs once, before the object is freed
//   };
//
// and is made with KvComObject<CThing>::CreateInstance (reference count 0 afterwards, as the caller
// will QueryInterface it) or as KvComObjectNoLock<...> for objects that must not keep the module alive
// (class factories).
#pragma once

#include "kvcom_iface.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

// The process's module lock count (kvcom_module.cpp): every live object and every LockServer(TRUE)
// holds one.
LONG kvcom_module_lock();
LONG kvcom_module_unlock();
LONG kvcom_module_lock_count();

struct KVCOM_QI_ENTRY {
  const IID *iid; // null ends the table
  IUnknown *(*cast)(void *self);
};

#define KVCOM_BEGIN_QI_MAP(cls)                                                                              \
  typedef cls KvComThisClass;                                                                                \
  static const KVCOM_QI_ENTRY *kvcom_qi_entries()                                                            \
  {                                                                                                          \
    static const KVCOM_QI_ENTRY entries[] = {
#define KVCOM_QI_ENTRY(I)                                                                                    \
  {&I::iid, [](void *self) -> IUnknown * { return static_cast<I *>(static_cast<KvComThisClass *>(self)); }},
#define KVCOM_QI_ENTRY2(I, Via)                                                                              \
  {&I::iid, [](void *self) -> IUnknown * {                                                                   \
     return static_cast<I *>(static_cast<Via *>(static_cast<KvComThisClass *>(self)));                        \
   }},
#define KVCOM_QI_ENTRY_IID(iid_value, I)                                                                     \
  {&iid_value, [](void *self) -> IUnknown * { return static_cast<I *>(static_cast<KvComThisClass *>(self)); }},
#define KVCOM_END_QI_MAP()                                                                                   \
  {                                                                                                          \
    nullptr, nullptr                                                                                         \
  }                                                                                                          \
  }                                                                                                          \
  ;                                                                                                          \
  return entries;                                                                                            \
  }

class KvComObjectRoot {
public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  // The object's own lock, for the data its methods share between threads.
  void Lock() { m_kvcom_lock.lock(); }
  void Unlock() { m_kvcom_lock.unlock(); }

protected:
  std::atomic<LONG> m_kvcom_refs{0};
  std::recursive_mutex m_kvcom_lock;

  // QueryInterface over a QI map: IUnknown gives the first entry (the object's identity).
  static HRESULT kvcom_query(void *self, const KVCOM_QI_ENTRY *entries, REFIID riid, void **out)
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    if (!entries[0].iid)
      return E_NOINTERFACE;
    IUnknown *p = nullptr;
    if (riid == IID_IUnknown) {
      p = entries[0].cast(self);
    } else {
      for (const KVCOM_QI_ENTRY *e = entries; e->iid; e++)
        if (*e->iid == riid) {
          p = e->cast(self);
          break;
        }
    }
    if (!p)
      return E_NOINTERFACE;
    p->AddRef();
    *out = p;
    return S_OK;
  }
};

template <class Base, bool kLockModule> class KvComObjectT final : public Base {
public:
  KvComObjectT()
  {
    if (kLockModule)
      kvcom_module_lock();
  }
  ~KvComObjectT()
  {
    // A reference taken and dropped during the final release must not free the object again.
    this->m_kvcom_refs = INT32_MIN / 2;
    this->FinalRelease();
    if (kLockModule)
      kvcom_module_unlock();
  }
  KvComObjectT(const KvComObjectT &) = delete;
  KvComObjectT &operator=(const KvComObjectT &) = delete;

  HRESULT QueryInterface(REFIID riid, void **out) override
  {
    // The map's casts start from the class that declares the map, so that is the type handed to them.
    return KvComObjectRoot::kvcom_query(static_cast<typename Base::KvComThisClass *>(this), Base::kvcom_qi_entries(),
                                        riid, out);
  }
  ULONG AddRef() override { return ULONG(++this->m_kvcom_refs); }
  ULONG Release() override
  {
    LONG n = --this->m_kvcom_refs;
    if (n == 0)
      delete this;
    return ULONG(n < 0 ? 0 : n);
  }
  template <class Q> HRESULT QueryInterface(Q **out) { return QueryInterface(Q::iid, reinterpret_cast<void **>(out)); }

  // Makes an object and runs its final construction; the count is 0 afterwards. A failed final
  // construction frees the object and gives its result.
  static HRESULT CreateInstance(KvComObjectT **out)
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    KvComObjectT *p = new (std::nothrow) KvComObjectT;
    if (!p)
      return E_OUTOFMEMORY;
    ++p->m_kvcom_refs; // a reference taken inside FinalConstruct must not free it
    HRESULT hr = p->FinalConstruct();
    --p->m_kvcom_refs;
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *out = p;
    return S_OK;
  }
  // Makes an object and asks it for an interface; the object goes again when that fails.
  static HRESULT CreateInstance(REFIID riid, void **out)
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    KvComObjectT *p = nullptr;
    HRESULT hr = CreateInstance(&p);
    if (FAILED(hr))
      return hr;
    p->AddRef();
    hr = p->QueryInterface(riid, out);
    p->Release();
    return hr;
  }
};

template <class Base> using KvComObject = KvComObjectT<Base, true>;
template <class Base> using KvComObjectNoLock = KvComObjectT<Base, false>;

// A counted reference that releases itself (a small CComPtr).
template <class I> class KvComPtr {
public:
  KvComPtr() = default;
  KvComPtr(I *p) : p_(p)
  {
    if (p_)
      p_->AddRef();
  }
  KvComPtr(const KvComPtr &o) : KvComPtr(o.p_) {}
  KvComPtr(KvComPtr &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~KvComPtr() { reset(); }
  KvComPtr &operator=(KvComPtr o)
  {
    I *t = p_;
    p_ = o.p_;
    o.p_ = t;
    return *this;
  }
  void reset()
  {
    if (p_)
      p_->Release();
    p_ = nullptr;
  }
  I **operator&()
  {
    reset();
    return &p_;
  }
  I *operator->() const { return p_; }
  I *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  I *detach()
  {
    I *t = p_;
    p_ = nullptr;
    return t;
  }
  // Takes over a reference the caller already holds.
  void attach(I *p)
  {
    reset();
    p_ = p;
  }

private:
  I *p_ = nullptr;
};
