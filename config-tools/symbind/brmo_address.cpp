// brmo_address.cpp: the BRMO address notation (brmo_reader.h): validation, tag types, symbols
// that read as addresses, reserved words.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "brmo_reader.h"
#include "sym_files.h"
#include "sym_match.h"

namespace {

// Field kinds of a form: a comma-separated number, or the one-character rack or module of the
// I/O forms written together before the first comma.
enum { F_NUM = 0, F_RACK_MODULE = 1, F_MODULE = 2 };

struct FORM {
  const char* pattern;  // wild_match pattern
  const char* not_pattern;  // a second pattern that must not match (null: none)
  const char* prefix;
  int layout;           // F_NUM, or an I/O layout whose first one or two fields are single characters
  int fields;           // number fields in all
  const char* limits[3];  // a limit holding a letter a-f is hexadecimal
};

// The notation in the order of the checks: the first form that matches decides.
const FORM k_forms[] = {
    {"B*", nullptr, "B", F_NUM, 1, {"4096"}},
    {"SY*", nullptr, "SY", F_NUM, 1, {"127"}},
    {"I??,?", "IW*", "I", F_RACK_MODULE, 3, {"F", "7", "F"}},
    {"I?,?", "IW*", "I", F_MODULE, 2, {"7", "F"}},
    {"O??,?", "OW*", "O", F_RACK_MODULE, 3, {"F", "7", "F"}},
    {"O?,?", "OW*", "O", F_MODULE, 2, {"7", "F"}},
    {"IW??,?", nullptr, "IW", F_RACK_MODULE, 3, {"F", "7", "7"}},
    {"IW?,?", nullptr, "IW", F_MODULE, 2, {"7", "7"}},
    {"IW??,?,?", nullptr, "IW", F_RACK_MODULE, 4, {"F", "7", "7"}},
    {"IW?,?,?", nullptr, "IW", F_MODULE, 3, {"7", "7", "F"}},
    {"X*", nullptr, "X", F_NUM, 1, {"511"}},
    {"W*,?", nullptr, "W", F_NUM, 2, {"32596", "F"}},
    {"CW*,?", nullptr, "CW", F_NUM, 2, {"26206", "F"}},
    {"SW*,?", nullptr, "SW", F_NUM, 2, {"127", "F"}},
    {"COM*,*,?", nullptr, "COM", F_NUM, 3, {"63", "63", "F"}},
    {"W*", nullptr, "W", F_NUM, 1, {"32596"}},
    {"CW*", nullptr, "CW", F_NUM, 1, {"26206"}},
    {"SW*", nullptr, "SW", F_NUM, 1, {"127"}},
    {"COM*,*", nullptr, "COM", F_NUM, 2, {"63", "63"}},
    {"OW??,?", nullptr, "OW", F_RACK_MODULE, 3, {"F", "7", "7"}},
    {"OW?,?", nullptr, "OW", F_MODULE, 2, {"7", "7"}},
    {"DW*", nullptr, "DW", F_NUM, 1, {"32595"}},
    {"CDW*", nullptr, "CDW", F_NUM, 1, {"26205"}},
};

// The broader limits under which a symbol reads as an address.
const FORM k_symbol_forms[] = {
    {"B*", nullptr, "B", F_NUM, 1, {"32767"}},
    {"SY*", nullptr, "SY", F_NUM, 1, {"32767"}},
    {"I??,?", "IW*", "I", F_RACK_MODULE, 3, {"F", "7", "F"}},
    {"I?,?", "IW*", "I", F_MODULE, 2, {"7", "F"}},
    {"O??,?", "OW*", "O", F_RACK_MODULE, 3, {"F", "7", "F"}},
    {"O?,?", "OW*", "O", F_MODULE, 2, {"7", "F"}},
    {"IW??,?", nullptr, "IW", F_RACK_MODULE, 3, {"F", "7", "7"}},
    {"IW?,?", nullptr, "IW", F_MODULE, 2, {"7", "7"}},
    {"IW??,?,?", nullptr, "IW", F_RACK_MODULE, 4, {"F", "7", "7"}},
    {"IW?,?,?", nullptr, "IW", F_MODULE, 3, {"7", "7", "F"}},
    {"XM*", nullptr, "XM", F_NUM, 1, {"32767"}},
    {"X*", nullptr, "X", F_NUM, 1, {"32767"}},
    {"W*,?", nullptr, "W", F_NUM, 2, {"32767", "F"}},
    {"CW*,?", nullptr, "CW", F_NUM, 2, {"32767", "F"}},
    {"SW*,?", nullptr, "SW", F_NUM, 2, {"32767", "F"}},
    {"COM*,*,?", nullptr, "COM", F_NUM, 3, {"32765", "32767", "F"}},
    {"W*", nullptr, "W", F_NUM, 1, {"32767"}},
    {"CW*", nullptr, "CW", F_NUM, 1, {"32767"}},
    {"SW*", nullptr, "SW", F_NUM, 1, {"32767"}},
    {"COM*,*", nullptr, "COM", F_NUM, 2, {"32767", "32767"}},
    {"OW??,?", nullptr, "OW", F_RACK_MODULE, 3, {"F", "7", "7"}},
    {"OW?,?", nullptr, "OW", F_MODULE, 2, {"7", "7"}},
    {"DW*", nullptr, "DW", F_NUM, 1, {"32767"}},
    {"CDW*", nullptr, "CDW", F_NUM, 1, {"32767"}},
    {"I*", "IW*", "I", F_NUM, 1, {"7999"}},
    {"O*", "OW*", "O", F_NUM, 1, {"7999"}},
    {"CTRL*", nullptr, "CTRL", F_NUM, 1, {"32767"}},
    {"C*", nullptr, "C", F_NUM, 1, {"32767"}},
    {"M*", nullptr, "M", F_NUM, 1, {"32767"}},
    {"R*", nullptr, "R", F_NUM, 1, {"32767"}},
    {"TXT*", nullptr, "TXT", F_NUM, 1, {"32767"}},
    {"T*", nullptr, "T", F_NUM, 1, {"32767"}},
};

const char* const k_reserved[] = {
    "ACKINT", "AND", "ATB", "BTA", "BTD", "CALL", "CPL", "DEC", "DMASKINT", "DO", "DOWN", "DTB", "ELSE", "EOP",
    "EQUAL", "EXCHG", "EXEC", "FE", "GET", "GTB", "HALT", "IF", "INC", "INIT", "INPUT", "JUMP", "MASKINT", "NOT",
    "OR", "OUTPUT", "PRESET", "PUT", "RE", "READBIT", "READEXT", "READINT", "READREG", "READTLG", "REM", "RESET",
    "RET", "SEARCH", "SET", "SETIT", "SHR", "SLC", "SLCWORD", "SQRT", "SRC", "START", "STOP", "THEN", "UP",
    "WHILE", "WRITEBIT", "WRITEEXT", "WRITEREG", "XOR", "SHL", "ADDF", "SUBF", "DIVF", "MULF", "SQRTF", "INFF",
    "EQUF", "SUPF", "ATF", "FTA", "BTF", "FTB", "DTF", "FTD"};
static_assert(sizeof k_reserved / sizeof k_reserved[0] == 73, "the reserved words");

bool is_hex_limit(const char* limit) { return std::strpbrk(limit, "abcdefABCDEF") != nullptr; }

// A field that is exactly one unsigned number of the limit's base, not above the limit:
// 0, 67 above the limit, 68 not a number.
int check_field(const std::string& field, const char* limit) {
  bool hex = is_hex_limit(limit);
  unsigned long max = std::strtoul(limit, nullptr, hex ? 16 : 10);
  if (field.empty()) return BRMO_ADDR_SYNTAX;
  unsigned long v = 0;
  for (char c : field) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return BRMO_ADDR_SYNTAX;
    // Leading zeros may make the text long; the value stays bounded.
    if (v <= 0xFFFFFFFFUL) v = v * (hex ? 16 : 10) + unsigned(d);
  }
  return v > max ? BRMO_ADDR_LIMITS : BRMO_ADDR_OK;
}

