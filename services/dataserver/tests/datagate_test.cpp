// Datagate as a process: registration against registry dumps, the machine name, another server
// type, queries and updates through the process, the health check, the lifetime of the process and
// its one processor, and the client dgclient.
#include "datagate_fixture.h"
#include "kvodbctest.h"

#include <sched.h>
#include <unistd.h>

namespace datagate_test {

using namespace dgt;

namespace {

std::string dump_of(const std::string &file, const std::string &dir)
{
  std::string text = read_file(file);
  for (size_t at; (at = text.find(dir)) != std::string::npos;)
    text.replace(at, dir.size(), "@DIR@");
  return text;
}

TEST_F(Datagate, RegServerAndUnregServerGiveTheirRegistryDumps)
{
  std::string hive = dir.path + "/reg/HKEY_CLASSES_ROOT.reg";
  std::string registered = read_file(std::string(KV_TEST_SOURCE_DIR) + "/tests/registered.reg");
  std::string unregistered = read_file(std::string(KV_TEST_SOURCE_DIR) + "/tests/unregistered.reg");
  ASSERT_FALSE(registered.empty());
  EXPECT_EQ(dump_of(hive, dir.path), registered);
  // Again, and with the words as other callers write them: the same keys.
  EXPECT_EQ(run_program({prog, "/regserver"}), 0);
  EXPECT_EQ(dump_of(hive, dir.path), registered);
  EXPECT_EQ(run_program({prog, "-UNREGSERVER"}), 0);
  EXPECT_EQ(dump_of(hive, dir.path), unregistered);
  EXPECT_EQ(run_program({prog, "-UnregServer"}), 0);
  EXPECT_EQ(dump_of(hive, dir.path), unregistered);
  EXPECT_EQ(run_program({prog, "-RegServer"}), 0);
  EXPECT_EQ(dump_of(hive, dir.path), registered);
}

TEST_F(Datagate, MachineNameAndAServerTypeWithoutDatabase)
{
  start_server();
  KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(ds);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  BSTR name = nullptr;
  ASSERT_EQ(ds->get_MachineName(&name), S_OK);
  EXPECT_EQ(kvcom_bstr_to_utf8(name), std::string(host).substr(0, 15));
  SysFreeString(name);

  LONG type = -1;
  EXPECT_EQ(ds->get_ServerType(&type), S_OK);
  EXPECT_EQ(type, ds_Data_DSN);
  for (LONG t : {LONG(ds_Data_File), LONG(-7), LONG(1000)}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(ds->put_ServerType(t), S_OK);
    ASSERT_EQ(ds->get_ServerType(&type), S_OK);
    EXPECT_EQ(type, t);
    KvComPtr<_Recordset> rs;
    EXPECT_EQ(ds->ListCatalogs(&rs), S_OK);
    EXPECT_FALSE(rs);
    Bstr c(kvodbc::kPlantA), tb("t"), q("SELECT 1"), e("");
    EXPECT_EQ(ds->ListSources(c.b, e.b, e.b, &rs), S_OK);
    EXPECT_FALSE(rs);
    EXPECT_EQ(ds->Query(c.b, tb.b, q.b, e.b, e.b, &rs), S_OK);
    EXPECT_FALSE(rs);
  }
}

TEST_F(Datagate, QueryAndUpdateRecordsetThroughTheProcess)
{
  KVODBC_NEED_SQLITE();
  std::string db = kvodbc::database_of(kvodbc::kPlantA);
  kvodbc::sqlite_exec(db, "DROP TABLE IF EXISTS dg_items; CREATE TABLE dg_items (id INTEGER PRIMARY KEY, name VARCHAR(20));"
                          "INSERT INTO dg_items VALUES (1, 'pump'), (2, 'valve'), (3, 'tank');");
  start_server();
  KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(ds);

  KvComPtr<_Recordset> cats;
  ASSERT_EQ(ds->ListCatalogs(&cats), S_OK);
  ASSERT_TRUE(cats);
  bool found = false;
  for (cats->MoveFirst();; cats->MoveNext()) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    if (FAILED(cats->get_EOF(&eof)) || eof)
      break;
    KvComPtr<Fields> f;
    KvComPtr<Field> server;
    cats->get_Fields(&f);
    VARIANT n;
    VariantInit(&n);
    n.vt = VT_BSTR;
    n.bstrVal = SysAllocString(u"Server");
    f->get_Item(n, &server);
    VariantClear(&n);
    VARIANT v;
    VariantInit(&v);
    server->get_Value(&v);
    found = found || (v.vt == VT_BSTR && kvcom_bstr_to_utf8(v.bstrVal) == kvodbc::kPlantA);
    VariantClear(&v);
  }
  EXPECT_TRUE(found);

