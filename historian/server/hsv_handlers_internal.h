// hsv_handlers_internal.h: what the handler files share: the handlers of each function-code group
// (hsv_h_*.cpp), called through the table of hsv_handler().
#pragma once

#include <cstdint>

#include "hsbody.h"
#include "hsnames.h"
#include "hsv_handlers.h"
#include "hsv_ora.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "rowvault.h"

// hsv_h_schema.cpp
int hsv_h_schm(uint32_t id, HS_REQ* req, void* object);
