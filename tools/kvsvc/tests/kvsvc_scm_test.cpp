// The control manager's calls over the registry: results of create, open, change, query, delete, and
// the entry they leave.
#include "kvsvc_fixture.h"

namespace kvsvc_scm_test {

namespace {

std::string entry_string(const std::string &name, const char *value) {
  HKEY key;
  std::string v;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\" + name).c_str(), 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    if (!kvsvc_reg_string(key, value, &v)) v = "<none>";
    RegCloseKey(key);
  } else {
    v = "<no key>";
  }
  return v;
}

// 0xDEAD equals none of the start or type constants compared below, so an entry that cannot be
// opened fails the comparison instead of passing as a plausible number.
DWORD entry_dword(const std::string &name, const char *value) {
  HKEY key;
  DWORD v = 0xDEAD;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\" + name).c_str(), 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    kvsvc_reg_dword(key, value, &v);
    RegCloseKey(key);
  }
  return v;
}

} // namespace

TEST_F(SvcTest, CallsAndTheirResults) {
  // A null handle only says that the call failed. The reason is read straight after each failure,
  // before another call can replace the last error.
  EXPECT_EQ(OpenSCManager("otherhost", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManager(nullptr, "Elsewhere", SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DATABASE_DOES_NOT_EXIST);
  SC_HANDLE scm = OpenSCManager(nullptr, "ServicesActive", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);

  // The rows run in order against one registry and depend on it: "kvalarmserver" is refused
  // because the first row already took that name in another case, and "Third" because its display
  // name matches the first row's, again ignoring case.
  struct Create {
    const char *name, *display, *path;
    DWORD start;
    LONG error; // 0: created
  } creates[] = {
      {"KVAlarmServer", "KVAlarmServer", "/opt/kv/bin/alerthub", SERVICE_DEMAND_START, 0},
      {"kvalarmserver", "Other", "/x", SERVICE_DEMAND_START, ERROR_SERVICE_EXISTS},
      {"Korvane Autostart Service", nullptr, "/opt/kv/bin/bootkeeper", SERVICE_AUTO_START, 0},
      {"Third", "KVALARMSERVER", "/x", SERVICE_DEMAND_START, ERROR_DUPLICATE_SERVICE_NAME},
      {"", "x", "/x", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"a\\b", "x", "/x", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"NoProgram", "x", "", SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
      {"BadStart", "x", "/x", 9, ERROR_INVALID_PARAMETER},
  };
  for (const Create &c : creates) {
    // The literal "RPCSS\0" ends in two zero bytes, its own and the compiler's, which closes the
    // dependency list after one name. The account is null while a password is given, so the search
    // for "secret" below has something to look for.
    SC_HANDLE h = CreateService(scm, c.name, c.display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, c.start,
                                SERVICE_ERROR_NORMAL, c.path, nullptr, nullptr, "RPCSS\0", nullptr, "secret");
    if (c.error == 0) {
      EXPECT_NE(h, nullptr) << c.name << " " << GetLastError();
      // Closing the handle leaves the entry in place; the checks below find it again by name.
      CloseServiceHandle(h);
    } else {
      EXPECT_EQ(h, nullptr) << c.name;
      EXPECT_EQ(GetLastError(), (DWORD)c.error) << c.name;
    }
  }
  // The entry: program, start type, account, dependencies; never the password.
  EXPECT_EQ(entry_string("KVAlarmServer", "ImagePath"), "/opt/kv/bin/alerthub");
  EXPECT_EQ(entry_dword("KVAlarmServer", "Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(entry_dword("KVAlarmServer", "Type"), SERVICE_WIN32_OWN_PROCESS);
  // Created with a null account, which is stored as LocalSystem.
  EXPECT_EQ(entry_string("KVAlarmServer", "ObjectName"), "LocalSystem");
  // Created with a null display name, so the service name stands in for it.
  EXPECT_EQ(entry_string("Korvane Autostart Service", "DisplayName"), "Korvane Autostart Service");
  KvSvcEntry e;
  std::string why;
  ASSERT_EQ(kvsvc_read_entry("KVAlarmServer", &e, &why), 0) << why;
  EXPECT_EQ(e.depends, std::vector<std::string>{"RPCSS"});
  // Searches the whole registry file, so the password would be found in plain text under any value
  // name.
  EXPECT_EQ(slurp(tmp.path + "/reg/HKEY_LOCAL_MACHINE.reg").find("secret"), std::string::npos);

  EXPECT_EQ(OpenService(scm, "NoSuch", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
  // Opened in lower case although created in mixed case: lookup ignores case as well.
  SC_HANDLE h = OpenService(scm, "kvalarmserver", SERVICE_ALL_ACCESS);
  ASSERT_NE(h, nullptr);

  // Change: only the given fields.
  EXPECT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                  nullptr, nullptr, ".\\kvuser", "pw", nullptr));
  EXPECT_EQ(entry_dword("KVAlarmServer", "Start"), SERVICE_AUTO_START);
  EXPECT_EQ(entry_string("KVAlarmServer", "ObjectName"), ".\\kvuser");
  // The path was passed as null and must keep its old value, just as SERVICE_NO_CHANGE does for
  // the numeric fields.
  EXPECT_EQ(entry_string("KVAlarmServer", "ImagePath"), "/opt/kv/bin/alerthub");
  EXPECT_FALSE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, 7, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The clash is with a display name that was itself filled in from the service name.
  EXPECT_FALSE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, "Korvane Autostart Service"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DUPLICATE_SERVICE_NAME);

  // Not running: stopped, and controls find nothing to talk to.
  SERVICE_STATUS st{};
  EXPECT_TRUE(QueryServiceStatus(h, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);

  // Delete, then the key is gone and a second delete is told so.
  EXPECT_TRUE(DeleteService(h));
  EXPECT_EQ(entry_string("KVAlarmServer", "ImagePath"), "<no key>");
  // The handle is still open after the delete, so the answer is "marked for delete", not "does not
  // exist".
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(entry_string("Korvane Autostart Service", "ImagePath"), "/opt/kv/bin/bootkeeper");

  // Handles are checked.
  EXPECT_TRUE(CloseServiceHandle(h));
  // h keeps its old value after the close; the calls must recognise it as no longer valid.
  EXPECT_FALSE(CloseServiceHandle(h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(QueryServiceStatus(h, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenService(h, "x", 0), nullptr);
  CloseServiceHandle(scm);
}

TEST_F(SvcTest, ServiceSideWithoutSupervisor) {
  // An inherited KV_SCM_FD could make this process look as if it had a supervisor.
  unsetenv("KV_SCM_FD");
  // The table takes a writable char pointer, which a string literal does not convert to.
  static char name[] = "X";
  SERVICE_TABLE_ENTRY table[] = {{name, [](DWORD, char **) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandler("X", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The status is filled in properly, so the null handle is what gets refused.
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(nullptr, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace kvsvc_scm_test
