// drv9_reader.cpp: the DRV9 reader (drv9_reader.h): file search, the read over the FEF analysis,
// validation of the entries, address arithmetic and driver addresses.
#include "drv9_reader.h"

#include <cstdio>
#include <cstring>

#include "analex.h"
#include "fef_analysis.h"
#include "sym_files.h"
#include "synlex.h"

namespace {

// Turns an exported variable file into checked symbol records and does arithmetic on PLC
// addresses. The table of object classes drives both: read() hands it to the FEF analysis as the
// admitted classes, and drv9_check_address looks up index limits and tag types in it. read()
// passes each analysed entry through validation and the duplicate checks before storing it,
// logging what it refuses to the error file. offsetAddress and driverAddress scan an address into
// a token record with AnaLex and write a new text from it.
struct DRV9_CLASS {
  int32_t cls;
  uint32_t max_index;
  int type;  // with a bit suffix the word classes are digital
};
// The admitted object classes in the order handed to the analysis.
const DRV9_CLASS k_classes[] = {
    {464, 3961, SYM_DIGITAL}, {575, 127, SYM_DIGITAL}, {444, 32759, SYM_ANALOG},
    {342, 32591, SYM_ANALOG}, {574, 127, SYM_ANALOG},  {442, 32758, SYM_LONGANA},
    {462, 32590, SYM_LONGANA}, {443, 32758, SYM_FLOAT}, {463, 32590, SYM_FLOAT},
};

// Null means the class is not admitted, which drv9_check_address reports as 1.
const DRV9_CLASS* find_class(int32_t cls) {
  for (const DRV9_CLASS& c : k_classes)
    if (c.cls == cls) return &c;
  return nullptr;
}

// The classes for which a bit suffix changes the type and lets an offset move by bits. They are
// the SYM_ANALOG rows of k_classes, so a change there has to be repeated here.
bool word_class(int32_t cls) { return cls == 342 || cls == 444 || cls == 574; }

enum { COMMENT_KEEP = 80, COMMENT_MAX = 81, NAME_MAX = 22 };

// Maps an analysis code to the message logged for the entry. Codes can share one (106 and 113 both
// give 68), and an unlisted code gives 63.
int entry_message(int code) {
  switch (code) {
    case 102: return 79;
    case 105: return 69;
    case 106: return 68;
    case 107: return 131;
    case 112: return 128;
    case 113: return 68;
    default: return 63;
  }
}

// True for a bare file name. Either kind of slash, "." and ".." are refused, so findFile joins
// only a name, not a path, to the symbol directory.
bool plain_name(const char* s) {
  if (!s[0] || !std::strcmp(s, ".") || !std::strcmp(s, "..")) return false;
  return !std::strpbrk(s, "/\\");
}

}  // namespace

int drv9_check_address(const char* address, int* type) {
  if (!address) return 1;
  AnaLex lx;
  UsAts rec;
  lx.init(address, &rec);
  if (lx.analyse_objet() != US_OBJECT) return 1;
  const DRV9_CLASS* c = find_class(token_objet(rec));
  if (!c) return 1;
  // A word with a bit suffix is digital whatever its table row says. The type is set before the
  // limit is checked, so it is also written when 2 is returned.
  if (type) *type = word_class(c->cls) && rec.bit_kind ? SYM_DIGITAL : c->type;
  // The limit itself is valid: for class 575, index 127 gives 0 and 128 gives 2.
  return rec.param(1).get_i() > c->max_index ? 2 : 0;
}

Drv9Reader::Drv9Reader(const char* dir, void* parent_window) : SymbolReader(dir, parent_window) {
  ok_word = 1;
  result_flags = 0;
  reader_id = "API_DRV9";
}

int Drv9Reader::findFile(char* buf) {
  // `buf` is both input and output and must be SYM_PATH_SIZE long; a text without a terminator
  // inside that size is refused.
  if (!buf || strnlen(buf, SYM_PATH_SIZE) >= SYM_PATH_SIZE) return 1;
  if (symbol_dir.empty() && !buf[0]) return 3;
  if (plain_name(buf)) {
    // ".SCY" is tried first, so it wins when both files exist.
    for (const char* ext : {".SCY", ".FEF"}) {
      std::string path = sym_case_path(symbol_dir + "/" + buf + ext);
      if (!sym_file_exists(path)) continue;
      if (path.size() >= SYM_PATH_SIZE) return 1;
      std::memcpy(buf, path.c_str(), path.size() + 1);
      return 0;
    }
  }
  // A path, or a bare name found with neither extension, is left to the base class.
  return SymbolReader::findFile(buf);
}

int Drv9Reader::countLines(const char* path) {
  long n = path ? sym_count_reads(path) : -1;
  // 1 means the file could not be counted, 2 that it is empty. A larger count is held at the
  // 32-bit maximum.
  if (n < 0) return 1;
  if (n == 0) return 2;
  own_line_count = int32_t(n > 0x7FFFFFFF ? 0x7FFFFFFF : n);
  return 0;
}

