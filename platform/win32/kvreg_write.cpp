// kvreg_write.cpp: the registry stand-in, write side and enumeration.
//
// A change runs under the hive's lock file ($KVREGISTRY/<HIVE>.reg.lock, flock): the hive file is read
// and parsed afresh, the change is made on that tree, and the whole hive is written to a temporary file
// that is flushed and renamed over the hive file. So two processes that write at the same time each see
// the other's changes and lose none, and a reader sees the old or the new file, never a part. The new
// tree becomes the process's cached hive, and the handle that wrote sees it.
//
// A batch (kvreg_batch_begin/end) makes many changes one write: every flushed replacement waits for
// the disk, and a registration of hundreds of keys and values took tens of seconds on a disk busy
// with other writers. The batch takes a hive's lock at its first change there and holds it to the
// end, so its tree stays the hive's latest; the process reads the changes at once, other processes
// see all of them when the batch ends.

#include "kvreg.h"
#include "kvreg_internal.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <memory>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvregi;

namespace {

constexpr size_t MAX_KEY_NAME = 255;
constexpr size_t MAX_VALUE_NAME = 16383;
constexpr size_t MAX_VALUE_DATA = 1u << 20;

std::mutex g_write_mutex; // one writer of this process at a time; flock orders the processes

// ---- writing a hive file ---------------------------------------------------------------------------

void put_quoted(std::string &out, const std::string &s)
{
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"')
      out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

bool is_plain_text(const std::vector<BYTE> &d)
{
  if (d.empty() || d.back() != 0)
    return false;
  for (size_t i = 0; i + 1 < d.size(); i++)
    if (d[i] < 0x20 || d[i] == 0x7f)
      return false;
  return true;
}

void put_value(std::string &out, const Value &v)
{
  std::string line;
  if (v.name.empty())
    line = "@";
  else
    put_quoted(line, v.name);
  line.push_back('=');
  if (v.type == REG_SZ && is_plain_text(v.data)) {
    put_quoted(line, std::string(v.data.begin(), v.data.end() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    unsigned x = unsigned(v.data[0]) | unsigned(v.data[1]) << 8 | unsigned(v.data[2]) << 16 | unsigned(v.data[3]) << 24;
    snprintf(buf, sizeof buf, "dword:%08x", x);
    line += buf;
  } else {
    char buf[24];
    if (v.type == REG_BINARY)
      line += "hex:";
    else {
      snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.type));
      line += buf;
    }
    for (size_t i = 0; i < v.data.size(); i++) {
      snprintf(buf, sizeof buf, "%02x", v.data[i]);
      line += buf;
      if (i + 1 < v.data.size()) {
        line.push_back(',');
        if (line.size() >= 74) { // wrap before 80 columns
          out += line;
          out += "\\\n";
          line = "  ";
        }
      }
    }
  }
  out += line;
  out.push_back('\n');
}

void put_key(std::string &out, const Node &n, const std::string &path)
{
  out += "\n[" + path + "]\n";
  auto def = n.values.find("");
  if (def != n.values.end())
    put_value(out, def->second);
  for (const auto &v : n.values)
    if (!v.first.empty())
      put_value(out, v.second);
  for (const auto &k : n.keys)
    put_key(out, *k.second, path + "\\" + k.second->name);
}

// Writes text to a temporary file beside path, flushes it and renames it over path.
LONG replace_file(const std::string &path, const std::string &text)
{
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  fchmod(fd, 0644);
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.data(), path.c_str()) == 0)
    return ERROR_SUCCESS;
  unlink(name.data());
  return ERROR_CANTWRITE;
}

bool sig_of(const std::string &path, FileSig &sig)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return false;
  sig.exists = true;
  sig.dev = st.st_dev;
  sig.ino = st.st_ino;
  sig.size = st.st_size;
  sig.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

// The lock file of a hive, held from open to close.
class HiveLock {
public:
  explicit HiveLock(const std::string &hive_file)
  {
    std::string p = hive_file + ".lock";
    fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      rc_ = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        rc_ = ERROR_CANTWRITE;
        return;
      }
    }
  }
  ~HiveLock()
  {
    if (fd_ >= 0)
      close(fd_); // releases the lock
  }
  LONG rc() const { return rc_; }

private:
  int fd_ = -1;
  LONG rc_ = ERROR_SUCCESS;
};

