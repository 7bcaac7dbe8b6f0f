// ah_factory.cpp: the class factory of the alarm server class, which makes no object while the
// alarm task is not up or the kernel asks it to end.
#include "ah_server.h"
#include "alerthub.h"
#include "kvaltask_ref.h"
#include "kvkernel.h"

HRESULT CAlarmServerClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **out) {
  if (outer) {
    return CLASS_E_NOAGGREGATION;
  }
  if (!out) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  {
    KVALTASK_REF task;
    if (!task || ah_task_id() <= 0 || kv_test_term(0) != 0) {
      return E_FAIL;
    }
  }
  // A server object that cannot be made (no group list yet, or its groups or filter) is refused
  // as an interface the class does not have.
  HRESULT hr = KvComObject<CAlarmServer>::CreateInstance(IID_IAlarmServer, (void **)out);
  if (FAILED(hr)) {
    return E_NOINTERFACE;
  }
  IUnknown *p = static_cast<IUnknown *>(*out);
  *out = nullptr;
  hr = p->QueryInterface(riid, out);
  p->Release();
  return hr;
}

