// kvcom_dispatch.cpp: GetIDsOfNames and Invoke over a member table.

#include "kvcom_dispatch.h"

#include "kvcom_bstr.h"
#include "kvcom_error.h"

#include <cstring>

namespace {

// Compares a caller's UTF-16 name with a table name, ignoring case for A to Z only; other
// characters must match exactly.
bool same_name(LPCOLESTR w, const char *a)
{
  for (; *w && *a; w++, a++) {
    OLECHAR x = *w;
    char y = *a;
    if (x >= u'A' && x <= u'Z')
      x = OLECHAR(x - u'A' + u'a');
    if (y >= 'A' && y <= 'Z')
      y = char(y - 'A' + 'a');
    // Through unsigned char a byte such as 0xE9 widens to 0x00E9; where char is signed it would
    // otherwise become 0xFFE9.
    if (x != OLECHAR((unsigned char)y))
      return false;
  }
  // Both must have ended, so "Item" does not match "Items".
  return *w == 0 && *a == 0;
}

// Picks the member by id and kind, since a property's get and put may share an id. Any put flag,
// PROPERTYPUTREF included, selects only a put member, even when a get flag is set too; METHOD and
// PROPERTYGET are interchangeable.
const KVCOM_DISP_MEMBER *find_member(const KVCOM_DISP_TABLE *t, DISPID id, WORD flags)
{
  for (UINT i = 0; i < t->member_count; i++) {
    const KVCOM_DISP_MEMBER &m = t->members[i];
    if (m.id != id)
      continue;
    bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (put && m.kind == DISPATCH_PROPERTYPUT)
      return &m;
    if (!put && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) && m.kind != DISPATCH_PROPERTYPUT)
      return &m;
  }
  return nullptr;
}

// Whether an argument stands for an omitted one.
bool is_missing(const VARIANT &v)
{
  return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

void fill_excep(EXCEPINFO *e, HRESULT hr)
{
  memset(e, 0, sizeof *e);
  e->scode = hr;
  IErrorInfo *info = nullptr;
  // GetErrorInfo hands over the thread's error object and clears it, so it is released here. The
  // system text for hr is used only when there was no object.
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&e->bstrSource);
    info->GetDescription(&e->bstrDescription);
    info->GetHelpFile(&e->bstrHelpFile);
    info->GetHelpContext(&e->dwHelpContext);
    info->Release();
  } else if (const char *t = kvnls_message_text(DWORD(hr))) {
    e->bstrDescription = kvcom_bstr_from_ansi(t);
  }
}

} // namespace

