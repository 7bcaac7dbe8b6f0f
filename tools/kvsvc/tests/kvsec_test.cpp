// Tokens and security descriptors: the process's owner and group in a descriptor without access list.
#include "kvsec.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace kvsec_test {

// Reads owner and group from the process token and builds a security descriptor around them. Each
// buffer is sized by a first call that fails but reports the needed length. The SIDs point into
// the owner and group vectors, and the descriptor is given those pointers, so both vectors have to
// outlive its use.
TEST(Security, DescriptorFromTheProcessToken) {
  HANDLE tok = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &tok));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_TOKEN);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(tok, TokenOwner, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> owner(need), group(need);
  ASSERT_TRUE(GetTokenInformation(tok, TokenOwner, owner.data(), need, &need));
  ASSERT_TRUE(GetTokenInformation(tok, TokenPrimaryGroup, group.data(), (DWORD)group.size(), &need));
  PSID o = ((TOKEN_OWNER *)owner.data())->Owner, g = ((TOKEN_PRIMARY_GROUP *)group.data())->PrimaryGroup;
  EXPECT_TRUE(IsValidSid(o));
  // 8 bytes of header (revision, count, 6-byte authority) and two 4-byte subauthorities make 16.
  EXPECT_EQ(GetLengthSid(o), 16u);
  // Offset 8 skips the header; index 1 is the second subauthority, which carries the numeric user
  // id, and for the group SID the group id.
  EXPECT_EQ(((DWORD *)((BYTE *)o + 8))[1], (DWORD)geteuid());
  EXPECT_EQ(((DWORD *)((BYTE *)g + 8))[1], (DWORD)getegid());

  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, o, FALSE));
  EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, g, FALSE));
  // A DACL marked present but null is not an empty one: in Win32 terms null grants everyone
  // access, empty grants none.
  EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
  EXPECT_EQ(sd.Control & SE_DACL_PRESENT, SE_DACL_PRESENT);

  EXPECT_TRUE(CloseHandle(tok));
  EXPECT_FALSE(GetTokenInformation(tok, TokenOwner, owner.data(), (DWORD)owner.size(), &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace kvsec_test
