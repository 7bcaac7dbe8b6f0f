// sym_reader.cpp: the base symbol reader (sym_reader.h): defaults of the operations, the base
// file search, error-file entries, naming rules and the duplicate maps.
#include "sym_reader.h"

#include <strings.h>

#include <cstring>

#include "kvmsg.h"
#include "kvui_res.h"
#include "sym_files.h"
#include "sym_ui.h"

namespace {

// Provides what the symbol readers share: finding a station's file, writing error entries,
// checking names and detecting duplicates. prepare_read clears the maps and opens the progress
// bar, a derived read then fills the maps through register_symbol and queries them with the
// duplicate checks, and finish_read ends both. The log functions collect their outcome in
// result_flags and ok_word, whether or not an error file is open.
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Extensions the base search never takes: its own error files and programs.
bool skipped_ext(const std::string& ext) {
  static const char* const k[] = {"LOG", "LOG2", "BIN", "EXE", "DLL", "COM", "SCY", "SCZ"};
  for (const char* s : k)
    if (ext == s) return true;
  return false;
}

// A station name is one file name: nothing that leads out of the symbol directory.
bool plain_name(const char* s) {
  if (!s[0] || !std::strcmp(s, ".") || !std::strcmp(s, "..")) return false;
  return !std::strpbrk(s, "/\\");
}

}  // namespace

const char* sym_type_text(int code) {
  static const char* const k[] = {"ALL", "DIGITAL", "ANALOG", "LONGANA", "FLOAT"};
  return code >= 0 && code <= 4 ? k[code] : nullptr;
}

const char* sym_res_string(int id) {
  // Loaded once for the program run; a failed load is tried again at the next call.
  static KVUI_RES* res = nullptr;
  if (!res) res = kvui_res_load("symbind");
  const char* s = res ? kvui_res_string(res, id) : nullptr;
  return s ? s : "";
}

SymbolReader::SymbolReader(const char* dir, void* parent_window) : symbol_dir(dir ? dir : ""), parent(parent_window) {}

SymbolReader::~SymbolReader() {
  // Takes down a progress bar that is still up when the reader is deleted; after a completed load
  // this changes nothing.
  finish_read();
  if (error_file) std::fclose(error_file);
}

int SymbolReader::read(const char*, SYMBOL_REC*) { return 0; }
int SymbolReader::countLines(const char*) { return 0; }
int SymbolReader::offsetAddress(char*, int16_t) { return 0; }

char* SymbolReader::driverAddress(const char* address, char* out, const char*) {
  // memmove allows address and out to be the same buffer. A text of 19 characters or more is not
  // copied, as it would not fit with its terminator.
  if (address && out && std::strlen(address) < SYM_ADDR_SIZE) std::memmove(out, address, std::strlen(address) + 1);
  return out;
}

int SymbolReader::splitDriverAddress(const char*, char*, char*) { return 0; }

