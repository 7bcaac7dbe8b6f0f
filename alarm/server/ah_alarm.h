// ah_alarm.h: CAlarm, the Alarm class: one alarm occurrence (a copy of its record of the alarm
// task's active list) through which a client acknowledges it and reads and writes logbook entries.
#pragma once

#include "kvalarmserver.h"
#include "kvcom.h"
#include "kvcs.h"
#include "kvdalsrv.h"

class CAlarm : public KvComObjectRoot, public IAlarm {
public:
  KVCOM_BEGIN_QI_MAP(CAlarm)
  KVCOM_QI_ENTRY(IAlarm)
  KVCOM_END_QI_MAP()

  CAlarm();

  // Inside the process: a copy of the record (zeros for null).
  void SetAlarmRecord(const srr_alarm_rec *record);

  HRESULT Acknowledge() override;
  HRESULT Enable() override;
  HRESULT Disable() override;
  HRESULT AlarmString(BSTR *szName) override;
  HRESULT getIDSeq(ALARMIDSEQ *pval) override;
  HRESULT get_LogEntry(LONG aid, LONG seq, BSTR *logEntry) override;
  HRESULT set_LogEntry(LONG aid, LONG seq, BSTR opr, BSTR logEntry) override;
  HRESULT AcknowledgeEx(BSTR opr) override;

private:
  srr_alarm_rec m_rec;
  int32_t m_aid = 0, m_seq = 0; // of the last getIDSeq
  const char *m_name = "CAlarm";
  KVCS m_send_cs{"Send MBX CS"};
};

// A new Alarm object holding a copy of the record; its IUnknown with one reference, or null.
IUnknown *ah_alarm_create(const srr_alarm_rec *record);
// The Alarm object `alarm` (made by ah_alarm_create) takes a copy of the record; false when it is
// no Alarm object.
bool ah_alarm_update(IUnknown *alarm, const srr_alarm_rec *record);
