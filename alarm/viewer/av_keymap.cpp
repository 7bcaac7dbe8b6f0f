// Keyword maps (al_sort, al_sts): keywords with their values, read from key/<language>/<name>.key
// along KVPATH (KVHOME without it), and looked up by the beginning of a keyword in any case or by
// the value's digits.
//
// Line syntax: blanks and "|" first are skipped; an empty line or one starting with "*" is a
// comment; the keyword ends at a blank or "|"; after blanks and "|" the value word follows, with
// an optional "-" and the prefix 0b, 0d or 0n, 0o, 0x (a leading "0" alone: octal). A value that
// does not read leaves the line in the map without its keyword.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>

#include "alertpane.h"
#include "kvmsg.h"
#include "kvpath.h"

namespace {

int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

bool parse_value(const std::string& w, int32_t* value) {
  size_t p = 0;
  bool neg = false;
  if (p < w.size() && w[p] == '-') neg = true, p++;
  if (p >= w.size()) return false;
  int base = 10;
  if (w[p] == '0' && p + 1 < w.size()) {
    char c = char(std::tolower(static_cast<unsigned char>(w[p + 1])));
    if (c == 'b') base = 2, p += 2;
    else if (c == 'd' || c == 'n') base = 10, p += 2;
    else if (c == 'o') base = 8, p += 2;
    else if (c == 'x') base = 16, p += 2;
    else base = 8, p += 1;
    if (p >= w.size()) return false;
  }
  int64_t v = 0;
  for (; p < w.size(); p++) {
    int d = digit_of(w[p]);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = int32_t(v);
  return true;
}

}  // namespace

int keymap_parse_line(const char* line, std::string* keyword, int32_t* value, bool* good) {
  const char* p = line;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '|'; };
  while (*p && sep(*p)) p++;
  if (!*p || *p == '*' || *p == '\n' || *p == '\r') return 0;
  const char* k = p;
  while (*p && !sep(*p) && *p != '\n' && *p != '\r') p++;
  keyword->assign(k, size_t(p - k));
  while (*p && sep(*p)) p++;
  const char* v = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
  *value = 0;
  *good = parse_value(std::string(v, size_t(p - v)), value);
  if (!*good) *value = 0;
  return 1;
}

std::unique_ptr<AV_KEYMAP> keymap_new(int32_t default_value) {
  auto m = std::make_unique<AV_KEYMAP>();
  m->default_value = default_value;
  return m;
}

void keymap_free(std::unique_ptr<AV_KEYMAP>* map) { map->reset(); }

int keymap_load(AV_KEYMAP* map, const char* name) {
  if (!map || !name) return -1;
  const char* lang = lang_get();
  std::string rel = std::string("key/") + (lang && *lang ? lang : "en") + "/" + name + ".key";
  for (char& c : rel) c = char(std::tolower(static_cast<unsigned char>(c)));
  char list[1024];
  const char* dirs = util_getenv("KVPATH", list, sizeof list) ? list : util_getenv("KVHOME", list, sizeof list);
  if (!dirs) return -1;
  PATH_OBJ* p = path_search(dirs, rel.c_str());
  if (!p) return -1;
  char file[1024];
  const char* found = path_text(p, file, sizeof file);
  path_free(p);
  std::error_code ec;
  if (!found || !std::filesystem::is_regular_file(file, ec)) return -1;  // a directory reads as empty
  std::ifstream in(file);
  if (!in) return -1;
  std::vector<std::pair<int32_t, std::string>> entries;
  std::vector<bool> has;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 254) line.resize(254);
    std::string kw;
    int32_t value = 0;
    bool good = false;
    if (keymap_parse_line(line.c_str(), &kw, &value, &good) == 0) continue;
    entries.emplace_back(value, good ? kw : std::string());
    has.push_back(good);
  }
  // The new entries come before those loaded earlier.
  entries.insert(entries.end(), map->entries.begin(), map->entries.end());
  has.insert(has.end(), map->has_keyword.begin(), map->has_keyword.end());
  map->entries = std::move(entries);
  map->has_keyword = std::move(has);
  return int(map->entries.size());
}

int32_t keymap_lookup(const AV_KEYMAP* map, const char* text, bool* found) {
  if (found) *found = false;
  if (!map || !text) return map ? map->default_value : 0;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    long long v = 0;
    for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)) && v <= INT32_MAX; p++) v = v * 10 + (*p - '0');
    for (size_t i = 0; i < map->entries.size(); i++)
      if (map->has_keyword[i] && map->entries[i].first == v) {
        if (found) *found = true;
        return map->entries[i].first;
      }
    return map->default_value;
  }
  size_t n = std::strlen(text);
  for (size_t i = 0; i < map->entries.size(); i++)
    if (map->has_keyword[i] && strncasecmp(map->entries[i].second.c_str(), text, n) == 0) {
      if (found) *found = true;
      return map->entries[i].first;
    }
  return map->default_value;
}