// The open batch of the process, guarded by g_write_mutex. Other threads' changes wait for its end,
// since they could not take a hive lock that it holds. Hive locks are taken in the order of the
// hives (a batch that first changes a hive takes those before it too), so that batches of several
// processes never wait for each other in a ring.
struct Batch {
  int depth = 0;
  std::thread::id owner;
  std::string files[HIVE_COUNT];
  std::unique_ptr<HiveLock> locks[HIVE_COUNT];
  std::shared_ptr<Node> trees[HIVE_COUNT]; // a hive with the batch's changes, to be written at the end
};
Batch g_batch;
std::condition_variable g_batch_ended;

// A child forked during a batch is not in it: its changes go the ordinary way, waiting for the
// parent's batch like any other process's, and the batch's unwritten tree is not its hive. (Closing
// the inherited lock files leaves the parent's locks held.)
void batch_leave_in_child()
{
  for (int h = 0; h < HIVE_COUNT; h++)
    if (g_batch.trees[h])
      forget_tree(h);
  g_batch = Batch();
}
[[maybe_unused]] const int g_batch_fork_handler = pthread_atfork(nullptr, nullptr, batch_leave_in_child);

bool batch_is_others()
{
  return g_batch.depth > 0 && g_batch.owner != std::this_thread::get_id();
}

// Takes the locks the batch needs before it changes hive h (in file `file`). Under g_write_mutex.
LONG batch_lock(int h, const std::string &file)
{
  for (int i = 0; i <= h; i++) {
    if (g_batch.locks[i])
      continue;
    std::string f = i == h ? file : hive_path(i);
    if (f.empty())
      continue;
    auto lock = std::make_unique<HiveLock>(f);
    if (lock->rc() != ERROR_SUCCESS) {
      if (i == h)
        return lock->rc();
      continue; // a hive the batch has not changed: taken when it is
    }
    g_batch.files[i] = f;
    g_batch.locks[i] = std::move(lock);
  }
  return ERROR_SUCCESS;
}

std::unique_ptr<Node> copy_tree(const Node &n)
{
  auto c = std::make_unique<Node>();
  c->name = n.name;
  c->values = n.values;
  for (const auto &k : n.keys)
    c->keys.emplace(k.first, copy_tree(*k.second));
  return c;
}

bool sig_of(const std::string &path, FileSig &sig);

