// The test interface of the local-server tests, its object, and its proxy and stub (written by hand,
// in the form generated ones take), shared by the test program and its peer program.
#pragma once

#include "kvcom.h"
#include "kvcom_remote.h"

#include <atomic>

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
};

// The probe's automation interface (a dual interface's dispatch part, reached by Invoke).
KVCOM_IID(IID_IKvProbeDisp, 0x5e0b1a04, 0x7c4d, 0x4e21, 0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0x04);
struct IKvProbeDisp : IDispatch {
  static constexpr const IID &iid = IID_IKvProbeDisp;
  virtual HRESULT Add(LONG a, LONG b, LONG *sum) = 0; // id 1
  virtual HRESULT Twice(VARIANT *value) = 0;         // id 2, [in, out]
};
extern const KVCOM_DISP_TABLE DISP_IKvProbeDisp;

// Live objects of the probe class in this process.
extern std::atomic<int> g_probe_live;

class CKvProbe : public KvComObjectRoot, public IKvProbe, public KvDispatchImpl<IKvProbeDisp, DISP_IKvProbeDisp> {
public:
  KVCOM_BEGIN_QI_MAP(CKvProbe)
  KVCOM_QI_ENTRY(IKvProbe)
  KVCOM_QI_ENTRY(IKvProbeDisp)
  KVCOM_QI_ENTRY(IDispatch)
  KVCOM_END_QI_MAP()
  HRESULT Add(LONG a, LONG b, LONG *sum) override
  {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Twice(VARIANT *value) override;
  CKvProbe() { g_probe_live++; }
  ~CKvProbe() { g_probe_live--; }
  HRESULT Live(LONG *count) override;
  HRESULT Echo(BSTR text, VARIANT *value, BSTR *text_out, VARIANT *out) override;
  HRESULT Wait(LONG ms) override;
  HRESULT Caller(LONG *uid) override;
  HRESULT CallBack(IKvProbe *sink, LONG depth) override;
  HRESULT Fail(LONG code) override;
  // The sink kept by Keep is the process's (one for every probe object); Poke calls its Live.
  HRESULT Keep(IKvProbe *sink) override;
  HRESULT Poke(LONG *result) override;
};

// Registers the probe's proxy and stub (once per process).
void kvprobe_register_marshalling();
