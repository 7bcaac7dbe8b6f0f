// ah_filter.cpp: the alarm filter's settings: filter expressions, sort, window, locale, and the
// acknowledgement of the alarms of its window list.
#include "ah_filter.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kvaltask.h"
#include "kvaltask_ref.h"
#include "kvdbgout.h"

namespace {

std::atomic<long> g_live_filters{0};

// The record field each filtering property filters on.
struct FIELD {
  int32_t id;
  const char *name;
  int32_t offset, length, kind;
};
const FIELD kFields[] = {
    {9, "state", 14, 2, 8}, {16, "prio", 12, 2, 8}, {21, "grp", 88, 17, 1}, {22, "area", 106, 17, 1}};

}  // namespace

CWindowPoint::CWindowPoint(CAlarmFilter *filter, IConnectionPointContainer *owner, const IID &iid, int half)
    : KvComConnectionPoint(owner, iid), m_filter(filter) {
  set_cookie_half(half);
}

bool CWindowPoint::Has(DWORD cookie) {
  IUnknown *s = nullptr;
  if (FAILED(sink(cookie, IID_IUnknown, (void **)&s)) || !s) return false;
  s->Release();
  return true;
}

// The connection goes first, then the observation: a SetObservedProperties looks at the
// connection and makes its entry under the observation lock, so it either finds the cookie gone
// or made its entry before this drops it. Nothing is waited for here (this runs on the cookie's
// own update thread after a failed update, and under the connection watch's lock for a client
// that went): the update thread sees its stop event and ends by itself.
HRESULT CWindowPoint::Unadvise(DWORD cookie) {
  HRESULT hr = KvComConnectionPoint::Unadvise(cookie);
  m_filter->StopObservation(cookie);
  return hr;
}

CAlarmFilter::CAlarmFilter()
    : m_plain(this, static_cast<IConnectionPointContainer *>(this), IID_IWindowNotifySink, 0),
      m_kv722(this, static_cast<IConnectionPointContainer *>(this), IID_IWindowNotifySinkKV722, 1),
      m_window(std::make_unique<kvdalsrr_msg>(kvdalsrv_task_id(), 0, 0)),
      m_print(std::make_unique<kvdalsrr_msg>(kvdalsrv_task_id(), 0, 0)) {
  m_window->Reset();
  m_print->Reset();
  g_live_filters++;
}

CAlarmFilter::~CAlarmFilter() {
  {
    std::lock_guard<std::mutex> l(m_observe_cs);
    m_observed.Clear();
    m_running.clear();
  }
  g_live_filters--;
}

long CAlarmFilter::LiveCount() { return g_live_filters.load(); }

void CAlarmFilter::FinalRelease() {
  DisconnectAll();
  m_plain.close();
  m_kv722.close();
}

CAlarmFilter::WINDOW_SETTINGS CAlarmFilter::Settings() {
  std::lock_guard<std::mutex> l(m_settings_cs);
  return m_set;
}

bool CAlarmFilter::Advised(DWORD cookie) { return m_plain.Has(cookie) || m_kv722.Has(cookie); }

// Every sink of the plain point, then every sink of the other, gets its window.
void CAlarmFilter::FireAll() {
  for (CWindowPoint *p : {&m_plain, &m_kv722}) {
    for (auto &[cookie, sink] : p->sinks()) {
      sink->Release();
      FireUpdate(cookie);
    }
  }
}

void CAlarmFilter::DisconnectAll() {
  for (CWindowPoint *p : {&m_plain, &m_kv722}) {
    for (auto &[cookie, sink] : p->sinks()) {
      sink->Release();
      p->Unadvise(cookie);
    }
  }
}

bool CAlarmFilter::Rebuild(CKVAlarmTask *task, const WINDOW_SETTINGS &s) {
  m_window->ClearData(false);
  const std::vector<srr_alarm_rec> *list = task ? task->AlarmList() : nullptr;
  if (!list) return false;
  std::vector<void *> recs;
  recs.reserve(list->size());
  for (const srr_alarm_rec &r : *list) recs.push_back(const_cast<srr_alarm_rec *>(&r));
  m_window->PutData(recs);
  m_window->FilterData();
  const std::vector<void *> *kept = m_window->GetData();
  if (!kept || kept->empty()) {
    m_window->ClearData(false);
    return false;
  }
  recs = *kept;
  CKVAlarmTask::SortAlarmList(s.sort, s.ascending, &recs);
  m_window->ClearData(false);
  m_window->PutData(recs);
  return true;
}

HRESULT CAlarmFilter::SetGroup(BSTR szFilter) {
  std::string f = kvcom_bstr_to_ansi(szFilter);
  VARIANT v;
  VariantInit(&v);
  if (!f.empty() && strcasecmp(f.c_str(), "= ") != 0) {
    v.vt = VT_BSTR;
    v.bstrVal = szFilter;  // lent for the call
  }
  return SetFilter(21, v);
}

