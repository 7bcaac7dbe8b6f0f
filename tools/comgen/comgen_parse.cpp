// comgen_parse.cpp: reads an interface definition into the model and checks it: names defined once,
// bases and referenced types known, directions and size_is names that make sense, records laid out.

#include "comgen_model.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

namespace comgen {

namespace {

// Splits the definition into tokens, builds a Library from them by recursive descent, then checks
// it and works out record sizes, method slots and default ids. parse runs these steps in that
// order and stops at the first fault. The Parser methods return false on a fault and leave the
// message in its error member, which check uses as well. Names are resolved after the whole text
// is read, so a parameter may use a type defined further down, while bases and record fields need
// theirs defined earlier.
struct Token {
  // RAW is the untouched argument of uuid(...). END closes a successful token list and lets the
  // parser look at the current token without a bounds check.
  enum Kind { IDENT, NUMBER, STRING, RAW, PUNCT, END } kind;
  std::string text;
  int line;
};

// Keeps a reference to the text and not a copy, so the string must outlive the lexer. i is the
// next character to read and line its line number, counted from 1.
class Lexer {
public:
  Lexer(const std::string &t) : s(t) {}
  // Appends the tokens to out and returns true, or returns false with the message and its line in
  // err and err_line. Tokens found before a fault stay in out.
  bool run(std::vector<Token> &out, std::string &err, int &err_line)
  {
    while (true) {
      skip();
      if (i >= s.size()) {
        out.push_back({Token::END, "", line});
        return true;
      }
      char c = s[i];
      if (isalpha((unsigned char)c) || c == '_') {
        size_t b = i;
        while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '_'))
          i++;
        out.push_back({Token::IDENT, s.substr(b, i - b), line});
        // The argument of uuid(...) is taken as it stands.
        if (out.back().text == "uuid") {
          skip();
          if (i < s.size() && s[i] == '(') {
            out.push_back({Token::PUNCT, "(", line});
            size_t close = s.find(')', ++i);
            if (close == std::string::npos) {
              err = "uuid( without )";
              err_line = line;
              return false;
            }
            out.push_back({Token::RAW, s.substr(i, close - i), line});
            // Left on the closing parenthesis, which the next pass turns into a token of its own
            // for attrs to find.
            i = close;
          }
        }
      } else if (isdigit((unsigned char)c) || (c == '-' && i + 1 < s.size() && isdigit((unsigned char)s[i + 1]))) {
        size_t b = i++;
        while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '.'))
          i++;
        out.push_back({Token::NUMBER, s.substr(b, i - b), line});
      } else if (c == '"') {
        std::string v;
        i++;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\n') {
            err = "line break in a string";
            err_line = line;
            return false;
          }
          // The backslash is dropped and the next character kept as it is: \" gives a quote and \n
          // gives the letter n, not a line break.
          if (s[i] == '\\' && i + 1 < s.size())
            i++;
          v.push_back(s[i++]);
        }
        if (i >= s.size()) {
          err = "unterminated string";
          err_line = line;
          return false;
        }
        i++;
        out.push_back({Token::STRING, v, line});
      } else if (strchr("[](){};:,*=", c)) {
        out.push_back({Token::PUNCT, std::string(1, c), line});
        i++;
      } else {
        err = std::string("unexpected character '") + c + "'";
        err_line = line;
        return false;
      }
    }
  }

private:
  void skip()
  {
    while (i < s.size()) {
      if (s[i] == '\n') {
        line++;
        i++;
      } else if (isspace((unsigned char)s[i])) {
        i++;
      } else if (s.compare(i, 2, "//") == 0) {
        while (i < s.size() && s[i] != '\n')
          i++;
      } else if (s.compare(i, 2, "/*") == 0) {
        size_t e = s.find("*/", i + 2);
        // Line breaks inside the comment are counted, or the messages for everything after it
        // would name too small a line. A comment without an end runs to the end of the text.
        for (size_t k = i; k < (e == std::string::npos ? s.size() : e); k++)
          if (s[k] == '\n')
            line++;
        i = e == std::string::npos ? s.size() : e + 2;
      } else {
        break;
      }
    }
  }
  const std::string &s;
  size_t i = 0;
  int line = 1;
};

