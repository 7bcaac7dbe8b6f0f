// kvreg.cpp: the registry stand-in, read side.
//
// Each hive is one text file "$KVREGISTRY/<HIVE NAME>.reg" in the REGEDIT4 form (README.md). A hive
// is parsed into an immutable tree when a key is opened from its root and the file has changed since
// the last parse (another device, inode, size or modification time); an opened key keeps the tree it
// was opened in, so a file rewritten by rename never changes what an open handle sees. Without a file
// a hive holds its built-in defaults: those of a US-English installation for the current user, nothing
// for the others. Handles are checked against the set of open handles, so a closed or made-up handle
// is ERROR_INVALID_HANDLE rather than a stray pointer.

#include "kvreg.h"
#include "kvreg_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace kvregi {

constexpr size_t MAX_FILE_SIZE = MAX_HIVE_FILE; // a hive file larger than this is refused
constexpr size_t MAX_KEY_NAME = 255; // Win32 limits on one key name and one value name
constexpr size_t MAX_VALUE_NAME = 16383;

constexpr REGSAM GENERIC_READ = 0x80000000u;
constexpr REGSAM GENERIC_WRITE = 0x40000000u;
constexpr REGSAM GENERIC_ALL = 0x10000000u;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000u;
// The WOW64 flags count as known so that callers may pass them, though they grant nothing here.
constexpr REGSAM KNOWN_RIGHTS = KEY_ALL_ACCESS | KEY_WOW64_64KEY | KEY_WOW64_32KEY | GENERIC_READ | GENERIC_WRITE |
                                GENERIC_ALL | MAXIMUM_ALLOWED;

} // namespace kvregi

// The key rights an open grants for the rights asked: generic rights are mapped to key rights; a
// right this layer does not know gives (REGSAM)-1.
REGSAM kvreg_granted_rights(REGSAM rights)
{
  using namespace kvregi;
  // One unknown bit refuses the whole request. The -1 cannot be mistaken for a grant, because a
  // grant holds only bits of KEY_ALL_ACCESS.
  if (rights & ~KNOWN_RIGHTS)
    return REGSAM(-1);
  // The mask drops the WOW64 flags and the generic bits; the generic ones are then turned into key
  // rights below. Rights of 0 therefore give a handle that cannot query values.
  REGSAM r = rights & KEY_ALL_ACCESS;
  if (rights & GENERIC_READ)
    r |= KEY_READ;
  if (rights & GENERIC_WRITE)
    r |= KEY_WRITE;
  if (rights & (GENERIC_ALL | MAXIMUM_ALLOWED))
    r |= KEY_ALL_ACCESS;
  return r;
}

