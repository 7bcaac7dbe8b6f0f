// oci7_errors.cpp: message texts of the Oracle error numbers, and the texts oerhms returns.
#include "oci7_errors.h"

#include <cstdio>
#include <cstdlib>

namespace kvoci {

namespace {
// One table entry. The code is held without a sign, because the lookup compares it with an
// absolute value.
struct Message {
  int code;
  const char *text;
};

// The table is searched from the top, so entries need no order, but the first of two with the same
// code would win. A code entered as negative would never match. Zero has an entry too, so success
// also gets a text of its own.
const Message kMessages[] = {
    {0, "normal, successful completion"},
    {1, "unique constraint violated"},
    {54, "resource busy and acquire with NOWAIT specified"},
    {60, "deadlock detected while waiting for resource"},
    {600, "internal error code"},
    {900, "invalid SQL statement"},
    {902, "invalid datatype"},
    {904, "invalid column name"},
    {911, "invalid character"},
    {913, "too many values"},
    {918, "column ambiguously defined"},
    {932, "inconsistent datatypes"},
    {934, "group function is not allowed here"},
    {942, "table or view does not exist"},
    {947, "not enough values"},
    {955, "name is already used by an existing object"},
    {957, "duplicate column name"},
    {979, "not a GROUP BY expression"},
    {1001, "invalid cursor"},
    {1002, "fetch out of sequence"},
    {1007, "variable not in select list"},
    {1008, "not all variables bound"},
    {1012, "not logged on"},
    {1013, "user requested cancel of current operation"},
    {1017, "invalid username/password; logon denied"},
    {1031, "insufficient privileges"},
    {1036, "illegal variable name/number"},
    {1400, "cannot insert NULL"},
    {1401, "inserted value too large for column"},
    {1403, "no data found"},
    {1405, "fetched column value is NULL"},
    {1406, "fetched column value was truncated"},
    {1418, "specified index does not exist"},
    {1426, "numeric overflow"},
    {1438, "value larger than specified precision allowed for this column"},
    {1455, "converting column overflows integer datatype"},
    {1460, "unimplemented or unreasonable conversion requested"},
    {1476, "divisor is equal to zero"},
    {1653, "unable to extend table"},
    {1722, "invalid number"},
    {1740, "missing double quote in identifier"},
    {1756, "quoted string not properly terminated"},
    {1841, "(full) year must be between 1 and 9999"},
    {1861, "literal does not match format string"},
    {2290, "check constraint violated"},
    {2291, "integrity constraint violated - parent key not found"},
    {2292, "integrity constraint violated - child record found"},
    {3001, "unimplemented feature"},
    {3114, "not connected to ORACLE"},
    {3123, "operation would block"},
    {4030, "out of process memory"},
    {4043, "object does not exist"},
    {6510, "PL/SQL: unhandled user-defined exception"},
    {6550, "PL/SQL: the call cannot be compiled"},
    {8177, "can't serialize access for this transaction"},
    {12154, "TNS:could not resolve the connect identifier specified"},
    {12541, "TNS:no listener"},
    {24333, "zero iteration count"},
};
}  // namespace

// The result points to a string literal: it is never null, stays valid for the whole run and must
// not be freed.
const char *oracle_message(int code) {
  // Some codes arrive negative, such as -3114 for a lost connection; without this they would miss
  // their entry and get the general text.
  int c = std::abs(code);
  for (const Message &m : kMessages)
    if (m.code == c) return m.text;
  return "database error";
}

// Builds the line in two parts: the number with its message, then the detail in parentheses. The
// message comes from oracle_message, so an unknown number still gives a complete line.
std::string error_text(int code, const std::string &detail, const char *backend) {
  // 32 bytes are enough: the prefix, ten digits, the colon, the space and the terminator take 17.
  char head[32];
  // Numbers are padded to five digits and lose their sign: 1 gives ORA-00001, -3114 gives
  // ORA-03114, and 12154 stays as it is.
  std::snprintf(head, sizeof head, "ORA-%05d: ", std::abs(code));
  std::string out = head;
  out += oracle_message(code);
  // With an empty detail the backend name is dropped as well, since it only says whose words the
  // detail holds.
  if (!detail.empty()) {
    out += " (";
    // The pointer is tested before it is read, so backend may be null or empty; the detail then
    // stands in the parentheses without a name.
    if (backend && *backend) {
      out += backend;
      out += ": ";
    }
    out += detail;
    out += ")";
  }
  return out;
}

}  // namespace kvoci
