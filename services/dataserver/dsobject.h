// dsobject.h: the data server object (DataServer), the class clients create: it reports the
// machine's name, checks its health against the databases of Datagate.ini, and passes database calls
// to its database server object and file calls to its file server object, each made on first use.
#pragma once

#include "kvcom.h"
#include "dbserver.h"

#include <string>

class CDataServer : public KvComObjectRoot,
                    public KvDispatchImpl<IDataServer, DISP_IDataServer>,
                    public KvDispatchImpl<IStatusInfo, DISP_IStatusInfo>,
                    public ISupportErrorInfo {
public:
  KVCOM_BEGIN_QI_MAP(CDataServer)
  KVCOM_QI_ENTRY(IDataServer)
  KVCOM_QI_ENTRY2(IDispatch, IDataServer)
  KVCOM_QI_ENTRY(IStatusInfo)
  KVCOM_QI_ENTRY(ISupportErrorInfo)
  KVCOM_END_QI_MAP()
  void FinalRelease();

  HRESULT ListCatalogs(_Recordset **rs) override;
  HRESULT ListSources(BSTR catalog, BSTR user, BSTR password, _Recordset **rs) override;
  HRESULT ListAll(BSTR catalog, BSTR table, BSTR user, BSTR password, _Recordset **rs) override;
  HRESULT Query(BSTR catalog, BSTR table, BSTR sql, BSTR user, BSTR password, _Recordset **rs) override;
  HRESULT get_ServerType(LONG *v) override;
  HRESULT put_ServerType(LONG v) override;
  HRESULT SetRootFolder(BSTR folder) override;
  HRESULT AccessFile(BSTR full_path, LONG *error) override;
  HRESULT ListFiles(BSTR folder, VARIANT *list, LONG *error) override;
  HRESULT UpdateRecordset(_Recordset *rs, BSTR catalog, BSTR table, BSTR sql, BSTR user, BSTR password) override;
  HRESULT get_MachineName(BSTR *v) override;
  HRESULT GetStatusEx(LONG cookie) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // The computer's name as the system gives it, at most 15 characters; "Unknown" when unreadable.
  static std::string MachineName();

private:
  // The database server set to this server type, when the type is one of a database (0 or 1).
  HRESULT db(IDBServer **out);
  HRESULT files(IFileServer **out);

  LONG server_type_ = ds_Data_DSN;
  KvComPtr<IDBServer> db_;
  KvComPtr<IFileServer> files_;
};

// The health check: every non-empty ConnectionString<n> (n = 1 .. Entries) of section HealthCheck
// of the ini file opens and lists its tables. No entries: passes.
bool dg_check_health(const std::string &ini);
// One test query: open the connection string, read the table schema, close.
bool dg_test_query(const std::u16string &connection_string);