namespace kvregi {

// Folds ASCII letters only and ignores the locale, so bytes of UTF-8 text stay as they are. Keys
// and values are stored under this form, and each lookup must use the same folding or it will
// miss.
std::string lower(const std::string &s)
{
  std::string r(s);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return r;
}

// The order is fixed by root_index: the predefined handle 0x80000000 + h belongs to entry h, so
// 0x80000002 is HKEY_LOCAL_MACHINE. `extern` is needed because a const array at namespace scope is
// otherwise private to its source file.
extern const char *const HIVE_NAMES[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                         "HKEY_USERS"};

// The current user's hive of a fresh US-English installation, as far as it matters to us.
const char DEFAULT_CURRENT_USER[] = "REGEDIT4\n"
                                    "[HKEY_CURRENT_USER\\Control Panel\\International]\n"
                                    "\"Locale\"=\"00000409\"\n"
                                    "\"LocaleName\"=\"en-US\"\n"
                                    "\"iCalendarType\"=\"1\"\n"
                                    "\"iCountry\"=\"1\"\n"
                                    "\"iCurrDigits\"=\"2\"\n"
                                    "\"iCurrency\"=\"0\"\n"
                                    "\"iDate\"=\"0\"\n"
                                    "\"iDigits\"=\"2\"\n"
                                    "\"iFirstDayOfWeek\"=\"6\"\n"
                                    "\"iFirstWeekOfYear\"=\"0\"\n"
                                    "\"iLZero\"=\"1\"\n"
                                    "\"iMeasure\"=\"1\"\n"
                                    "\"iNegCurr\"=\"0\"\n"
                                    "\"iNegNumber\"=\"1\"\n"
                                    "\"iPaperSize\"=\"1\"\n"
                                    "\"iTime\"=\"0\"\n"
                                    "\"iTimePrefix\"=\"0\"\n"
                                    "\"iTLZero\"=\"0\"\n"
                                    "\"NumShape\"=\"1\"\n"
                                    "\"s1159\"=\"AM\"\n"
                                    "\"s2359\"=\"PM\"\n"
                                    "\"sCountry\"=\"United States\"\n"
                                    "\"sCurrency\"=\"$\"\n"
                                    "\"sDate\"=\"/\"\n"
                                    "\"sDecimal\"=\".\"\n"
                                    "\"sGrouping\"=\"3;0\"\n"
                                    "\"sLanguage\"=\"ENU\"\n"
                                    "\"sList\"=\",\"\n"
                                    "\"sLongDate\"=\"dddd, MMMM d, yyyy\"\n"
                                    "\"sMonDecimalSep\"=\".\"\n"
                                    "\"sMonGrouping\"=\"3;0\"\n"
                                    "\"sMonThousandSep\"=\",\"\n"
                                    "\"sNativeDigits\"=\"0123456789\"\n"
                                    "\"sNegativeSign\"=\"-\"\n"
                                    "\"sPositiveSign\"=\"\"\n"
                                    "\"sShortDate\"=\"M/d/yyyy\"\n"
                                    "\"sShortTime\"=\"h:mm tt\"\n"
                                    "\"sThousand\"=\",\"\n"
                                    "\"sTime\"=\":\"\n"
                                    "\"sTimeFormat\"=\"h:mm:ss tt\"\n"
                                    "\"sYearMonth\"=\"MMMM yyyy\"\n";

// ---- parsing a hive file ------------------------------------------------------------------------

struct Parser {
  const char *hive;
  std::vector<std::string> lines;
  // parse_bytes moves this on as well when a byte list continues, so the main loop does not see
  // the continuation lines again.
  size_t ln = 0; // index of the line being parsed
  std::string error;
  size_t error_line = 0;

  // Returns false so that a parse step can write `return p.fail(...)`. The line number is taken at
  // the moment of the fault, because the main loop still advances `ln` once before it stops.
  bool fail(const std::string &why)
  {
    error = why;
    error_line = ln + 1;
    return false;
  }
};

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

int hex_digit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string trim(const std::string &s)
{
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b]))
    b++;
  while (e > b && is_blank(s[e - 1]))
    e--;
  return s.substr(b, e - b);
}

// A quoted text starting at s[i] == '"'; only \\ and \" are escapes. i ends after the closing quote.
bool parse_quoted(Parser &p, const std::string &s, size_t &i, std::string &out)
{
  out.clear();
  // Skips the opening quote without testing it; the caller must have seen it at s[i].
  i++;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"')
      return true;
    // A lone '\' is an error, not a literal: "C:\\dir" gives C:\dir, while "C:\dir" fails at the
    // 'd'. The escaped character is fetched here, so an escaped quote does not end the text.
    if (c == '\\') {
      if (i >= s.size() || (s[i] != '\\' && s[i] != '"'))
        return p.fail("bad escape in a quoted text (only \\\\ and \\\" are allowed)");
      c = s[i++];
    }
    out.push_back(c);
  }
  return p.fail("unterminated quoted text");
}

