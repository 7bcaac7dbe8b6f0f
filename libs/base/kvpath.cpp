// Path objects: parsing, variable expansion, combining and formatting. The directory and file
// operations are in kvpath_dir.cpp, the case-blind lookup in kvpath_case.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "kvpath.h"
#include "kvpath_internal.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

void clear_fields(PATH_OBJ* p, bool close_search = true) {
  if (close_search) path_search_close(p);
  std::memset(p, 0, sizeof *p);
  p->is_dir = -1;
  p->magic = PATH_MAGIC;
}

bool store(char* field, size_t size, const std::string& s) { return kvb_copy(field, size, s.c_str()) == KVB_OK; }

// The parts of one parsed text; node and device only when the text names them.
struct Parts {
  bool has_node = false, has_device = false;
  std::string node, device, dir, file;
};

// Splits the directory at its last '/' into directory and file name.
void split_file(Parts& r) {
  size_t slash = r.dir.rfind('/');
  if (slash == std::string::npos) {
    r.file = r.dir;
    r.dir.clear();
  } else if (slash == 0) {
    r.file = r.dir.substr(1);
    r.dir = "/";
  } else {
    r.file = r.dir.substr(slash + 1);
    r.dir.resize(slash);
  }
}

// "name@node": the node follows the '@' of the file name, or of the directory without one.
void split_at_node(Parts& r, bool with_file) {
  std::string& s = (with_file && !r.file.empty()) ? r.file : r.dir;
  size_t at = s.find('@');
  if (at == std::string::npos) return;
  r.node = s.substr(at + 1);
  r.has_node = true;
  s.resize(at);
}

void parse_native(const std::string& t, Parts& r) {
  std::string rest;
  if (t.size() >= 2 && is_sep(t[0]) && is_sep(t[1])) {
    // \\SRV\share\dir: the node up to the next separator, the rest from it on.
    size_t i = 2;
    while (i < t.size() && !is_sep(t[i])) i++;
    r.node = t.substr(2, i - 2);
    r.has_node = true;
    rest = t.substr(i);
    if (rest.find(':') != std::string::npos) rest.erase(0, 1);
  } else if (size_t bang = t.rfind('!'); bang != std::string::npos) {
    r.node = t.substr(0, bang);
    for (char& c : r.node)
      if (c == '!') c = '.';
    r.has_node = true;
    rest = t.substr(bang + 1);
  } else if (size_t colon = t.find(':'); colon != std::string::npos) {
    r.device = t.substr(0, colon);
    r.has_device = true;
    rest = t.substr(colon + 1);
  } else {
    rest = t;
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  r.dir = rest;
}

// The bracketed form: node::device:[dir.sub]name, [.rel]name, <dir>name.
void parse_bracketed(const std::string& t, Parts& r) {
  std::string s = t;
  if (size_t dc = s.find("::"); dc != std::string::npos) {
    r.node = s.substr(0, dc);
    r.has_node = true;
    s = s.substr(dc + 2);
  }
  if (size_t colon = s.find(':'); colon != std::string::npos) {
    r.device = s.substr(0, colon);
    r.has_device = true;
    s = s.substr(colon + 1);
  }
  std::string out;
  int depth = 0;
  auto slash = [&] {
    if (out.empty() || out.back() != '/') out += '/';
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '[' || c == '<') {
      if (next == ']') {
        i++;  // "[]": the current directory
      } else if (next == '.') {
        i++;  // "[.sub": a relative directory
        depth++;
      } else {
        slash();  // "[dir": a rooted directory
        depth++;
      }
    } else if (c == '.') {
      if (depth > 0) slash();
      else out += '.';
    } else if (c == '/' || c == '\\') {
      slash();
    } else if (c == ']' || c == '>') {
      if (depth > 0) {
        depth--;
        slash();
      }
    } else {
      out += c;
    }
  }
  r.dir = out;
}

Parts parse_parts(const std::string& text, bool with_file) {
  Parts r;
  if (text.find('[') != std::string::npos) parse_bracketed(text, r);
  else parse_native(text, r);
  if (with_file) split_file(r);
  split_at_node(r, with_file);
  return r;
}

bool has_wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Stores the parts into the object; false when one does not fit (the object is then unchanged).
bool store_parts(PATH_OBJ* p, const Parts& r, bool with_file) {
  PATH_OBJ tmp = *p;
  tmp.search = nullptr;
  if (r.has_node && !store(tmp.node, sizeof tmp.node, r.node)) return false;
  if (r.has_device && !store(tmp.device, sizeof tmp.device, r.device)) return false;
  if (!store(tmp.dir, sizeof tmp.dir, r.dir)) return false;
  if (with_file) {
    if (!store(tmp.file, sizeof tmp.file, r.file)) return false;
    if (has_wild(r.file) && !store(tmp.pattern, sizeof tmp.pattern, r.file)) return false;
  } else {
    tmp.file[0] = '\0';
  }
  tmp.is_dir = -1;
  tmp.search = p->search;
  *p = tmp;
  return true;
}

