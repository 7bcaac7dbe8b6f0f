// kvadotest.h: small helpers for tests of the data-access objects: texts, VARIANTs, opening a
// connection, reading a record set's rows as text.
#pragma once

#include "kvado.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvadot {

// Owns one BSTR and frees it on destruction. Copying is deleted because two owners would free the
// same string. The member is open so that it can serve as an out parameter, as in
// get_ConnectionString(&cs.b), which needs b to be null beforehand.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const std::string &utf8) : b(kvcom_bstr_from_utf8(utf8.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
};

// Automation marks an omitted optional argument by VT_ERROR with DISP_E_PARAMNOTFOUND; VT_EMPTY or
// VT_NULL would count as a value given.
inline VARIANT missing()
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

// A VARIANT that frees itself.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  explicit Var(const std::string &utf8)
  {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = kvcom_bstr_from_utf8(utf8.c_str());
  }
  explicit Var(LONG n)
  {
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
  }
  static Var null()
  {
    Var x;
    x.v.vt = VT_NULL;
    return x;
  }
  ~Var() { VariantClear(&v); }
  // VariantCopy clears its destination before writing, so v has to be a valid empty VARIANT first.
  // A string is duplicated, which lets both objects free their own.
  Var(const Var &o) { VariantInit(&v); VariantCopy(&v, &o.v); }
  Var &operator=(const Var &) = delete;
};

// The value as text: numbers in decimal, "NULL", "EMPTY".
inline std::string text(const VARIANT &v)
{
  switch (v.vt) {
  case VT_NULL: return "NULL";
  case VT_EMPTY: return "EMPTY";
  case VT_BSTR: return kvcom_bstr_to_utf8(v.bstrVal);
  case VT_I4: return std::to_string(v.lVal);
  case VT_BOOL: return v.boolVal ? "true" : "false";
  case VT_R8: {
    char buf[64];
    // Fifteen significant digits without trailing zeros: 1.5 gives "1.5", where std::to_string
    // would give "1.500000".
    snprintf(buf, sizeof buf, "%.15g", v.dblVal);
    return buf;
  }
  default: return "vt" + std::to_string(v.vt);
  }
}

inline std::string error_text()
{
  IErrorInfo *ei = nullptr;
  // By COM's rules GetErrorInfo hands over the thread's error object and clears it, so callers
  // that need the text twice keep it in a variable.
  if (GetErrorInfo(0, &ei) != S_OK || !ei)
    return "";
  BSTR d = nullptr, s = nullptr;
  ei->GetDescription(&d);
  ei->GetSource(&s);
  std::string r = "Description: " + kvcom_bstr_to_utf8(d) + "\nSource: " + kvcom_bstr_to_utf8(s);
  SysFreeString(d);
  SysFreeString(s);
  ei->Release();
  return r;
}

inline HRESULT open_connection(const std::string &cs, KvComPtr<_Connection> &c, const std::string &user = "",
                               const std::string &pw = "")
{
  // The object is created before Open is tried, so after a failed Open the caller still holds a
  // connection whose state and errors it can read.
  HRESULT hr = kvado_create_connection(&c);
  if (FAILED(hr))
    return hr;
  Bstr bcs(cs), bu(user), bp(pw);
  return c->Open(bcs.b, bu.b, bp.b, 0);
}

inline HRESULT open_rs(_Connection *c, const std::string &source, KvComPtr<_Recordset> &rs, LockTypeEnum lock,
                       LONG options = adCmdUnknown, LONG max = 0)
{
  HRESULT hr = kvado_create_recordset(&rs);
  if (FAILED(hr))
    return hr;
  // Cursor location and record limit are settings of the coming Open, so both precede it; a max of
  // 0 leaves the limit untouched.
  rs->put_CursorLocation(adUseClient);
  if (max)
    rs->put_MaxRecords(max);
  // A plain VARIANT instead of Var: it borrows c without AddRef, and Var's destructor would
  // release a reference that was never taken.
  VARIANT conn;
  VariantInit(&conn);
  conn.vt = VT_DISPATCH;
  conn.pdispVal = c;
  Var src(source);
  return rs->Open(src.v, conn, adOpenStatic, lock, options);
}

inline KvComPtr<Field> field(_Recordset *rs, const std::string &name)
{
  KvComPtr<Fields> fs;
  KvComPtr<Field> f;
  EXPECT_EQ(rs->get_Fields(&fs), S_OK);
  Var n(name);
  // A failed lookup is recorded as a test failure and gives a null pointer, which value() and
  // set() turn into "<no field>" and E_FAIL.
  EXPECT_EQ(fs->get_Item(n.v, &f), S_OK) << name;
  return f;
}

inline std::string value(_Recordset *rs, const std::string &name)
{
  KvComPtr<Field> f = field(rs, name);
  if (!f)
    return "<no field>";
  Var v;
  HRESULT hr = f->get_Value(&v.v);
  return SUCCEEDED(hr) ? text(v.v) : "<error>";
}

inline HRESULT set(_Recordset *rs, const std::string &name, const Var &v)
{
  KvComPtr<Field> f = field(rs, name);
  return f ? f->put_Value(v.v) : E_FAIL;
}

// Every row from the current position on, each as its fields' texts joined by '|'.
inline std::vector<std::string> rows(_Recordset *rs)
{
  std::vector<std::string> out;
  KvComPtr<Fields> fs;
  rs->get_Fields(&fs);
  LONG n = 0;
  fs->get_Count(&n);
  // Rewinds, so the result starts at the first row wherever the position was. The loop then leaves
  // the record set at EOF, and callers must move again before they touch a field.
  rs->MoveFirst();
  VARIANT_BOOL eof = VARIANT_FALSE;
  while (SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
    std::string line;
    for (LONG i = 0; i < n; i++) {
      KvComPtr<Field> f;
      Var idx(i);
      fs->get_Item(idx.v, &f);
      Var v;
      f->get_Value(&v.v);
      line += (i ? "|" : "") + text(v.v);
    }
    out.push_back(line);
    // Without this stop, a failing move would add the same row again and again.
    if (FAILED(rs->MoveNext()))
      break;
  }
  return out;
}

} // namespace kvadot
