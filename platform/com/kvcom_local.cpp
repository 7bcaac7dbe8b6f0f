// kvcom_local.cpp: the server's listener and class entries, the client's connection with its
// handshake and access checks, and activation on demand.

#include "kvcom_local.h"

#include "kvcom_class.h"
#include "kvcom_remote.h"
#include "kvreg.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

std::string guid_text(REFGUID g)
{
  char t[39];
  kvcom_guid_to_text(g, t);
  return t;
}

std::string reg_text(const std::string &path, const char *value)
{
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return std::string();
  char buf[2048];
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueEx(k, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::string();
  buf[size] = 0;
  return buf;
}

// The AppID key of a class ("" when it has none).
std::string appid_of(REFCLSID clsid)
{
  std::string a = reg_text("CLSID\\" + guid_text(clsid), "AppID");
  GUID g;
  return kvcom_guid_from_text(a.c_str(), &g) ? "AppID\\" + guid_text(g) : std::string();
}

bool sockaddr_for(const std::string &path, sockaddr_un *sa)
{
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  if (path.size() >= sizeof sa->sun_path)
    return false;
  std::memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

bool send_all(int fd, const std::vector<uint8_t> &f)
{
  size_t at = 0;
  while (at < f.size()) {
    ssize_t k = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    at += size_t(k);
  }
  return true;
}

// Reads one handshake frame within ms (the connection is not served yet).
bool read_frame(int fd, int ms, KvWireHeader *h, std::vector<uint8_t> *body)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto read_n = [&](uint8_t *p, size_t n) {
    while (n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0)
        return false;
      pollfd pf = {fd, POLLIN, 0};
      int r = ::poll(&pf, 1, left);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        return false;
      ssize_t k = ::recv(fd, p, n, 0);
      if (k < 0 && errno == EINTR)
        continue;
      if (k <= 0)
        return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  uint8_t head[KVWIRE_HEADER];
  if (!read_n(head, sizeof head) || !kvwire_header(head, h) || h->length - 8 > 64)
    return false; // handshake frames are small
  body->resize(h->length - 8);
  return read_n(body->data(), body->size());
}

// ---- access ---------------------------------------------------------------------------------------

// "u:<user or uid>" and "g:<group or gid>" items separated by ';' (spaces around them ignored).
bool listed(const std::string &list, const KvComPeer &peer)
{
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ';')) {
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a == std::string::npos)
      continue;
    item = item.substr(a, b - a + 1);
    if (item.size() < 3 || item[1] != ':')
      continue;
    std::string name = item.substr(2);
    bool numeric = name.find_first_not_of("0123456789") == std::string::npos;
    if (item[0] == 'u') {
      uid_t uid;
      if (numeric)
        uid = uid_t(std::strtoul(name.c_str(), nullptr, 10));
      else if (passwd *pw = getpwnam(name.c_str()))
        uid = pw->pw_uid;
      else
        continue;
      if (peer.uid == uid)
        return true;
    } else if (item[0] == 'g') {
      gid_t gid;
      if (numeric)
        gid = gid_t(std::strtoul(name.c_str(), nullptr, 10));
      else if (group *gr = getgrnam(name.c_str()))
        gid = gr->gr_gid;
      else
        continue;
      if (peer.gid == gid)
        return true;
      for (gid_t g : peer.groups)
        if (g == gid)
          return true;
    }
  }
  return false;
}

// ---- the server -----------------------------------------------------------------------------------

struct Server {
  std::mutex mu;
  int listen_fd = -1;
  std::string sock_path;
  std::set<CLSID> published;
  std::vector<std::shared_ptr<KvComConnection>> conns;
};

Server &server()
{
  static Server *s = new Server; // lives to the end: the accept thread never stops
  return *s;
}

std::string entry_path(REFCLSID clsid)
{
  return kvcom_dir() + "/" + guid_text(clsid) + ".entry";
}

