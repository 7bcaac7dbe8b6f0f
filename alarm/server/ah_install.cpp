// ah_install.cpp: registration of Alerthub (the application and class scripts, the type library,
// optionally the service). Its service entry starts on demand and names no account, so the service
// runs as the one who starts it.
#include "alerthub.h"

HRESULT CServiceModule::RegisterServer(BOOL typelib, BOOL service) {
  return RegisterService(IDR_KVALARMSERVER, AH_APPID, typelib, service, true);
}

HRESULT CServiceModule::UnregisterServer() { return UnregisterService(IDR_KVALARMSERVER, true); }
