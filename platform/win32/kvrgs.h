// kvrgs.h: the registration-script interpreter: registers or unregisters the keys and values a script
// describes, in the registrar form the COM servers carry as resources (README.md, "Registration
// scripts").
#pragma once

#include "kvwin32.h"

#include <cstddef>


struct KVRGS_REPLACEMENT {
  const char *name; // without the percent signs, as "MODULE"
  const char *value;
};

// Parses the whole script first (a malformed one changes nothing: ERROR_INVALID_DATA and a line in
// `error`), then registers (do_register TRUE) or unregisters it. %NAME% in names and values is replaced
// by the replacement of that name (%% is one %; an unknown name is an error). A registration that fails
// half-way is undone as far as it got, by unregistering the script. `error` may be null.
LONG kvrgs_apply(const char *script, const KVRGS_REPLACEMENT *replacements, size_t count, BOOL do_register,
                 char *error, size_t error_size);
