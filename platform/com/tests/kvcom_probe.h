// The test interface of the local-server tests, its object, and its proxy and stub (written by hand,
// in the form generated ones take), shared by the test program and its peer program.
#pragma once

#include "kvcom.h"
#include "kvcom_gen.h"
#include "kvcom_remote.h"

#include <atomic>
#include <mutex>
#include <string>

KVCOM_IID(IID_IKvProbe, 0x5e0b1a01, 0x7c4d, 0x4e21, 0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0x01);
inline constexpr CLSID CLSID_KvProbe = {0x5e0b1a02, 0x7c4d, 0x4e21, {0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0x02}};

struct IKvProbe : IUnknown {
  static constexpr const IID &iid = IID_IKvProbe;
  virtual HRESULT Live(LONG *count) = 0;                                            // slot 3
  virtual HRESULT Echo(BSTR text, VARIANT *value, BSTR *text_out, VARIANT *out) = 0; // slot 4
  virtual HRESULT Wait(LONG ms) = 0;                                                // slot 5
  virtual HRESULT Caller(LONG *uid) = 0;                                            // slot 6
  virtual HRESULT CallBack(IKvProbe *sink, LONG depth) = 0;                         // slot 7
  virtual HRESULT Fail(LONG code) = 0;                                              // slot 8
  virtual HRESULT Keep(IKvProbe *sink) = 0;                                         // slot 9
  virtual HRESULT Poke(LONG *result) = 0;                                           // slot 10
  virtual HRESULT Where(LONG *thread) = 0; // slot 11: the id of the thread the call runs on
};

// The probe's automation interface (a dual interface's dispatch part, reached by Invoke).
KVCOM_IID(IID_IKvProbeDisp, 0x5e0b1a04, 0x7c4d, 0x4e21, 0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0x04);
struct IKvProbeDisp : IDispatch {
  static constexpr const IID &iid = IID_IKvProbeDisp;
  virtual HRESULT Add(LONG a, LONG b, LONG *sum) = 0; // id 1
  virtual HRESULT Twice(VARIANT *value) = 0;         // id 2, [in, out]
};
extern const KVCOM_DISP_TABLE DISP_IKvProbeDisp;

// The class of the connection-point tests' event source (served by the test process itself; its
// events arrive at IKvProbe sinks: Echo with the text "event" or "callback" and an I4 of the
// firing thread (high byte) and its sequence number).
inline constexpr CLSID CLSID_KvEvents = {0x5E0B1A40, 0x7C4D, 0x4E21, {0x9A, 0x11, 0x30, 0x6F, 0x2B, 0x4C, 0x1D, 0x40}};

// Live objects of the probe class in this process.
extern std::atomic<int> g_probe_live;

// The object of the records, counted arrays, text pointers and times, with a dual interface; one
// per probe object (Forms gives the same one each time).
class CKvForms : public KvComObjectRoot, public IKvForms, public KvDispatchImpl<IKvDual, DISP_IKvDual> {
public:
  KVCOM_BEGIN_QI_MAP(CKvForms)
  KVCOM_QI_ENTRY(IKvForms)
  KVCOM_QI_ENTRY(IKvDual)
  KVCOM_QI_ENTRY(IDispatch)
  KVCOM_END_QI_MAP()
  HRESULT Swap(GEN_PAIR in, GEN_PAIR *out) override
  {
    *out = {in.seq, in.aid};
    return S_OK;
  }
  HRESULT Maybe(GEN_PAIR *in, LONG *sum) override
  {
    *sum = in ? in->aid + in->seq : -1;
    return S_OK;
  }
  HRESULT Status(LPOLESTR vendor, FILETIME start, GEN_STATUS **status) override;
  HRESULT Echo(GEN_STATUS status, GEN_STATUS *back) override;
  HRESULT Text(LPOLESTR in, LPOLESTR *out, FILETIME *now) override;
  HRESULT SetIds(ULONG count, LONG *ids, LONG *sum) override;
  HRESULT GetIds(LONG first, ULONG *count, LONG **ids) override;
  HRESULT Names(ULONG *count, BSTR **names) override;
  HRESULT Fill(ULONG count, IKvGenBase **items) override;
  HRESULT Texts(ULONG count, BSTR *texts, BSTR *joined) override;
  HRESULT Items(SAFEARRAY **items, LONG *count) override;
  HRESULT Hold(IUnknown *obj, VARIANT_BOOL *same) override;
  HRESULT IsMe(IUnknown *who, VARIANT_BOOL *me) override;
  // A new probe first, then a pointer that does not answer IKvForms: the call fails after its first
  // out value was written.
  HRESULT Pair(IKvGenBase **first, IKvForms **second) override;
  // IKvDual, by slot and by Invoke.
  HRESULT Scale(DOUBLE factor, LONG value, DOUBLE *result) override
  {
    *result = factor * value;
    return S_OK;
  }
  HRESULT get_Name(BSTR *name) override
  {
    *name = SysAllocStringLen(name_.data(), UINT(name_.size()));
    return S_OK;
  }
  HRESULT put_Name(BSTR name) override
  {
    name_.assign(name ? name : u"", SysStringLen(name));
    return S_OK;
  }
  ~CKvForms();

private:
  std::u16string name_ = u"forms";
  IUnknown *held_ = nullptr;
};

