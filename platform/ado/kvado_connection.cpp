// kvado_connection.cpp: the Connection object (connection strings to ODBC connections), its Errors
// collection, and the registration of the classes.
#include "kvado_internal.h"

#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace {

// Open takes a connection string, or the one of the last successful Open, and connect splits it
// with parse_conn, picks the ODBC or PostgreSQL route by provider and stores the handle in dbc_
// once the connection stands. ODBC failures pass through odbc_fail, which puts the driver's
// diagnostics into errors_; get_Errors hands out a copy of that list. The functions at the end
// find the implementation object behind an interface and keep the two class registrations, whose
// cookies share one mutex.
const char kConnSource[] = "ADODB.Connection";

class CError : public KvComObjectRoot, public KvDispatchImpl<Error, DISP_Error> {
public:
  KVCOM_BEGIN_QI_MAP(CError)
  KVCOM_QI_ENTRY(Error)
  KVCOM_QI_ENTRY2(IDispatch, Error)
  KVCOM_END_QI_MAP()
  KVADO_ERROR e;
  // Shared by the three text properties. The caller owns the BSTR, and an empty text still yields
  // an allocated one, so a null result means that memory ran out.
  static HRESULT text(const std::u16string &s, BSTR *out)
  {
    if (!out)
      return E_POINTER;
    *out = SysAllocStringLen(s.data(), UINT(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_Number(LONG *v) override { return v ? (*v = e.number, S_OK) : E_POINTER; }
  HRESULT get_Source(BSTR *v) override { return text(e.source, v); }
  HRESULT get_Description(BSTR *v) override { return text(e.description, v); }
  HRESULT get_SQLState(BSTR *v) override { return text(e.sqlstate, v); }
  HRESULT get_NativeError(LONG *v) override { return v ? (*v = e.native, S_OK) : E_POINTER; }
};

// A snapshot of the connection's errors when it was asked for.
class CErrors : public KvComObjectRoot, public KvDispatchImpl<Errors, DISP_Errors> {
public:
  KVCOM_BEGIN_QI_MAP(CErrors)
  KVCOM_QI_ENTRY(Errors)
  KVCOM_QI_ENTRY2(IDispatch, Errors)
  KVCOM_END_QI_MAP()
  std::vector<KVADO_ERROR> list;
  HRESULT get_Count(LONG *c) override { return c ? (*c = LONG(list.size()), S_OK) : E_POINTER; }
  HRESULT get_Item(VARIANT index, Error **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    VARIANT c;
    VariantInit(&c);
    // Indexes start at 0, and whatever converts to a 32-bit integer is accepted, so the text "1"
    // selects the second error. A variant that does not convert is reported in the same way as an
    // index out of range.
    if (FAILED(VariantChangeType(&c, &index, 0, VT_I4)) || c.lVal < 0 || size_t(c.lVal) >= list.size())
      return kvado_fail(adErrItemNotFound, "ADODB.Errors", "Item cannot be found in the collection.");
    KvComObject<CError> *p = nullptr;
    HRESULT hr = KvComObject<CError>::CreateInstance(&p);
    if (FAILED(hr))
      return hr;
    // The item gets its own copy and so stays valid after Clear or after the collection is gone.
    p->e = list[size_t(c.lVal)];
    return p->QueryInterface(out);
  }
  HRESULT Clear() override
  {
    // Empties this snapshot only; the connection's errors_ is a separate list.
    list.clear();
    return S_OK;
  }
};

// "key=value;key=value": keys without case and trimmed; a value may be quoted with " or '.
std::vector<std::pair<std::u16string, std::u16string>> parse_conn(const std::u16string &s)
{
  // Pairs keep their order and duplicates are not merged: which one counts is decided by the
  // caller.
  std::vector<std::pair<std::u16string, std::u16string>> out;
  size_t i = 0;
  auto trim = [](std::u16string t) {
    while (!t.empty() && (t.back() == u' ' || t.back() == u'\t'))
      t.pop_back();
    size_t b = 0;
    while (b < t.size() && (t[b] == u' ' || t[b] == u'\t'))
      b++;
    return t.substr(b);
  };
  while (i < s.size()) {
    size_t eq = s.find(u'=', i);
    size_t semi = s.find(u';', i);
    // A piece without an equals sign is skipped. In "a;b=c" the semicolon at 1 comes before the
    // equals sign at 3, so reading goes on at 2 with "b=c".
    if (eq == std::u16string::npos || (semi != std::u16string::npos && semi < eq)) {
      i = semi == std::u16string::npos ? s.size() : semi + 1;
      continue;
    }
    std::u16string key = trim(s.substr(i, eq - i));
    for (char16_t &c : key)
      if (c >= u'A' && c <= u'Z')
        c = char16_t(c + 32);
    size_t v = eq + 1;
    while (v < s.size() && s[v] == u' ')
      v++;
    std::u16string value;
    // A quoted value may contain semicolons and keeps its inner spaces: pwd="a;b" gives a;b. It
    // ends at the next quote of the same kind, with no escape for that quote inside it, and
    // whatever follows up to the semicolon is dropped. Without a closing quote the value runs to
    // the end of the string.
    if (v < s.size() && (s[v] == u'"' || s[v] == u'\'')) {
      char16_t q = s[v];
      size_t end = s.find(q, v + 1);
      if (end == std::u16string::npos)
        end = s.size();
      value = s.substr(v + 1, end - v - 1);
      i = s.find(u';', end);
      i = i == std::u16string::npos ? s.size() : i + 1;
    } else {
      size_t end = s.find(u';', v);
      value = trim(s.substr(v, end == std::u16string::npos ? std::u16string::npos : end - v));
      i = end == std::u16string::npos ? s.size() : end + 1;
    }
    if (!key.empty())
      out.push_back({key, value});
  }
  return out;
}

// Folds ASCII letters only, independent of the locale, which is enough for the fixed words it is
// compared with.
std::u16string lower(std::u16string s)
{
  for (char16_t &c : s)
    if (c >= u'A' && c <= u'Z')
      c = char16_t(c + 32);
  return s;
}

// An attribute of an ODBC connection string. The PostgreSQL driver takes no braced values, so a
// value that could end the attribute or begin another (';', braces, control characters, spaces at
// its ends) is refused: false.
bool odbc_attr(std::u16string &out, const char16_t *key, const std::u16string &value)
{
  for (char16_t c : value)
    if (c == u';' || c == u'{' || c == u'}' || c < 0x20 || c == 0x7F)
      return false;
  if (!value.empty() && (value.front() == u' ' || value.back() == u' '))
    return false;
  // The checks come before the first append, so a refused value leaves out as it was.
  out += key;
  out += u"=";
  out += value;
  out += u";";
  return true;
}

} // namespace

void CConnection::FinalRelease()
{
  // Harmless after an explicit Close, which leaves nothing for a second one to do.
  Close();
}

HRESULT CConnection::get_ConnectionString(BSTR *out)
{
  if (!out)
    return E_POINTER;
  *out = SysAllocStringLen(conn_string_.data(), UINT(conn_string_.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CConnection::get_State(LONG *state)
{
  if (!state)
    return E_POINTER;
  *state = is_open() ? adStateOpen : adStateClosed;
  return S_OK;
}

HRESULT CConnection::get_Errors(Errors **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  KvComObject<CErrors> *p = nullptr;
  HRESULT hr = KvComObject<CErrors>::CreateInstance(&p);
  if (FAILED(hr))
    return hr;
  p->list = errors_;
  return p->QueryInterface(out);
}

// Call it before the handle is freed or used for another ODBC call, as either loses the
// diagnostics. It replaces the earlier errors rather than adding to them, and relies on
// kvado_odbc_errors returning at least one entry, because front() of an empty list is undefined.
HRESULT CConnection::odbc_fail(SQLSMALLINT handle_type, SQLHANDLE h, const char *source)
{
  errors_ = kvado_odbc_errors(handle_type, h, source);
  return kvado_fail(E_FAIL, source, errors_.front().description);
}

HRESULT CConnection::Open(BSTR conn, BSTR user, BSTR password, LONG)
{
  if (is_open())
    return kvado_fail(adErrObjectOpen, kConnSource, "Operation is not allowed when the object is open.");
  // The old errors go only once the open check has passed; calling Open on an open connection
  // keeps them.
  errors_.clear();
  std::u16string cs = kvado_u16(conn);
  if (cs.empty())
    cs = conn_string_;
  HRESULT hr = connect(cs, kvado_u16(user), kvado_u16(password));
  // Stored only on success, so a failed attempt does not replace the string that a later Open
  // without one falls back on.
  if (SUCCEEDED(hr))
    conn_string_ = cs;
  return hr;
}

HRESULT CConnection::connect(const std::u16string &cs, const std::u16string &user, const std::u16string &password)
{
  std::u16string provider, source, catalog, uid = user, pwd = password;
  bool integrated = false;
  // For the provider, source, catalog and security keys the last occurrence wins. For user and
  // password the first non-empty one does, and the arguments given to Open come before both, since
  // they fill uid and pwd in advance.
  for (const auto &kv : parse_conn(cs)) {
    if (kv.first == u"provider")
      provider = lower(kv.second);
    else if (kv.first == u"data source" || kv.first == u"dsn" || kv.first == u"server")
      source = kv.second;
    else if (kv.first == u"initial catalog" || kv.first == u"database")
      catalog = kv.second;
    else if (kv.first == u"integrated security")
      integrated = lower(kv.second) == u"sspi";
    else if ((kv.first == u"user id" || kv.first == u"uid") && uid.empty())
      uid = kv.second;
    else if ((kv.first == u"password" || kv.first == u"pwd") && pwd.empty())
      pwd = kv.second;
  }
  // The dot admits names with a version suffix: "msdasql.1" matches, "msdasqlx" does not.
  bool odbc = provider.empty() || provider == u"msdasql" || provider.rfind(u"msdasql.", 0) == 0;
  bool server = provider == u"sqloledb" || provider.rfind(u"sqloledb.", 0) == 0;
  if (!odbc && !server)
    return kvado_fail(adErrProviderNotFound, kConnSource, "Provider cannot be found. It may not be properly installed.");
  // ODBC counts these lengths in 16 bits.
  if (source.size() > 4096 || uid.size() > 4096 || pwd.size() > 4096 || catalog.size() > 4096)
    return kvado_fail(adErrInvalidArgument, kConnSource, "A name or password of the connection is too long.");
  SQLHENV env = kvado_odbc_env();
  if (!env)
    return kvado_fail(E_FAIL, kConnSource, "The ODBC environment cannot be made.");
  // The handle stays local until the connection stands, so each failing path below has to free it
  // itself.
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
    return odbc_fail(SQL_HANDLE_ENV, env, kConnSource);
  // In seconds; it has an effect only when set before connecting.
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
  SQLRETURN rc;
  if (odbc) {
    // The data source name, user and password go as they are, never through a connection string.
    rc = SQLConnectW(dbc, const_cast<SQLWCHAR *>(kvado_w(source)), SQLSMALLINT(source.size()),
                     const_cast<SQLWCHAR *>(kvado_w(uid)), SQLSMALLINT(uid.size()),
                     const_cast<SQLWCHAR *>(kvado_w(pwd)), SQLSMALLINT(pwd.size()));
  } else {
    // The server: a socket directory, host or host:port.
    std::u16string host = source, port;
    // Only a last colon followed by nothing but digits separates a port: "db1:5433" gives db1 and
    // 5433, while a socket directory without a colon stays whole.
    size_t colon = source.rfind(u':');
    if (colon != std::u16string::npos && colon + 1 < source.size() &&
        source.find_first_not_of(u"0123456789", colon + 1) == std::u16string::npos) {
      host = source.substr(0, colon);
      port = source.substr(colon + 1);
    }
    // Replaces any user and password given elsewhere. If the account has no entry, uid becomes
    // empty and the UID attribute is left out below.
    if (integrated) {
      // The data server's own user, known to the server by its socket peer (no password).
      struct passwd pw, *res = nullptr;
      char buf[1024];
      uid = getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res ? kvado_u16(res->pw_name) : u"";
      pwd.clear();
    }
    // The driver manager takes the driver's name in braces; the driver's own attributes follow.
    std::u16string dcs = u"DRIVER={PostgreSQL Unicode};";
    // Empty parts are left out instead of being sent as empty attributes, which leaves them to the
    // driver's defaults. The first refused value ends the chain, and the half-built string is
    // discarded.
    bool ok = (host.empty() || odbc_attr(dcs, u"SERVER", host)) &&
              (port.empty() || odbc_attr(dcs, u"PORT", port)) &&
              (catalog.empty() || odbc_attr(dcs, u"DATABASE", catalog)) && (uid.empty() || odbc_attr(dcs, u"UID", uid)) &&
              (pwd.empty() || odbc_attr(dcs, u"PWD", pwd));
    if (!ok) {
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return kvado_fail(adErrInvalidArgument, kConnSource,
                        "The connection string holds a value that cannot be passed to the driver.");
    }
    SQLWCHAR outbuf[1024];
    SQLSMALLINT outlen = 0;
    // The length fits the 16-bit argument: host and port together, catalog, user and password are
    // at most 4096 characters each, so 16384 in all plus the short attribute names, below 32767.
    // NOPROMPT makes missing details an error instead of a dialog.
    rc = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR *>(kvado_w(dcs)), SQLSMALLINT(dcs.size()), outbuf,
                           SQLSMALLINT(sizeof outbuf / sizeof outbuf[0]), &outlen, SQL_DRIVER_NOPROMPT);
  }
  if (!SQL_SUCCEEDED(rc)) {
    // The diagnostics belong to dbc, so they must be read before it is freed.
    HRESULT hr = odbc_fail(SQL_HANDLE_DBC, dbc, kConnSource);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return hr;
  }
  dbc_ = dbc;
  return S_OK;
}

HRESULT CConnection::Close()
{
  if (dbc_ != SQL_NULL_HDBC) {
    // ODBC refuses to free a connection handle that is still connected, hence the disconnect
    // first. Resetting dbc_ then makes a repeated Close do nothing and still succeed.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
  return S_OK;
}

HRESULT CConnection::OpenSchema(SchemaEnum schema, VARIANT restrictions, VARIANT, _Recordset **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (!is_open())
    return kvado_fail(adErrObjectClosed, kConnSource, "Operation is not allowed when the object is closed.");
  // COM passes an omitted optional argument as VT_ERROR, so that counts as no restriction, like
  // VT_EMPTY. Real restrictions are refused rather than ignored.
  bool restricted = restrictions.vt != VT_EMPTY && restrictions.vt != VT_ERROR;
  if (schema != adSchemaTables || restricted)
    return kvado_fail(adErrFeatureNotAvailable, kConnSource, "Object or provider is not capable of performing requested operation.");
  return kvado_open_tables_schema(this, out);
}

// Returns a plain pointer without a reference of its own: the one taken by QueryInterface is given
// back before returning, so the result is valid only while the caller keeps p alive. An object
// that does not offer IKvAdoImpl gives null.
CConnection *kvado_connection_of(IUnknown *p)
{
  IKvAdoImpl *impl = nullptr;
  if (!p || FAILED(p->QueryInterface(IID_IKvAdoImpl, reinterpret_cast<void **>(&impl))))
    return nullptr;
  CConnection *c = impl->kvado_connection();
  impl->Release();
  return c;
}

// The counterpart for record sets, with the same rule: the caller's reference on p has to keep the
// result alive.
CRecordset *kvado_recordset_of(IUnknown *p)
{
  IKvAdoImpl *impl = nullptr;
  if (!p || FAILED(p->QueryInterface(IID_IKvAdoImpl, reinterpret_cast<void **>(&impl))))
    return nullptr;
  CRecordset *r = impl->kvado_recordset();
  impl->Release();
  return r;
}

HRESULT kvado_create_connection(_Connection **out)
{
  return KvComObject<CConnection>::CreateInstance(_Connection::iid, reinterpret_cast<void **>(out));
}

HRESULT kvado_create_recordset(_Recordset **out)
{
  return KvComObject<CRecordset>::CreateInstance(_Recordset::iid, reinterpret_cast<void **>(out));
}

namespace {
std::mutex g_class_mu;
// A cookie of 0 means not registered; index 0 is the Connection class and index 1 the Recordset
// class. Access them only with g_class_mu held.
DWORD g_class_cookies[2] = {0, 0};

template <class T> HRESULT register_one(REFCLSID clsid, DWORD *cookie)
{
  IUnknown *cf = nullptr;
  HRESULT hr = KvClassFactory<T>::Create(IID_IUnknown, reinterpret_cast<void **>(&cf));
  if (FAILED(hr))
    return hr;
  hr = CoRegisterClassObject(clsid, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
  // The class table holds its own reference to the factory after registration, so the local one is
  // released whether or not that succeeded.
  cf->Release();
  return hr;
}
} // namespace

HRESULT kvado_register_classes()
{
  std::lock_guard<std::mutex> lock(g_class_mu);
  HRESULT hr = S_OK;
  // Each class is checked by itself. If the second registration fails, the first stays in place
  // and a later call tries only the missing one.
  if (!g_class_cookies[0])
    hr = register_one<CConnection>(CLSID_Connection, &g_class_cookies[0]);
  if (SUCCEEDED(hr) && !g_class_cookies[1])
    hr = register_one<CRecordset>(CLSID_Recordset, &g_class_cookies[1]);
  return hr;
}

void kvado_revoke_classes()
{
  std::lock_guard<std::mutex> lock(g_class_mu);
  for (DWORD &c : g_class_cookies)
    if (c) {
      CoRevokeClassObject(c);
      // Clearing the cookie lets kvado_register_classes register the class anew and keeps a second
      // revoke from using a stale cookie.
      c = 0;
    }
}
