// hsv_handlers_internal.h: what the handler files share: the handlers of each function-code group
// (hsv_h_*.cpp), called through the table of hsv_handler().
#pragma once

#include <cstdint>

#include "hsbody.h"
#include "hsnames.h"
#include "hsv_handlers.h"
#include "hsv_ora.h"
#include "hsv_reply.h"
#include "hsv_session.h"
#include "rowvault.h"

// hsv_handlers.cpp
// Makes a statement usable before a request on it (hsv_statement_restore), answering what failed:
// 0, 14 (HSDISABLED, answered: EXEC in its own reply) or -1 (answered, or the error block built).
int hsv_statement_ready(HSPREP* st, int fnc);

// hsv_h_schema.cpp
int hsv_h_schm(uint32_t id, HS_REQ* req, void* object);
int hsv_h_oper(uint32_t id, HS_REQ* req, void* object);

// hsv_h_stmt.cpp
int hsv_h_prep(uint32_t id, HS_REQ* req, void* object);
int hsv_h_exec(uint32_t id, HS_REQ* req, void* object);
int hsv_h_ftch(uint32_t id, HS_REQ* req, void* object);
int hsv_h_fltr(uint32_t id, HS_REQ* req, void* object);
// The PREP of a statement whose areas are made (without buffers; taken in every case): the
// statement cache, the server statement, the links. Null when it failed, with *result (answered,
// or the error block built).
HSPREP* hsv_prep_core(HSOPEN* s, const char* text, int kind, uint32_t ref, SVDA* par, SVDA* res, int* result);

// hsv_h_desc.cpp
int hsv_h_desc(uint32_t id, HS_REQ* req, void* object);
int hsv_h_dsql(uint32_t id, HS_REQ* req, void* object);
int hsv_h_uniq(uint32_t id, HS_REQ* req, void* object);

// hsv_h_keys.cpp: NXID, RDID and SUID. NXID and RDID reply the u32 value (0 after a failure).
int hsv_key_request(uint32_t id, HS_REQ* req, void* object);
