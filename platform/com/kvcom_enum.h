// kvcom_enum.h: an IEnumVARIANT over a copy of a list of VARIANTs (for _NewEnum and collections).
#pragma once

#include "kvcom_iface.h"

// Makes an enumerator over copies of items[0..count); clones share the copies and keep their own
// position. Next gives copies the caller clears; S_FALSE when fewer than asked were left.
HRESULT kvcom_enum_variant_create(const VARIANT *items, ULONG count, IEnumVARIANT **out);
