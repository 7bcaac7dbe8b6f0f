// obxbase.cpp: the thread locale from the language setting, and module string tables.

#include "obxbase.h"

#include "kvmsg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Maps between language codes and Windows language ids, and uses that to set the thread locale and
// to find localised strings. A string look-up turns the language id into a code, opens that
// language's text file for the module under KVHOME and scans it line by line; if that gives
// nothing, the compiled-in table is asked. Nothing is cached: each table look-up reads KVHOME and
// the file afresh. The thread locale is what links the two halves, since a look-up with language
// id 0 takes its language from there.
struct Lang {
  const char *code;
  WORD primary;
};
const Lang LANGS[] = {{"en", LANG_ENGLISH}, {"de", LANG_GERMAN}, {"fr", LANG_FRENCH},
                      {"es", LANG_SPANISH}, {"it", LANG_ITALIAN}};

// The name becomes part of a file path, so '/' and ".." are refused. Null and empty names fail
// too, which lets from_table build a std::string from the pointer.
bool safe_module_name(const char *m)
{
  if (!m || !*m || strstr(m, ".."))
    return false;
  for (const char *p = m; *p; p++)
    if (!isalnum((unsigned char)*p) && *p != '_' && *p != '-' && *p != '.')
      return false;
  return true;
}

// One line "<id> text" (or "<id> "text""), escapes \\ \n \r \t; '*', '#' and ';' start comments.
bool parse_line(const char *line, UINT &id, std::string &text)
{
  const char *p = line;
  while (*p == ' ' || *p == '\t')
    p++;
  if (!isdigit((unsigned char)*p))
    return false;
  char *end = nullptr;
  unsigned long n = strtoul(p, &end, 10);
  // The range check keeps a larger number from wrapping to another id in the cast, where long has
  // 64 bits. The id must end at a blank or the end of the string, so "131abc" is no entry.
  if (n > 0xFFFFFFFFul || (*end != ' ' && *end != '\t' && *end != 0))
    return false;
  id = UINT(n);
  p = end;
  while (*p == ' ' || *p == '\t')
    p++;
  bool quoted = *p == '"';
  if (quoted)
    p++;
  text.clear();
  for (; *p; p++) {
    if (quoted && *p == '"')
      break;
    // An escaped quote is consumed here as a pair and so does not end a quoted text. A lone
    // backslash at the very end stays as it is.
    if (*p == '\\' && p[1]) {
      p++;
      switch (*p) {
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      default:
        text.push_back(*p);
      }
      continue;
    }
    text.push_back(*p);
  }
  // This drops the newline that fgets keeps. It runs after the escapes are decoded, so a trailing
  // \n escape survives only in a quoted text.
  if (!quoted)
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
      text.pop_back();
  return true;
}

bool from_table(const char *code, const char *module, UINT id, std::string &out)
{
  const char *home = getenv("KVHOME");
  if (!home || !*home)
    return false;
  std::string name = module;
  for (char &c : name)
    c = char(tolower((unsigned char)c));
  std::string path = std::string(home) + "/dll/" + code + "/" + name + ".txt";
  FILE *f = fopen(path.c_str(), "r");
  if (!f)
    return false;
  char line[2048];
  bool found = false;
  // The first line with the id wins, and out stays untouched when there is none.
  while (!found && fgets(line, sizeof line, f)) {
    UINT n;
    std::string text;
    if (parse_line(line, n, text) && n == id) {
      out = text;
      found = true;
    }
  }
  fclose(f);
  return found;
}

} // namespace

LCID obx_lcid_of_language(const char *code)
{
  if (!code)
    return 0;
  for (const Lang &l : LANGS)
    if (strcasecmp(code, l.code) == 0)
      return MAKELCID(MAKELANGID(l.primary, SUBLANG_DEFAULT), SORT_DEFAULT);
  return 0;
}

const char *obx_language_of_langid(LANGID lang)
{
  // Only the primary language counts: 0x407 and 0x807 both give "de".
  for (const Lang &l : LANGS)
    if (PRIMARYLANGID(lang) == l.primary)
      return l.code;
  return nullptr;
}

void KVSetThreadLocaleFromKVBase(void)
{
  LCID lcid = obx_lcid_of_language(lang_get());
  SetThreadLocale(lcid ? lcid : MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), SORT_DEFAULT));
}

BOOL CStrEx::KVResGetModuleString(int sources, const char *module, UINT id, LANGID lang, HINSTANCE instance)
{
  // Cleared first, so a failed look-up leaves "" and not the text of an earlier call.
  text_.clear();
  if ((sources & OBX_RES_TABLE) && safe_module_name(module)) {
    // An id outside LANGS gives a null code, which skips the table and leaves the program's own
    // strings.
    const char *code = obx_language_of_langid(lang ? lang : LANGIDFROMLCID(GetThreadLocale()));
    if (code && from_table(code, module, id, text_))
      return TRUE;
  }
  if (sources & OBX_RES_MODULE) {
    const char *t = kvres_string(instance ? instance : GetModuleHandle(nullptr), id);
    if (t) {
      text_ = t;
      return TRUE;
    }
  }
  return FALSE;
}