// Comma-separated bytes of two hex digits; a line ending in '\' after a comma continues on the next.
bool parse_bytes(Parser &p, std::string s, size_t i, std::vector<BYTE> &out)
{
  for (;;) {
    while (i < s.size() && is_blank(s[i]))
      i++;
    // Only an empty list may end here: "hex:" is a value of no bytes. With bytes already read,
    // this point is reached when a continuation line is blank, so a comma was left without a byte.
    if (i >= s.size())
      return out.empty() ? true : p.fail("byte list ends in a comma");
    int hi = hex_digit(s[i]);
    if (hi < 0)
      return p.fail("bad hex byte");
    int v = hi;
    i++;
    // The second digit is optional: "a" gives 0x0a and "1f" gives 0x1f. A third digit is then
    // found where a comma is expected and fails.
    if (i < s.size() && hex_digit(s[i]) >= 0)
      v = v * 16 + hex_digit(s[i++]);
    out.push_back(BYTE(v));
    while (i < s.size() && is_blank(s[i]))
      i++;
    if (i >= s.size())
      return true;
    if (s[i] != ',')
      return p.fail("bad hex byte");
    i++;
    while (i < s.size() && is_blank(s[i]))
      i++;
    // A '\' counts as a continuation only after a comma and with nothing but blanks behind it. The
    // next line replaces `s`, and parsing goes on at its first byte.
    if (i < s.size() && s[i] == '\\' && trim(s.substr(i + 1)).empty()) {
      if (p.ln + 1 >= p.lines.size())
        return p.fail("continued byte list at the end of the file");
      s = trim(p.lines[++p.ln]);
      i = 0;
    } else if (i >= s.size()) {
      return p.fail("byte list ends in a comma");
    }
  }
}

// Makes every missing key along the path, so a parent needs no line of its own. `current` changes
// only on success and then receives the values that follow.
bool parse_key_line(Parser &p, const std::string &line, Node &root, Node *&current)
{
  if (line.back() != ']')
    return p.fail("key line without closing ']'");
  // Only the outer brackets are removed, so a ']' inside a key name is kept.
  std::string path = line.substr(1, line.size() - 2);
  if (!path.empty() && path[0] == '-')
    return p.fail("key deletion is not allowed in a hive file");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bs = path.find('\\', start);
    parts.push_back(path.substr(start, bs == std::string::npos ? std::string::npos : bs - start));
    if (bs == std::string::npos)
      break;
    start = bs + 1;
  }
  // The first part must name this hive, compared without case; the loop below starts at part 1
  // because `root` already stands for it.
  if (lower(parts[0]) != lower(p.hive))
    return p.fail("key outside the hive " + std::string(p.hive));
  Node *n = &root;
  for (size_t k = 1; k < parts.size(); k++) {
    const std::string &name = parts[k];
    if (name.empty())
      return p.fail("empty key name in the key path");
    if (name.size() > MAX_KEY_NAME)
      return p.fail("key name longer than 255 characters");
    for (char c : name)
      if ((unsigned char)c < 0x20)
        return p.fail("control character in a key name");
    // A key named twice, even in different case, is one node: the later line adds to it and the
    // spelling of the first is kept.
    auto &slot = n->keys[lower(name)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = name;
    }
    n = slot.get();
  }
  current = n;
  return true;
}

