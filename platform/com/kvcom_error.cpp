// kvcom_error.cpp: error objects, the thread's error object and _com_error.

#include "kvcom_error.h"

#include "kvcom_bstr.h"
#include "kvcom_class.h"
#include "kvcom_object.h"

#include <cstdio>

namespace {

// Provides error objects, a slot for one of them per thread, and an exception that can carry one.
// KvComReportError fills a CErrorObject through ICreateErrorInfo and puts it in the thread's slot;
// _com_issue_errorex takes it out again and throws it inside a _com_error. The slot holds one
// reference: SetErrorInfo adds its own, and GetErrorInfo gives it away and leaves the slot empty.
class CErrorObject : public KvComObjectRoot, public IErrorInfo, public ICreateErrorInfo {
public:
  KVCOM_BEGIN_QI_MAP(CErrorObject)
  KVCOM_QI_ENTRY(IErrorInfo)
  KVCOM_QI_ENTRY(ICreateErrorInfo)
  KVCOM_END_QI_MAP()

  void FinalRelease()
  {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(help_file_);
  }

  HRESULT GetGUID(GUID *g) override
  {
    if (!g)
      return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    *g = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR *s) override { return get(source_, s); }
  HRESULT GetDescription(BSTR *s) override { return get(description_, s); }
  HRESULT GetHelpFile(BSTR *s) override { return get(help_file_, s); }
  HRESULT GetHelpContext(DWORD *c) override
  {
    if (!c)
      return E_INVALIDARG;
    *c = context_;
    return S_OK;
  }
  HRESULT SetGUID(REFGUID g) override
  {
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    guid_ = g;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR s) override { return set(source_, s); }
  HRESULT SetDescription(LPOLESTR s) override { return set(description_, s); }
  HRESULT SetHelpFile(LPOLESTR s) override { return set(help_file_, s); }
  HRESULT SetHelpContext(DWORD c) override
  {
    context_ = c;
    return S_OK;
  }

private:
  HRESULT get(BSTR from, BSTR *out)
  {
    if (!out)
      return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    *out = from ? SysAllocStringLen(from, SysStringLen(from)) : nullptr;
    // A text that was never set is given as null with S_OK; only a failed copy is an error.
    return (from && !*out) ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT set(BSTR &to, LPOLESTR s)
  {
    // The new copy is made before the old text is freed, so running out of memory leaves the old
    // text in place.
    BSTR n = s ? SysAllocString(s) : nullptr;
    if (s && !n)
      return E_OUTOFMEMORY;
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    SysFreeString(to);
    to = n;
    return S_OK;
  }

  GUID guid_ = GUID_NULL;
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR help_file_ = nullptr;
  // Atomic, so its getter and setter do without the lock.
  std::atomic<DWORD> context_{0};
};

// The thread's error object; released when the thread ends.
struct ThreadError {
  IErrorInfo *info = nullptr;
  ~ThreadError()
  {
    if (info)
      info->Release();
  }
};
thread_local ThreadError t_error;

} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo **out)
{
  if (!out)
    return E_INVALIDARG;
  return KvComObjectNoLock<CErrorObject>::CreateInstance(IID_ICreateErrorInfo, reinterpret_cast<void **>(out));
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo *info)
{
  if (reserved)
    return E_INVALIDARG;
  // Added before the old object is released: when the same object is set again, its last reference
  // could otherwise go first.
  if (info)
    info->AddRef();
  IErrorInfo *old = t_error.info;
  t_error.info = info;
  if (old)
    old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo **out)
{
  if (!out || reserved)
    return E_INVALIDARG;
  *out = t_error.info;
  // The slot's reference passes to the caller, so there is no AddRef here and the caller must
  // release it.
  t_error.info = nullptr;
  return *out ? S_OK : S_FALSE;
}

