// kvcom_typelib.h: a type library as comgen describes it, and its registration, which writes keys only
// (there is no type-library file to load): HKCR\TypeLib\{libid}\<major.minor> with the help string,
// \<lcid>\win32 (the program's path), FLAGS and HELPDIR, and HKCR\Interface\{iid} for each interface
// with its name, TypeLib (and Version) and, for automation interfaces, ProxyStubClsid32.
#pragma once

#include "kvcom_types.h"

#include <cstddef>

struct KVCOM_TYPELIB_IFACE {
  const IID *iid;
  const char *name;
  bool automation; // dual or oleautomation: marshalled from the library
};

struct KVCOM_TYPELIB {
  const GUID *libid;
  const char *name;
  WORD major;
  WORD minor;
  LCID lcid;
  const char *helpstring;
  const KVCOM_TYPELIB_IFACE *ifaces;
  size_t iface_count;
};

// A coclass as the library lists it: its interfaces, the default one and the outgoing (source) ones.
inline constexpr unsigned KVCOM_IMPLTYPE_DEFAULT = 1;
inline constexpr unsigned KVCOM_IMPLTYPE_SOURCE = 2;
struct KVCOM_COCLASS_IFACE {
  const IID *iid;
  const char *name;
  unsigned flags; // KVCOM_IMPLTYPE_*
};
struct KVCOM_COCLASS {
  const CLSID *clsid;
  const char *name;
  const KVCOM_COCLASS_IFACE *ifaces;
  size_t iface_count;
};

// The proxy/stub class of automation interfaces.
inline constexpr CLSID CLSID_PSOAInterface = {0x00020424, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

HRESULT kvcom_register_typelib(const KVCOM_TYPELIB *lib, const char *path);
HRESULT kvcom_unregister_typelib(const KVCOM_TYPELIB *lib);
