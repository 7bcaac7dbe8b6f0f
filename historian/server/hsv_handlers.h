// hsv_handlers.h: one handler per function code of the historian request protocol. Each is called
// with the request id (0 for an internal call, which does the same work and sends no reply), the
// decoded request and the object its handle names (null for OPEN and OPER).
//
// In place now: OPEN, CLOS, COMM, ROLL, CLST, PREP (areas from the request's column parts; plain
// statements, log inserts and blocks) and EXEC of statements without parameter columns. The
// other codes, register statements, procedure calls and EXEC with rows are answered with
// HSNOTSUPPORTED until their handlers are written.
#pragma once

#include <cstdint>

#include "hsbody.h"

struct HSOPEN;

typedef int (*HSV_HANDLER)(uint32_t id, HS_REQ* req, void* object);

// The handler of a function code (1..22), null for codes without one.
HSV_HANDLER hsv_handler(int fnc);

// OPEN: a new client session, or with `reconnect` the reconnection of that session. Result 0, or
// the failure (answered through hsv_report_error).
int hsv_open(uint32_t id, const char* alias, const char* client, const char* mode, HSOPEN* reconnect);
