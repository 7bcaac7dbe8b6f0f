// ctgen: tags named by their data type (tag(LEVEL), tag(STATUS[3])), looked up in the data types
// of the Kvapp's kernel table, and where that table is found.
#include <strings.h>

#include <filesystem>

#include "ctgen.h"
#include "ctgen_internal.h"

namespace ctgen {

namespace {

// The kernel's table of data types and its records, as the kernel console reads them from
// kernel.ct: char[16] name, u16 kind, u16 count, u16 size, u16 perinst.
constexpr uint16_t kTypesTable = 4;
constexpr uint32_t kTypeRecord = 24, kTypeName = 16, kTypeCount = 18;

// An element number, decimal or 0x hex, up to 65535.
bool element_number(const std::string& s, uint32_t* v) {
  bool neg = false;
  uint64_t n = 0;
  if (s.empty() || s.find('(') != std::string::npos || !token_integer(s, &neg, &n) || neg || n > 0xFFFF) return false;
  *v = uint32_t(n);
  return true;
}

}  // namespace

bool tag_word(const std::string& w, std::string* inner) {
  // The shortest match is tag(), which gives an empty inner text; the size test also keeps
  // w.size() - 5 from wrapping.
  if (w.size() < 5 || w.compare(0, 4, "tag(") != 0 || w.back() != ')') return false;
  *inner = w.substr(4, w.size() - 5);
  return true;
}

// Stores the path without opening it. The file is read by the first ref() whose spec is well
// formed, so a text without tags works even where the kernel table can't be read.
TagNames TagNames::file(std::string path) {
  TagNames n;
  n.path_ = std::move(path);
  return n;
}

TagNames TagNames::none(std::string why) {
  TagNames n;
  n.why_ = std::move(why);
  return n;
}

// The members are set after the last check, so a failed load leaves them as they were and the next
// ref() tries again.
void TagNames::load() const {
  if (loaded_) return;
  if (path_.empty()) throw Error(why_.empty() ? "no kernel table to look tag names up in" : why_);
  // A non-null names makes parse_file skip its kernel search, and a tag inside the kernel table
  // fails with this reason instead of loading the same table again without end.
  const TagNames itself = none("the kernel table itself names no tags");
  CtFile kernel = parse_file(path_, &itself);
  std::vector<std::pair<std::string, uint16_t>> types;
  for (size_t t = 0; t < kernel.table_count(); t++) {
    const Table& table = kernel.at(t);
    if (table.id() != kTypesTable) continue;
    if (table.record_size() != kTypeRecord)
      throw Error(path_ + ": table " + table.name() + " (id 4) has records of " + std::to_string(table.record_size()) +
                  " bytes, the kernel reads data types of " + std::to_string(kTypeRecord));
    for (uint32_t i = 0; i < table.record_count(); i++) {
      const uint8_t* r = table.records().data() + size_t(i) * kTypeRecord;
      size_t len = 0;
      while (len < kTypeName && r[len]) len++;
      std::string name(reinterpret_cast<const char*>(r), len);
      uint16_t count = uint16_t(r[kTypeCount] | r[kTypeCount + 1] << 8);
      // Compared without case because ref() looks names up that way: with both Status and STATUS
      // let in, the second could not be reached.
      for (size_t j = 0; j < types.size(); j++)
        if (strcasecmp(types[j].first.c_str(), name.c_str()) == 0)
          throw Error(path_ + ": TYPES row " + std::to_string(i + 1) + ": data type " + name +
                      " is named twice (first in row " + std::to_string(j + 1) + ")");
      types.emplace_back(std::move(name), count);
    }
  }
  types_ = std::move(types);
  loaded_ = true;
}

// Turns STATUS[3] into tagref(5, 3) when STATUS is the fifth row of the table: types count from 1,
// elements from 0. Without brackets the element is 0.
uint32_t TagNames::ref(std::string_view spec) const {
  std::string s = trim(spec), name = s;
  uint32_t element = 0;
  size_t br = s.find('[');
  // For STATUS[3], br is 6 and the inner length is 9 - 6 - 2 = 1. A lone [ fails the s.back() test
  // first, so that length can't wrap.
  if (br != std::string::npos) {
    if (s.back() != ']' || !element_number(trim(std::string_view(s).substr(br + 1, s.size() - br - 2)), &element))
      throw Error("bad element in tag(" + s + "): tag(NAME) or tag(NAME[element]), the element 0 to 65535");
    name = trim(std::string_view(s).substr(0, br));
  }
  if (name.empty() || name.size() > kTypeName || name.find_first_of(" \t[](),") != std::string::npos)
    throw Error("bad name in tag(" + s + "): a data type of the kernel table, at most 16 characters");
  load();
  for (size_t t = 0; t < types_.size(); t++) {
    if (strcasecmp(types_[t].first.c_str(), name.c_str()) != 0) continue;
    uint16_t count = types_[t].second;
    // A count of 0 refuses even the default element 0.
    if (element >= count)
      throw Error("tag(" + s + "): element " + std::to_string(element) + " of " + types_[t].first +
                  " is out of range: it has " + std::to_string(count) + " element" + (count == 1 ? "" : "s") +
                  (count ? " (0 to " + std::to_string(count - 1) + ")" : "") + " in " + path_);
    if (t + 1 > 0xFFFF) throw Error("tag(" + s + "): data type number " + std::to_string(t + 1) + " above 65535");
    return tagref(uint16_t(t + 1), uint16_t(element));
  }
  throw Error("tag(" + s + "): no data type " + name + " in " + path_);
}

std::string find_kernel(const std::string& input) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The directories above are those of the file system (a link followed), not of the text.
  fs::path dir = fs::canonical(fs::absolute(fs::path(input), ec).parent_path(), ec);
  if (ec) return "";
  if (fs::is_regular_file(dir / "kernel.txt", ec)) return (dir / "kernel.txt").string();
  // For /k/src/a/b.txt the order is /k/src/a/kernel.txt, then ct/kernel.txt under /k/src, /k and
  // /. At the root has_relative_path() is false, which ends the climb early for shallow paths.
  for (int i = 0; i < 3 && dir.has_relative_path(); i++) {
    dir = dir.parent_path();
    if (fs::is_regular_file(dir / "ct" / "kernel.txt", ec)) return (dir / "ct" / "kernel.txt").string();
  }
  return "";
}

}  // namespace ctgen