// Reads the hive file afresh into a tree that can be changed; the defaults when it does not exist. A
// file this process parsed or wrote last, unchanged since, is copied from the cache instead.
LONG read_hive_for_change(int h, const std::string &path, std::shared_ptr<Node> &root)
{
  FileSig sig;
  if (sig_of(path, sig)) {
    std::shared_ptr<const Node> cached;
    {
      std::lock_guard<std::mutex> lock(reg_mutex());
      cached = cached_tree(h, path, sig);
    }
    if (cached) {
      root = std::shared_ptr<Node>(copy_tree(*cached));
      return ERROR_SUCCESS;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return ERROR_CANTREAD;
    root = defaults_of(h);
    return ERROR_SUCCESS;
  }
  if (S_ISDIR(st.st_mode))
    return ERROR_CANTREAD;
  std::string text;
  int err = 0;
  if (!read_file(path, text, err))
    return err == EFBIG ? ERROR_BADDB : ERROR_CANTREAD;
  root = std::make_shared<Node>();
  std::string error;
  size_t line = 0;
  if (!parse_hive(HIVE_NAMES[h], text, *root, error, &line)) {
    fprintf(stderr, "registry: %s line %zu: %s\n", path.c_str(), line, error.c_str());
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

// Where a handle lives and what it may do. Called with reg_mutex() held.
LONG handle_target(HKEY key, int &hive, std::vector<std::string> &path, REGSAM &rights)
{
  int h = root_index(key);
  if (h >= 0) {
    hive = h;
    path.clear();
    rights = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (!handle_is_open(key))
    return ERROR_INVALID_HANDLE;
  hive = key->hive;
  path = key->path;
  rights = key->rights;
  return ERROR_SUCCESS;
}

Node *find_mutable(Node *from, const std::vector<std::string> &lower_names)
{
  return const_cast<Node *>(find_node(from, lower_names));
}

// A change to one key: gets the hive's fresh tree and the key's node in it, returns a result code and
// sets `changed` when there is something to write.
using Change = std::function<LONG(Node &root, Node &node, bool &changed)>;

// Runs a change on the key of a handle under the hive lock and writes the hive when it changed.
LONG change_hive(HKEY key, REGSAM need_any, const Change &change)
{
  int h;
  std::vector<std::string> path;
  REGSAM rights;
  {
    std::lock_guard<std::mutex> lock(reg_mutex());
    LONG rc = handle_target(key, h, path, rights);
    if (rc != ERROR_SUCCESS)
      return rc;
  }
  if (!(rights & need_any))
    return ERROR_ACCESS_DENIED;
  std::string file = hive_path(h);
  if (file.empty())
    return ERROR_ACCESS_DENIED; // no registry directory to write into
  std::unique_lock<std::mutex> wlock(g_write_mutex);
  g_batch_ended.wait(wlock, [] { return !batch_is_others(); });
  // A batch of a registry directory that the environment no longer names leaves the new one's
  // changes to the ordinary way.
  bool batched = g_batch.depth > 0 && (g_batch.files[h].empty() || g_batch.files[h] == file);
  std::unique_ptr<HiveLock> own_lock;
  LONG rc;
  if (batched)
    rc = batch_lock(h, file);
  else {
    own_lock = std::make_unique<HiveLock>(file);
    rc = own_lock->rc();
  }
  if (rc != ERROR_SUCCESS)
    return rc;
  std::shared_ptr<Node> root;
  if (batched && g_batch.trees[h])
    root = std::shared_ptr<Node>(copy_tree(*g_batch.trees[h])); // open handles keep the tree they saw
  else if ((rc = read_hive_for_change(h, file, root)) != ERROR_SUCCESS)
    return rc;
  Node *node = find_mutable(root.get(), path);
  if (!node)
    return ERROR_KEY_DELETED;
  bool changed = false;
  rc = change(*root, *node, changed);
  if (rc != ERROR_SUCCESS || !changed)
    return rc;
  std::string text = "REGEDIT4\n";
  put_key(text, *root, HIVE_NAMES[h]);
  if (text.size() > MAX_HIVE_FILE)
    return ERROR_NOT_ENOUGH_MEMORY; // the hive would be refused when read again
  FileSig sig;
  if (batched) {
    // The file stays as it is to the batch's end: the process reads the batch's tree in its place.
    g_batch.trees[h] = root;
    sig_of(file, sig);
  } else {
    rc = replace_file(file, text);
    if (rc != ERROR_SUCCESS)
      return rc;
    if (!sig_of(file, sig))
      sig = FileSig();
  }
  std::lock_guard<std::mutex> lock(reg_mutex());
  if (batched || sig.exists)
    install_tree(h, file, sig, root);
  if (root_index(key) < 0 && handle_is_open(key)) {
    const Node *n = find_node(root.get(), key->path);
    if (n) {
      key->root = root;
      key->node = n;
    }
  }
  return ERROR_SUCCESS;
}

bool bad_key_name(const std::string &n)
{
  if (n.size() > MAX_KEY_NAME)
    return true;
  for (char c : n)
    if ((unsigned char)c < 0x20)
      return true;
  return false;
}

bool bad_value_name(const char *name)
{
  if (!name)
    return false;
  size_t len = strlen(name);
  if (len > MAX_VALUE_NAME)
    return true;
  return strchr(name, '\n') || strchr(name, '\r');
}

constexpr REGSAM WRITE_RIGHTS = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_DELETE_RIGHT;

// Reads through a handle's snapshot. Called with reg_mutex() held.
LONG read_node(HKEY key, REGSAM need, std::shared_ptr<const Node> &root, const Node *&node)
{
  const KVREG_KEY *open;
  LONG rc = resolve_key(key, root, node, &open);
  if (rc != ERROR_SUCCESS)
    return rc;
  if (open && !(open->rights & need))
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

LONG copy_name(const std::string &n, char *buf, DWORD *len)
{
  if (!buf || !len)
    return ERROR_INVALID_PARAMETER;
  if (*len < n.size() + 1) {
    *len = DWORD(n.size() + 1);
    return ERROR_MORE_DATA;
  }
  memcpy(buf, n.c_str(), n.size() + 1);
  *len = DWORD(n.size());
  return ERROR_SUCCESS;
}

const std::string &entry_name(const std::unique_ptr<Node> &key) { return key->name; }
const std::string &entry_name(const Value &value) { return value.name; }

// The enumeration calls: the index-th entry of one map of key's node, its name copied out, then
// rest(entry) for what else the call returns, all under the registry lock.
template <class Map, class Rest>
LONG enum_entry(HKEY key, REGSAM need, Map Node::*map, DWORD index, char *name, DWORD *name_len, Rest rest)
{
  std::lock_guard<std::mutex> lock(reg_mutex());
  std::shared_ptr<const Node> root;
  const Node *node;
  LONG rc = read_node(key, need, root, node);
  if (rc != ERROR_SUCCESS)
    return rc;
  const Map &entries = node->*map;
  if (index >= entries.size())
    return ERROR_NO_MORE_ITEMS;
  auto it = entries.begin();
  std::advance(it, index);
  rc = copy_name(entry_name(it->second), name, name_len);
  if (rc != ERROR_SUCCESS)
    return rc;
  return rest(it->second);
}

} // namespace

LONG RegCreateKeyEx(HKEY key, const char *subkey, DWORD reserved, char *, DWORD options, REGSAM rights, void *,
                    HKEY *result, DWORD *disposition)
{
  if (!result)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (reserved != 0 || options > REG_OPTION_VOLATILE)
    return ERROR_INVALID_PARAMETER;
  if (kvreg_granted_rights(rights) == REGSAM(-1))
    return ERROR_ACCESS_DENIED;
  std::vector<std::string> names;
  if (!split_path(subkey, names))
    return ERROR_BAD_PATHNAME;
  for (const std::string &n : names)
    if (bad_key_name(n))
      return ERROR_INVALID_PARAMETER;
  bool created = false;
  if (!names.empty()) {
    LONG rc = change_hive(key, KEY_CREATE_SUB_KEY, [&](Node &, Node &node, bool &changed) {
      Node *n = &node;
      for (const std::string &name : names) {
        auto &slot = n->keys[lower(name)];
        created = !slot;
        if (!slot) {
          slot = std::make_unique<Node>();
          slot->name = name;
          changed = true;
        }
        n = slot.get();
      }
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
      return rc;
  }
  LONG rc = RegOpenKeyEx(key, subkey, 0, rights, result);
  if (rc == ERROR_SUCCESS && disposition)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return rc;
}

LONG RegSetValueEx(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
  if (reserved != 0 || (!data && size) || size > MAX_VALUE_DATA || bad_value_name(name))
    return ERROR_INVALID_PARAMETER;
  Value v;
  v.name = name ? name : "";
  v.type = type;
  if (size)
    v.data.assign(data, data + size);
  return change_hive(key, KEY_SET_VALUE, [&](Node &, Node &node, bool &changed) {
    Value &slot = node.values[lower(v.name)];
    if (slot.name != v.name || slot.type != v.type || slot.data != v.data) {
      slot = v;
      changed = true;
    }
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValue(HKEY key, const char *name)
{
  return change_hive(key, KEY_SET_VALUE, [&](Node &, Node &node, bool &changed) {
    if (!node.values.erase(lower(name ? name : "")))
      return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

namespace {

// Deletes the key below `node` named by the path (the last name is removed from its parent); with
// `tree` false only a key without sub-keys.
LONG delete_below(Node &node, const std::vector<std::string> &names, bool tree, bool &changed)
{
  std::vector<std::string> parent_path;
  for (size_t i = 0; i + 1 < names.size(); i++)
    parent_path.push_back(lower(names[i]));
  Node *parent = find_mutable(&node, parent_path);
  if (!parent)
    return ERROR_FILE_NOT_FOUND;
  auto it = parent->keys.find(lower(names.back()));
  if (it == parent->keys.end())
    return ERROR_FILE_NOT_FOUND;
  if (!tree && !it->second->keys.empty())
    return ERROR_ACCESS_DENIED;
  parent->keys.erase(it);
  changed = true;
  return ERROR_SUCCESS;
}

// Deletes a key named relative to an open handle; "" or null names the handle's own key.
LONG delete_key(HKEY key, const char *subkey, bool tree)
{
  std::vector<std::string> names;
  if (!split_path(subkey, names))
    return ERROR_BAD_PATHNAME;
  if (!names.empty())
    return change_hive(key, WRITE_RIGHTS,
                       [&](Node &, Node &node, bool &changed) { return delete_below(node, names, tree, changed); });
  // The key itself: delete it from its parent.
  if (root_index(key) >= 0)
    return ERROR_ACCESS_DENIED;
  int h;
  std::vector<std::string> path;
  REGSAM rights;
  {
    std::lock_guard<std::mutex> lock(reg_mutex());
    LONG rc = handle_target(key, h, path, rights);
    if (rc != ERROR_SUCCESS)
      return rc;
  }
  if (!(rights & WRITE_RIGHTS))
    return ERROR_ACCESS_DENIED;
  HKEY hive_root = reinterpret_cast<HKEY>(uintptr_t(0x80000000u) + uintptr_t(h));
  return change_hive(hive_root, WRITE_RIGHTS,
                     [&](Node &, Node &root, bool &changed) { return delete_below(root, path, tree, changed); });
}

} // namespace

LONG RegDeleteKey(HKEY key, const char *subkey)
{
  if (!subkey)
    return ERROR_INVALID_PARAMETER;
  return delete_key(key, subkey, false);
}

LONG RegDeleteTree(HKEY key, const char *subkey)
{
  if (subkey && *subkey)
    return delete_key(key, subkey, true);
  return change_hive(key, WRITE_RIGHTS, [&](Node &, Node &node, bool &changed) {
    changed = !node.keys.empty() || !node.values.empty();
    node.keys.clear();
    node.values.clear();
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char *name, DWORD *name_len, DWORD *reserved, char *cls, DWORD *cls_len,
                  FILETIME *last_write)
{
  if (reserved || (cls && !cls_len))
    return ERROR_INVALID_PARAMETER;
  return enum_entry(key, KEY_ENUMERATE_SUB_KEYS, &Node::keys, index, name, name_len, [&](const auto &) -> LONG {
    if (cls) {
      if (*cls_len < 1)
        return ERROR_MORE_DATA;
      cls[0] = 0;
    }
    if (cls_len)
      *cls_len = 0;
    if (last_write)
      *last_write = FILETIME{0, 0}; // the layer keeps no times
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValue(HKEY key, DWORD index, char *name, DWORD *name_len, DWORD *reserved, DWORD *type, BYTE *data,
                  DWORD *data_len)
{
  if (reserved || (data && !data_len))
    return ERROR_INVALID_PARAMETER;
  // The map holds the default value ("") first, then the names in order.
  return enum_entry(key, KEY_QUERY_VALUE, &Node::values, index, name, name_len, [&](const Value &v) -> LONG {
    if (type)
      *type = v.type;
    DWORD need = DWORD(v.data.size());
    if (data) {
      if (*data_len < need) {
        *data_len = need;
        return ERROR_MORE_DATA;
      }
      if (need)
        memcpy(data, v.data.data(), need);
    }
    if (data_len)
      *data_len = need;
    return ERROR_SUCCESS;
  });
}

void kvreg_batch_begin()
{
  std::unique_lock<std::mutex> wlock(g_write_mutex);
  g_batch_ended.wait(wlock, [] { return !batch_is_others(); });
  if (g_batch.depth++ == 0)
    g_batch.owner = std::this_thread::get_id();
}

LONG kvreg_batch_end()
{
  std::unique_lock<std::mutex> wlock(g_write_mutex);
  if (g_batch.depth == 0 || batch_is_others())
    return ERROR_INVALID_PARAMETER;
  if (--g_batch.depth > 0)
    return ERROR_SUCCESS;
  LONG result = ERROR_SUCCESS;
  for (int h = 0; h < HIVE_COUNT; h++) {
    if (!g_batch.trees[h])
      continue;
    std::string text = "REGEDIT4\n";
    put_key(text, *g_batch.trees[h], HIVE_NAMES[h]);
    LONG rc = replace_file(g_batch.files[h], text);
    FileSig sig;
    std::lock_guard<std::mutex> lock(reg_mutex());
    if (rc == ERROR_SUCCESS && sig_of(g_batch.files[h], sig))
      install_tree(h, g_batch.files[h], sig, g_batch.trees[h]);
    else
      forget_tree(h); // the file holds none of the batch's changes: the next read takes it as it is
    if (result == ERROR_SUCCESS)
      result = rc;
  }
  g_batch = Batch(); // releases the hive locks
  wlock.unlock();
  g_batch_ended.notify_all();
  return result;
}
