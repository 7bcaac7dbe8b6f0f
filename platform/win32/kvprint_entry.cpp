// kvprint_entry.cpp: printer entries of the registry: a printer's name to its key, its values read and
// checked, and the spooler command split into words.
#include "kvprint_internal.h"
#include "kvreg.h"

#include <cstring>
#include <strings.h>

namespace kvprinti {
namespace {

// Key name of a printer: a network name "\\host\printer" is written ",,host,printer". A name that
// holds ',' itself could stand for two printers and is refused, as are empty and over-long names.
bool key_name(const char *name, std::string &key)
{
  if (!name || !*name)
    return false;
  // Counting stops at 256 bytes, so 256 stands for every longer name and 255 is the longest
  // accepted.
  size_t n = strnlen(name, 256);
  if (n > 255)
    return false;
  key.assign(name, n);
  for (char &c : key) {
    // Each byte is tested before '\' is rewritten, so a ',' produced below is not itself refused.
    // The unsigned cast lets bytes above 0x7f pass.
    if (c == ',' || (unsigned char)c < 0x20 || c == 0x7f)
      return false;
    if (c == '\\')
      c = ',';
  }
  return true;
}

// A text value, or `def` when absent; false for a value of another type or a text over 4 KB.
bool read_text(HKEY key, const char *value, const char *def, std::string &out)
{
  DWORD type = 0, size = 0;
  // Asking without a buffer gives the type and size first, so both are checked before memory is
  // allocated.
  LONG rc = RegQueryValueEx(key, value, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    out = def;
    return true;
  }
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size > 4096)
    return false;
  std::vector<BYTE> buf(size + 1, 0);
  if (RegQueryValueEx(key, value, nullptr, &type, buf.data(), &size) != ERROR_SUCCESS || size > buf.size() - 1)
    return false;
  // A REG_SZ of "ab" arrives as 3 bytes with its terminator and gives "ab"; the bound covers a
  // value stored without one. REG_EXPAND_SZ text is taken as stored, with no variable expanded.
  out.assign(reinterpret_cast<const char *>(buf.data()), strnlen(reinterpret_cast<const char *>(buf.data()), size));
  return true;
}

// A number value in [lo, hi], or `def` when absent.
bool read_number(HKEY key, const char *value, int def, int lo, int hi, int &out)
{
  DWORD type = 0, v = 0, size = sizeof v;
  LONG rc = RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    out = def;
    return true;
  }
  // The comparison is unsigned, so 0xffffffff is above hi rather than -1. This relies on lo and hi
  // not being negative.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof v || v < DWORD(lo) || v > DWORD(hi))
    return false;
  out = int(v);
  return true;
}

// `key` is the comma form that is opened, `name` the form kept in the entry. `out` is assigned
// last, so a refused entry leaves it unchanged.
LONG load_key(const std::string &name, const std::string &key, Printer &out)
{
  HKEY k = nullptr;
  std::string path = std::string(KVPRINT_PRINTERS_KEY) + "\\" + key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return ERROR_INVALID_PRINTER_NAME;
  Printer p;
  p.name = name;
  // In "\\host\printer" the next '\' from index 2 is at 6, which gives "\\host".
  if (name.size() > 2 && name[0] == '\\' && name[1] == '\\')
    p.server = name.substr(0, name.find('\\', 2));
  std::string command, format;
  bool ok = read_text(k, "Spooler", "", command) && read_text(k, "Format", "text", format) &&
            read_text(k, "Driver", "Korvane Print", p.driver) && read_text(k, "Comment", "", p.comment) &&
            read_number(k, "PageWidth", 595, 1, 9000, p.width) && read_number(k, "PageHeight", 842, 1, 9000, p.height) &&
            read_number(k, "FontSize", 10, 1, 1000, p.font);
  // Margins are read after the page size because their upper limit is half of it: a width of 595
  // allows a stored MarginX up to 297.
  ok = ok && read_number(k, "MarginX", 18, 0, p.width / 2, p.margin_x) &&
       read_number(k, "MarginY", 18, 0, p.height / 2, p.margin_y);
  RegCloseKey(k);
  if (!ok || !split_command(command, p.spooler))
    return ERROR_INVALID_PRINTER_NAME;
  if (strcasecmp(format.c_str(), "pdf") == 0)
    p.pdf = true;
  else if (strcasecmp(format.c_str(), "text") != 0)
    return ERROR_INVALID_PRINTER_NAME;
  out = std::move(p);
  return 0;
}

} // namespace

// Quotes may open and close inside a word and are dropped: -d"Front Desk" becomes the one word
// -dFront Desk. No escape exists, so a word cannot hold a quote; "" gives an empty word, refused
// only as the program.
bool split_command(const std::string &command, std::vector<std::string> &words)
{
  words.clear();
  size_t i = 0, n = command.size();
  while (i < n) {
    while (i < n && (command[i] == ' ' || command[i] == '\t'))
      i++;
    if (i == n)
      break;
    std::string w;
    bool quoted = false;
    for (; i < n && (quoted || (command[i] != ' ' && command[i] != '\t')); i++) {
      if (command[i] == '"')
        quoted = !quoted;
      else
        w.push_back(command[i]);
    }
    if (quoted)
      return false;
    words.push_back(std::move(w));
  }
  return !words.empty() && !words[0].empty();
}

LONG load_printer(const char *name, Printer &out)
{
  std::string key;
  if (!key_name(name, key))
    return ERROR_INVALID_PRINTER_NAME;
  return load_key(name, key, out);
}

LONG find_by_device_prefix(const std::string &prefix, Printer &out)
{
  std::string key_prefix;
  if (!key_name(prefix.c_str(), key_prefix))
    return ERROR_INVALID_PRINTER_NAME;
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, KVPRINT_PRINTERS_KEY, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return ERROR_INVALID_PRINTER_NAME;
  std::string found;
  int matches = 0;
  char buf[256];
  for (DWORD i = 0;; i++) {
    // `len` is the buffer size going in and the name length coming out, so it is set again for
    // each key.
    DWORD len = sizeof buf;
    if (RegEnumKeyEx(k, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    if (len > key_prefix.size() && strncasecmp(buf, key_prefix.c_str(), key_prefix.size()) == 0) {
      found.assign(buf, len);
      matches++;
    }
  }
  RegCloseKey(k);
  // Two printers sharing the prefix are refused, since either could be the one meant.
  if (matches != 1)
    return ERROR_INVALID_PRINTER_NAME;
  // key_name refuses a name that holds ',', so in a key it made each ',' stands for '\':
  // ",,host,printer" gives back "\\host\printer".
  std::string name = found;
  for (char &c : name)
    if (c == ',')
      c = '\\';
  return load_key(name, found, out);
}

} // namespace kvprinti