void remove_published()
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const CLSID &c : s.published)
    ::unlink(entry_path(c).c_str());
  s.published.clear();
  if (!s.sock_path.empty())
    ::unlink(s.sock_path.c_str());
}

bool server_accepts(const KvComPeer &peer)
{
  if (peer.uid == geteuid() || peer.uid == 0)
    return true;
  std::set<CLSID> classes;
  {
    std::lock_guard<std::mutex> lock(server().mu);
    classes = server().published;
  }
  for (const CLSID &c : classes) {
    std::string appid = appid_of(c);
    if (!appid.empty() && listed(reg_text(appid, "AccessPermission"), peer))
      return true;
  }
  return false;
}

void serve_socket(int fd)
{
  KvComPeer peer;
  KvWireHeader h;
  std::vector<uint8_t> body;
  if (!kvcom_peer_of(fd, &peer) || !read_frame(fd, kvcom_call_timeout_ms(), &h, &body) || h.kind != KVWIRE_HELLO) {
    std::fprintf(stderr, "kvcom: connection without a greeting, closed\n");
    ::close(fd);
    return;
  }
  KvWireReader r(body.data(), body.size());
  uint32_t magic = r.u32();
  uint16_t version = r.u16();
  r.u32(); // the client's pid, for logs; the socket's own is used
  KvWireWriter w;
  HRESULT refuse = S_OK;
  if (!r.at_end() || magic != KVWIRE_MAGIC)
    refuse = E_INVALIDARG;
  else if (version != KVWIRE_VERSION)
    refuse = RPC_E_VERSION_MISMATCH;
  else if (!server_accepts(peer)) {
    refuse = E_ACCESSDENIED;
    std::fprintf(stderr, "kvcom: access refused to uid %u (pid %d)\n", unsigned(peer.uid), int(peer.pid));
  }
  if (FAILED(refuse)) {
    w.i32(refuse);
    send_all(fd, kvwire_frame(KVWIRE_REFUSED, h.call, w.data()));
    ::close(fd);
    return;
  }
  w.u16(KVWIRE_VERSION);
  w.u32(uint32_t(getpid()));
  if (!send_all(fd, kvwire_frame(KVWIRE_WELCOME, h.call, w.data()))) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<KvComConnection>(fd, peer, true);
  // A client that goes away (also killed) takes its socket with it at once, not only when the next
  // client connects: the destructor, on a pool worker outside the lock, joins the reader (which
  // has stopped) and closes the descriptor.
  std::weak_ptr<KvComConnection> weak = conn;
  conn->on_close([weak] {
    std::shared_ptr<KvComConnection> gone = weak.lock();
    if (!gone)
      return;
    Server &s = server();
    std::lock_guard<std::mutex> lock(s.mu);
    s.conns.erase(std::remove(s.conns.begin(), s.conns.end(), gone), s.conns.end());
  });
  conn->start();
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::shared_ptr<KvComConnection>> keep;
  for (auto &c : s.conns)
    if (!c->closed())
      keep.push_back(c);
  // (closed before it was listed: its closer found nothing to take away)
  if (!conn->closed())
    keep.push_back(conn);
  s.conns.swap(keep);
}

void accept_loop(int lfd)
{
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
        continue;
      return;
    }
    // The greeting is read on a thread of its own: a silent peer does not hold up the next one.
    std::thread(serve_socket, fd).detach();
  }
}

HRESULT start_listener()
{
  Server &s = server();
  if (s.listen_fd >= 0)
    return S_OK;
  std::string path = kvcom_dir() + "/srv-" + std::to_string(getpid()) + ".sock";
  sockaddr_un sa;
  if (!sockaddr_for(path, &sa))
    return E_FAIL;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return E_FAIL;
  ::unlink(path.c_str()); // a socket of a dead process with our pid
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return E_FAIL;
  }
  // Everyone may connect; the access check is by the peer's credentials.
  ::chmod(path.c_str(), 0777);
  s.listen_fd = fd;
  s.sock_path = path;
  std::atexit(remove_published);
  std::thread(accept_loop, fd).detach();
  return S_OK;
}

