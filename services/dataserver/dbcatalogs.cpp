// dbcatalogs.cpp: the catalogs a client may choose from: the ODBC data sources of this machine, or
// the SQL servers of the network (as the network enumeration names them).
#include "dbserver.h"
#include "kvado_sql.h"
#include "kvnetapi.h"

#include <algorithm>
#include <vector>

void CDBServer::list_data_sources(_Recordset *rs)
{
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    return;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  // Buffers far beyond the longest name a data source may have, so none is cut short; a name that
  // still does not fit is listed as far as it goes and the listing goes on.
  static constexpr SQLSMALLINT kName = 1024, kDesc = 4096;
  std::vector<SQLWCHAR> name(kName), desc(kDesc);
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  while (true) {
    SQLSMALLINT nlen = 0, dlen = 0;
    SQLRETURN rc = SQLDataSourcesW(env, dir, name.data(), kName, &nlen, desc.data(), kDesc, &dlen);
    if (!SQL_SUCCEEDED(rc))
      break;
    dir = SQL_FETCH_NEXT;
    std::u16string row[2] = {
        std::u16string(reinterpret_cast<char16_t *>(name.data()), std::min<size_t>(size_t(std::max<SQLSMALLINT>(nlen, 0)), kName - 1)),
        std::u16string(reinterpret_cast<char16_t *>(desc.data()), std::min<size_t>(size_t(std::max<SQLSMALLINT>(dlen, 0)), kDesc - 1))};
    if (FAILED(add_row(rs, row, 2)))
      break;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

void CDBServer::list_sql_servers(_Recordset *rs)
{
  BYTE *buf = nullptr;
  DWORD read = 0, total = 0;
  NET_API_STATUS rc = NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_SQLSERVER, nullptr, nullptr);
  if ((rc == NERR_Success || rc == NERR_ERROR_MORE_DATA) && buf) {
    const SERVER_INFO_101 *e = reinterpret_cast<const SERVER_INFO_101 *>(buf);
    for (DWORD i = 0; i < read; i++) {
      std::u16string row[2] = {e[i].sv101_name ? std::u16string(e[i].sv101_name) : std::u16string(), u"None"};
      if (FAILED(add_row(rs, row, 2)))
        break;
    }
  }
  if (buf)
    NetApiBufferFree(buf);
}
