// ac_group.h: CAlarmGroupDesign, the AlarmGroupDesign class: one configured alarm group (or the
// root of them) with its title and a collection of child groups a client browses (both kept by
// CAlarmGroupBase). Everything that needs a running alarm logger (acknowledgement, alarm state)
// answers S_OK and does nothing.
#pragma once

#include "alertcfg.h"
#include "kvalarmserver.h"
#include "kvalgroup.h"
#include "kvcom.h"

class CAlarmGroupDesign : public KvComObjectRoot, public IAlarmGroupDesign, public CAlarmGroupBase, public IAlarm {
public:
  KVCOM_BEGIN_QI_MAP(CAlarmGroupDesign)
  KVCOM_QI_ENTRY(IAlarmGroupDesign)
  KVCOM_QI_ENTRY(IAlarmGroup)
  KVCOM_QI_ENTRY(IEnumVARIANT)
  KVCOM_QI_ENTRY(IEnumAlarmGroup)
  KVCOM_QI_ENTRY(IAlarm)
  KVCOM_END_QI_MAP()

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

protected:
  HRESULT NewGroup(CAlarmGroupBase **out) override;
};
