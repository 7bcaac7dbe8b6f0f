// dshealth.cpp: the data server's health check against the databases of its ini file.
#include "dsobject.h"
#include "dgini.h"

namespace {

// The most entries the check runs: a larger count is taken as a damaged ini file.
constexpr unsigned kMaxEntries = 1000;

VARIANT missing()
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

} // namespace

bool dg_test_query(const std::u16string &cs)
{
  try {
    KvComPtr<_Connection> conn;
    if (FAILED(kvado_create_connection(&conn)) || !conn)
      return false;
    BSTR text = SysAllocStringLen(cs.data(), UINT(cs.size()));
    BSTR empty = SysAllocString(u"");
    HRESULT hr = conn->Open(text, empty, empty, 0);
    SysFreeString(text);
    SysFreeString(empty);
    if (FAILED(hr))
      return false;
    LONG state = adStateClosed;
    KvComPtr<_Recordset> schema;
    hr = conn->get_State(&state);
    if (SUCCEEDED(hr))
      hr = conn->OpenSchema(adSchemaTables, missing(), missing(), &schema);
    bool ok = SUCCEEDED(hr) && schema;
    if (schema)
      schema->Close();
    conn->Close();
    return ok;
  } catch (...) {
    return false;
  }
}

bool dg_check_health(const std::string &ini)
{
  try {
    unsigned entries = dg_ini_number(ini, "HealthCheck", "Entries", 0);
    if (entries > kMaxEntries)
      return false;
    for (unsigned n = 1; n <= entries; n++) {
      std::string cs;
      std::string key = "ConnectionString" + std::to_string(n);
      bool too_long = false;
      if (!dg_ini_value(ini, "HealthCheck", key, &cs, &too_long)) {
        // Absent: empty. A value longer than the server takes cannot be tested: the check fails.
        if (too_long)
          return false;
        continue;
      }
      if (cs.empty())
        continue;
      if (!dg_test_query(kvcom_utf8_to_u16(cs)))
        return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}
