// kvwin32.h: the Win32 basic types and result codes that our platform stand-ins share.
//
// Only what the layers under platform/ need: fixed-size integer names, BOOL, the registry handle type and
// the numeric error codes that callers test. The numbers are the documented Win32 values, so code
// written against them keeps its meaning.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef unsigned int UINT;
typedef DWORD REGSAM;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef uint16_t WORD;

// A time as 100-ns intervals since 1601, in two 32-bit halves.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

// A registry key handle: an opened key, or one of the predefined root keys below.
typedef struct KVREG_KEY *HKEY;

// Result codes (LONG) of the Reg* calls.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2; // no such key or value
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3; // the registry directory does not exist
inline constexpr LONG ERROR_ACCESS_DENIED = 5; // right not granted (write access to a read-only layer)
inline constexpr LONG ERROR_INVALID_HANDLE = 6; // not an open key handle
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_DATA = 13; // malformed data (a registration script, a status)
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122; // the caller's buffer is too small for the record
inline constexpr LONG ERROR_BAD_PATHNAME = 161; // empty component in a key path
inline constexpr LONG ERROR_MORE_DATA = 234; // the caller's buffer is too small
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259; // enumeration past the last item
inline constexpr LONG ERROR_BADDB = 1009; // the hive file is malformed
inline constexpr LONG ERROR_CANTREAD = 1012; // the hive file exists but cannot be read
inline constexpr LONG ERROR_CANTWRITE = 1013; // the hive file cannot be written
inline constexpr LONG ERROR_KEY_DELETED = 1018; // the open key was deleted
