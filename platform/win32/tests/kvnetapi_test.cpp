// NetServerEnum over the registry's list of SQL servers: levels, types, preferred length with resume.
#include "kvnetapi.h"
#include "kvreg.h"
#include "kvtestreg.h"

#include <string>
#include <vector>

namespace kvnetapi_test {

namespace {

// Runs NetServerEnum against a private registry in which the tests themselves add the server keys.
// Each test calls the function with some level, type mask and preferred length, then checks the
// result code, the counts and the entries. Buffers that come back are released with
// NetApiBufferFree before the pointer is used for the next call. The resume handle carries the
// position from one partial call to the next.
class NetServerEnumTest : public PrivateRegistry {
protected:
  NetServerEnumTest() : PrivateRegistry("kvnetapi") {}
  // The key name is the server name and the Comment value is optional. A failed ASSERT leaves only
  // this helper, so the calling test is marked failed but runs on.
  void add(const char *name, const char *comment = nullptr)
  {
    HKEY k = nullptr;
    std::string path = std::string(KV_SQLSERVERS_KEY) + "\\" + name;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (comment)
      RegSetValueEx(k, "Comment", 0, REG_SZ, reinterpret_cast<const BYTE *>(comment), DWORD(strlen(comment) + 1));
    RegCloseKey(k);
  }
  // Cuts each 16-bit unit to one char, which is right for ASCII names only; null gives an empty
  // string.
  static std::string text(const char16_t *s)
  {
    std::string r;
    for (; s && *s; s++)
      r.push_back(char(*s));
    return r;
  }
};

TEST_F(NetServerEnumTest, ListsTheNamedServersAtLevel101)
{
  add("PLANT1", "line one");
  add("db.example:5433");
  BYTE *buf = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_SQLSERVER, nullptr, nullptr),
            NERR_Success);
  ASSERT_EQ(read, 2u);
  EXPECT_EQ(total, 2u);
  auto *e = reinterpret_cast<SERVER_INFO_101 *>(buf);
  std::vector<std::string> names = {text(e[0].sv101_name), text(e[1].sv101_name)};
  // Plain byte order would put "PLANT1" first, as 'P' sorts before 'd'.
  EXPECT_EQ(names, (std::vector<std::string>{"db.example:5433", "PLANT1"})); // by name without case
  EXPECT_EQ(text(e[1].sv101_comment), "line one");
  EXPECT_EQ(e[1].sv101_type, SV_TYPE_SQLSERVER);
  NetApiBufferFree(buf);
}

TEST_F(NetServerEnumTest, NoKeyOtherTypesAndBadArguments)
{
  BYTE *buf = nullptr;
  DWORD read = 9, total = 9;
  ASSERT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_SQLSERVER, nullptr, nullptr),
            NERR_Success);
  // The count started at 9, so 0 shows that the call wrote it.
  EXPECT_EQ(read, 0u);
  NetApiBufferFree(buf);
  add("PLANT1");
  ASSERT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, 0x2 /* workstations */, nullptr,
                          nullptr),
            NERR_Success);
  EXPECT_EQ(read, 0u);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetServerEnum(nullptr, 102, &buf, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_ALL, nullptr, nullptr),
            NERR_INVALID_LEVEL);
  EXPECT_EQ(NetServerEnum(nullptr, 101, nullptr, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_ALL, nullptr, nullptr),
            NERR_INVALID_PARAMETER);
}

TEST_F(NetServerEnumTest, PreferredLengthGivesMoreDataAndResumes)
{
  for (const char *n : {"A1", "B2", "C3"})
    add(n);
  std::vector<std::string> seen;
  DWORD resume = 0;
  NET_API_STATUS rc;
  int calls = 0;
  do {
    BYTE *buf = nullptr;
    DWORD read = 0, total = 0;
    // One byte preferred gives one entry a call, and resume must outlive the loop body to move
    // from A1 to B2 to C3.
    rc = NetServerEnum(nullptr, 100, &buf, 1, &read, &total, SV_TYPE_ALL, nullptr, &resume);
    ASSERT_TRUE(rc == NERR_Success || rc == NERR_ERROR_MORE_DATA);
    ASSERT_EQ(read, 1u); // one entry even when it is larger than the preferred length
    seen.push_back(text(reinterpret_cast<SERVER_INFO_100 *>(buf)[0].sv100_name));
    NetApiBufferFree(buf);
    // Stops a resume that makes no progress from looping for ever.
    ASSERT_LT(++calls, 5);
  } while (rc == NERR_ERROR_MORE_DATA);
  EXPECT_EQ(seen, (std::vector<std::string>{"A1", "B2", "C3"}));
}

} // namespace

}  // namespace kvnetapi_test
