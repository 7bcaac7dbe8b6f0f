// Parsing and evaluation of the record filters.
#include "kvflt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits a filter text into an operator and a value list, then tests one field of a raw record
// against it. SetExpression stores both parts, Evaluate checks that the field starts inside the
// record and tries the alternatives one by one, and Match reads the field according to its kind
// and compares. Text and byte fields are first reduced to a comparison sign, so that one compare
// template serves all kinds.
constexpr char kMagic[8] = {'#', 'K', 'V', 'F', 'L', 'T', '_', '_'};
constexpr char kBad[8] = {'B', 'a', 'd', 'M', 'a', 'g', 'i', 'c'};

// The operator texts in the order they are looked up.
const struct {
  const char* text;
  int32_t op;
} kOps[] = {{"<=", FLT_LE}, {">=", FLT_GE}, {"!=", FLT_NE}, {"==", FLT_EQ}, {"=", FLT_EQ}, {"<", FLT_LT}, {">", FLT_GT},
            {"LE", FLT_LE}, {"GE", FLT_GE}, {"NE", FLT_NE}, {"EQ", FLT_EQ}, {"LT", FLT_LT}, {"GT", FLT_GT}};

// Operator 0, which a filter has before SetExpression, falls into the default and compares for
// equality.
template <typename T>
bool compare(int32_t op, T a, T b) {
  switch (op) {
    case FLT_LE: return a <= b;
    case FLT_GE: return a >= b;
    case FLT_NE: return a != b;
    case FLT_LT: return a < b;
    case FLT_GT: return a > b;
    default: return a == b;
  }
}

// The sign of a character comparison, as -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Copies the bytes instead of casting the pointer, because a field may lie at an unaligned offset
// in the record.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

kvflt_expression::kvflt_expression(const char* expr, const char* name, int32_t offset, int32_t length, int32_t kind)
    : m_fld_offset(offset), m_fld_length(length), m_fld_type(kind) {
  std::memcpy(m_magic, kBad, 8);
  if (!expr) std::fputs("kvflt_expression ctor: Missing 'a_expr'. using NULL\n", stdout);
  if (name) m_name = strdup(name);
  if (expr) SetExpression(expr);
  std::memcpy(m_magic, kMagic, 8);
}

kvflt_expression::~kvflt_expression() {
  std::free(m_name);
  std::free(m_value);
  m_name = m_value = nullptr;
  std::memcpy(m_magic, kBad, 8);
}

bool kvflt_expression::IsValid() const { return std::memcmp(m_magic, kMagic, 8) == 0; }

void kvflt_expression::SetExpression(const char* expr) {
  std::vector<std::string> tok;
  std::string s = expr ? expr : "";
  for (size_t i = 0; (i = s.find_first_not_of(" \t", i)) != std::string::npos;) {
    size_t e = s.find_first_of(" \t", i);
    if (e == std::string::npos) e = s.size();
    tok.push_back(s.substr(i, e - i));
    i = e;
  }
  // Tokens are split at blanks and tabs only: ">= 10" gives FLT_GE and "10", while ">=10" is a
  // single token and becomes the value, compared for equality. Tokens after the second are
  // ignored.
  std::string op = "==", value = "9999";
  if (tok.size() >= 2) {
    op = tok[0];
    value = tok[1];
  } else if (tok.size() == 1) {
    value = tok[0];
  }
  std::free(m_value);
  m_value = strdup(value.c_str());
  // Stays in force when the operator text is not in the table, so an unknown operator means
  // equality.
  m_cmpop = FLT_EQ;
  for (const auto& o : kOps)
    if (op == o.text) {
      m_cmpop = o.op;
      break;
    }
}

bool kvflt_expression::Evaluate(const void* record, int32_t record_size) const {
  if (!record || m_fld_offset < 0 || m_fld_offset >= record_size) return false;
  const uint8_t* field = static_cast<const uint8_t*>(record) + m_fld_offset;
  int32_t room = record_size - m_fld_offset;
  // No expression was ever set. Match then stands in "9999" for the numeric kinds and an empty
  // text for the others.
  if (!m_value) return Match(field, room, nullptr);
  std::string v = m_value;
  // Empty alternatives are skipped, as a split at ";" would.
  for (size_t i = 0; i <= v.size();) {
    // For "3;;5" this tests "3" (i=0, e=1), skips the empty part (i=2, e=2), tests "5" (i=3, e=4)
    // and ends with i=5 past the size of 4.
    size_t e = v.find(';', i);
    if (e == std::string::npos) e = v.size();
    if (e > i && Match(field, room, v.substr(i, e - i).c_str())) return true;
    i = e + 1;
  }
  return false;
}

bool kvflt_expression::Match(const uint8_t* f, int32_t room, const char* value) const {
  // The negative check matters: the lengths are converted to size_t below, where -1 would become a
  // huge count.
  auto fits = [&](int32_t n) { return n >= 0 && n <= room; };
  const char* num = value ? value : "9999";
  switch (m_fld_type) {
    case 1:
    case 2: {
      if (!fits(m_fld_length)) return false;
      std::string field(reinterpret_cast<const char*>(f), strnlen(reinterpret_cast<const char*>(f), size_t(m_fld_length)));
      // At most the field's length is compared, so with length 4 the value "ABCDE" equals a field
      // holding "ABCD". The sign is then set against 0: field "A" and value "B" give -1, which
      // satisfies FLT_LT.
      return compare(m_cmpop, sign(std::strncmp(field.c_str(), value ? value : "", size_t(m_fld_length))), 0);
    }
    case 3:
    case 4: {
      // The text ends at its terminator, and at the latest at the end of the record.
      std::string field(reinterpret_cast<const char*>(f), strnlen(reinterpret_cast<const char*>(f), size_t(room)));
      return compare(m_cmpop, sign(std::strcmp(field.c_str(), value ? value : "")), 0);
    }
    case 5:
    case 8:
      // The value is narrowed to the field's unsigned 16 bits before comparing, so "-1" is
      // compared as 65535.
      return fits(2) && compare(m_cmpop, load<uint16_t>(f), uint16_t(std::atoi(num)));
    case 6:
      return fits(4) && compare(m_cmpop, load<int32_t>(f), int32_t(std::atoi(num)));
    case 7:
      return fits(4) && compare(m_cmpop, long(load<int32_t>(f)), std::atol(num));
    case 9:
      return fits(4) && compare(m_cmpop, load<uint32_t>(f), uint32_t(std::atoi(num)));
    case 10:
      return fits(4) && compare(m_cmpop, load<uint32_t>(f), uint32_t(std::strtoul(num, nullptr, 10)));
    case 11:
    case 13:
      return fits(8) && compare(m_cmpop, load<double>(f), std::atof(num));
    case 12:
      return fits(4) && compare(m_cmpop, double(load<float>(f)), std::atof(num));
    default: {
      // Bytewise against the value text, which counts as zero-padded to the field's length.
      if (m_fld_length <= 0 || !fits(m_fld_length)) return false;
      std::string v = value ? value : "";
      // Also cuts a longer value. With length 4, "AB" becomes A, B, 0, 0 and "ABCDE" becomes
      // "ABCD". Unlike the text kinds, bytes behind a terminator in the field count here.
      v.resize(size_t(m_fld_length), '\0');
      return compare(m_cmpop, sign(std::memcmp(f, v.data(), size_t(m_fld_length))), 0);
    }
  }
}