// Strips trailing separators of a directory, keeping the root.
void trim_dir(std::string& d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
}

}  // namespace

// ---- shared with the other path files ----

bool path_expand(const char* text, std::string& out) {
  out.clear();
  if (!text) return false;
  if (!std::strchr(text, '{')) {
    out = text;
    return true;
  }
  for (const char* s = text; *s;) {
    if (*s != '{') {
      out += *s++;
      continue;
    }
    const char* end = std::strchr(s + 1, '}');
    std::string name = end ? std::string(s + 1, size_t(end - s - 1)) : std::string(s + 1);
    if (name.size() > 128) name.resize(128);
    static thread_local char value[4096];
    if (util_task_env(name.c_str(), value, sizeof value)) out += value;
    if (!end) break;  // an unterminated brace takes the rest of the text as the name
    s = end + 1;
  }
  return true;
}

bool path_valid(const PATH_OBJ* p) { return p && p->magic == PATH_MAGIC; }

std::string path_format(const PATH_OBJ* p, bool with_file) {
  std::string s;
  if (p->node[0]) s = std::string("//") + p->node;
  const char* d = p->dir;
  if (p->node[0] && d[0] && d[0] != '/') s += '/';
  for (; *d; d++) {
    if (*d == '/' && !s.empty() && s.back() == '/') continue;  // runs of '/' collapse
    s += *d;
  }
  if (with_file && p->file[0]) {
    if (!s.empty() && s.back() != '/') s += '/';
    s += p->file;
  }
  return s;
}

// ---- objects ----

uint32_t path_pack_time(int year, int month, int day, int hour, int minute, int second) {
  int y = year - 1980;
  if (y < 0) y = 0;    // before 1980: the earliest packed time
  if (y > 63) y = 63;  // after 2043: the latest year the field holds
  return (uint32_t(y) << 26) | (uint32_t(month & 0xF) << 22) | (uint32_t(day & 0x1F) << 17) |
         (uint32_t(hour & 0x1F) << 12) | (uint32_t(minute & 0x3F) << 6) | uint32_t(second & 0x3F);
}

PATH_OBJ* path_new() {
  PATH_OBJ* p = static_cast<PATH_OBJ*>(std::calloc(1, sizeof(PATH_OBJ)));
  if (!p) return nullptr;
  p->is_dir = -1;
  p->magic = PATH_MAGIC;
  return p;
}

void path_free(PATH_OBJ* p) {
  if (!p) return;
  path_search_close(p);
  p->magic = 0;
  std::free(p);
}

PATH_OBJ* path_parse(PATH_OBJ* p, const char* text) {
  if (p && !path_valid(p)) return nullptr;
  std::string t;
  if (!path_expand(text, t)) return nullptr;
  Parts r = parse_parts(t, true);
  PATH_OBJ fresh;
  clear_fields(&fresh, false);
  if (!store_parts(&fresh, r, true)) return nullptr;  // a given object stays as it was
  PATH_OBJ* o = p ? p : path_new();
  if (!o) return nullptr;
  path_search_close(o);
  *o = fresh;
  return o;
}

PATH_OBJ* path_cwd(PATH_OBJ* p) {
  if (p && !path_valid(p)) return nullptr;
  char buf[PATH_DIR_SIZE];
  if (!getcwd(buf, sizeof buf)) return nullptr;
  PATH_OBJ* o = p ? p : path_new();
  if (!o) return nullptr;
  clear_fields(o);
  kvb_copy(o->dir, sizeof o->dir, buf);
  return o;
}

PATH_OBJ* path_parse_dir(PATH_OBJ* p, const char* text) {
  if (p && !path_valid(p)) return nullptr;
  std::string t;
  if (!path_expand(text, t)) return nullptr;
  if (t == "." || t == "[]") return path_cwd(p);
  if (t == ".." || t == "[-]") {
    PATH_OBJ* o = path_cwd(p);
    if (o) path_add_dir(o, "..");
    return o;
  }
  Parts r = parse_parts(t, false);
  trim_dir(r.dir);
  PATH_OBJ* o = p ? p : path_new();
  if (!o) return nullptr;
  if (!store_parts(o, r, false)) {
    if (!p) path_free(o);
    return nullptr;
  }
  return o;
}