// The value is the text of the tokens between the parentheses, joined without blanks; it is empty
// for an attribute without parentheses. The line serves the messages.
struct Attr {
  std::string name, value;
  int line;
};

// Walks the token list with pos as its one position. The methods take tokens from there and move
// it forward, with no stepping back.
class Parser {
public:
  Parser(std::vector<Token> t, const std::string &f) : toks(std::move(t)), file(f) {}
  std::string error;

  bool fail(const std::string &m, int line)
  {
    if (error.empty())
      error = file + ":" + std::to_string(line) + ": " + m;
    return false;
  }
  const Token &peek() const { return toks[pos]; }
  // String tokens are left out, so a helpstring whose text is "]" or "interface" is not taken for
  // punctuation or a keyword.
  bool is(const char *t) const { return toks[pos].kind != Token::STRING && toks[pos].text == t; }
  // Moves on if the current token matches and otherwise leaves the position alone, which lets
  // callers try one alternative after another.
  bool accept(const char *t)
  {
    if (!is(t))
      return false;
    pos++;
    return true;
  }
  bool expect(const char *t)
  {
    if (accept(t))
      return true;
    return fail(std::string("'") + t + "' expected, found '" + peek().text + "'", peek().line);
  }
  bool ident(std::string &out)
  {
    if (peek().kind != Token::IDENT)
      return fail("a name expected, found '" + peek().text + "'", peek().line);
    out = toks[pos++].text;
    return true;
  }

  // Reads an optional attribute list. Without an opening bracket it succeeds with out empty, but
  // an empty pair of brackets is a fault, since a name must follow the bracket.
  bool attrs(std::vector<Attr> &out)
  {
    out.clear();
    if (!accept("["))
      return true;
    for (;;) {
      Attr a;
      a.line = peek().line;
      if (!ident(a.name))
        return false;
      if (accept("(")) {
        // A value: raw, string, number, name, or "," lists (size_is(,*p)) kept as text.
        int depth = 1;
        while (depth > 0) {
          if (peek().kind == Token::END)
            return fail("unterminated attribute", a.line);
          if (is("("))
            depth++;
          // Runs for closing parentheses alone, so depth falls once for each. An inner one brings
          // it from 2 to 1 and is added to the value; the outer one ends the loop.
          if (is(")") && --depth == 0)
            break;
          a.value += toks[pos++].text;
        }
        // Steps over the closing parenthesis on which the loop stopped.
        pos++;
      }
      out.push_back(a);
      if (accept("]"))
        return true;
      if (!expect(","))
        return false;
    }
  }

  // Fills g from the 36-character form with hyphens at 8, 13, 18 and 23, with or without braces
  // around it. On a bad digit it reports the fault and may leave g partly filled.
  bool guid(const Attr &a, Guid &g)
  {
    std::string t = a.value;
    if (t.size() == 38 && t[0] == '{')
      t = t.substr(1, 36);
    // Reads n hex digits from offset at: "1F" gives 1 * 16 + 15 = 31. It does no length check of
    // its own, so it must not be called before t is known to have 36 characters.
    auto hex = [&](size_t at, int n, uint64_t &v) {
      v = 0;
      for (int k = 0; k < n; k++) {
        char c = t[at + k];
        if (!isxdigit((unsigned char)c))
          return false;
        v = v * 16 + uint64_t(isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
      }
      return true;
    };
    uint64_t v;
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
      return fail("bad uuid '" + a.value + "'", a.line);
    bool ok = hex(0, 8, v);
    g.d1 = uint32_t(v);
    ok = ok && hex(9, 4, v);
    g.d2 = uint16_t(v);
    ok = ok && hex(14, 4, v);
    g.d3 = uint16_t(v);
    // Offsets of the last eight bytes, two digits each. The step from 21 to 24 passes the hyphen
    // at 23.
    const size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int k = 0; ok && k < 8; k++) {
      ok = hex(at[k], 2, v);
      g.d4[k] = uint8_t(v);
    }
    return ok || fail("bad uuid '" + a.value + "'", a.line);
  }