HRESULT CAlarmFilter::SetFilter(LONG dwPropertyId, VARIANT values) {
  if (dwPropertyId < 1 || dwPropertyId > 31) return E_FAIL;
  const FIELD *field = nullptr;
  for (const FIELD &f : kFields)
    if (f.id == dwPropertyId) field = &f;
  if (!field) {
    OutputDebugString("Could not ConvertDispID to Alarm Record ID\n");
    return E_FAIL;
  }
  bool text = values.vt == VT_BSTR && values.bstrVal;
  // Every record of a rebuild is compared with every alternative under the alarm-list lock: a
  // text beyond these bounds would hold up every client, and no real filter comes near them.
  if (text && SysStringLen(values.bstrVal) > AH_FILTER_TEXT_MAX) return E_INVALIDARG;
  std::string expr = text ? kvcom_bstr_to_ansi(values.bstrVal) : "";
  if (expr.size() > AH_FILTER_TEXT_MAX || size_t(std::count(expr.begin(), expr.end(), ';')) >= AH_FILTER_VALUES_MAX)
    return E_INVALIDARG;
  {
    KVALTASK_REF task;
    if (task) task->LockAlarmData("CAlarmFilter::SetFilter");
    {
      std::lock_guard<std::mutex> l(m_lists_cs);
      for (kvdalsrr_msg *m : {m_window.get(), m_print.get()})
        m->SetFilter(text ? expr.c_str() : nullptr, field->name, field->offset, field->length, field->kind);
    }
    if (task) task->UnlockAlarmData("CAlarmFilter::SetFilter");
  }
  FireAll();
  return S_OK;
}

HRESULT CAlarmFilter::GetFilter(LONG, VARIANT *values) {
  if (!values) return E_POINTER;
  VariantInit(values);
  return E_NOTIMPL;
}

HRESULT CAlarmFilter::Filter() {
  FireAll();
  return S_OK;
}

HRESULT CAlarmFilter::Sort(LONG dwPropertyId, LONG asc) {
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
    m_set.sort = int32_t(dwPropertyId);
    m_set.ascending = asc != 0;
  }
  FireAll();
  return S_OK;
}

HRESULT CAlarmFilter::Acknowledge(BSTR opr, BSTR groupname) {
  KVALTASK_REF task;
  if (!task) return S_OK;
  WINDOW_SETTINGS s = Settings();
  std::string group = kvcom_bstr_to_ansi(groupname);
  task->LockAlarmData("CAlarmFilter::Acknowledge");
  {
    std::lock_guard<std::mutex> l(m_lists_cs);
    if (Rebuild(task.get(), s)) {
      std::vector<void *> acks;
      for (void *p : *m_window->GetData()) {
        const srr_alarm_rec *r = static_cast<const srr_alarm_rec *>(p);
        if (group.empty() || std::string(r->group, strnlen(r->group, sizeof r->group)) == group) acks.push_back(p);
      }
      task->AcknowledgeAlarmEx(acks, opr);
    }
  }
  task->UnlockAlarmData("CAlarmFilter::Acknowledge");
  return S_OK;
}

HRESULT CAlarmFilter::SetLocaleID(ULONG dwLcid) {
  std::lock_guard<std::mutex> l(m_settings_cs);
  m_set.lang = LANGID(dwLcid & 0xFFFF);
  return S_OK;
}

HRESULT CAlarmFilter::PutReferencePoint(ULONG refPoint) {
  std::lock_guard<std::mutex> l(m_settings_cs);
  m_ref = int32_t(refPoint);
  return S_OK;
}

HRESULT CAlarmFilter::PutScrollPoint(LONG scrollPoint) {
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
    m_scroll = int32_t(scrollPoint);
    int64_t r = int64_t(m_ref) + int64_t(scrollPoint);
    m_ref = r < 0 ? 0 : r > INT32_MAX ? INT32_MAX : int32_t(r);
  }
  FireAll();
  return S_OK;
}

HRESULT CAlarmFilter::PutItemsNumber(ULONG cItems) {
  std::lock_guard<std::mutex> l(m_settings_cs);
  m_items = uint32_t(cItems);
  return S_OK;
}

HRESULT CAlarmFilter::PutStrategy(ULONG strategy) {
  std::lock_guard<std::mutex> l(m_settings_cs);
  m_strategy = uint32_t(strategy);
  return S_OK;
}

HRESULT CAlarmFilter::EnumConnectionPoints(IEnumConnectionPoints **out) {
  IConnectionPoint *p[2] = {&m_plain, &m_kv722};
  return kvcom_enum_points_create(p, 2, out);
}

HRESULT CAlarmFilter::FindConnectionPoint(REFIID riid, IConnectionPoint **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CWindowPoint *p = riid == IID_IWindowNotifySink ? &m_plain : riid == IID_IWindowNotifySinkKV722 ? &m_kv722 : nullptr;
  if (!p) return CONNECT_E_NOCONNECTION;
  p->AddRef();
  *out = p;
  return S_OK;
}
