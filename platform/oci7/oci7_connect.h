// oci7_connect.h: reading the logon text "user/password@connect" and choosing the backend.
#pragma once

#include <string>

#include "oci7_backend.h"

namespace kvoci {

enum class BackendKind { Sqlite, Postgres };

struct ParsedLogon {
  BackendKind backend = BackendKind::Sqlite;
  LogonText text;
};

// Takes the logon text apart; a password or connect text given apart (not null, not empty)
// replaces the one in uid. Lengths of -1 mean zero-terminated texts. Returns 0, or 12154 with
// detail set when no database is named.
int parse_logon(const char *uid, int uidl, const char *pswd, int pswdl, const char *conn, int connl,
                ParsedLogon &out, std::string &detail);

// The connect text as it may be shown: any password in it replaced by "***".
std::string connect_display(const ParsedLogon &l);

}  // namespace kvoci
