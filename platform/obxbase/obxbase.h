// obxbase.h: the maker's base library as the alarm servers and Symbind use it: the thread locale
// taken from the product's language setting, and localised strings by module and id.
//
// Module string tables live in the installation: KVHOME/dll/<language>/<module>.txt (lower case on
// disk; README.md gives the line form); a string the table does not have comes from the program's own
// string table (its compiled-in resources).
#pragma once

#include "kvnls.h"
#include "kvres.h"

#include <string>

// Sets the calling thread's locale to the language of the product's language setting (lang_get: the
// first line of install/kvlang.lst), English (1033) when there is none or it is not known here.
void KVSetThreadLocaleFromKVBase(void);

// The LCID of a two-letter language code ("en", "de", "fr", "es", "it"; any case), or 0.
LCID obx_lcid_of_language(const char *code);
// The two-letter code of a language id's primary language, or null.
const char *obx_language_of_langid(LANGID lang);

// Sources of KVResGetModuleString.
inline constexpr int OBX_RES_TABLE = 1; // KVHOME/dll/<language>/<module>.txt
inline constexpr int OBX_RES_MODULE = 2; // the program's own string table

// A string with the base library's resource look-up.
class CStrEx {
public:
  CStrEx() = default;
  explicit CStrEx(const char *s) : text_(s ? s : "") {}

  // Loads string id of module (e.g. "Alerthub") in language lang (0: the thread locale's language):
  // from the module's table when sources has OBX_RES_TABLE, else or failing that from instance's (null:
  // the program's) string table when sources has OBX_RES_MODULE. TRUE when found; the text is ""
  // otherwise. A module name other than letters, digits, '_', '-' and '.' (no "..") is never looked up.
  BOOL KVResGetModuleString(int sources, const char *module, UINT id, LANGID lang, HINSTANCE instance);

  const char *c_str() const { return text_.c_str(); }
  operator const char *() const { return text_.c_str(); }
  const std::string &str() const { return text_; }
  bool IsEmpty() const { return text_.empty(); }
  int GetLength() const { return int(text_.size()); }

private:
  std::string text_;
};
