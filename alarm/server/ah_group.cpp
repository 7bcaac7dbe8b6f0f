// ah_group.cpp: the AlarmGroup class: the acknowledgement of the group's alarms, the group as one
// alarm, and the group's properties for a property sink (its children are CAlarmGroupBase's).
#include "ah_group.h"
#include "kvalprop.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "kvaltask.h"
#include "kvaltask_ref.h"

namespace {

// Lets a client acknowledge, enable and observe a titled group of alarms as though it were one
// alarm. Acknowledging works on a copy of the alarm task's list, narrowed to the records whose
// group equals the title; enabling and disabling go to an alarm object created in FinalConstruct.
// A sink must be advised on m_point first, and its cookie then keys an entry in m_observed.
// Setting an observation stores that entry and sends the sink one array built by BrowserData, with
// m_cs released before the sink is called.
std::atomic<long> g_live_groups{0};

}  // namespace

CAlarmGroup::CAlarmGroup() : m_point(static_cast<IConnectionPointContainer *>(this), IID_IFWPropertyNotifySink) {
  g_live_groups++;
}

CAlarmGroup::~CAlarmGroup() { g_live_groups--; }

long CAlarmGroup::LiveCount() { return g_live_groups.load(); }

HRESULT CAlarmGroup::FinalConstruct() {
  CLSID clsid;
  // A failure here is not reported: m_alarm then stays null, and Enable, Disable and AlarmString
  // answer S_OK with no alarm behind them.
  if (CLSIDFromProgID(u"KVAlarmServer.Alarm", &clsid) == S_OK)
    CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IAlarm, (void **)&m_alarm);
  return S_OK;
}

void CAlarmGroup::FinalRelease() {
  m_point.close();
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    m_observed.Clear();
  }
  ReleaseChildren();
  if (m_alarm) m_alarm->Release();
  m_alarm = nullptr;
}

std::string CAlarmGroup::Title() {
  std::lock_guard<std::recursive_mutex> l(m_cs);
  return kvcom_bstr_to_ansi(m_title);
}

// ---- IAlarmGroup ----

HRESULT CAlarmGroup::GroupAcknowledge(BSTR opr) {
  KVALTASK_REF task;
  if (!task) return S_OK;
  std::vector<srr_alarm_rec> copy;
  if (!task->CopyAlarmList(&copy)) return S_OK;
  std::string title = Title();
  // The list holds pointers into copy, so copy must neither grow nor go away before
  // AcknowledgeAlarmEx returns.
  std::vector<void *> list;
  // An empty title, as the root has, selects every record; otherwise the names must match exactly.
  // strnlen bounds the read, since a name that fills its field may have no terminator.
  for (srr_alarm_rec &r : copy)
    if (title.empty() || std::string(r.group, strnlen(r.group, sizeof r.group)) == title) list.push_back(&r);
  task->AcknowledgeAlarmEx(list, opr);
  return S_OK;
}

// ---- IAlarm: the group as one alarm ----

HRESULT CAlarmGroup::Acknowledge() { return GroupAcknowledge(nullptr); }
HRESULT CAlarmGroup::AcknowledgeEx(BSTR opr) { return GroupAcknowledge(opr); }
HRESULT CAlarmGroup::Enable() { return m_alarm ? m_alarm->Enable() : S_OK; }
HRESULT CAlarmGroup::Disable() { return m_alarm ? m_alarm->Disable() : S_OK; }
HRESULT CAlarmGroup::AlarmString(BSTR *szName) {
  if (!szName) return E_POINTER;
  *szName = nullptr;
  return m_alarm ? m_alarm->AlarmString(szName) : S_OK;
}
HRESULT CAlarmGroup::getIDSeq(ALARMIDSEQ *) { return S_OK; }
HRESULT CAlarmGroup::get_LogEntry(LONG, LONG, BSTR *logEntry) {
  if (logEntry) *logEntry = nullptr;  // an out value: written, never read
  return S_OK;
}
HRESULT CAlarmGroup::set_LogEntry(LONG, LONG, BSTR, BSTR) { return S_OK; }

HRESULT CAlarmGroup::NewGroup(CAlarmGroupBase **out) { return al_group_new<CAlarmGroup>(out); }

// ---- the property sink ----

bool CAlarmGroup::Valid(DWORD cookie) {
  IUnknown *s = nullptr;
  if (FAILED(m_point.sink(cookie, IID_IUnknown, (void **)&s)) || !s) return false;
  s->Release();
  return true;
}

// Only checks that the cookie is connected: no observation is stored and nothing is sent.
HRESULT CAlarmGroup::ObserveAllProperties(ULONG dwCookie, ULONG) { return Valid(dwCookie) ? S_OK : E_FAIL; }

