// Who the data server serves: a client of another user (dgclient switched to nobody by setpriv)
// is refused every call that reaches a database or a file, through the data server and through the
// database and file server objects themselves, until section Security of Datagate.ini allows its
// user or one of its groups. Runs only as root (the tests switch users).
#include "datagate_fixture.h"
#include "kvodbctest.h"
#include "kvreg.h"
#include "kvtestuser.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>

namespace datagate_access_test {

using namespace dgt;

namespace {

class Access : public Datagate {
protected:
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user, group;
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "switching to another user needs root";
    passwd *pw = getpwnam("nobody");
    if (!pw || pw->pw_uid == 0)
      GTEST_SKIP() << "no user nobody";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    struct group *gr = getgrgid(gid);
    if (!gr)
      GTEST_SKIP() << "nobody's group has no name";
    user = pw->pw_name;
    group = gr->gr_name;
    KVODBC_NEED_SQLITE();
    Datagate::SetUp();
    if (HasFatalFailure())
      return;
    kvodbc::sqlite_exec(kvodbc::database_of(kvodbc::kPlantA),
                        "DROP TABLE IF EXISTS dg_acl; CREATE TABLE dg_acl (id INTEGER); INSERT INTO dg_acl VALUES (42);");
    // COM lets nobody reach the server; what it may do there is the server's to decide.
    HKEY k;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID\\{262A7A0C-401E-4804-8314-906400D05946}", 0, KEY_WRITE, &k),
              ERROR_SUCCESS);
    std::string acl = "u:" + user;
    ASSERT_EQ(RegSetValueEx(k, "AccessPermission", 0, REG_SZ, reinterpret_cast<const BYTE *>(acl.c_str()),
                            DWORD(acl.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
    start_server();
  }
  // dgclient as nobody (with the supplementary groups given, e.g. "100"); its output and exit code.
  int as_nobody(const std::vector<std::string> &args, std::string *out, const std::string &groups = "")
  {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid)};
    argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    argv.push_back(kDgClient);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, out);
  }
  std::vector<std::string> query() const
  {
    return {"query", kvodbc::kPlantA, "dg_acl", "SELECT id FROM dg_acl"};
  }
};

const std::string kDenied = " 0x80070005\nerror: Access denied\n";

TEST_F(Access, AnotherUserIsRefusedUntilTheIniAllowsIt)
{
  std::string out, root = dir.path + "/cache";
  struct Call {
    std::vector<std::string> args;
    std::string denied;
  } calls[] = {
      {query(), "query" + kDenied},
      {{"root", root}, "root" + kDenied},
      {{"access", root + "/CBProject1/a.txt"}, "access" + kDenied},
      {{"files", "/x"}, "files" + kDenied},
      {{"sources", kvodbc::kPlantA}, "sources" + kDenied},
      {{"-p", "Datagate.DBServer", "query", kvodbc::kPlantA, "dg_acl", "SELECT id FROM dg_acl"}, "query" + kDenied},
      {{"-p", "Datagate.DBServer", "catalogs"}, "catalogs" + kDenied},
      {{"-p", "Datagate.FileServer", "root", root}, "root" + kDenied},
  };
  for (const Call &c : calls) {
    EXPECT_EQ(as_nobody(c.args, &out), 1) << out;
    EXPECT_EQ(out, c.denied);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  // What stays open: the name, the server type, the status, and a type without a database.
  EXPECT_EQ(as_nobody({"machine", "gettype", "status", "type", "2", "catalogs"}, &out), 0) << out;
  EXPECT_NE(out.find("\ncatalogs 0x00000000\n(no recordset)\n"), std::string::npos) << out;

  // The server's own user is served as before.
  ASSERT_EQ(run_program({kDgClient, "query", kvodbc::kPlantA, "dg_acl", "SELECT id FROM dg_acl"}, &out), 0) << out;

  struct Allow {
    const char *what;
    std::string security;
    std::string groups; // nobody's supplementary groups
    bool allowed;
  } allows[] = {
      {"its group by name", "Groups=" + group, "", true},
      {"its group by number", "Groups=wheel, " + std::to_string(gid), "", true},
      {"its user by name", "Users=root;" + user, "", true},
      {"its user by number", "Users=" + std::to_string(uid), "", true},
      {"a supplementary group", "Groups=100", "100", true},
      {"another group", "Groups=100", "", false},
      {"another user", "Users=root daemon", "", false},
      {"a value too long to read", "Users=" + std::string(1100, 'x') + "," + user, "", false},
  };
  for (const Allow &a : allows) {
    SCOPED_TRACE(a.what);
    write_file(ini, "[Security]\n" + a.security + "\n");
    EXPECT_EQ(as_nobody(query(), &out, a.groups), a.allowed ? 0 : 1) << out;
    EXPECT_EQ(out, a.allowed ? "query 0x00000000\nid\n42\n" : "query" + kDenied);
  }
  write_file(ini, "[Security]\nGroups=" + group + "\n");
  EXPECT_EQ(as_nobody({"-p", "Datagate.FileServer", "root", root}, &out), 0) << out;
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_EQ(as_nobody({"-p", "Datagate.DBServer", "query", kvodbc::kPlantA, "dg_acl", "SELECT id FROM dg_acl"}, &out), 0)
      << out;
}

// A second local user writes the data server's class entry in the shared COM directory, naming
// the socket of another live root server (this test process, serving a class of its own):
// Datagate starts, replaces the entry saying whose it was, and serves root's client.
TEST_F(Datagate, AnEntryOfAnotherUserNamingAnotherServerIsReplaced)
{
  kvkit::LocalUser user;
  if (!user.ok())
    GTEST_SKIP() << user.why();
  IStream *other = nullptr;
  ASSERT_EQ(kvcom_memory_stream(&other), S_OK);
  static const CLSID kOther = {0x5E0B1A7A, 0x7C4D, 0x4E21, {0x9A, 0x11, 0x30, 0x6F, 0x2B, 0x4C, 0x1D, 0x7A}};
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kOther, other, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  char text[40];
  kvcom_guid_to_text(CLSID_DataServer, text);
  std::string me = std::to_string(getpid());
  ASSERT_TRUE(user.write_new_file(com + "/" + text + ".entry", me + " srv-" + me + ".sock\n"));
  start_server();
  EXPECT_EQ(class_pid(CLSID_DataServer), server.pid());
  EXPECT_EQ(server.output().find("another Datagate runs"), std::string::npos) << server.output();
  EXPECT_NE(server.output().find("user " + user.name()), std::string::npos) << server.output();
  {
    KvComPtr<IStatusInfo> st = create<IStatusInfo>(CLSID_DataServer);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->GetStatusEx(0), S_OK);
  }
  CoRevokeClassObject(cookie);
  other->Release();
}

} // namespace

}  // namespace datagate_access_test
