// kvado_value.cpp: field values between their held form, VARIANTs and ODBC types.
#include "kvado_internal.h"

#include <cmath>
#include <cstdlib>

// Maps among ADO types, ODBC SQL types and the few kinds in which values are held, and converts
// values to and from VARIANTs. A field's ADO type picks the kind through kvado_kind_of, and that
// kind drives the conversion of an incoming VARIANT; on the way out the kind alone picks the
// VARIANT type. kvado_load uses the same mapping to check each stored value against its field, so
// a change here also changes which serialised forms are accepted.
KVADO_KIND kvado_kind_of(int32_t type)
{
  switch (type) {
  case adSmallInt:
  case adInteger:
  case adTinyInt:
  case adBigInt:
    return KVADO_INT;
  case adSingle:
  case adDouble:
  case adCurrency:
    return KVADO_REAL;
  case adBoolean:
    return KVADO_BOOL;
  // Dates, decimals and binary types fall here as well and are held as text.
  default:
    return KVADO_TEXT;
  }
}

bool kvado_type_known(int32_t type)
{
  static const int32_t known[] = {adSmallInt, adInteger, adSingle, adDouble, adCurrency, adDate, adBSTR,
                                  adBoolean, adVariant, adDecimal, adTinyInt, adBigInt, adBinary, adChar,
                                  adWChar, adNumeric, adDBDate, adDBTime, adDBTimeStamp, adVarChar,
                                  adLongVarChar, adVarWChar, adLongVarWChar, adVarBinary, adLongVarBinary};
  for (int32_t k : known)
    if (k == type)
      return true;
  return false;
}

int32_t kvado_type_of_sql(SQLSMALLINT t)
{
  switch (t) {
  case SQL_CHAR: return adChar;
  case SQL_VARCHAR: return adVarChar;
  case SQL_LONGVARCHAR: return adLongVarChar;
  case SQL_WCHAR: return adWChar;
  case SQL_WVARCHAR: return adVarWChar;
  case SQL_WLONGVARCHAR: return adLongVarWChar;
  case SQL_NUMERIC:
  case SQL_DECIMAL: return adNumeric;
  case SQL_INTEGER: return adInteger;
  case SQL_SMALLINT: return adSmallInt;
  case SQL_TINYINT: return adTinyInt;
  case SQL_BIGINT: return adBigInt;
  case SQL_REAL: return adSingle;
  // ODBC's SQL_FLOAT is double precision, unlike SQL_REAL.
  case SQL_FLOAT:
  case SQL_DOUBLE: return adDouble;
  case SQL_BIT: return adBoolean;
  case SQL_DATE:
  case SQL_TYPE_DATE: return adDBDate;
  case SQL_TIME:
  case SQL_TYPE_TIME: return adDBTime;
  case SQL_TIMESTAMP:
  case SQL_TYPE_TIMESTAMP: return adDBTimeStamp;
  case SQL_BINARY: return adBinary;
  case SQL_VARBINARY: return adVarBinary;
  case SQL_LONGVARBINARY: return adLongVarBinary;
  // An SQL type not listed is treated as variable-length wide text.
  default: return adVarWChar;
  }
}

// Not an exact inverse of kvado_type_of_sql: adCurrency goes to SQL_DOUBLE, which maps back to
// adDouble, and adDate comes back as adDBTimeStamp.
SQLSMALLINT kvado_sql_of_type(int32_t type)
{
  switch (type) {
  case adSmallInt: return SQL_SMALLINT;
  case adInteger: return SQL_INTEGER;
  case adTinyInt: return SQL_TINYINT;
  case adBigInt: return SQL_BIGINT;
  case adSingle: return SQL_REAL;
  case adDouble:
  case adCurrency: return SQL_DOUBLE;
  case adBoolean: return SQL_BIT;
  case adDecimal:
  case adNumeric: return SQL_NUMERIC;
  case adDate:
  case adDBTimeStamp: return SQL_TYPE_TIMESTAMP;
  case adDBDate: return SQL_TYPE_DATE;
  case adDBTime: return SQL_TYPE_TIME;
  case adChar: return SQL_CHAR;
  case adVarChar: return SQL_VARCHAR;
  case adLongVarChar: return SQL_LONGVARCHAR;
  case adWChar: return SQL_WCHAR;
  case adLongVarWChar: return SQL_WLONGVARCHAR;
  case adBinary: return SQL_BINARY;
  case adVarBinary: return SQL_VARBINARY;
  case adLongVarBinary: return SQL_LONGVARBINARY;
  default: return SQL_WVARCHAR;
  }
}

