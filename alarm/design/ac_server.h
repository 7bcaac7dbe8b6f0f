// ac_server.h: CAlarmServerDesign, the AlarmServerDesign class: the alarm server's interfaces with
// design-time content: the alarm groups configured in the Kvapp under one root group, and the
// property catalogue. What needs a running alarm logger (filters, status) is answered empty.
#pragma once

#include <mutex>

#include "alertcfg.h"
#include "kvalarmserver.h"
#include "kvcom.h"

class CAlarmServerDesign : public KvComObjectRoot,
                           public IAlarmServerDesign,
                           public IAlarmServer,
                           public IViewerConfiguration {
public:
  KVCOM_BEGIN_QI_MAP(CAlarmServerDesign)
  KVCOM_QI_ENTRY(IAlarmServerDesign)
  KVCOM_QI_ENTRY(IAlarmServer)
  KVCOM_QI_ENTRY(IViewerConfiguration)
  KVCOM_END_QI_MAP()

  void FinalRelease();

  // IAlarmServer
  HRESULT GetAlarmRoot(IAlarmGroup **ppAlarmGroup) override;
  HRESULT GetPresentFilter(IAlarmFilter **ppAlarmFilter) override;
  HRESULT GetPotentialFilter(IAlarmFilter **ppAlarmFilter) override;
  HRESULT GetLoggedFilter(BSTR logName, IAlarmFilter **ppAlarmFilter) override;
  HRESULT GetStatus(OPCEVENTSERVERSTATUS **ppAlarmServerStatus) override;
  HRESULT GetStatusEx(ULONG dwCookie) override;
  // IViewerConfiguration
  HRESULT GetAvailableProperties(ULONG dwMode, SAFEARRAY **ppAlarmPropArray) override;
  HRESULT GetGroupProperties(SAFEARRAY **ppAlarmPropArray) override;
  HRESULT TypeRange(BSTR propertyName, ULONG *pdwCount, ULONG **values, BSTR **keys, ULONG *pMin,
                    ULONG *pMax) override;
  HRESULT GetControl(ULONG dwMode, BSTR methodName, LONG *pbResult) override;

private:
  std::mutex m_cs;
  IAlarmGroup *m_root = nullptr; // made by the first GetAlarmRoot
};

// The environment value name as a wide text ("" when unset).
std::u16string ac_env(const char *name);
