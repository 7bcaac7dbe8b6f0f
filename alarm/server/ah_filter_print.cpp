// ah_filter_print.cpp: IBasicPrint::Print of the alarm filter: the active list copied under the alarm
// task's lock, filtered and sorted as the filter's window into a list of the report's own, then
// printed without any lock held.
#include "ah_filter.h"
#include "ah_print.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"

HRESULT CAlarmFilter::Print(BSTR hostName, BSTR printerName) {
  std::string name = ah_print_printer_name(kvcom_bstr_to_ansi(hostName), kvcom_bstr_to_ansi(printerName));
  WINDOW_SETTINGS s = Settings();
  std::vector<LONG> ids;
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
    ids = m_printed;
  }
  std::vector<srr_alarm_rec> report;
  bool have = false, no_memory = false;
  {
    KVALTASK_REF task;
    if (!task) return S_OK;
    // "AlarmData CS" before the list lock, as everywhere in the filter.
    task->LockAlarmData("CAlarmFilter::Print");
    {
      std::lock_guard<std::mutex> l(m_lists_cs);
      try {
        m_print->ClearData(false);
        m_print_copies.clear();
        have = task->CopyAlarmList(&m_print_copies) && !m_print_copies.empty();
        if (have) {
          std::vector<void *> recs;
          for (srr_alarm_rec &r : m_print_copies) recs.push_back(&r);
          m_print->PutData(recs);
          m_print->FilterData();
          recs = *m_print->GetData();
          CKVAlarmTask::SortAlarmList(s.sort, s.ascending, &recs);
          report.reserve(recs.size());
          for (void *p : recs) report.push_back(*static_cast<const srr_alarm_rec *>(p));
        }
      } catch (const std::bad_alloc &) {
        no_memory = true;
      }
      m_print->ClearData(false);
      m_print_copies.clear();
    }
    task->UnlockAlarmData("CAlarmFilter::Print");
  }
  if (no_memory) return E_OUTOFMEMORY;
  if (!have) return S_OK;
  return ah_print_report(name, report, ids);
}
