// kvrgs.cpp: the registration-script interpreter.
//
// Grammar (README.md): root blocks `HKCR { ... }`; inside, keys `[ForceRemove|NoRemove|Delete] name
// [= s 'text' | = d 'number'] [{ ... }]` and named values `val name = s 'text' | d 'number'`. Tokens are
// separated by white space (so `{`, `}` and `=` stand alone, and a bare {GUID} is a name); names and
// texts are bare words or quoted in single quotes ('' is a quote inside). The script is tokenised and
// parsed into a tree before anything is written; replacements are made inside tokens, so a replaced
// text (a path with a quote in it) can never change the script's structure.

#include "kvrgs.h"

#include "kvreg.h"

#include <cctype>
#include <cerrno>
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The quoted flag keeps '}' and } apart once the quotes themselves are gone: a quoted token is
// never taken as punctuation, a keyword or a root. The line is the one the token starts on, even
// when its text spans several.
struct Token {
  std::string text;
  bool quoted = false;
  int line = 1;
};

// A value not given in the script has set false, which differs from an empty text. When dword is
// true the number counts and text stays unused.
struct ValueDef {
  bool set = false;
  bool dword = false;
  std::string text;
  DWORD number = 0;
};

// A key owns its sub-keys through the pointers, so the tree under a root is freed with it.
struct KeyDef {
  enum Mode { PLAIN, FORCE_REMOVE, NO_REMOVE, DELETE } mode = PLAIN;
  std::string name;
  ValueDef def; // the default value
  std::vector<std::pair<std::string, ValueDef>> values;
  std::vector<std::unique_ptr<KeyDef>> keys;
};

struct RootDef {
  HKEY root;
  std::vector<std::unique_ptr<KeyDef>> keys;
};

// A recursive-descent parser with no backtracking: pos only moves forward. A method that returns
// false has recorded the reason through fail, and kvrgs_apply relies on that by testing error
// alone. The replacement array is borrowed and must outlive the parsing.
struct Parser {
  std::vector<Token> toks;
  size_t pos = 0;
  std::string error;
  const KVRGS_REPLACEMENT *repl;
  size_t nrepl;

  bool fail(const std::string &why, int line)
  {
    // Only the first failure is kept, as it is the one nearest the cause.
    if (error.empty())
      error = "line " + std::to_string(line) + ": " + why;
    return false;
  }
  bool at_end() const { return pos >= toks.size(); }
  // Valid only while at_end() is false; callers check that first.
  const Token &peek() const { return toks[pos]; }
  // Past the end, the last token's line is reported, or 1 for a script without tokens.
  int line() const { return at_end() ? (toks.empty() ? 1 : toks.back().line) : toks[pos].line; }
  bool is(const char *word) const { return !at_end() && !toks[pos].quoted && toks[pos].text == word; }
  bool is_ci(const char *word) const
  {
    return !at_end() && !toks[pos].quoted && strcasecmp(toks[pos].text.c_str(), word) == 0;
  }
  bool expect(const char *word)
  {
    if (!is(word))
      return fail(std::string("'") + word + "' expected", line());
    pos++;
    return true;
  }

