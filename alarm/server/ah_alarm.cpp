// ah_alarm.cpp: the Alarm class. Acknowledgements and logbook entries go to the alarm task's
// queues, which it sends to the alarm logger on its next A_SEC change.
#include "ah_alarm.h"

#include <cstring>
#include <vector>

#include "kvaltask.h"
#include "kvaltask_ref.h"

CAlarm::CAlarm() { std::memset(&m_rec, 0, sizeof m_rec); }

void CAlarm::SetAlarmRecord(const srr_alarm_rec *record) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  if (record) std::memcpy(&m_rec, record, sizeof m_rec);
  else std::memset(&m_rec, 0, sizeof m_rec);
}

HRESULT CAlarm::Acknowledge() {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  KVALTASK_REF task;
  if (task) task->AcknowledgeAlarm(std::vector<void *>{&m_rec});
  return S_OK;
}

HRESULT CAlarm::Enable() { return S_OK; }
HRESULT CAlarm::Disable() { return S_OK; }

HRESULT CAlarm::AlarmString(BSTR *szName) {
  if (!szName) return E_POINTER;
  *szName = SysAllocString(u"AlarmString for now");
  return *szName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAlarm::getIDSeq(ALARMIDSEQ *pval) {
  if (!pval) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  m_aid = int32_t(m_rec.aid);
  m_seq = int32_t(m_rec.seq);
  pval->aid = m_aid;
  pval->seq = m_seq;
  return S_OK;
}

// The out value is only written: what the caller's variable held is not ours to free.
HRESULT CAlarm::get_LogEntry(LONG aid, LONG seq, BSTR *logEntry) {
  if (!logEntry) return E_POINTER;
  *logEntry = nullptr;
  KVALTASK_REF task;
  if (task) *logEntry = task->GetLogBookEntry(int32_t(aid), int32_t(seq));
  return S_OK;
}

HRESULT CAlarm::set_LogEntry(LONG aid, LONG seq, BSTR opr, BSTR logEntry) {
  KVALTASK_REF task;
  if (task) task->SetLogBookEntry(int32_t(aid), int32_t(seq), opr, logEntry);
  return S_OK;
}

HRESULT CAlarm::AcknowledgeEx(BSTR opr) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  KVALTASK_REF task;
  if (task) task->AcknowledgeAlarmEx(std::vector<void *>{&m_rec}, opr);
  return S_OK;
}

IUnknown *ah_alarm_create(const srr_alarm_rec *record) {
  KvComObject<CAlarm> *p = nullptr;
  if (FAILED(KvComObject<CAlarm>::CreateInstance(&p))) return nullptr;
  p->SetAlarmRecord(record);
  IUnknown *u = static_cast<IAlarm *>(p);
  u->AddRef();
  return u;
}

bool ah_alarm_update(IUnknown *alarm, const srr_alarm_rec *record) {
  IAlarm *a = nullptr;
  if (!alarm || FAILED(alarm->QueryInterface(IID_IAlarm, (void **)&a)) || !a) return false;
  // Only objects of this process are given here: the interface is the object's own.
  static_cast<CAlarm *>(a)->SetAlarmRecord(record);
  a->Release();
  return true;
}
