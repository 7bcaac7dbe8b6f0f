// ah_observed.h: what an alarm filter keeps per advise cookie that observes properties: the
// cookie, the buffer time of its update thread, the observed property ids and the stop event of
// that thread, as a reference-counted object of this process only (IObservedAlarmProperty is in
// no type library and never leaves the process), and the map from cookie to it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kvcom.h"
#include "kvsync.h"

// {493B24E7-1449-11D3-BB04-00609704670A}
KVCOM_IID(IID_IObservedAlarmProperty, 0x493B24E7, 0x1449, 0x11D3, 0xBB, 0x04, 0x00, 0x60, 0x97, 0x04, 0x67, 0x0A);

struct IObservedAlarmProperty : IUnknown {
  static constexpr const IID &iid = IID_IObservedAlarmProperty;
  virtual HRESULT SetCookie(DWORD cookie) = 0;
  virtual HRESULT GetCookie(DWORD *cookie) = 0;
  virtual HRESULT GetStopEvent(HANDLE *event) = 0;
  virtual HRESULT SetBufferTime(DWORD ms) = 0;
  virtual HRESULT GetBufferTime(DWORD *ms) = 0;
  virtual HRESULT SetPropertyIds(ULONG count, const LONG *ids) = 0;
  // A copy of the ids made with the COM task allocator (null for none), and their number.
  virtual HRESULT GetPropertyIds(ULONG *count, LONG **ids) = 0;
};

class CObservedAlarmProperty : public KvComObjectRoot, public IObservedAlarmProperty {
public:
  KVCOM_BEGIN_QI_MAP(CObservedAlarmProperty)
  KVCOM_QI_ENTRY(IObservedAlarmProperty)
  KVCOM_END_QI_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT SetCookie(DWORD cookie) override;
  HRESULT GetCookie(DWORD *cookie) override;
  HRESULT GetStopEvent(HANDLE *event) override;
  HRESULT SetBufferTime(DWORD ms) override;
  HRESULT GetBufferTime(DWORD *ms) override;
  HRESULT SetPropertyIds(ULONG count, const LONG *ids) override;
  HRESULT GetPropertyIds(ULONG *count, LONG **ids) override;

private:
  std::mutex m_cs;
  const char *m_name = "CObservedAlarmProperty";
  DWORD m_cookie = 0;
  DWORD m_buffer_ms = 0;
  std::vector<LONG> m_ids;
  HANDLE m_stop = nullptr; // auto-reset, made non-signalled
};

// Cookie to entry; each entry holds one reference. Not locked: its filter locks it.
class CObservedPropertiesMap {
public:
  ~CObservedPropertiesMap() { Clear(); }
  // The entry (AddRef'd for the caller) or null.
  IObservedAlarmProperty *Find(DWORD cookie);
  // Makes an entry (an old one of the cookie is removed first); S_OK with it AddRef'd for the
  // caller, or the failure.
  HRESULT Insert(DWORD cookie, DWORD buffer_ms, ULONG count, const LONG *ids, IObservedAlarmProperty **out);
  void Remove(DWORD cookie);
  void Clear();
  size_t Size() const { return m_map.size(); }

private:
  std::map<DWORD, IObservedAlarmProperty *> m_map;
};
