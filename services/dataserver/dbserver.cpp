// dbserver.cpp: the database server object's methods.
#include "dbserver.h"
#include "dgaccess.h"
#include "kvcom_remote.h"

#include <string>
#include <vector>

namespace {

// Automation marks an omitted optional argument with this error code, so the calls below can pass
// every argument by position. The variant owns nothing and needs no VariantClear.
VARIANT missing()
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

// Copies the text into a BSTR that the caller must release with VariantClear. The length is passed
// along, so the copy doesn't stop at an embedded null.
VARIANT text_variant(const std::u16string &s)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
  return v;
}

// Copies by the BSTR's stored length, takes a null BSTR as empty text and leaves the argument to
// its owner.
std::u16string u16(BSTR s)
{
  return s ? std::u16string(s, SysStringLen(s)) : std::u16string();
}

// Holds a BSTR for the length of a scope. It must not be copied: both copies would free the same
// string.
struct Bstr {
  BSTR b;
  explicit Bstr(const std::u16string &s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
  ~Bstr() { SysFreeString(b); }
};

} // namespace

HRESULT CDBServer::FinalConstruct()
{
  return kvado_register_classes();
}

// The last record set is let go before the connection is closed. conn_ is still null when no call
// got as far as open_connection.
void CDBServer::FinalRelease()
{
  result_.reset();
  if (conn_)
    conn_->Close();
  conn_.reset();
  // The password lives only as long as the connection it opened.
  std::fill(password_.begin(), password_.end(), u'\0');
}

// The user only decides whether Windows login is asked for, and only for SQL servers: catalog
// "SRV1" with no user gives "Provider=SQLOLEDB;DATA SOURCE=SRV1;Integrated Security=SSPI;", while
// with a user the string ends after "SRV1".
std::u16string CDBServer::BuildConnectionString(LONG server_type, const std::u16string &catalog, const std::u16string &user)
{
  if (server_type == ds_Data_DSN)
    return u"Provider=MSDASQL;DATA SOURCE=" + catalog;
  if (server_type == ds_Data_Sql)
    return u"Provider=SQLOLEDB;DATA SOURCE=" + catalog + (user.empty() ? u";Integrated Security=SSPI;" : u"");
  return u"";
}

HRESULT CDBServer::InterfaceSupportsErrorInfo(REFIID riid)
{
  return riid == IID_IDBServer ? S_OK : S_FALSE;
}

// GetErrorInfo takes the error object off the thread, so this has to run once, right after the
// failure and before another COM call can replace that object. Without one, the description and
// source stay empty.
HRESULT CDBServer::report(HRESULT hr)
{
  std::u16string desc, src;
  IErrorInfo *ei = nullptr;
  if (GetErrorInfo(0, &ei) == S_OK && ei) {
    BSTR d = nullptr, s = nullptr;
    ei->GetDescription(&d);
    ei->GetSource(&s);
    desc = u16(d);
    src = u16(s);
    SysFreeString(d);
    SysFreeString(s);
    ei->Release();
  }
  return report(hr, desc, src);
}

// Gives back hr unchanged, whatever happens to the text, so callers can return the result
// directly. A description "Login failed" from source "Driver" becomes "Description: Login failed"
// and "Source: Driver" on two lines.
HRESULT CDBServer::report(HRESULT hr, const std::u16string &desc, const std::u16string &src)
{
  std::u16string text = u"Description: " + desc + u"\nSource: " + src;
  ICreateErrorInfo *ci = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&ci))) {
    LPOLESTR progid = nullptr;
    std::u16string source = u"Datagate.DBServer";
    if (SUCCEEDED(ProgIDFromCLSID(CLSID_DBServer, &progid)) && progid) {
      source = progid;
      CoTaskMemFree(progid);
    }
    ci->SetGUID(IID_IDataServer);
    ci->SetSource(source.data());
    ci->SetDescription(text.data());
    IErrorInfo *out = nullptr;
    if (SUCCEEDED(ci->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&out)))) {
      // SetErrorInfo takes its own reference for the thread, so the local one is released
      // afterwards.
      SetErrorInfo(0, out);
      out->Release();
    }
    ci->Release();
  }
  return hr;
}

HRESULT CDBServer::get_ServerType(ServerTypeConstants *v)
{
  if (!v)
    return E_POINTER;
  *v = ServerTypeConstants(server_type_);
  return S_OK;
}

// Doesn't touch an open connection itself. The type is part of the connection string, so the next
// open_connection sees a different string and opens again.
HRESULT CDBServer::put_ServerType(ServerTypeConstants v)
{
  server_type_ = v;
  return S_OK;
}

