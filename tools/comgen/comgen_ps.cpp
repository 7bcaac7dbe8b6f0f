// comgen_ps.cpp: writes <base>_ps.cpp, the proxies and stubs that carry an interface's calls to
// another process (platform/com/PROTOCOL.md gives the value forms), and the codecs of the records
// they carry. An interface with a parameter of a form not carried (a pointer deeper than these
// forms, a count that is not an integer parameter) gets a comment in place of a proxy.

#include "comgen_model.h"

#include <set>
#include <sstream>

namespace comgen {

namespace {

enum class Kind { none, i32, u32, i16, u16, f64, bstr, lpwstr, filetime, variant, iface, array, record };

// How a parameter travels.
enum class Shape {
  value,        // [in] by value
  in_ptr,       // [in] T *: may be null
  out_val,      // [out] or [in, out] T *
  in_array,     // [in, size_is(n)] T *
  out_array,    // [out] or [in, out], size_is(n)] T *: the caller's memory of n elements
  callee_array, // [out, size_is(, *n)] T **: allocated by the callee with the task allocator
  callee_value, // [out] T **: one value allocated by the callee
};

const Interface *find(const Library &lib, const std::string &n)
{
  for (const Interface &f : lib.interfaces)
    if (f.name == n)
      return &f;
  return nullptr;
}

const Record *find_record(const Library &lib, const std::string &n)
{
  for (const Record &r : lib.records)
    if (r.name == n)
      return &r;
  return nullptr;
}

bool is_enum_name(const Library &lib, const std::string &n)
{
  for (const Enum &e : lib.enums)
    if (e.name == n)
      return true;
  return false;
}

Kind kind_of(const Library &lib, const std::string &b)
{
  if (b == "long" || b == "HRESULT" || is_enum_name(lib, b))
    return Kind::i32;
  if (b == "unsigned long")
    return Kind::u32;
  if (b == "short" || b == "VARIANT_BOOL")
    return Kind::i16;
  if (b == "unsigned short")
    return Kind::u16;
  if (b == "double")
    return Kind::f64;
  if (b == "BSTR")
    return Kind::bstr;
  if (b == "LPWSTR")
    return Kind::lpwstr;
  if (b == "FILETIME")
    return Kind::filetime;
  if (b == "VARIANT")
    return Kind::variant;
  if (b == "SAFEARRAY")
    return Kind::array;
  if (b == "IUnknown" || b == "IDispatch" || find(lib, b))
    return Kind::iface;
  if (find_record(lib, b))
    return Kind::record;
  return Kind::none;
}

bool is_count_kind(Kind k)
{
  return k == Kind::i32 || k == Kind::u32 || k == Kind::i16 || k == Kind::u16;
}

// The C++ type of one element.
std::string ctype(const std::string &b, Kind k)
{
  switch (k) {
  case Kind::i32: return b == "long" ? "LONG" : b;
  case Kind::u32: return "ULONG";
  case Kind::i16: return b == "short" ? "SHORT" : "VARIANT_BOOL";
  case Kind::u16: return "USHORT";
  case Kind::f64: return "DOUBLE";
  case Kind::bstr: return "BSTR";
  case Kind::lpwstr: return "LPOLESTR";
  case Kind::filetime: return "FILETIME";
  case Kind::variant: return "VARIANT";
  case Kind::iface: return b + " *";
  case Kind::array: return "SAFEARRAY *";
  case Kind::record: return b;
  default: return "";
  }
}

// The fewest bytes an element takes on the wire (for checking a count against the frame).
size_t min_size(const Library &lib, const std::string &b, Kind k)
{
  switch (k) {
  case Kind::i32:
  case Kind::u32: return 4;
  case Kind::i16:
  case Kind::u16:
  case Kind::variant: return 2;
  case Kind::f64:
  case Kind::filetime: return 8;
  case Kind::record: {
    size_t n = 0;
    for (const Field &f : find_record(lib, b)->fields)
      n += min_size(lib, f.type.base, kind_of(lib, f.type.base)) * size_t(f.array ? f.array : 1);
    return n ? n : 1;
  }
  default: return 1;
  }
}

std::string iid_of(const std::string &b)
{
  return "IID_" + b;
}

// Statements on one element `e` of base type b: write it to `w`, read it from `r` (e holds its
// initial value), free what it owns, give it its initial value.
std::string put(Kind k, const std::string &b, const std::string &w, const std::string &e)
{
  switch (k) {
  case Kind::i32: return w + ".i32(int32_t(" + e + "));";
  case Kind::u32: return w + ".u32(uint32_t(" + e + "));";
  case Kind::i16:
  case Kind::u16: return w + ".u16(uint16_t(" + e + "));";
  case Kind::f64: return w + ".f64(" + e + ");";
  case Kind::bstr: return w + ".bstr(" + e + ");";
  case Kind::lpwstr: return w + ".lpwstr(" + e + ");";
  case Kind::filetime: return w + ".u32(" + e + ".dwLowDateTime); " + w + ".u32(" + e + ".dwHighDateTime);";
  case Kind::variant: return "ok = ok && kvwire_put_variant(" + w + ", " + e + ", objs);";
  case Kind::iface: return "ok = ok && objs.put_object(" + w + ", " + e + ", " + iid_of(b) + ");";
  case Kind::array: return "ok = ok && kvwire_put_array(" + w + ", " + e + ", objs);";
  case Kind::record: return "ok = ok && kvps_put_" + b + "(" + w + ", " + e + ", objs);";
  default: return "";
  }
}

std::string get(Kind k, const std::string &b, const std::string &r, const std::string &e)
{
  std::string t = ctype(b, k);
  switch (k) {
  case Kind::i32: return e + " = " + t + "(" + r + ".i32());";
  case Kind::u32: return e + " = " + r + ".u32();";
  case Kind::i16:
  case Kind::u16: return e + " = " + t + "(" + r + ".u16());";
  case Kind::f64: return e + " = " + r + ".f64();";
  case Kind::bstr: return r + ".bstr(&" + e + ");";
  case Kind::lpwstr: return r + ".lpwstr(&" + e + ");";
  case Kind::filetime: return e + ".dwLowDateTime = " + r + ".u32(); " + e + ".dwHighDateTime = " + r + ".u32();";
  case Kind::variant: return "if (!kvwire_get_variant(" + r + ", &" + e + ", objs)) " + r + ".fail();";
  case Kind::iface:
    return "{ IUnknown *u = nullptr; if (!objs.get_object(" + r + ", " + iid_of(b) + ", &u)) " + r + ".fail(); " + e +
           " = static_cast<" + b + " *>(u); }";
  case Kind::array: return "if (!kvwire_get_array(" + r + ", &" + e + ", objs)) " + r + ".fail();";
  case Kind::record: return "kvps_get_" + b + "(" + r + ", &" + e + ", objs);";
  default: return "";
  }
}

std::string clear_stmt(Kind k, const std::string &b, const std::string &e)
{
  switch (k) {
  case Kind::bstr: return "SysFreeString(" + e + "); " + e + " = nullptr;";
  case Kind::lpwstr: return "CoTaskMemFree(" + e + "); " + e + " = nullptr;";
  case Kind::variant: return "VariantClear(&" + e + ");";
  case Kind::iface: return "if (" + e + ") " + e + "->Release(); " + e + " = nullptr;";
  case Kind::array: return "if (" + e + ") SafeArrayDestroy(" + e + "); " + e + " = nullptr;";
  case Kind::record: return "kvps_clear_" + b + "(&" + e + ");";
  default: return "";
  }
}

// As one statement (a block), to stand after an if or for.
std::string clear(Kind k, const std::string &b, const std::string &e)
{
  std::string s = clear_stmt(k, b, e);
  return s.empty() ? s : "{ " + s + " }";
}

std::string init(Kind k, const std::string &e)
{
  return k == Kind::variant ? "VariantInit(&" + e + ");" : e + " = {};";
}

// An element that an object hands out: an interface is asked for its declared IID first (an object
// may give a pointer of another of its interfaces); the others are written as they are.
std::string put_out(Kind k, const std::string &b, const std::string &w, const std::string &e)
{
  if (k != Kind::iface)
    return put(k, b, w, e);
  return "{ IUnknown *q = nullptr; if (" + e + " && FAILED(" + e + "->QueryInterface(" + iid_of(b) +
         ", reinterpret_cast<void **>(&q)))) hr = E_NOINTERFACE; ok = ok && objs.put_object(" + w + ", q, " + iid_of(b) +
         "); if (q) q->Release(); }";
}

// A record is carried when each of its fields is: a value, an interface pointer, or a fixed array.
bool record_carried(const Library &lib, const Record &r)
{
  for (const Field &f : r.fields) {
    Kind k = kind_of(lib, f.type.base);
    int ptrs = k == Kind::iface ? 1 : 0;
    if (k == Kind::none || f.type.pointers != ptrs)
      return false;
    if (k == Kind::record && !record_carried(lib, *find_record(lib, f.type.base)))
      return false;
  }
  return true;
}

struct Form {
  Kind kind = Kind::none;
  Shape shape = Shape::value;
  bool in = false, out = false;
  int count = -1; // the counting parameter of an array
  std::string base;
};

bool form_of(const Library &lib, const Method &m, size_t n, Form *f);

// The counting parameter: an integer [in] by value, or an [out] / [in, out] pointer to one.
bool count_form(const Library &lib, const Method &m, size_t c, bool must_be_out, bool must_have_in)
{
  const Param &p = m.params[c];
  if (!p.size_is.empty())
    return false;
  Form f;
  if (!form_of(lib, m, c, &f) || !is_count_kind(f.kind))
    return false;
  if (f.shape != Shape::value && f.shape != Shape::out_val)
    return false;
  if (must_be_out && !f.out)
    return false;
  if (must_have_in && !f.in)
    return false;
  return true;
}

bool form_of(const Library &lib, const Method &m, size_t n, Form *f)
{
  const Param &p = m.params[n];
  f->base = p.type.base;
  f->kind = kind_of(lib, p.type.base);
  if (f->kind == Kind::none)
    return false;
  if (f->kind == Kind::record && !record_carried(lib, *find_record(lib, p.type.base)))
    return false;
  int extra = p.type.pointers - (f->kind == Kind::iface ? 1 : 0);
  f->out = p.out || p.retval;
  f->in = p.in || !f->out;
  if (extra < 0)
    return false;
  if (!p.size_is.empty()) {
    for (size_t c = 0; c < m.params.size(); c++)
      if (c != n && m.params[c].name == p.size_is)
        f->count = int(c);
    if (f->count < 0)
      return false;
    if (extra == 1 && !f->out)
      f->shape = Shape::in_array;
    else if (extra == 1)
      f->shape = Shape::out_array;
    else if (extra == 2 && f->out && !f->in)
      f->shape = Shape::callee_array;
    else
      return false;
    // An array in the caller's memory is counted before the call; one the callee makes, after it.
    bool callee = f->shape == Shape::callee_array;
    return count_form(lib, m, size_t(f->count), callee, !callee);
  }
  if (!f->out) {
    if (extra > 1)
      return false;
    f->shape = extra == 0 ? Shape::value : Shape::in_ptr;
    return true;
  }
  if (extra == 1) {
    f->shape = Shape::out_val;
    return true;
  }
  if (extra == 2 && f->kind != Kind::iface && !f->in) {
    f->shape = Shape::callee_value;
    return true;
  }
  return false;
}

// The interface and its bases in the library, IUnknown's or IDispatch's first child first; empty
// when the chain leaves the library. *dispatch tells whether it derives from IDispatch.
std::vector<const Interface *> chain(const Library &lib, const Interface &f, bool *dispatch)
{
  std::vector<const Interface *> c;
  for (const Interface *i = &f; i; i = find(lib, i->base)) {
    if (i->external)
      return {};
    c.insert(c.begin(), i);
    if (i->base == "IUnknown" || i->base == "IDispatch") {
      *dispatch = i->base == "IDispatch";
      return c;
    }
  }
  return {};
}

std::string why_not(const Library &lib, const std::vector<const Interface *> &c)
{
  for (const Interface *i : c)
    for (const Method &m : i->methods)
      for (size_t n = 0; n < m.params.size(); n++) {
        Form f;
        if (!form_of(lib, m, n, &f))
          return m.cpp_name() + "(" + m.params[n].name + ")";
      }
  return std::string();
}

std::string var(size_t n)
{
  return "p" + std::to_string(n);
}

void write_record(std::ostream &o, const Library &lib, const Record &r)
{
  auto each = [&](const Field &f, const std::string &prefix, auto fn) {
    Kind k = kind_of(lib, f.type.base);
    if (f.array)
      o << "  for (int i = 0; i < " << f.array << "; i++)\n    " << fn(k, f.type.base, prefix + f.name + "[i]") << "\n";
    else
      o << "  " << fn(k, f.type.base, prefix + f.name) << "\n";
  };
  o << "[[maybe_unused]] bool kvps_put_" << r.name << "(KvWireWriter &w, const " << r.name
    << " &v, KvWireObjects &objs)\n{\n  bool ok = true;\n  (void)objs;\n";
  for (const Field &f : r.fields)
    each(f, "v.", [&](Kind k, const std::string &b, const std::string &e) { return put(k, b, "w", e); });
  o << "  return ok;\n}\n\n";
  o << "// Fills *v (all fields initial first); a failure fails the reader and leaves v to be cleared.\n";
  o << "[[maybe_unused]] void kvps_get_" << r.name << "(KvWireReader &r, " << r.name
    << " *v, KvWireObjects &objs)\n{\n";
  for (const Field &f : r.fields)
    each(f, "v->", [&](Kind k, const std::string &, const std::string &e) { return init(k, e); });
  for (const Field &f : r.fields)
    each(f, "v->", [&](Kind k, const std::string &b, const std::string &e) { return get(k, b, "r", e); });
  o << "  (void)objs;\n}\n\n";
  o << "[[maybe_unused]] void kvps_clear_" << r.name << "(" << r.name << " *v)\n{\n";
  for (const Field &f : r.fields) {
    Kind k = kind_of(lib, f.type.base);
    if (!clear(k, f.type.base, "x").empty())
      each(f, "v->", [&](Kind k2, const std::string &b, const std::string &e) { return clear(k2, b, e); });
  }
  o << "  (void)v;\n}\n\n";
}

// The count of array n as the proxy sees it before the call (its caller's value).
std::string proxy_count(const std::vector<Form> &forms, int c)
{
  std::string v = var(size_t(c));
  return "uint32_t(" + (forms[size_t(c)].shape == Shape::value ? v : "*" + v) + ")";
}

void write_stub(std::ostream &o, const Library &lib, const Interface &f, const std::vector<const Interface *> &c,
                bool dispatch)
{
  o << "HRESULT stub_" << f.name
    << "(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)\n{\n";
  o << "  " << f.name << " *itf = static_cast<" << f.name << " *>(obj);\n  bool ok = true;\n  switch (slot) {\n";
  if (dispatch)
    o << "  case 3:\n  case 4:\n  case 5:\n  case 6:\n    // IDispatch of the dual interface\n"
         "    return kvcom_dispatch_stub()(static_cast<IDispatch *>(itf), slot, in, out, objs);\n";
  for (const Interface *i : c)
    for (const Method &m : i->methods) {
      o << "  case " << m.slot << ": {\n";
      std::vector<Form> forms(m.params.size());
      for (size_t n = 0; n < m.params.size(); n++)
        form_of(lib, m, n, &forms[n]);
      // Locals.
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string t = ctype(fm.base, fm.kind), v = var(n);
        switch (fm.shape) {
        case Shape::value:
        case Shape::in_ptr:
        case Shape::out_val:
          o << "    " << t << " " << v << ";\n    " << init(fm.kind, v) << "\n";
          if (fm.shape == Shape::in_ptr)
            o << "    bool has" << n << " = false;\n";
          break;
        case Shape::in_array:
        case Shape::out_array: o << "    std::vector<" << t << "> " << v << ";\n    bool has" << n << " = false;\n"; break;
        case Shape::callee_array:
        case Shape::callee_value: o << "    " << t << " *" << v << " = nullptr;\n"; break;
        }
      }
      // Arguments, in declaration order.
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        if (!fm.in)
          continue;
        switch (fm.shape) {
        case Shape::value:
        case Shape::out_val: o << "    " << get(fm.kind, fm.base, "in", v) << "\n"; break;
        case Shape::in_ptr:
          o << "    { uint8_t f = in.u8(); if (f > 1) in.fail(); has" << n << " = f == 1; }\n    if (has" << n << ") "
            << get(fm.kind, fm.base, "in", v) << "\n";
          break;
        case Shape::in_array:
        case Shape::out_array:
          o << "    { uint8_t f = in.u8(); uint32_t c = 0; if (f > 1) in.fail(); has" << n << " = f == 1;\n"
            << "      if (has" << n << " && in.count(&c, " << min_size(lib, fm.base, fm.kind) << ")) {\n"
            << "        " << v << ".resize(c);\n        for (uint32_t i = 0; i < c && in.ok(); i++)\n          "
            << get(fm.kind, fm.base, "in", v + "[i]") << "\n      }\n    }\n";
          break;
        default: break;
        }
      }
      // Counted arrays match their counts; an [out] array in the caller's memory is made here.
      o << "    HRESULT hr = RPC_E_INVALID_METHOD;\n    bool counted = true;\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n), cnt = "uint32_t(" + var(size_t(fm.count)) + ")";
        if (fm.shape == Shape::in_array || (fm.shape == Shape::out_array && fm.in))
          o << "    counted = counted && (has" << n << " ? " << v << ".size() == " << cnt << " : " << cnt << " == 0);\n";
        else if (fm.shape == Shape::out_array)
          o << "    bool fits" << n << " = uint64_t(" << cnt << ") * sizeof(" << ctype(fm.base, fm.kind)
            << ") <= KVWIRE_MAX_FRAME;\n    if (fits" << n << ") { " << v << ".resize(" << cnt << "); has" << n
            << " = true; }\n";
      }
      o << "    if (!in.at_end() || !counted) {\n      in.fail();\n";
      for (size_t n = 0; n < m.params.size(); n++)
        if (forms[n].shape == Shape::out_array && !forms[n].in)
          o << "    } else if (!fits" << n << ") {\n      hr = E_OUTOFMEMORY;\n";
      o << "    } else {\n      hr = itf->" << m.cpp_name() << "(";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        o << (n ? ", " : "");
        switch (fm.shape) {
        case Shape::value: o << v; break;
        case Shape::in_ptr: o << "has" << n << " ? &" << v << " : nullptr"; break;
        case Shape::out_val:
        case Shape::callee_array:
        case Shape::callee_value: o << "&" << v; break;
        case Shape::in_array:
        case Shape::out_array: o << "has" << n << " ? " << v << ".data() : nullptr"; break;
        }
      }
      o << ");\n      if (SUCCEEDED(hr)) {\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        if (!fm.out)
          continue;
        switch (fm.shape) {
        case Shape::out_val: o << "        " << put_out(fm.kind, fm.base, "out", v) << "\n"; break;
        case Shape::out_array:
          o << "        out.u8(1);\n        out.u32(uint32_t(" << v << ".size()));\n        for (auto &e : " << v
            << ")\n          " << put_out(fm.kind, fm.base, "out", "e") << "\n";
          break;
        case Shape::callee_array:
          o << "        out.u8(" << v << " ? 1 : 0);\n        if (" << v << ") {\n          out.u32(uint32_t("
            << var(size_t(fm.count)) << "));\n          for (uint32_t i = 0; i < uint32_t(" << var(size_t(fm.count))
            << "); i++)\n            " << put_out(fm.kind, fm.base, "out", v + "[i]") << "\n        }\n";
          break;
        case Shape::callee_value:
          o << "        out.u8(" << v << " ? 1 : 0);\n        if (" << v << ") { "
            << put_out(fm.kind, fm.base, "out", "(*" + v + ")") << " }\n";
          break;
        default: break;
        }
      }
      o << "        if (!ok) hr = RPC_E_SERVERFAULT;\n      }\n    }\n";
      // What the call left is freed.
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        std::string cl = clear(fm.kind, fm.base, "x");
        switch (fm.shape) {
        case Shape::value:
        case Shape::in_ptr:
        case Shape::out_val:
          if (!cl.empty())
            o << "    " << clear(fm.kind, fm.base, v) << "\n";
          break;
        case Shape::in_array:
        case Shape::out_array:
          if (!cl.empty())
            o << "    for (auto &e : " << v << ")\n      " << clear(fm.kind, fm.base, "e") << "\n";
          break;
        case Shape::callee_array:
          o << "    if (" << v << ") {\n";
          if (!cl.empty())
            o << "      for (uint32_t i = 0; i < uint32_t(" << var(size_t(fm.count)) << "); i++)\n        "
              << clear(fm.kind, fm.base, v + "[i]") << "\n";
          o << "      CoTaskMemFree(" << v << ");\n    }\n";
          break;
        case Shape::callee_value:
          o << "    if (" << v << ") {\n";
          if (!cl.empty())
            o << "      " << clear(fm.kind, fm.base, "(*" + v + ")") << "\n";
          o << "      CoTaskMemFree(" << v << ");\n    }\n";
          break;
        }
      }
      o << "    return hr;\n  }\n";
    }
  o << "  default:\n    (void)ok;\n    (void)objs;\n    (void)out;\n    (void)itf;\n    in.fail();\n    return RPC_E_INVALID_METHOD;\n  }\n}\n\n";
}

