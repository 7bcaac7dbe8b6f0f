// kvsec.cpp: tokens of the process's identity and the security descriptors built from them.
// A token is a kvsync handle (so CloseHandle closes it) whose identity this file keeps.
#include "kvsec.h"

#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

// A security identifier in its binary form: revision 1, sub-authority count, authority 22, two
// sub-authorities (1 user / 2 group, then the number).
struct KvSid {
  BYTE revision = 1;
  BYTE count = 2;
  BYTE authority[6] = {0, 0, 0, 0, 0, 22};
  DWORD sub[2];
};

struct Token {
  uid_t uid;
  gid_t gid;
};

std::mutex g_mu;
std::map<uintptr_t, Token> g_tokens;

const uintptr_t kProcess = (uintptr_t)-1, kThread = (uintptr_t)-2;

BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

} // namespace

HANDLE GetCurrentProcess(void) { return (HANDLE)kProcess; }
HANDLE GetCurrentThread(void) { return (HANDLE)kThread; }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE *token) {
  if ((uintptr_t)process != kProcess || !token) {
    return fail(ERROR_INVALID_HANDLE);
  }
  HANDLE h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!h) {
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  g_tokens[(uintptr_t)h] = Token{geteuid(), getegid()};
  *token = h;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE *token) {
  if ((uintptr_t)thread != kThread || !token) {
    return fail(ERROR_INVALID_HANDLE);
  }
  *token = nullptr;
  return fail(ERROR_NO_TOKEN);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void *info, DWORD size, DWORD *needed) {
  Token t;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_tokens.find((uintptr_t)token);
    // A closed token is gone from the handle table, whatever we remember of it.
    if (it == g_tokens.end() || WaitForSingleObject(token, 0) == WAIT_FAILED) {
      if (it != g_tokens.end()) g_tokens.erase(it);
      return fail(ERROR_INVALID_HANDLE);
    }
    t = it->second;
  }
  size_t head = cls == TokenUser ? sizeof(TOKEN_USER) : sizeof(PSID);
  if (cls != TokenUser && cls != TokenOwner && cls != TokenPrimaryGroup) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  DWORD total = (DWORD)(head + sizeof(KvSid));
  if (needed) {
    *needed = total;
  }
  if (!info || size < total) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // The identifier follows the record in the caller's buffer, as the record points to it.
  KvSid *sid = (KvSid *)((BYTE *)info + head);
  *sid = KvSid{};
  sid->sub[0] = cls == TokenPrimaryGroup ? 2 : 1;
  sid->sub[1] = cls == TokenPrimaryGroup ? (DWORD)t.gid : (DWORD)t.uid;
  if (cls == TokenUser) {
    ((TOKEN_USER *)info)->User = SID_AND_ATTRIBUTES{sid, 0};
  } else {
    *(PSID *)info = sid;
  }
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  const BYTE *b = (const BYTE *)sid;
  return sid && b[0] == 1 && b[1] <= 15;
}

DWORD GetLengthSid(PSID sid) { return IsValidSid(sid) ? 8 + 4 * ((const BYTE *)sid)[1] : 0; }

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    return fail(ERROR_UNKNOWN_REVISION);
  }
  memset(sd, 0, sizeof *sd);
  sd->Revision = (BYTE)revision;
  return TRUE;
}

static bool valid_sd(PSECURITY_DESCRIPTOR sd) { return sd && sd->Revision == SECURITY_DESCRIPTOR_REVISION; }

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL) {
  if (!valid_sd(sd)) return fail(ERROR_INVALID_SECURITY_DESCR);
  sd->Owner = owner;
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL) {
  if (!valid_sd(sd)) return fail(ERROR_INVALID_SECURITY_DESCR);
  sd->Group = group;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, void *dacl, BOOL) {
  if (!valid_sd(sd)) return fail(ERROR_INVALID_SECURITY_DESCR);
  sd->Control = present ? (WORD)(sd->Control | SE_DACL_PRESENT) : (WORD)(sd->Control & ~SE_DACL_PRESENT);
  sd->Dacl = present ? dacl : nullptr;
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  if (!valid_sd(sd) || (sd->Owner && !IsValidSid(sd->Owner)) || (sd->Group && !IsValidSid(sd->Group))) {
    return fail(ERROR_INVALID_SECURITY_DESCR);
  }
  return TRUE;
}