int path_add_dir(PATH_OBJ* p, const char* name) {
  if (!path_valid(p)) return KVB_FAIL;
  std::string n;
  if (!path_expand(name, n)) return KVB_FAIL;
  std::string d = p->dir;
  trim_dir(d);
  if (n == "." || n == "[]" || n.empty()) {
    p->is_dir = -1;
    return KVB_OK;
  }
  if (n == ".." || n == "[-]") {
    size_t slash = d.rfind('/');
    std::string last = slash == std::string::npos ? d : d.substr(slash + 1);
    if (d.empty() || last == "..") {
      d += d.empty() ? ".." : "/..";  // above a relative directory: one more step up
    } else if (slash == std::string::npos) {
      d.clear();  // "sub" and up is the current directory
    } else if (slash == 0) {
      d = "/";
    } else {
      d.resize(slash);
    }
  } else {
    for (char& c : n)
      if (c == '\\') c = '/';
    if (!d.empty() && d.back() != '/') d += '/';
    d += n;
  }
  if (!store(p->dir, sizeof p->dir, d)) return KVB_FAIL;
  p->is_dir = -1;
  return KVB_OK;
}

int path_join(PATH_OBJ* base, const PATH_OBJ* other) {
  if (!path_valid(base) || !path_valid(other)) return KVB_FAIL;
  PATH_OBJ t = *base;
  if (other->node[0]) std::memcpy(t.node, other->node, sizeof t.node);
  if (other->device[0]) std::memcpy(t.device, other->device, sizeof t.device);
  if (other->dir[0] == '/') {
    std::memcpy(t.dir, other->dir, sizeof t.dir);
  } else if (other->dir[0]) {
    // A relative directory goes below the base's, rooted or relative; it stands alone only when
    // the base has no directory.
    std::string d = base->dir;
    if (!d.empty() && d.back() != '/') d += '/';
    d += other->dir;
    if (!store(t.dir, sizeof t.dir, d)) return KVB_FAIL;
  }
  std::memcpy(t.file, other->file, sizeof t.file);
  std::memcpy(t.pattern, other->pattern, sizeof t.pattern);
  std::memcpy(t.ext, other->ext, sizeof t.ext);
  std::memcpy(t.ext_pattern, other->ext_pattern, sizeof t.ext_pattern);
  t.is_dir = -1;
  *base = t;
  return KVB_OK;
}

namespace {

int set_part(PATH_OBJ* p, char* field, size_t size, const char* text) {
  if (!path_valid(p)) return KVB_FAIL;
  std::string v;
  if (!path_expand(text, v)) return KVB_FAIL;
  if (v.size() >= size) return KVB_FAIL;
  kvb_copy(field, size, v.c_str());
  p->is_dir = -1;
  return KVB_OK;
}

// Replaces the text from the last '.' on by ".ext" (appends it without a '.'); an empty
// extension removes the old one with its dot.
bool replace_ext(char* field, size_t size, const std::string& ext) {
  if (!field[0]) return true;
  std::string s = field;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.resize(dot);
  if (!ext.empty()) s += "." + ext;
  return store(field, size, s);
}

}  // namespace

int path_set_file(PATH_OBJ* p, const char* name) { return p ? set_part(p, p->file, sizeof p->file, name) : KVB_FAIL; }
int path_set_pattern(PATH_OBJ* p, const char* pat) {
  return p ? set_part(p, p->pattern, sizeof p->pattern, pat) : KVB_FAIL;
}
int path_set_node(PATH_OBJ* p, const char* node) { return p ? set_part(p, p->node, sizeof p->node, node) : KVB_FAIL; }

int path_set_ext(PATH_OBJ* p, const char* ext) {
  if (!path_valid(p) || !ext) return KVB_FAIL;
  std::string e = ext[0] == '.' ? ext + 1 : ext;
  char file[PATH_FILE_SIZE], pattern[PATH_PATTERN_SIZE];
  std::memcpy(file, p->file, sizeof file);
  std::memcpy(pattern, p->pattern, sizeof pattern);
  if (!replace_ext(file, sizeof file, e) || !replace_ext(pattern, sizeof pattern, e)) return KVB_FAIL;
  std::memcpy(p->file, file, sizeof file);
  std::memcpy(p->pattern, pattern, sizeof pattern);
  p->is_dir = -1;
  return KVB_OK;
}

char* path_text(const PATH_OBJ* p, char* buf, size_t size) {
  if (buf && size) buf[0] = '\0';
  if (!path_valid(p)) return nullptr;
  std::string s = path_format(p, true);
  path_match_case(s.data());
  if (!buf) {
    size = std::strlen(p->node) + std::strlen(p->dir) + std::strlen(p->file) + 10;
    buf = static_cast<char*>(std::malloc(size));
    if (!buf) return nullptr;
  }
  if (s.size() >= size) {
    if (size) buf[0] = '\0';
    return nullptr;  // (an allocated buffer always holds the text)
  }
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

char* util_getenv(const char* name, char* buf, size_t size) {
  if (!name || !buf || size < 1) return nullptr;
  const char* v = std::getenv(name);
  if (!v || kvb_copy(buf, size, v) != KVB_OK) return nullptr;
  return buf;
}
