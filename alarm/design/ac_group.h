// ac_group.h: CAlarmGroupDesign, the AlarmGroupDesign class: one configured alarm group (or the
// root of them) with its title and a collection of child groups a client browses. Everything that
// needs a running alarm logger (acknowledgement, alarm state) answers S_OK and does nothing.
#pragma once

#include <mutex>
#include <vector>

#include "alertcfg.h"
#include "kvalarmserver.h"
#include "kvcom.h"

class CAlarmGroupDesign : public KvComObjectRoot,
                          public IAlarmGroupDesign,
                          public IAlarmGroup,
                          public IEnumVARIANT,
                          public IEnumAlarmGroup,
                          public IAlarm {
public:
  KVCOM_BEGIN_QI_MAP(CAlarmGroupDesign)
  KVCOM_QI_ENTRY(IAlarmGroupDesign)
  KVCOM_QI_ENTRY(IAlarmGroup)
  KVCOM_QI_ENTRY(IEnumVARIANT)
  KVCOM_QI_ENTRY(IEnumAlarmGroup)
  KVCOM_QI_ENTRY(IAlarm)
  KVCOM_END_QI_MAP()

  CAlarmGroupDesign();
  ~CAlarmGroupDesign();
  void FinalRelease();

  // IAlarmGroup
  HRESULT IsGroupAcknowledge(LONG *pBool) override;
  HRESULT GroupAcknowledge(BSTR opr) override;
  HRESULT GroupEnum(IEnumAlarmGroup **ppIEnum) override;
  HRESULT GroupTitle(BSTR *szName) override;
  HRESULT SetGroupTitle(BSTR bstrName) override;
  // IAlarm
  HRESULT Acknowledge() override;
  HRESULT Enable() override;
  HRESULT Disable() override;
  HRESULT AlarmString(BSTR *szName) override;
  HRESULT getIDSeq(ALARMIDSEQ *pval) override;
  HRESULT get_LogEntry(LONG aid, LONG seq, BSTR *logEntry) override;
  HRESULT set_LogEntry(LONG aid, LONG seq, BSTR opr, BSTR logEntry) override;
  HRESULT AcknowledgeEx(BSTR opr) override;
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

  // Drops every child (the root before it takes the configuration as it is now).
  void Clear();

private:
  std::recursive_mutex m_cs; // the title, the children and the position
  BSTR m_title = nullptr;
  std::vector<IUnknown *> m_children; // grown 16 entries at a time
  size_t m_pos = 0;
};