class CKvProbe : public KvComObjectRoot,
                 public IKvProbe,
                 public KvDispatchImpl<IKvProbeDisp, DISP_IKvProbeDisp>,
                 public IKvGen {
public:
  KVCOM_BEGIN_QI_MAP(CKvProbe)
  KVCOM_QI_ENTRY(IKvProbe)
  KVCOM_QI_ENTRY(IKvGen)
  KVCOM_QI_ENTRY(IKvGenBase)
  KVCOM_QI_ENTRY(IKvProbeDisp)
  KVCOM_QI_ENTRY(IDispatch)
  KVCOM_END_QI_MAP()
  HRESULT Add(LONG a, LONG b, LONG *sum) override
  {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Twice(VARIANT *value) override;
  // IKvGen, through generated proxies and stubs.
  HRESULT Sum(LONG a, ULONG b, SHORT c, DOUBLE d, DOUBLE *total) override
  {
    *total = double(a) + double(b) + double(c) + d;
    return S_OK;
  }
  HRESULT Text(BSTR text, VARIANT_BOOL upper, BSTR *result, LONG *length) override;
  HRESULT Bump(LONG *value, BSTR *text, VARIANT *v) override;
  HRESULT Mode(GEN_MODE m, GEN_MODE *back) override
  {
    *back = m == GEN_A ? GEN_B : GEN_A;
    return S_OK;
  }
  HRESULT Values(SAFEARRAY *values, SAFEARRAY **doubled) override;
  HRESULT Self(IKvGen **me) override
  {
    *me = static_cast<IKvGen *>(this);
    static_cast<IKvProbe *>(this)->AddRef();
    return S_OK;
  }
  // Hands out a pointer of another interface of the object: the stub asks it for the declared one.
  HRESULT Bare(IKvGenBase **me) override
  {
    *me = reinterpret_cast<IKvGenBase *>(static_cast<IKvProbe *>(this));
    static_cast<IKvProbe *>(this)->AddRef();
    return S_OK;
  }
  HRESULT Opt(VARIANT *maybe, VARIANT_BOOL *had) override
  {
    *had = maybe ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT Forms(IKvForms **forms) override;
  CKvProbe() { g_probe_live++; }
  ~CKvProbe();
  HRESULT Live(LONG *count) override;
  HRESULT Echo(BSTR text, VARIANT *value, BSTR *text_out, VARIANT *out) override;
  HRESULT Wait(LONG ms) override;
  HRESULT Caller(LONG *uid) override;
  HRESULT CallBack(IKvProbe *sink, LONG depth) override;
  HRESULT Fail(LONG code) override;
  // The sink kept by Keep is the process's (one for every probe object); Poke calls its Live.
  HRESULT Keep(IKvProbe *sink) override;
  HRESULT Poke(LONG *result) override;
  HRESULT Where(LONG *thread) override;

private:
  std::mutex forms_mu_;
  IKvForms *forms_ = nullptr;
};

// An object that travels by value: a text, rebuilt in the receiver by its class.
inline constexpr CLSID CLSID_KvValue = {0x5e0b1a21, 0x7c4d, 0x4e21, {0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0x21}};
extern std::atomic<int> g_value_loads; // objects rebuilt in this process
class CKvValue : public KvComObjectRoot, public IKvComValue {
public:
  KVCOM_BEGIN_QI_MAP(CKvValue)
  KVCOM_QI_ENTRY(IKvComValue)
  KVCOM_END_QI_MAP()
  std::u16string text;
  HRESULT GetValueClass(CLSID *clsid) override
  {
    *clsid = CLSID_KvValue;
    return S_OK;
  }
  HRESULT SaveValue(std::vector<uint8_t> *bytes) override;
  HRESULT LoadValue(const uint8_t *bytes, size_t size) override;
};
// Registers the value class in this process (in-process use); its cookie for CoRevokeClassObject.
DWORD kvvalue_register_class();

// Registers the probe's proxy and stub (once per process).
void kvprobe_register_marshalling();
