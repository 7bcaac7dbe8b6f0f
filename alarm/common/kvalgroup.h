// kvalgroup.h: CAlarmGroupBase, what the group objects of both alarm servers (Alerthub's AlarmGroup
// and Alertcfg's AlarmGroupDesign) have in common: the title and the collection of child groups,
// with its enumeration through IEnumAlarmGroup and IEnumVARIANT (one shared position from 0),
// `Item` and `Remove` (from 1, checked against the collection), and the parts of IAlarmGroup that
// only read or write those. Each server's class derives from it, adds what its group does beyond
// that (acknowledgement, IAlarm, property sinks) and keeps its own QI map and class identity.
#pragma once

#include <mutex>
#include <vector>

#include "kvalarmserver.h"
#include "kvcom.h"

class CAlarmGroupBase : public IAlarmGroup, public IEnumAlarmGroup, public IEnumVARIANT {
public:
  // IAlarmGroup (GroupAcknowledge is the server's own)
  HRESULT IsGroupAcknowledge(LONG *pBool) override;
  HRESULT GroupEnum(IEnumAlarmGroup **ppIEnum) override;
  HRESULT GroupTitle(BSTR *szName) override;
  HRESULT SetGroupTitle(BSTR bstrName) override;
  // IEnumAlarmGroup (and IEnumVARIANT's Next, Skip, Reset and Clone)
  HRESULT Next(ULONG celt, IAlarmGroup **ppItemArray, ULONG *pcFetched) override;
  HRESULT Next(ULONG celt, VARIANT *items, ULONG *fetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumAlarmGroup **ppEnum) override;
  HRESULT Clone(IEnumVARIANT **out) override;
  HRESULT get__NewEnum(IUnknown **pval) override;
  HRESULT Add(IUnknown *pUnk) override;
  HRESULT Remove(LONG n) override;
  HRESULT get_Count(LONG *pval) override;
  HRESULT Item(LONG n, IUnknown **ppUnk) override;

protected:
  CAlarmGroupBase();
  ~CAlarmGroupBase();
  CAlarmGroupBase(const CAlarmGroupBase &) = delete;
  CAlarmGroupBase &operator=(const CAlarmGroupBase &) = delete;

  // A new, empty group of the derived class with one reference held by the caller (IEnumAlarmGroup's
  // Clone fills it with this group's children). al_group_new makes one.
  virtual HRESULT NewGroup(CAlarmGroupBase **out) = 0;
  // Every child released (the final release), the position back at 0.
  void ReleaseChildren();

  std::recursive_mutex m_cs; // the title, the children, the position (and a derived class's data)
  BSTR m_title = nullptr;    // never null: empty at creation

private:
  std::vector<IUnknown *> m_children; // referenced; room grows 16 entries at a time
  size_t m_pos = 0;                   // the enumeration position, at most the number of children
};

// NewGroup for a class G derived from CAlarmGroupBase and made through KvComObject.
template <class G> HRESULT al_group_new(CAlarmGroupBase **out) {
  KvComObject<G> *g = nullptr;
  HRESULT hr = KvComObject<G>::CreateInstance(&g);
  if (FAILED(hr)) return hr;
  g->AddRef();
  *out = g;
  return S_OK;
}