  // Reads a type without checking that its name exists; check does that later. "unsigned long **"
  // gives base "unsigned long" and 2 pointers, and SAFEARRAY(BSTR)* gives base SAFEARRAY, element
  // BSTR and 1 pointer.
  bool type(Type &t)
  {
    t = Type();
    std::string w;
    if (!ident(w))
      return false;
    if (w == "unsigned") {
      std::string n;
      if (!ident(n))
        return false;
      if (n != "long" && n != "short")
        return fail("unsigned " + n + " is not a type here", toks[pos - 1].line);
      w += " " + n;
    } else if (w == "SAFEARRAY") {
      if (!expect("(") || !ident(t.element) || !expect(")"))
        return false;
    }
    t.base = w;
    while (accept("*"))
      t.pointers++;
    return true;
  }

  bool parse_library(Library &lib)
  {
    std::vector<Attr> a;
    if (!attrs(a))
      return false;
    if (!expect("library") || !ident(lib.name))
      return false;
    bool have_uuid = false;
    for (const Attr &x : a) {
      if (x.name == "uuid")
        have_uuid = guid(x, lib.libid);
      else if (x.name == "helpstring")
        lib.helpstring = x.value;
      else if (x.name == "lcid")
        lib.lcid = uint32_t(strtoul(x.value.c_str(), nullptr, 0));
      else if (x.name == "version") {
        // The parts are two whole numbers and not a decimal fraction: 1.12 is major 1, minor 12,
        // and a plain 2 is major 2, minor 0.
        size_t dot = x.value.find('.');
        lib.major = atoi(x.value.c_str());
        lib.minor = dot == std::string::npos ? 0 : atoi(x.value.c_str() + dot + 1);
      } else
        return fail("unknown attribute '" + x.name + "' of a library", x.line);
    }
    // guid reports a malformed uuid itself, so that case stops here, and the next check speaks of
    // a uuid that is absent.
    if (!error.empty())
      return false;
    if (!have_uuid)
      return fail("the library needs a uuid", toks[pos - 1].line);
    if (!expect("{"))
      return false;
    while (!is("}")) {
      if (peek().kind == Token::END)
        return fail("'}' of the library missing", peek().line);
      if (!item(lib))
        return false;
    }
    pos++;
    accept(";");
    if (peek().kind != Token::END)
      return fail("text after the library", peek().line);
    return true;
  }

