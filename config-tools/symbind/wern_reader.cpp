// wern_reader.cpp: the WERN reader (wern_reader.h): construction, file search, the read and its
// line-list form. The declaration form is read by wern_sections.cpp.
#include "wern_reader.h"

#include <cstdio>
#include <cstring>

#include "sym_files.h"

// The declaration-section read (wern_sections.cpp): true when the file starts with a section,
// which has then been read; false (nothing consumed that matters) for a line list.
bool wern_read_sections(WernReader* r, FILE* in, const std::string& scratch_path, FILE* err, bool* scratch_failed);

namespace {

// Capitals throughout, because is_keyword() converts the name before it looks it up.
const char* const k_keywords[] = {
    "ACTION", "END_ACTION", "ARRAY", "OF", "AT", "CASE", "ELSE", "END_CASE", "CONFIGURATION", "END_CONFIGURATION",
    "CONSTANT", "EN", "ENO", "EXIT", "FALSE", "F_EDGE", "FOR", "TO", "BY", "DO", "END_FOR", "FUNCTION",
    "END_FUNCTION", "FUNCTION_BLOCK", "END_FUNCTION_BLOCK", "IF", "THEN", "ELSIF", "ELSE", "END_IF",
    "INITIAL_STEP", "END_STEP", "PROGRAM", "END_PROGRAM", "R_EDGE", "READ_ONLY", "READ_WRITE", "REPEAT", "UNTIL",
    "END_REPEAT", "RESOURCE", "ON", "END_RESOURCE", "RETAIN", "RETURN", "STEP", "END_STEP", "STRUCT",
    "END_STRUCT", "TASK", "TRANSITION", "FROM", "END_TRANSITION", "TRUE", "TYPE", "END_TYPE", "VAR", "END_VAR",
    "VAR_INPUT", "VAR_OUTPUT", "VAR_IN_OUT", "VAR_EXTERNAL", "VAR_ACCESS", "VAR_GLOBAL", "WHILE", "DO",
    "END_WHILE", "WITH", "BOOL", "SINT", "INT", "DINT", "LINT", "USINT", "UINT", "UDINT", "ULINT", "REAL",
    "LREAL", "TIME", "DATE", "TIME_OF_DAY", "TOD", "DATE_AND_TIME", "DT", "STRING", "BYTE", "WORD", "DWORD",
    "LWORD", "ANY", "ANY_NUM", "ANY_REAL", "ANY_INT", "ANY_BIT", "ANY_DATE", "AND", "OR", "XOR", "MOD", "NOT",
    "ST", "ADD", "SUB", "MUL", "DIV", "GT", "GE", "EQ", "NE", "LE", "LT", "JMP", "CAL", "RET"};
// Counts the array's entries, repeats such as ELSE and DO included; it must be changed along with
// the list.
static_assert(sizeof k_keywords / sizeof k_keywords[0] == 115, "the reserved words");

// Letters besides ASCII letters and digits that a WERN name may hold (Latin-1).
const char k_name_letters[] =
    "_\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf2\xf3\xf4\xf5\xf6\xf9\xfa\xfb\xfc\xfd";

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_sep(char c) { return c == '\t' || c == ',' || c == ';' || c == '\n'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// NAME_FIELD is wider than the 22 characters a name may have, so names of 23 or 24 still reach
// check_wern_name() and get 110. With 25, the last character lands in sep2 and the line fails with
// 65.
enum { LINE_MAX_CHARS = 2000, NAME_FIELD = 24, TYPE_FIELD = 99, REST_FIELD = 2099, COMMENT_MAX = 80 };

// The fields of a line as "%c%c%24[^sep]%c%99[^sep]%c%2099[^\n]" reads them.
struct LIST_FIELDS {
  // How many of the seven fields were filled, in order; a field beyond the count still has its
  // default and must not be judged.
  int count = 0;
  char flag = 0, sep1 = 0, sep2 = 0, sep3 = 0;
  std::string name, type, rest;
};

// Stops at the first field that cannot be read. "4,Speed,INT,400001" gives count 7 with rest
// "400001"; without anything after the third separator the count is 6.
LIST_FIELDS split_line(const char* s) {
  LIST_FIELDS f;
  auto field = [&](std::string& out, size_t max) {
    size_t n = 0;
    while (s[n] && !is_sep(s[n]) && n < max) n++;
    // An empty field fails, as it does for a scanf character set, so "4,,INT" ends with count 2.
    if (n == 0) return false;
    out.assign(s, n);
    s += n;
    return true;
  };
  auto one = [&](char& out) {
    if (!*s) return false;
    out = *s++;
    return true;
  };
  if (!one(f.flag)) return f;
  f.count++;
  if (!one(f.sep1)) return f;
  f.count++;
  if (!field(f.name, NAME_FIELD)) return f;
  f.count++;
  if (!one(f.sep2)) return f;
  f.count++;
  if (!field(f.type, TYPE_FIELD)) return f;
  f.count++;
  if (!one(f.sep3)) return f;
  f.count++;
  size_t n = std::strlen(s);
  if (n == 0) return f;
  f.rest.assign(s, n > size_t(REST_FIELD) ? size_t(REST_FIELD) : n);
  f.count++;
  return f;
}

// The rest split at every separator (empty items kept).
std::vector<std::string> split_items(const std::string& rest) {
  // Starting with one item means that items[0] exists even for an empty rest. "400001,,Pump" gives
  // three items, the second empty.
  std::vector<std::string> items(1);
  for (char c : rest) {
    if (is_sep(c)) items.emplace_back();
    else items.back() += c;
  }
  return items;
}

}  // namespace

WernReader::WernReader(const char* dir, void* parent_window) : SymbolReader(dir, parent_window), name_letters(k_name_letters) {
  ok_word = 1;
  result_flags = 0;
  reader_id = "API_WERN";
  for (const char* k : k_keywords) keywords.insert(k);
}

// The lookup ignores case: "bool" is as reserved as "BOOL".
bool WernReader::is_keyword(const char* name) const { return keywords.count(sym_upper(name)) != 0; }

// Returns 0 for a usable name or else the message number; warning tells the caller whether to log
// it as a warning or as an error. The form is checked first, then the length, then reserved words
// and names already stored.
int WernReader::check_wern_name(const char* name, bool* warning) const {
  *warning = false;
  const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
  // The name must not be empty or start with a digit.
  bool ok = n[0] && !(n[0] >= '0' && n[0] <= '9');
  for (const unsigned char* p = n; ok && *p; p++) {
    if (!is_alnum(*p) && name_letters.find(char(*p)) == std::string::npos) ok = false;
    // Single underscores are allowed, two in a row are not: "A_B" passes, "A__B" gives 69.
    if (*p == '_' && p[1] == '_') ok = false;
  }
  if (!ok) return 69;
  *warning = true;
  if (!check_symbol_name(name)) return 69;
  if (std::strlen(name) > 22) return 110;
  *warning = false;
  if (is_keyword(name)) return 69;
  // The map is searched in capitals, so "pump" collides with a stored "PUMP".
  if (name_map.count(sym_upper(name))) return 78;
  return 0;
}

// Appends one record at symbol_count. False means that there is no array or that it is full, and
// nothing has changed then. Texts too long for their fields are cut by snprintf.
bool WernReader::store(const char* address, const char* name, const char* comment, int type, const char* drv_address) {
  if (!symbols || symbol_count >= SYM_MAX_SYMBOLS || symbol_count < 0) return false;
  SYMBOL_REC& s = symbols[symbol_count];
  std::memset(&s, 0, sizeof s);
  std::snprintf(s.address, sizeof s.address, "%s", address);
  std::snprintf(s.name, sizeof s.name, "%s", name);
  std::snprintf(s.comment, sizeof s.comment, "%s", comment ? comment : "");
  s.mark = 0;
  s.type = type;
  s.reader_flag = 0;
  // Registers the name as passed in, not the copy in the record, which may have been cut.
  register_symbol(name, drv_address);
  symbol_count++;
  return true;
}

// buf is both input and output and must hold SYM_PATH_SIZE characters. A bare name such as "ST1"
// becomes the path of ST1.txt in the symbol directory if that file exists; paths, "", "." and ".."
// and names without such a file go to the base class.
int WernReader::findFile(char* buf) {
  if (!buf || strnlen(buf, SYM_PATH_SIZE) >= SYM_PATH_SIZE) return 1;
  if (buf[0] && !std::strpbrk(buf, "/\\") && std::strcmp(buf, ".") && std::strcmp(buf, "..")) {
    std::string path = sym_case_path(symbol_dir + "/" + buf + ".txt");
    if (sym_file_exists(path)) {
      if (path.size() >= SYM_PATH_SIZE) return 1;
      std::memcpy(buf, path.c_str(), path.size() + 1);
      return 0;
    }
  }
  return SymbolReader::findFile(buf);
}

int WernReader::countLines(const char* path) {
  long n = path ? sym_count_reads(path) : -1;
  if (n < 0) return 1;
  if (n == 0) return 2;
  // The cap leaves room for the + 1: the largest result is 0x7FFFFFFF, the top of int32_t.
  line_counter = int32_t(n > 0x7FFFFFFE ? 0x7FFFFFFE : n) + 1;
  return 0;
}

// Tries the section form first and falls back to the line list. The array stays the caller's and
// must have room for SYM_MAX_SYMBOLS records, the one bound store() checks.
int WernReader::read(const char* path, SYMBOL_REC* array) {
  symbol_count = 0;
  result_flags = 0;
  symbols = array;
  if (!path || !array) return SYM_R_OPEN;
  std::string sym_path = sym_case_path(path);
  FILE* in = std::fopen(sym_path.c_str(), "rb");
  if (!in) return SYM_R_OPEN;
  FILE* err = open_error_file(sym_path);
  if (!err) {
    std::fclose(in);
    return SYM_R_OPEN;
  }
  error_file = err;
  ok_word = 1;
  bool scratch_failed = false;
  std::string scratch = sym_case_path(sym_swap_ext(sym_path, ".LOG2"));
  if (!wern_read_sections(this, in, scratch, err, &scratch_failed)) {
    if (!scratch_failed) {
      g_wern_notation = WERN_LINE_LIST;
      // The section attempt has already read from the file, so the list must start again from the
      // beginning.
      std::rewind(in);
      read_line_list(in, err);
    }
  }
  std::fclose(in);
  std::fclose(err);
  // The file is closed, so the member must not keep pointing to it.
  error_file = nullptr;
  if (scratch_failed) return SYM_R_OPEN;
  // An empty result hides the flags from the caller of read(); they remain in result_flags.
  return symbol_count == 0 ? SYM_R_EMPTY : result_flags;
}

void WernReader::read_line_list(FILE* in, FILE* err) {
  SymTextIn text(in);
  int line_no = 0;
  for (;;) {
    int c;
    // Skips indentation and blank lines alike, so line_no counts lines with content: after two
    // blank lines the first entry still has number 1.
    while ((c = text.get()) != EOF && is_space(c)) {
    }
    if (c == EOF) return;
    std::string line(1, char(c));
    while (line.size() < LINE_MAX_CHARS && (c = text.get()) != EOF && c != '\n') line += char(c);
    line_no++;
    // A NUL ends the line's text as the reader sees it.
    line.resize(std::strlen(line.c_str()));
    // False comes from a full array; a line with errors gives true and the reading goes on.
    if (!read_list_line(line, line_no, err)) return;
    // A last line without a line feed has been handled by now, so the end of the file is tested
    // after it.
    if (c == EOF) return;
  }
}

// Checks run from the line's structure to its meaning, and the first failure decides the message.
// Separators come before the field count, so a wrong character is reported as such and not as a
// short line.
bool WernReader::read_list_line(const std::string& line, int line_no, FILE* err) {
  progress_step();
  ok_word = 1;
  const char* l = line.c_str();
  LIST_FIELDS f = split_line(l);
  auto fail = [&](int id) {
    log_error(err, id, l, line_no);
    return true;
  };
  bool flag_ok = (f.flag >= '0' && f.flag <= '9') || f.flag == 'N' || f.flag == 'E';
  if (!flag_ok) return fail(104);
  if (f.count >= 2 && !is_sep(f.sep1)) return fail(105);
  if (f.count >= 4 && !is_sep(f.sep2)) return fail(65);
  if (f.count >= 6 && !is_sep(f.sep3)) return fail(108);
  if (f.count < 6) return fail(63);
  // The digits 5 to 9 passed the first flag test and are refused here, once the structure of the
  // line is known to be right.
  if (!std::strchr("01234NESCIO", f.flag)) return fail(107);

  bool warning = false;
  int name_rc = check_wern_name(f.name.c_str(), &warning);
  if (name_rc) {
    if (warning) log_warning(err, name_rc, l, line_no);
    else fail(name_rc);
    // The symbol is dropped in both cases; the warning differs just in how it is logged.
    return true;
  }
  int type = wern_type_code(f.type.c_str());
  if (!type) return fail(109);

  std::vector<std::string> items = split_items(f.rest);
  const std::string& address = items[0];
  // The third item is the comment; the second is not used.
  std::string comment = items.size() > 2 ? items[2] : std::string();
  if (address.empty()) return fail(104);
  // Gives an over-long address its own message, before wern_check_modbus() would call it a syntax
  // error.
  if (address.size() >= 9) return fail(64);
  int a = wern_check_modbus(address.c_str());
  if (a) return fail(a);
  const char* digit = address.c_str();
  while (*digit == '%') digit++;
  bool bit_kind = *digit == '0' || *digit == '1';
  // Kinds 0 and 1 go with BOOL and the others with number types: "100001" as INT gives 128, and so
  // does "400001" as BOOL.
  if (bit_kind != (type == SYM_DIGITAL)) return fail(128);
  if (*digit == '3' && type != SYM_ANALOG) return fail(79);
  char drv[SYM_ADDR_SIZE] = "";
  driverAddress(address.c_str(), drv, sym_type_text(type));
  // Compared as driver addresses, so "400005" and "4:00005" are found equal, both being "5
  // (HREG)". The repeat is logged and the record is stored all the same.
  if (address_map.count(sym_upper(drv))) log_error(err, 132, l, line_no);
  if (comment.size() > COMMENT_MAX) {
    // A comment of 81 characters loses its last one and gives a warning; the symbol is kept.
    comment.resize(COMMENT_MAX);
    log_warning(err, 118, l, line_no);
  }
  // A full array ends the read.
  return store(address.c_str(), f.name.c_str(), comment.c_str(), type, drv);
}
