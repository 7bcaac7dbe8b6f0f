// ah_filter.h: CAlarmFilter, the AlarmFilter class. A client sets which alarms of the alarm
// task's active list it wants (group, status, priority, area), their order and the window of the
// sorted list it shows, advises a sink and names the properties it observes; an update thread per
// observing cookie then pushes the window (alarm objects with the observed values) to the sink.
//
// Locks, in the order they may be taken: the connection watch of a point (platform), the alarm
// task's "AlarmData CS" (it guards its active list while the filter rebuilds its window list from
// it), the filter's list lock (the two record lists and their filter expressions), the
// observation lock (the observed-properties map and the update thread each observing cookie has),
// the settings lock (window settings, sort, printed ids); then the leaves: a point's sink table,
// the thread map, the COM layer's own. Each is only held to read or change what it guards: none
// during a call to a sink, and none while a thread is waited for.
//
// Update threads: a cookie has at most one, and none once it is unadvised. A change of the
// observation replaces the map entry and tells the running thread to stop; that thread, as it
// ends, starts the thread of the entry then in the map (a change waits for no thread, so neither a
// COM worker nor a thread ending from its own failed update is ever held up by another).
#pragma once

#include <atomic>
#include <functional>
#include <tuple>
#include <map>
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

  // Drops the cookie's map entry and tells its update thread to stop (the points' Unadvise, once
  // the connection is gone); waits for nothing.
  void StopObservation(DWORD cookie);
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
  // Starts the update thread of the cookie's entry (the caller holds the observation lock and
  // the cookie has no thread).
  HRESULT StartUpdate(DWORD cookie, IObservedAlarmProperty *entry);
  // The cookie's update thread of `ended` ends: the thread of the cookie's entry now in the map,
  // if it has changed meanwhile, starts.
  void UpdateEnded(DWORD cookie, IObservedAlarmProperty *ended);

  CWindowPoint m_plain;
  CWindowPoint m_kv722;

  std::mutex m_lists_cs;
  std::unique_ptr<kvdalsrr_msg> m_window; // entries point into the task's active list
  std::unique_ptr<kvdalsrr_msg> m_print;  // entries are copies (m_print_copies)
  std::vector<srr_alarm_rec> m_print_copies;
  // The Alarm objects of the last window, by occurrence (Lan ID, SEQ, AID), under the list lock:
  // the next window shows the same object for an alarm that is still in it, so that a client
  // holding the objects it was shown holds one per alarm, not one per update.
  using OCCURRENCE = std::tuple<uint32_t, uint32_t, uint32_t>;
  std::map<OCCURRENCE, KvComPtr<IUnknown>> m_shown;

  std::mutex m_observe_cs;
  CObservedPropertiesMap m_observed;
  // The entry whose update thread runs, by cookie (at most one thread per cookie).
  std::map<DWORD, KvComPtr<IObservedAlarmProperty>> m_running;
  std::mutex m_settings_cs;
  WINDOW_SETTINGS m_set;
  int32_t m_ref = 0;
  int32_t m_scroll = 0;
  uint32_t m_items = 0;
  uint32_t m_strategy = 1;
  std::vector<LONG> m_printed;
};

// The Alarm object a window shows for a record: its IUnknown with a reference for the caller, or
// null.
using AH_ALARM_MAKER = std::function<IUnknown *(const srr_alarm_rec *)>;

// Window data of records: a SAFEARRAY of one VARIANT per record ([position, Alarm object, the
// (id, value) pairs of the observed ids]); null on an allocation failure. The alarm objects come
// from `make` (new ones without it).
SAFEARRAY *ah_window_data(const std::vector<const srr_alarm_rec *> &recs, const std::vector<LONG> &ids, LANGID lang,
                          CKVAlarmTask *task, const AH_ALARM_MAKER &make = nullptr);

// Window placement: n records from ref of a list of total, for items wanted at reference point ref.
void ah_window_place(int32_t *ref, uint32_t items, uint32_t total, uint32_t *n);
