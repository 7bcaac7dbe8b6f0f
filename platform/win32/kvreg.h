// kvreg.h: read access to the registry stand-in, a tree of keys and values kept in one text file per
// hive below the directory named by $KVREGISTRY (the file format is described in README.md).
//
// The calls follow the Win32 registry calls of the same names: they return ERROR_SUCCESS or a
// Win32 error code, keys are opened relative to an open key or a predefined root, and key and value
// names are compared without regard to case. Texts are 8-bit, as the run-time uses them.
#pragma once

#include "kvwin32.h"

#include <cstdint>

// Predefined root keys, one hive each.
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of an opened key. Only the read rights are granted by this layer.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegOpenKeyEx (key, sub-key path or null, options 0, rights, out handle): opens the key below `key`
// named by the '\'-separated path (null or "" opens `key` itself again). ERROR_FILE_NOT_FOUND when
// it does not exist, ERROR_ACCESS_DENIED when write rights are asked, ERROR_BADDB or ERROR_CANTREAD
// when the hive file cannot be used. *result is null after a failure.
LONG RegOpenKeyEx(HKEY key, const char *subkey, DWORD options, REGSAM rights, HKEY *result);

// RegQueryValueEx (key, value name or null for the default value, reserved null, out type or null,
// out data or null, in/out data size): copies the value's data. With data null only the type and the
// size are returned. ERROR_MORE_DATA (with the size needed in *size) when the buffer is too small,
// ERROR_FILE_NOT_FOUND when the key has no such value. Text values count their terminating NUL.
LONG RegQueryValueEx(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);

// RegCloseKey (key): releases an opened key; closing a predefined root key does nothing.
LONG RegCloseKey(HKEY key);