  Bstr c(kvodbc::kPlantA), t("dg_items"), q("SELECT id, name FROM dg_items ORDER BY id"), e("");
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(ds->Query(c.b, t.b, q.b, e.b, e.b, &rs), S_OK) << error_text();
  ASSERT_TRUE(rs);
  EXPECT_EQ(count_of(rs.get()), 3);
  // The second row renamed, and written back through the server.
  ASSERT_EQ(rs->MoveFirst(), S_OK);
  ASSERT_EQ(rs->MoveNext(), S_OK);
  KvComPtr<Field> name = field_at(rs.get(), 1);
  ASSERT_TRUE(name);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"gate valve");
  ASSERT_EQ(name->put_Value(v), S_OK);
  VariantClear(&v);
  ASSERT_EQ(ds->UpdateRecordset(rs.get(), c.b, t.b, q.b, e.b, e.b), S_OK) << error_text();
  EXPECT_EQ(kvodbc::sqlite_value(db, "SELECT name FROM dg_items WHERE id = 2"), "gate valve");
  EXPECT_EQ(kvodbc::sqlite_value(db, "SELECT count(*) FROM dg_items"), "3");

  // A failing query: E_FAIL with the rich error of the database server.
  Bstr bad("SELECT * FROM no_such_table");
  rs.reset();
  EXPECT_EQ(ds->Query(c.b, t.b, bad.b, e.b, e.b, &rs), E_FAIL);
  EXPECT_FALSE(rs);
  EXPECT_EQ(error_text().rfind("Description: ", 0), 0u) << error_text();
}

