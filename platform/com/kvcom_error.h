// kvcom_error.h: rich error information (the error object of the calling thread) and _com_error, the
// exception that carries an HRESULT.
#pragma once

#include "kvcom_iface.h"

#include <string>

// A new error object, filled through ICreateErrorInfo and read through IErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo **out);
// Sets (or with null clears) the calling thread's error object; reserved must be 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo *info);
// Takes the calling thread's error object (the thread has none afterwards): S_OK, or S_FALSE and null
// when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo **out);

// Sets the thread's error object for a failure of a method of interface iid of class clsid and returns
// hr: source the class's ProgID (else its CLSID's text), description the (ANSI) text given.
HRESULT KvComReportError(REFCLSID clsid, const char *description, REFIID iid, HRESULT hr);

// An HRESULT thrown as an exception, with the error object of the failure when there is one.
class _com_error {
public:
  explicit _com_error(HRESULT hr, IErrorInfo *info = nullptr, bool add_ref = false);
  _com_error(const _com_error &o);
  _com_error &operator=(const _com_error &o);
  ~_com_error();
  HRESULT Error() const { return hr_; }
  WORD WCode() const;
  IErrorInfo *ErrorInfo() const; // an added reference, or null
  // The system's text for the code ("Unknown error 0x%08X" when there is none), without the line end.
  const char *ErrorMessage() const;
  // Texts of the error object (null BSTR when there is none); the caller frees them.
  BSTR Description() const;
  BSTR Source() const;

private:
  HRESULT hr_;
  IErrorInfo *info_;
  mutable std::string message_;
};

[[noreturn]] void _com_issue_error(HRESULT hr);
// Throws hr with the thread's error object when the object supports error information for iid.
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown *object, REFIID iid);
