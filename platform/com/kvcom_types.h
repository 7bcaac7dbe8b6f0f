// kvcom_types.h: the basic types of COM and OLE automation: 32-bit LONG and ULONG, HRESULT with the
// result codes callers test, GUIDs and their text forms, wide characters.
//
// The numbers are the documented ones of the platform, so code that tests a result keeps its meaning.
// A wide character is UTF-16 (char16_t); texts of our own code are written u"...".
#pragma once

#include "kvnls.h"
#include "kvwin32.h"

#include <cstddef>
#include <cstdint>

typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef double DOUBLE;
typedef float FLOAT;
typedef LONG HRESULT;
typedef LONG SCODE;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;
typedef char16_t OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
typedef OLECHAR *BSTR;
typedef void *PVOID;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- HRESULT -------------------------------------------------------------------------------------
constexpr bool SUCCEEDED(HRESULT hr)
{
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
  return hr < 0;
}
constexpr int HRESULT_CODE(HRESULT hr)
{
  return int(hr & 0xFFFF);
}
constexpr int HRESULT_FACILITY(HRESULT hr)
{
  return int((hr >> 16) & 0x1FFF);
}
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code)
{
  return HRESULT((uint32_t(sev) << 31) | (uint32_t(fac) << 16) | uint32_t(code));
}
inline constexpr unsigned FACILITY_NULL = 0;
inline constexpr unsigned FACILITY_RPC = 1; // as bit 0x10000: the communication errors
inline constexpr unsigned FACILITY_DISPATCH = 2;
inline constexpr unsigned FACILITY_ITF = 4;
inline constexpr unsigned FACILITY_WIN32 = 7;
constexpr HRESULT HRESULT_FROM_WIN32(LONG code)
{
  return code <= 0 ? HRESULT(code) : HRESULT((uint32_t(code) & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define KVCOM_HR(x) HRESULT(uint32_t(x))
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = KVCOM_HR(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = KVCOM_HR(0x80004002);
inline constexpr HRESULT E_POINTER = KVCOM_HR(0x80004003);
inline constexpr HRESULT E_ABORT = KVCOM_HR(0x80004004);
inline constexpr HRESULT E_FAIL = KVCOM_HR(0x80004005);
inline constexpr HRESULT E_PENDING = KVCOM_HR(0x8000000A);
inline constexpr HRESULT E_UNEXPECTED = KVCOM_HR(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = KVCOM_HR(0x80070005);
inline constexpr HRESULT E_HANDLE = KVCOM_HR(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = KVCOM_HR(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = KVCOM_HR(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = KVCOM_HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = KVCOM_HR(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = KVCOM_HR(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = KVCOM_HR(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = KVCOM_HR(0x80040154);
inline constexpr HRESULT OLE_E_NOCONNECTION = KVCOM_HR(0x80040004);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = KVCOM_HR(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = KVCOM_HR(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = KVCOM_HR(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = KVCOM_HR(0x80040203);
inline constexpr HRESULT CO_E_NOTINITIALIZED = KVCOM_HR(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = KVCOM_HR(0x800401F3);
inline constexpr HRESULT CO_E_OBJNOTREG = KVCOM_HR(0x800401FB);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = KVCOM_HR(0x800401FD);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = KVCOM_HR(0x80080005);
inline constexpr HRESULT RPC_E_CALL_REJECTED = KVCOM_HR(0x80010001);
inline constexpr HRESULT RPC_E_SERVERFAULT = KVCOM_HR(0x80010105);
inline constexpr HRESULT RPC_E_CHANGED_MODE = KVCOM_HR(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = KVCOM_HR(0x80010108);
inline constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = KVCOM_HR(0x8001010A);
inline constexpr HRESULT RPC_E_WRONG_THREAD = KVCOM_HR(0x8001010E);
inline constexpr HRESULT RPC_E_TIMEOUT = KVCOM_HR(0x8001011F);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = KVCOM_HR(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = KVCOM_HR(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = KVCOM_HR(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = KVCOM_HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = KVCOM_HR(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = KVCOM_HR(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = KVCOM_HR(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = KVCOM_HR(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = KVCOM_HR(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = KVCOM_HR(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = KVCOM_HR(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = KVCOM_HR(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = KVCOM_HR(0x8002000F);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = KVCOM_HR(0x8002802B);

// ---- GUID ----------------------------------------------------------------------------------------
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

bool operator==(const GUID &a, const GUID &b);
inline bool operator!=(const GUID &a, const GUID &b)
{
  return !(a == b);
}
bool operator<(const GUID &a, const GUID &b); // an order for maps
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
  return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b)
{
  return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b)
{
  return a == b;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// The registry form "{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}" (upper-case hex, 38 characters).
// kvcom_guid_to_text writes it with its NUL into out (at least 39 bytes).
void kvcom_guid_to_text(REFGUID g, char *out);
// Reads the registry form (hex digits of either case); braces are required. False on anything else.
bool kvcom_guid_from_text(const char *text, GUID *out);

// StringFromGUID2 (guid, buffer, size in characters): the text form; the characters written with the
// NUL (39), or 0 when the buffer is too small.
int StringFromGUID2(REFGUID g, LPOLESTR buffer, int size);
// StringFromCLSID / StringFromIID: a CoTaskMemAlloc'd text.
HRESULT StringFromCLSID(REFCLSID g, LPOLESTR *out);
HRESULT StringFromIID(REFIID g, LPOLESTR *out);
// IIDFromString: the braced form only; E_INVALIDARG otherwise. CLSIDFromString also takes a ProgID
// (kvcom_class.h); CO_E_CLASSSTRING when it is neither.
HRESULT IIDFromString(LPCOLESTR text, IID *out);
HRESULT CLSIDFromString(LPCOLESTR text, CLSID *out);
