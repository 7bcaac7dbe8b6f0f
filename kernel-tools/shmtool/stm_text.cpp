// Shmtool's texts: the installation's message file "shmtool", looked up by key, and a checked
// formatter that puts arguments into a text taken from that file.
//
// The file is found as the base library's message files are: msg/<language>/shmtool.txt in the
// first directory of KVPATH (separated by ',' or ';') that has it, else in KVHOME; the language is
// the first two characters of install/kvlang.lst there, "en" without one. Lines are "KEY text",
// "KEY|text" or KEY "text"; '*' or '#' starts a comment; \n, \t and \\ are escapes.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "shmtool.h"

namespace {

std::map<std::string, std::string>& texts() {
  static auto* t = new std::map<std::string, std::string>;
  return *t;
}

std::string upper(const char* s) {
  std::string k;
  for (; *s; s++) k += char(std::toupper(static_cast<unsigned char>(*s)));
  return k;
}

std::string language(const std::string& dir) {
  std::string lang = "en";
  FILE* f = std::fopen((dir + "/install/kvlang.lst").c_str(), "r");
  if (!f) return lang;
  char line[64];
  if (std::fgets(line, sizeof line, f) && std::isalpha(static_cast<unsigned char>(line[0])) &&
      std::isalpha(static_cast<unsigned char>(line[1]))) {
    lang = {char(std::tolower(static_cast<unsigned char>(line[0]))), char(std::tolower(static_cast<unsigned char>(line[1])))};
  }
  std::fclose(f);
  return lang;
}

// One line of a message file into key and text; false for comments and empty lines.
bool parse_line(const char* p, std::string* key, std::string* text) {
  while (*p == ' ' || *p == '\t') p++;
  if (!*p || *p == '*' || *p == '#' || *p == '\n' || *p == '\r') return false;
  key->clear();
  while (*p && *p != ' ' && *p != '\t' && *p != '|' && *p != '"' && *p != '\n' && *p != '\r') *key += *p++;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '|') {
    p++;
    while (*p == ' ' || *p == '\t') p++;
  }
  bool quoted = *p == '"';
  if (quoted) p++;
  text->clear();
  for (; *p && *p != '\n' && *p != '\r' && !(quoted && *p == '"'); p++) {
    if (*p == '\\' && p[1]) {
      switch (p[1]) {
        case 'n': *text += '\n'; p++; continue;
        case 't': *text += '\t'; p++; continue;
        case 'r': *text += '\r'; p++; continue;
        case '\\': *text += '\\'; p++; continue;
      }
    }
    *text += *p;
  }
  if (!quoted)
    while (!text->empty() && (text->back() == ' ' || text->back() == '\t')) text->pop_back();
  return !key->empty();
}

}  // namespace

int stm_load_texts(const char* name) {
  std::string dirs;
  if (const char* v = std::getenv("KVPATH")) dirs = v;
  if (const char* h = std::getenv("KVHOME")) dirs += std::string(dirs.empty() ? "" : ";") + h;
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find_first_of(",;", at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty()) continue;
    std::string path = dir + "/msg/" + language(dir) + "/" + name + ".txt";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    int n = 0;
    char line[512];
    std::string key, text;
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strchr(line, '\n')) {  // the rest of an over-long line is dropped
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {}
      }
      if (parse_line(line, &key, &text)) {
        texts()[upper(key.c_str())] = text;
        n++;
      }
    }
    std::fclose(f);
    return n;
  }
  return -1;
}

const char* stm_text(const char* key) {
  auto it = texts().find(upper(key));
  return it == texts().end() ? key : it->second.c_str();
}

// Each conversion of the text takes the next argument in the form the argument has, so that
// a text with the wrong conversions shows the values without reading past them.
std::string stm_format(const char* text, std::initializer_list<STM_ARG> args) {
  std::string out;
  auto arg = args.begin();
  char buf[1100];
  for (const char* p = text; *p; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags += *p++;
    int width = 0, prec = -1;
    while (std::isdigit(static_cast<unsigned char>(*p))) width = width * 10 + (*p++ - '0');
    if (*p == '.') {
      prec = 0;
      for (p++; std::isdigit(static_cast<unsigned char>(*p));) prec = prec * 10 + (*p++ - '0');
    }
    while (*p && std::strchr("hlLqjzt", *p)) p++;
    char conv = *p;
    if (!conv || !std::strchr("diouxXcs", conv) || width > 512 || prec > 512) {  // not a conversion: copy it
      out.append(start, size_t((conv ? p + 1 : p) - start));
      if (!conv) break;
      continue;
    }
    if (arg == args.end()) continue;  // more conversions than arguments: they show nothing
    const STM_ARG& a = *arg++;
    std::string spec = "%" + flags + (width ? std::to_string(width) : "") + (prec >= 0 ? "." + std::to_string(prec) : "");
    std::string sflags;  // the flags a text conversion takes
    for (char f : flags)
      if (f == '-') sflags += f;
    std::string sspec = "%" + sflags + (width ? std::to_string(width) : "") + (prec >= 0 ? "." + std::to_string(prec) : "") + "s";
    if (conv == 's' || (a.is_text && conv != 'c')) {
      std::string v = a.is_text ? (a.text ? a.text : "") : std::to_string(a.num);
      std::snprintf(buf, sizeof buf, sspec.c_str(), v.c_str());
    } else if (conv == 'c') {
      int c = a.is_text ? (a.text && *a.text ? static_cast<unsigned char>(*a.text) : ' ') : int(a.num & 0xFF);
      std::snprintf(buf, sizeof buf, (spec + "c").c_str(), c);
    } else {
      std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), a.num);
    }
    out += buf;
  }
  return out;
}
