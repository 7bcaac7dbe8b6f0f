// dgini.h: the data server's ini file, "Datagate.ini" in the directory of the running program, and
// its values as the server reads them.
#pragma once

#include <string>

// The ini file: "Datagate.ini" beside the program (a name that differs only in case is taken when
// that one is not there); its path also when there is none (then every value is missing).
std::string dg_ini_path();
// The same for the directory `dir` (the program's, in the server).
std::string dg_ini_path_in(const std::string &dir);

// The longest value the server takes; a longer one counts as missing, never cut.
inline constexpr size_t DG_INI_VALUE_MAX = 1024;

// The value of key in section of the ini file `ini`: true with it, false when the key is absent or
// its value is longer than DG_INI_VALUE_MAX (a value may hold any text, "ERROR" as well); too_long,
// when given, tells the second case.
bool dg_ini_value(const std::string &ini, const char *section, const std::string &key, std::string *value,
                  bool *too_long = nullptr);
// A number of the ini file (GetPrivateProfileInt), def when absent.
unsigned dg_ini_number(const std::string &ini, const char *section, const char *key, int def);
