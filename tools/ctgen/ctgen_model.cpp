// ctgen: field types, value encoding, tables and the CT file image.
#include "ctgen.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include "ctgen_internal.h"

namespace ctgen {

namespace {

// Marked noreturn so that switch branches ending in fail() need no value or break after it;
// encode_scalar relies on this for the double it leaves unset on the failing path.
[[noreturn]] void fail(const std::string& msg) { throw Error(msg); }

// The put functions store the low byte first by shifting, so the file image is the same on a host
// of either byte order. The magic word 0x5443 becomes the bytes 43 54, which read "CT".
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// Char and bytes count as one byte per element, which lets Field::size multiply by count for every
// type: char[10] takes 10 bytes, u16[3] takes 6.
uint32_t elem_size(Type t) {
  switch (t) {
    case Type::U8: case Type::Char: case Type::Bytes: return 1;
    case Type::U16: case Type::I16: return 2;
    case Type::U32: case Type::I32: return 4;
    case Type::F64: return 8;
  }
  return 1;
}

bool is_ident(std::string_view s) {
  // The cast to unsigned char matters wherever the ctype functions are called here: a plain char
  // may be negative, and passing such a value to them is undefined.
  if (s.empty() || !(std::isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}

// Splits declarations and rows into words: blanks separate, except inside "..." (with backslash
// escapes), [...] and (...).
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
    if (i >= s.size()) break;
    std::string w;
    int depth = 0;
    bool quote = false;
    // A quote or bracket may open in the middle of a word, so name="A B" and x:u16[3]=[1 2 3] each
    // stay one word. A closing bracket at depth 0 is taken as an ordinary character.
    for (; i < s.size(); i++) {
      char c = s[i];
      if (quote) {
        w += c;
        // The escaped character is copied together with its backslash, so that \" does not end the
        // text. Decoding is left to unquote, which needs the escape intact.
        if (c == '\\' && i + 1 < s.size()) w += s[++i];
        else if (c == '"') quote = false;
        continue;
      }
      if (depth == 0 && std::isspace((unsigned char)c)) break;
      if (c == '"') quote = true;
      else if (c == '[' || c == '(') depth++;
      else if ((c == ']' || c == ')') && depth > 0) depth--;
      w += c;
    }
    if (quote) fail("unterminated text in '" + w + "'");
    if (depth) fail("unbalanced bracket in '" + w + "'");
    out.push_back(std::move(w));
  }
  return out;
}

// A quoted text with C escapes (\\ \" \n \t \r \0 \xHH) -> its bytes.
std::string unquote(std::string_view w) {
  std::string out;
  // The bounds skip the first and last character, which the caller has checked to be the quotes.
  for (size_t i = 1; i + 1 < w.size(); i++) {
    char c = w[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // The character after this backslash would be the closing quote itself. For the four
    // characters "a\" the backslash is at 2, and 2 + 2 reaches the size.
    if (i + 2 >= w.size()) fail("dangling backslash in " + std::string(w));
    char e = w[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        unsigned v = 0;
        int n = 0;
        // At most two digits are taken, so \x414 gives the byte 0x41 followed by the character 4.
        // A single digit is enough: \x9 is the byte 9.
        while (n < 2 && i + 2 < w.size() && std::isxdigit((unsigned char)w[i + 1])) {
          char h = w[++i];
          v = v * 16 + unsigned(std::isdigit((unsigned char)h) ? h - '0' : std::tolower(h) - 'a' + 10);
          n++;
        }
        if (n == 0) fail("\\x without hex digits in " + std::string(w));
        out += char(v);
        break;
      }
      default: fail(std::string("unknown escape \\") + e + " in " + std::string(w));
    }
  }
  return out;
}

}  // namespace

// A word of the text form as a value: "..." is a text, [...] a list, anything else a token.
Value word_value(std::string_view w) {
  // The size test keeps a lone quote from passing as both the opening and the closing one; it
  // falls through to the error below, as does a word with characters after its closing quote.
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"') return Value(unquote(w));
  if (!w.empty() && w.front() == '"') fail("unterminated text " + std::string(w));
  if (w.size() >= 2 && w.front() == '[' && w.back() == ']') {
    std::string inner(w.substr(1, w.size() - 2));
    // Commas between elements are optional; those inside an element (ref(3,5)) stay.
    int depth = 0;
    for (char& c : inner) {
      if (c == '(') depth++;
      else if (c == ')' && depth > 0) depth--;
      else if (c == ',' && depth == 0) c = ' ';
    }
    std::vector<Value> items;
    // Each element is interpreted by the same rules as a whole word, so a nested [...] becomes a
    // list within the list. That parses here but is refused later, when encode_scalar meets a
    // List.
    for (auto& x : split_words(inner)) items.push_back(word_value(x));
    return Value::list(std::move(items));
  }
  return Value::token(std::string(w));
}

std::vector<std::string> words(std::string_view s) { return split_words(s); }

// The product is taken in 32 bits. Counts that come from parse_type cannot make it wrap, because
// that function refuses a type whose total size exceeds 32 bits.
uint32_t Field::size() const { return elem_size(type) * count; }

const char* type_name(Type t) {
  switch (t) {
    case Type::U8: return "u8";
    case Type::U16: return "u16";
    case Type::U32: return "u32";
    case Type::I16: return "i16";
    case Type::I32: return "i32";
    case Type::F64: return "f64";
    case Type::Char: return "char";
    case Type::Bytes: return "bytes";
  }
  return "?";
}

// The two outputs are written just before the successful return, so a caller's variables are
// unchanged when this throws.
void parse_type(std::string_view text, Type* type, uint32_t* count) {
  std::string_view base = text;
  bool has_n = false;
  uint64_t n = 1;
  size_t lb = text.find('[');
  if (lb != std::string_view::npos) {
    if (text.back() != ']' || lb + 2 > text.size() - 1) fail("bad type '" + std::string(text) + "'");
    std::string digits(text.substr(lb + 1, text.size() - lb - 2));
    // Nine digits at most keep stoull from throwing its own out_of_range and keep the size product
    // below well within 64 bits.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      fail("bad count in type '" + std::string(text) + "'");
    n = std::stoull(digits);
    if (n == 0) fail("count 0 in type '" + std::string(text) + "'");
    has_n = true;
    base = text.substr(0, lb);
  }
  static const struct { const char* name; Type t; } names[] = {
      {"u8", Type::U8},   {"u16", Type::U16}, {"u32", Type::U32},  {"i16", Type::I16},
      {"i32", Type::I32}, {"f64", Type::F64}, {"char", Type::Char}, {"bytes", Type::Bytes}};
  for (auto& e : names) {
    if (base != e.name) continue;
    if ((e.t == Type::Char || e.t == Type::Bytes) && !has_n)
      fail(std::string(e.name) + " needs a width, e.g. " + e.name + "[10]");
    // The limit is on bytes, not elements: f64[600000000] has a valid count but needs 4800000000
    // bytes, more than 4294967295, and is refused.
    if (n * elem_size(e.t) > 0xFFFFFFFFull) fail("type '" + std::string(text) + "' is too large");
    *type = e.t;
    *count = uint32_t(n);
    return;
  }
  fail("unknown type '" + std::string(text) + "' (u8 u16 u32 i16 i32 f64 char[n] bytes[n])");
}

Value Value::bytes(std::vector<uint8_t> b) {
  Value v;
  v.kind_ = Kind::Bytes;
  // Raw bytes share the string member with texts. A std::string keeps its length apart, so zero
  // bytes inside the data survive.
  v.s_.assign(b.begin(), b.end());
  return v;
}
Value Value::token(std::string word) {
  Value v;
  v.kind_ = Kind::Token;
  v.s_ = std::move(word);
  return v;
}
Value Value::list(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::move(items);
  return v;
}

// ---- layouts and encoding ----

void Layout::add(std::string name, Type type, uint32_t count) {
  // All checks come before size_ or fields_ changes, so a refused field leaves the layout as it
  // was.
  if (!is_ident(name)) fail("bad field name '" + name + "'");
  if (find(name)) fail("field '" + name + "' declared twice");
  Field f;
  f.name = std::move(name);
  f.type = type;
  f.count = count;
  // Fields are packed with no alignment padding: a u8 followed by a u32 puts the u32 at offset 1.
  // This is why values are written byte by byte and not through typed pointers.
  f.offset = size_;
  if (uint64_t(size_) + f.size() > 0xFFFFFFFFull) fail("block too large");
  size_ += f.size();
  fields_.push_back(std::move(f));
}

std::vector<std::pair<size_t, Value>> Layout::declare(std::string_view decl) {
  std::vector<std::pair<size_t, Value>> values;
  for (auto& w : split_words(decl)) {
    // The first colon ends the name and the first equals sign after it ends the type, so a value
    // may contain both characters: name:char[16]="a=b:c" gives the value "a=b:c".
    size_t colon = w.find(':');
    if (colon == std::string::npos) fail("field '" + w + "' needs a type: name:type");
    std::string name = w.substr(0, colon);
    std::string rest = w.substr(colon + 1);
    std::string value;
    bool has_value = false;
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      value = rest.substr(eq + 1);
      rest = rest.substr(0, eq);
      has_value = true;
    }
    Type t;
    uint32_t n;
    parse_type(rest, &t, &n);
    add(name, t, n);
    // The position is counted over the whole layout, not over this declaration, so it stays right
    // when an earlier call has already added fields.
    if (has_value) values.emplace_back(fields_.size() - 1, word_value(value));
  }
  return values;
}

