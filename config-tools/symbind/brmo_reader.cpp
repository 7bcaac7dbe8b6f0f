// brmo_reader.cpp: the BRMO reader (brmo_reader.h): construction, file search, the read of a
// symbol file and the driver address. Address arithmetic is in brmo_offset.cpp.
#include "brmo_reader.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "sym_files.h"

namespace {

enum { LINE_MAX_CHARS = 254, ADDRESS_MAX = 21, SYMBOL_MAX = 8, COMMENT_MAX = 32 };

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One line of the file with its number; `too_long` when it did not end within LINE_MAX_CHARS.
struct BRMO_LINE {
  int no = 0;
  std::string text;
  bool too_long = false;
};

// The non-blank lines of the file, leading white space dropped, at most LINE_MAX_CHARS kept.
std::vector<BRMO_LINE> read_lines(FILE* in) {
  std::vector<BRMO_LINE> lines;
  SymTextIn text(in);
  int no = 0, c = 0;
  while (c != EOF) {
    no++;
    BRMO_LINE l;
    l.no = no;
    while ((c = text.get()) != EOF && is_blank(c)) {
    }
    while (c != EOF && c != '\n') {
      if (l.text.size() < LINE_MAX_CHARS) l.text += char(c);
      else l.too_long = true;
      c = text.get();
    }
    // A NUL ends the line's text as the reader sees it.
    l.text.resize(std::strlen(l.text.c_str()));
    if (!l.text.empty() || l.too_long) lines.push_back(std::move(l));
  }
  return lines;
}

bool plus_line(const BRMO_LINE& l) { return !l.text.empty() && l.text[0] == '+'; }
bool view_line(const BRMO_LINE& l) { return plus_line(l) && !(l.text.size() > 1 && l.text[1] == '+'); }

// The fields of "Address = Symbol --Comment": 0, or the message that refuses the line.
struct BRMO_FIELDS {
  std::string address, symbol, comment;
};

int split_line(const std::string& line, BRMO_FIELDS* f) {
  const char* s = line.c_str();
  size_t n = 0;
  while (s[n] && !std::strchr(" \t=\\", s[n])) n++;
  if (n == 0) return 59;
  if (n > ADDRESS_MAX) return 64;
  f->address.assign(s, n);
  s += n;
  while (is_blank(*s)) s++;
  if (!*s) return 59;
  if (*s != '=') return 64;
  s++;
  while (is_blank(*s)) s++;
  if (!*s || *s == '-') return 59;
  n = 0;
  while (s[n] && s[n] != '-') n++;
  std::string symbol(s, n);
  s += n;
  // White space before the "--" belongs to neither field.
  while (!symbol.empty() && is_blank(symbol.back())) symbol.pop_back();
  if (symbol.size() > SYMBOL_MAX) return 65;
  size_t cut = symbol.find_first_of(" \t");
  f->symbol = symbol.substr(0, cut);
  if (!*s) return 0;
  if (s[1] != '-') return 59;
  s += 2;
  if (std::strlen(s) > COMMENT_MAX) return 66;
  f->comment = s;
  return 0;
}

// The view letter of a view line: 0 with `letter` set (0 for "+" alone), or the message.
int view_letter(const BRMO_LINE& l, char* letter) {
  *letter = 0;
  if (l.too_long) return 60;
  const char* s = l.text.c_str() + 1;
  while (is_blank(*s)) s++;
  if (!*s) return 0;
  char c = *s++;
  while (is_blank(*s)) s++;
  if (*s) return 61;
  if (!std::strchr("BDFHLM", c)) return 62;
  *letter = c;
  return 0;
}

bool plain_name(const char* s) {
  if (!s[0] || !std::strcmp(s, ".") || !std::strcmp(s, "..")) return false;
  return !std::strpbrk(s, "/\\");
}

}  // namespace

BrmoReader::BrmoReader(const char* dir, void* parent_window) : SymbolReader(dir, parent_window) {
  ok_word = 1;
  result_flags = 0;
  reader_id = "API_BRMO";
}

