// comgen_ps.cpp: writes <base>_ps.cpp, the proxies and stubs that carry an interface's calls to
// another process (platform/com/PROTOCOL.md gives the value forms). Interfaces whose parameters have
// a form not carried yet (records, size_is arrays, text pointers, FILETIME, pointers deeper than one
// out level) and those derived from IDispatch get a comment in place of a proxy.

#include "comgen_model.h"

#include <sstream>

namespace comgen {

namespace {

enum class Kind { none, i32, u32, i16, u16, f64, bstr, variant, iface, array };

const Interface *find(const Library &lib, const std::string &n)
{
  for (const Interface &f : lib.interfaces)
    if (f.name == n)
      return &f;
  return nullptr;
}

bool is_enum_name(const Library &lib, const std::string &n)
{
  for (const Enum &e : lib.enums)
    if (e.name == n)
      return true;
  return false;
}

Kind kind_of(const Library &lib, const Type &t)
{
  const std::string &b = t.base;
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
  if (b == "VARIANT")
    return Kind::variant;
  if (b == "SAFEARRAY")
    return Kind::array;
  if (b == "IUnknown" || b == "IDispatch" || find(lib, b))
    return Kind::iface;
  return Kind::none;
}

std::string value_type(const Type &t, Kind k)
{
  switch (k) {
  case Kind::i32: return t.base == "long" ? "LONG" : t.base;
  case Kind::u32: return "ULONG";
  case Kind::i16: return t.base == "short" ? "SHORT" : "VARIANT_BOOL";
  case Kind::u16: return "USHORT";
  case Kind::f64: return "DOUBLE";
  case Kind::bstr: return "BSTR";
  case Kind::variant: return "VARIANT";
  case Kind::iface: return t.base + " *";
  case Kind::array: return "SAFEARRAY *";
  default: return "";
  }
}

std::string iid_of(const Type &t)
{
  return "IID_" + t.base;
}

// How a parameter travels: its kind, and whether the C++ parameter is a pointer to the value.
struct Form {
  Kind kind = Kind::none;
  bool by_pointer = false; // an out or in-out value, or an [in] VARIANT *
  bool in = false, out = false;
};

bool form_of(const Library &lib, const Param &p, Form *f)
{
  f->kind = kind_of(lib, p.type);
  if (f->kind == Kind::none || !p.size_is.empty())
    return false;
  int value_ptrs = f->kind == Kind::iface ? 1 : 0;
  int extra = p.type.pointers - value_ptrs;
  f->out = p.out || p.retval;
  f->in = p.in || !f->out;
  if (f->out)
    f->by_pointer = extra == 1;
  else
    f->by_pointer = extra == 1 && f->kind == Kind::variant;
  if (f->out && extra != 1)
    return false;
  if (!f->out && extra != 0 && !(extra == 1 && f->kind == Kind::variant))
    return false;
  return true;
}

std::string encode(Kind k, const std::string &w, const std::string &e, const Type &t)
{
  switch (k) {
  case Kind::i32: return w + ".i32(int32_t(" + e + "));";
  case Kind::u32: return w + ".u32(uint32_t(" + e + "));";
  case Kind::i16:
  case Kind::u16: return w + ".u16(uint16_t(" + e + "));";
  case Kind::f64: return w + ".f64(" + e + ");";
  case Kind::bstr: return w + ".bstr(" + e + ");";
  case Kind::variant: return "ok = ok && kvwire_put_variant(" + w + ", " + e + ", objs);";
  case Kind::iface: return "ok = ok && objs.put_object(" + w + ", " + e + ", " + iid_of(t) + ");";
  case Kind::array: return "ok = ok && kvwire_put_array(" + w + ", " + e + ", objs);";
  default: return "";
  }
}

std::string decode(Kind k, const std::string &r, const std::string &v, const Type &t)
{
  std::string vt = value_type(t, k);
  switch (k) {
  case Kind::i32: return v + " = " + vt + "(" + r + ".i32());";
  case Kind::u32: return v + " = " + r + ".u32();";
  case Kind::i16:
  case Kind::u16: return v + " = " + vt + "(" + r + ".u16());";
  case Kind::f64: return v + " = " + r + ".f64();";
  case Kind::bstr: return r + ".bstr(&" + v + ");";
  case Kind::variant: return "if (!kvwire_get_variant(" + r + ", &" + v + ", objs)) " + r + ".fail();";
  case Kind::iface:
    return "{ IUnknown *u = nullptr; if (!objs.get_object(" + r + ", " + iid_of(t) + ", &u)) " + r + ".fail(); " + v +
           " = static_cast<" + t.base + " *>(u); }";
  case Kind::array: return "if (!kvwire_get_array(" + r + ", &" + v + ", objs)) " + r + ".fail();";
  default: return "";
  }
}

std::string release(Kind k, const std::string &v)
{
  switch (k) {
  case Kind::bstr: return "SysFreeString(" + v + ");";
  case Kind::variant: return "VariantClear(&" + v + ");";
  case Kind::iface: return "if (" + v + ") " + v + "->Release();";
  case Kind::array: return "if (" + v + ") SafeArrayDestroy(" + v + ");";
  default: return "";
  }
}

std::string init(Kind k, const std::string &v)
{
  switch (k) {
  case Kind::variant: return "VariantInit(&" + v + ");";
  case Kind::bstr:
  case Kind::iface:
  case Kind::array: return v + " = nullptr;";
  default: return v + " = {};";
  }
}

// The interface and its bases in the library, IUnknown's first child first; empty when the chain
// leaves the library or reaches IDispatch.
std::vector<const Interface *> chain(const Library &lib, const Interface &f)
{
  std::vector<const Interface *> c;
  for (const Interface *i = &f; i; i = find(lib, i->base)) {
    if (i->external || i->dual || i->base == "IDispatch")
      return {};
    c.insert(c.begin(), i);
    if (i->base == "IUnknown")
      return c;
  }
  return {};
}

std::string why_not(const Library &lib, const std::vector<const Interface *> &c)
{
  for (const Interface *i : c)
    for (const Method &m : i->methods)
      for (const Param &p : m.params) {
        Form f;
        if (!form_of(lib, p, &f))
          return m.cpp_name() + "(" + p.name + ")";
      }
  return std::string();
}

void write_stub(std::ostream &o, const Library &lib, const Interface &f, const std::vector<const Interface *> &c)
{
  o << "HRESULT stub_" << f.name
    << "(IUnknown *obj, uint16_t slot, KvWireReader &in, KvWireWriter &out, KvWireObjects &objs)\n{\n";
  o << "  " << f.name << " *itf = static_cast<" << f.name << " *>(obj);\n  bool ok = true;\n  switch (slot) {\n";
  for (const Interface *i : c)
    for (const Method &m : i->methods) {
      o << "  case " << m.slot << ": {\n";
      std::vector<Form> forms;
      for (size_t n = 0; n < m.params.size(); n++) {
        Form fm;
        form_of(lib, m.params[n], &fm);
        forms.push_back(fm);
        std::string v = "p" + std::to_string(n);
        o << "    " << value_type(m.params[n].type, fm.kind) << " " << v << ";\n    " << init(fm.kind, v) << "\n";
        if (fm.by_pointer && !fm.out)
          o << "    bool has" << n << " = false;\n";
      }
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = "p" + std::to_string(n);
        if (!fm.in)
          continue;
        if (fm.by_pointer && !fm.out)
          o << "    has" << n << " = in.u8() == 1;\n    if (has" << n << ") " << decode(fm.kind, "in", v, m.params[n].type)
            << "\n";
        else
          o << "    " << decode(fm.kind, "in", v, m.params[n].type) << "\n";
      }
      o << "    HRESULT hr = RPC_E_INVALID_METHOD;\n    if (in.at_end()) {\n      hr = itf->" << m.cpp_name() << "(";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        o << (n ? ", " : "");
        if (fm.out)
          o << "&p" << n;
        else if (fm.by_pointer)
          o << "has" << n << " ? &p" << n << " : nullptr";
        else
          o << "p" << n;
      }
      o << ");\n      if (SUCCEEDED(hr)) {\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        if (!fm.out)
          continue;
        std::string v = "p" + std::to_string(n);
        if (fm.kind == Kind::iface) {
          // Asked for the declared interface: an object may hand out another of its interfaces.
          o << "        { IUnknown *q = nullptr; if (" << v << " && FAILED(" << v << "->QueryInterface("
            << iid_of(m.params[n].type) << ", reinterpret_cast<void **>(&q)))) hr = E_NOINTERFACE; "
            << "ok = ok && objs.put_object(out, q, " << iid_of(m.params[n].type) << "); if (q) q->Release(); }\n";
        } else {
          o << "        " << encode(fm.kind, "out", v, m.params[n].type) << "\n";
        }
      }
      o << "        if (!ok) hr = RPC_E_SERVERFAULT;\n      }\n    } else {\n      in.fail();\n    }\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        std::string r = release(forms[n].kind, "p" + std::to_string(n));
        if (!r.empty())
          o << "    " << r << "\n";
      }
      o << "    return hr;\n  }\n";
    }
  o << "  default:\n    (void)ok;\n    (void)objs;\n    (void)out;\n    (void)itf;\n    in.fail();\n    return RPC_E_INVALID_METHOD;\n  }\n}\n\n";
}