  // Scans the token once and never rescans inserted text, so a percent sign inside a replacement
  // value stays as it is. With X replaced by "1%", "a%X%b" becomes "a1%b".
  bool substitute(const Token &t, std::string &out)
  {
    out.clear();
    const std::string &s = t.text;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] != '%') {
        out.push_back(s[i]);
        continue;
      }
      size_t close = s.find('%', i + 1);
      if (close == std::string::npos)
        return fail("unterminated %NAME%", t.line);
      std::string name = s.substr(i + 1, close - i - 1);
      // Continues after the closing percent sign. In "5%%" the name between the two signs is
      // empty, so the result is "5%".
      i = close;
      if (name.empty()) {
        out.push_back('%');
        continue;
      }
      size_t k = 0;
      while (k < nrepl && strcasecmp(repl[k].name, name.c_str()) != 0)
        k++;
      if (k == nrepl)
        return fail("no replacement for %" + name + "%", t.line);
      out += repl[k].value ? repl[k].value : "";
    }
    return true;
  }

  bool name(std::string &out)
  {
    // Punctuation is tested before replacement and only on bare tokens, so a replacement that
    // expands to "{" still gives a name.
    if (at_end() || (!peek().quoted && (peek().text == "{" || peek().text == "}" || peek().text == "=")))
      return fail("a name expected", line());
    return substitute(toks[pos++], out);
  }

  bool value(ValueDef &v)
  {
    if (is("s")) {
      pos++;
      if (at_end())
        return fail("a text expected after s", line());
      v.set = true;
      return substitute(toks[pos++], v.text);
    }
    if (is("d")) {
      pos++;
      if (at_end())
        return fail("a number expected after d", line());
      std::string t;
      // Taken before the token is consumed, since afterwards line() would report the following
      // token.
      int ln = peek().line;
      if (!substitute(toks[pos++], t))
        return false;
      char *end = nullptr;
      errno = 0;
      // Base 0 accepts prefixes: "0x10" is 16, "010" is 8 and "10" is ten.
      unsigned long long n = strtoull(t.c_str(), &end, 0);
      // strtoull turns a minus sign into a wrapped large number instead of failing, hence the test
      // for '-'. *end catches trailing characters as in "12x", errno catches 64-bit overflow, and
      // the range test keeps the number within a DWORD.
      if (t.empty() || *end || errno || n > 0xFFFFFFFFull || t[0] == '-')
        return fail("bad number '" + t + "'", ln);
      v.set = true;
      v.dword = true;
      v.number = DWORD(n);
      return true;
    }
    return fail("value type s or d expected", line());
  }

  // Reads entries up to the closing brace or the end of the script and leaves the brace to the
  // caller, whose expect("}") reports a missing one. The owner is null directly below a root,
  // where named values have no key to go to and val is read as a key name.
  bool body(std::vector<std::unique_ptr<KeyDef>> &keys, KeyDef *owner, int depth)
  {
    // Limits the recursion here and, since the tree can be no deeper, in register_keys and
    // unregister_keys as well.
    if (depth > 64)
      return fail("keys nested too deep", line());
    while (!at_end() && !is("}")) {
      if (owner && is_ci("val")) {
        pos++;
        std::pair<std::string, ValueDef> nv;
        if (!name(nv.first) || !expect("=") || !value(nv.second))
          return false;
        owner->values.push_back(std::move(nv));
        continue;
      }
      auto k = std::make_unique<KeyDef>();
      // The modifiers match in any case but only as bare words, so a key really named Delete has
      // to be written in quotes.
      if (is_ci("ForceRemove")) {
        k->mode = KeyDef::FORCE_REMOVE;
        pos++;
      } else if (is_ci("NoRemove")) {
        k->mode = KeyDef::NO_REMOVE;
        pos++;
      } else if (is_ci("Delete")) {
        k->mode = KeyDef::DELETE;
        pos++;
      }
      if (!name(k->name))
        return false;
      // Checked after replacement, so a value such as "C:\x" cannot turn one key name into a path
      // of several keys.
      if (k->name.empty() || k->name.find('\\') != std::string::npos)
        return fail("a key name is one non-empty name without '\\'", line());
      // The default value comes before the block, and both are optional: name = s 'text' { ... }.
      if (is("=")) {
        pos++;
        if (!value(k->def))
          return false;
      }
      if (is("{")) {
        pos++;
        if (!body(k->keys, k.get(), depth + 1) || !expect("}"))
          return false;
      }
      keys.push_back(std::move(k));
    }
    return true;
  }
};

bool tokenize(const char *s, std::vector<Token> &toks, std::string &error)
{
  int line = 1;
  for (size_t i = 0; s[i];) {
    char c = s[i];
    if (c == '\n') {
      line++;
      i++;
    } else if (isspace((unsigned char)c)) {
      i++;
    } else if (c == '\'') {
      Token t{std::string(), true, line};
      i++;
      for (;;) {
        if (!s[i]) {
          error = "line " + std::to_string(t.line) + ": unterminated quoted text";
          return false;
        }
        // The doubled quote must be tested before the single one, or 'it''s' would end after "it"
        // instead of giving "it's".
        if (s[i] == '\'' && s[i + 1] == '\'') {
          t.text.push_back('\'');
          i += 2;
        } else if (s[i] == '\'') {
          i++;
          break;
        } else {
          if (s[i] == '\n')
            line++;
          t.text.push_back(s[i++]);
        }
      }
      toks.push_back(std::move(t));
    } else {
      Token t{std::string(), false, line};
      // A bare word ends at white space or a quote, not at punctuation: "a=b" is one token, while
      // "a = b" is three.
      while (s[i] && !isspace((unsigned char)s[i]) && s[i] != '\'')
        t.text.push_back(s[i++]);
      toks.push_back(std::move(t));
    }
  }
  return true;
}

// Accepts the short and long names in any case; null means the word is not a root.
HKEY root_of(const std::string &w)
{
  struct {
    const char *a, *b;
    HKEY k;
  } roots[] = {{"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
               {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
               {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
               {"HKU", "HKEY_USERS", HKEY_USERS}};
  for (auto &r : roots)
    if (strcasecmp(w.c_str(), r.a) == 0 || strcasecmp(w.c_str(), r.b) == 0)
      return r.k;
  return nullptr;
}

LONG set_value(HKEY k, const char *name, const ValueDef &v)
{
  if (v.dword)
    return RegSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v.number), 4);
  // The size of a REG_SZ includes its terminator, so "abc" is written as 4 bytes.
  return RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.text.c_str()), DWORD(v.text.size() + 1));
}

