// wern_address.cpp: the WERN address models, driver addresses and address shifting
// (wern_reader.h).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sym_files.h"
#include "wern_reader.h"

// One value for the whole program, not one per reader: read() sets it for a line list, and
// offsetAddress() goes by it to choose between the IEC and the Modbus form. It therefore describes
// the file read last.
WERN_NOTATION g_wern_notation = WERN_LINE_LIST;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits at s as a number (false when there are none or it passes `max`); end
// receives the first character after them.
bool read_number(const char* s, unsigned long max, unsigned long* v, const char** end) {
  unsigned long n = 0;
  const char* p = s;
  for (; is_digit(*p); p++) {
    n = n * 10 + unsigned(*p - '0');
    // Tested after every digit, so n is at most `max` before the next multiplication. With
    // 0xFFFFFFFF that gives about 4.3e10 at most, which a 64-bit unsigned long holds. Leading
    // zeros cost nothing: "00001" is 1. On failure v and end stay unset.
    if (n > max) return false;
  }
  if (p == s) return false;
  *v = n;
  if (end) *end = p;
  return true;
}

// Register kind of a Modbus kind digit for a tag type; null for another digit.
const char* kind_of_digit(char kind, const char* type_name) {
  switch (kind) {
    case '0': return "COIL";
    case '1': return "INP";
    // Only the type text "ANALOG" selects the input register; another type, or none, gives HREG.
    case '3': return (type_name && !std::strcmp(type_name, "ANALOG")) ? "IREG" : "HREG";
    case '4': return "HREG";
    default: return nullptr;
  }
}

// Register kind of an IEC prefix (two letters, any case); null for another prefix.
const char* kind_of_prefix(const std::string& prefix, const char* type_name) {
  std::string p = sym_upper(prefix);
  if (p == "QX") return "COIL";
  if (p == "IX") return "INP";
  if (p == "IW" || p == "ID") return (type_name && !std::strcmp(type_name, "ANALOG")) ? "IREG" : "HREG";
  if (p == "QW" || p == "QD") return "HREG";
  return nullptr;
}