bool parse_value_line(Parser &p, const std::string &line, Node *current)
{
  if (!current)
    return p.fail("value before the first key line");
  Value v;
  size_t i = 0;
  // '@' leaves the name empty, which is also what "" gives, so both mean the key's default value.
  // RegQueryValueEx looks up the same empty name when it is given null.
  if (line[0] == '@') {
    i = 1;
  } else if (!parse_quoted(p, line, i, v.name)) {
    return false;
  }
  if (v.name.size() > MAX_VALUE_NAME)
    return p.fail("value name longer than 16383 characters");
  while (i < line.size() && is_blank(line[i]))
    i++;
  if (i >= line.size() || line[i] != '=')
    return p.fail("'=' expected after the value name");
  i++;
  while (i < line.size() && is_blank(line[i]))
    i++;
  std::string rest = line.substr(i);
  if (!rest.empty() && rest[0] == '"') {
    std::string text;
    size_t j = 0;
    if (!parse_quoted(p, rest, j, text))
      return false;
    if (!trim(rest.substr(j)).empty())
      return p.fail("text after the closing quote");
    // The terminator is part of the stored data, as in Win32, so "ab" has a size of 3 and an empty
    // text a size of 1.
    v.type = REG_SZ;
    v.data.assign(text.begin(), text.end());
    v.data.push_back(0);
  } else if (rest.compare(0, 6, "dword:") == 0) {
    std::string digits = trim(rest.substr(6));
    if (digits.empty() || digits.size() > 8)
      return p.fail("dword needs 1 to 8 hex digits");
    uint32_t x = 0;
    for (char c : digits) {
      if (hex_digit(c) < 0)
        return p.fail("dword needs 1 to 8 hex digits");
      x = x * 16 + uint32_t(hex_digit(c));
    }
    // Stored low byte first whatever the host's order: dword:409 becomes the bytes 09 04 00 00.
    v.type = REG_DWORD;
    for (int b = 0; b < 4; b++)
      v.data.push_back(BYTE(x >> (8 * b)));
  } else if (rest.compare(0, 4, "hex:") == 0) {
    v.type = REG_BINARY;
    if (!parse_bytes(p, rest, 4, v.data))
      return false;
  } else if (rest.compare(0, 4, "hex(") == 0) {
    size_t close = rest.find("):");
    // The type starts at index 4, so a ')' at 4 means no digits and one past 12 more than 8, which
    // would overflow `t`. In "hex(2):" it is at 5, the type is 2 and the bytes start at 7.
    if (close == std::string::npos || close == 4 || close > 12)
      return p.fail("bad value type in hex(...)");
    uint32_t t = 0;
    for (size_t k = 4; k < close; k++) {
      if (hex_digit(rest[k]) < 0)
        return p.fail("bad value type in hex(...)");
      t = t * 16 + uint32_t(hex_digit(rest[k]));
    }
    v.type = t;
    if (!parse_bytes(p, rest, close + 2, v.data))
      return false;
  } else if (trim(rest) == "-") {
    return p.fail("value deletion is not allowed in a hive file");
  } else {
    return p.fail("bad value data (a quoted text, dword:, hex: or hex(type): expected)");
  }
  // Assignment replaces an earlier value of the same name, so the last line for a name wins.
  current->values[lower(v.name)] = std::move(v);
  return true;
}

// Parses a whole hive text into root; on failure *line is the 1-based line of the fault.
bool parse_hive(const char *hive, const std::string &text, Node &root, std::string &error, size_t *line)
{
  Parser p;
  p.hive = hive;
  size_t start = 0;
  // Skips a UTF-8 byte order mark, which would otherwise make the REGEDIT4 line fail to match.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    start = 3;
  // The text is cut into lines before any parsing because a byte list may need to take the line
  // after its own. The test is `<=` so that an empty text still yields one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!l.empty() && l.back() == '\r')
      l.pop_back();
    p.lines.push_back(l);
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  bool header = false;
  Node *current = nullptr;
  bool ok = true;
  for (p.ln = 0; ok && p.ln < p.lines.size(); p.ln++) {
    std::string l = trim(p.lines[p.ln]);
    // Blank and ';' lines are skipped before the header too, so REGEDIT4 must be the first line
    // with content, not the first of the file.
    if (l.empty() || l[0] == ';')
      continue;
    if (!header) {
      ok = l == "REGEDIT4" || p.fail("first line must be REGEDIT4");
      header = true;
    } else if (l[0] == '[') {
      ok = parse_key_line(p, l, root, current);
    } else if (l[0] == '"' || l[0] == '@') {
      ok = parse_value_line(p, l, current);
    } else {
      ok = p.fail("unrecognised line");
    }
  }
  if (ok && !header) {
    p.ln = 0;
    ok = p.fail("empty file (first line must be REGEDIT4)");
  }
  // On failure `root` may hold the keys read before the fault; the caller must not use it as a
  // whole hive.
  if (!ok) {
    error = p.error;
    *line = p.error_line;
  }
  return ok;
}

