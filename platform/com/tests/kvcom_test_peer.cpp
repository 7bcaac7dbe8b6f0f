// The peer program of the local-server tests. With -Embedding it is the probe's local server (it
// ends at once without registering when KVPROBE_EXIT_AT_ONCE is set, and at SIGTERM); without, a client driven by
// lines on standard input that answers each with one line.

#include "kvcom_probe.h"

#include "kvcom_local.h"

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// In sanitized builds a server told to stop (SIGTERM) first looks for memory it lost, and leaves a
// file "leaked-<pid>" in KVCOMDIR when it found some, for the test to see.
int stop_server()
{
  int code = 0;
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check()) {
    code = 9;
    std::string f = kvcom_dir() + "/leaked-" + std::to_string(getpid());
    std::FILE *fp = std::fopen(f.c_str(), "w");
    if (fp)
      std::fclose(fp);
  }
#endif
  return code;
}

int serve()
{
  if (getenv("KVPROBE_EXIT_AT_ONCE"))
    return 3;
  // SIGTERM is taken by this thread alone (every thread made later inherits the mask).
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  kvvalue_register_class();
  IUnknown *cf = nullptr;
  if (FAILED(KvClassFactory<CKvProbe>::Create(IID_IUnknown, reinterpret_cast<void **>(&cf))))
    return 1;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_KvProbe, cf, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 1;
  int sig = 0;
  while (sigwait(&term, &sig) != 0) {
  }
  _exit(stop_server()); // the other threads still serve: no exit handlers
}

std::string hex(HRESULT hr)
{
  char b[16];
  std::snprintf(b, sizeof b, "%08X", unsigned(hr));
  return b;
}

int client()
{
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<IKvProbe *> held;
  IKvProbe *sink = nullptr;
  KvComObject<CKvProbe>::CreateInstance(IID_IKvProbe, reinterpret_cast<void **>(&sink));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out;
    if (line == "activate") {
      IKvProbe *p = nullptr;
      HRESULT hr = CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p));
      if (SUCCEEDED(hr))
        held.push_back(p);
      out = hex(hr);
    } else if (line == "caller" && !held.empty()) {
      LONG uid = -2;
      HRESULT hr = held.back()->Caller(&uid);
      out = hex(hr) + " " + std::to_string(uid);
    } else if (line == "keep" && !held.empty()) {
      out = hex(held.back()->Keep(sink));
    } else if (line == "callback" && !held.empty()) {
      out = hex(held.back()->CallBack(sink, 3));
    } else {
      out = "?";
    }
    std::cout << out << std::endl;
  }
  for (IKvProbe *p : held)
    p->Release();
  sink->Release();
  return 0;
}

// "--as <user>" first: the peer runs as that user (the test runs as root).
bool become(const char *user)
{
  passwd *pw = getpwnam(user);
  return pw && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc > 2 && std::strcmp(argv[1], "--as") == 0 && !become(argv[2]))
    return 2;
  kvprobe_register_marshalling();
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "-Embedding") == 0)
      return serve();
  return client();
}
