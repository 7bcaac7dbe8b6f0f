// kvui_res.cpp: loading and looking up the numbered string tables of kvui_res.h.
#include "kvui_res.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "kvbdefs.h"
#include "kvmsg.h"
#include "kvstart.h"
#include "kvui_res_internal.h"

// Nothing is inserted after loading, and a map's nodes stay put, so the pointers that
// kvui_res_string gives out hold until the table is freed.
struct KVUI_RES {
  std::string lang;
  std::map<int, std::string> strings;
};

namespace {

// One record serves the string tables and, through kvui_res_set_error, the other resource readers.
// A successful call does not clear it, so it means something only after a failure.
KVUI_RES_ERROR g_error;

void set_error(int code, const std::string& detail) {
  g_error.code = code;
  std::snprintf(g_error.detail, sizeof g_error.detail, "%s", detail.c_str());
}

// With no slash or dot allowed, a name stays a single path component below res/<lang>/.
bool plain_word(const char* s) {
  size_t n = std::strlen(s);
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One line: blank, a comment, or NUMBER "TEXT". False when it is none of them.
bool parse_line(const std::string& line, std::map<int, std::string>& out) {
  size_t i = 0;
  // '\r' counts as a blank because load_file splits at '\n' alone: in a file with CRLF line ends
  // it stays at the end of the line.
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
  };
  blanks();
  if (i == line.size() || line[i] == '#') return true;
  long id = 0;
  size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    id = id * 10 + (line[i++] - '0');
    // Five digits are the most taken, so id cannot overflow before the range test: "65536" is
    // refused below, "000104" already here for its sixth digit.
    if (++digits > 5) return false;
  }
  if (digits == 0 || id > 65535) return false;
  blanks();
  std::string text;
  if (!kvui_res_quoted(line, i, text)) return false;
  blanks();
  if (i != line.size() && line[i] != '#') return false;
  // A number given twice keeps its later text.
  out[static_cast<int>(id)] = text;
  return true;
}

}  // namespace

// On false, i and text may hold the part read so far, so neither is to be used.
bool kvui_res_quoted(const std::string& line, size_t& i, std::string& text) {
  if (i == line.size() || line[i] != '"') return false;
  i++;
  text.clear();
  for (;;) {
    if (i == line.size()) return false;  // no closing quote
    char c = line[i++];
    if (c == '"') break;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (i == line.size()) return false;
    switch (line[i++]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      default: return false;
    }
  }
  return true;
}

namespace {

// 0 loaded, 1 no such file, -1 a fault (error set).
int load_file(const std::string& path, KVUI_RES& res) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return 1;
  std::string line;
  int lineno = 0;
  int c;
  bool ok = true;
  for (;;) {
    c = std::fgetc(fp);
    // The end of the file closes a line just as '\n' does, so a last line without a newline is
    // still parsed.
    if (c == EOF || c == '\n') {
      lineno++;
      if (!line.empty() && !parse_line(line, res.strings)) {
        ok = false;
        break;
      }
      line.clear();
      if (c == EOF) break;
    } else {
      if (c == '\0' || line.size() > 8192) {  // not a text table
        // The line being read is not counted yet, so lineno goes up before it is reported.
        lineno++;
        ok = false;
        break;
      }
      line += static_cast<char>(c);
    }
  }
  std::fclose(fp);
  if (!ok) {
    set_error(KVUI_RES_E_SYNTAX, path + ":" + std::to_string(lineno));
    return -1;
  }
  return 0;
}

// A resource file that cannot be found leaves the program without its texts: the person is told
// once per file, on standard error, where it was looked for and what KVHOME is.
void tell_missing(const std::string& file, const std::string& where) {
  static std::mutex lock;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> hold(lock);
  // The set outlives the call, so a second failure for the same file returns here without a
  // message.
  if (!told.insert(file).second) return;
  kv_start_say(where + "; KVHOME names the installation directory, which holds res/");
}

}  // namespace

int kvui_res_files(const char* name, const char* ext, std::string out[2]) {
  if (!name || !plain_word(name)) {
    set_error(KVUI_RES_E_ARG, name ? name : "");
    return -1;
  }
  char home[4096];
  if (!util_task_env("KVHOME", home, sizeof home) || !home[0]) {
    set_error(KVUI_RES_E_NOHOME, name);
    std::string file = name;
    for (char& ch : file) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    tell_missing(file + ext, "resource file res/<language>/" + file + ext + " not found: KVHOME is not set");
    return -1;
  }
  std::string file = name;
  for (char& ch : file)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const char* lang = lang_get();
  std::string want = lang && lang[0] ? lang : "en";
  for (char& ch : want)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  int n = 0;
  for (const std::string& l : {want, std::string("en")}) {
    // For "de" the files are those of de and en, n = 2; for "en" the second round stops here with
    // n = 1, so that the same file is not tried twice.
    if (n == 1 && l == want) break;
    out[n++] = std::string(home) + "/res/" + l + "/" + file + ext;
  }
  return n;
}

void kvui_res_set_error(int code, const char* detail) { set_error(code, detail ? detail : ""); }

KVUI_RES* kvui_res_load(const char* name) {
  std::string files[2];
  int n = kvui_res_files(name, ".txt", files);
  if (n < 0) return nullptr;
  KVUI_RES* res = new (std::nothrow) KVUI_RES;
  if (!res) {
    set_error(KVUI_RES_E_NOMEM, name);
    return nullptr;
  }
  for (int i = 0; i < n; i++) {
    // A result of 1 leaves res empty, so the English file starts from an empty table and the two
    // languages are not mixed.
    int r = load_file(files[i], *res);
    if (r == 0) {
      std::filesystem::path p(files[i]);
      // The language is read back from the path that worked: ".../res/en/x.txt" gives "en", so
      // kvui_res_lang shows when the fallback was taken.
      res->lang = p.parent_path().filename().string();
      return res;
    }
    if (r < 0) {  // a damaged table is reported, not passed over for English
      delete res;
      return nullptr;
    }
  }
  set_error(KVUI_RES_E_NOFILE, name);
  std::string where = "resource file " + files[0] + " not found";
  if (n > 1) where += " (nor " + files[1] + ")";
  tell_missing(files[0], where);
  delete res;
  return nullptr;
}

int kvui_res_free(KVUI_RES* res) {
  delete res;
  return 0;
}

const char* kvui_res_string(const KVUI_RES* res, int id) {
  if (!res) return nullptr;
  auto it = res->strings.find(id);
  return it == res->strings.end() ? nullptr : it->second.c_str();
}

int kvui_res_copy(const KVUI_RES* res, int id, char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  // Emptied before the lookup so that a missing string leaves an empty text rather than old
  // contents.
  buf[0] = '\0';
  const char* s = kvui_res_string(res, id);
  if (!s || kvb_copy(buf, size, s) != 0) return -1;
  return static_cast<int>(std::strlen(buf));
}

const char* kvui_res_lang(const KVUI_RES* res) { return res ? res->lang.c_str() : ""; }

const KVUI_RES_ERROR* kvui_res_last_error() { return &g_error; }
