// kvcom_class.h: COM start-up per thread, the process's class table (class objects registered by the
// running program) and activation by CLSID or ProgID through the registry stand-in.
//
// COINIT_APARTMENTTHREADED puts the thread in a single-threaded apartment of its own (kvcom_apartment.h):
// the objects it makes and hands out, and the class objects it registers, are called on it through its
// message loop; COINIT_MULTITHREADED joins the multithreaded apartment. Activation finds the program's own registered classes
// first; with CLSCTX_LOCAL_SERVER (or REMOTE_SERVER, served as local) a class of another program is
// reached through its local server (kvcom_local.h); there are no in-process DLL servers. A class
// registered for local use is published for other processes (a suspended one at CoResumeClassObjects).
#pragma once

#include "kvcom_object.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK the first time on a thread, S_FALSE again (each call wants its CoUninitialize),
// RPC_E_CHANGED_MODE for the other mode.
HRESULT CoInitialize(void *reserved);
HRESULT CoInitializeEx(void *reserved, DWORD mode);
void CoUninitialize(void);

// Registers a class object; cookie is non-zero. With REGCLS_SUSPENDED it is found only after
// CoResumeClassObjects; a REGCLS_SINGLEUSE object is found once.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *object, DWORD ctx, DWORD flags, DWORD *cookie);
HRESULT CoRevokeClassObject(DWORD cookie); // CO_E_OBJNOTREG for an unknown cookie
HRESULT CoResumeClassObjects(void);

HRESULT CoGetClassObject(REFCLSID clsid, DWORD ctx, void *server_info, REFIID riid, void **out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD ctx, REFIID riid, void **out);

// ProgID to CLSID: HKCR\<ProgID>\CLSID, or through HKCR\<ProgID>\CurVer to the current version's
// ProgID; CO_E_CLASSSTRING when neither leads to a CLSID (a name with '\' is never looked up).
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID *out);
// CLSID to its (versioned) ProgID, HKCR\CLSID\{clsid}\ProgID, as a CoTaskMemAlloc'd text.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR *out);
HRESULT kvcom_clsid_from_progid(const char *progid, CLSID *out);

// The standard class factory of class T (no aggregation; LockServer holds the module lock).
class KvClassFactoryBase : public KvComObjectRoot, public IClassFactory {
public:
  KVCOM_BEGIN_QI_MAP(KvClassFactoryBase)
  KVCOM_QI_ENTRY(IClassFactory)
  KVCOM_END_QI_MAP()
  HRESULT LockServer(BOOL lock) override
  {
    if (lock)
      kvcom_module_lock();
    else
      kvcom_module_unlock();
    return S_OK;
  }
};

template <class T> class KvClassFactory : public KvClassFactoryBase {
public:
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    if (outer)
      return CLASS_E_NOAGGREGATION;
    return KvComObject<T>::CreateInstance(riid, out);
  }
  // Makes the class object (it does not hold the module lock).
  static HRESULT Create(REFIID riid, void **out) { return KvComObjectNoLock<KvClassFactory<T>>::CreateInstance(riid, out); }
};
