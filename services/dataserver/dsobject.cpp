// dsobject.cpp: the data server object's methods.
#include "dsobject.h"
#include "dgini.h"
#include "fileserver.h"

#include <unistd.h>

void CDataServer::FinalRelease()
{
  db_.reset();
  files_.reset();
}

// IStatusInfo gets S_FALSE, which fits GetStatusEx: it clears the error object before it fails.
HRESULT CDataServer::InterfaceSupportsErrorInfo(REFIID riid)
{
  return riid == IID_IDataServer ? S_OK : S_FALSE;
}

// Gives S_FALSE and null for a server type that is not a database's, a failure code when the
// object cannot be made, or S_OK with a borrowed pointer. No reference is added for the caller:
// db_ keeps the object alive, so the caller must not release it.
HRESULT CDataServer::db(IDBServer **out)
{
  *out = nullptr;
  if (server_type_ != ds_Data_DSN && server_type_ != ds_Data_Sql)
    return S_FALSE;
  if (!db_) {
    HRESULT hr = KvComObject<CDBServer>::CreateInstance(IDBServer::iid, reinterpret_cast<void **>(&db_));
    if (FAILED(hr))
      return hr;
  }
  // Set before each forwarded call and not just at creation, because put_ServerType changes only
  // server_type_. A client that switches between the two database types keeps the same object.
  db_->put_ServerType(ServerTypeConstants(server_type_));
  *out = db_.get();
  return S_OK;
}

// Works for any server type. The object has to be kept between calls, since it holds the root
// folder that SetRootFolder sets and AccessFile needs. As in db(), the pointer is borrowed.
HRESULT CDataServer::files(IFileServer **out)
{
  *out = nullptr;
  if (!files_) {
    HRESULT hr = KvComObject<CFileServer>::CreateInstance(IFileServer::iid, reinterpret_cast<void **>(&files_));
    if (FAILED(hr))
      return hr;
  }
  *out = files_.get();
  return S_OK;
}

// Another server type than a database's answers S_OK and hands out no record set.
#define DS_FORWARD_DB(call)                                                                                        \
  IDBServer *d = nullptr;                                                                                          \
  HRESULT hr = db(&d);                                                                                             \
  if (hr != S_OK)                                                                                                  \
    return FAILED(hr) ? hr : S_OK;                                                                                 \
  return d->call;

// The forwarding macro declares its own locals and returns, so it must come last in a method. The
// out pointer is cleared before it, because the macro may answer S_OK without calling the database
// object, and the client must then find null.
HRESULT CDataServer::ListCatalogs(_Recordset **rs)
{
  if (!rs)
    return E_POINTER;
  *rs = nullptr;
  DS_FORWARD_DB(ListCatalogs(rs))
}

HRESULT CDataServer::ListSources(BSTR catalog, BSTR user, BSTR password, _Recordset **rs)
{
  if (!rs)
    return E_POINTER;
  *rs = nullptr;
  DS_FORWARD_DB(ListSources(catalog, user, password, rs))
}

HRESULT CDataServer::ListAll(BSTR catalog, BSTR table, BSTR user, BSTR password, _Recordset **rs)
{
  if (!rs)
    return E_POINTER;
  *rs = nullptr;
  DS_FORWARD_DB(ListAll(catalog, table, user, password, rs))
}

HRESULT CDataServer::Query(BSTR catalog, BSTR table, BSTR sql, BSTR user, BSTR password, _Recordset **rs)
{
  if (!rs)
    return E_POINTER;
  *rs = nullptr;
  DS_FORWARD_DB(Query(catalog, table, sql, user, password, rs))
}

// Here rs comes in from the client, so there is nothing to clear; it is passed on as it is,
// without a null check.
HRESULT CDataServer::UpdateRecordset(_Recordset *rs, BSTR catalog, BSTR table, BSTR sql, BSTR user, BSTR password)
{
  DS_FORWARD_DB(UpdateRecordset(rs, catalog, table, sql, user, password))
}

#undef DS_FORWARD_DB

HRESULT CDataServer::get_ServerType(LONG *v)
{
  if (!v)
    return E_POINTER;
  *v = server_type_;
  return S_OK;
}

// Takes any value without an error; db() looks at it only at the next database call.
HRESULT CDataServer::put_ServerType(LONG v)
{
  server_type_ = v;
  return S_OK;
}

// The caller check is not made here but in the file server object's own method.
HRESULT CDataServer::SetRootFolder(BSTR folder)
{
  IFileServer *f = nullptr;
  HRESULT hr = files(&f);
  return FAILED(hr) ? hr : f->SetRootFolder(folder);
}

HRESULT CDataServer::AccessFile(BSTR full_path, LONG *error)
{
  if (!error)
    return E_POINTER;
  IFileServer *f = nullptr;
  HRESULT hr = files(&f);
  return FAILED(hr) ? hr : f->AccessFile(full_path, error);
}

HRESULT CDataServer::ListFiles(BSTR folder, VARIANT *list, LONG *error)
{
  if (!list || !error)
    return E_POINTER;
  IFileServer *f = nullptr;
  HRESULT hr = files(&f);
  return FAILED(hr) ? hr : f->ListFiles(folder, list, error);
}

std::string CDataServer::MachineName()
{
  char name[256];
  if (gethostname(name, sizeof name) != 0)
    return "Unknown";
  // gethostname need not end a name that it had to cut, so the last byte is set by hand.
  name[sizeof name - 1] = '\0';
  std::string s = name;
  if (s.empty())
    return "Unknown";
  // For example, "reporting-server-01" becomes "reporting-serve".
  return s.substr(0, 15);
}

HRESULT CDataServer::get_MachineName(BSTR *v)
{
  if (!v)
    return E_POINTER;
  *v = kvcom_bstr_from_utf8(MachineName().c_str());
  return *v ? S_OK : E_OUTOFMEMORY;
}

// The argument is ignored. The whole check runs within the call, opening the listed databases one
// after another until one fails, so the client waits for all of that.
HRESULT CDataServer::GetStatusEx(LONG)
{
  if (dg_check_health(dg_ini_path()))
    return S_OK;
  // A failed check carries no error text (not the data-access error of its test query either).
  SetErrorInfo(0, nullptr);
  return E_FAIL;
}
