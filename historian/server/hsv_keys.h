// hsv_keys.h: the key service's requests NXID (the next value of a serial id), RDID (its current
// value) and SUID (create it); the database side is ora_next_id, ora_read_id and ora_set_id
// (hsv_ora.h).
#pragma once

#include <cstdint>

#include "hsbody.h"

// The handler of the three codes: session handle object, texts table and key reference (SUID also
// the value and the increment). NXID and RDID reply the u32 value (0 after a failure).
int hsv_key_request(uint32_t id, HS_REQ* req, void* object);