// The connection is kept open between calls, but only for the same catalog and login: a call for
// another catalog, user or password opens it again, so that no client works on another's database.
HRESULT CDBServer::open_connection(BSTR catalog, BSTR user, BSTR password)
{
  HRESULT hr;
  if (!conn_) {
    hr = kvado_create_connection(&conn_);
    if (FAILED(hr))
      return hr;
  }
  std::u16string cs = BuildConnectionString(server_type_, u16(catalog), u16(user));
  std::u16string us = u16(user), pw = u16(password);
  LONG state = adStateClosed;
  conn_->get_State(&state);
  // The comparison is exact, case included: "Amy" after "amy" opens again. A changed server type
  // shows up through cs.
  if (state == adStateOpen && (cs != conn_string_ || us != user_ || pw != password_)) {
    conn_->Close();
    state = adStateClosed;
  }
  if (state == adStateOpen)
    return S_OK;
  Bstr bcs(cs), bus(us), bpw(pw);
  hr = conn_->Open(bcs.b, bus.b, bpw.b, 0);
  if (FAILED(hr))
    return hr;
  // Recorded only after a successful Open. After a failed one these members still describe the
  // earlier login, which does no harm because the closed state alone makes the next call open
  // again.
  conn_string_ = cs;
  user_ = us;
  // The old characters are overwritten first, since the assignment may move to another buffer and
  // leave them behind.
  std::fill(password_.begin(), password_.end(), u'\0');
  password_ = pw;
  return S_OK;
}

// Builds a record set in memory, with no connection behind it: ADO accepts new fields only while
// the record set is closed, so the columns are appended before Open. *out is written only on
// success.
HRESULT CDBServer::new_listing(const char16_t *const *names, size_t count, _Recordset **out)
{
  KvComPtr<_Recordset> rs;
  HRESULT hr = kvado_create_recordset(&rs);
  if (FAILED(hr))
    return hr;
  KvComPtr<Fields> fields;
  hr = rs->get_Fields(&fields);
  for (size_t i = 0; SUCCEEDED(hr) && i < count; i++) {
    Bstr n(names[i]);
    hr = fields->Append(n.b, adBSTR, 50, adFldUnspecified, missing());
  }
  if (SUCCEEDED(hr))
    hr = rs->put_CursorLocation(adUseClient);
  if (SUCCEEDED(hr)) {
    VARIANT none;
    VariantInit(&none);
    hr = rs->Open(missing(), none, adOpenDynamic, adLockOptimistic, adCmdUnknown);
  }
  if (FAILED(hr))
    return hr;
  *out = rs.detach();
  return S_OK;
}

// Puts values[i] into column i, so the order must match the names given to new_listing and count
// must not exceed its columns. The first failure ends the row before Update.
HRESULT CDBServer::add_row(_Recordset *rs, const std::u16string *values, size_t count)
{
  HRESULT hr = rs->AddNew(missing(), missing());
  KvComPtr<Fields> fields;
  if (SUCCEEDED(hr))
    hr = rs->get_Fields(&fields);
  for (size_t i = 0; SUCCEEDED(hr) && i < count; i++) {
    VARIANT idx;
    VariantInit(&idx);
    idx.vt = VT_I4;
    idx.lVal = LONG(i);
    KvComPtr<Field> f;
    hr = fields->get_Item(idx, &f);
    if (SUCCEEDED(hr)) {
      VARIANT v = text_variant(values[i]);
      hr = f->put_Value(v);
      VariantClear(&v);
    }
  }
  if (SUCCEEDED(hr))
    hr = rs->Update(missing(), missing());
  return hr;
}

