// kvcom_dispatch.h: IDispatch from member tables. comgen writes one table per dual interface: its
// members (id, name, kind), their parameters (automation type and direction) and one small function per
// member that unpacks the checked arguments and calls the interface's own method. KvDispatchImpl then
// gives the interface its four IDispatch methods.
//
// Invoke checks before any call: the interface id (IID_NULL), the member and its kind, the named
// arguments (only DISPID_PROPERTYPUT, for a property put), the argument count, each argument's type
// (coerced to the parameter's type, DISP_E_TYPEMISMATCH and its position in *arg_err otherwise; an
// unknown type is DISP_E_BADVARTYPE), and that out-parameters are passed by reference. An omitted
// optional argument reaches the method as VT_ERROR with DISP_E_PARAMNOTFOUND (a VARIANT parameter) or
// as the empty value of its type. A failing method gives DISP_E_EXCEPTION with EXCEPINFO filled from
// the thread's error object (scode the method's result) when the caller passed an EXCEPINFO, else the
// method's result.
#pragma once

#include "kvcom_iface.h"

enum : unsigned {
  KVCOM_PARAM_IN = 1,
  KVCOM_PARAM_OUT = 2,
  KVCOM_PARAM_RETVAL = 4,
  KVCOM_PARAM_OPTIONAL = 8,
};

struct KVCOM_DISP_PARAM {
  const char *name;
  VARTYPE vt; // the automation type: VT_I4, VT_BSTR, VT_VARIANT, VT_UNKNOWN, ...; VT_ARRAY|x for arrays
  unsigned flags; // KVCOM_PARAM_*
};

// The member's call: args[i] holds parameter i (retval excluded) converted to its type; an out
// parameter holds the caller's by-reference VARIANT. ret receives the retval, when there is one.
typedef HRESULT (*KVCOM_DISP_CALL)(void *iface, VARIANT *args, VARIANT *ret);

struct KVCOM_DISP_MEMBER {
  DISPID id;
  const char *name;
  WORD kind; // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
  const KVCOM_DISP_PARAM *params; // the retval, when there is one, is the last
  UINT param_count;
  KVCOM_DISP_CALL call;
};

struct KVCOM_DISP_TABLE {
  const IID *iid;
  const KVCOM_DISP_MEMBER *members;
  UINT member_count;
};

// The most parameters a member of a dispatch table may have.
inline constexpr UINT KVCOM_DISP_MAX_PARAMS = 32;

HRESULT kvcom_disp_get_ids(const KVCOM_DISP_TABLE *table, REFIID riid, LPOLESTR *names, UINT count, LCID lcid,
                           DISPID *ids);
HRESULT kvcom_disp_invoke(const KVCOM_DISP_TABLE *table, void *iface, DISPID id, REFIID riid, LCID lcid, WORD flags,
                          DISPPARAMS *params, VARIANT *result, EXCEPINFO *excep, UINT *arg_err);

// The IDispatch part of a dual interface I, from its table.
template <class I, const KVCOM_DISP_TABLE &Table> class KvDispatchImpl : public I {
public:
  HRESULT GetTypeInfoCount(UINT *count) override
  {
    if (!count)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **out) override
  {
    if (out)
      *out = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *ids) override
  {
    return kvcom_disp_get_ids(&Table, riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params, VARIANT *result, EXCEPINFO *excep,
                 UINT *arg_err) override
  {
    return kvcom_disp_invoke(&Table, static_cast<I *>(this), id, riid, lcid, flags, params, result, excep, arg_err);
  }
};
