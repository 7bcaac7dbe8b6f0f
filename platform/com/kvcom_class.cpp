// kvcom_class.cpp: thread start-up, the class table and activation.

#include "kvcom_class.h"

#include "kvcom_apartment.h"
#include "kvcom_bstr.h"
#include "kvcom_conn.h"
#include "kvcom_local.h"
#include "kvreg.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts COM start-ups per thread and keeps one process-wide table of class objects, guarded by
// g_mutex. Registering adds an entry and, for local or remote server contexts, publishes the class
// to other processes; revoking takes both back. Activation finds an entry and takes a reference
// under the lock, then calls the object with the lock released, because such calls may come back
// into this code. A class not in the table is passed to the local server code if the context
// allows it. The ProgID functions work on the registry alone.
struct ThreadState {
  int inits = 0;
  DWORD mode = 0;
};
thread_local ThreadState t_com;

// One registration. The entry owns one reference to object, taken in CoRegisterClassObject and
// given up when the entry is removed.
struct ClassEntry {
  CLSID clsid;
  IUnknown *object;
  DWORD ctx;
  DWORD flags;
  DWORD cookie;
  bool suspended;
  bool used; // a single-use object that was handed out
  std::shared_ptr<KvComApartment> home; // the registering thread's apartment: activations run there
};

std::mutex g_mutex;
// Never destroyed: the readers and workers that answer activations and class questions go on
// while a process that returned from main runs its static destructors.
std::vector<ClassEntry> &g_classes = *new std::vector<ClassEntry>;
// Guarded by g_mutex, like the table.
DWORD g_next_cookie = 1;

bool initialised()
{
  return t_com.inits > 0;
}

std::string reg_default(const std::string &path)
{
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return std::string();
  char buf[512];
  // One byte is held back so that the NUL written at buf[size] still fits when the value fills all
  // 511 bytes.
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueEx(k, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  // A missing key, a failed query and a value of another type all read as empty text, so callers
  // need only one test.
  if (rc != ERROR_SUCCESS || type != REG_SZ)
    return std::string();
  buf[size] = 0;
  return buf;
}

bool key_exists(const std::string &path)
{
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

} // namespace

HRESULT CoInitialize(void *reserved)
{
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void *, DWORD mode)
{
  // Only the apartment bit counts; other flags are dropped, so a mode of 0x6 is treated as 0x2 and
  // agrees with an earlier 0x2.
  mode &= COINIT_APARTMENTTHREADED;
  if (t_com.inits > 0) {
    // A refused call is not counted, so it must not be paired with a CoUninitialize.
    if (t_com.mode != mode)
      return RPC_E_CHANGED_MODE;
    t_com.inits++;
    return S_FALSE;
  }
  t_com.inits = 1;
  t_com.mode = mode;
  if (mode == COINIT_APARTMENTTHREADED)
    kvcom_apartment_enter();
  return S_OK;
}

void CoUninitialize(void)
{
  // The count is lowered only while positive, so a surplus call does nothing. After two
  // initialisations the first call leaves 1 and the apartment stays; the second ends it.
  if (t_com.inits > 0 && --t_com.inits == 0 && t_com.mode == COINIT_APARTMENTTHREADED)
    kvcom_apartment_leave(); // calls still queued for the thread answer that their object is gone
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *object, DWORD ctx, DWORD flags, DWORD *cookie)
{
  if (!object || !cookie)
    return E_INVALIDARG;
  *cookie = 0;
  if (!initialised())
    return CO_E_NOTINITIALIZED;
  // Any flag bit outside these is refused; REGCLS_SINGLEUSE is 0 and so needs no bit here.
  if (flags & ~(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED))
    return E_INVALIDARG;
  DWORD c;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    object->AddRef();
    c = g_next_cookie++;
    // Zero is skipped when the counter wraps, because a zero in *cookie stands for a failed
    // registration.
    if (g_next_cookie == 0)
      g_next_cookie = 1;
    g_classes.push_back({clsid, object, ctx, flags, c, (flags & REGCLS_SUSPENDED) != 0, false, kvcom_apartment()});
  }
  if ((ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) && !(flags & REGCLS_SUSPENDED)) {
    // Other processes find the class through its entry in the COM directory: published once it is
    // in the table, so that a client that finds the entry at once is served.
    HRESULT hr = kvcom_local_publish(clsid);
    if (FAILED(hr)) {
      {
        // The lock was released while publishing, so the table may have changed; the entry is
        // looked up again by its cookie instead of by a remembered position.
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_classes.begin(); it != g_classes.end(); ++it)
          if (it->cookie == c) {
            g_classes.erase(it);
            break;
          }
      }
      object->Release();
      return hr;
    }
  }
  *cookie = c;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
  IUnknown *obj = nullptr;
  CLSID clsid{};
  bool published = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_classes.begin(); it != g_classes.end(); ++it)
      if (it->cookie == cookie) {
        // The entry's reference passes to obj, so erasing the entry does not drop it; the Release
        // at the end does.
        obj = it->object;
        clsid = it->clsid;
        published = (it->ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) != 0;
        g_classes.erase(it);
        break;
      }
    // The entry stays while another registration of this process publishes the class.
    for (const ClassEntry &e : g_classes)
      if (e.clsid == clsid && (e.ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        published = false;
  }
  if (!obj)
    return CO_E_OBJNOTREG;
  if (published)
    kvcom_local_unpublish(clsid);
  obj->Release(); // outside the table's lock: the release may call back into COM
  return S_OK;
}