  // Reads one declaration with its attributes and appends it to lib. The attributes come before
  // the keyword, so they are collected first and interpreted once the kind is known.
  bool item(Library &lib)
  {
    std::vector<Attr> a;
    int line = peek().line;
    if (!attrs(a))
      return false;
    if (accept("record")) {
      Record r;
      if (!ident(r.name) || !expect("{"))
        return false;
      while (!accept("}")) {
        Field f;
        if (!type(f.type) || !ident(f.name))
          return false;
        if (accept("[")) {
          if (peek().kind != Token::NUMBER)
            return fail("an element count expected", peek().line);
          f.array = atoi(toks[pos++].text.c_str());
          // If the bracket is missing, expect has already recorded its message and this fail
          // leaves it in place.
          if (f.array <= 0 || !expect("]"))
            return fail("an element count above 0 expected", peek().line);
        }
        if (!expect(";"))
          return false;
        r.fields.push_back(f);
      }
      accept(";");
      // The index is taken before the push_back, so it is the one the record is about to get. The
      // same order is needed for enums and interfaces below.
      lib.order.push_back({'r', lib.records.size()});
      lib.records.push_back(r);
      return true;
    }
    if (accept("enum")) {
      Enum e;
      if (!ident(e.name) || !expect("{"))
        return false;
      // Values count up from 0 and go on from an explicit one: A, B = 5, C gives 0, 5, 6. Base 0
      // below also admits hex, so 0x10 is 16.
      int64_t next = 0;
      while (!accept("}")) {
        std::string n;
        if (!ident(n))
          return false;
        if (accept("=")) {
          if (peek().kind != Token::NUMBER)
            return fail("a number expected", peek().line);
          next = strtoll(toks[pos++].text.c_str(), nullptr, 0);
        }
        e.values.push_back({n, next++});
        // A comma may follow the last value. With neither a comma nor a closing brace here, expect
        // is certain to fail and supplies the message.
        if (!accept(",") && !is("}"))
          return expect("}");
      }
      accept(";");
      lib.order.push_back({'e', lib.enums.size()});
      lib.enums.push_back(e);
      return true;
    }
    bool external = accept("extern");
    if (accept("interface")) {
      Interface f;
      f.line = line;
      f.external = external;
      if (!ident(f.name))
        return false;
      // An extern interface is just a name: it has no base, uuid or methods. check therefore skips
      // its body and refuses it as a base, since its slot count is unknown.
      if (external) {
        if (!expect(";"))
          return false;
        lib.order.push_back({'i', lib.interfaces.size()});
        lib.interfaces.push_back(f);
        return true;
      }
      if (!expect(":") || !ident(f.base))
        return false;
      bool have_uuid = false;
      for (const Attr &x : a) {
        if (x.name == "uuid")
          have_uuid = guid(x, f.iid);
        else if (x.name == "dual")
          f.dual = true;
        else if (x.name == "oleautomation")
          f.oleautomation = true;
        else if (x.name == "helpstring")
          f.helpstring = x.value;
        else if (x.name != "object" && x.name != "pointer_default")
          return fail("unknown attribute '" + x.name + "' of an interface", x.line);
      }
      if (!error.empty())
        return false;
      if (!have_uuid)
        return fail("interface " + f.name + " needs a uuid", line);
      if (!expect("{"))
        return false;
      while (!accept("}"))
        if (!method(f))
          return false;
      accept(";");
      lib.order.push_back({'i', lib.interfaces.size()});
      lib.interfaces.push_back(f);
      return true;
    }
    if (external)
      return fail("extern interface expected", line);
    if (accept("coclass")) {
      Coclass c;
      if (!ident(c.name))
        return false;
      bool have_uuid = false;
      for (const Attr &x : a) {
        if (x.name == "uuid")
          have_uuid = guid(x, c.clsid);
        else if (x.name == "helpstring")
          c.helpstring = x.value;
        else
          return fail("unknown attribute '" + x.name + "' of a coclass", x.line);
      }
      if (!error.empty())
        return false;
      if (!have_uuid)
        return fail("coclass " + c.name + " needs a uuid", line);
      if (!expect("{"))
        return false;
      while (!accept("}")) {
        std::vector<Attr> ia;
        if (!attrs(ia))
          return false;
        // Both flags start false, so an interface without attributes is neither the default nor a
        // source.
        CoclassIface ci;
        for (const Attr &x : ia) {
          if (x.name == "default")
            ci.is_default = true;
          else if (x.name == "source")
            ci.source = true;
          else
            return fail("unknown attribute '" + x.name + "' of a coclass interface", x.line);
        }
        if (!expect("interface") || !ident(ci.name) || !expect(";"))
          return false;
        c.ifaces.push_back(ci);
      }
      accept(";");
      lib.coclasses.push_back(c);
      return true;
    }
    return fail("record, enum, interface or coclass expected, found '" + peek().text + "'", peek().line);
  }