// Replaces the caller's address when the new text fits its SYM_ADDR_SIZE characters.
bool put_address(char* address, const std::string& text) {
  // SYM_ADDR_SIZE counts the terminator too, so a text of exactly that length is refused and the
  // old address stays.
  if (text.size() >= SYM_ADDR_SIZE) return false;
  std::memcpy(address, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Accepts leading '%' signs, a kind digit, an optional ':' or '.', and one to five digits.
// "400001" and "4:00001" both mean offset 1; "400000" and "4:65536" have the right form but give
// WERN_ADDR_LIMITS.
int wern_check_modbus(const char* a) {
  if (!a || std::strlen(a) >= 9) return WERN_ADDR_SYNTAX;
  while (*a == '%') a++;
  char kind = a[0];
  if (kind != '0' && kind != '1' && kind != '3' && kind != '4') return WERN_ADDR_SYNTAX;
  const char* digits = a + 1;
  size_t body = std::strlen(a);
  if (*digits == ':' || *digits == '.') {
    digits++;
    body--;
  }
  // body counts the kind digit and the offset digits without the separator, so 6 leaves five
  // digits; "4" and "4:" fail for want of an offset.
  if (body > 6 || !*digits) return WERN_ADDR_SYNTAX;
  for (const char* p = digits; *p; p++)
    if (!is_digit(*p)) return WERN_ADDR_SYNTAX;
  unsigned long v = 0;
  // The result needs no test: there are one to five characters, all found to be digits above, and
  // these cannot pass 999999.
  read_number(digits, 999999, &v, nullptr);
  return (v >= 1 && v <= 65535) ? WERN_ADDR_OK : WERN_ADDR_LIMITS;
}

int wern_check_iec(const char* a) {
  if (!a || std::strlen(a) >= SYM_ADDR_SIZE || a[0] != '%') return WERN_ADDR_SYNTAX;
  if (std::strlen(a) < 4) return WERN_ADDR_SYNTAX;
  std::string prefix(a + 1, 2);
  // The comparison is for capitals only, which is why offsetAddress() converts the address before
  // it comes here.
  if (prefix != "IX" && prefix != "IW" && prefix != "QX" && prefix != "QW" && prefix != "QD") return WERN_ADDR_SYNTAX;
  unsigned long v = 0;
  const char* end = nullptr;
  if (!read_number(a + 3, 0xFFFFFFFFul, &v, &end) || *end) return WERN_ADDR_SYNTAX;
  // Unlike the Modbus check, an offset out of range is answered with WERN_ADDR_SYNTAX.
  return (v >= 1 && v <= 65535) ? WERN_ADDR_OK : WERN_ADDR_SYNTAX;
}

// The position in the table gives the code, BOOL 1 to REAL 4, in any letter case; 0 means unknown
// or null. Reordering the table would change the types of the stored records.
int wern_type_code(const char* type) {
  static const char* const k[] = {"BOOL", "INT", "DINT", "REAL"};
  for (int i = 0; i < 4; i++)
    if (type && strcasecmp(type, k[i]) == 0) return i + 1;
  return 0;
}

// Turns an address of either notation into "offset (KIND)": "400001" and "4:00001" give "1
// (HREG)", "%QW5" gives "5 (HREG)". When it cannot convert, out keeps its content, so callers fill
// it beforehand.
char* WernReader::driverAddress(const char* address, char* out, const char* type_name) {
  if (!address || !out) return out;
  const char* a = address;
  while (*a == '%') a++;
  unsigned long offset = 0;
  const char* kind = nullptr;
  const char* end = nullptr;
  unsigned long first = 0;
  if (read_number(a, 0xFFFFFFFFul, &first, &end)) {
    // A number alone (400001: the kind digit, then the offset) or number, character, number
    // (4:00001).
    if (!*end) {
      if (!read_number(a + 1, 0xFFFFFFFFul, &offset, nullptr)) return out;
    } else {
      const char* e2 = nullptr;
      if (!read_number(end + 1, 0xFFFFFFFFul, &offset, &e2)) return out;
    }
    kind = kind_of_digit(a[0], type_name);
  } else {
    const char* d = a;
    while (*d && !is_digit(*d)) d++;
    if (!read_number(d, 0xFFFFFFFFul, &offset, nullptr)) return out;
    kind = kind_of_prefix(std::string(a, size_t(d - a)), type_name);
  }
  if (!kind) return out;
  char text[SYM_ADDR_SIZE + 8];
  int n = std::snprintf(text, sizeof text, "%lu%c%c%s%c", offset, ' ', '(', kind, ')');
  // out must have room for SYM_ADDR_SIZE characters; a longer result is dropped whole rather than
  // cut.
  if (n > 0 && n < SYM_ADDR_SIZE) std::memcpy(out, text, size_t(n) + 1);
  return out;
}

// The reverse of driverAddress(): "12 (IREG)" gives kind "IREG" and offset "12". It returns 0 on
// every path; text of another form shows just by the outputs staying untouched. Either output may
// be null.
int WernReader::splitDriverAddress(const char* driver_address, char* kind, char* offset) {
  if (!driver_address) return 0;
  unsigned long v = 0;
  const char* end = nullptr;
  if (!read_number(driver_address, 0xFFFFFFFFul, &v, &end) || end[0] != ' ' || end[1] != '(') return 0;
  const char* k = end + 2;
  size_t n = std::strcspn(k, ")");
  if (n == 0 || n >= SYM_ADDR_SIZE) return 0;
  if (kind) {
    std::memcpy(kind, k, n);
    kind[n] = '\0';
  }
  if (offset) std::snprintf(offset, SYM_ADDR_SIZE, "%lu", v);
  return 0;
}

// Moves the address by a signed offset and returns 0, or 1 when the result is not valid. After a
// failure the old address stands, though its letters may have become capitals.
int WernReader::offsetAddress(char* address, int16_t offset) {
  if (!address || strnlen(address, SYM_ADDR_SIZE) >= SYM_ADDR_SIZE) return 1;
  sym_upper_in_place(address);
  std::string next;
  if (g_wern_notation == WERN_SECTIONS) {
    const char* d = address;
    while (*d && !is_digit(*d)) d++;
    unsigned long v = 0;
    const char* end = nullptr;
    if (!read_number(d, 0xFFFFFFFFul, &v, &end) || *end) return 1;
    // Signed arithmetic, so that 5 with offset -10 gives -5 and is refused instead of wrapping to
    // a huge number.
    long shifted = long(v) + offset;
    if (shifted < 0) return 1;
    next = std::string(address, size_t(d - address)) + std::to_string(shifted);
    if (wern_check_iec(next.c_str()) != WERN_ADDR_OK) return 1;
  } else {
    const char* a = address;
    while (*a == '%') a++;
    char kind = a[0];
    if (!kind) return 1;
    char sep = 0;
    const char* digits = a + 1;
    if (*digits && !is_digit(*digits)) sep = *digits++;
    unsigned long v = 0;
    const char* end = nullptr;
    if (!read_number(digits, 0xFFFFFFFFul, &v, &end) || *end) return 1;
    long shifted = long(v) + offset;
    if (shifted < 0) return 1;
    // The '%' signs and leading zeros are lost and a missing separator becomes ':': "400001" moved
    // by 10 gives "4:11". A separator other than ':' or '.' was let through above and fails in the
    // check that follows.
    next = std::string(1, kind) + (sep ? sep : ':') + std::to_string(shifted);
    if (wern_check_modbus(next.c_str()) != WERN_ADDR_OK) return 1;
  }
  return put_address(address, next) ? 0 : 1;
}
