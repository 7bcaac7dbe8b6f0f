// kvcom_variant.h: VARIANT and one-dimensional SAFEARRAY, as OLE automation defines them, with the
// coercions a dispatch call needs.
//
// Types this layer handles: VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_UI4, VT_R8, VT_BOOL, VT_BSTR, VT_UNKNOWN,
// VT_DISPATCH, VT_ERROR, VT_VARIANT (in arrays and by reference), VT_ARRAY of these, and VT_BYREF of
// these. Any other type gives DISP_E_BADVARTYPE and is never read. A VT_R8 keeps all 8 bytes of its
// double, whatever their bits (a FILETIME carried in a double stays intact).
#pragma once

#include "kvcom_types.h"

struct IUnknown;
struct IDispatch;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    SHORT iVal;
    ULONG ulVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown *punkVal;
    IDispatch *pdispVal;
    SAFEARRAY *parray;
    SHORT *piVal;
    LONG *plVal;
    ULONG *pulVal;
    DOUBLE *pdblVal;
    VARIANT_BOOL *pboolVal;
    SCODE *pscode;
    BSTR *pbstrVal;
    IUnknown **ppunkVal;
    IDispatch **ppdispVal;
    SAFEARRAY **pparray;
    struct tagVARIANT *pvarVal;
    PVOID byref;
    struct {
      PVOID pvRecord;
      PVOID pRecInfo;
    } brecVal; // keeps the platform's size; records are not handled
  };
} VARIANT, VARIANTARG;
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void *), "VARIANT has the platform's size");

// ---- VARIANT --------------------------------------------------------------------------------------
void VariantInit(VARIANT *v);
// Frees what the variant owns (BSTR, interface, array) and leaves VT_EMPTY; DISP_E_BADVARTYPE for a
// type this layer does not handle (the variant is then left alone).
HRESULT VariantClear(VARIANT *v);
// Deep copy (BSTRs and arrays copied, interfaces AddRef'd); dst is cleared first.
HRESULT VariantCopy(VARIANT *dst, const VARIANT *src);
// As VariantCopy, but a VT_BYREF source gives a copy of what it points at.
HRESULT VariantCopyInd(VARIANT *dst, const VARIANT *src);

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02; // VT_BOOL to text as "True" / "False"
// VariantChangeType (dst, src, flags, type): src converted to type into dst (dst may be src). Numbers
// convert with rounding half to even and DISP_E_OVERFLOW outside the target's range; texts parse as
// numbers ("True"/"False" too for VT_BOOL) or give DISP_E_TYPEMISMATCH; VT_EMPTY converts to 0 or "";
// VT_NULL converts to nothing; VT_UNKNOWN and VT_DISPATCH convert by QueryInterface.
HRESULT VariantChangeType(VARIANT *dst, const VARIANT *src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT *dst, const VARIANT *src, LCID lcid, USHORT flags, VARTYPE vt);

// ---- SAFEARRAY ------------------------------------------------------------------------------------
typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};

inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// One-dimensional arrays only: SafeArrayCreate with a dims other than 1 gives null. Element types:
// VT_I2, VT_I4, VT_UI4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT. Elements
// start zeroed (empty VARIANTs, null BSTRs).
SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND *bounds);
SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count);
// Frees the elements (VARIANTs cleared, so nested arrays go too) and the array; DISP_E_ARRAYISLOCKED
// while locked.
HRESULT SafeArrayDestroy(SAFEARRAY *psa);
HRESULT SafeArrayCopy(const SAFEARRAY *psa, SAFEARRAY **out);
UINT SafeArrayGetDim(const SAFEARRAY *psa);
UINT SafeArrayGetElemsize(const SAFEARRAY *psa);
HRESULT SafeArrayGetVartype(const SAFEARRAY *psa, VARTYPE *vt);
HRESULT SafeArrayGetLBound(const SAFEARRAY *psa, UINT dim, LONG *lbound);
HRESULT SafeArrayGetUBound(const SAFEARRAY *psa, UINT dim, LONG *ubound);
// Element access by index (one index: the array has one dimension). Get copies out (a BSTR or VARIANT
// the caller then owns; interfaces AddRef'd), Put copies in and frees the old element; Put takes a
// BSTR or interface as the pointer itself, any other type by its address. An index outside
// the bounds gives DISP_E_BADINDEX and touches nothing.
HRESULT SafeArrayGetElement(const SAFEARRAY *psa, const LONG *index, void *out);
HRESULT SafeArrayPutElement(SAFEARRAY *psa, const LONG *index, const void *in);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY *psa, const LONG *index, void **out);
HRESULT SafeArrayLock(SAFEARRAY *psa);
HRESULT SafeArrayUnlock(SAFEARRAY *psa);
HRESULT SafeArrayAccessData(SAFEARRAY *psa, void **data);
HRESULT SafeArrayUnaccessData(SAFEARRAY *psa);

// True when this layer handles vt as a VARIANT's type (with VT_ARRAY, VT_BYREF).
bool kvcom_vt_known(VARTYPE vt);