bool has_subkeys(HKEY k)
{
  char name[256];
  DWORD len = sizeof name;
  // Asks for the first sub-key only. Any result other than "no more items" counts as having
  // sub-keys, so a failed query keeps the key rather than deleting it.
  return RegEnumKeyEx(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
}

// Works top down, as a key must be open before its values and sub-keys can be written, and stops
// at the first error; undoing the earlier work is left to kvrgs_apply.
LONG register_keys(HKEY parent, const std::vector<std::unique_ptr<KeyDef>> &keys)
{
  for (const auto &k : keys) {
    const char *n = k->name.c_str();
    if (k->mode == KeyDef::DELETE || k->mode == KeyDef::FORCE_REMOVE) {
      LONG rc = RegDeleteTree(parent, n);
      // A key that is already absent is what the removal wanted, so it is no error.
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return rc;
      // Delete ends here, and anything the script puts in its block is ignored; ForceRemove goes
      // on to create the key afresh.
      if (k->mode == KeyDef::DELETE)
        continue;
    }
    HKEY h;
    LONG rc = RegCreateKeyEx(parent, n, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS)
      return rc;
    if (k->def.set)
      rc = set_value(h, nullptr, k->def);
    for (size_t i = 0; rc == ERROR_SUCCESS && i < k->values.size(); i++)
      rc = set_value(h, k->values[i].first.c_str(), k->values[i].second);
    if (rc == ERROR_SUCCESS)
      rc = register_keys(h, k->keys);
    // Closed before rc is examined, so the handle is released on failure too.
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS)
      return rc;
  }
  return ERROR_SUCCESS;
}

// Unregistering: NoRemove keys stay (their script sub-keys and values go), ForceRemove keys go with
// everything below them, plain keys go when nothing but the script's own content was in them.
LONG unregister_keys(HKEY parent, const std::vector<std::unique_ptr<KeyDef>> &keys)
{
  // One failure does not stop the cleanup: the other keys are still tried, and the last error seen
  // is returned.
  LONG result = ERROR_SUCCESS;
  for (const auto &k : keys) {
    const char *n = k->name.c_str();
    // Registering never creates a Delete key, so there is nothing to take back.
    if (k->mode == KeyDef::DELETE)
      continue;
    if (k->mode == KeyDef::FORCE_REMOVE) {
      LONG rc = RegDeleteTree(parent, n);
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        result = rc;
      continue;
    }
    HKEY h;
    LONG rc = RegOpenKeyEx(parent, n, 0, KEY_ALL_ACCESS, &h);
    if (rc == ERROR_FILE_NOT_FOUND)
      continue;
    if (rc != ERROR_SUCCESS) {
      result = rc;
      continue;
    }
    // Sub-keys go first, so that the has_subkeys test below sees only those that were kept or are
    // not from the script.
    rc = unregister_keys(h, k->keys);
    if (rc != ERROR_SUCCESS)
      result = rc;
    for (const auto &v : k->values) {
      rc = RegDeleteValue(h, v.first.c_str());
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        result = rc;
    }
    bool keep = k->mode == KeyDef::NO_REMOVE || has_subkeys(h);
    RegCloseKey(h);
    if (!keep) {
      rc = RegDeleteKey(parent, n);
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        result = rc;
    }
  }
  return result;
}

void put_error(char *error, size_t size, const std::string &text)
{
  // The text goes through "%s" because messages can contain percent signs, as in "no replacement
  // for %X%". A long one is cut to fit.
  if (error && size)
    snprintf(error, size, "%s", text.c_str());
}

} // namespace

LONG kvrgs_apply(const char *script, const KVRGS_REPLACEMENT *replacements, size_t count, BOOL do_register,
                 char *error, size_t error_size)
{
  // Clears any older message first, so an invalid-parameter return leaves an empty text.
  put_error(error, error_size, "");
  if (!script || (count && !replacements))
    return ERROR_INVALID_PARAMETER;
  Parser p;
  p.repl = replacements;
  p.nrepl = count;
  std::string terr;
  if (!tokenize(script, p.toks, terr)) {
    put_error(error, error_size, terr);
    return ERROR_INVALID_DATA;
  }
  // All roots are parsed before the first registry call, so an error in the last block still
  // leaves the registry untouched.
  std::vector<RootDef> roots;
  while (!p.at_end()) {
    RootDef r;
    r.root = p.peek().quoted ? nullptr : root_of(p.peek().text);
    if (!r.root) {
      p.fail("a root key (HKCR, HKCU, HKLM, HKU) expected", p.line());
      break;
    }
    p.pos++;
    if (!p.expect("{") || !p.body(r.keys, nullptr, 0) || !p.expect("}"))
      break;
    roots.push_back(std::move(r));
  }
  if (!p.error.empty()) {
    put_error(error, error_size, p.error);
    return ERROR_INVALID_DATA;
  }
  LONG rc = ERROR_SUCCESS;
  for (const RootDef &r : roots) {
    rc = do_register ? register_keys(r.root, r.keys) : unregister_keys(r.root, r.keys);
    if (rc != ERROR_SUCCESS)
      break;
  }
  if (rc != ERROR_SUCCESS && do_register) {
    // Walks every root, including those not reached, where missing keys are simply passed over.
    // The results are dropped so that rc still names the failure that caused the undo.
    for (const RootDef &r : roots)
      unregister_keys(r.root, r.keys);
  }
  if (rc != ERROR_SUCCESS)
    put_error(error, error_size, "registry error " + std::to_string(rc));
  return rc;
}
