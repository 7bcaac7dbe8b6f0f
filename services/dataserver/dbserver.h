// dbserver.h: the database server object (DBServer): lists the ODBC data sources or SQL servers a
// client may choose from, the tables and views of one, returns the structure or result of a query as
// a disconnected record set, and writes a client's changed record set back.
#pragma once

#include "kvado.h"
// The data server's interfaces use the data-access objects' _Recordset.
#include "dataserver.h"

#include <string>

class CDBServer : public KvComObjectRoot, public KvDispatchImpl<IDBServer, DISP_IDBServer>, public ISupportErrorInfo {
public:
  KVCOM_BEGIN_QI_MAP(CDBServer)
  KVCOM_QI_ENTRY(IDBServer)
  KVCOM_QI_ENTRY2(IDispatch, IDBServer)
  KVCOM_QI_ENTRY(ISupportErrorInfo)
  KVCOM_END_QI_MAP()
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT ListCatalogs(_Recordset **rs) override;
  HRESULT ListSources(BSTR catalog, BSTR user, BSTR password, _Recordset **rs) override;
  HRESULT ListAll(BSTR catalog, BSTR table, BSTR user, BSTR password, _Recordset **rs) override;
  HRESULT Query(BSTR catalog, BSTR table, BSTR sql, BSTR user, BSTR password, _Recordset **rs) override;
  HRESULT get_ServerType(ServerTypeConstants *v) override;
  HRESULT put_ServerType(ServerTypeConstants v) override;
  HRESULT UpdateRecordset(_Recordset *rs, BSTR catalog, BSTR table, BSTR sql, BSTR user, BSTR password) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // The ADO connection string of a catalog for a server type (user and password never go into it).
  static std::u16string BuildConnectionString(LONG server_type, const std::u16string &catalog, const std::u16string &user);

private:
  HRESULT open_connection(BSTR catalog, BSTR user, BSTR password);
  HRESULT new_listing(const char16_t *const *names, size_t count, _Recordset **out);
  HRESULT add_row(_Recordset *rs, const std::u16string *values, size_t count);
  void list_data_sources(_Recordset *rs);
  void list_sql_servers(_Recordset *rs);
  // The call's rich error ("Description: ...\nSource: ..." from the failure's error object); gives hr.
  HRESULT report(HRESULT hr);
  // The same with the failure's own description and source.
  HRESULT report(HRESULT hr, const std::u16string &desc, const std::u16string &src);
  HRESULT hand_out(KvComPtr<_Recordset> &rs, _Recordset **out);

  LONG server_type_ = ds_Data_DSN;
  std::u16string conn_string_; // of the open connection
  std::u16string user_, password_;
  std::u16string source_table_;
  KvComPtr<_Recordset> result_;
  KvComPtr<_Connection> conn_;
};
