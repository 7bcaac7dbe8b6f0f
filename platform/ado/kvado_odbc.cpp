// kvado_odbc.cpp: the ODBC environment, text conversions, diagnostics as ADO errors, and the
// thread's error object for ADO's own failures.
#include "kvado_internal.h"

#include <mutex>

// Gives the layer one shared ODBC environment, its text conversions, and two routes for describing
// a failure. What the driver reports is read off a handle into KVADO_ERROR records by
// kvado_odbc_errors; what ADO detects itself goes through kvado_fail, which sets the thread's COM
// error object and hands the HRESULT back for the caller to return. The loader of serialised
// record sets also uses kvado_quote_ident, as its test of a valid name.
SQLHENV kvado_odbc_env()
{
  static std::once_flag once;
  static SQLHENV env = SQL_NULL_HENV;
  // The outcome is settled once: if either ODBC call fails, env stays null and later callers get
  // SQL_NULL_HENV with no new attempt.
  std::call_once(once, [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
      return;
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, e);
      return;
    }
    env = e;
  });
  return env;
}

std::u16string kvado_u16(const char *s)
{
  return kvcom_utf8_to_u16(s ? s : "");
}

std::u16string kvado_u16(BSTR s)
{
  return s ? std::u16string(s, SysStringLen(s)) : std::u16string();
}

std::string kvado_utf8(const std::u16string &s)
{
  BSTR b = SysAllocStringLen(s.data(), UINT(s.size()));
  std::string r = kvcom_bstr_to_utf8(b);
  SysFreeString(b);
  return r;
}

bool kvado_same_name(const std::u16string &a, const std::u16string &b)
{
  if (a.size() != b.size())
    return false;
  // Folds A to Z only, so "ID" equals "id" while accented letters must match exactly.
  for (size_t i = 0; i < a.size(); i++) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z')
      x = char16_t(x + 32);
    if (y >= u'A' && y <= u'Z')
      y = char16_t(y + 32);
    if (x != y)
      return false;
  }
  return true;
}

bool kvado_quote_ident(const std::u16string &name, std::u16string *out)
{
  if (name.empty() || name.size() > 128)
    return false;
  // An embedded quote is doubled, so a"b becomes "a""b"; *out is written only when the whole name
  // passes.
  std::u16string q = u"\"";
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F)
      return false;
    if (c == u'"')
      q += u'"';
    q += c;
  }
  q += u'"';
  *out = q;
  return true;
}

HRESULT kvado_fail(HRESULT hr, const char *source, const std::u16string &description)
{
  ICreateErrorInfo *ci = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&ci))) {
    std::u16string src = kvado_u16(source);
    ci->SetSource(const_cast<LPOLESTR>(src.c_str()));
    ci->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    IErrorInfo *ei = nullptr;
    if (SUCCEEDED(ci->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&ei)))) {
      // SetErrorInfo takes its own reference, so both local ones are released.
      SetErrorInfo(0, ei);
      ei->Release();
    }
    ci->Release();
  }
  return hr;
}

HRESULT kvado_fail(HRESULT hr, const char *source, const char *description)
{
  return kvado_fail(hr, source, kvado_u16(description));
}

std::vector<KVADO_ERROR> kvado_odbc_errors(SQLSMALLINT handle_type, SQLHANDLE h, const char *source)
{
  std::vector<KVADO_ERROR> out;
  for (SQLSMALLINT rec = 1; rec <= 16; rec++) {
    SQLWCHAR state[6] = {0};
    SQLWCHAR text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(handle_type, h, rec, state, &native, text, SQLSMALLINT(sizeof text / sizeof text[0]), &len);
    if (!SQL_SUCCEEDED(rc))
      break;
    KVADO_ERROR e;
    e.number = E_FAIL;
    e.sqlstate = std::u16string(reinterpret_cast<char16_t *>(state), 5);
    // The driver reports the full length even when it cut the text: 3000 units become the 1023
    // that fit before the terminator.
    size_t n = len < 0 ? 0 : std::min<size_t>(size_t(len), sizeof text / sizeof text[0] - 1);
    e.description = std::u16string(reinterpret_cast<char16_t *>(text), n);
    e.native = native;
    e.source = kvado_u16(source);
    out.push_back(std::move(e));
  }
  // Callers can rely on at least one record.
  if (out.empty()) {
    KVADO_ERROR e;
    e.description = u"The data source reported a failure without a diagnostic.";
    e.source = kvado_u16(source);
    out.push_back(e);
  }
  return out;
}
