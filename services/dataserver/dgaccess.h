// dgaccess.h: who may use the data server's databases and files: the server's own user and the users
// and groups that section Security of Datagate.ini allows ("Users", "Groups": names or numeric ids,
// separated by commas, semicolons or blanks). A call from within the server's own process (no peer)
// is its own.
#pragma once

#include "kvcom.h"

#include <string>

struct KvComPeer;

// True when the peer may be served, by the lists of the ini file `ini`.
bool dg_peer_allowed(const KvComPeer &peer, const std::string &ini);

// Checks the caller of the incoming call: S_OK, or E_ACCESSDENIED with the rich error "Access
// denied" (interface iid, source the ProgID of clsid).
HRESULT dg_check_caller(REFCLSID clsid, REFIID iid);

// Sets the call's rich error (interface iid, source the ProgID of clsid) and gives hr.
HRESULT dg_report(REFCLSID clsid, REFIID iid, const char16_t *text, HRESULT hr);
