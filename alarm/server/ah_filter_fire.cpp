// ah_filter_fire.cpp: an update of one cookie: the window list rebuilt, the window placed, the
// window data built (alarm objects and observed values) and handed to the cookie's sink, the
// window-changed call of the newer sink interface first; sinks whose calls fail are unadvised.
#include <cstdio>
#include <cstring>
#include <new>

#include "ah_alarm.h"
#include "ah_filter.h"
#include "ah_propvalue.h"
#include "kvalprop.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"
#include "kvdbgout.h"

namespace {

// A trace line of the filter goes to the alarm task's log, to its outputs whose levels take it:
// an update every buffer time must not fill the debugger output of a run without trace options.
void trace(int level, const char *format, std::initializer_list<MSG_ARG> args = {}) {
  KVALTASK_REF task;
  if (task) task->LogMessage(level, format, args);
}

}  // namespace

void ah_window_place(int32_t *ref, uint32_t items, uint32_t total, uint32_t *n) {
  uint32_t count = items < total ? items : total;
  int64_t r = *ref < 0 ? 0 : *ref;
  // A window running past the end is shortened by one and moved back to end at the last record;
  // the count never goes below 0 and the reference point never past total - count.
  if (r + count > total && count > 0) count--;
  if (r + count > total) r = int64_t(total) - count;
  *ref = int32_t(r);
  *n = count;
}

SAFEARRAY *ah_window_data(const std::vector<const srr_alarm_rec *> &recs, const std::vector<LONG> &ids, LANGID lang,
                          CKVAlarmTask *task, const AH_ALARM_MAKER &make) {
  SAFEARRAY *out = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(recs.size()));
  if (!out) return nullptr;
  VARIANT *items = nullptr;
  SafeArrayAccessData(out, (void **)&items);
  bool ok = true;
  for (size_t i = 0; ok && i < recs.size(); i++) {
    VARIANT *triple = nullptr, *pairs = nullptr;
    if (!(ok = alprop_make_vector(&items[i], 3, &triple))) break;
    triple[0].vt = VT_I4;
    triple[0].lVal = LONG(i);
    IUnknown *alarm = make ? make(recs[i]) : ah_alarm_create(recs[i]);
    if (!(ok = alarm != nullptr)) break;
    triple[1].vt = VT_UNKNOWN;
    triple[1].punkVal = alarm;
    if (!(ok = alprop_make_vector(&triple[2], ULONG(ids.size()), &pairs))) break;
    for (size_t k = 0; ok && k < ids.size(); k++) {
      VARIANT *pair = nullptr;
      if (!(ok = alprop_make_vector(&pairs[k], 2, &pair))) break;
      pair[0].vt = VT_I4;
      pair[0].lVal = ids[k];
      ah_property_value(*recs[i], int32_t(ids[k]), lang, task, &pair[1]);
    }
  }
  SafeArrayUnaccessData(out);
  if (!ok) {
    SafeArrayDestroy(out);
    return nullptr;
  }
  return out;
}

// What a failed sink call means for its connection: a broken connection (bit 0x10000), error 998
// or E_FAIL unadvise the cookie.
HRESULT CAlarmFilter::Outcome(CWindowPoint &point, DWORD cookie, HRESULT hr) {
  if (hr != 0 && ((hr & 0x10000) || (hr & 0xFFFF) == 998 || hr == E_FAIL)) point.Unadvise(cookie);
  return hr;
}

HRESULT CAlarmFilter::CallPlain(DWORD cookie, ULONG ref, ULONG total, SAFEARRAY *items) {
  IWindowNotifySink *s = nullptr;
  HRESULT hr = m_plain.sink(cookie, &s);
  if (hr == CONNECT_E_NOCONNECTION) return OLE_E_NOCONNECTION;
  if (FAILED(hr) || !s) return S_OK;
  SAFEARRAY *p = items;
  try {
    hr = s->OnWindowChanged(ref, total, &p);
  } catch (...) {
    hr = E_FAIL;
  }
  s->Release();
  return Outcome(m_plain, cookie, hr);
}

HRESULT CAlarmFilter::CallKV722(DWORD cookie, ULONG ref, ULONG total, SAFEARRAY *items, const LONG counts[7]) {
  IWindowNotifySinkKV722 *s = nullptr;
  HRESULT hr = m_kv722.sink(cookie, &s);
  if (hr == CONNECT_E_NOCONNECTION) return OLE_E_NOCONNECTION;
  if (FAILED(hr) || !s) return S_OK;
  SAFEARRAY *info = SafeArrayCreateVector(VT_VARIANT, 0, 8);
  if (!info) {
    s->Release();
    return E_OUTOFMEMORY;
  }
  VARIANT *iv = nullptr;
  SafeArrayAccessData(info, (void **)&iv);
  iv[0].vt = VT_I4;
  iv[0].lVal = 1000;
  for (int i = 0; i < 7; i++) {
    iv[i + 1].vt = VT_I4;
    iv[i + 1].lVal = counts ? counts[i] : 0;
  }
  SafeArrayUnaccessData(info);
  SAFEARRAY *p = items;
  try {
    hr = s->OnWindowChanged(ref, total, &info, &p);
  } catch (...) {
    hr = E_FAIL;
  }
  s->Release();
  SafeArrayDestroy(info);
  return Outcome(m_kv722, cookie, hr);
}

