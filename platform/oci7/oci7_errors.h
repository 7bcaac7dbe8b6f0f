// oci7_errors.h: the Oracle message texts of the error numbers this layer gives.
#pragma once

#include <string>

namespace kvoci {

// The message of an Oracle error number (sign ignored); a general text for numbers not known.
const char *oracle_message(int code);

// "ORA-00942: table or view does not exist (SQLite: no such table: T)"; the part in
// parentheses only when a detail is given.
std::string error_text(int code, const std::string &detail, const char *backend);

}  // namespace kvoci
