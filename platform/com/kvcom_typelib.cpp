// kvcom_typelib.cpp: type-library registration as keys.

#include "kvcom_typelib.h"

#include "kvreg.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes a type library's description into HKEY_CLASSES_ROOT as text values and takes it away
// again. Both entry points build their key paths from the same libid and version texts, so
// unregistering finds what registering wrote. Registering stops at the first key that fails and
// returns that error, leaving the keys already written in place. Unregistering accepts keys that
// are already gone, so it can be repeated.
LONG set_text(const std::string &path, const char *name, const std::string &text)
{
  HKEY k;
  LONG rc = RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS)
    return rc;
  // The size counts the terminating NUL, which a REG_SZ value stores with its text.
  rc = RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()), DWORD(text.size() + 1));
  RegCloseKey(k);
  return rc;
}

std::string guid_text(const GUID &g)
{
  char t[39];
  kvcom_guid_to_text(g, t);
  return t;
}

std::string version_of(const KVCOM_TYPELIB *lib)
{
  char v[24];
  // Both parts are hexadecimal without leading zeros: major 1, minor 10 gives "1.a".
  snprintf(v, sizeof v, "%x.%x", unsigned(lib->major), unsigned(lib->minor));
  return v;
}

bool has_subkeys(const std::string &path)
{
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  char name[256];
  DWORD len = sizeof name;
  bool any = RegEnumKeyEx(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(k);
  return any;
}

} // namespace

HRESULT kvcom_register_typelib(const KVCOM_TYPELIB *lib, const char *path)
{
  if (!lib || !lib->libid || !path)
    return E_INVALIDARG;
  std::string lib_text = guid_text(*lib->libid);
  std::string base = "TypeLib\\" + lib_text + "\\" + version_of(lib);
  char lcid[16];
  // The language key is hexadecimal as well: 1033 becomes "409", 0 stays "0".
  snprintf(lcid, sizeof lcid, "%x", unsigned(lib->lcid));
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // "/opt/app/srv" gives "/opt/app"; a path without a slash gives an empty HELPDIR.
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  LONG rc = set_text(base, nullptr, lib->helpstring ? lib->helpstring : "");
  if (rc == ERROR_SUCCESS)
    rc = set_text(base + "\\" + lcid + "\\win32", nullptr, path);
  if (rc == ERROR_SUCCESS)
    rc = set_text(base + "\\FLAGS", nullptr, "0");
  if (rc == ERROR_SUCCESS)
    rc = set_text(base + "\\HELPDIR", nullptr, dir);
  for (size_t i = 0; rc == ERROR_SUCCESS && i < lib->iface_count; i++) {
    const KVCOM_TYPELIB_IFACE &f = lib->ifaces[i];
    std::string key = "Interface\\" + guid_text(*f.iid);
    rc = set_text(key, nullptr, f.name);
    if (rc == ERROR_SUCCESS)
      rc = set_text(key + "\\TypeLib", nullptr, lib_text);
    if (rc == ERROR_SUCCESS)
      rc = set_text(key + "\\TypeLib", "Version", version_of(lib));
    if (rc == ERROR_SUCCESS && f.automation) {
      rc = set_text(key + "\\ProxyStubClsid32", nullptr, guid_text(CLSID_PSOAInterface));
      if (rc == ERROR_SUCCESS)
        rc = set_text(key + "\\ProxyStubClsid", nullptr, guid_text(CLSID_PSOAInterface));
    }
  }
  // A registry error becomes a failing HRESULT: code 5 gives 0x80070005, which is E_ACCESSDENIED.
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT kvcom_unregister_typelib(const KVCOM_TYPELIB *lib)
{
  if (!lib || !lib->libid)
    return E_INVALIDARG;
  std::string top = "TypeLib\\" + guid_text(*lib->libid);
  LONG rc = RegDeleteTree(HKEY_CLASSES_ROOT, (top + "\\" + version_of(lib)).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return HRESULT_FROM_WIN32(rc);
  // The libid key is shared by the versions of the library, so it goes when no other version is
  // left below it.
  if (!has_subkeys(top))
    RegDeleteKey(HKEY_CLASSES_ROOT, top.c_str());
  for (size_t i = 0; i < lib->iface_count; i++) {
    rc = RegDeleteTree(HKEY_CLASSES_ROOT, ("Interface\\" + guid_text(*lib->ifaces[i].iid)).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}
