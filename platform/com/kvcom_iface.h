// kvcom_iface.h: the platform's base interfaces: IUnknown, IDispatch, IClassFactory, IEnumVARIANT and
// the rich error information interfaces, with their interface ids.
//
// Interfaces are abstract classes whose virtual functions are the vtable slots in order; they have no
// destructors, so that the slots stay where the interface definition puts them.
#pragma once

#include "kvcom_types.h"
#include "kvcom_variant.h"

// Declares the binary contract that objects and their callers share: interface ids, vtable layouts
// and the structures passed to Invoke. Each interface adds its slots after those of IUnknown and
// names its id in a static member, from which the typed QueryInterface and kvcom_iid_of find it.
// Reordering or inserting a virtual function moves the later slots and breaks callers built
// against the old order, as well as code that uses slot numbers, such as the IDispatch stub.
#define KVCOM_IID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                                          \
  inline constexpr IID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

KVCOM_IID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
KVCOM_IID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
KVCOM_IID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
KVCOM_IID(IID_IEnumVARIANT, 0x00020404, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
KVCOM_IID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
KVCOM_IID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
KVCOM_IID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);

// uuidof-style lookup of an interface's id: each interface names its IID in a static member.
template <class I> inline const IID &kvcom_iid_of()
{
  return I::iid;
}

struct IUnknown {
  // Each derived interface declares its own iid, which hides this one; without it, a lookup by
  // type would silently give IUnknown's id.
  static constexpr const IID &iid = IID_IUnknown;
  virtual HRESULT QueryInterface(REFIID riid, void **out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Takes the id from the pointer's type, so the two can't disagree. It isn't virtual and so adds
  // no slot.
  template <class Q> HRESULT QueryInterface(Q **out) { return QueryInterface(Q::iid, reinterpret_cast<void **>(out)); }
};

struct ITypeInfo; // type information objects are not provided: GetTypeInfoCount gives 0

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
// Names the new value among the arguments of a property put.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;
// The flags are bits and can be combined: a caller that can't tell a method from a property read
// passes 0x1 | 0x2 = 0x3.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

typedef struct tagDISPPARAMS {
  VARIANTARG *rgvarg; // the arguments in reverse order
  // Ids of the named arguments, which come first in rgvarg; cArgs counts them too, so cNamedArgs
  // is never larger.
  DISPID *rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

// Filled by a failing Invoke; the three strings then belong to the caller, who frees them.
typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO *);
  SCODE scode;
} EXCEPINFO;

// Its methods take slots 3 to 6, the numbers under which the proxy sends them and the stub tells
// them apart.
struct IDispatch : IUnknown {
  static constexpr const IID &iid = IID_IDispatch;
  virtual HRESULT GetTypeInfoCount(UINT *count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo **out) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID lcid, DISPID *ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS *params, VARIANT *result,
                         EXCEPINFO *excep, UINT *arg_err) = 0;
};

struct IClassFactory : IUnknown {
  static constexpr const IID &iid = IID_IClassFactory;
  virtual HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct IEnumVARIANT : IUnknown {
  static constexpr const IID &iid = IID_IEnumVARIANT;
  virtual HRESULT Next(ULONG celt, VARIANT *items, ULONG *fetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT **out) = 0;
};

// The read side of an error object; the BSTR getters give copies that the caller frees.
struct IErrorInfo : IUnknown {
  static constexpr const IID &iid = IID_IErrorInfo;
  virtual HRESULT GetGUID(GUID *guid) = 0;
  virtual HRESULT GetSource(BSTR *source) = 0;
  virtual HRESULT GetDescription(BSTR *description) = 0;
  virtual HRESULT GetHelpFile(BSTR *file) = 0;
  virtual HRESULT GetHelpContext(DWORD *context) = 0;
};

// The write side: an object is filled here, then asked by QueryInterface for IErrorInfo to be set
// as the thread's error.
struct ICreateErrorInfo : IUnknown {
  static constexpr const IID &iid = IID_ICreateErrorInfo;
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPOLESTR source) = 0;
  virtual HRESULT SetDescription(LPOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR file) = 0;
  virtual HRESULT SetHelpContext(DWORD context) = 0;
};

struct ISupportErrorInfo : IUnknown {
  static constexpr const IID &iid = IID_ISupportErrorInfo;
  // S_OK means yes and S_FALSE no; both are success codes, so compare with S_OK rather than use
  // SUCCEEDED.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