HRESULT CoResumeClassObjects(void)
{
  // The class ids are collected under the lock and published after it, since publishing calls out
  // of this file.
  std::vector<CLSID> publish;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (ClassEntry &e : g_classes) {
      if (e.suspended && (e.ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        publish.push_back(e.clsid);
      // Cleared for every entry, also those for in-process use, which need no publishing and can
      // be found from here on.
      e.suspended = false;
    }
  }
  // Published only now, so that no other process reaches a class before the program is ready.
  for (const CLSID &c : publish) {
    HRESULT hr = kvcom_local_publish(c);
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD ctx, void *, REFIID riid, void **out)
{
  if (!out)
    return E_INVALIDARG;
  *out = nullptr;
  if (!initialised())
    return CO_E_NOTINITIALIZED;
  if (!(ctx & CLSCTX_ALL))
    return E_INVALIDARG;
  IUnknown *obj = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (ClassEntry &e : g_classes) {
      if (e.clsid != clsid || e.suspended || e.used)
        continue;
      // Neither multiple-use flag is set, so this is a single-use object. Marking it under the
      // same lock as the search keeps two threads from both getting it.
      if ((e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0)
        e.used = true;
      obj = e.object;
      // Taken before the lock is released; otherwise a concurrent CoRevokeClassObject could drop
      // the last reference before QueryInterface runs.
      obj->AddRef();
      break;
    }
  }
  if (obj) {
    HRESULT hr = obj->QueryInterface(riid, out);
    obj->Release();
    return hr;
  }
  // Room for the 38 characters of a braced GUID and its NUL.
  char text[39];
  kvcom_guid_to_text(clsid, text);
  // A remote context is served as local: there is no network activation.
  if (ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER))
    return kvcom_local_class_object(clsid, riid, out);
  if (!key_exists(std::string("CLSID\\") + text))
    return REGDB_E_CLASSNOTREG;
  // Registered, but its server is another program, and only in-process classes were asked for.
  return REGDB_E_CLASSNOTREG;
}

std::shared_ptr<KvComApartment> kvcom_local_class_home(REFCLSID clsid)
{
  // Only looks: a single-use entry is not marked here, so kvcom_local_create can still find it
  // afterwards. Null means either that no entry matches or that the class was registered outside a
  // single-threaded apartment.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const ClassEntry &e : g_classes)
    if (e.clsid == clsid && !e.suspended && !e.used && (e.ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
      return e.home;
  return nullptr;
}

HRESULT kvcom_local_create(REFCLSID clsid, REFIID iid, IUnknown **out)
{
  *out = nullptr;
  IClassFactory *cf = nullptr;
  IUnknown *obj = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (ClassEntry &e : g_classes) {
      // Stricter than the search in CoGetClassObject: a class registered only for in-process use
      // is not served here.
      if (e.clsid != clsid || e.suspended || e.used || !(e.ctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        continue;
      if ((e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0)
        e.used = true;
      obj = e.object;
      obj->AddRef();
      break;
    }
  }
  // Reached also when the class was revoked, or its single-use object handed out, since the caller
  // last asked.
  if (!obj)
    return CO_E_SERVER_EXEC_FAILURE;
  HRESULT hr = obj->QueryInterface(IID_IClassFactory, reinterpret_cast<void **>(&cf));
  // A successful QueryInterface gave cf a reference of its own, so the one taken under the lock
  // can go.
  obj->Release();
  if (FAILED(hr))
    return hr;
  hr = cf->CreateInstance(nullptr, iid, reinterpret_cast<void **>(out));
  cf->Release();
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD ctx, REFIID riid, void **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  IClassFactory *cf = nullptr;
  HRESULT hr = CoGetClassObject(clsid, ctx, nullptr, IID_IClassFactory, reinterpret_cast<void **>(&cf));
  if (FAILED(hr))
    return hr;
  // CoGetClassObject asked for IClassFactory, so cf can be used directly; it is released whether
  // or not the instance could be made.
  hr = cf->CreateInstance(outer, riid, out);
  cf->Release();
  return hr;
}

HRESULT kvcom_clsid_from_progid(const char *progid, CLSID *out)
{
  if (!out)
    return E_INVALIDARG;
  *out = CLSID_NULL;
  if (!progid || !*progid)
    return CO_E_CLASSSTRING;
  std::string name = progid;
  // Each round follows one CurVer link: if "App.Doc" has no CLSID but a CurVer of "App.Doc.2", the
  // next round reads App.Doc.2\CLSID. The limit of 8 ends a chain that loops back on itself.
  for (int depth = 0; depth < 8; depth++) {
    // Also ends the search when the previous round found no CurVer, since the name is then empty.
    if (name.empty() || name.size() > 255 || name.find('\\') != std::string::npos)
      return CO_E_CLASSSTRING;
    std::string text = reg_default(name + "\\CLSID");
    if (!text.empty())
      return kvcom_guid_from_text(text.c_str(), out) ? S_OK : CO_E_CLASSSTRING;
    name = reg_default(name + "\\CurVer");
  }
  return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID *out)
{
  if (!progid || !out)
    return E_INVALIDARG;
  std::string name;
  for (LPCOLESTR p = progid; *p; p++) {
    // Only ASCII names are accepted, which makes the narrowing cast exact. The size test stops an
    // overlong text early; a name of exactly 256 characters gets through and is refused by
    // kvcom_clsid_from_progid.
    if (*p > 0x7f || name.size() > 255)
      return CO_E_CLASSSTRING;
    name.push_back(char(*p));
  }
  return kvcom_clsid_from_progid(name.c_str(), out);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR *out)
{
  if (!out)
    return E_INVALIDARG;
  *out = nullptr;
  char text[39];
  kvcom_guid_to_text(clsid, text);
  std::string progid = reg_default(std::string("CLSID\\") + text + "\\ProgID");
  if (progid.empty())
    return REGDB_E_CLASSNOTREG;
  std::u16string w = kvcom_utf8_to_u16(progid);
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!*out)
    return E_OUTOFMEMORY;
  // Runs one step past the text to write the NUL, for which the allocation has one extra
  // character. The caller frees the text with CoTaskMemFree.
  for (size_t i = 0; i <= w.size(); i++)
    (*out)[i] = i < w.size() ? w[i] : 0;
  return S_OK;
}
