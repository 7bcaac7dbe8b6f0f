// datagate_fixture.h: Datagate as a process of its own for tests: a copy of the program in a
// temporary directory (with its own Datagate.ini beside it), a private registry with the program
// registered, a COM directory of its own, and the server started and stopped by the test. The test
// process is the server's COM client.
#pragma once

#include "kvado.h"
#include "dataserver.h"
#include "kvodbctest.h"
#include "kvtestkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dgt {

inline const std::string kDatagate = std::string(KV_BIN_DIR) + "/datagate";
inline const std::string kDgClient = std::string(KV_BIN_DIR) + "/dgclient";

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Bstr {
  BSTR b;
  explicit Bstr(const std::string &s) : b(kvcom_bstr_from_utf8(s.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
};

// The record set's count of records, -1 when it cannot be had.
inline LONG count_of(_Recordset *rs)
{
  LONG n = -1;
  return rs && SUCCEEDED(rs->get_RecordCount(&n)) ? n : -1;
}

// Field `index` (from 0) of the record set's current row; null when it cannot be had.
inline KvComPtr<Field> field_at(_Recordset *rs, LONG index)
{
  KvComPtr<Fields> fields;
  KvComPtr<Field> f;
  if (FAILED(rs->get_Fields(&fields)) || !fields)
    return f;
  VARIANT idx;
  VariantInit(&idx);
  idx.vt = VT_I4;
  idx.lVal = index;
  fields->get_Item(idx, &f);
  return f;
}

// The description of the calling thread's error object ("" without one).
inline std::string error_text()
{
  IErrorInfo *ei = nullptr;
  if (GetErrorInfo(0, &ei) != S_OK || !ei)
    return "";
  BSTR d = nullptr;
  ei->GetDescription(&d);
  std::string s = kvcom_bstr_to_utf8(d);
  SysFreeString(d);
  ei->Release();
  return s;
}

template <class F> bool eventually(F f, int ms)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (f())
      return true;
    if (std::chrono::steady_clock::now() > end)
      return false;
    usleep(10000);
  }
}

class Datagate : public ::testing::Test {
protected:
  kvkit::TempDir dir{"datagate"};
  std::string prog, ini, com;
  kvkit::Program server;

  void SetUp() override
  {
    ASSERT_FALSE(dir.path.empty());
    // The private ODBC configuration is in the environment before any server starts, also one that
    // a client's activation starts.
    if (!kvodbc::sqlite_driver().empty())
      kvodbc::setup();
    ::chmod(dir.path.c_str(), 0755); // the other-user tests run a client as nobody
    prog = dir.path + "/datagate";
    ini = dir.path + "/Datagate.ini";
    com = dir.path + "/com";
    std::filesystem::copy_file(kDatagate, prog);
    setenv("KVREGISTRY", (dir.path + "/reg").c_str(), 1);
    setenv("KVCOMDIR", com.c_str(), 1);
    setenv("KVDEBUGOUT", (dir.path + "/debug.log").c_str(), 1);
    std::filesystem::create_directory(dir.path + "/reg");
    ::chmod((dir.path + "/reg").c_str(), 0755);
    ASSERT_EQ(run_program({prog, "-RegServer"}), 0);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    inited_ = true;
    kvps_register_DATAGATELib();
    kvado_register_classes();
  }
  void TearDown() override
  {
    if (inited_) {
      kvado_revoke_classes();
      CoUninitialize();
    }
    server.kill_now();
    // A server that COM started for a test (not through `server`) ends with the test.
    for (pid_t pid : entry_pids())
      if (pid > 0 && pid != getpid())
        ::kill(pid, SIGKILL);
    unsetenv("KVDEBUGOUT");
    unsetenv("KVCOMDIR");
    unsetenv("KVREGISTRY");
  }

  // Runs a program to its end (bounded): its exit code.
  int run_program(const std::vector<std::string> &argv, std::string *out = nullptr, int ms = 30000)
  {
    kvkit::Program p;
    if (!p.start(argv))
      return -2;
    int rc = p.wait_exit(ms);
    if (out)
      *out = p.output();
    return rc;
  }

  // The pids that the class entries of the COM directory name.
  std::vector<pid_t> entry_pids()
  {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(com, ec)) {
      if (e.path().extension() != ".entry")
        continue;
      std::ifstream f(e.path());
      long pid = 0;
      if (f >> pid)
        out.push_back(pid_t(pid));
    }
    return out;
  }
  pid_t class_pid(REFCLSID clsid)
  {
    char text[40];
    kvcom_guid_to_text(clsid, text);
    std::ifstream f(com + "/" + text + ".entry");
    long pid = 0;
    return f >> pid ? pid_t(pid) : 0;
  }

  // Starts the server (argv before the program, e.g. taskset) and waits until it serves its classes.
  void start_server(const std::vector<std::string> &before = {})
  {
    std::vector<std::string> argv = before;
    argv.push_back(prog);
    argv.push_back("-Embedding");
    ASSERT_TRUE(server.start(argv));
    ASSERT_TRUE(eventually([&] { return class_pid(CLSID_FileServer) == server.pid(); }, 30000)) << server.output();
  }

  template <class I> KvComPtr<I> create(REFCLSID clsid)
  {
    KvComPtr<I> p;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, I::iid, reinterpret_cast<void **>(&p));
    EXPECT_EQ(hr, S_OK);
    return p;
  }

  bool inited_ = false;
};

} // namespace dgt