// Cuts the record set off from the connection, so conn_ can later be closed or reopened for
// another login while the client still holds its rows. On success rs is left empty and the caller
// of the method owns the reference in *out.
HRESULT CDBServer::hand_out(KvComPtr<_Recordset> &rs, _Recordset **out)
{
  VARIANT none;
  VariantInit(&none);
  HRESULT hr = rs->put_ActiveConnection(none);
  LONG state = adStateClosed;
  rs->get_State(&state);
  if (SUCCEEDED(hr) && state == adStateOpen) {
    VARIANT_BOOL bof = VARIANT_TRUE;
    rs->get_BOF(&bof);
    // Adding rows leaves the last one current, so the client would otherwise start there. With no
    // rows BOF is true, and MoveFirst would fail.
    if (!bof)
      rs->MoveFirst();
  }
  if (FAILED(hr))
    return report(E_FAIL);
  // The record set travels by value: one larger than that allows is refused here, with its size,
  // rather than failing on the way as a fault with no text.
  KvComPtr<IKvComValue> value;
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(rs->QueryInterface(IID_IKvComValue, reinterpret_cast<void **>(&value))) && value &&
      SUCCEEDED(value->SaveValue(&bytes)) && bytes.size() > KVCOM_MAX_VALUE) {
    std::string text = "The record set is " + std::to_string(bytes.size()) + " bytes, more than the " +
                       std::to_string(KVCOM_MAX_VALUE) + " bytes (" + std::to_string(KVCOM_MAX_VALUE >> 20) +
                       " MiB) that a record set can have to be handed out; ask for fewer rows or columns.";
    // Widening character by character is correct here because the message is plain ASCII.
    return report(E_FAIL, std::u16string(text.begin(), text.end()), u"Datagate.DBServer");
  }
  // Must come before detach, which empties rs. The member keeps the latest record set until the
  // next one replaces it or the object goes.
  result_ = rs;
  *out = rs.detach();
  return S_OK;
}

HRESULT CDBServer::ListCatalogs(_Recordset **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  HRESULT denied = dg_check_caller(CLSID_DBServer, IID_IDBServer);
  if (FAILED(denied))
    return denied;
  static const char16_t *const names[] = {u"Server", u"Driver"};
  KvComPtr<_Recordset> rs;
  HRESULT hr = new_listing(names, 2, &rs);
  if (FAILED(hr))
    return report(E_FAIL);
  // Any other server type leaves the listing with its two columns and no rows.
  if (server_type_ == ds_Data_DSN)
    list_data_sources(rs.get());
  else if (server_type_ == ds_Data_Sql)
    list_sql_servers(rs.get());
  return hand_out(rs, out);
}

HRESULT CDBServer::ListSources(BSTR catalog, BSTR user, BSTR password, _Recordset **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  HRESULT denied = dg_check_caller(CLSID_DBServer, IID_IDBServer);
  if (FAILED(denied))
    return denied;
  static const char16_t *const names[] = {u"Table"};
  KvComPtr<_Recordset> rs;
  HRESULT hr = new_listing(names, 1, &rs);
  if (SUCCEEDED(hr))
    hr = open_connection(catalog, user, password);
  KvComPtr<_Recordset> schema;
  if (SUCCEEDED(hr))
    hr = conn_->OpenSchema(adSchemaTables, missing(), missing(), &schema);
  if (FAILED(hr))
    return report(E_FAIL);
  KvComPtr<Fields> sf;
  hr = schema->get_Fields(&sf);
  // These Field objects follow the schema's current row, so they are fetched once and read again
  // after each MoveNext.
  KvComPtr<Field> type_f, name_f;
  if (SUCCEEDED(hr)) {
    VARIANT n = text_variant(u"TABLE_TYPE");
    hr = sf->get_Item(n, &type_f);
    VariantClear(&n);
  }
  if (SUCCEEDED(hr)) {
    VARIANT n = text_variant(u"TABLE_NAME");
    hr = sf->get_Item(n, &name_f);
    VariantClear(&n);
  }
  // hr is both the loop condition and the outcome: reaching the end leaves it successful, and a
  // failed read or add_row stops the loop and is reported below.
  while (SUCCEEDED(hr)) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    hr = schema->get_EOF(&eof);
    if (FAILED(hr) || eof)
      break;
    VARIANT t, n;
    VariantInit(&t);
    VariantInit(&n);
    hr = type_f->get_Value(&t);
    if (SUCCEEDED(hr))
      hr = name_f->get_Value(&n);
    // A null name or type arrives as VT_NULL and the row is passed over.
    if (SUCCEEDED(hr) && t.vt == VT_BSTR && n.vt == VT_BSTR) {
      std::u16string type = u16(t.bstrVal);
      // Other types are left out: rows of type TABLE, SYSTEM TABLE and VIEW give two names.
      if (type == u"TABLE" || type == u"VIEW") {
        std::u16string name = u16(n.bstrVal);
        hr = add_row(rs.get(), &name, 1);
      }
    }
    VariantClear(&t);
    VariantClear(&n);
    if (SUCCEEDED(hr))
      hr = schema->MoveNext();
  }
  schema->Close();
  if (FAILED(hr))
    return report(E_FAIL);
  return hand_out(rs, out);
}

