// comgen_ps_forms.cpp: the kinds and shapes of parameters between processes, and the statements
// on one value of a kind (comgen_ps_forms.h).

#include "comgen_ps_forms.h"

namespace comgen::ps {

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

namespace {
bool is_enum_name(const Library &lib, const std::string &n)
{
  for (const Enum &e : lib.enums)
    if (e.name == n)
      return true;
  return false;
}
} // namespace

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

namespace {
bool is_count_kind(Kind k)
{
  return k == Kind::i32 || k == Kind::u32 || k == Kind::i16 || k == Kind::u16;
}
} // namespace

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

namespace {
std::string iid_of(const std::string &b)
{
  return "IID_" + b;
}
} // namespace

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

namespace {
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
} // namespace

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


// The counting parameter: an integer [in] by value, or an [out] / [in, out] pointer to one.
namespace {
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
} // namespace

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

} // namespace comgen::ps