  // Reads one method and appends it to f once its closing semicolon is found. Slots and default
  // ids are assigned later by check, which knows where the base interface ends.
  bool method(Interface &f)
  {
    std::vector<Attr> a;
    Method m;
    m.line = peek().line;
    if (!attrs(a))
      return false;
    for (const Attr &x : a) {
      // has_id records that an id was given, because 0 is a possible id and could not mark a
      // missing one.
      if (x.name == "id") {
        m.has_id = true;
        m.id = int32_t(strtol(x.value.c_str(), nullptr, 0));
      } else if (x.name == "propget")
        m.propget = true;
      else if (x.name == "propput")
        m.propput = true;
      else if (x.name == "helpstring")
        m.helpstring = x.value;
      else
        return fail("unknown attribute '" + x.name + "' of a method", x.line);
    }
    std::string ret;
    if (!ident(ret))
      return false;
    if (ret != "HRESULT")
      return fail("methods return HRESULT", m.line);
    if (!ident(m.name) || !expect("("))
      return false;
    // A list that starts with void must end right there, so (void) and () both give no parameters.
    if (accept("void")) {
      if (!expect(")"))
        return false;
    } else if (!accept(")")) {
      for (;;) {
        std::vector<Attr> pa;
        Param p;
        p.line = peek().line;
        if (!attrs(pa))
          return false;
        for (const Attr &x : pa) {
          if (x.name == "in")
            p.in = true;
          else if (x.name == "out")
            p.out = true;
          else if (x.name == "retval")
            p.retval = true;
          else if (x.name == "optional")
            p.optional = true;
          else if (x.name == "size_is") {
            // Leading commas and stars are removed to leave the name of the counting parameter:
            // size_is(,*pn) becomes pn.
            p.size_is = x.value;
            while (!p.size_is.empty() && (p.size_is[0] == ',' || p.size_is[0] == '*'))
              p.size_is.erase(0, 1);
          } else
            return fail("unknown attribute '" + x.name + "' of a parameter", x.line);
        }
        if (!p.in && !p.out)
          p.in = true; // no direction: an input
        if (!type(p.type) || !ident(p.name))
          return false;
        m.params.push_back(p);
        if (accept(")"))
          break;
        if (!expect(","))
          return false;
      }
    }
    if (!expect(";"))
      return false;
    f.methods.push_back(m);
    return true;
  }

  std::vector<Token> toks;
  size_t pos = 0;
  std::string file;
};

// Tells whether a type name is built in and needs no definition. The list also holds void, which
// check refuses separately for parameters.
bool is_scalar(const std::string &b)
{
  static const std::set<std::string> s = {"long", "unsigned long", "short", "unsigned short", "double",
                                          "VARIANT_BOOL", "BSTR", "VARIANT", "HRESULT", "LPWSTR",
                                          "FILETIME", "SAFEARRAY", "IUnknown", "IDispatch", "void"};
  return s.count(b) != 0;
}

// Size and alignment of a field's type on this platform (LP64).
bool layout_of(const Library &lib, const Type &t, size_t &size, size_t &align)
{
  if (t.pointers > 0 || t.base == "BSTR" || t.base == "LPWSTR") {
    size = align = 8;
    return true;
  }
  // The sizes are those of the interface language, where long has 4 bytes, and not those of a C++
  // long on LP64, which has 8. FILETIME has 8 bytes but an alignment of 4.
  const std::map<std::string, std::pair<size_t, size_t>> basic = {
      {"long", {4, 4}},   {"unsigned long", {4, 4}}, {"short", {2, 2}},     {"unsigned short", {2, 2}},
      {"double", {8, 8}}, {"VARIANT_BOOL", {2, 2}},  {"HRESULT", {4, 4}},   {"FILETIME", {8, 4}},
      {"VARIANT", {24, 8}}};
  auto it = basic.find(t.base);
  if (it != basic.end()) {
    size = it->second.first;
    align = it->second.second;
    return true;
  }
  for (const Enum &e : lib.enums)
    if (e.name == t.base) {
      size = align = 4;
      return true;
    }
  // check sets size as it lays out the records in order, so a size of 0 marks one not yet laid
  // out. A record can thus contain earlier records by value, but not itself or a later one; a
  // pointer has returned above already.
  for (const Record &r : lib.records)
    if (r.name == t.base && r.size) {
      size = r.size;
      align = r.align;
      return true;
    }
  return false;
}