// ---- hives and handles --------------------------------------------------------------------------

struct HiveState {
  bool loaded = false;
  std::string path;
  FileSig sig;
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<const Node> root;
};

// Guards g_hives and g_open. The trees themselves are const once published and are shared by
// pointer.
std::mutex g_mutex;
HiveState g_hives[HIVE_COUNT];
std::unordered_set<KVREG_KEY *> g_open;

std::string hive_path(int h)
{
  // Read again at each load, so a changed KVREGISTRY gives another path and makes load_hive drop
  // the cached tree. An empty result means no directory is set, and the defaults are used.
  const char *dir = getenv("KVREGISTRY");
  if (!dir || !*dir)
    return std::string();
  std::string p(dir);
  if (p.back() != '/')
    p.push_back('/');
  return p + HIVE_NAMES[h] + ".reg";
}

std::shared_ptr<Node> defaults_of(int h)
{
  auto root = std::make_shared<Node>();
  // Index 1 is HKEY_CURRENT_USER in HIVE_NAMES. The built-in text goes through the same parser as
  // a file, so it must keep to the same syntax.
  if (h == 1) {
    std::string error;
    size_t line = 0;
    parse_hive(HIVE_NAMES[h], DEFAULT_CURRENT_USER, *root, error, &line);
  }
  return root;
}

