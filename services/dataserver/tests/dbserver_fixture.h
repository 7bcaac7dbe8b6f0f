// The fixture of the database server tests: COM on the thread, a private registry, and a DBServer
// object of the server type asked for.
#pragma once

#include "dbserver.h"
#include "kvadotest.h"
#include "kvodbctest.h"
#include "kvtestreg.h"

class DBServerTest : public PrivateRegistry {
protected:
  DBServerTest() : PrivateRegistry("kvdbserver") {}
  void SetUp() override
  {
    PrivateRegistry::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    inited_ = true;
    ASSERT_EQ(KvComObject<CDBServer>::CreateInstance(IDBServer::iid, reinterpret_cast<void **>(&db)), S_OK);
  }
  void TearDown() override
  {
    db.reset();
    kvado_revoke_classes();
    if (inited_)
      CoUninitialize();
    PrivateRegistry::TearDown();
  }
  KvComPtr<IDBServer> db;
  bool inited_ = false;
};
