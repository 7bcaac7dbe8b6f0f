// The option file kvhst.ini: parsing sections, known keys and code lists; the lookups the OPEN
// handler and the error replies use; the SQLDescRequired clean-up of SELECT texts.
#include "hsv_ini.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hsv_ora.h"
#include "kvpath.h"
#include "rowvault.h"

namespace {

// Reads option lines into heap lists that hang off g_sections and answers lookups from them.
// hsv_ini_first_open runs the load once and keeps the outcome in g_state; hsv_ini_load picks the
// file, and parse_file splits it into sections, handing code lists to hsv_ini_parse_codes and
// other known keys to name/value pairs. Sections and pairs are pushed at the front, so lookups
// meet the last one read first. Lookups return pointers into these lists, which stay owned here
// until hsv_ini_free. The ORDER clean-up at the end works on the caller's text alone and touches
// none of this state.
HSV_INISECT* g_sections = nullptr;
// A failed load is remembered as well, so later OPENs neither search nor report again until
// hsv_ini_free sets this back to 0.
int g_state = 0;    // 0 not tried, 1 loaded, -1 not found

// The order matters: parse_file sends index 0 to dupkeys and index 1 to fatal, and stores the rest
// as pairs. New keys belong at the end.
const char* const kKeys[] = {"IllegalDuplicateKey", "FatalErrorCodes", "SQLDescRequired", "DestructiveCommits",
                             "SingleThreadSelect", "ReadOnlySelect", "SingleDataSource"};

bool blank(char c) { return c == ' ' || c == '\t'; }
const char* skip_blanks(const char* p)
{
  while (*p && std::isspace(static_cast<unsigned char>(*p)))
    p++;
  return p;
}

// One value of a code list entry: a number (optional sign) or a quoted text. Returns the position
// after it; *kind 1 number, 3 text, 0 none.
const char* code_value(const char* p, const char* end, long* num, char** text, int* kind)
{
  *kind = 0;
  while (p < end && blank(*p))
    p++;
  if (p < end && *p == '"') {
    const char* q = static_cast<const char*>(std::memchr(p + 1, '"', size_t(end - p - 1)));
    // Without a closing quote the rest of the entry is consumed and kind stays 0, so parse_entry
    // drops it.
    if (!q)
      return end;
    *text = strndup(p + 1, size_t(q - p - 1));
    *kind = *text ? 3 : 0;
    return q + 1;
  }
  const char* q = p;
  if (q < end && (*q == '-' || *q == '+'))
    q++;
  if (q < end && std::isdigit(static_cast<unsigned char>(*q))) {
    char buf[32];
    size_t n = 0;
    while (p < end && n + 1 < sizeof buf && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+'))
      buf[n++] = *p++;
    buf[n] = '\0';
    *num = std::strtol(buf, nullptr, 10);
    // A number 0 counts as no value.
    *kind = *num != 0 ? 1 : 0;
  }
  // Skips what is left of the token, so an unquoted word is passed over as no value and digits
  // beyond the buffer are not read as a second number.
  while (p < end && !blank(*p) && *p != ',')
    p++;
  return p;
}

// Turns one entry into a node, or null when it is malformed or memory is short. The texts from
// code_value move into the node, or are freed here when there is none.
HSV_CODE* parse_entry(const char* p, const char* end)
{
  long n1 = 0, n2 = 0;
  char *t1 = nullptr, *t2 = nullptr;
  int k1 = 0, k2 = 0;
  p = code_value(p, end, &n1, &t1, &k1);
  while (p < end && blank(*p))
    p++;
  bool range = false;
  // TO must stand as a word of its own: "10 TO 20" is a range, while "10 TO20" is read as the
  // single number 10.
  if (end - p >= 2 && strncasecmp(p, "TO", 2) == 0 && (end - p == 2 || !std::isalnum(static_cast<unsigned char>(p[2])))) {
    range = true;
    p = code_value(p + 2, end, &n2, &t2, &k2);
  }
  HSV_CODE* c = nullptr;
  // Both ends of a range must be of the same kind; "5 TO" and a number paired with a quoted text
  // give no entry.
  if (k1 && (!range || k2 == k1))
    c = static_cast<HSV_CODE*>(std::calloc(1, sizeof(HSV_CODE)));
  if (!c) {
    std::free(t1);
    std::free(t2);
    return nullptr;
  }
  if (k1 == 1) {
    c->first = n1;
    c->second = range ? n2 : n1;
    c->kind = range ? HSV_CODE_RANGE : HSV_CODE_NUM;
    // Ends are stored in ascending order, because hsv_ini_code_listed tests first <= code <=
    // second: "20 TO 10" becomes 10..20 and holds 15.
    if (c->second < c->first) {
      long t = c->first;
      c->first = c->second;
      c->second = t;
    }
  } else {
    c->text1 = t1;
    c->text2 = range ? t2 : nullptr;
    c->kind = range ? HSV_CODE_TEXTRANGE : HSV_CODE_TEXT;
    if (range && strcasecmp(t1, t2) > 0) {
      c->text1 = t2;
      c->text2 = t1;
    }
  }
  return c;
}

void free_pairs(HSV_INIPAIR* p)
{
  while (p) {
    HSV_INIPAIR* n = p->next;
    std::free(p->key);
    std::free(p->value);
    std::free(p);
    p = n;
  }
}

void add_codes(HSV_CODE** list, const char* value)
{
  HSV_CODE* add = hsv_ini_parse_codes(value);
  // Newest first: the new entries go in front of the older ones.
  if (!add)
    return;
  HSV_CODE* last = add;
  while (last->next)
    last = last->next;
  last->next = *list;
  *list = add;
}

// Returns -1 only when memory runs out; the sections read up to then stay in g_sections for
// hsv_ini_free.
int parse_file(FILE* f)
{
  char line[258];
  HSV_INISECT* cur = nullptr;
  // Reads at most 256 characters of a line, its newline included.
  while (std::fgets(line, 257, f)) {
    size_t len = std::strlen(line);
    if (len && line[len - 1] != '\n' && !std::feof(f)) {
      // A line longer than the limit: its rest is dropped, not read as a line of its own.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r'))
      line[--len] = '\0';
    const char* p = skip_blanks(line);
    if (!*p)
      continue;
    if (*p == '[') {
      const char* close = std::strchr(p, ']');
      if (!close) {
        cur = nullptr;  // an error line: keys are ignored until the next good header
        continue;
      }
      const char* b = p + 1;
      while (b < close && *b == ' ')
        b++;
      const char* e = close;
      while (e > b && e[-1] == ' ')
        e--;
      HSV_INISECT* s = static_cast<HSV_INISECT*>(std::calloc(1, sizeof(HSV_INISECT)));
      if (!s)
        return -1;
      // Longer names are cut to 63 characters; calloc has already supplied the terminating zero.
      size_t n = size_t(e - b) < sizeof s->name - 1 ? size_t(e - b) : sizeof s->name - 1;
      std::memcpy(s->name, b, n);
      s->next = g_sections;
      g_sections = s;
      cur = s;
      continue;
    }
    // Lines before the first good header are ignored, and so is a line that starts with anything
    // but a letter.
    if (!cur || !std::isalpha(static_cast<unsigned char>(*p)))
      continue;
    const char* k = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '=')
      p++;
    size_t klen = size_t(p - k);
    const char* eq = std::strchr(p, '=');
    if (!eq)
      continue;
    int key = -1;
    // The lengths are compared too, since strncasecmp alone would accept a longer name that merely
    // begins with the key.
    for (int i = 0; i < int(sizeof kKeys / sizeof kKeys[0]); i++)
      if (std::strlen(kKeys[i]) == klen && strncasecmp(k, kKeys[i], klen) == 0)
        key = i;
    if (key < 0)
      continue;
    // Leading blanks are dropped; trailing ones stay part of the value.
    const char* value = skip_blanks(eq + 1);
    if (key == 0) {
      add_codes(&cur->dupkeys, value);
    } else if (key == 1) {
      add_codes(&cur->fatal, value);
    } else {
      HSV_INIPAIR* pr = static_cast<HSV_INIPAIR*>(std::calloc(1, sizeof(HSV_INIPAIR)));
      if (!pr)
        return -1;
      pr->key = strdup(kKeys[key]);
      pr->value = strdup(value);
      if (!pr->key || !pr->value) {
        free_pairs(pr);
        return -1;
      }
      pr->next = cur->pairs;
      cur->pairs = pr;
    }
  }
  return 0;
}

int parse_and_close(FILE* f)
{
  int r = parse_file(f);
  std::fclose(f);
  return r;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#'; }

}  // namespace

// Keeps the entries in written order and skips bad ones: "7, 20 TO 10, x" yields the number 7 and
// the range 10..20. The caller owns the list and frees it with hsv_ini_free_codes.
HSV_CODE* hsv_ini_parse_codes(const char* value)
{
  HSV_CODE* head = nullptr;
  HSV_CODE** tail = &head;
  if (!value)
    return nullptr;
  const char* p = value;
  while (*p) {
    // An entry runs to the next comma outside quotes.
    const char* e = p;
    bool quoted = false;
    while (*e && (quoted || *e != ',')) {
      if (*e == '"')
        quoted = !quoted;
      e++;
    }
    HSV_CODE* c = parse_entry(p, e);
    if (c) {
      *tail = c;
      tail = &c->next;
    }
    p = *e ? e + 1 : e;
  }
  return head;
}

void hsv_ini_free_codes(HSV_CODE* c)
{
  while (c) {
    HSV_CODE* n = c->next;
    std::free(c->text1);
    std::free(c->text2);
    std::free(c);
    c = n;
  }
}

int hsv_ini_load_path(const char* path)
{
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  return f ? parse_and_close(f) : -1;
}

// The first place where the file opens decides: if parsing it then fails, the second place is not
// tried.
int hsv_ini_load(const char* name)
{
  const char* places[] = {"{KVAPP}", "{KVHOME}/bin"};
  for (const char* dir : places) {
    PATH_OBJ* p = path_parse_dir(nullptr, dir);
    if (!p)
      continue;
    FILE* f = nullptr;
    if (path_set_file(p, name) == KVB_OK)
      f = path_fopen(p, "r");
    path_free(p);
    if (f)
      return parse_and_close(f);
  }
  return -1;
}

// The comparison is case-sensitive. Sections with the same name are not merged, so a later one
// hides the earlier one completely.
HSV_INISECT* hsv_ini_section(const char* name)
{
  for (HSV_INISECT* s = g_sections; s; s = s->next)
    if (name && std::strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

// For a repeated key the last line read wins. The two code list keys are never found here, as they
// are not stored as pairs.
const char* hsv_ini_value(const HSV_INISECT* sect, const char* key)
{
  if (!sect || !key)
    return nullptr;
  for (const HSV_INIPAIR* p = sect->pairs; p; p = p->next)
    if (strcasecmp(p->key, key) == 0)
      return p->value;
  return nullptr;
}

// Text entries never match, because only numbers are compared; an empty list gives 0.
int hsv_ini_code_listed(const HSV_CODE* c, long code)
{
  for (; c; c = c->next) {
    if (c->kind == HSV_CODE_NUM && c->first == code)
      return 1;
    if (c->kind == HSV_CODE_RANGE && c->first <= code && code <= c->second)
      return 1;
  }
  return 0;
}

// Pointers obtained from hsv_ini_section, such as the one an alias keeps after OPEN, are invalid
// after this. The next first OPEN loads the file again.
void hsv_ini_free()
{
  while (g_sections) {
    HSV_INISECT* s = g_sections;
    g_sections = s->next;
    hsv_ini_free_codes(s->dupkeys);
    hsv_ini_free_codes(s->fatal);
    free_pairs(s->pairs);
    std::free(s);
  }
  g_state = 0;
}

int hsv_ini_first_open()
{
  if (g_state == 0) {
    if (hsv_ini_load(HSV_INI_FILE) == 0) {
      g_state = 1;
    } else {
      g_state = -1;
      hsv_report(HSV_M_ERROR, 0, "ERRINIFILE");
      // Where it was looked for, so that the file can be put in its place.
      char app[129] = "", home[129] = "";
      kv_get_env("KVAPP", app, sizeof app);
      kv_get_env("KVHOME", home, sizeof home);
      hsv_tlog(0, "%s %s was looked for in %s and in %s/bin; the historian runs without database options\n",
               hsv_now(), HSV_INI_FILE, app, home);
    }
  }
  return g_state == 1;
}

int hsv_ini_loaded() { return g_state == 1; }

// Accepts TRUE in either case, or the single character 1, T or t; a missing key or another value
// counts as false.
int hsv_ini_desc_required(const HSV_INISECT* sect)
{
  const char* v = hsv_ini_value(sect, "SQLDescRequired");
  if (!v)
    return 0;
  if (strcasecmp(v, "TRUE") == 0)
    return 1;
  return std::strlen(v) == 1 && (v[0] == '1' || v[0] == 'T' || v[0] == 't');
}

// The text keeps its length, so it can be changed in the caller's buffer: "DESCENDING" becomes
// "DESC" and six blanks. Texts that do not start with SELECT and a blank, leading blanks aside,
// are left alone.
int hsv_sql_clean_order(char* sql)
{
  if (!sql)
    return 0;
  char* p = sql;
  while (*p == ' ')
    p++;
  if (strncasecmp(p, "SELECT ", 7) != 0)
    return 0;
  // The first whole word ORDER, outside quotes.
  char* order = nullptr;
  char quote = 0;
  for (char* q = p; *q && !order; q++) {
    if (ora_quoted(*q, &quote))
      continue;
    if (strncasecmp(q, "ORDER", 5) == 0 && (q == sql || q[-1] == ' ' || q[-1] == '(') &&
        (q[5] == ' ' || q[5] == '('))
      order = q;
  }
  if (!order)
    return 0;
  // Only the whole words ASCENDING and DESCENDING are cut: a column such as DESCRIPTION stays.
  int changed = 0;
  // ORDER was found outside quotes, so the second scan can start there with a fresh quote state.
  quote = 0;
  for (char* q = order; *q; q++) {
    if (ora_quoted(*q, &quote))
      continue;
    if (q[0] != ' ')
      continue;
    char* w = q + 1;
    char* e = w;
    // Taking the whole identifier, with _, $ and #, keeps a name such as DESCENDING_NO from
    // matching by its beginning.
    while (ident_char(*e))
      e++;
    size_t n = size_t(e - w);
    size_t keep = 0;
    if (n == 9 && strncasecmp(w, "ASCENDING", 9) == 0)
      keep = 3;
    else if (n == 10 && strncasecmp(w, "DESCENDING", 10) == 0)
      keep = 4;
    if (keep) {
      std::memset(w + keep, ' ', n - keep);
      changed = 1;
    }
  }
  return changed;
}
