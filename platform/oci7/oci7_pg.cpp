// oci7_pg.cpp: the PostgreSQL backend (not built yet: logons naming PostgreSQL are refused).
#include "oci7_backend.h"

namespace kvoci {

std::unique_ptr<Session> pg_logon(const LogonText &, Error &e) {
  e.set(12154, "this build has no PostgreSQL backend");
  return nullptr;
}

}  // namespace kvoci
