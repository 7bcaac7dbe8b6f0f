// What the two halves of the trigger library share: the watch list's value store and fetch,
// used by the priority-mode dispatch.
#pragma once

#include "kvdtp.h"

// Stores a value read by the kernel into the element, by its kind: 0, -8 unknown kind, -4.
int kvdtp_store_value(KVDTP_TAG* elem, const KVDTP_VALUE* value);
// Fetches the element's stored value into a value record: 0, or -8 (kind -1: record zeroed;
// another unknown kind: record left as it is).
int kvdtp_fetch_value(const KVDTP_TAG* elem, KVDTP_VALUE* value);
// Frees the elements and records removed while the last callback ran.
void kvdtp_free_removed(KVDTP_CTX* ctx);