// ---- the client -----------------------------------------------------------------------------------

bool client_accepts(REFCLSID clsid, const KvComPeer &peer)
{
  if (peer.uid == geteuid() || peer.uid == 0)
    return true;
  std::string appid = appid_of(clsid);
  if (appid.empty())
    return false;
  std::string runas = reg_text(appid, "RunAs");
  if (runas.empty())
    return false;
  passwd *pw = getpwnam(runas.c_str());
  return pw && pw->pw_uid == peer.uid;
}

enum class Reach { ok, none, refused };

// Connects to the class's running server, when its entry names one that answers.
Reach connect_entry(REFCLSID clsid, std::shared_ptr<KvComConnection> *out, HRESULT *hr)
{
  std::string entry = entry_path(clsid);
  std::ifstream f(entry);
  long pid = 0;
  std::string name;
  if (!(f >> pid >> name))
    return Reach::none;
  f.close();
  // The entry names a socket of the directory, never a path of its own.
  if (name.find('/') != std::string::npos || name.rfind("srv-", 0) != 0)
    return Reach::none;
  sockaddr_un sa;
  if (!sockaddr_for(kvcom_dir() + "/" + name, &sa))
    return Reach::none;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Reach::none;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // Its process is gone (killed, no clean-up): the entry is stale.
    if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
      ::unlink(entry.c_str());
    return Reach::none;
  }
  KvComPeer peer;
  if (!kvcom_peer_of(fd, &peer) || !client_accepts(clsid, peer)) {
    std::fprintf(stderr, "kvcom: server of %s runs as uid %u, not accepted\n", guid_text(clsid).c_str(),
                 unsigned(peer.uid));
    ::close(fd);
    *hr = E_ACCESSDENIED;
    return Reach::refused;
  }
  KvWireWriter w;
  w.u32(KVWIRE_MAGIC);
  w.u16(KVWIRE_VERSION);
  w.u32(uint32_t(getpid()));
  KvWireHeader h;
  std::vector<uint8_t> body;
  if (!send_all(fd, kvwire_frame(KVWIRE_HELLO, 1, w.data())) ||
      !read_frame(fd, kvcom_call_timeout_ms(), &h, &body)) {
    ::close(fd);
    return Reach::none;
  }
  KvWireReader r(body.data(), body.size());
  if (h.kind == KVWIRE_REFUSED) {
    HRESULT why = r.i32();
    ::close(fd);
    *hr = r.at_end() && FAILED(why) ? why : E_ACCESSDENIED;
    return Reach::refused;
  }
  uint16_t version = r.u16();
  r.u32();
  if (h.kind != KVWIRE_WELCOME || !r.at_end() || version != KVWIRE_VERSION) {
    ::close(fd);
    *hr = RPC_E_VERSION_MISMATCH;
    return Reach::refused;
  }
  auto conn = std::make_shared<KvComConnection>(fd, peer, false);
  conn->start();
  *out = conn;
  return Reach::ok;
}

// The words of a LocalServer32 command: split at spaces, "..." keeps spaces (no shell, no expansion).
std::vector<std::string> command_words(const std::string &cmd)
{
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : cmd) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any || !cur.empty())
        words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
    }
  }
  if (any || !cur.empty())
    words.push_back(cur);
  return words;
}