// A record set travels to the client whole: one larger than that allows fails with E_FAIL and a
// text that names its size and the limit; one well below it comes whole.
TEST_F(Datagate, AQueryTooLargeToHandOutSaysSoAndASmallerOneComesWhole)
{
  KVODBC_NEED_SQLITE();
  std::string db = kvodbc::database_of(kvodbc::kPlantA);
  // Each row holds a text of 2000 characters, 4015 bytes of the record set: 3750 rows are 15 MB.
  kvodbc::sqlite_exec(db, "DROP TABLE IF EXISTS dg_big; CREATE TABLE dg_big (id INTEGER PRIMARY KEY, body TEXT);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3750) "
                          "INSERT INTO dg_big SELECT i, replace(hex(zeroblob(1000)), '0', 'x') FROM n;");
  start_server();
  KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(ds);
  Bstr c(kvodbc::kPlantA), t("dg_big"), all("SELECT id, body FROM dg_big ORDER BY id"), e("");
  KvComPtr<_Recordset> rs;
  EXPECT_EQ(ds->Query(c.b, t.b, all.b, e.b, e.b, &rs), E_FAIL);
  EXPECT_FALSE(rs);
  std::string text = error_text();
  const std::string head = "Description: The record set is ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_GT(std::stoull(text.substr(head.size())), 15000000u) << text;
  EXPECT_NE(text.find(" bytes, more than the 8388608 bytes (8 MiB) that a record set can have to be handed out"),
            std::string::npos) << text;

  Bstr five("SELECT id, body FROM dg_big WHERE id <= 1250 ORDER BY id");
  ASSERT_EQ(ds->Query(c.b, t.b, five.b, e.b, e.b, &rs), S_OK) << error_text();
  ASSERT_TRUE(rs);
  EXPECT_EQ(count_of(rs.get()), 1250);
  ASSERT_EQ(rs->MoveLast(), S_OK);
  KvComPtr<Field> body = field_at(rs.get(), 1);
  ASSERT_TRUE(body);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(body->get_Value(&v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(SysStringLen(v.bstrVal), 2000u);
  VariantClear(&v);
}

TEST_F(Datagate, HealthCheckOfTheIniFile)
{
  KVODBC_NEED_SQLITE();
  start_server();
  KvComPtr<IStatusInfo> st = create<IStatusInfo>(CLSID_DataServer);
  ASSERT_TRUE(st);
  const std::string good = "Provider=MSDASQL;DATA SOURCE=" + std::string(kvodbc::kPlantA);
  const std::string bad = "Provider=MSDASQL;DATA SOURCE=KvNoSuchSource";
  struct Case {
    const char *what;
    std::string ini; // "-" for no file
    HRESULT want;
  } cases[] = {
      {"no ini file", "-", S_OK},
      {"no section", "[AppSettings]\nProjects=0\n", S_OK},
      {"no entries", "[HealthCheck]\nConnectionString1=" + bad + "\n", S_OK},
      {"first empty, second valid", "[HealthCheck]\nEntries=2\nConnectionString1=\nConnectionString2=" + good + "\n", S_OK},
      {"first absent, second valid", "[HealthCheck]\nEntries=2\nConnectionString2=" + good + "\n", S_OK},
      {"a failing string", "[HealthCheck]\nEntries=2\nConnectionString1=" + good + "\nConnectionString2=" + bad + "\n",
       E_FAIL},
      {"a failing first string", "[HealthCheck]\nEntries=1\nConnectionString1=" + bad + "\n", E_FAIL},
      {"a string longer than the server takes", "[HealthCheck]\nEntries=1\nConnectionString1=" + good + ";" +
                                                    std::string(1100, 'x') + "\n",
       E_FAIL},
      {"a damaged count", "[HealthCheck]\nEntries=4000000000\n", E_FAIL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (k.ini == "-")
      std::filesystem::remove(ini);
    else
      write_file(ini, k.ini);
    EXPECT_EQ(st->GetStatusEx(0), k.want);
    EXPECT_EQ(error_text(), ""); // a failed check carries no text
  }
  // The ini file is found when its name differs in case only.
  std::filesystem::remove(ini);
  write_file(dir.path + "/DATAGATE.INI", "[HealthCheck]\nEntries=1\nConnectionString1=" + bad + "\n");
  EXPECT_EQ(st->GetStatusEx(7), E_FAIL);
}

TEST_F(Datagate, ReleasingAndCreatingWithinTheTimeKeepsTheProcessIdlenessEndsIt)
{
  start_server();
  pid_t pid = server.pid();
  {
    KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
    ASSERT_TRUE(ds);
  }
  // Within the 5 s: the same process serves.
  KvComPtr<IDataServer> again = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(again);
  BSTR name = nullptr;
  EXPECT_EQ(again->get_MachineName(&name), S_OK);
  SysFreeString(name);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(class_pid(CLSID_DataServer), pid);
  again.reset();
  auto released = std::chrono::steady_clock::now();
  // Idle for 5 s, then the loop ends, the classes go and, after a pause, the process.
  EXPECT_EQ(server.wait_exit(30000), 0) << server.output();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count();
  EXPECT_GE(ms, 5000);
  EXPECT_EQ(class_pid(CLSID_DataServer), 0);
}

TEST_F(Datagate, RunsOnTheLowestProcessorItIsGiven)
{
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (!CPU_ISSET(2, &mine) || !CPU_ISSET(3, &mine))
    GTEST_SKIP() << "processors 2 and 3 are not available to this test";
  start_server({"/usr/bin/taskset", "0x0C"});
  // Every thread of the process (the server's and COM's) runs on processor 2 only.
  std::error_code ec;
  int threads = 0;
  for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task", ec)) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(pid_t(std::stol(t.path().filename())), sizeof set, &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(2, &set));
    threads++;
  }
  EXPECT_GT(threads, 1);
}

TEST_F(Datagate, ActivationStartsTheServerForTheClientProgram)
{
  // No server runs: dgclient's activation starts one from LocalServer32.
  std::string out;
  ASSERT_EQ(run_program({kDgClient, "machine", "type", "2", "gettype", "catalogs", "files", "/any", "status"}, &out), 0)
      << out;
  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_EQ(out, "machine 0x00000000\n" + std::string(host).substr(0, 15) +
                     "\ntype 0x00000000\ngettype 0x00000000\n2\ncatalogs 0x00000000\n(no recordset)\n"
                     "files 0x00000000\nlogo|Alarms\n2\nstatus 0x00000000\n");
  EXPECT_GT(class_pid(CLSID_DataServer), 0);
  // The database server by its own ProgID, and a listing it gives as a table.
  KVODBC_NEED_SQLITE();
  kvodbc::sqlite_exec(kvodbc::database_of(kvodbc::kPlantA),
                      "DROP TABLE IF EXISTS dg_rows; CREATE TABLE dg_rows (id INTEGER, tag VARCHAR(10));"
                      "INSERT INTO dg_rows VALUES (1, 'A'), (2, NULL);");
  ASSERT_EQ(run_program({kDgClient, "-p", "Datagate.DBServer", "query", kvodbc::kPlantA, "dg_rows",
                         "SELECT id, tag FROM dg_rows ORDER BY id", "update", kvodbc::kPlantA, "dg_rows",
                         "SELECT id, tag FROM dg_rows ORDER BY id", "tag", "B", "query", kvodbc::kPlantA, "dg_rows",
                         "SELECT tag FROM dg_rows WHERE id = 1"},
                        &out),
            0)
      << out;
  EXPECT_EQ(out, "query 0x00000000\nid | tag\n1 | A\n2 | NULL\nupdate 0x00000000\nquery 0x00000000\ntag\nB\n");
}

// The COM directory holds no socket and no entry.
bool com_dir_clear(const std::string &com)
{
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(com, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("srv-", 0) == 0 || e.path().extension() == ".entry")
      return false;
  }
  return true;
}

// A switch it does not know gives the usage line; a second Datagate fails with a message while
// the first stays reachable; SIGTERM ends the server with what it published gone.
TEST_F(Datagate, UsageSecondServerAndTermination)
{
  std::string out;
  EXPECT_EQ(run_program({prog, "--help"}, &out), 2);
  EXPECT_NE(out.find("usage: datagate"), std::string::npos) << out;
  EXPECT_TRUE(com_dir_clear(com));
  start_server();
  kvkit::Program second;
  ASSERT_TRUE(second.start({prog, "-Embedding"}));
  EXPECT_EQ(second.wait_exit(20000), 1);
  EXPECT_NE(second.output().find("another Datagate runs"), std::string::npos) << second.output();
  EXPECT_EQ(class_pid(CLSID_DataServer), server.pid());
  EXPECT_EQ(class_pid(CLSID_FileServer), server.pid());
  {
    auto t0 = std::chrono::steady_clock::now();
    KvComPtr<IStatusInfo> st = create<IStatusInfo>(CLSID_DataServer);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->GetStatusEx(0), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(20000), 0) << server.output();
  EXPECT_TRUE(com_dir_clear(com));
}

} // namespace

}  // namespace datagate_test