std::string param_decl(const Library &lib, const Param &p, const Form &fm)
{
  (void)lib;
  std::string s = ctype(fm.base, fm.kind) + " ";
  if (fm.kind == Kind::iface)
    s = fm.base + " *";
  int extra = p.type.pointers - (fm.kind == Kind::iface ? 1 : 0);
  for (int i = 0; i < extra; i++)
    s += "*";
  return s;
}

void write_proxy(std::ostream &o, const Library &lib, const Interface &f, const std::vector<const Interface *> &c,
                 bool dispatch)
{
  std::string cls = "Proxy_" + f.name;
  o << "class " << cls << " final : public KvComProxyBase, public " << f.name << " {\npublic:\n";
  o << "  explicit " << cls << "(KvComProxyManager *mgr) : KvComProxyBase(mgr, IID_" << f.name << ") {}\n";
  o << "  IUnknown *unknown() override { return static_cast<" << f.name << " *>(this); }\n";
  o << "  HRESULT QueryInterface(REFIID riid, void **out) override\n  {\n    if (!out)\n      return E_POINTER;\n";
  o << "    if (";
  for (size_t n = 0; n < c.size(); n++)
    o << (n ? " || " : "") << "riid == IID_" << c[n]->name;
  o << ") {\n      AddRef();\n      *out = static_cast<" << f.name
    << " *>(this);\n      return S_OK;\n    }\n    return proxy_query(riid, out); // IUnknown: the object's identity\n  }\n";
  o << "  ULONG AddRef() override { return proxy_add_ref(); }\n  ULONG Release() override { return proxy_release(); }\n";
  if (dispatch)
    o << "  HRESULT GetTypeInfoCount(UINT *count) override { return kvcom_proxy_type_info_count(this, count); }\n"
         "  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo **out) override\n"
         "  {\n    return kvcom_proxy_type_info(this, index, lcid, out);\n  }\n"
         "  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *ids) override\n"
         "  {\n    return kvcom_proxy_ids_of_names(this, riid, names, count, lcid, ids);\n  }\n"
         "  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params, VARIANT *result,\n"
         "                 EXCEPINFO *excep, UINT *arg_err) override\n"
         "  {\n    return kvcom_proxy_invoke(this, id, riid, lcid, flags, params, result, excep, arg_err);\n  }\n";
  for (const Interface *i : c)
    for (const Method &m : i->methods) {
      std::vector<Form> forms(m.params.size());
      for (size_t n = 0; n < m.params.size(); n++)
        form_of(lib, m, n, &forms[n]);
      o << "  HRESULT " << m.cpp_name() << "(";
      for (size_t n = 0; n < m.params.size(); n++)
        o << (n ? ", " : "") << param_decl(lib, m.params[n], forms[n]) << var(n);
      o << ") override\n  {\n    KvWireWriter w;\n    KvComWireObjects objs(connection());\n    bool ok = true;\n";
      // Pointers that must be there; counts of the caller's arrays, as the caller gave them.
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        if (fm.shape == Shape::out_val || fm.shape == Shape::callee_array || fm.shape == Shape::callee_value)
          o << "    if (!" << v << ")\n      return E_POINTER;\n";
      }
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        if (fm.shape == Shape::in_array || fm.shape == Shape::out_array)
          o << "    const uint32_t cap" << n << " = " << proxy_count(forms, fm.count) << ";\n    if (!" << var(n)
            << " && cap" << n << " != 0)\n      return E_POINTER;\n";
      }
      // Out values are initial whatever happens next.
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        if (fm.in)
          continue;
        if (fm.shape == Shape::out_val)
          o << "    " << init(fm.kind, "(*" + v + ")") << "\n";
        else if (fm.shape == Shape::out_array)
          o << "    for (uint32_t i = 0; i < cap" << n << "; i++)\n      " << init(fm.kind, v + "[i]") << "\n";
        else if (fm.shape == Shape::callee_array || fm.shape == Shape::callee_value)
          o << "    *" << v << " = nullptr;\n";
        if (fm.shape == Shape::callee_array)
          o << "    uint32_t got" << n << " = 0;\n";
      }
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n);
        if (!fm.in)
          continue;
        switch (fm.shape) {
        case Shape::value: o << "    " << put(fm.kind, fm.base, "w", v) << "\n"; break;
        case Shape::in_ptr:
          o << "    w.u8(" << v << " ? 1 : 0);\n    if (" << v << ") { " << put(fm.kind, fm.base, "w", "(*" + v + ")")
            << " }\n";
          break;
        case Shape::out_val: o << "    " << put(fm.kind, fm.base, "w", "(*" + v + ")") << "\n"; break;
        case Shape::in_array:
        case Shape::out_array:
          o << "    w.u8(" << v << " ? 1 : 0);\n    if (" << v << ") {\n      w.u32(cap" << n
            << ");\n      for (uint32_t i = 0; i < cap" << n << "; i++)\n        " << put(fm.kind, fm.base, "w", v + "[i]")
            << "\n    }\n";
          break;
        default: break;
        }
      }
      o << "    if (!ok) {\n      objs.take_back(); // not sent: the references written go back\n      return E_INVALIDARG;\n    }\n";
      o << "    std::vector<uint8_t> reply;\n    size_t at = 0;\n    HRESULT hr = proxy_call(" << m.slot
        << ", w, &reply, &at);\n    if (at == 0)\n      return hr;\n";
      o << "    KvWireReader r(reply.data() + at, reply.size() - at);\n    if (SUCCEEDED(hr)) {\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        if (!fm.out)
          continue;
        std::string v = var(n), t = ctype(fm.base, fm.kind);
        switch (fm.shape) {
        case Shape::out_val:
          if (fm.in) {
            std::string cl = clear(fm.kind, fm.base, "(*" + v + ")");
            if (!cl.empty())
              o << "      " << cl << "\n";
            o << "      " << init(fm.kind, "(*" + v + ")") << "\n";
          }
          o << "      " << get(fm.kind, fm.base, "r", "(*" + v + ")") << "\n";
          break;
        case Shape::out_array:
          o << "      { uint32_t c = 0; if (r.u8() != 1 || !r.count(&c, " << min_size(lib, fm.base, fm.kind) << ") || c != cap"
            << n << ") r.fail();\n        for (uint32_t i = 0; i < c && r.ok(); i++) {\n";
          if (fm.in) {
            std::string cl = clear(fm.kind, fm.base, v + "[i]");
            if (!cl.empty())
              o << "          " << cl << "\n";
            o << "          " << init(fm.kind, v + "[i]") << "\n";
          }
          o << "          " << get(fm.kind, fm.base, "r", v + "[i]") << "\n        }\n      }\n";
          break;
        case Shape::callee_array:
          o << "      { uint8_t f = r.u8(); uint32_t c = 0;\n        if (f > 1) r.fail();\n"
            << "        if (f == 1 && r.count(&c, " << min_size(lib, fm.base, fm.kind) << ")) {\n          " << t
            << " *a = static_cast<" << t << " *>(CoTaskMemAlloc((c ? c : 1) * sizeof(" << t << ")));\n"
            << "          if (!a) {\n            r.fail();\n          } else {\n            for (uint32_t i = 0; i < c; i++)\n"
            << "              " << init(fm.kind, "a[i]") << "\n            *" << v << " = a;\n            got" << n
            << " = c;\n            for (uint32_t i = 0; i < c && r.ok(); i++)\n              "
            << get(fm.kind, fm.base, "r", "a[i]") << "\n          }\n        }\n      }\n";
          break;
        case Shape::callee_value:
          o << "      { uint8_t f = r.u8();\n        if (f > 1) r.fail();\n        if (f == 1) {\n          " << t
            << " *a = static_cast<" << t << " *>(CoTaskMemAlloc(sizeof(" << t << ")));\n"
            << "          if (!a) {\n            r.fail();\n          } else {\n            " << init(fm.kind, "(*a)")
            << "\n            *" << v << " = a;\n            " << get(fm.kind, fm.base, "r", "(*a)")
            << "\n          }\n        }\n      }\n";
          break;
        default: break;
        }
      }
      // An array the callee made has as many elements as its count says.
      for (size_t n = 0; n < m.params.size(); n++)
        if (forms[n].shape == Shape::callee_array)
          o << "      if (*" << var(n) << " && got" << n << " != uint32_t(*" << var(size_t(forms[n].count))
            << ")) r.fail();\n";
      o << "      if (!r.ok()) {\n";
      // A reply that cannot be read leaves nothing behind.
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = var(n), cl = clear(fm.kind, fm.base, "x");
        if (!fm.out)
          continue;
        switch (fm.shape) {
        case Shape::out_val:
          if (!cl.empty())
            o << "        " << clear(fm.kind, fm.base, "(*" + v + ")") << "\n";
          break;
        case Shape::out_array:
          if (!cl.empty())
            o << "        for (uint32_t i = 0; i < cap" << n << "; i++) { " << clear(fm.kind, fm.base, v + "[i]") << " }\n";
          break;
        case Shape::callee_array:
          o << "        if (*" << v << ") {\n";
          if (!cl.empty())
            o << "          for (uint32_t i = 0; i < got" << n << "; i++) { " << clear(fm.kind, fm.base, "(*" + v + ")[i]")
              << " }\n";
          o << "          CoTaskMemFree(*" << v << ");\n          *" << v << " = nullptr;\n        }\n";
          break;
        case Shape::callee_value:
          o << "        if (*" << v << ") {\n";
          if (!cl.empty())
            o << "          " << clear(fm.kind, fm.base, "(**" + v + ")") << "\n";
          o << "          CoTaskMemFree(*" << v << ");\n          *" << v << " = nullptr;\n        }\n";
          break;
        default: break;
        }
      }
      o << "        return RPC_E_SERVERFAULT;\n      }\n    }\n    (void)objs;\n    kvcom_reply_error(r);\n    return hr;\n  }\n";
    }
  o << "};\n\nKvComProxyBase *make_" << f.name << "(KvComProxyManager *mgr)\n{\n  return new " << cls << "(mgr);\n}\n\n";
}

} // namespace

