// ah_filter.h: CAlarmFilter, the AlarmFilter class. A client sets which alarms of the alarm
// task's active list it wants (group, status, priority, area), their order and the window of the
// sorted list it shows, advises a sink and names the properties it observes; an update thread per
// observing cookie then pushes the window (alarm objects with the observed values) to the sink.
//
// Locks: the alarm task's "AlarmData CS" guards its active list while the filter rebuilds its
// window list from it; the filter's list lock (inside it) guards the two record lists and their
// filter expressions; the settings lock guards the window settings, the sort, the printed ids and
// the observed-properties map, and is only held to read or change them; the observation lock
// makes a change of a cookie's observation (and its Unadvise) one step. No lock of the filter is
// held during a call to a sink.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ah_observed.h"
#include "kvalarmserver.h"
#include "kvcom.h"
#include "kvdalsrr.h"

class CAlarmFilter;
class CKVAlarmTask;

// The largest filter expression SetFilter takes: its characters and its ';'-separated values.
constexpr size_t AH_FILTER_TEXT_MAX = 8192;
constexpr size_t AH_FILTER_VALUES_MAX = 512;

// A connection point of the filter: its Unadvise first ends the cookie's observation.
class CWindowPoint : public KvComConnectionPoint {
public:
  CWindowPoint(CAlarmFilter *filter, IConnectionPointContainer *owner, const IID &iid, int half);
  HRESULT Unadvise(DWORD cookie) override;
  bool Has(DWORD cookie);

private:
  CAlarmFilter *m_filter;
};

class CAlarmFilter : public KvComObjectRoot,
                     public IAlarmFilter,
                     public IAlarmWindow,
                     public IBasicPrint,
                     public IWindowConnectionPoint,
                     public IConnectionPointContainer {
public:
  KVCOM_BEGIN_QI_MAP(CAlarmFilter)
  KVCOM_QI_ENTRY(IAlarmFilter)
  KVCOM_QI_ENTRY(IAlarmWindow)
  KVCOM_QI_ENTRY(IBasicPrint)
  KVCOM_QI_ENTRY(IWindowConnectionPoint)
  KVCOM_QI_ENTRY(IConnectionPointContainer)
  KVCOM_END_QI_MAP()

  CAlarmFilter();
  ~CAlarmFilter();
  void FinalRelease();

  // IAlarmFilter
  HRESULT SetGroup(BSTR szFilter) override;
  HRESULT SetFilter(LONG dwPropertyId, VARIANT values) override;
  HRESULT GetFilter(LONG dwPropertyId, VARIANT *values) override;
  HRESULT Filter() override;
  HRESULT Sort(LONG dwPropertyId, LONG asc) override;
  HRESULT Acknowledge(BSTR opr, BSTR groupname) override;
  HRESULT FireUpdate(ULONG dwAdviseCookie) override;
  HRESULT SetLocaleID(ULONG dwLcid) override;
  // IAlarmWindow
  HRESULT PutReferencePoint(ULONG refPoint) override;
  HRESULT PutScrollPoint(LONG scrollPoint) override;
  HRESULT PutItemsNumber(ULONG cItems) override;
  HRESULT PutStrategy(ULONG strategy) override;
  // IBasicPrint
  HRESULT Print(BSTR hostName, BSTR printerName) override;
  HRESULT SetPrintedProperties(ULONG cCount, LONG *pdwDispid) override;
  HRESULT GetPrintedProperties(ULONG *pcCount, LONG **ppdwDispid) override;
  HRESULT GetAlarms(ULONG dwCookie, ULONG dwOptions, SAFEARRAY **ppWindowData) override;
  // IWindowConnectionPoint
  HRESULT ObserveAllProperties(ULONG dwCookie, ULONG dwBufferTime) override;
  HRESULT SetObservedProperties(ULONG dwCookie, ULONG dwBufferTime, ULONG cCount, LONG *pdwDispid,
                                LONG *pBool) override;
  HRESULT GetObservedProperties(ULONG dwCookie, ULONG *pcCount, LONG **ppdwDispid) override;
  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override;

  // Ends the cookie's update thread and drops its map entry (the points' Unadvise).
  void StopObservation(DWORD cookie);
  // Held over the whole of a SetObservedProperties (the old thread stopped, the entry replaced,
  // the new thread started) and over each stop of an Unadvise, so that a cookie never has two
  // update threads and an unadvised cookie none.
  std::recursive_mutex &ObservationLock() { return m_observe_cs; }
  // The number of live filters of the process.
  static long LiveCount();

private:
  struct WINDOW_SETTINGS {
    int32_t sort = -1;
    bool ascending = true;
    LANGID lang = 0;
  };
  struct BUILT;
  bool Advised(DWORD cookie);
  void FireAll();
  void DisconnectAll();
  WINDOW_SETTINGS Settings();
  // Rebuilds the window list (the caller holds "AlarmData CS" and the list lock); false when it
  // is empty.
  bool Rebuild(CKVAlarmTask *task, const WINDOW_SETTINGS &s);
  HRESULT CallPlain(DWORD cookie, ULONG ref, ULONG total, SAFEARRAY *items);
  HRESULT CallKV722(DWORD cookie, ULONG ref, ULONG total, SAFEARRAY *items, const LONG counts[7]);
  static HRESULT Outcome(CWindowPoint &point, DWORD cookie, HRESULT hr);
  static DWORD UpdateThread(void *arg);

  CWindowPoint m_plain;
  CWindowPoint m_kv722;

  std::mutex m_lists_cs;
  std::unique_ptr<kvdalsrr_msg> m_window; // entries point into the task's active list
  std::unique_ptr<kvdalsrr_msg> m_print;  // entries are copies (m_print_copies)
  std::vector<srr_alarm_rec> m_print_copies;

  std::recursive_mutex m_observe_cs;
  std::mutex m_settings_cs;
  WINDOW_SETTINGS m_set;
  int32_t m_ref = 0;
  int32_t m_scroll = 0;
  uint32_t m_items = 0;
  uint32_t m_strategy = 1;
  std::vector<LONG> m_printed;
  CObservedPropertiesMap m_observed;
};

// Window data of records: a SAFEARRAY of one VARIANT per record ([position, Alarm object, the
// (id, value) pairs of the observed ids]); null on an allocation failure.
SAFEARRAY *ah_window_data(const std::vector<const srr_alarm_rec *> &recs, const std::vector<LONG> &ids, LANGID lang,
                          CKVAlarmTask *task);

// Window placement: n records from ref of a list of total, for items wanted at reference point ref.
void ah_window_place(int32_t *ref, uint32_t items, uint32_t total, uint32_t *n);