HRESULT kvcom_disp_get_ids(const KVCOM_DISP_TABLE *table, REFIID riid, LPOLESTR *names, UINT count, LCID,
                           DISPID *ids)
{
  if (riid != IID_NULL)
    return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || count == 0)
    return E_INVALIDARG;
  // Filled first, so names that are not found keep DISPID_UNKNOWN.
  for (UINT i = 0; i < count; i++)
    ids[i] = DISPID_UNKNOWN;
  const KVCOM_DISP_MEMBER *m = nullptr;
  // The first member of that name wins, and its parameters are the ones the remaining names are
  // looked up in.
  for (UINT i = 0; i < table->member_count && !m; i++)
    if (names[0] && same_name(names[0], table->members[i].name))
      m = &table->members[i];
  if (!m)
    return DISP_E_UNKNOWNNAME;
  ids[0] = m->id;
  HRESULT hr = S_OK;
  // A parameter's id is its position from 0. An unknown name makes the result DISP_E_UNKNOWNNAME,
  // but the names after it are still looked up.
  for (UINT n = 1; n < count; n++) {
    bool found = false;
    for (UINT p = 0; p < m->param_count && !found; p++)
      if (names[n] && same_name(names[n], m->params[p].name)) {
        ids[n] = DISPID(p);
        found = true;
      }
    if (!found)
      hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT kvcom_disp_invoke(const KVCOM_DISP_TABLE *table, void *iface, DISPID id, REFIID riid, LCID, WORD flags,
                          DISPPARAMS *dp, VARIANT *result, EXCEPINFO *excep, UINT *arg_err)
{
  if (riid != IID_NULL)
    return DISP_E_UNKNOWNINTERFACE;
  if (!dp || (dp->cArgs && !dp->rgvarg) || (dp->cNamedArgs && !dp->rgdispidNamedArgs) || dp->cNamedArgs > dp->cArgs)
    return E_INVALIDARG;
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))
    return E_INVALIDARG;
  const KVCOM_DISP_MEMBER *m = find_member(table, id, flags);
  if (!m)
    return DISP_E_MEMBERNOTFOUND;
  bool put = m->kind == DISPATCH_PROPERTYPUT;
  // Parameter ids from kvcom_disp_get_ids are therefore not accepted here as named arguments.
  if (dp->cNamedArgs > 1 || (dp->cNamedArgs == 1 && (!put || dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
    return DISP_E_NONAMEDARGS;

  // The parameters the caller passes: all but the retval.
  UINT nparams = m->param_count;
  bool has_retval = nparams && (m->params[nparams - 1].flags & KVCOM_PARAM_RETVAL);
  if (has_retval)
    nparams--;
  // Guards the fixed args array below.
  if (nparams > KVCOM_DISP_MAX_PARAMS)
    return E_UNEXPECTED;
  UINT required = nparams;
  // Only optional parameters at the end lower the count: for required, optional, required,
  // optional it stops at 3, so 3 or 4 arguments are accepted.
  while (required > 0 && (m->params[required - 1].flags & KVCOM_PARAM_OPTIONAL))
    required--;
  if (dp->cArgs > nparams || dp->cArgs < required)
    return DISP_E_BADPARAMCOUNT;

  VARIANT args[KVCOM_DISP_MAX_PARAMS];
  // All are initialised before the first conversion, so cleanup can run from any point of the
  // loop.
  for (UINT i = 0; i < nparams; i++)
    VariantInit(&args[i]);
  // Out parameters are skipped: they are plain copies of the caller's by-reference VARIANTs and
  // own nothing.
  auto cleanup = [&] {
    for (UINT i = 0; i < nparams; i++)
      if (!(m->params[i].flags & KVCOM_PARAM_OUT))
        VariantClear(&args[i]);
  };
  for (UINT i = 0; i < nparams; i++) {
    const KVCOM_DISP_PARAM &p = m->params[i];
    // Argument i sits at rgvarg[cArgs - 1 - i]; the value of a property put is the named argument,
    // which comes first.
    UINT pos = dp->cArgs - 1 - i;
    if (put && dp->cNamedArgs == 1 && i == nparams - 1)
      pos = 0;
    // Beyond the passed arguments pos has wrapped around, so it may be used only while a is not
    // null.
    const VARIANT *a = i < dp->cArgs ? &dp->rgvarg[pos] : nullptr;
    if (a && !kvcom_vt_known(a->vt)) {
      // The position reported is the index in rgvarg, not the parameter's number: with 3
      // arguments, parameter 0 is reported as 2.
      if (arg_err)
        *arg_err = pos;
      cleanup();
      return DISP_E_BADVARTYPE;
    }
    if (!a || is_missing(*a)) {
      // An argument can count towards cArgs and still be marked as omitted, so the count check
      // alone does not cover this.
      if (!(p.flags & KVCOM_PARAM_OPTIONAL)) {
        cleanup();
        return DISP_E_PARAMNOTOPTIONAL;
      }
      if (p.vt == VT_VARIANT) {
        args[i].vt = VT_ERROR;
        args[i].scode = DISP_E_PARAMNOTFOUND;
      } else {
        args[i].vt = p.vt; // the empty value of its type: 0, a null BSTR, no array
      }
      continue;
    }
    HRESULT hr = S_OK;
    if (p.flags & KVCOM_PARAM_OUT) {
      // By reference, of the parameter's own type or as a VARIANT.
      if (a->vt != (VT_BYREF | p.vt) || !a->byref)
        hr = DISP_E_TYPEMISMATCH;
      else
        args[i] = *a;
    } else if (p.vt == VT_VARIANT) {
      // Follows a by-reference argument, so the method gets a copy of the value itself.
      hr = VariantCopyInd(&args[i], a);
    } else {
      hr = VariantChangeType(&args[i], a, 0, p.vt);
    }
    if (FAILED(hr)) {
      if (arg_err)
        *arg_err = pos;
      cleanup();
      // Overflow is reported as a type mismatch, as when 70000 is passed for a VT_I2 parameter;
      // other failures, such as lack of memory, keep their code.
      return hr == DISP_E_OVERFLOW || hr == DISP_E_TYPEMISMATCH ? DISP_E_TYPEMISMATCH : hr;
    }
  }

  VARIANT ret;
  VariantInit(&ret);
  if (has_retval)
    ret.vt = VT_EMPTY;
  SetErrorInfo(0, nullptr); // what the method reports is its own
  HRESULT hr = m->call(iface, args, &ret);
  cleanup();
  if (FAILED(hr)) {
    // On failure the caller's result is left untouched.
    VariantClear(&ret);
    if (excep) {
      fill_excep(excep, hr);
      return DISP_E_EXCEPTION;
    }
    return hr;
  }
  if (result) {
    // The old value is freed, then ret is moved in bit by bit; ret must not be cleared afterwards,
    // as the caller now owns its contents.
    VariantClear(result);
    *result = ret;
  } else {
    VariantClear(&ret);
  }
  // Success codes other than S_OK reach the caller unchanged.
  return hr;
}
