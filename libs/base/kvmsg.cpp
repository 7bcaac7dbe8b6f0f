// Message files: finding a file along the installation directories, parsing its lines, and the
// process-wide tree of keys and texts. The console code pages and the text translation are in
// kvmsg_cp.cpp.
#include "kvmsg.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kvmsg_internal.h"
#include "kvpath.h"
#include "kvstart.h"

namespace {

MSG_NODE* g_root = nullptr;

// Nodes and texts are never freed while the task runs (callers keep text pointers), so they come
// from blocks that are only ever added to. A block's space follows its header.
struct alignas(std::max_align_t) Block {
  Block* next;
  size_t used, cap;
};
Block* g_blocks = nullptr;

void* arena_alloc(size_t n) {
  constexpr size_t align = alignof(std::max_align_t);
  n = (n + align - 1) & ~(align - 1);
  if (!g_blocks || g_blocks->cap - g_blocks->used < n) {
    size_t cap = n > 16384 ? n : 16384;
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + cap));
    if (!b) return nullptr;
    *b = Block{g_blocks, 0, cap};
    g_blocks = b;
  }
  void* p = reinterpret_cast<char*>(g_blocks + 1) + g_blocks->used;
  g_blocks->used += n;
  return p;
}

char* arena_strdup(const std::string& s) {
  auto* p = static_cast<char*>(arena_alloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Case-blind order of ASCII letters, bytes compared unsigned: the C library's order in the C locale.
int compare_blind(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(fold(*a)), y = static_cast<unsigned char>(fold(*b));
    if (x != y || !x) return int(x) - int(y);
  }
}

char kFixedError[] = "Error";

// Inserts or replaces a key. 1 for a new key, 0 for a new text, -1 when memory runs out.
int insert(const std::string& key, const std::string& text) {
  MSG_NODE** at = &g_root;
  while (*at) {
    int c = compare_blind(key.c_str(), (*at)->key);
    if (c == 0) {
      char* t = arena_strdup(text);
      (*at)->text = t ? t : kFixedError;
      return t ? 0 : -1;
    }
    at = c < 0 ? &(*at)->lt : &(*at)->gt;
  }
  auto* n = static_cast<MSG_NODE*>(arena_alloc(sizeof(MSG_NODE)));
  char* k = n ? arena_strdup(key) : nullptr;
  if (!k) return -1;
  char* t = arena_strdup(text);
  *n = MSG_NODE{nullptr, nullptr, k, t ? t : kFixedError};
  *at = n;
  return t ? 1 : -1;
}

// Reads one line of at most MSG_LINE_MAX characters into buf; the rest of a longer line is read
// and dropped, so that it never stands as a line of its own. A CR before the line end goes with it.
// False at the end of the file.
bool read_line(FILE* fp, char* buf) {
  int n = 0, c;
  bool any = false;
  while ((c = std::getc(fp)) != EOF && c != '\n') {
    any = true;
    if (n < MSG_LINE_MAX) buf[n++] = char(c);
  }
  if (c == EOF && !any) return false;
  if (n > 0 && buf[n - 1] == '\r') n--;
  buf[n] = '\0';
  return true;
}

std::string unescape(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (s[i] != '\\' || i + 1 == n) {
      out += s[i];
      continue;
    }
    char e = s[i + 1];
    const char* from = "\\abnrt";
    const char* to = "\\\a\b\n\r\t";
    if (const char* f = std::strchr(from, e); f && e) {
      out += to[f - from];
      i++;
    } else {
      out += '\\';  // kept, with the character after it
    }
  }
  return out;
}

// Parses one line into key and text; false for a comment, an empty line or a key without text.
bool parse_line(char* line, std::string& key, std::string& text) {
  if (line[0] == '*' || line[0] == '#') return false;
  for (char* p = line; *p; p++)
    if (*p == '\t') *p = ' ';
  const char* p = line;
  while (*p == ' ') p++;
  const char* k = p;
  while (*p && *p != ' ' && *p != '|') p++;
  if (p == k) return false;
  key.assign(k, size_t(p - k));
  while (*p == ' ' || *p == '|') p++;
  if (!*p) return false;
  if (*p == '"') {
    const char* s = p + 1;
    const char* e = std::strchr(s, '"');
    text = unescape(s, e ? size_t(e - s) : std::strlen(s));
  } else {
    size_t n = std::strlen(p);
    while (n > 0 && p[n - 1] == ' ') n--;
    text = unescape(p, n);
  }
  return true;
}

// Where a message file was looked for: the list of base directories and what it came from, and
// the relative name.
struct SEARCH {
  std::string list, source, rel;
};