bool read_file(const std::string &path, std::string &text, int &err)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return false;
    }
    if (n == 0)
      break;
    text.append(buf, size_t(n));
    // The limit is checked on what was read, since a file may have grown after load_hive looked at
    // its size. On failure `text` may hold a partial content.
    if (text.size() > MAX_FILE_SIZE) {
      err = EFBIG;
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Brings the hive's tree up to date with its file. Called with g_mutex held.
LONG load_hive(int h, std::shared_ptr<const Node> &root)
{
  HiveState &hs = g_hives[h];
  std::string path = hive_path(h);
  FileSig sig;
  struct stat st;
  int stat_err = 0;
  if (!path.empty()) {
    // The signature is taken before the file is read. If the file is replaced in between, the new
    // text is stored under the old signature, the next call sees a difference and the hive is
    // parsed again.
    if (stat(path.c_str(), &st) == 0) {
      sig.exists = true;
      sig.dev = st.st_dev;
      sig.ino = st.st_ino;
      sig.size = st.st_size;
      sig.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      stat_err = errno;
      sig.exists = true; // there is something we cannot look at
    }
  }
  // A failed stat is never answered from the cache, so it is tried again at each call.
  if (hs.loaded && hs.path == path && hs.sig == sig && stat_err == 0) {
    root = hs.root;
    return hs.error;
  }
  hs.loaded = true;
  hs.path = path;
  hs.sig = sig;
  // The old tree is only released here; open keys hold their own reference and keep it alive.
  hs.root.reset();
  hs.error = ERROR_SUCCESS;
  if (!sig.exists) {
    hs.root = defaults_of(h);
  } else {
    std::string text;
    int err = stat_err;
    // `st` is filled only when stat succeeded, so each test of it comes after err == 0.
    if (err == 0 && S_ISDIR(st.st_mode))
      err = EISDIR;
    else if (err == 0 && size_t(st.st_size) > MAX_FILE_SIZE)
      err = EFBIG;
    else if (err == 0)
      read_file(path, text, err); // leaves err 0 on success
    if (err != 0) {
      hs.error = err == EFBIG ? ERROR_BADDB : ERROR_CANTREAD;
      fprintf(stderr, "registry: cannot read %s: %s\n", path.c_str(),
              err == EFBIG ? "file larger than 16 MiB" : strerror(err));
    } else {
      auto tree = std::make_shared<Node>();
      std::string error;
      size_t line = 0;
      if (parse_hive(HIVE_NAMES[h], text, *tree, error, &line)) {
        // The tree is published only after a complete parse, so a fault on a late line does not
        // leave half a hive visible.
        hs.root = std::move(tree);
      } else {
        hs.error = ERROR_BADDB;
        fprintf(stderr, "registry: %s line %zu: %s\n", path.c_str(), line, error.c_str());
      }
    }
  }
  root = hs.root;
  return hs.error;
}

// Predefined roots are numbers, not pointers, so callers must ask this before they treat a handle
// as a KVREG_KEY.
int root_index(HKEY key)
{
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  if (v >= 0x80000000u && v < 0x80000000u + HIVE_COUNT)
    return int(v - 0x80000000u);
  return -1;
}

// The key a handle stands for (a predefined root, brought up to date with its file, or an open
// key) and the tree that holds it; *open (when asked for) is the open key, null for a root.
// Called with g_mutex held.
LONG resolve_key(HKEY key, std::shared_ptr<const Node> &root, const Node *&node, const KVREG_KEY **open)
{
  if (open)
    *open = nullptr;
  int h = root_index(key);
  if (h >= 0) {
    LONG rc = load_hive(h, root);
    if (rc != ERROR_SUCCESS)
      return rc;
    node = root.get();
    return ERROR_SUCCESS;
  }
  // Membership is tested before the first dereference; the pointer value alone says nothing about
  // whether the key still exists.
  if (!g_open.count(key))
    return ERROR_INVALID_HANDLE;
  // An open key answers from its own tree and does not reload the hive. The caller's copy of
  // `root` keeps `node` valid for as long as it is held.
  root = key->root;
  node = key->node;
  if (open)
    *open = key;
  return ERROR_SUCCESS;
}

// Gives code outside this source file the lock that the hive and handle functions here expect to
// be held. RegOpenKeyEx, RegQueryValueEx and RegCloseKey take it themselves, and it is not
// recursive, so they must not be called under it.
std::mutex &reg_mutex()
{
  return g_mutex;
}

bool handle_is_open(HKEY key)
{
  return g_open.count(key) != 0;
}

// Puts a ready tree in the cache, so that load_hive uses it without parsing while path and
// signature still match the file. It takes no lock; g_mutex must be held.
void install_tree(int h, const std::string &path, const FileSig &sig, std::shared_ptr<const Node> root)
{
  HiveState &hs = g_hives[h];
  hs.loaded = true;
  hs.path = path;
  hs.sig = sig;
  hs.error = ERROR_SUCCESS;
  hs.root = std::move(root);
}

// Resets the state to not loaded, which forces the next load_hive to look at the file afresh. Keys
// already open keep their tree.
void forget_tree(int h)
{
  g_hives[h] = HiveState();
}

// Never loads anything: null means that no good tree is cached for exactly this path and
// signature, not that the hive is missing.
std::shared_ptr<const Node> cached_tree(int h, const std::string &path, const FileSig &sig)
{
  const HiveState &hs = g_hives[h];
  if (hs.loaded && hs.error == ERROR_SUCCESS && hs.root && hs.path == path && hs.sig == sig)
    return hs.root;
  return nullptr;
}

// One trailing '\' is allowed, so "a\b\" gives a and b. A leading or doubled '\' leaves an empty
// name and fails. Null or empty text succeeds with no names, which stands for the key itself.
bool split_path(const char *subkey, std::vector<std::string> &names)
{
  names.clear();
  std::string path = subkey ? subkey : "";
  if (!path.empty() && path.back() == '\\')
    path.pop_back();
  if (path.empty())
    return true;
  size_t start = 0;
  for (;;) {
    size_t bs = path.find('\\', start);
    std::string name = path.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (name.empty())
      return false;
    names.push_back(name);
    if (bs == std::string::npos)
      return true;
    start = bs + 1;
  }
}

// The names must already be folded with lower(), since the maps are searched as given. No names
// returns `from` itself, and the result lives only as long as the tree that holds it.
const Node *find_node(const Node *from, const std::vector<std::string> &lower_names)
{
  for (const std::string &n : lower_names) {
    auto it = from->keys.find(n);
    if (it == from->keys.end())
      return nullptr;
    from = it->second.get();
  }
  return from;
}

} // namespace kvregi