std::string write_proxies(const Library &lib, const std::string &source_name, const std::string &base)
{
  std::ostringstream o;
  o << "// " << base << "_ps.cpp: proxies and stubs of " << source_name
    << " (written by comgen; do not edit).\n\n#include \"" << base
    << ".h\"\n\n#include \"kvcom_bstr.h\"\n#include \"kvcom_remote.h\"\n\n#include <mutex>\n#include <vector>\n\nnamespace {\n\n";
  for (const Record &r : lib.records)
    if (record_carried(lib, r))
      write_record(o, lib, r);
  std::vector<std::string> done;
  for (const Interface &f : lib.interfaces) {
    if (f.external)
      continue;
    bool dispatch = false;
    std::vector<const Interface *> c = chain(lib, f, &dispatch);
    if (c.empty()) {
      o << "// " << f.name << ": no proxy (derived from an interface defined elsewhere).\n\n";
      continue;
    }
    std::string no = why_not(lib, c);
    if (!no.empty()) {
      o << "// " << f.name << ": no proxy (the parameter " << no << " has a form not carried).\n\n";
      continue;
    }
    write_stub(o, lib, f, c, dispatch);
    write_proxy(o, lib, f, c, dispatch);
    done.push_back(f.name);
  }
  o << "} // namespace\n\n// Registers the proxies and stubs of the library (once; later calls do nothing).\nvoid kvps_register_"
    << lib.name << "()\n{\n  static std::once_flag once;\n  std::call_once(once, [] {\n";
  for (const std::string &n : done)
    o << "    kvcom_register_stub(IID_" << n << ", stub_" << n << ");\n    kvcom_register_proxy(IID_" << n << ", make_" << n
      << ");\n";
  o << "  });\n}\n";
  return o.str();
}

} // namespace comgen
