// ah_group.h: CAlarmGroup, the AlarmGroup class: a titled group of the alarm logger (the root has
// no title) with a collection of child groups a client browses (IEnumAlarmGroup, IEnumVARIANT:
// both kept by CAlarmGroupBase), the acknowledgement of all alarms of the group, and the group's
// properties pushed once to an IFWPropertyNotifySink.
#pragma once

#include <vector>

#include "ah_observed.h"
#include "kvalarmserver.h"
#include "kvalgroup.h"
#include "kvcom.h"

class CAlarmGroup : public KvComObjectRoot,
                    public CAlarmGroupBase,
                    public IAlarm,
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

  // IAlarmGroup (the rest: CAlarmGroupBase)
  HRESULT GroupAcknowledge(BSTR opr) override;
  // IAlarm
  HRESULT Acknowledge() override;
  HRESULT Enable() override;
  HRESULT Disable() override;
  HRESULT AlarmString(BSTR *szName) override;
  HRESULT getIDSeq(ALARMIDSEQ *pval) override;
  HRESULT get_LogEntry(LONG aid, LONG seq, BSTR *logEntry) override;
  HRESULT set_LogEntry(LONG aid, LONG seq, BSTR opr, BSTR logEntry) override;
  HRESULT AcknowledgeEx(BSTR opr) override;
  // IFWPropertyConnectionPoint
  HRESULT ObserveAllProperties(ULONG dwCookie, ULONG dwBufferTime) override;
  HRESULT SetObservedProperties(ULONG dwCookie, ULONG dwBufferTime, ULONG cCount, LONG *pdwDispid,
                                LONG *pBool) override;
  HRESULT GetObservedProperties(ULONG dwCookie, ULONG *pcCount, LONG **ppdwDispid) override;
  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override;

  static long LiveCount();

protected:
  HRESULT NewGroup(CAlarmGroupBase **out) override;

private:
  std::string Title();
  bool Valid(DWORD cookie);
  SAFEARRAY *BrowserData(const std::vector<LONG> &ids);

  KvComConnectionPoint m_point;
  IAlarm *m_alarm = nullptr;
  CObservedPropertiesMap m_observed; // under m_cs
  const char *m_name = "CAlarmGroup";
};
