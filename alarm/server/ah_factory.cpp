// ah_factory.cpp: the class factory of the alarm server class, which makes no object while the
// alarm task is not up or the kernel asks it to end.
#include "alerthub.h"
#include "kvaltask_ref.h"
#include "kvkernel.h"

HRESULT CAlarmServerClassFactory::CreateInstance(IUnknown *outer, REFIID, void **out) {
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
  // The alarm server object itself is not part of this program yet: its creation fails.
  return E_NOINTERFACE;
}