HRESULT kvado_value_to_variant(const KVADO_VALUE &v, VARIANT *out)
{
  // Initialises without clearing, so the caller must pass a VARIANT that owns nothing.
  VariantInit(out);
  switch (v.kind) {
  case KVADO_EMPTY:
    return S_OK;
  case KVADO_NULL:
    out->vt = VT_NULL;
    return S_OK;
  case KVADO_BOOL:
    out->vt = VT_BOOL;
    out->boolVal = v.i ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  case KVADO_REAL:
    out->vt = VT_R8;
    out->dblVal = v.r;
    return S_OK;
  case KVADO_INT:
    // The VARIANT layer has no 64-bit integer: a double while it is exact, else the digits.
    if (v.i >= INT32_MIN && v.i <= INT32_MAX) {
      out->vt = VT_I4;
      out->lVal = LONG(v.i);
    } else if (v.i >= -(int64_t(1) << 53) && v.i <= (int64_t(1) << 53)) {
      // Doubles hold integers exactly up to 2^53: 3000000000 leaves as VT_R8, but 9007199254740993
      // would be rounded and so leaves as text.
      out->vt = VT_R8;
      out->dblVal = double(v.i);
    } else {
      std::u16string s = kvado_u16(std::to_string(v.i).c_str());
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
      if (!out->bstrVal) {
        // The tag is reset so that a failed call does not return a VARIANT claiming to hold a
        // string.
        out->vt = VT_EMPTY;
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  case KVADO_TEXT:
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(v.s.data(), UINT(v.s.size()));
    if (!out->bstrVal) {
      out->vt = VT_EMPTY;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  return E_UNEXPECTED;
}

namespace {
// Accepts a decimal integer with spaces around it: " 42 " gives 42, while "4 2", "42x", blank text
// and non-ASCII characters are refused.
bool parse_int(const std::u16string &s, int64_t *out)
{
  std::string a;
  for (char16_t c : s) {
    if (c > 127)
      return false;
    a.push_back(char(c));
  }
  while (!a.empty() && a.back() == ' ')
    a.pop_back();
  size_t b = a.find_first_not_of(' ');
  if (b == std::string::npos)
    return false;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(a.c_str() + b, &end, 10);
  if (errno || *end)
    return false;
  *out = v;
  return true;
}
} // namespace

// Converts to the kind the field requires, whatever type the VARIANT has; *out is written only on
// success.
HRESULT kvado_value_from_variant(const KVADO_FIELD &f, const VARIANT *in, KVADO_VALUE *out)
{
  const VARIANT *v = in;
  while (v && v->vt == (VT_BYREF | VT_VARIANT))
    v = v->pvarVal;
  // Catches both a null argument and a reference that leads to null.
  if (!v)
    return E_POINTER;
  KVADO_VALUE r;
  if (v->vt == VT_NULL || (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND)) {
    r.kind = KVADO_NULL;
    *out = r;
    return S_OK;
  }
  if (v->vt == VT_EMPTY) {
    r.kind = KVADO_EMPTY;
    *out = r;
    return S_OK;
  }
  VARIANT c;
  VariantInit(&c);
  r.kind = kvado_kind_of(f.type);
  HRESULT hr = S_OK;
  switch (r.kind) {
  case KVADO_INT:
    if (v->vt == VT_R8) {
      // Only whole numbers pass: 3.0 is taken, 2.5 refused. The 9.0e18 limit lies below 2^63,
      // about 9.22e18, so the cast cannot overflow.
      if (!std::isfinite(v->dblVal) || v->dblVal != std::trunc(v->dblVal) || std::fabs(v->dblVal) > 9.0e18)
        return adErrDataConversion;
      r.i = int64_t(v->dblVal);
    } else if (v->vt == VT_BSTR) {
      // Text is parsed directly because VT_I4 would limit it to 32 bits; this also takes back the
      // large integers kvado_value_to_variant gives out as digits.
      if (!parse_int(kvado_u16(v->bstrVal), &r.i))
        return adErrDataConversion;
    } else {
      if (FAILED(VariantChangeType(&c, v, 0, VT_I4)))
        return adErrDataConversion;
      r.i = c.lVal;
    }
    break;
  case KVADO_REAL:
    if (FAILED(VariantChangeType(&c, v, 0, VT_R8)))
      return adErrDataConversion;
    r.r = c.dblVal;
    break;
  case KVADO_BOOL:
    if (FAILED(VariantChangeType(&c, v, 0, VT_BOOL)))
      return adErrDataConversion;
    r.i = c.boolVal ? 1 : 0;
    break;
  default:
    hr = VariantChangeType(&c, v, 0, VT_BSTR);
    if (FAILED(hr))
      return adErrDataConversion;
    // The string is copied before c, which owns it, is cleared.
    r.s = kvado_u16(c.bstrVal);
    VariantClear(&c);
    break;
  }
  *out = std::move(r);
  return S_OK;
}
