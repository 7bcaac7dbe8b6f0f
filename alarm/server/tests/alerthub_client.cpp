// A client process of Alerthub for the tests: it makes the alarm server object, advises a
// shutdown sink, takes the present filter, advises and observes a window sink, and answers line
// commands on standard input ("windows": the number of windows received so far; "heartbeat": the
// result of GetStatusEx) until it ends or is killed. With "hold" it stops after the shutdown sink
// (no filter): a client of a server object that has no alarm task behind it; "hold later" waits
// for a line "activate" before it makes the server object, and "hold" says how long making the
// object and advising took ("READY <cookie> <ms>").
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "kvalarmserver.h"
#include "kvcom.h"

namespace {

std::atomic<int> g_windows{0};

class CSink : public KvComObjectRoot, public IWindowNotifySinkKV722 {
 public:
  KVCOM_BEGIN_QI_MAP(CSink)
  KVCOM_QI_ENTRY(IWindowNotifySinkKV722)
  KVCOM_END_QI_MAP()
  HRESULT OnWindowChanged(ULONG, ULONG, SAFEARRAY **, SAFEARRAY **) override {
    g_windows++;
    return S_OK;
  }
};

class CShutdown : public KvComObjectRoot, public IServerShutdown {
 public:
  KVCOM_BEGIN_QI_MAP(CShutdown)
  KVCOM_QI_ENTRY(IServerShutdown)
  KVCOM_END_QI_MAP()
  HRESULT ShutdownRequest(BSTR) override { return S_OK; }
};

template <class T, class I>
KvComPtr<I> make() {
  KvComObject<T> *p = nullptr;
  KvComObject<T>::CreateInstance(&p);
  return KvComPtr<I>(static_cast<I *>(p));
}

int fail(const char *what, HRESULT hr) {
  std::printf("FAIL %s 0x%08x\n", what, unsigned(hr));
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const bool hold = argc > 1 && std::string(argv[1]) == "hold";
  if (hold && argc > 2 && std::string(argv[2]) == "later") {
    std::printf("WAITING\n");
    std::fflush(stdout);
    std::string go;
    if (!std::getline(std::cin, go) || go != "activate") return fail("activate", E_ABORT);
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return fail("CoInitializeEx", E_FAIL);
  kvps_register_KVALARMSERVERLib();
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(u"KV.AlarmServer", &clsid);
  if (hr != S_OK) return fail("CLSIDFromProgID", hr);
  KvComPtr<IAlarmServer> server;
  if ((hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, (void **)&server)) != S_OK)
    return fail("AlarmServer", hr);
  KvComPtr<IConnectionPointContainer> c;
  KvComPtr<IConnectionPoint> sp;
  DWORD scookie = 0;
  auto shutdown = make<CShutdown, IServerShutdown>();
  if (server->QueryInterface(IID_IConnectionPointContainer, (void **)&c) != S_OK ||
      c->FindConnectionPoint(IID_IServerShutdown, &sp) != S_OK || sp->Advise(shutdown.get(), &scookie) != S_OK)
    return fail("shutdown sink", E_FAIL);
  if (hold) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("READY %u %lld\n", unsigned(scookie), ms);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
      if (line == "heartbeat") std::printf("OK 0x%08x\n", unsigned(server->GetStatusEx(scookie)));
      else std::printf("ERR\n");
      std::fflush(stdout);
    }
    sp->Unadvise(scookie);
    return 0;
  }
  KvComPtr<IAlarmFilter> f;
  if ((hr = server->GetPresentFilter(&f)) != S_OK || !f) return fail("GetPresentFilter", hr);
  KvComPtr<IConnectionPointContainer> fc;
  KvComPtr<IConnectionPoint> fp;
  auto sink = make<CSink, IWindowNotifySinkKV722>();
  DWORD cookie = 0;
  if (f->QueryInterface(IID_IConnectionPointContainer, (void **)&fc) != S_OK ||
      fc->FindConnectionPoint(IID_IWindowNotifySinkKV722, &fp) != S_OK || fp->Advise(sink.get(), &cookie) != S_OK)
    return fail("window sink", E_FAIL);
  KvComPtr<IWindowConnectionPoint> w;
  LONG made = 0, id = 20;
  if (f->QueryInterface(IID_IWindowConnectionPoint, (void **)&w) != S_OK ||
      (hr = w->SetObservedProperties(cookie, 20, 1, &id, &made)) != S_OK)
    return fail("SetObservedProperties", hr);
  std::printf("READY %u %u\n", unsigned(scookie), unsigned(cookie));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "windows") std::printf("OK %d\n", g_windows.load());
    else if (line == "heartbeat") std::printf("OK 0x%08x\n", unsigned(server->GetStatusEx(scookie)));
    else std::printf("ERR\n");
    std::fflush(stdout);
  }
  fp->Unadvise(cookie);
  sp->Unadvise(scookie);
  return 0;
}