// Whether a parameter of a dual interface can travel in a VARIANT: a number, text, VARIANT, enum,
// interface or SAFEARRAY, by value for inputs (a VARIANT also by pointer) and by pointer for outputs.
bool automation_type(const Library &lib, const std::map<std::string, Interface *> &ifaces, const Param &q)
{
  const Type &t = q.type;
  // An output needs one pointer level just to be returned, so that level is taken off. An output
  // long* then counts as a plain long, and an output interface, written with two stars, as the
  // single pointer an input has.
  int ptr = t.pointers - (q.out ? 1 : 0);
  bool iface = t.base == "IUnknown" || t.base == "IDispatch" || ifaces.count(t.base);
  if (iface)
    return ptr == 1;
  if (t.base == "VARIANT")
    return ptr == 0 || (ptr == 1 && !q.out);
  if (t.base == "SAFEARRAY")
    return ptr == 0 && (t.element == "VARIANT" || t.element == "BSTR" || t.element == "long");
  static const std::set<std::string> scalars = {"long", "unsigned long", "short", "double", "VARIANT_BOOL",
                                                "BSTR", "HRESULT"};
  bool is_enum = false;
  for (const Enum &e : lib.enums)
    is_enum = is_enum || e.name == t.base;
  // A parameter with size_is is an array, and its element count would have no place in a VARIANT.
  return ptr == 0 && (scalars.count(t.base) || is_enum) && q.size_is.empty();
}

