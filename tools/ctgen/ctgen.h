// ctgen: writes configuration-table (CT) files, from a text description or from C++ calls.
//
// A CT file is a file header, an index of named tables, then per table a header block followed by
// fixed-size records. The configuration generator of a real installation lies outside Korvane;
// this library stands in for it in tests and examples:
//
//     ctgen::CtFile f(0x200);
//     f.table(1, "GLOBAL").fields("object:u32 tag:u32").row({10, ctgen::tagref(3, 5)}).row({11, 7});
//     f.write(dir + "/user/ct/global.ct");
//
// The same file from text (the format is described in tools/ctgen/README.md):
//
//     ctgen::parse("version 0x200\n table 1 GLOBAL\n fields object:u32 tag:u32\n"
//                  " row 10 ref(3,5)\n row 11 7\n end\n").write(path);
//
// In the text form a tag may also be named by its data type: tag(LEVEL), tag(STATUS[3]), numbered
// as the kernel numbers them from the Kvapp's kernel table (TagNames).
//
// Every misuse (an unknown type, a value out of range, a name too long, a table too large for the
// narrow layout) throws ctgen::Error with a readable message; nothing is ever cut silently.
// Deliberately broken files for tests: CtFile::magic, CtFile::truncate, any version number, and
// CtFile::bytes, whose result can be patched and written with write_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ctgen {

// Magic word and the version range that the run-time reader accepts.
constexpr uint16_t kMagic = 0x5443;  // the bytes "CT"
constexpr uint16_t kVersionNarrow = 0x200;
constexpr uint16_t kVersionWide = 0x300;

// Sizes of the two layouts: version 0x200 and below use the narrow one, any later version the wide one.
constexpr size_t kNarrowHeaderSize = 6, kNarrowEntrySize = 22;
constexpr size_t kWideHeaderSize = 8, kWideEntrySize = 28;
constexpr size_t kNameSize = 10;  // table name in an index entry, NUL-padded

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TagNames;

enum class Type { U8, U16, U32, I16, I32, F64, Char, Bytes };

// One field of a header block or record. For char and bytes, count is the width in bytes; for the
// numeric types it is the number of elements (1 for a scalar, n for "u16[n]").
struct Field {
  std::string name;
  Type type = Type::U8;
  uint32_t count = 1;
  uint32_t offset = 0;  // from the start of the block
  uint32_t size() const;
};

// The tag reference of element `index` of data type `type`: the type in the low half, the index high.
constexpr uint32_t tagref(uint16_t type, uint16_t index) { return (uint32_t(index) << 16) | type; }

// A value for one field. Numbers and texts convert implicitly; a braced list gives the elements of
// a numeric array ({1, 2, 3}); Value::bytes gives raw bytes for a bytes[n] field; Value::token is a
// word as the text format reads it ("0x1F", "ref(3,5)", a bare name), interpreted by the field type.
class Value {
 public:
  enum class Kind { Zero, Signed, Unsigned, Float, Text, Token, Bytes, List };

  Value() = default;
  Value(int v) : kind_(Kind::Signed), i_(v) {}
  Value(long v) : kind_(Kind::Signed), i_(v) {}
  Value(long long v) : kind_(Kind::Signed), i_(v) {}
  Value(unsigned v) : kind_(Kind::Unsigned), u_(v) {}
  Value(unsigned long v) : kind_(Kind::Unsigned), u_(v) {}
  Value(unsigned long long v) : kind_(Kind::Unsigned), u_(v) {}
  Value(double v) : kind_(Kind::Float), f_(v) {}
  Value(const char* s) : kind_(Kind::Text), s_(s) {}
  Value(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Value(std::initializer_list<Value> list) : kind_(Kind::List), list_(list) {}

  static Value bytes(std::vector<uint8_t> b);
  static Value token(std::string word);
  static Value list(std::vector<Value> items);

  Kind kind() const { return kind_; }
  int64_t as_signed() const { return i_; }
  uint64_t as_unsigned() const { return u_; }
  double as_float() const { return f_; }
  const std::string& text() const { return s_; }  // Text and Token; the bytes of Bytes
  const std::vector<Value>& items() const { return list_; }

 private:
  Kind kind_ = Kind::Zero;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Value> list_;
};

// Field declarations of one block: "name:type name:type=value ...".
class Layout {
 public:
  // Appends the declared fields; returns the values given with "=value", by field position.
  std::vector<std::pair<size_t, Value>> declare(std::string_view decl);
  void add(std::string name, Type type, uint32_t count);

  const std::vector<Field>& fields() const { return fields_; }
  uint32_t size() const { return size_; }
  const Field* find(std::string_view name, size_t* pos = nullptr) const;

  // Encodes values into a block of size() bytes: positional values first, then named ones;
  // fields without a value stay zero. A token tag(...) in a numeric field is looked up in names.
  void encode(uint8_t* block, const std::vector<Value>& positional,
              const std::vector<std::pair<std::string, Value>>& named = {},
              const TagNames* names = nullptr) const;
  void encode_field(uint8_t* block, size_t pos, const Value& v, const TagNames* names = nullptr) const;

 private:
  std::vector<Field> fields_;
  uint32_t size_ = 0;
};

class Table {
 public:
  Table(uint16_t id, std::string name);

