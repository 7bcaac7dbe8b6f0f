// LBColl: a keyed collection of VARIANTs (coclass LBColl, dual interface ILBColl). Keys are BSTRs
// in the order of their wide characters; entries are copies both ways. The object is also its own
// IEnumVARIANT over the values in key order (_NewEnum starts it again). Its data is under the
// object's own lock: the alarm task refills it on its thread while COM threads read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kvalarmserver.h"
#include "kvcom.h"

class LBColl : public KvComObjectRoot, public KvDispatchImpl<ILBColl, DISP_ILBColl>, public IEnumVARIANT {
 public:
  KVCOM_BEGIN_QI_MAP(LBColl)
  KVCOM_QI_ENTRY(ILBColl)
  KVCOM_QI_ENTRY2(IDispatch, ILBColl)
  KVCOM_QI_ENTRY(IEnumVARIANT)
  KVCOM_END_QI_MAP()

  LBColl() = default;
  ~LBColl();

  // ILBColl
  HRESULT Item(VARIANT* Index, VARIANT* pvarRet) override;
  HRESULT Add(VARIANT* Item, VARIANT* Key) override;
  HRESULT get_Count(LONG* pi4) override;
  HRESULT Remove(VARIANT* Index) override;
  HRESULT get__NewEnum(IUnknown** ppUnk) override;

  // IEnumVARIANT over the values in key order
  HRESULT Next(ULONG celt, VARIANT* items, ULONG* fetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumVARIANT** out) override;

  // For the alarm task: every entry removed.
  void Clear();

 private:
  HRESULT item(VARIANT* Index, VARIANT* pvarRet);
  HRESULT add(VARIANT* Item, VARIANT* Key);
  HRESULT remove(VARIANT* Index);
  HRESULT next(ULONG celt, VARIANT* items, ULONG* fetched);

  std::map<std::u16string, VARIANT> m_items;  // each value owned, cleared on removal
  long m_counter = 0;                         // for generated keys
  size_t m_enum_pos = 0;                      // the enumeration's position in key order
};

// Makes an LBColl; its ILBColl with one reference, or null without memory.
ILBColl* lbcoll_create();