// The fields of the text after the prefix: `n` of them split at the first comma and the last
// (one field: the whole text). False when the commas are not there.
bool split_fields(const std::string& s, int n, std::vector<std::string>* out) {
  if (n == 1) {
    out->push_back(s);
    return true;
  }
  size_t first = s.find(','), last = s.rfind(',');
  if (first == std::string::npos) return false;
  if (n == 2) {
    out->push_back(s.substr(0, first));
    out->push_back(s.substr(first + 1));
    return true;
  }
  if (first == last) return false;
  out->push_back(s.substr(0, first));
  out->push_back(s.substr(first + 1, last - first - 1));
  out->push_back(s.substr(last + 1));
  return true;
}

// The fields of an address (upper case) in a form; false when they cannot be taken apart.
bool form_fields(const FORM& f, const std::string& a, std::vector<std::string>* out) {
  size_t plen = std::strlen(f.prefix);
  if (a.compare(0, plen, f.prefix) != 0) return false;
  std::string rest = a.substr(plen);
  int n = f.fields;
  if (f.layout == F_RACK_MODULE) {
    if (rest.size() < 3 || rest[2] != ',') return false;
    out->push_back(rest.substr(0, 1));
    out->push_back(rest.substr(1, 1));
    rest = rest.substr(3);
    n -= 2;
  } else if (f.layout == F_MODULE) {
    if (rest.size() < 2 || rest[1] != ',') return false;
    out->push_back(rest.substr(0, 1));
    rest = rest.substr(2);
    n -= 1;
  }
  return split_fields(rest, n, out);
}

