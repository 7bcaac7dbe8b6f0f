// ah_server.h: CAlarmServer, the AlarmServer class: the object a client makes first. It holds the
// client's tree of alarm groups (a root with one child per group of the alarm logger, as the
// group list stood when it was made) and a present-alarm filter, answers locale, error-text and
// property-catalogue requests, tells whether the alarm task runs, and takes the client's heart
// beats on its IServerShutdown connection point.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "kvalarmserver.h"
#include "kvcom.h"

class CAlarmServer;

// The shutdown point: an Advise gives the first heart beat, an Unadvise drops the cookie's.
class CShutdownPoint : public KvComConnectionPoint {
public:
  CShutdownPoint(CAlarmServer *server, IConnectionPointContainer *owner);
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  bool Has(DWORD cookie);

private:
  CAlarmServer *m_server;
};

class CAlarmServer : public KvComObjectRoot,
                     public IAlarmServer,
                     public IAlarmCommon,
                     public IViewerConfiguration,
                     public IStatusInfo,
                     public IConnectionPointContainer,
                     public IExternalConnection {
public:
  KVCOM_BEGIN_QI_MAP(CAlarmServer)
  KVCOM_QI_ENTRY(IAlarmServer)
  KVCOM_QI_ENTRY(IAlarmCommon)
  KVCOM_QI_ENTRY(IViewerConfiguration)
  KVCOM_QI_ENTRY(IStatusInfo)
  KVCOM_QI_ENTRY(IConnectionPointContainer)
  KVCOM_QI_ENTRY(IExternalConnection)
  KVCOM_END_QI_MAP()

  CAlarmServer();
  HRESULT FinalConstruct();
  void FinalRelease();

  // IAlarmServer
  HRESULT GetAlarmRoot(IAlarmGroup **ppAlarmGroup) override;
  HRESULT GetPresentFilter(IAlarmFilter **ppAlarmFilter) override;
  HRESULT GetPotentialFilter(IAlarmFilter **ppAlarmFilter) override;
  HRESULT GetLoggedFilter(BSTR logName, IAlarmFilter **ppAlarmFilter) override;
  HRESULT GetStatus(OPCEVENTSERVERSTATUS **ppAlarmServerStatus) override;
  HRESULT GetStatusEx(ULONG dwCookie) override;
  // IAlarmCommon
  HRESULT SetLocaleID(ULONG dwLcid) override;
  HRESULT GetLocaleID(ULONG *pdwLcid) override;
  HRESULT QueryAvailableLocaleIDs(ULONG *pdwCount, ULONG **ppdwLcid) override;
  HRESULT GetErrorString(HRESULT dwError, BSTR *ppString) override;
  HRESULT SetClientName(BSTR szName) override;
  // IViewerConfiguration
  HRESULT GetAvailableProperties(ULONG dwMode, SAFEARRAY **ppAlarmPropArray) override;
  HRESULT GetGroupProperties(SAFEARRAY **ppAlarmPropArray) override;
  HRESULT TypeRange(BSTR propertyName, ULONG *pdwCount, ULONG **values, BSTR **keys, ULONG *pMin,
                    ULONG *pMax) override;
  HRESULT GetControl(ULONG dwMode, BSTR methodName, LONG *pbResult) override;
  // IStatusInfo
  HRESULT GetStatusEx(LONG a_dwCookie) override;
  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override;
  // IExternalConnection
  DWORD AddConnection(DWORD extconn, DWORD reserved) override;
  DWORD ReleaseConnection(DWORD extconn, DWORD reserved, BOOL last_release_closes) override;

  // The shutdown point's Unadvise of a cookie begins (no more heart beats of it, its entry
  // dropped) and ends (its entry dropped again once the sink is gone).
  void BeginUnadvise(DWORD cookie);
  void EndUnadvise(DWORD cookie);
  // Seconds since 1970 of the cookie's last heart beat, 0 when it has none.
  uint32_t HeartBeat(DWORD cookie);

private:
  void CreateAlarmGroups();
  LCID Locale();
  HRESULT PropertyArray(const int32_t *ids, size_t n, SAFEARRAY **out);

  CShutdownPoint m_point;
  IAlarmGroup *m_root = nullptr;
  IAlarmFilter *m_filter = nullptr;
  std::string m_client;
  std::atomic<LCID> m_lcid{0};
  std::map<DWORD, uint32_t> m_heartbeats; // under the object lock
  std::map<DWORD, int> m_unadvising;      // cookies whose Unadvise runs, under the object lock
  std::string m_module_name;
  std::atomic<LONG> m_connections{0};
  const char *m_name = "CAlarmServer";
};