// The position is written on a match and left alone otherwise, so callers must test the result
// first. The returned pointer refers into the field vector and may dangle after the next add.
const Field* Layout::find(std::string_view name, size_t* pos) const {
  for (size_t i = 0; i < fields_.size(); i++)
    if (fields_[i].name == name) {
      if (pos) *pos = i;
      return &fields_[i];
    }
  return nullptr;
}

namespace {

}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) b++;
  while (e > b && std::isspace((unsigned char)s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

bool token_integer(const std::string& s, bool* neg, uint64_t* mag) {
  // Both parts go through this function again, so hex works inside a reference. ref(3,5) gives
  // type 3 in the low half and index 5 in the high half: 0x00050003, or 327683.
  if (s.rfind("ref(", 0) == 0 && s.back() == ')') {
    std::string inner = s.substr(4, s.size() - 5);
    size_t comma = inner.find(',');
    if (comma == std::string::npos) return false;
    bool n1, n2;
    uint64_t a, b;
    if (!token_integer(trim(inner.substr(0, comma)), &n1, &a) ||
        !token_integer(trim(inner.substr(comma + 1)), &n2, &b) || n1 || n2 || a > 0xFFFF || b > 0xFFFF)
      return false;
    *neg = false;
    *mag = tagref(uint16_t(a), uint16_t(b));
    return true;
  }
  size_t i = 0;
  *neg = false;
  // The sign is kept apart so that the magnitude can use all 64 bits; whether a negative value is
  // allowed is decided in encode_scalar, which knows the field type.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) *neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    int d;
    char c = s[i];
    if (std::isdigit((unsigned char)c)) d = c - '0';
    else if (base == 16 && std::isxdigit((unsigned char)c)) d = std::tolower(c) - 'a' + 10;
    else return false;
    // Tests for overflow before multiplying. With v at 1844674407370955161 in base 10, a digit 5
    // gives exactly the largest 64-bit value and passes, while a digit 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  *mag = v;
  return true;
}

namespace {

// The reference a word tag(...) names, looked up in names; every fault names the word.
uint64_t tag_value(const std::string& word, const std::string& inner, const TagNames* names) {
  if (!names) throw TagError(word + ": no kernel table to look the name up in", word);
  // TagError derives from Error, so its handler must stand first; otherwise a fault that already
  // carries its word would be wrapped again. A plain Error gains the word here, by which the text
  // reader can find the line.
  try {
    return names->ref(inner);
  } catch (const TagError&) {
    throw;
  } catch (const Error& e) {
    throw TagError(e.what(), word);
  }
}

// Writes one element at p. The field supplies the type and the name for messages; its count is not
// looked at, since encode_field steps through arrays itself.
void encode_scalar(uint8_t* p, const Field& f, const Value& v, const TagNames* names) {
  auto where = [&] { return std::string(" for ") + type_name(f.type) + " field '" + f.name + "'"; };
  if (f.type == Type::F64) {
    double d;
    switch (v.kind()) {
      case Value::Kind::Zero: d = 0; break;
      case Value::Kind::Signed: d = double(v.as_signed()); break;
      case Value::Kind::Unsigned: d = double(v.as_unsigned()); break;
      case Value::Kind::Float: d = v.as_float(); break;
      case Value::Kind::Token: {
        const std::string& s = v.text();
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a stale value
        // would reject a good number. References are not understood here: ref(3,5) stops at its
        // first letter and fails as a bad number.
        errno = 0;
        d = std::strtod(s.c_str(), &end);
        if (s.empty() || *end || errno == ERANGE) fail("bad number '" + s + "'" + where());
        break;
      }
      default: fail("a number is expected" + where());
    }
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    put64(p, bits);
    return;
  }
  // Integers are held as sign and magnitude, since no single 64-bit type covers both the lowest
  // signed and the highest unsigned input.
  bool neg = false;
  uint64_t mag = 0;
  switch (v.kind()) {
    case Value::Kind::Zero: break;
    case Value::Kind::Signed:
      neg = v.as_signed() < 0;
      // The negation is done in unsigned arithmetic because negating the lowest int64_t would
      // overflow; here it yields 2^63 as wanted.
      mag = neg ? uint64_t(0) - uint64_t(v.as_signed()) : uint64_t(v.as_signed());
      break;
    case Value::Kind::Unsigned: mag = v.as_unsigned(); break;
    case Value::Kind::Token: {
      std::string inner;
      if (tag_word(v.text(), &inner)) mag = tag_value(v.text(), inner, names);
      else if (!token_integer(v.text(), &neg, &mag)) fail("bad integer '" + v.text() + "'" + where());
      break;
    }
    case Value::Kind::Float: fail("an integer is expected, not a floating value" + where());
    default: fail("an integer is expected" + where());
  }
  int64_t lo = 0;
  uint64_t hi = 0;
  switch (f.type) {
    case Type::U8: hi = 0xFF; break;
    case Type::U16: hi = 0xFFFF; break;
    case Type::U32: hi = 0xFFFFFFFF; break;
    case Type::I16: lo = -0x8000; hi = 0x7FFF; break;
    case Type::I32: lo = -0x80000000LL; hi = 0x7FFFFFFF; break;
    default: break;
  }
  // For unsigned types lo is 0, so a negative value passes only when its magnitude is 0. For i16,
  // -32768 passes because 32768 is not above -lo, while +32768 exceeds hi and fails.
  if ((neg && (mag > uint64_t(-lo))) || (!neg && mag > hi)) {
    std::string shown = (neg ? "-" : "") + std::to_string(mag);
    fail("value " + shown + " out of range" + where());
  }
  // Forms the two's complement in 64 bits, which the puts below cut to the field width: -2 in an
  // i16 field becomes 0xFFFE, stored as FE FF.
  uint64_t bits = neg ? uint64_t(0) - mag : mag;
  switch (elem_size(f.type)) {
    case 1: p[0] = uint8_t(bits); break;
    case 2: put16(p, uint16_t(bits)); break;
    case 4: put32(p, uint32_t(bits)); break;
  }
}

std::string hex_bytes(const std::string& s, const Field& f) {
  std::string out;
  // Starts after the 0x and keeps the digits in written order, so 0x0102 gives the bytes 01 02; it
  // is not treated as a little-endian number.
  for (size_t i = 2; i < s.size(); i += 2) {
    if (i + 1 >= s.size() || !std::isxdigit((unsigned char)s[i]) || !std::isxdigit((unsigned char)s[i + 1]))
      fail("bad hex bytes '" + s + "' for field '" + f.name + "' (an even number of hex digits)");
    out += char(std::stoi(s.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

void Layout::encode_field(uint8_t* block, size_t pos, const Value& v, const TagNames* names) const {
  const Field& f = fields_.at(pos);
  uint8_t* p = block + f.offset;
  // Clearing first gives short texts and lists their zero tail, and removes what an earlier value
  // left in the field.
  std::memset(p, 0, f.size());
  if (f.type == Type::Char || f.type == Type::Bytes) {
    std::string data;
    switch (v.kind()) {
      case Value::Kind::Zero: break;
      case Value::Kind::Text: case Value::Kind::Bytes: data = v.text(); break;
      case Value::Kind::Token:
        // Only bytes fields read 0x as hex: 0x41 is one byte there but four characters in a char
        // field. A bare 0x without digits is stored as the two characters.
        if (f.type == Type::Bytes && v.text().size() > 2 && v.text()[0] == '0' &&
            (v.text()[1] == 'x' || v.text()[1] == 'X'))
          data = hex_bytes(v.text(), f);
        else
          data = v.text();
        break;
      default:
        fail(std::string("a text is expected for ") + type_name(f.type) + "[" + std::to_string(f.count) +
             "] field '" + f.name + "'");
    }
    // A text of exactly the field's width is accepted and then has no terminating NUL, so readers
    // must go by the width.
    if (data.size() > f.count)
      fail("'" + data + "' is " + std::to_string(data.size()) + " bytes, longer than field '" + f.name +
           "' (" + type_name(f.type) + "[" + std::to_string(f.count) + "])");
    std::memcpy(p, data.data(), data.size());
    return;
  }
  if (v.kind() == Value::Kind::List) {
    if (v.items().size() > f.count)
      fail(std::to_string(v.items().size()) + " elements for field '" + f.name + "' of " +
           std::to_string(f.count));
    // Elements beyond the end of the list stay zero: [1 2] in a u32[4] field gives 1, 2, 0, 0. A
    // one-element list also suits a scalar field.
    for (size_t i = 0; i < v.items().size(); i++) encode_scalar(p + i * elem_size(f.type), f, v.items()[i], names);
    return;
  }
  if (f.count > 1 && v.kind() != Value::Kind::Zero)
    fail("field '" + f.name + "' is an array: give its elements as [a b c]");
  encode_scalar(p, f, v, names);
}

void Layout::encode(uint8_t* block, const std::vector<Value>& positional,
                    const std::vector<std::pair<std::string, Value>>& named, const TagNames* names) const {
  if (positional.size() > fields_.size())
    fail(std::to_string(positional.size()) + " values for " + std::to_string(fields_.size()) + " fields");
  std::memset(block, 0, size_);
  // Tracks the fields already given, so a name that repeats a positional value is refused just
  // like a name used twice.
  std::vector<bool> set(fields_.size(), false);
  for (size_t i = 0; i < positional.size(); i++) {
    encode_field(block, i, positional[i], names);
    set[i] = true;
  }
  for (auto& [name, v] : named) {
    size_t pos;
    if (!find(name, &pos)) fail("no field '" + name + "'");
    if (set[pos]) fail("field '" + name + "' given twice");
    encode_field(block, pos, v, names);
    set[pos] = true;
  }
}

// ---- tables ----

Table::Table(uint16_t id, std::string name) : id_(id), name_(std::move(name)) {
  // bytes() copies the name into a 10-byte slot without checking again; a longer name would run
  // into the data offset that follows it in the index entry.
  if (name_.size() > kNameSize)
    fail("table name '" + name_ + "' is longer than " + std::to_string(kNameSize) + " characters");
}

Table& Table::header(std::string_view decl, const TagNames* names) {
  if (raw_header_) fail("table '" + name_ + "': header fields after a raw header block");
  auto values = header_.declare(decl);
  // Grows the block with zeros and keeps its contents, so several header() calls add up. Values
  // are encoded after the resize because they need the room, and because it may move the block.
  header_block_.resize(header_.size(), 0);
  for (auto& [pos, v] : values) header_.encode_field(header_block_.data(), pos, v, names);
  return *this;
}

Table& Table::header_values(const std::vector<Value>& values) {
  // Starts over from zeros, so values given earlier with "=value" are lost, also for fields the
  // new list does not reach. No TagNames is passed on, so a tag(...) token is refused.
  header_block_.assign(header_.size(), 0);
  header_.encode(header_block_.data(), values);
  return *this;
}

Table& Table::fields(std::string_view decl) {
  // Rows are stored back to back at the current record size, so a later field would shift the
  // boundaries of those already stored. Before the first row, repeated calls append fields.
  if (count_) fail("table '" + name_ + "': fields declared after its first row");
  record_.declare(decl);
  return *this;
}

Table& Table::row_parsed(const std::vector<Value>& positional,
                         const std::vector<std::pair<std::string, Value>>& named, const TagNames* names) {
  if (count_ == 0xFFFFFFFFu) fail("table '" + name_ + "': too many rows");
  size_t at = records_.size();
  // The row is encoded in place at the end of the records. If encoding throws, the handler cuts
  // the records back, so they still agree with count_ and a caller may go on using the table.
  records_.resize(at + record_.size());
  try {
    record_.encode(records_.data() + at, positional, named, names);
  } catch (...) {
    records_.resize(at);
    throw;
  }
  count_++;
  return *this;
}

// Without TagNames a tag(...) token is refused; C++ callers can pass tagref() instead.
Table& Table::row(const std::vector<Value>& values) { return row_parsed(values, {}, nullptr); }

Table& Table::row_text(std::string_view text, const TagNames* names) {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
  for (auto& w : split_words(text)) {
    size_t eq = w.find('=');
    // A word counts as named only if the part before the equals sign is a field of this record.
    // Otherwise the whole word is a positional value, so a bare a=b can be stored as text when
    // there is no field a.
    if (eq != std::string::npos && eq > 0 && w[0] != '"' && is_ident(w.substr(0, eq)) &&
        record_.find(w.substr(0, eq))) {
      named.emplace_back(w.substr(0, eq), word_value(w.substr(eq + 1)));
      continue;
    }
    if (!named.empty()) fail("positional value '" + w + "' after named values");
    positional.push_back(word_value(w));
  }
  return row_parsed(positional, named, names);
}

Table& Table::raw_header(std::vector<uint8_t> bytes) {
  // A raw block has no field layout behind it, so offsets of declared fields would not describe
  // it. header() refuses the opposite order by means of raw_header_.
  if (!header_.fields().empty()) fail("table '" + name_ + "': raw header block after header fields");
  header_block_ = std::move(bytes);
  raw_header_ = true;
  return *this;
}

Table& Table::raw_row(std::vector<uint8_t> bytes) {
  if (bytes.size() != record_.size())
    fail("table '" + name_ + "': raw record of " + std::to_string(bytes.size()) + " bytes, records are " +
         std::to_string(record_.size()));
  if (count_ == 0xFFFFFFFFu) fail("table '" + name_ + "': too many rows");
  records_.insert(records_.end(), bytes.begin(), bytes.end());
  count_++;
  return *this;
}

// ---- the file ----

Table& CtFile::table(uint16_t id, std::string name) {
  // Adding at the end of a deque leaves references to its elements valid; a vector could move the
  // tables and leave callers with dangling references.
  tables_.emplace_back(id, std::move(name));
  return tables_.back();
}

uint32_t CtFile::data_offset(size_t i) const {
  // Data starts after the whole index, so adding a table moves every offset. In a wide file with
  // two tables it starts at 8 + 2 * 28 = 64; if table 0 has a 16-byte header and three 8-byte
  // records, table 1 starts at 104. An index equal to the table count gives the end of the file.
  uint64_t off = entry_offset(tables_.size());
  for (size_t k = 0; k < i && k < tables_.size(); k++)
    off += uint64_t(tables_[k].header_size()) + tables_[k].records().size();
  if (off > 0xFFFFFFFFull) fail("file larger than 4 GiB");
  return uint32_t(off);
}

std::vector<uint8_t> CtFile::bytes() const {
  const bool w = wide();
  if (!w && tables_.size() > 0xFFFF) fail("more than 65535 tables in a narrow file");
  if (tables_.size() > 0xFFFFFFFFull) fail("too many tables");
  // Header and index are sized at once and zeroed, which provides the NUL padding of short names.
  // The data is appended after the index is filled, as growing the vector may invalidate the entry
  // pointers.
  std::vector<uint8_t> out(entry_offset(tables_.size()), 0);
  put16(&out[0], magic_);
  put16(&out[2], version_);
  if (w) put32(&out[4], uint32_t(tables_.size()));
  else put16(&out[4], uint16_t(tables_.size()));
  for (size_t i = 0; i < tables_.size(); i++) {
    const Table& t = tables_[i];
    uint8_t* e = &out[entry_offset(i)];
    uint32_t off = data_offset(i);
    put16(e, t.id());
    std::memcpy(e + 2, t.name().data(), t.name().size());  // NUL-padded, 10 characters not terminated
    put32(e + 12, off);
    if (w) {
      put32(e + 16, t.header_size());
      put32(e + 20, t.record_size());
      put32(e + 24, t.record_count());
    } else {
      // A plain cast would drop the high bits: 70000 records would be written as 4464, and a
      // reader would miss the rest.
      auto narrow = [&](uint32_t v, const char* what) {
        if (v > 0xFFFF)
          fail("table '" + t.name() + "': " + what + " " + std::to_string(v) +
               " does not fit a version 0x200 file (at most 65535)");
        return uint16_t(v);
      };
      put16(e + 16, narrow(t.header_size(), "header size"));
      put16(e + 18, narrow(t.record_size(), "record size"));
      put16(e + 20, narrow(t.record_count(), "record count"));
    }
  }
  // The loop has checked where each table starts, but not where the last one ends.
  data_offset(tables_.size());  // throws when the file outgrows 32-bit offsets
  // The order here, header block then records in table order, must match the sum in data_offset,
  // or the index would point to the wrong places.
  for (const Table& t : tables_) {
    out.insert(out.end(), t.header_block().begin(), t.header_block().end());
    out.insert(out.end(), t.records().begin(), t.records().end());
  }
  // Cutting comes last, so the index still describes the complete file. A length beyond the end
  // changes nothing.
  if (truncate_ < out.size()) out.resize(truncate_);
  return out;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::error_code ec;
  // The error_code overloads keep filesystem exceptions from escaping, so failures reach the
  // caller as ctgen::Error.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) fail("cannot create the directory of " + path + ": " + ec.message());
  // Written beside the target and renamed, so a reader never sees half a file.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) fail("cannot write " + tmp + ": " + std::strerror(errno));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffered data, so a full disk may show up only now; the stream must be
    // tested after this and before the rename.
    f.close();
    if (!f) {
      fs::remove(tmp, ec);
      fail("cannot write " + path);
    }
  }
  // The temporary file is in the target's directory, so the rename stays within one file system
  // and replaces an existing target in one step on POSIX systems.
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    fail("cannot write " + path + ": " + ec.message());
  }
}

// The image is built completely before write_bytes runs, so a layout error is thrown before the
// disk is touched.
void CtFile::write(const std::string& path) const { write_bytes(path, bytes()); }

}  // namespace ctgen
