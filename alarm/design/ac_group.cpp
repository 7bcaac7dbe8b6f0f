// ac_group.cpp: the AlarmGroupDesign class: the answers of a configured group without an alarm
// logger; its title and children are CAlarmGroupBase's.
#include "ac_group.h"

void CAlarmGroupDesign::FinalRelease() { ReleaseChildren(); }

HRESULT CAlarmGroupDesign::NewGroup(CAlarmGroupBase **out) { return al_group_new<CAlarmGroupDesign>(out); }

HRESULT CAlarmGroupDesign::GroupAcknowledge(BSTR) { return S_OK; }

// ---- IAlarm: nothing to do without an alarm logger ----

HRESULT CAlarmGroupDesign::Acknowledge() { return S_OK; }
HRESULT CAlarmGroupDesign::AcknowledgeEx(BSTR) { return S_OK; }
HRESULT CAlarmGroupDesign::Enable() { return S_OK; }
HRESULT CAlarmGroupDesign::Disable() { return S_OK; }
HRESULT CAlarmGroupDesign::AlarmString(BSTR *szName) { return GroupTitle(szName); }
HRESULT CAlarmGroupDesign::getIDSeq(ALARMIDSEQ *) { return S_OK; }
HRESULT CAlarmGroupDesign::get_LogEntry(LONG, LONG, BSTR *logEntry) {
  if (logEntry) *logEntry = nullptr; // an out value travels back: never left unset
  return S_OK;
}
HRESULT CAlarmGroupDesign::set_LogEntry(LONG, LONG, BSTR, BSTR) { return S_OK; }