// One entry for this group: the values of its record in the alarm task's group list (ids 1, 2,
// 3, 21 and 28; others empty); without any group list, none.
SAFEARRAY *CAlarmGroup::BrowserData(const std::vector<LONG> &ids) {
  KVALTASK_REF task;
  if (!task) return nullptr;
  auto groups = task->Groups();
  if (groups->empty()) return nullptr;
  std::string title = Title();
  // Stays null when the title is not in the list; the entry is still made, with a null string for
  // id 28. Otherwise it points into *groups, which must live until the text is copied.
  const srr_group_rec *rec = nullptr;
  for (const srr_group_rec &g : *groups)
    if (std::string(g.name, strnlen(g.name, sizeof g.name)) == title) {
      rec = &g;
      break;
    }
  SAFEARRAY *out = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  if (!out) return nullptr;
  VARIANT *entry = nullptr;
  SafeArrayAccessData(out, (void **)&entry);
  // The entry is nested: ids {3, 28} give [this group, 2, [[3, title], [28, text]]]. A failed
  // allocation at an inner level clears ok, and the whole array is then destroyed.
  VARIANT *triple = nullptr, *pairs = nullptr;
  bool ok = alprop_make_vector(&entry[0], 3, &triple);
  if (ok) {
    triple[0].vt = VT_UNKNOWN;
    triple[0].punkVal = static_cast<IAlarmGroup *>(this);
    // The array owns this reference; destroying the array clears its variants and so releases it.
    static_cast<IAlarmGroup *>(this)->AddRef();
    triple[1].vt = VT_I4;
    triple[1].lVal = LONG(ids.size());
    ok = alprop_make_vector(&triple[2], ULONG(ids.size()), &pairs);
  }
  for (size_t k = 0; ok && k < ids.size(); k++) {
    VARIANT *pair = nullptr;
    if (!(ok = alprop_make_vector(&pairs[k], 2, &pair))) break;
    pair[0].vt = VT_I4;
    pair[0].lVal = ids[k];
    VARIANT &v = pair[1];
    switch (ids[k]) {
      case 1:
      case 2:
        v.vt = VT_I4;
        v.lVal = 0;
        break;
      case 3:
      case 21:
        v.vt = VT_BSTR;
        v.bstrVal = kvcom_bstr_from_ansi(title.c_str());
        break;
      case 28:
        v.vt = VT_BSTR;
        v.bstrVal = rec ? kvcom_bstr_from_ansi(std::string(rec->text, strnlen(rec->text, sizeof rec->text)).c_str())
                        : nullptr;
        break;
      default:
        break;
    }
  }
  SafeArrayUnaccessData(out);
  if (!ok) {
    SafeArrayDestroy(out);
    return nullptr;
  }
  return out;
}

HRESULT CAlarmGroup::SetObservedProperties(ULONG dwCookie, ULONG dwBufferTime, ULONG cCount, LONG *pdwDispid,
                                           LONG *pBool) {
  if (!pBool) return E_POINTER;
  *pBool = 0;
  // The root accepts the request without checking the cookie, storing an observation or calling a
  // sink.
  if (Title().empty()) {
    *pBool = 1;
    return S_OK;
  }
  if (!Valid(dwCookie)) return E_FAIL;
  if (cCount && !pdwDispid) return E_POINTER;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    IObservedAlarmProperty *p = nullptr;
    // A buffer time of 0 becomes 1, because SetBufferTime refuses 0 and the insert would fail.
    // Insert hands out a reference besides the map's own, which is released at once.
    if (FAILED(m_observed.Insert(dwCookie, dwBufferTime ? dwBufferTime : 1, cCount, pdwDispid, &p))) return E_FAIL;
    p->Release();
  }
  *pBool = 1;
  std::vector<LONG> ids(pdwDispid, pdwDispid + cCount);
  SAFEARRAY *data = BrowserData(ids);
  IFWPropertyNotifySink *sink = nullptr;
  if (SUCCEEDED(m_point.sink(dwCookie, &sink)) && sink) {
    // The sink gets the address of a second pointer, so data still names the array to destroy
    // whatever the sink writes there.
    SAFEARRAY *p = data;
    sink->OnFWChanged(&p);
    sink->Release();
  }
  if (data) SafeArrayDestroy(data);
  return S_OK;
}

HRESULT CAlarmGroup::GetObservedProperties(ULONG dwCookie, ULONG *pcCount, LONG **ppdwDispid) {
  if (!pcCount || !ppdwDispid) return E_POINTER;
  *pcCount = 0;
  *ppdwDispid = nullptr;
  KvComPtr<IObservedAlarmProperty> e;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    // attach takes over the reference from Find, which keeps the entry alive after m_cs is
    // released even if the cookie is observed anew meanwhile.
    e.attach(m_observed.Find(dwCookie));
  }
  if (!e) return E_FAIL;
  return e->GetPropertyIds(pcCount, ppdwDispid);
}

HRESULT CAlarmGroup::EnumConnectionPoints(IEnumConnectionPoints **out) { return m_point.enum_as_only(out); }

HRESULT CAlarmGroup::FindConnectionPoint(REFIID riid, IConnectionPoint **out) { return m_point.find_as_only(riid, out); }