HRESULT CAlarmFilter::FireUpdate(ULONG dwAdviseCookie) {
  DWORD cookie = dwAdviseCookie;
  WINDOW_SETTINGS s = Settings();
  SAFEARRAY *data = nullptr;
  int32_t ref = 0;
  uint32_t n = 0, total = 0;
  LONG counts[7] = {0, 0, 0, 0, 0, 0, 0};
  bool empty = false;
  HRESULT result = S_OK;
  {
  KVALTASK_REF task;  // no hold on the task during the sinks' calls
  if (task) task->LockAlarmData("CAlarmFilter::FireUpdate");
  {
    std::lock_guard<std::mutex> l(m_lists_cs);
    if (!Rebuild(task.get(), s)) {
      empty = true;
      m_shown.clear();
    } else {
      KvComPtr<IObservedAlarmProperty> entry;
      uint32_t items;
      {
        std::lock_guard<std::mutex> ol(m_observe_cs);
        entry.attach(m_observed.Find(cookie));
      }
      {
        std::lock_guard<std::mutex> sl(m_settings_cs);
        ref = m_ref;
        items = m_items;
      }
      if (!entry) {
        result = E_FAIL;
      } else {
        ULONG cnt = 0;
        LONG *idp = nullptr;
        entry->GetPropertyIds(&cnt, &idp);
        std::vector<LONG> ids(idp, idp + cnt);
        CoTaskMemFree(idp);
        const std::vector<void *> &list = *m_window->GetData();
        total = uint32_t(list.size());
        for (void *p : list) {
          uint16_t st = static_cast<const srr_alarm_rec *>(p)->state;
          counts[st <= 5 ? st : 6]++;
        }
        ah_window_place(&ref, items, total, &n);
        {
          std::lock_guard<std::mutex> sl(m_settings_cs);
          m_ref = ref;
        }
        std::vector<const srr_alarm_rec *> recs;
        for (uint32_t i = 0; i < n; i++) recs.push_back(static_cast<const srr_alarm_rec *>(list[size_t(ref) + i]));
        std::map<OCCURRENCE, KvComPtr<IUnknown>> shown;
        auto make = [&](const srr_alarm_rec *r) -> IUnknown * {
          OCCURRENCE k{r->lan_id, r->seq, r->aid};
          auto it = m_shown.find(k);
          KvComPtr<IUnknown> a;
          if (it != m_shown.end() && ah_alarm_update(it->second.get(), r)) a = it->second;
          else a.attach(ah_alarm_create(r));
          if (!a) return nullptr;
          try {
            shown[k] = a;
          } catch (const std::bad_alloc &) {
            return nullptr;
          }
          return a.detach();
        };
        data = ah_window_data(recs, ids, s.lang, task.get(), make);
        if (!data) result = E_OUTOFMEMORY;
        else m_shown.swap(shown);  // the objects of alarms that left the window are no longer held here
      }
    }
  }
  if (task) task->UnlockAlarmData("CAlarmFilter::FireUpdate");
  }

  if (empty) {
    // Made after the lock is given back: a sink that calls back, or a slow one, holds up nothing.
    {
      std::lock_guard<std::mutex> sl(m_settings_cs);
      ref = m_ref;
    }
    CallPlain(cookie, ULONG(ref), 0, nullptr);
    CallKV722(cookie, ULONG(ref), 0, nullptr, nullptr);
    return S_OK;
  }
  if (!data) return result;
  trace(5, "FireUpdate with Ref: %d, %d of %d alarms, %d Unacked Alarms %d Unacked Normals",
        {ref, int(n), int(total), int(counts[3]), int(counts[1])});
  HRESULT hr = CallKV722(cookie, ULONG(ref), total, data, counts);
  result = S_OK;
  if (FAILED(hr)) {
    trace(8, "Fire_OnWindowChangeKV722 hr == %.08x", {uint32_t(hr)});
    HRESULT hr2 = CallPlain(cookie, ULONG(ref), total, data);
    if (hr == OLE_E_NOCONNECTION && hr2 == OLE_E_NOCONNECTION) {
      // Unadvised since its update began: no sink failed, and the filter's other sinks stay.
      result = OLE_E_NOCONNECTION;
    } else if (FAILED(hr2)) {
      trace(1, "Fire_OnWindowChange hr == %.08x", {uint32_t(hr2)});
      trace(1, "CAlarmFilter::FireUpdate() - Update failed - disconnecting...");
      DisconnectAll();
      result = hr;
    }
  }
  SafeArrayDestroy(data);
  return result;
}