// A started server that lives on is reaped when it ends, by a thread of its own.
void reap_later(pid_t pid)
{
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

HRESULT launch_and_connect(REFCLSID clsid, std::shared_ptr<KvComConnection> *out)
{
  std::string key = "CLSID\\" + guid_text(clsid) + "\\LocalServer32";
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  RegCloseKey(k);
  std::vector<std::string> words = command_words(reg_text(key, nullptr));
  if (words.empty())
    return CO_E_SERVER_EXEC_FAILURE; // a server key without a program
  words.push_back("-Embedding");
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "kvcom: cannot start %s\n", argv[0]);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kvcom_call_timeout_ms());
  for (int wait_ms = 2;; wait_ms = std::min(wait_ms * 2, 50)) {
    HRESULT hr = S_OK;
    Reach r = connect_entry(clsid, out, &hr);
    if (r == Reach::ok) {
      reap_later(pid);
      return S_OK;
    }
    if (r == Reach::refused) {
      reap_later(pid);
      return hr;
    }
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // Ended without registering; a last look in case it registered and then quit at once.
      std::fprintf(stderr, "kvcom: %s ended without registering %s\n", argv[0], guid_text(clsid).c_str());
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (std::chrono::steady_clock::now() >= until) {
      reap_later(pid);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
}

// The class object of a local server: CreateInstance asks the server (ACTIVATE).
class RemoteClassFactory : public KvComObjectRoot, public IClassFactory {
public:
  KVCOM_BEGIN_QI_MAP(RemoteClassFactory)
  KVCOM_QI_ENTRY(IClassFactory)
  KVCOM_END_QI_MAP()
  void init(std::shared_ptr<KvComConnection> conn, REFCLSID clsid)
  {
    conn_ = std::move(conn);
    clsid_ = clsid;
  }
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    if (outer)
      return CLASS_E_NOAGGREGATION;
    KvWireWriter w;
    w.guid(clsid_);
    w.guid(riid);
    std::vector<uint8_t> reply;
    HRESULT hr = conn_->request(KVWIRE_ACTIVATE, w.data(), &reply);
    if (FAILED(hr))
      return hr;
    KvWireReader r(reply.data(), reply.size());
    hr = r.i32();
    if (!r.ok())
      return RPC_E_SERVERFAULT;
    if (SUCCEEDED(hr)) {
      KvComWireObjects objs(conn_);
      IUnknown *obj = nullptr;
      if (!objs.get_object(r, riid, &obj) || !obj)
        return RPC_E_SERVERFAULT;
      *out = obj;
    }
    kvcom_reply_error(r);
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; } // the connection holds the server

private:
  std::shared_ptr<KvComConnection> conn_;
  CLSID clsid_{};
};

} // namespace

std::string kvcom_dir()
{
  const char *d = getenv("KVCOMDIR");
  std::string dir = d && *d ? d : "/tmp/kvcom";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 01777) == 0)
    ::chmod(dir.c_str(), 01777); // the umask took bits away
  return dir;
}

HRESULT kvcom_local_publish(REFCLSID clsid)
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  HRESULT hr = start_listener();
  if (FAILED(hr))
    return hr;
  std::string path = entry_path(clsid);
  std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << getpid() << " srv-" << getpid() << ".sock\n";
    if (!f)
      return E_FAIL;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return E_FAIL;
  }
  s.published.insert(clsid);
  return S_OK;
}

void kvcom_local_unpublish(REFCLSID clsid)
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.published.erase(clsid))
    return;
  // Only our own entry goes: another process may have registered the class since.
  std::string path = entry_path(clsid);
  std::ifstream f(path);
  long pid = 0;
  if (f >> pid && pid == long(getpid()))
    ::unlink(path.c_str());
}

HRESULT kvcom_local_class_object(REFCLSID clsid, REFIID riid, void **out)
{
  *out = nullptr;
  std::shared_ptr<KvComConnection> conn;
  HRESULT hr = S_OK;
  Reach r = connect_entry(clsid, &conn, &hr);
  if (r == Reach::refused)
    return hr;
  if (r == Reach::none) {
    hr = launch_and_connect(clsid, &conn);
    if (FAILED(hr))
      return hr;
  }
  KvComObjectNoLock<RemoteClassFactory> *cf = nullptr;
  hr = KvComObjectNoLock<RemoteClassFactory>::CreateInstance(&cf);
  if (FAILED(hr))
    return hr;
  cf->init(conn, clsid);
  cf->AddRef();
  hr = cf->QueryInterface(riid, out);
  cf->Release();
  return hr;
}
