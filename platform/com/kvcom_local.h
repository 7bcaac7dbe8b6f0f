// kvcom_local.h: local servers: the directory of server sockets and class entries (KVCOMDIR), the
// server's listener with its access check, and the client's way to a class (running, or started from
// its LocalServer32 with -Embedding).
#pragma once

#include "kvcom_types.h"

#include <string>

// KVCOMDIR, else /tmp/kvcom; made (mode 1777) when missing, and checked (kvcom_comdir.h).
std::string kvcom_dir();

// Publishing a class that a running server of this user (or root) publishes already fails with
// this (ERROR_ALREADY_EXISTS): the entry of the running one stays.
inline constexpr HRESULT KVCOM_E_SERVED_ALREADY = HRESULT_FROM_WIN32(183);

// Publishes an entry for clsid naming this process's socket (the listener starts on first use).
HRESULT kvcom_local_publish(REFCLSID clsid);
// Removes the entry of clsid (when this process wrote it and it still names this process).
void kvcom_local_unpublish(REFCLSID clsid);
// Removes every entry of this process and its socket (at the end, also after SIGTERM).
void kvcom_local_remove_published();

// The class object of clsid in a local server, as a proxy class factory: a running class first
// (an entry that does not count is ignored), else its LocalServer32 is started and waited for.
// REGDB_E_CLASSNOTREG without a LocalServer32, CO_E_SERVER_EXEC_FAILURE when the server cannot be
// started or ends without registering, E_ACCESSDENIED for a server that refuses this client, or
// that this client started and that runs as a user it does not accept.
HRESULT kvcom_local_class_object(REFCLSID clsid, REFIID riid, void **out);
