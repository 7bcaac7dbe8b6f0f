// dgclient.cpp: a command-line client of the data server: makes its object by ProgID as a local
// server and runs each command of the command line on it, printing results and record sets.
#include "kvado.h"
#include "dataserver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns one BSTR for the length of a scope, so a string passed to a call is freed on every way out
// of the block. Copying is deleted because two owners would free the same string twice.
struct Bstr {
  BSTR b;
  explicit Bstr(const std::string &s) : b(kvcom_bstr_from_utf8(s.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
};

// NULL and empty are told apart before the conversion, so a null cell prints as NULL and an empty
// one as nothing. A value that cannot be turned into a string prints as "?".
std::string text_of(const VARIANT &v)
{
  if (v.vt == VT_NULL)
    return "NULL";
  if (v.vt == VT_EMPTY)
    return "";
  VARIANT t;
  VariantInit(&t);
  // The conversion writes to t, not in place: v keeps its value and stays the caller's to clear.
  if (FAILED(VariantChangeType(&t, const_cast<VARIANT *>(&v), 0, VT_BSTR)))
    return "?";
  std::string s = kvcom_bstr_to_utf8(t.bstrVal);
  VariantClear(&t);
  return s;
}

// Prints one line of column names, then a line per row, cells joined by " | ". A call can succeed
// and still leave no record set, hence the null test. The record set's position is moved by the
// printing.
void print_recordset(_Recordset *rs)
{
  if (!rs) {
    std::printf("(no recordset)\n");
    return;
  }
  KvComPtr<Fields> fields;
  LONG count = 0;
  if (FAILED(rs->get_Fields(&fields)) || FAILED(fields->get_Count(&count))) {
    std::printf("(unreadable recordset)\n");
    return;
  }
  std::vector<KvComPtr<Field>> cols(size_t(count > 0 ? count : 0));
  std::string line;
  for (LONG i = 0; i < count; i++) {
    VARIANT idx;
    VariantInit(&idx);
    idx.vt = VT_I4;
    idx.lVal = i;
    BSTR name = nullptr;
    // A column that cannot be fetched keeps its null pointer and its place: its cells print empty
    // below, so the other columns stay aligned.
    if (SUCCEEDED(fields->get_Item(idx, &cols[size_t(i)])) && cols[size_t(i)])
      cols[size_t(i)]->get_Name(&name);
    line += (i ? " | " : "") + kvcom_bstr_to_utf8(name);
    SysFreeString(name);
  }
  std::printf("%s\n", line.c_str());
  rs->MoveFirst();
  // Starts as true and is asked for before each row, so a record set without rows prints its
  // header only.
  VARIANT_BOOL eof = VARIANT_TRUE;
  while (SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
    line.clear();
    for (size_t i = 0; i < cols.size(); i++) {
      VARIANT v;
      VariantInit(&v);
      if (cols[i])
        cols[i]->get_Value(&v);
      line += (i ? " | " : "") + text_of(v);
      VariantClear(&v);
    }
    std::printf("%s\n", line.c_str());
    // Without this a record set that cannot advance would print the same row without end.
    if (FAILED(rs->MoveNext()))
      break;
  }
}

// The call's result and, for a failure, the rich error's description.
bool report(const char *command, HRESULT hr)
{
  std::printf("%s 0x%08X\n", command, unsigned(hr));
  if (FAILED(hr)) {
    IErrorInfo *ei = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so it is read right after
    // the failed call, and the reference is released here.
    if (GetErrorInfo(0, &ei) == S_OK && ei) {
      BSTR d = nullptr;
      ei->GetDescription(&d);
      std::printf("error: %s\n", kvcom_bstr_to_utf8(d).c_str());
      SysFreeString(d);
      ei->Release();
    }
  }
  return SUCCEEDED(hr);
}

int usage()
{
  std::fprintf(stderr, "usage: dgclient [-p PROGID] [-u USER] [-w PASSWORD] COMMAND ... (see README.md)\n");
  return 2;
}

// The interfaces of one object, each null when the object does not offer it. Commands prefer ds
// and fall back to db for data and fs for files; with neither the result is E_NOINTERFACE.
struct Client {
  KvComPtr<IDataServer> ds;
  KvComPtr<IDBServer> db;
  KvComPtr<IFileServer> fs;
  KvComPtr<IStatusInfo> status;
  std::string user, password;

  HRESULT query(const std::string &cat, const std::string &table, const std::string &sql, _Recordset **rs)
  {
    Bstr c(cat), t(table), q(sql), u(user), w(password);
    if (ds)
      return ds->Query(c.b, t.b, q.b, u.b, w.b, rs);
    return db ? db->Query(c.b, t.b, q.b, u.b, w.b, rs) : E_NOINTERFACE;
  }
  // Chooses the interface as query does; run passes the catalog, table and SQL that rs was queried
  // with.
  HRESULT update(_Recordset *rs, const std::string &cat, const std::string &table, const std::string &sql)
  {
    Bstr c(cat), t(table), q(sql), u(user), w(password);
    if (ds)
      return ds->UpdateRecordset(rs, c.b, t.b, q.b, u.b, w.b);
    return db ? db->UpdateRecordset(rs, c.b, t.b, q.b, u.b, w.b) : E_NOINTERFACE;
  }
};

// Sets column of the record set's first row to value.
HRESULT set_first(_Recordset *rs, const std::string &column, const std::string &value)
{
  // Each step runs only while hr is a success, so the first failure is what the caller gets.
  KvComPtr<Fields> fields;
  KvComPtr<Field> f;
  HRESULT hr = rs->MoveFirst();
  if (SUCCEEDED(hr))
    hr = rs->get_Fields(&fields);
  if (SUCCEEDED(hr)) {
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = kvcom_bstr_from_utf8(column.c_str());
    hr = fields->get_Item(name, &f);
    // The variant owns the BSTR put into it, so this frees the column name; the same holds for v
    // below.
    VariantClear(&name);
  }
  if (SUCCEEDED(hr)) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = kvcom_bstr_from_utf8(value.c_str());
    hr = f->put_Value(v);
    VariantClear(&v);
  }
  return hr;
}

// Takes the words from left to right, each command consuming its own arguments. A failed command
// does not stop the later ones but makes the result 1; an unknown command, or one short of
// arguments, ends the run at once with 2.
int run(Client &cl, const std::vector<std::string> &a)
{
  bool ok = true;
  size_t i = 0;
  // Here i is already past the command word. For "query C T" it is 1 of 3 words, and 1 + 3 > 3
  // sends the command to the final else.
  auto need = [&](size_t n) { return i + n <= a.size(); };
  while (i < a.size()) {
    std::string cmd = a[i++];
    if (cmd == "machine" && cl.ds) {
      BSTR name = nullptr;
      HRESULT hr = cl.ds->get_MachineName(&name);
      // report stands before the && so that it also prints after an earlier failure; ok can only
      // go from true to false.
      ok = report("machine", hr) && ok;
      if (SUCCEEDED(hr))
        std::printf("%s\n", kvcom_bstr_to_utf8(name).c_str());
      SysFreeString(name);
    } else if (cmd == "type" && need(1)) {
      LONG t = LONG(std::strtol(a[i++].c_str(), nullptr, 10));
      HRESULT hr = cl.ds ? cl.ds->put_ServerType(t) : cl.db ? cl.db->put_ServerType(ServerTypeConstants(t)) : E_NOINTERFACE;
      ok = report("type", hr) && ok;
    } else if (cmd == "gettype") {
      LONG t = -1;
      ServerTypeConstants st = ds_Data_DSN;
      HRESULT hr = cl.ds ? cl.ds->get_ServerType(&t) : cl.db ? cl.db->get_ServerType(&st) : E_NOINTERFACE;
      // IDBServer fills the enum st, not t, so its value is brought over for the common print
      // below.
      if (!cl.ds)
        t = LONG(st);
      ok = report("gettype", hr) && ok;
      if (SUCCEEDED(hr))
        std::printf("%ld\n", long(t));
    } else if (cmd == "catalogs") {
      KvComPtr<_Recordset> rs;
      HRESULT hr = cl.ds ? cl.ds->ListCatalogs(&rs) : cl.db ? cl.db->ListCatalogs(&rs) : E_NOINTERFACE;
      ok = report("catalogs", hr) && ok;
      if (SUCCEEDED(hr))
        print_recordset(rs.get());
    } else if (cmd == "sources" && need(1)) {
      Bstr c(a[i++]), u(cl.user), w(cl.password);
      KvComPtr<_Recordset> rs;
      HRESULT hr = cl.ds ? cl.ds->ListSources(c.b, u.b, w.b, &rs) : cl.db ? cl.db->ListSources(c.b, u.b, w.b, &rs) : E_NOINTERFACE;
      ok = report("sources", hr) && ok;
      if (SUCCEEDED(hr))
        print_recordset(rs.get());
    } else if (cmd == "all" && need(2)) {
      Bstr c(a[i]), t(a[i + 1]), u(cl.user), w(cl.password);
      i += 2;
      KvComPtr<_Recordset> rs;
      HRESULT hr = cl.ds ? cl.ds->ListAll(c.b, t.b, u.b, w.b, &rs) : cl.db ? cl.db->ListAll(c.b, t.b, u.b, w.b, &rs) : E_NOINTERFACE;
      ok = report("all", hr) && ok;
      if (SUCCEEDED(hr))
        print_recordset(rs.get());
    } else if (cmd == "query" && need(3)) {
      KvComPtr<_Recordset> rs;
      HRESULT hr = cl.query(a[i], a[i + 1], a[i + 2], &rs);
      i += 3;
      ok = report("query", hr) && ok;
      if (SUCCEEDED(hr))
        print_recordset(rs.get());
    } else if (cmd == "update" && need(5)) {
      KvComPtr<_Recordset> rs;
      HRESULT hr = cl.query(a[i], a[i + 1], a[i + 2], &rs);
      // A success without a record set becomes a failure here, since set_first uses the pointer
      // unchecked.
      if (SUCCEEDED(hr) && !rs)
        hr = E_FAIL;
      if (SUCCEEDED(hr))
        hr = set_first(rs.get(), a[i + 3], a[i + 4]);
      if (SUCCEEDED(hr))
        hr = cl.update(rs.get(), a[i], a[i + 1], a[i + 2]);
      // Moves on by all five arguments even when a step failed, so the next word read is a
      // command. In "update C T Q COL VAL type 2" i goes from 1 to 6, the index of "type".
      i += 5;
      ok = report("update", hr) && ok;
    } else if (cmd == "root" && need(1)) {
      Bstr f(a[i++]);
      HRESULT hr = cl.ds ? cl.ds->SetRootFolder(f.b) : cl.fs ? cl.fs->SetRootFolder(f.b) : E_NOINTERFACE;
      ok = report("root", hr) && ok;
    } else if (cmd == "access" && need(1)) {
      Bstr f(a[i++]);
      // The call has two results: the HRESULT, which report prints, and this number, printed on
      // its own line on success.
      LONG err = -1;
      HRESULT hr = cl.ds ? cl.ds->AccessFile(f.b, &err) : cl.fs ? cl.fs->AccessFile(f.b, &err) : E_NOINTERFACE;
      ok = report("access", hr) && ok;
      if (SUCCEEDED(hr))
        std::printf("%ld\n", long(err));
    } else if (cmd == "files" && need(1)) {
      Bstr f(a[i++]);
      LONG err = -1;
      VARIANT list;
      VariantInit(&list);
      HRESULT hr = cl.ds ? cl.ds->ListFiles(f.b, &list, &err) : cl.fs ? cl.fs->ListFiles(f.b, &list, &err) : E_NOINTERFACE;
      ok = report("files", hr) && ok;
      if (SUCCEEDED(hr))
        std::printf("%s\n%ld\n", text_of(list).c_str(), long(err));
      VariantClear(&list);
    } else if (cmd == "status" && cl.status) {
      ok = report("status", cl.status->GetStatusEx(0)) && ok;
    } else {
      std::fprintf(stderr, "dgclient: %s: not a command of this object, or its arguments are missing\n", cmd.c_str());
      return 2;
    }
    // Shows each result before the next command, which may take long, even when the output goes to
    // a pipe.
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
  std::string progid = "KV.DataServer";
  Client cl;
  int at = 1;
  // Options come in pairs of letter and value, hence the step of 2. The first word without a
  // leading '-' begins the commands: with "-u NAME catalogs" at goes from 1 to 3.
  for (; at < argc && argv[at][0] == '-'; at += 2) {
    const char *a = argv[at];
    if (!std::strcmp(a, "-h") || !std::strcmp(a, "-?") || !std::strcmp(a, "--help"))
      return usage();
    // The length is tested first because strchr also finds the terminating zero: a lone "-" would
    // otherwise pass as an option.
    if (std::strlen(a) != 2 || !std::strchr("puw", a[1])) {
      std::fprintf(stderr, "dgclient: unknown option %s\n", a);
      return usage();
    }
    if (at + 1 >= argc) {
      std::fprintf(stderr, "dgclient: option %s needs a value\n", a);
      return usage();
    }
    switch (a[1]) {
    case 'p': progid = argv[at + 1]; break;
    case 'u': cl.user = argv[at + 1]; break;
    default: cl.password = argv[at + 1]; break;
    }
  }
  if (at >= argc)
    return usage();
  std::vector<std::string> commands(argv + at, argv + argc);

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 2;
  kvps_register_DATAGATELib();
  kvado_register_classes(); // record sets arrive by value and are rebuilt here
  // Stays 2 when the object cannot be created; otherwise run's result replaces it.
  int rc = 2;
  {
    CLSID clsid;
    std::u16string pid = kvcom_utf8_to_u16(progid);
    HRESULT hr = CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(pid.c_str()), &clsid);
    // Declared in the inner block so that its reference is released before CoUninitialize.
    KvComPtr<IUnknown> obj;
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void **>(&obj));
    if (FAILED(hr)) {
      std::printf("create 0x%08X\n", unsigned(hr));
      std::fflush(stdout);
      const char *reg = std::getenv("KVREGISTRY");
      // Asks for the ProgID again only to choose the message: not registered, or registered but
      // not created. hr still holds the first failure, which both messages print.
      if (FAILED(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(pid.c_str()), &clsid)))
        std::fprintf(stderr,
                     "dgclient: no data server is registered as %s (0x%08X) in the registry (KVREGISTRY=%s):\n"
                     "dgclient:   register one with `datagate -RegServer`, in the environment it is to run in\n",
                     progid.c_str(), unsigned(hr), reg && *reg ? reg : "not set");
      else
        std::fprintf(stderr, "dgclient: the data server %s is registered but cannot be reached (0x%08X)\n",
                     progid.c_str(), unsigned(hr));
    } else {
      // The results are not checked: an interface the object lacks leaves its pointer null, and
      // the commands test for that.
      obj->QueryInterface(IDataServer::iid, reinterpret_cast<void **>(&cl.ds));
      obj->QueryInterface(IDBServer::iid, reinterpret_cast<void **>(&cl.db));
      obj->QueryInterface(IFileServer::iid, reinterpret_cast<void **>(&cl.fs));
      obj->QueryInterface(IStatusInfo::iid, reinterpret_cast<void **>(&cl.status));
      rc = run(cl, commands);
    }
  }
  // Releases the interface pointers while COM is still up; cl's destructor would run only after
  // CoUninitialize.
  cl = Client();
  kvado_revoke_classes();
  CoUninitialize();
  return rc;
}
