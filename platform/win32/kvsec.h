// kvsec.h: access tokens and security descriptors, as far as the servers need them: the owner and
// primary group of the calling process as security identifiers, and a descriptor holding them with
// no access list. A user's identifier is "S-1-22-1-<uid>", a group's "S-1-22-2-<gid>" (the form
// Unix identities take in this layer); a token is closed with CloseHandle.
#pragma once
#include "kvsync.h"
#include "kvwin32.h"

typedef void *PSID;

inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 40;
inline constexpr LONG ERROR_NO_TOKEN = 1008;
inline constexpr LONG ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr LONG ERROR_UNKNOWN_REVISION = 1305;

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenOwner = 4, TokenPrimaryGroup = 5 } TOKEN_INFORMATION_CLASS;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct _TOKEN_USER { SID_AND_ATTRIBUTES User; } TOKEN_USER;
typedef struct _TOKEN_OWNER { PSID Owner; } TOKEN_OWNER;
typedef struct _TOKEN_PRIMARY_GROUP { PSID PrimaryGroup; } TOKEN_PRIMARY_GROUP;

// The descriptor: the caller's memory, at least SECURITY_DESCRIPTOR_MIN_LENGTH bytes.
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  void *Sacl;
  void *Dacl;
} SECURITY_DESCRIPTOR, *PSECURITY_DESCRIPTOR;
static_assert(sizeof(SECURITY_DESCRIPTOR) <= SECURITY_DESCRIPTOR_MIN_LENGTH);
inline constexpr WORD SE_DACL_PRESENT = 0x0004;

// The pseudo handles of the calling process and thread.
HANDLE GetCurrentProcess(void);
HANDLE GetCurrentThread(void);
// OpenProcessToken: a token of the process's user and group. OpenThreadToken: FALSE with
// ERROR_NO_TOKEN, as no thread here impersonates anyone.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE *token);
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL as_self, HANDLE *token);
// GetTokenInformation: TokenUser, TokenOwner, TokenPrimaryGroup; ERROR_INSUFFICIENT_BUFFER with the
// size needed when the buffer is too small.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void *info, DWORD size, DWORD *needed);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
// With present TRUE and a null list: an access list that lets everyone in (what the servers set).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, void *dacl, BOOL defaulted);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
