// comgen_ps.cpp: writes <base>_ps.cpp, the proxies and stubs that carry an interface's calls to
// another process (platform/com/PROTOCOL.md gives the value forms), and the codecs of the records
// they carry (how each parameter travels: comgen_ps_forms.h). An interface with a parameter of a
// form not carried (a pointer deeper than these forms, a count that is not an integer parameter)
// gets a comment in place of a proxy.

#include "comgen_ps_forms.h"

#include <sstream>

namespace comgen {

namespace {

using namespace ps;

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
        case Shape::out_array: o << "has" << n << " ? kvcom_present(" << v << ") : nullptr"; break;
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
  // A slot the interface does not have is answered as such; its arguments are left unread.
  o << "  default:\n    (void)ok;\n    (void)objs;\n    (void)out;\n    (void)in;\n    (void)itf;\n    return RPC_E_INVALID_METHOD;\n  }\n}\n\n";
}

std::string param_decl(const Param &p, const Form &fm)
{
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
        o << (n ? ", " : "") << param_decl(m.params[n], forms[n]) << var(n);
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