  // Header block fields, with optional values: header("name:char[16]=USER count:u16=3").
  Table& header(std::string_view decl, const TagNames* names = nullptr);
  Table& header_values(const std::vector<Value>& values);
  // Record fields: fields("name:char[16] parent:char[16] rest:bytes[12]"). Not after the first row.
  Table& fields(std::string_view decl);
  // One record: positional values in field order; missing trailing fields are zero.
  Table& row(const std::vector<Value>& values);
  Table& row(std::initializer_list<Value> values) { return row(std::vector<Value>(values)); }
  // One record in the text form: "USER SHARED 1" or "number=1 name=\"USER\"".
  Table& row_text(std::string_view text, const TagNames* names = nullptr);
  // Raw blocks for odd tests: the header block or a record as given (a record must have the size).
  Table& raw_header(std::vector<uint8_t> bytes);
  Table& raw_row(std::vector<uint8_t> bytes);

  uint16_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const Layout& header_layout() const { return header_; }
  const Layout& record_layout() const { return record_; }
  const std::vector<uint8_t>& header_block() const { return header_block_; }
  const std::vector<uint8_t>& records() const { return records_; }  // all rows, back to back
  uint32_t header_size() const { return uint32_t(header_block_.size()); }
  uint32_t record_size() const { return record_.size(); }
  uint32_t record_count() const { return count_; }

 private:
  Table& row_parsed(const std::vector<Value>& positional,
                    const std::vector<std::pair<std::string, Value>>& named, const TagNames* names);

  uint16_t id_;
  std::string name_;
  Layout header_, record_;
  std::vector<uint8_t> header_block_;
  std::vector<uint8_t> records_;
  uint32_t count_ = 0;
  bool raw_header_ = false;
};

class CtFile {
 public:
  explicit CtFile(uint16_t version = kVersionWide) : version_(version) {}

  // Appends a table and returns it; references stay valid while tables are added.
  Table& table(uint16_t id, std::string name);
  Table& at(size_t i) { return tables_.at(i); }
  size_t table_count() const { return tables_.size(); }

  uint16_t version() const { return version_; }
  CtFile& version(uint16_t v) { version_ = v; return *this; }
  // Broken files: another magic word; only the first n bytes of the file.
  CtFile& magic(uint16_t m) { magic_ = m; return *this; }
  CtFile& truncate(size_t n) { truncate_ = n; return *this; }

  // Layout facts, for tests that patch the bytes.
  bool wide() const { return version_ > kVersionNarrow; }
  size_t header_size() const { return wide() ? kWideHeaderSize : kNarrowHeaderSize; }
  size_t entry_size() const { return wide() ? kWideEntrySize : kNarrowEntrySize; }
  size_t entry_offset(size_t i) const { return header_size() + i * entry_size(); }
  // File offset of table i's data (its header block; records follow it).
  uint32_t data_offset(size_t i) const;

  std::vector<uint8_t> bytes() const;
  // Writes the file, creating missing parent directories.
  void write(const std::string& path) const;

 private:
  uint16_t version_;
  uint16_t magic_ = kMagic;
  size_t truncate_ = SIZE_MAX;
  std::deque<Table> tables_;
};

// The data types of a Kvapp's kernel table (its TYPES table, id 4, in ctgen's text form), by which
// tag(NAME) and tag(NAME[element]) give tag references: types are numbered from 1 in table order
// and found without regard to case, as the kernel does. The table is read at the first name looked
// up, so that a description without names never needs it.
class TagNames {
 public:
  // The kernel table's text at path.
  static TagNames file(std::string path);
  // No kernel table: every name is refused with `why`.
  static TagNames none(std::string why);

  // "NAME" or "NAME[element]" (blanks allowed around the parts) -> the tag reference; throws
  // Error for a name the table lacks, an element not below the type's count, bad syntax, or a
  // kernel table that cannot be read.
  uint32_t ref(std::string_view spec) const;
  const std::string& path() const { return path_; }

 private:
  void load() const;

  std::string path_, why_;
  mutable bool loaded_ = false;
  mutable std::vector<std::pair<std::string, uint16_t>> types_;  // name and element count, by number - 1
};

// The kernel table of a description at `input` when none is given: kernel.txt in the input's
// directory, else ct/kernel.txt of the first of the three directories above it that has one (so
// <kvapp>/ct/*.txt and <kvapp>/<domain>/ct/*.txt find <kvapp>/ct/kernel.txt); "" when none.
std::string find_kernel(const std::string& input);

// Reads the text form; errors name the source and line ("global.txt:4: ..."). Names of tags
// (tag(...)) are looked up in `names`; without it they are refused.
CtFile parse(std::string_view text, std::string_view source = "<text>", const TagNames* names = nullptr);
// The same from a file; without `names`, the kernel table find_kernel gives (looked at only when a
// name is met).
CtFile parse_file(const std::string& path, const TagNames* names = nullptr);

// Writes raw bytes to a file, creating missing parent directories.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// "u16", "char[10]", "u32[4]" -> type and count; throws Error on anything else.
void parse_type(std::string_view text, Type* type, uint32_t* count);
const char* type_name(Type t);

}  // namespace ctgen
