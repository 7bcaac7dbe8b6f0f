// ah_group.h: CAlarmGroup, the AlarmGroup class: a titled group of the alarm logger (the root has
// no title) with a collection of child groups a client browses (IEnumAlarmGroup, IEnumVARIANT),
// the acknowledgement of all alarms of the group, and the group's properties pushed once to an
// IFWPropertyNotifySink.
#pragma once

#include <vector>

#include "ah_observed.h"
#include "kvalarmserver.h"
#include "kvcom.h"

class CAlarmGroup : public KvComObjectRoot,
                    public IAlarmGroup,
                    public IAlarm,
                    public IEnumAlarmGroup,
                    public IEnumVARIANT,
                    public IFWPropertyConnectionPoint,
                    public IConnectionPointContainer {
public:
  KVCOM_BEGIN_QI_MAP(CAlarmGroup)
  KVCOM_QI_ENTRY(IAlarmGroup)
  KVCOM_QI_ENTRY(IAlarm)
  KVCOM_QI_ENTRY(IEnumAlarmGroup)
  KVCOM_QI_ENTRY(IEnumVARIANT)
  KVCOM_QI_ENTRY(IFWPropertyConnectionPoint)
  KVCOM_QI_ENTRY(IConnectionPointContainer)
  KVCOM_END_QI_MAP()

  CAlarmGroup();
  ~CAlarmGroup();
  HRESULT FinalConstruct();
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
  // IFWPropertyConnectionPoint
  HRESULT ObserveAllProperties(ULONG dwCookie, ULONG dwBufferTime) override;
  HRESULT SetObservedProperties(ULONG dwCookie, ULONG dwBufferTime, ULONG cCount, LONG *pdwDispid,
                                LONG *pBool) override;
  HRESULT GetObservedProperties(ULONG dwCookie, ULONG *pcCount, LONG **ppdwDispid) override;
  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override;

  static long LiveCount();

private:
  std::string Title();
  bool Valid(DWORD cookie);
  SAFEARRAY *BrowserData(const std::vector<LONG> &ids);

  KvComConnectionPoint m_point;
  std::recursive_mutex m_cs; // the title, the children, the position and the map
  BSTR m_title = nullptr;
  std::vector<IUnknown *> m_children;
  size_t m_pos = 0;
  IAlarm *m_alarm = nullptr;
  CObservedPropertiesMap m_observed;
  const char *m_name = "CAlarmGroup";
};
