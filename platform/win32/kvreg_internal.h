// kvreg_internal.h: what the read side and the write side of the registry stand-in share: the tree
// of a hive, the parser of hive files, the per-process cache of parsed hives and the open handles.
#pragma once

#include "kvreg.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace kvregi {

struct Value {
  std::string name; // as written in the file
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Node {
  std::string name;
  std::map<std::string, std::unique_ptr<Node>> keys; // by lower-case name
  std::map<std::string, Value> values; // by lower-case name; "" is the default value
};

// What identifies the contents of a hive file, so that a changed file is parsed again.
struct FileSig {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileSig &o) const
  {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
};

constexpr int HIVE_COUNT = 4;
constexpr size_t MAX_HIVE_FILE = 16u << 20;
extern const char *const HIVE_NAMES[];

std::string lower(const std::string &s);
bool parse_hive(const char *hive, const std::string &text, Node &root, std::string &error, size_t *line);
std::string hive_path(int h); // "" when $KVREGISTRY is unset or empty
std::shared_ptr<Node> defaults_of(int h); // a fresh tree of the hive's built-in defaults
bool read_file(const std::string &path, std::string &text, int &err);
int root_index(HKEY key); // 0..3 for a predefined root, else -1

// Guarded by reg_mutex(): the cache of parsed hives and the set of open handles.
std::mutex &reg_mutex();
LONG resolve_key(HKEY key, std::shared_ptr<const Node> &root, const Node *&node, const struct ::KVREG_KEY **open);
bool handle_is_open(HKEY key);
void install_tree(int h, const std::string &path, const FileSig &sig, std::shared_ptr<const Node> root);
// Drops the cached tree of a hive, so that the next use reads its file.
void forget_tree(int h);
// The cached tree of a hive when it was parsed from (or written as) the file with this signature.
std::shared_ptr<const Node> cached_tree(int h, const std::string &path, const FileSig &sig);

// Splits a '\'-separated key path; a trailing '\' is allowed. False on an empty component.
bool split_path(const char *subkey, std::vector<std::string> &names);
// The node below `from` named by lower-case names, or null.
const Node *find_node(const Node *from, const std::vector<std::string> &lower_names);

} // namespace kvregi

// An open key: the tree it was opened in (kept alive by the handle), its node, its rights, and where it
// lives (hive and lower-case path) so that a writer can find it again in a newer tree.
struct KVREG_KEY {
  std::shared_ptr<const kvregi::Node> root;
  const kvregi::Node *node;
  REGSAM rights;
  int hive;
  std::vector<std::string> path;
};

// The key rights an open grants for the rights asked, or (REGSAM)-1 for a right this layer does not know.
REGSAM kvreg_granted_rights(REGSAM rights);