using namespace kvregi;

LONG RegOpenKeyEx(HKEY key, const char *subkey, DWORD options, REGSAM rights, HKEY *result)
{
  if (!result)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != 0)
    return ERROR_INVALID_PARAMETER;
  REGSAM granted = kvreg_granted_rights(rights);
  if (granted == REGSAM(-1))
    return ERROR_ACCESS_DENIED; // a right this layer does not know
  std::vector<std::string> names;
  if (!split_path(subkey, names))
    return ERROR_BAD_PATHNAME;
  // Held from resolving the parent until the new handle is in g_open, so the parent cannot be
  // closed by another thread halfway.
  std::lock_guard<std::mutex> lock(g_mutex);
  std::shared_ptr<const Node> root;
  const Node *node;
  const KVREG_KEY *open;
  LONG rc = resolve_key(key, root, node, &open);
  if (rc != ERROR_SUCCESS)
    return rc;
  // The path runs from the hive's root, so a key opened below another starts with that key's path.
  // The names added are the folded ones used in the maps.
  std::vector<std::string> path = open ? open->path : std::vector<std::string>();
  for (const std::string &n : names) {
    auto it = node->keys.find(lower(n));
    if (it == node->keys.end())
      return ERROR_FILE_NOT_FOUND;
    node = it->second.get();
    path.push_back(it->first);
  }
  // The handle shares ownership of the whole tree, because `node` is a bare pointer into it and
  // would dangle once the hive is parsed again.
  KVREG_KEY *k = new (std::nothrow) KVREG_KEY{root, node, granted, open ? open->hive : root_index(key), std::move(path)};
  if (!k)
    return ERROR_NOT_ENOUGH_MEMORY;
  g_open.insert(k);
  *result = k;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size)
{
  if (reserved || (data && !size))
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::shared_ptr<const Node> root;
  const Node *node;
  const KVREG_KEY *open;
  LONG rc = resolve_key(key, root, node, &open);
  if (rc != ERROR_SUCCESS)
    return rc;
  // Rights were fixed when the key was opened. A predefined root has no handle record and
  // therefore no rights to test.
  if (open && !(open->rights & KEY_QUERY_VALUE))
    return ERROR_ACCESS_DENIED;
  auto it = node->values.find(lower(name ? name : ""));
  if (it == node->values.end())
    return ERROR_FILE_NOT_FOUND;
  const Value &v = it->second;
  // The type is set before the size is tested, so it is also valid with ERROR_MORE_DATA and when
  // only the size is asked for.
  if (type)
    *type = v.type;
  DWORD need = DWORD(v.data.size());
  if (data) {
    // A short buffer gets nothing copied, only the size it needs: for a text of 3 bytes and a
    // *size of 2, *size becomes 3.
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which must not be given to memcpy.
    if (need)
      memcpy(data, v.data.data(), need);
  }
  if (size)
    *size = need;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key)
{
  // Closing a predefined root succeeds and does nothing, as these were never allocated.
  if (root_index(key) >= 0)
    return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The handle leaves the set before it is deleted, under the lock, so no other call can find it
  // and then use freed memory. Deleting it drops its share of the tree, which goes with its last
  // user.
  if (!g_open.erase(key))
    return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}