int BrmoReader::findFile(char* buf) {
  if (!buf || strnlen(buf, SYM_PATH_SIZE) >= SYM_PATH_SIZE || !plain_name(buf)) return 1;
  // Only the station name's extension is replaced, never a dot of the directory.
  for (const char* ext : {".SCZ", ".SCY"}) {
    std::string path = sym_case_path(sym_swap_ext(symbol_dir + "/" + buf, ext));
    if (!sym_file_exists(path)) continue;
    if (path.size() >= SYM_PATH_SIZE) return 1;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
  }
  return 1;
}

char* BrmoReader::driverAddress(const char* address, char* out, const char* type_name) {
  if (!address || !out) return out;
  if (!type_name || std::strcmp(type_name, "FLOAT") != 0) return SymbolReader::driverAddress(address, out, type_name);
  // "F" before the address, when that fits the record.
  size_t n = std::strlen(address);
  if (n + 1 < SYM_ADDR_SIZE) {
    std::memmove(out + 1, address, n + 1);
    out[0] = 'F';
  }
  return out;
}

int BrmoReader::read(const char* path, SYMBOL_REC* array) {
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
  const std::vector<BRMO_LINE> lines = read_lines(in);
  std::fclose(in);
  auto too_long = [&](const BRMO_LINE& l) {
    if (l.too_long) log_error(err, 63, l.text.c_str(), l.no);
    return l.too_long;
  };

  size_t i = 0;
  while (i < lines.size()) {
    if (plus_line(lines[i])) {
      if (i == 0) log_error(err, 58, lines[i].text.c_str(), lines[i].no);
      while (i < lines.size() && plus_line(lines[i])) {
        too_long(lines[i]);
        progress_step();
        i++;
      }
      continue;
    }
    ok_word = 1;
    const BRMO_LINE& cur = lines[i++];
    progress_step();
    if (too_long(cur)) continue;
    const char* l = cur.text.c_str();
    auto error = [&](int id) { log_error(err, id, l, cur.no); };
    auto warning = [&](int id) { log_warning(err, id, l, cur.no); };

    BRMO_FIELDS f;
    if (int rc = split_line(cur.text, &f)) {
      error(rc);
      continue;
    }
    // The record holds 18 characters; leading zeros must not make an address overrun it.
    if (f.address.size() >= SYM_ADDR_SIZE) {
      error(64);
      continue;
    }
    sym_upper_in_place(&f.address[0]);
    const std::string& sym = f.symbol;
    bool chars_ok = !sym.empty() && !(sym[0] >= '0' && sym[0] <= '9');
    for (char c : sym)
      if (!is_alnum(static_cast<unsigned char>(c)) && symbol_chars.find(c) == std::string::npos) chars_ok = false;
    if (!chars_ok) {
      error(69);
      continue;
    }
    if (!check_symbol_name(sym.c_str())) {
      warning(69);
      continue;
    }
    if (brmo_is_reserved(sym.c_str()) || brmo_looks_like_address(sym.c_str())) {
      error(69);
      continue;
    }
    int a = brmo_check_address(f.address.c_str());
    if (a) {
      warning(a == BRMO_ADDR_LIMITS ? 67 : 79);
      continue;
    }
    if (name_map.count(sym_upper(sym))) {
      error(78);
      continue;
    }
    if (address_map.count(f.address)) {
      error(77);
      continue;
    }
    if (!ok_word) continue;
    char view = 0;
    if (i < lines.size() && view_line(lines[i])) {
      const BRMO_LINE& v = lines[i++];
      progress_step();
      too_long(v);
      if (int rc = view_letter(v, &view)) {
        log_error(err, rc, v.text.c_str(), v.no);
        continue;
      }
    }
    int type = brmo_tag_type(f.address.c_str(), view);
    if (!type) {
      warning(79);
      continue;
    }
    if (symbol_count >= SYM_MAX_SYMBOLS) break;
    SYMBOL_REC& s = array[symbol_count];
    std::memset(&s, 0, sizeof s);
    std::snprintf(s.address, sizeof s.address, "%s", f.address.c_str());
    std::snprintf(s.name, sizeof s.name, "%s", sym.c_str());
    std::snprintf(s.comment, sizeof s.comment, "%s", f.comment.c_str());
    s.mark = 1;
    s.type = type;
    s.reader_flag = 0;
    register_symbol(sym.c_str(), f.address.c_str());
    symbol_count++;
  }
  std::fclose(err);
  error_file = nullptr;
  return symbol_count == 0 ? SYM_R_EMPTY : result_flags;
}
