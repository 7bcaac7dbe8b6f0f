// hsv_handlers.h: one handler per function code of the historian request protocol. Each is called
// with the request id (0 for an internal call, which does the same work and sends no reply), the
// decoded request and the object its handle names (null for OPEN and OPER).
//
// The handlers are grouped by what they work on: sessions (hsv_handlers.cpp), statements
// (hsv_h_stmt.cpp: PREP, EXEC, FTCH, FLTR), descriptions (hsv_h_desc.cpp: DESC, DSQL, UNIQ), the
// key service (hsv_h_keys.cpp) and the schema table (hsv_h_schema.cpp: SCHM, OPER).
#pragma once

#include <cstdint>

#include "hsbody.h"

struct HSOPEN;

typedef int (*HSV_HANDLER)(uint32_t id, HS_REQ* req, void* object);

// The handler of a function code (1..22), null for codes without one.
HSV_HANDLER hsv_handler(int fnc);

// Installs what the handlers do for the sessions below them; before anything is served.
void hsv_handlers_start();

// OPEN: a new client session, or with `reconnect` the reconnection of that session. Result 0, or
// the failure (answered through hsv_report_error).
int hsv_open(uint32_t id, const char* alias, const char* client, const char* mode, HSOPEN* reconnect);