int Drv9Reader::read(const char* path, SYMBOL_REC* array) {
  symbol_count = 0;
  result_flags = 0;
  symbols = array;
  if (!path || !array) return SYM_R_OPEN;
  std::string sym_path = sym_case_path(path);
  // The error file is named after the file, whatever dots the directories hold.
  FILE* err = open_error_file(sym_path);
  if (!err) return SYM_R_OPEN;
  error_file = err;
  ok_word = 1;
  FEF_CONTEXT* ctx = fef_create(progress ? parent : nullptr);
  if (fef_open(ctx, sym_path.c_str()) == 0) {
    FEF_VAR_LIST list;
    FEF_CLASSES admitted;
    for (const DRV9_CLASS& c : k_classes) admitted.classes.push_back(uint32_t(c.cls));
    std::string keyword;
    int rc = fef_analyse(ctx, &list, &admitted, &keyword);
    if (rc == FEF_R_NO_DATA_UNIT) {
      log_message(err, 123);
    } else if (rc != 0) {
      log_message(err, 124, keyword.c_str());
    } else {
      for (const FEF_VAR& v : list.entries) {
        // `src` points into the list entry and stays valid for this pass of the loop. warn()
        // returns false so that a check can log and refuse in one statement.
        const char* src = v.source.c_str();
        auto warn = [&](int id) {
          log_warning(err, id, src, v.line_no);
          return false;
        };
        int type = 0;
        std::string comment = v.comment;
        auto valid = [&]() {
          if (!v.valid) return warn(entry_message(v.code));
          int a = drv9_check_address(v.address.c_str(), &type);
          if (a) return warn(a == 1 ? 79 : 67);
          if (v.symbol.empty()) return warn(104);
          if (v.symbol.size() > NAME_MAX) return warn(110);
          if (!check_symbol_name(v.symbol.c_str())) return warn(69);
          if (v.address.size() >= SYM_ADDR_SIZE) return warn(64);
          // A long comment does not refuse the entry. One of 90 characters is logged and cut to 81
          // here, then to 80 below; one of exactly 81 loses its last character without a message.
          if (comment.size() > COMMENT_MAX) {
            comment.resize(COMMENT_MAX);
            log_warning(err, 118, src, v.line_no);
          }
          return true;
        };
        if (!valid()) continue;
        // Runs only for valid entries and before register_symbol, so a refused entry is never
        // registered.
        if (check_duplicate_address(err, v.address.c_str(), src, v.line_no, nullptr)) continue;
        if (check_duplicate_symbol(err, v.symbol.c_str(), src, v.line_no, nullptr)) continue;
        if (comment.size() > COMMENT_KEEP) comment.resize(COMMENT_KEEP);
        // `array` must have room for SYM_MAX_SYMBOLS records; the loop stops once that many are
        // stored.
        if (symbol_count >= SYM_MAX_SYMBOLS) break;
        SYMBOL_REC& s = array[symbol_count];
        std::memset(&s, 0, sizeof s);
        // The checks above have already bounded the address, so it is stored whole.
        std::snprintf(s.address, sizeof s.address, "%s", v.address.c_str());
        std::snprintf(s.name, sizeof s.name, "%s", v.symbol.c_str());
        std::snprintf(s.comment, sizeof s.comment, "%s", comment.c_str());
        s.mark = 1;
        s.type = type;
        s.reader_flag = 1;
        register_symbol(v.symbol.c_str(), v.address.c_str());
        symbol_count++;
      }
    }
  }
  fef_release(ctx);
  std::fclose(err);
  error_file = nullptr;
  // No stored symbol gives SYM_R_EMPTY, also when the analysis could not open the file.
  return symbol_count == 0 ? SYM_R_EMPTY : result_flags;
}

int Drv9Reader::offsetAddress(char* address, int16_t offset) {
  if (!address || strnlen(address, SYM_ADDR_SIZE) >= SYM_ADDR_SIZE) return 1;
  AnaLex lx;
  UsAts rec;
  lx.init(address, &rec);
  if (lx.analyse_objet() != US_OBJECT) return 1;
  if (word_class(token_objet(rec)) && rec.bit_kind) {
    long bit = long(rec.bit.get_i()) + offset;
    // A bit address moves by bits: bit 14 of word 10 with offset 5 gives 19, so bit 3 of word 11.
    long index = long(rec.param(1).get_i());
    // One carry into the next word at most: a bit number of 16 or more is refused below.
    if (bit >= 16) {
      index++;
      bit -= 16;
    }
    // There is no borrow from the word before: bit 2 with offset -3 gives -1 and is refused. An
    // offset of 40 from bit 0 still leaves 24 after the carry and is refused too.
    if (bit < 0 || bit >= 16 || index > 0xFFFFFFL) return 1;
    rec.bit.set_i(uint32_t(bit));
    rec.param(1).set_i(uint32_t(index));
  } else {
    long index = long(rec.param(1).get_i()) + offset;
    if (index < 0 || index > 0xFFFFFFL) return 1;
    rec.param(1).set_i(uint32_t(index));
  }
  SynLex syn;
  syn.init(&rec);
  std::string text = syn.synthetise();
  // The new text is scanned again, which applies the index limit of its class. `address` is
  // overwritten only after that, so a failure leaves it unchanged.
  if (text.size() >= SYM_ADDR_SIZE || drv9_check_address(text.c_str(), nullptr) != 0) return 1;
  std::memcpy(address, text.c_str(), text.size() + 1);
  return 0;
}

char* Drv9Reader::driverAddress(const char* address, char* out, const char*) {
  if (!address || !out) return out;
  AnaLex lx;
  UsAts rec;
  lx.init(address, &rec);
  const char* colon = std::strchr(address, ':');
  if (lx.analyse_objet() == US_OBJECT && rec.bit_kind && colon) {
    char b[SYM_ADDR_SIZE];
    // The part before the colon is kept and the bit follows in hexadecimal: "%MW10:X3" becomes
    // "%MW10,3", and bit 12 would be written as C. A result that does not fit leaves `out` as it
    // was.
    int n = std::snprintf(b, sizeof b, "%.*s,%X", int(colon - address), address, unsigned(rec.bit.get_i()));
    if (n > 0 && n < SYM_ADDR_SIZE) std::memcpy(out, b, size_t(n) + 1);
    return out;
  }
  return SymbolReader::driverAddress(address, out, nullptr);
}