// Serves a table's structure rather than its contents: the columns come with at most one row.
HRESULT CDBServer::ListAll(BSTR catalog, BSTR table, BSTR user, BSTR password, _Recordset **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  HRESULT denied = dg_check_caller(CLSID_DBServer, IID_IDBServer);
  if (FAILED(denied))
    return denied;
  HRESULT hr = open_connection(catalog, user, password);
  if (FAILED(hr))
    return report(E_FAIL);
  source_table_ = u16(table);
  KvComPtr<_Recordset> rs;
  hr = kvado_create_recordset(&rs);
  if (SUCCEEDED(hr))
    hr = rs->put_CursorLocation(adUseClient);
  if (SUCCEEDED(hr))
    hr = rs->put_MaxRecords(1);
  if (SUCCEEDED(hr)) {
    VARIANT c;
    VariantInit(&c);
    c.vt = VT_DISPATCH;
    // The pointer is borrowed from conn_ without AddRef, so this variant must not be cleared:
    // VariantClear would release a reference that conn_ owns.
    c.pdispVal = conn_.get();
    hr = rs->put_ActiveConnection(c);
  }
  if (SUCCEEDED(hr)) {
    // The source is a table name, opened as a table (quoted), never run as SQL text.
    VARIANT src = text_variant(source_table_);
    hr = rs->Open(src, missing(), adOpenDynamic, adLockOptimistic, adCmdTable);
    VariantClear(&src);
  }
  if (FAILED(hr))
    return report(E_FAIL);
  return hand_out(rs, out);
}

// The table argument is ignored; the rows depend on sql alone. No row limit is set, so an
// oversized result is turned away in hand_out.
HRESULT CDBServer::Query(BSTR catalog, BSTR, BSTR sql, BSTR user, BSTR password, _Recordset **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  HRESULT denied = dg_check_caller(CLSID_DBServer, IID_IDBServer);
  if (FAILED(denied))
    return denied;
  HRESULT hr = open_connection(catalog, user, password);
  if (FAILED(hr))
    return report(E_FAIL);
  KvComPtr<_Recordset> rs;
  hr = kvado_create_recordset(&rs);
  if (SUCCEEDED(hr))
    hr = rs->put_CursorLocation(adUseClient);
  if (SUCCEEDED(hr)) {
    VARIANT c;
    VariantInit(&c);
    c.vt = VT_DISPATCH;
    c.pdispVal = conn_.get();
    hr = rs->put_ActiveConnection(c);
  }
  if (SUCCEEDED(hr)) {
    // Open fetches every row before it returns, so the record set handed out is complete.
    VARIANT src = text_variant(u16(sql));
    hr = rs->Open(src, missing(), adOpenStatic, adLockOptimistic, LONG(adCmdUnknown) | LONG(adAsyncFetch));
    VariantClear(&src);
  }
  if (FAILED(hr))
    return report(E_FAIL);
  return hand_out(rs, out);
}

// Attaches the client's disconnected record set to the connection, sends its pending changes as
// one batch and detaches it again. Failures keep their own code here, where the listing methods
// give E_FAIL. The sql argument is ignored.
HRESULT CDBServer::UpdateRecordset(_Recordset *in, BSTR catalog, BSTR table, BSTR, BSTR user, BSTR password)
{
  if (!in)
    return E_POINTER;
  HRESULT denied = dg_check_caller(CLSID_DBServer, IID_IDBServer);
  if (FAILED(denied))
    return denied;
  // Only IUnknown is trusted of what arrives: the record set is asked for its interface.
  KvComPtr<_Recordset> rs;
  if (FAILED(static_cast<IUnknown *>(in)->QueryInterface(_Recordset::iid, reinterpret_cast<void **>(&rs))) || !rs)
    return E_INVALIDARG;
  HRESULT hr = open_connection(catalog, user, password);
  if (FAILED(hr))
    return report(hr);
  // With a null or empty name the record set keeps the base table it came with.
  if (table && SysStringLen(table))
    kvado_set_base_table(rs.get(), table);
  VARIANT c;
  VariantInit(&c);
  c.vt = VT_DISPATCH;
  c.pdispVal = conn_.get();
  hr = rs->put_ActiveConnection(c);
  if (SUCCEEDED(hr))
    hr = rs->UpdateBatch(adAffectAll);
  HRESULT failed = hr;
  // Reported before the detaching below, a further COM call that could replace the error object.
  if (FAILED(hr))
    report(hr);
  // Detached after success and failure alike, so the client's record set doesn't stay tied to
  // conn_. The result of this step is dropped in favour of the update's.
  VARIANT none;
  VariantInit(&none);
  rs->put_ActiveConnection(none);
  return failed;
}