// Returns hr whatever happens on the way, so a method can end with it directly; if no error object
// can be made, only the details are lost.
HRESULT KvComReportError(REFCLSID clsid, const char *description, REFIID iid, HRESULT hr)
{
  ICreateErrorInfo *cei = nullptr;
  if (FAILED(CreateErrorInfo(&cei)))
    return hr;
  cei->SetGUID(iid);
  LPOLESTR progid = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(clsid, &progid))) {
    cei->SetSource(progid);
    CoTaskMemFree(progid);
  } else {
    // 38 characters of GUID text and the terminating zero.
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    cei->SetSource(text);
  }
  BSTR d = kvcom_bstr_from_ansi(description ? description : "");
  cei->SetDescription(d);
  SysFreeString(d);
  IErrorInfo *ei = nullptr;
  if (SUCCEEDED(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&ei)))) {
    SetErrorInfo(0, ei);
    // SetErrorInfo took a reference of its own, so the one from QueryInterface is given back.
    ei->Release();
  }
  cei->Release();
  return hr;
}

// Without add_ref the exception takes over the caller's reference, which suits an object just
// obtained from GetErrorInfo.
_com_error::_com_error(HRESULT hr, IErrorInfo *info, bool add_ref) : hr_(hr), info_(info)
{
  if (info_ && add_ref)
    info_->AddRef();
}

_com_error::_com_error(const _com_error &o) : hr_(o.hr_), info_(o.info_)
{
  if (info_)
    info_->AddRef();
}

_com_error &_com_error::operator=(const _com_error &o)
{
  if (this != &o) {
    // Added before the release below, since both exceptions may hold the same error object.
    if (o.info_)
      o.info_->AddRef();
    if (info_)
      info_->Release();
    hr_ = o.hr_;
    info_ = o.info_;
    // The cached text belongs to the old code; ErrorMessage makes it anew.
    message_.clear();
  }
  return *this;
}

_com_error::~_com_error()
{
  if (info_)
    info_->Release();
}

WORD _com_error::WCode() const
{
  // Undoes the mapping of 16-bit error codes to FACILITY_ITF codes from 0x200 up: 0x80040201 gives
  // 1, while 0x80004005, of another facility, gives 0.
  return HRESULT_FACILITY(hr_) == int(FACILITY_ITF) && HRESULT_CODE(hr_) >= 0x200 ? WORD(HRESULT_CODE(hr_) - 0x200)
                                                                                   : WORD(0);
}

IErrorInfo *_com_error::ErrorInfo() const
{
  if (info_)
    info_->AddRef();
  return info_;
}

const char *_com_error::ErrorMessage() const
{
  // Built on first use and kept in the object, so the pointer returned is good until the exception
  // is assigned to or destroyed.
  if (message_.empty()) {
    const char *t = kvnls_message_text(DWORD(hr_));
    if (t) {
      message_ = t;
    } else {
      char buf[40];
      snprintf(buf, sizeof buf, "Unknown error 0x%08X", unsigned(hr_));
      message_ = buf;
    }
  }
  return message_.c_str();
}

BSTR _com_error::Description() const
{
  BSTR s = nullptr;
  if (info_)
    info_->GetDescription(&s);
  return s;
}

BSTR _com_error::Source() const
{
  BSTR s = nullptr;
  if (info_)
    info_->GetSource(&s);
  return s;
}

void _com_issue_error(HRESULT hr)
{
  throw _com_error(hr);
}

void _com_issue_errorex(HRESULT hr, IUnknown *object, REFIID iid)
{
  IErrorInfo *info = nullptr;
  ISupportErrorInfo *sei = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void **>(&sei)))) {
    // The thread's error object is taken only if the object vouches for this interface; otherwise
    // it could stem from an unrelated earlier failure, and it stays where it is.
    if (sei->InterfaceSupportsErrorInfo(iid) == S_OK && GetErrorInfo(0, &info) != S_OK)
      info = nullptr;
    sei->Release();
  }
  // The reference from GetErrorInfo passes to the exception, so nothing is released here.
  throw _com_error(hr, info);
}
