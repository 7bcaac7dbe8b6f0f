// dgini.cpp: finding Datagate.ini and reading its values.
#include "dgini.h"
#include "kvini.h"
#include "kvres.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <vector>

namespace {
const char kIniName[] = "Datagate.ini";
}

std::string dg_ini_path_in(const std::string &dir)
{
  std::string exact = dir + "/" + kIniName;
  struct stat st;
  if (stat(exact.c_str(), &st) == 0)
    return exact;
  // The file may come from a system whose names have no case: the first name that matches.
  std::string found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (strcasecmp(e->d_name, kIniName) == 0) {
        found = dir + "/" + e->d_name;
        break;
      }
    }
    closedir(d);
  }
  return found.empty() ? exact : found;
}

std::string dg_ini_path()
{
  char path[4096] = "";
  GetModuleFileName(nullptr, path, sizeof path);
  std::string p = path;
  size_t slash = p.rfind('/');
  return dg_ini_path_in(slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash));
}

bool dg_ini_value(const std::string &ini, const char *section, const std::string &key, std::string *value,
                  bool *too_long)
{
  // A line break can never be a value of an ini file: as the default it tells that the key is absent.
  std::vector<char> buf(DG_INI_VALUE_MAX + 2);
  DWORD n = GetPrivateProfileString(section, key.c_str(), "\n", buf.data(), DWORD(buf.size()), ini.c_str());
  std::string v(buf.data(), n);
  if (too_long)
    *too_long = n > DG_INI_VALUE_MAX;
  if (v == "\n" || n > DG_INI_VALUE_MAX)
    return false;
  *value = v;
  return true;
}

unsigned dg_ini_number(const std::string &ini, const char *section, const char *key, int def)
{
  return GetPrivateProfileInt(section, key, def, ini.c_str());
}