// The rack-module forms with a bit hold four fields; their last limit is the bit's.
const char* field_limit(const FORM& f, size_t i) { return i < 3 ? f.limits[i] : "F"; }

bool form_matches(const FORM& f, const char* a) {
  return wild_match(a, f.pattern) && !(f.not_pattern && wild_match(a, f.not_pattern));
}

int check_form(const FORM& f, const std::string& a) {
  std::vector<std::string> fields;
  if (!form_fields(f, a, &fields)) return BRMO_ADDR_SYNTAX;
  int worst = BRMO_ADDR_OK;
  for (size_t i = 0; i < fields.size(); i++) {
    int r = check_field(fields[i], field_limit(f, i));
    if (r == BRMO_ADDR_SYNTAX) return r;
    if (r) worst = r;
  }
  return worst;
}

bool has_digit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }

}  // namespace

int brmo_check_address(const char* address) {
  if (!address) return BRMO_ADDR_SYNTAX;
  std::string a = sym_upper(std::string(address));
  if (!has_digit(a) || !(a[0] >= 'A' && a[0] <= 'Z')) return BRMO_ADDR_SYNTAX;
  for (const FORM& f : k_forms)
    if (form_matches(f, a.c_str())) return check_form(f, a);
  return BRMO_ADDR_SYNTAX;
}

int brmo_tag_type(const char* address, char view) {
  if (!address) return 0;
  std::string s = sym_upper(std::string(address));
  const char* a = s.c_str();
  if (wild_match(a, "I*,S") || wild_match(a, "O*,S")) return 0;
  bool not_iw = !wild_match(a, "IW*"), not_ow = !wild_match(a, "OW*");
  if (wild_match(a, "B*") || wild_match(a, "SY*") || (wild_match(a, "I*,?") && not_iw) ||
      (wild_match(a, "O*,?") && not_ow) || glob_match(a, "IW*,?,?") || wild_match(a, "X*") || wild_match(a, "W*,?") ||
      wild_match(a, "CW*,?") || wild_match(a, "SW*,?") || wild_match(a, "COM*,*,?"))
    return SYM_DIGITAL;
  if (wild_match(a, "W*") || wild_match(a, "CW*") || wild_match(a, "SW*") || wild_match(a, "COM*,*") ||
      wild_match(a, "IW*,?") || wild_match(a, "OW*,?"))
    return SYM_ANALOG;
  if (wild_match(a, "DW*") || wild_match(a, "CDW*")) return view == 'F' ? SYM_FLOAT : SYM_LONGANA;
  return 0;
}

int brmo_looks_like_address(const char* symbol) {
  if (!symbol) return 0;
  std::string a = sym_upper(std::string(symbol));
  for (const FORM& f : k_symbol_forms)
    if (form_matches(f, a.c_str()) && check_form(f, a) == BRMO_ADDR_OK) return 1;
  return 0;
}

int brmo_is_reserved(const char* word) {
  if (!word) return 0;
  for (const char* k : k_reserved)
    if (!strcasecmp(word, k)) return 1;
  return 0;
}
