// The client side of Alerthub's object tests: sinks of this process that record the windows and
// property data they are given (decoded), and a fixture whose logger has ten alarms in two groups,
// raised at a fixed time, with Alerthub running and COM up in this process.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "alerthub_fixture.h"

namespace ahtest {

// A value of the window data as the test compares it.
struct VAL {
  VARTYPE vt = VT_EMPTY;
  long num = 0;
  std::string text;
  uint64_t bits = 0;
};

struct ITEM {
  LONG pos = -1;
  KvComPtr<IAlarm> alarm;
  std::vector<std::pair<LONG, VAL>> values;
  const VAL *of(LONG id) const {
    for (auto &[k, v] : values)
      if (k == id) return &v;
    return nullptr;
  }
};

struct CALL {
  ULONG ref = 0, total = 0;
  bool has_info = false, has_items = false;
  std::vector<long> info;
  std::vector<ITEM> items;
};

inline VAL decode_value(const VARIANT &v) {
  VAL out;
  out.vt = v.vt;
  if (v.vt == VT_I4) out.num = v.lVal;
  if (v.vt == VT_BSTR) out.text = kvcom_bstr_to_ansi(v.bstrVal);
  if (v.vt == VT_R8) std::memcpy(&out.bits, &v.dblVal, 8);
  return out;
}

// The elements of a VT_ARRAY|VT_VARIANT (or of a SAFEARRAY of VARIANTs), empty for anything else.
inline std::vector<const VARIANT *> elements(SAFEARRAY *sa) {
  std::vector<const VARIANT *> out;
  VARTYPE vt = 0;
  if (!sa || FAILED(SafeArrayGetVartype(sa, &vt)) || vt != VT_VARIANT) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(sa, 1, &lo);
  SafeArrayGetUBound(sa, 1, &hi);
  VARIANT *d = nullptr;
  SafeArrayAccessData(sa, (void **)&d);
  for (LONG i = 0; i <= hi - lo; i++) out.push_back(&d[i]);
  SafeArrayUnaccessData(sa);
  return out;
}

inline std::vector<ITEM> decode_items(SAFEARRAY *sa) {
  std::vector<ITEM> out;
  for (const VARIANT *e : elements(sa)) {
    ITEM it;
    if (e->vt == (VT_ARRAY | VT_VARIANT)) {
      auto triple = elements(e->parray);
      if (triple.size() == 3) {
        if (triple[0]->vt == VT_I4) it.pos = triple[0]->lVal;
        if (triple[1]->vt == VT_UNKNOWN && triple[1]->punkVal)
          triple[1]->punkVal->QueryInterface(IID_IAlarm, (void **)&it.alarm);
        if (triple[2]->vt == (VT_ARRAY | VT_VARIANT))
          for (const VARIANT *p : elements(triple[2]->parray)) {
            auto pair = elements(p->vt == (VT_ARRAY | VT_VARIANT) ? p->parray : nullptr);
            if (pair.size() == 2 && pair[0]->vt == VT_I4) it.values.emplace_back(pair[0]->lVal, decode_value(*pair[1]));
          }
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

// What a sink was called with, what it answers, and what it does during a call.
struct Recorder {
  std::mutex mu;
  std::vector<CALL> calls;
  std::atomic<HRESULT> result{S_OK};
  std::function<void()> during;
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
  CALL last() {
    std::lock_guard<std::mutex> l(mu);
    return calls.empty() ? CALL{} : calls.back();
  }
  HRESULT record(ULONG ref, ULONG total, SAFEARRAY **info, SAFEARRAY **items) {
    CALL c;
    c.ref = ref;
    c.total = total;
    if (info && *info) {
      c.has_info = true;
      for (const VARIANT *v : elements(*info)) c.info.push_back(v->vt == VT_I4 ? v->lVal : -1);
    }
    if (items && *items) {
      c.has_items = true;
      c.items = decode_items(*items);
    }
    if (during) during();
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(c));
    return result.load();
  }
};

class CPlainSink : public KvComObjectRoot, public IWindowNotifySink {
 public:
  KVCOM_BEGIN_QI_MAP(CPlainSink)
  KVCOM_QI_ENTRY(IWindowNotifySink)
  KVCOM_END_QI_MAP()
  Recorder rec;
  HRESULT OnWindowChanged(ULONG ref, ULONG total, SAFEARRAY **items) override {
    return rec.record(ref, total, nullptr, items);
  }
};

class CKvSink : public KvComObjectRoot, public IWindowNotifySinkKV722 {
 public:
  KVCOM_BEGIN_QI_MAP(CKvSink)
  KVCOM_QI_ENTRY(IWindowNotifySinkKV722)
  KVCOM_END_QI_MAP()
  Recorder rec;
  HRESULT OnWindowChanged(ULONG ref, ULONG total, SAFEARRAY **info, SAFEARRAY **items) override {
    return rec.record(ref, total, info, items);
  }
};

template <class T>
KvComPtr<T> make_sink() {
  KvComObject<T> *p = nullptr;
  KvComObject<T>::CreateInstance(&p);
  return KvComPtr<T>(p);
}

// Ten alarms in two groups, each with its own priority, area, tag and text.
inline std::string config_of_ten() {
  std::string c =
      "lan 3\nasec global 10\npoll POLL\nsrvreq SRVREQ\nsrvrsp SRVRSP\n"
      "group PLANT ack \"Plant alarms\"\ngroup INFO ack \"Information\"\n";
  for (int i = 0; i < 10; i++) {
    int aid = 101 + i;
    c += "alarm " + std::to_string(aid) + " group=" + (i < 5 ? "PLANT" : "INFO") +
         " priority=" + std::to_string((i * 7) % 10 * 10) + " area=A" + std::to_string(9 - i) + " tag=T" + std::to_string((i * 3) % 10) + " \"Alarm " + std::to_string(aid) + "\"\n";
  }
  return c;
}

constexpr uint32_t kInitial = 1700000000;
constexpr DWORD kNever = 600000;  // a buffer time no test lives to see

class FilterRun : public HubRun {
 protected:
  kvkit::TempDir home{"alhome"};
  std::vector<uint32_t> seqs;  // of the ten alarms, by AID order
  std::vector<KvComPtr<IUnknown>> held;
  bool com = false;

  std::string warden_config() override { return config_of_ten(); }
  // The installation with a German table of Alerthub's state names.
  std::string kvhome() override { return home.path; }

  // Whether the logger leaves Alerthub's requests unread at the start (no group list yet).
  virtual bool hold_requests() { return false; }

  void SetUp() override {
    setenv("TZ", "XYZ-2", 1);
    tzset();
    std::string src = std::string(KV_SOURCE_DIR) + "/kvhome";
    for (const char *d : {"msg", "key", "res"}) std::filesystem::create_symlink(src + "/" + d, home.path + "/" + d);
    std::filesystem::create_directories(home.path + "/dll/de");
    std::ofstream(home.path + "/dll/de/alerthub.txt")
        << "* Alerthub, German\n131 Ruhe\n132 Normal (unquittiert)\n133 Quittiert\n134 Aktiv (unquittiert)\n";
    HubRun::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(warden.call("time " + std::to_string(kInitial) + ".250"), "OK");
    if (hold_requests()) {
      ASSERT_EQ(warden.call("srv hold on"), "OK");
    }
    ASSERT_TRUE(start_hub());
    ASSERT_TRUE(hub_shows(1, "Running")) << hub.output() << log();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com = true;
    kvps_register_KVALARMSERVERLib();
    for (int aid = 101; aid <= 110; aid++) {
      std::string l = warden.call("raise " + std::to_string(aid));
      ASSERT_EQ(l.rfind("OK seq=", 0), 0u) << l;
      seqs.push_back(uint32_t(std::stoul(l.substr(7))));
    }
  }
  void TearDown() override {
    held.clear();
    if (com) CoUninitialize();
    HubRun::TearDown();
    EXPECT_FALSE(hub.running());
    // A sanitized Alerthub reports what it found as it ends.
    EXPECT_EQ(hub.output().find("Sanitizer"), std::string::npos) << hub.output();
  }

  KvComPtr<IAlarmFilter> make_filter() {
    CLSID clsid;
    KvComPtr<IAlarmFilter> f;
    if (CLSIDFromProgID(u"KVAlarmServer.AlarmFilter", &clsid) != S_OK) return f;
    CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmFilter, (void **)&f);
    return f;
  }
  KvComPtr<IConnectionPoint> point(IAlarmFilter *f, REFIID iid) {
    KvComPtr<IConnectionPointContainer> c;
    KvComPtr<IConnectionPoint> p;
    if (f->QueryInterface(IID_IConnectionPointContainer, (void **)&c) == S_OK) c->FindConnectionPoint(iid, &p);
    return p;
  }
  DWORD advise(IAlarmFilter *f, IUnknown *sink, REFIID iid) {
    DWORD cookie = 0;
    KvComPtr<IConnectionPoint> p = point(f, iid);
    if (p) p->Advise(sink, &cookie);
    return cookie;
  }
  HRESULT observe(IAlarmFilter *f, DWORD cookie, std::vector<LONG> ids, DWORD buffer = kNever, LONG *made = nullptr) {
    KvComPtr<IWindowConnectionPoint> w;
    if (f->QueryInterface(IID_IWindowConnectionPoint, (void **)&w) != S_OK) return E_NOINTERFACE;
    LONG b = -1;
    HRESULT hr = w->SetObservedProperties(cookie, buffer, ULONG(ids.size()), ids.empty() ? nullptr : ids.data(), &b);
    if (made) *made = b;
    return hr;
  }
  KvComPtr<IAlarmWindow> window(IAlarmFilter *f) {
    KvComPtr<IAlarmWindow> w;
    f->QueryInterface(IID_IAlarmWindow, (void **)&w);
    return w;
  }
  // Alerthub's update threads of filters.
  int update_threads() {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(hub.pid()) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = kvkit::slurp(dir + "/" + e->d_name + "/comm");
        n += comm.rfind("ahfilter", 0) == 0;
      }
      closedir(d);
    }
    return n;
  }
  bool threads_are(int n) { return eventually([&] { return update_threads() == n; }, 10000, 20); }
  int requests_of(int id) {
    int n = 0;
    warden.send("srv received");
    for (std::string l = warden.line(5000); l != "END" && l != "TIMEOUT" && l != "EOF"; l = warden.line(5000))
      n += l.find("REQ id=" + std::to_string(id) + " ") != std::string::npos;
    return n;
  }
  // Fires until the sink's window shows `total` alarms (Alerthub takes the list after the poll).
  bool fired_total(IAlarmFilter *f, DWORD cookie, Recorder &rec, ULONG total) {
    return eventually([&] { return f->FireUpdate(cookie) == S_OK && rec.count() && rec.last().total == total; }, 20000,
                      20);
  }
};

}  // namespace ahtest
