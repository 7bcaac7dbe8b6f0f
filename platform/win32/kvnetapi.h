// kvnetapi.h: the network server enumeration of the NetAPI. Servers are not discovered on the
// network: the SQL servers a machine may offer its clients are those named as sub-keys of
// HKEY_LOCAL_MACHINE\Software\Korvane\Network\SqlServers (each sub-key is a server: its name is what
// clients connect to, its optional text value "Comment" the server's comment).
#pragma once

#include "kvwin32.h"

typedef DWORD NET_API_STATUS;
typedef char16_t *LMSTR;
typedef const char16_t *LPCWSTR_NET;

inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_ERROR_MORE_DATA = 234; // ERROR_MORE_DATA
inline constexpr NET_API_STATUS NERR_INVALID_LEVEL = 124;   // ERROR_INVALID_LEVEL
inline constexpr NET_API_STATUS NERR_NOT_ENOUGH_MEMORY = 8; // ERROR_NOT_ENOUGH_MEMORY
inline constexpr NET_API_STATUS NERR_INVALID_PARAMETER = 87;

inline constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
inline constexpr DWORD SV_TYPE_SQLSERVER = 0x00000004;
inline constexpr DWORD SV_TYPE_ALL = 0xFFFFFFFFu;
inline constexpr DWORD PLATFORM_ID_NT = 500;

// The registry key that names the SQL servers.
inline constexpr const char *KV_SQLSERVERS_KEY = "Software\\Korvane\\Network\\SqlServers";

struct SERVER_INFO_100 {
  DWORD sv100_platform_id;
  LMSTR sv100_name;
};

struct SERVER_INFO_101 {
  DWORD sv101_platform_id;
  LMSTR sv101_name;
  DWORD sv101_version_major;
  DWORD sv101_version_minor;
  DWORD sv101_type;
  LMSTR sv101_comment;
};

// NetServerEnum (server name: null for this machine, level 100 or 101, out buffer, preferred length,
// out entries read, out total entries, server types, domain: null, resume handle or null): the
// servers of the given types in one buffer that NetApiBufferFree frees (also when no server is
// named: an empty buffer). NERR_Success, ERROR_MORE_DATA (234) when the preferred length held only
// part of them (the read entries are in the buffer), ERROR_INVALID_LEVEL for another level,
// ERROR_INVALID_PARAMETER for a null out-pointer or a server other than this machine.
NET_API_STATUS NetServerEnum(LPCWSTR_NET servername, DWORD level, BYTE **bufptr, DWORD prefmaxlen, DWORD *entriesread,
                             DWORD *totalentries, DWORD servertype, LPCWSTR_NET domain, DWORD *resume_handle);
NET_API_STATUS NetApiBufferFree(void *buffer);