int SymbolReader::findFile(char* buf) {
  if (!buf || strnlen(buf, SYM_PATH_SIZE) >= SYM_PATH_SIZE || !plain_name(buf)) return 1;
  const std::string station = buf;
  std::string best, last_base;
  for (const SYM_DIRENT& e : sym_list_dir(symbol_dir)) {
    // The pattern "<station>.*": the station's name alone or followed by a dot, in any case.
    if (e.name.size() < station.size() || strncasecmp(e.name.c_str(), station.c_str(), station.size()) != 0) continue;
    // A file named exactly like the station ends the search at once, ahead of any extension.
    if (e.name.size() == station.size()) {
      std::string path = symbol_dir + "/" + e.name;
      if (path.size() >= SYM_PATH_SIZE) return 1;
      std::memcpy(buf, path.c_str(), path.size() + 1);
      return 0;
    }
    // Keeps out longer names with the same start: for station ST1, ST10.SEQ has '0' here instead
    // of a dot.
    if (e.name[station.size()] != '.') continue;
    size_t dot = e.name.find('.');
    last_base = e.name.substr(0, dot);
    std::string ext = sym_upper(e.name.substr(dot + 1));
    if (e.is_dir || skipped_ext(ext)) continue;
    // The alphabetically first extension wins: of ST1.SEQ, ST1.LOG and ST1.ASC, LOG is skipped and
    // ASC beats SEQ.
    if (best.empty() || ext < best) best = ext;
  }
  if (best.empty()) return 1;
  // The extension was upper-cased for comparing, so the rebuilt path goes through sym_case_path to
  // get the spelling on disk.
  std::string path = sym_case_path(symbol_dir + "/" + last_base + "." + best);
  if (path.size() >= SYM_PATH_SIZE) return 1;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

void SymbolReader::log_entry(FILE* f, int id, const char* line, int line_no, int flag) {
  // The word "Line" once for the program run.
  static std::string line_word;
  if (line_word.empty()) line_word = sym_res_string(85);
  // Recorded before the test of f, so the read's result shows the problem even without an error
  // file.
  result_flags |= flag;
  ok_word = 0;
  if (!f) return;
  std::fprintf(f, "%s %d : %.60s\n : %s\n", line_word.empty() ? "Line" : line_word.c_str(), line_no,
               line ? line : "", sym_res_string(id));
}

FILE* SymbolReader::open_error_file(const std::string& sym_path) {
  std::string path = sym_case_path(sym_swap_ext(sym_path, ".LOG"));
  size_t slash = path.find_last_of('/');
  error_file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Mode "w" empties the error file of an earlier read. The name is kept even when opening fails
  // and null is returned.
  return std::fopen(path.c_str(), "w");
}

void SymbolReader::log_error(FILE* f, int id, const char* line, int line_no) { log_entry(f, id, line, line_no, SYM_F_ERROR); }

void SymbolReader::log_warning(FILE* f, int id, const char* line, int line_no) {
  log_entry(f, id, line, line_no, SYM_F_WARNING);
}

void SymbolReader::log_message(FILE* f, int id) {
  result_flags |= SYM_F_WARNING;
  ok_word = 0;
  if (f) std::fprintf(f, "%s\n", sym_res_string(id));
}

void SymbolReader::log_message(FILE* f, int id, const char* arg) {
  result_flags |= SYM_F_WARNING;
  ok_word = 0;
  const char* a = arg ? arg : "";
  if (f) std::fprintf(f, "%s\n", msg_format(sym_res_string(id), {a, a}).c_str());
}

int SymbolReader::check_symbol_name(const char* name) const {
  if (!name || !name[0]) return 0;
  unsigned char first = static_cast<unsigned char>(name[0]);
  // The loop below tests the first character again, so a special character must be in both
  // first_chars and inner_chars. With the defaults _A1 passes, while 1A, :A and A__B fail.
  if (!is_letter(first) && first_chars.find(char(first)) == std::string::npos) return 0;
  if (std::strstr(name, "__")) return 0;
  for (const char* p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_letter(c) || is_digit(c)) {
      if (c < 1 || c > 122) return 0;
    } else if (inner_chars.find(char(c)) == std::string::npos) {
      return 0;
    }
  }
  return 1;
}

int SymbolReader::check_duplicate_symbol(FILE* f, const char* name, const char* line, int line_no, int* code) {
  if (!name || !name_map.count(sym_upper(name))) return 0;
  // With code given, only the number is handed back: nothing is logged and result_flags stays as
  // it was, leaving the decision to the caller.
  if (code) *code = 78;
  else log_error(f, 78, line, line_no - 1);
  return 1;
}

int SymbolReader::check_duplicate_address(FILE* f, const char* drv_address, const char* line, int line_no, int* code) {
  if (!drv_address || !address_map.count(sym_upper(drv_address))) return 0;
  if (code) *code = 77;
  else log_error(f, 77, line, line_no - 1);
  return 1;
}

void SymbolReader::register_symbol(const char* name, const char* drv_address) {
  // emplace keeps the first entry of a key, so registering a name again does not change its stored
  // number. Keys are upper-cased as in the duplicate checks, which makes Pump and PUMP the same
  // symbol.
  if (name) name_map.emplace(sym_upper(name), symbol_count);
  if (drv_address) address_map.emplace(sym_upper(drv_address), symbol_count);
}

void SymbolReader::progress_step() {
  if (progress && sym_ui()->progress_step) sym_ui()->progress_step(parent);
}

void SymbolReader::prepare_read(const char* path) {
  long n = path ? sym_count_reads(path) : -1;
  // A failed count becomes 0 lines, and a count beyond 32 bits is cut to the largest int32_t.
  file_lines = n < 0 ? 0 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n));
  if (parent) {
    // The bar's range is a 16-bit number.
    if (sym_ui()->progress_create) sym_ui()->progress_create(parent, file_lines > 0xFFFF ? 0xFFFF : file_lines);
    progress = true;
  }
  // Entries left from an earlier load would make the same symbols look like duplicates.
  address_map.clear();
  name_map.clear();
}

void SymbolReader::finish_read() {
  // The progress flag makes repeated calls harmless: the bar is destroyed once, although both
  // sym_load and the destructor come through here.
  if (progress && sym_ui()->progress_destroy) sym_ui()->progress_destroy(parent);
  progress = false;
  address_map.clear();
  name_map.clear();
}