// Checks the parsed library and completes it: record sizes and alignments, first slots, slots and
// default ids. Records are laid out in order because later ones may contain earlier ones. Messages
// go through p, so parse finds them in the same place as syntax faults.
bool check(Library &lib, Parser &p)
{
  std::set<std::string> names;
  // Enums, records, interfaces and coclasses share one set of names, so an enum and an interface
  // cannot have the same one either.
  auto once = [&](const std::string &n, int line) {
    if (!names.insert(n).second)
      return p.fail("'" + n + "' is defined twice", line);
    return true;
  };
  for (const Enum &e : lib.enums)
    if (!once(e.name, 0))
      return false;
  for (Record &r : lib.records) {
    if (!once(r.name, 0))
      return false;
    size_t off = 0;
    for (const Field &f : r.fields) {
      size_t size, align;
      if (!layout_of(lib, f.type, size, align))
        return p.fail("record " + r.name + ": unknown type '" + f.type.base + "' of " + f.name, 0);
      // Rounds the offset up to the field's alignment. For a long, a double and a short, the long
      // ends at 4, the double moves from 4 to 8 and ends at 16, and the short ends at 18.
      off = (off + align - 1) / align * align;
      off += size * size_t(f.array ? f.array : 1);
      if (align > r.align)
        r.align = align;
    }
    // Pads the end to the largest alignment, so that records in an array stay aligned: the 18
    // bytes of the example above become (18 + 7) / 8 * 8 = 24.
    r.size = (off + r.align - 1) / r.align * r.align;
    if (r.size == 0)
      return p.fail("record " + r.name + " is empty", 0);
  }
  // Holds pointers into lib.interfaces, so no interface may be added to the vector while the map
  // is in use. It is filled completely before the methods are checked, which lets parameters name
  // interfaces defined later.
  std::map<std::string, Interface *> ifaces;
  for (Interface &f : lib.interfaces) {
    if (!once(f.name, f.line))
      return false;
    ifaces[f.name] = &f;
  }
  auto known_type = [&](const std::string &b) {
    if (is_scalar(b) || ifaces.count(b))
      return true;
    for (const Enum &e : lib.enums)
      if (e.name == b)
        return true;
    for (const Record &r : lib.records)
      if (r.name == b)
        return true;
    return false;
  };
  for (Interface &f : lib.interfaces) {
    if (f.external)
      continue;
    // Slots continue after the base: IUnknown takes 0 to 2 and IDispatch goes on to 6. A base that
    // starts at 7 and has 3 methods puts the first slot here at 10. The base must come earlier in
    // the vector, as its own first_slot has to be final by now; comparing the addresses tests
    // that.
    if (f.base == "IUnknown")
      f.first_slot = 3;
    else if (f.base == "IDispatch")
      f.first_slot = 7;
    else if (ifaces.count(f.base) && !ifaces[f.base]->external && ifaces[f.base] != &f &&
             &*ifaces[f.base] < &f) // a base defined before
      f.first_slot = ifaces[f.base]->first_slot + int(ifaces[f.base]->methods.size());
    else
      return p.fail("interface " + f.name + ": base '" + f.base + "' is not defined before it", f.line);
    if (f.dual && f.base == "IUnknown")
      return p.fail("dual interface " + f.name + " must derive from IDispatch", f.line);
    int slot = f.first_slot;
    // A method without an id gets this number plus its place in the interface. The third method
    // gets 0x60020002 even if the first two have ids of their own.
    int32_t next_id = 0x60020000;
    for (Method &m : f.methods) {
      m.slot = slot++;
      if (!m.has_id)
        m.id = next_id + (m.slot - f.first_slot);
      if (m.propget && m.propput)
        return p.fail(m.name + ": propget and propput at once", m.line);
      std::set<std::string> pnames;
      for (size_t i = 0; i < m.params.size(); i++) {
        Param &q = m.params[i];
        if (!pnames.insert(q.name).second)
          return p.fail(m.name + ": parameter '" + q.name + "' twice", q.line);
        if (!known_type(q.type.base) || q.type.base == "void")
          return p.fail(m.name + ": unknown type '" + q.type.base + "' of " + q.name, q.line);
        if (q.type.base == "SAFEARRAY" && q.type.element != "VARIANT" && !is_scalar(q.type.element))
          return p.fail(m.name + ": unknown SAFEARRAY element '" + q.type.element + "'", q.line);
        if (q.out && q.type.pointers == 0)
          return p.fail(m.name + ": out parameter " + q.name + " is not a pointer", q.line);
        // The position is tested as well as the direction: with three parameters, retval is
        // accepted at index 2 and nowhere else.
        if (q.retval && (!q.out || i + 1 != m.params.size()))
          return p.fail(m.name + ": retval must be the last parameter and out", q.line);
        if (q.optional && !q.in)
          return p.fail(m.name + ": an optional parameter is an input", q.line);
        // The counting parameter may stand before or after the array. The address comparison keeps
        // a parameter from counting itself.
        if (!q.size_is.empty()) {
          bool found = false;
          for (const Param &o : m.params)
            found = found || (o.name == q.size_is && &o != &q);
          if (!found)
            return p.fail(m.name + ": size_is names no parameter '" + q.size_is + "'", q.line);
          if (q.type.pointers == 0)
            return p.fail(m.name + ": an array " + q.name + " is a pointer", q.line);
        }
      }
      // The types are known to exist by now; a dual interface must also be callable through
      // IDispatch, where arguments travel as VARIANTs.
      if (f.dual)
        for (const Param &q : m.params)
          if (!automation_type(lib, ifaces, q))
            return p.fail(m.name + ": " + q.name + " is not an automation type (dual interface)", q.line);
      // The last parameter is the new value, so it has to exist and be a pure input; one marked
      // both in and out is refused too.
      if (m.propput && (m.params.empty() || m.params.back().out))
        return p.fail(m.name + ": a property put takes its value last", m.line);
    }
  }
  for (const Coclass &c : lib.coclasses) {
    if (!once(c.name, 0))
      return false;
    // The whole library has been read, so a coclass may list an interface defined after it, and an
    // extern one as well.
    for (const CoclassIface &ci : c.ifaces)
      if (!ifaces.count(ci.name) && ci.name != "IUnknown" && ci.name != "IDispatch")
        return p.fail("coclass " + c.name + ": interface '" + ci.name + "' is not defined", 0);
  }
  return true;
}

} // namespace

// On failure error holds one message and lib may be partly filled, so the caller should not use
// it. On success error is left as it was.
bool parse(const std::string &text, const std::string &file, Library &lib, std::string &error)
{
  std::vector<Token> toks;
  std::string lerr;
  int lline = 0;
  Lexer lx(text);
  if (!lx.run(toks, lerr, lline)) {
    error = file + ":" + std::to_string(lline) + ": " + lerr;
    return false;
  }
  Parser p(std::move(toks), file);
  // check runs only after a complete parse, since it relies on finished declarations.
  if (!p.parse_library(lib) || !check(lib, p)) {
    error = p.error;
    return false;
  }
  return true;
}

} // namespace comgen