void write_proxy(std::ostream &o, const Library &lib, const Interface &f, const std::vector<const Interface *> &c)
{
  std::string cls = "Proxy_" + f.name;
  o << "class " << cls << " final : public KvComProxyBase, public " << f.name << " {\npublic:\n";
  o << "  " << cls << "(std::shared_ptr<KvComConnection> conn, uint64_t id) : KvComProxyBase(std::move(conn), id, IID_"
    << f.name << ") {}\n";
  o << "  IUnknown *unknown() override { return static_cast<" << f.name << " *>(this); }\n";
  o << "  HRESULT QueryInterface(REFIID riid, void **out) override\n  {\n    if (!out)\n      return E_POINTER;\n";
  o << "    if (riid == IID_IUnknown";
  for (const Interface *i : c)
    o << " || riid == IID_" << i->name;
  o << ") {\n      AddRef();\n      *out = static_cast<" << f.name
    << " *>(this);\n      return S_OK;\n    }\n    return proxy_query(riid, out);\n  }\n";
  o << "  ULONG AddRef() override { return proxy_add_ref(); }\n  ULONG Release() override { return proxy_release(); }\n";
  for (const Interface *i : c)
    for (const Method &m : i->methods) {
      o << "  HRESULT " << m.cpp_name() << "(";
      std::vector<Form> forms;
      for (size_t n = 0; n < m.params.size(); n++) {
        Form fm;
        form_of(lib, m.params[n], &fm);
        forms.push_back(fm);
        Type t = m.params[n].type;
        std::string s = t.base == "SAFEARRAY" ? "SAFEARRAY *" : value_type(t, fm.kind) + " ";
        if (fm.kind == Kind::iface)
          s = t.base + " *";
        if (fm.by_pointer)
          s += "*";
        o << (n ? ", " : "") << s << "p" << n;
      }
      o << ") override\n  {\n    KvWireWriter w;\n    KvComWireObjects objs(connection());\n    bool ok = true;\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = "p" + std::to_string(n);
        if (fm.out)
          o << "    if (!" << v << ")\n      return E_POINTER;\n";
      }
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        std::string v = "p" + std::to_string(n);
        if (!fm.in)
          continue;
        if (fm.by_pointer && !fm.out)
          o << "    w.u8(" << v << " ? 1 : 0);\n    if (" << v << ") { " << encode(fm.kind, "w", "*" + v, m.params[n].type)
            << " }\n";
        else
          o << "    " << encode(fm.kind, "w", fm.out ? "*" + v : v, m.params[n].type) << "\n";
      }
      o << "    if (!ok)\n      return E_INVALIDARG;\n";
      for (size_t n = 0; n < m.params.size(); n++)
        if (forms[n].out && !forms[n].in)
          o << "    " << init(forms[n].kind, "*p" + std::to_string(n)) << "\n";
      o << "    std::vector<uint8_t> reply;\n    size_t at = 0;\n    HRESULT hr = proxy_call(" << m.slot
        << ", w, &reply, &at);\n    if (at == 0)\n      return hr;\n";
      o << "    KvWireReader r(reply.data() + at, reply.size() - at);\n    if (SUCCEEDED(hr)) {\n";
      for (size_t n = 0; n < m.params.size(); n++) {
        const Form &fm = forms[n];
        if (!fm.out)
          continue;
        std::string v = "(*p" + std::to_string(n) + ")";
        if (fm.in) {
          std::string rel = release(fm.kind, v);
          if (!rel.empty())
            o << "      " << rel << "\n";
          o << "      " << init(fm.kind, v) << "\n";
        }
        o << "      " << decode(fm.kind, "r", v, m.params[n].type) << "\n";
      }
      o << "      if (!r.ok())\n        return RPC_E_SERVERFAULT;\n    }\n    (void)objs;\n    kvcom_reply_error(r);\n    return hr;\n  }\n";
    }
  o << "};\n\nKvComProxyBase *make_" << f.name
    << "(std::shared_ptr<KvComConnection> conn, uint64_t id)\n{\n  return new " << cls << "(std::move(conn), id);\n}\n\n";
}

} // namespace

std::string write_proxies(const Library &lib, const std::string &source_name, const std::string &base)
{
  std::ostringstream o;
  o << "// " << base << "_ps.cpp: proxies and stubs of " << source_name
    << " (written by comgen; do not edit).\n\n#include \"" << base << ".h\"\n\n#include \"kvcom_bstr.h\"\n#include \"kvcom_remote.h\"\n\n#include <mutex>\n\nnamespace {\n\n";
  std::vector<std::string> done;
  for (const Interface &f : lib.interfaces) {
    if (f.external)
      continue;
    std::vector<const Interface *> c = chain(lib, f);
    if (c.empty()) {
      o << "// " << f.name << ": no proxy (an automation interface, reached through IDispatch).\n\n";
      continue;
    }
    std::string no = why_not(lib, c);
    if (!no.empty()) {
      o << "// " << f.name << ": no proxy (the parameter " << no << " has a form not carried yet).\n\n";
      continue;
    }
    write_stub(o, lib, f, c);
    write_proxy(o, lib, f, c);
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