// The native path of a message file, or "" when there is none or it is longer than the buffer the
// path must fit (a cut path could open another file).
std::string find_file(const char* name, SEARCH* where) {
  char dirs[4096];
  const char* list = util_task_env("KVPATH", dirs, sizeof dirs);
  where->source = "KVPATH";
  if (!list) {
    list = util_task_env("KVHOME", dirs, sizeof dirs);
    where->source = "KVHOME";
  }
  if (!list) {
    list = "..";
    where->source = "";
  }
  where->list = list;
  const char* lang = lang_get();
  std::string rel = std::string("msg/") + (lang && lang[0] ? lang : "EN") + "/" + name;
  if (!std::strchr(name, '.')) rel += ".txt";
  for (char& c : rel) c = fold(c);
  where->rel = rel;

  PATH_OBJ* p = path_search(list, rel.c_str());
  if (!p) {
    p = path_parse(nullptr, name);
    if (p && path_set_ext(p, "txt") != KVB_OK) {
      path_free(p);
      p = nullptr;
    }
  }
  if (!p) return {};
  char text[MSG_PATH_MAX + 1];
  std::string found = path_text(p, text, sizeof text) ? text : "";
  path_free(p);
  return found;
}

// A message file that is not there leaves every text of it to show as its key, in the tags and
// the logs where nobody at the terminal looks: the person is told once per file, on standard
// error, where it was looked for, and (once) what KVHOME is.
void tell_missing(const char* name, const SEARCH& where) {
  static std::mutex lock;
  static std::vector<std::string> told;
  std::lock_guard<std::mutex> hold(lock);
  for (const std::string& t : told)
    if (compare_blind(t.c_str(), name) == 0) return;
  told.push_back(name);
  std::string text = "message file " + where.rel + " not found ";
  if (where.source.empty())
    text += "(KVHOME is not set, nor KVPATH): ";
  else
    text += "below " + where.source + "=" + where.list + ": ";
  text += "its texts show as their keys";
  if (told.size() == 1) text += "; KVHOME names the installation directory, which holds msg/";
  kv_start_say(text);
}

}  // namespace

int msg_load(const char* name) {
  if (!name || !name[0]) return KVB_FAIL;
  SEARCH where;
  std::string path = find_file(name, &where);
  FILE* fp = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
  if (!fp) {
    tell_missing(name, where);
    return KVB_FAIL;
  }
  const uint8_t* table = msg_cp_translation();
  char line[MSG_LINE_MAX + 1];
  std::string key, text;
  int added = 0;
  while (read_line(fp, line)) {
    if (!parse_line(line, key, text)) continue;
    if (table)
      for (char& c : text) c = char(table[static_cast<unsigned char>(c)]);
    int r = insert(key, text);
    if (r < 0) {
      std::fclose(fp);
      return KVB_FAIL;
    }
    added += r;
  }
  std::fclose(fp);
  return added;
}

int msg_init(const char* name, int, int) {
  msg_cp_setup();
  g_root = nullptr;  // the earlier tree stays with whoever kept it
  int master = msg_load("master");
  int own = msg_load(name);
  if (own < 0) return KVB_FAIL;
  return (master > 0 ? master : 0) + own;
}

const char* msg_get(const char* key) {
  if (!key) return key;
  for (const MSG_NODE* n = g_root; n;) {
    int c = compare_blind(key, n->key);
    if (c == 0) return n->text;
    n = c < 0 ? n->lt : n->gt;
  }
  return key;
}

MSG_NODE* msg_get_tree() { return g_root; }

MSG_NODE* msg_set_tree(MSG_NODE* tree) {
  MSG_NODE* old = g_root;
  g_root = tree;
  return old;
}

const char* lang_get() {
  static char code[3];
  char dir[4096];
  if (!util_task_env("KVPATH", dir, sizeof dir) && !util_task_env("KVHOME", dir, sizeof dir)) return nullptr;
  PATH_OBJ* p = path_parse(nullptr, (std::string(dir) + "/install/kvlang.lst").c_str());
  if (!p) return nullptr;
  char path[PATH_DIR_SIZE + PATH_FILE_SIZE + PATH_NODE_SIZE + 8];
  bool ok = path_text(p, path, sizeof path) != nullptr;
  path_free(p);
  if (!ok) return nullptr;
  FILE* fp = std::fopen(path, "r");
  if (!fp) return nullptr;
  char line[MSG_LINE_MAX + 1];
  bool read = read_line(fp, line);
  std::fclose(fp);
  if (!read) return code;  // nothing to read: the code as it was
  // The code names a directory: two letters, nothing that could step elsewhere.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(line[0]) || !letter(line[1])) return nullptr;
  code[0] = line[0];
  code[1] = line[1];
  code[2] = '\0';
  return code;
}
