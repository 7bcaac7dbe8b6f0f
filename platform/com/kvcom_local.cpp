// kvcom_local.cpp: the server's listener and class entries, the client's connection with its
// handshake and access checks, and activation on demand.

#include "kvcom_local.h"

#include "kvcom_class.h"
#include "kvcom_comdir.h"
#include "kvcom_remote.h"
#include "kvcom_term.h"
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
#include <functional>
#include <map>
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

bool send_all(int fd, const std::vector<uint8_t> &f, int flags = 0)
{
  size_t at = 0;
  while (at < f.size()) {
    ssize_t k = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL | flags);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    at += size_t(k);
  }
  return true;
}

// Reads one frame of the handshake within ms, on the bare socket (the connection is not served yet).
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
  std::string dir;       // the COM directory the listener's socket is in
  std::string sock_name; // "srv-<pid>.sock"
  ino_t sock_ino = 0;
  struct Published {
    std::string dir; // the COM directory when it was published (a test process changes it)
    ino_t ino;       // the entry as written
  };
  std::map<CLSID, Published> published;
  // The connections served, under a lock of their own: the accept thread lists each one it takes,
  // and must not wait while a publish holds `mu` to ask another server about its entry.
  std::mutex conns_mu;
  std::vector<std::shared_ptr<KvComConnection>> conns;
  // The classes published, under a lock of their own: a server that asks another whether it
  // serves a class holds `mu` meanwhile, and may be asked the same.
  std::mutex serving_mu;
  std::set<CLSID> serving;
};

Server &server()
{
  static Server *s = new Server; // lives to the end: the accept thread never stops
  return *s;
}

std::string entry_name(REFCLSID clsid)
{
  return guid_text(clsid) + ".entry";
}

// A descriptor closed at the end of its scope.
struct DirFd {
  int fd;
  explicit DirFd(int f) : fd(f) {}
  ~DirFd()
  {
    if (fd >= 0)
      ::close(fd);
  }
  DirFd(const DirFd &) = delete;
  DirFd &operator=(const DirFd &) = delete;
};

// Takes away this process's entries (those that still name its socket) and its socket.
void remove_published_locked(Server &s)
{
  for (const auto &[c, p] : s.published) {
    DirFd e(kvcom_dir_open(p.dir));
    if (e.fd >= 0)
      kvcom_entry_remove_own(e.fd, entry_name(c), p.ino);
  }
  s.published.clear();
  {
    std::lock_guard<std::mutex> serving(s.serving_mu);
    s.serving.clear();
  }
  if (s.dir.empty())
    return;
  DirFd d(kvcom_dir_open(s.dir));
  if (d.fd < 0)
    return;
  struct stat st;
  if (!s.sock_name.empty() && ::fstatat(d.fd, s.sock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(st.st_mode) && st.st_ino == s.sock_ino)
    ::unlinkat(d.fd, s.sock_name.c_str(), 0);
}

void remove_published()
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  remove_published_locked(s);
}

bool server_accepts(const KvComPeer &peer)
{
  if (peer.uid == geteuid() || peer.uid == 0)
    return true;
  std::set<CLSID> classes;
  {
    std::lock_guard<std::mutex> lock(server().mu);
    for (const auto &[c, p] : server().published)
      classes.insert(c);
  }
  for (const CLSID &c : classes) {
    std::string appid = appid_of(c);
    if (!appid.empty() && listed(reg_text(appid, "AccessPermission"), peer))
      return true;
  }
  return false;
}

// ---- greetings ------------------------------------------------------------------------------------

// A connection is served (a reader thread of its own) only once it has greeted. Until then it costs
// one descriptor, watched with the others by the accept thread, for a few seconds at most; a user
// has at most kUngreetedPerUser of them open, more are closed as soon as they are taken.
constexpr int kGreetingMs = 5000;
constexpr int kUngreetedPerUser = 64;
// At the descriptor limit the accept thread takes no connection for this long (they wait in the
// socket's queue), instead of trying again at once.
constexpr int kFullPauseMs = 100;

using Clock = std::chrono::steady_clock;

struct Ungreeted {
  int fd;
  KvComPeer peer;
  Clock::time_point until;
  uint8_t buf[KVWIRE_HEADER + 64]; // handshake frames are small
  size_t got = 0;
  size_t want = KVWIRE_HEADER;
};

std::string user_name(uid_t uid)
{
  passwd pw, *found = nullptr;
  char buf[2048];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    return found->pw_name;
  return "#" + std::to_string(uid);
}

// The HELLO of a connection has come: refused, or served from now on.
void greeted(int fd, const KvComPeer &peer, const KvWireHeader &h, const uint8_t *body, size_t size)
{
  KvWireReader r(body, size);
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
  // The frames of the handshake fit a fresh socket's buffer: never waited for.
  if (FAILED(refuse)) {
    w.i32(refuse);
    send_all(fd, kvwire_frame(KVWIRE_REFUSED, h.call, w.data()), MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  w.u16(KVWIRE_VERSION);
  w.u32(uint32_t(getpid()));
  int flags = ::fcntl(fd, F_GETFL);
  if (!send_all(fd, kvwire_frame(KVWIRE_WELCOME, h.call, w.data()), MSG_DONTWAIT) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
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
    std::lock_guard<std::mutex> lock(s.conns_mu);
    s.conns.erase(std::remove(s.conns.begin(), s.conns.end(), gone), s.conns.end());
  });
  conn->start();
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.conns_mu);
  std::vector<std::shared_ptr<KvComConnection>> keep;
  for (auto &c : s.conns)
    if (!c->closed())
      keep.push_back(c);
  // (closed before it was listed: its closer found nothing to take away)
  if (!conn->closed())
    keep.push_back(conn);
  s.conns.swap(keep);
}

// Reads what a connection sent of its greeting; false when it is done with (greeted, or closed).
bool read_greeting(Ungreeted &u)
{
  for (;;) {
    ssize_t k = ::recv(u.fd, u.buf + u.got, u.want - u.got, MSG_DONTWAIT);
    if (k < 0 && errno == EINTR)
      continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;
    if (k <= 0) {
      // A server that looks whether its class is served already closes without a word.
      if (u.got != 0)
        std::fprintf(stderr, "kvcom: connection of pid %d ended in its greeting, closed\n", int(u.peer.pid));
      ::close(u.fd);
      return false;
    }
    u.got += size_t(k);
    if (u.got < u.want)
      continue;
    KvWireHeader h;
    if (!kvwire_header(u.buf, &h) || h.kind != KVWIRE_HELLO || h.length - 8 > sizeof u.buf - KVWIRE_HEADER) {
      std::fprintf(stderr, "kvcom: connection of pid %d without a greeting, closed\n", int(u.peer.pid));
      ::close(u.fd);
      return false;
    }
    if (u.want == KVWIRE_HEADER && h.length > 8) {
      u.want = KVWIRE_HEADER + (h.length - 8); // exactly the frame: what follows is the connection's
      continue;
    }
    greeted(u.fd, u.peer, h, u.buf + KVWIRE_HEADER, u.got - KVWIRE_HEADER);
    return false;
  }
}

int ms_until(Clock::time_point t, Clock::time_point now)
{
  if (t <= now)
    return 0;
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
}

// The accept thread: takes connections and watches their greetings, with no thread of their own.
void accept_loop(int lfd)
{
  std::vector<Ungreeted> waiting;
  std::map<uid_t, int> per_user;
  std::set<uid_t> told; // users told that their bound is reached (until they have none left)
  Clock::time_point paused_until = Clock::time_point::min(), told_full = Clock::time_point::min();
  const int greeting_ms = std::min(kGreetingMs, kvcom_call_timeout_ms());
  std::vector<pollfd> pf;
  for (;;) {
    Clock::time_point now = Clock::now();
    bool listening = now >= paused_until;
    pf.clear();
    int timeout = -1;
    for (const Ungreeted &u : waiting) {
      pf.push_back({u.fd, POLLIN, 0});
      int left = ms_until(u.until, now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (listening)
      pf.push_back({lfd, POLLIN, 0});
    else
      timeout = timeout < 0 ? ms_until(paused_until, now) : std::min(timeout, ms_until(paused_until, now));
    int r = ::poll(pf.data(), nfds_t(pf.size()), timeout);
    if (r < 0 && errno != EINTR) {
      paused_until = Clock::now() + std::chrono::milliseconds(kFullPauseMs); // out of memory: not at once again
      continue;
    }
    now = Clock::now();
    std::vector<Ungreeted> still;
    for (size_t i = 0; i < waiting.size(); i++) {
      Ungreeted &u = waiting[i];
      bool keep = true;
      if (r > 0 && pf[i].revents)
        keep = read_greeting(u);
      if (keep && now >= u.until) {
        ::close(u.fd); // overdue: a client sends its greeting as soon as it is connected
        keep = false;
      }
      if (keep) {
        still.push_back(u);
      } else if (--per_user[u.peer.uid] == 0) {
        per_user.erase(u.peer.uid);
        told.erase(u.peer.uid);
      }
    }
    waiting.swap(still);
    if (!listening || r <= 0 || !pf.back().revents)
      continue;
    if (pf.back().revents & (POLLERR | POLLNVAL))
      return;
    for (int taken = 0; taken < 64; taken++) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        // No descriptor left (or no memory): the connections wait in the queue meanwhile.
        paused_until = now + std::chrono::milliseconds(kFullPauseMs);
        if (now >= told_full) {
          std::fprintf(stderr, "kvcom: no new connection can be taken (%s): waiting\n", strerror(errno));
          told_full = now + std::chrono::seconds(10);
        }
        break;
      }
      Ungreeted u;
      u.fd = fd;
      if (!kvcom_peer_of(fd, &u.peer)) {
        ::close(fd);
        continue;
      }
      if (per_user[u.peer.uid] >= kUngreetedPerUser) {
        if (told.insert(u.peer.uid).second)
          std::fprintf(stderr,
                       "kvcom: user %s (uid %u) has %d connections that have not greeted: more are closed at once\n",
                       user_name(u.peer.uid).c_str(), unsigned(u.peer.uid), kUngreetedPerUser);
        ::close(fd);
        continue;
      }
      per_user[u.peer.uid]++;
      u.until = now + std::chrono::milliseconds(greeting_ms);
      // Often the greeting is there already.
      if (read_greeting(u))
        waiting.push_back(u);
      else if (--per_user[u.peer.uid] == 0)
        per_user.erase(u.peer.uid);
    }
  }
}

HRESULT start_listener(int dfd, const std::string &dir)
{
  Server &s = server();
  if (s.listen_fd >= 0)
    return S_OK;
  // What servers that died left behind goes first (also a socket of a dead process with our pid).
  kvcom_dir_sweep(dfd);
  std::string name = kvcom_socket_name(getpid());
  sockaddr_un sa;
  if (!sockaddr_for(dir + "/" + name, &sa))
    return E_FAIL;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return E_FAIL;
  ::unlinkat(dfd, name.c_str(), 0); // a name, never what a link there points to
  // Everyone may connect (the access check is by the peer's credentials): the socket is made with
  // that mode, never changed by name afterwards, when a link could have been put in its place.
  mode_t old = ::umask(0);
  int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  ::umask(old);
  struct stat st;
  // Not blocking: the accept thread takes what is queued and goes back to its greetings.
  int fl = ::fcntl(fd, F_GETFL);
  if (bound != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || ::listen(fd, 64) != 0 ||
      ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::fprintf(stderr, "kvcom: the server socket %s/%s cannot be made (%s)\n", dir.c_str(), name.c_str(),
                 strerror(errno));
    ::close(fd);
    return E_FAIL;
  }
  s.listen_fd = fd;
  s.dir = dir;
  s.sock_name = name;
  s.sock_ino = st.st_ino;
  std::atexit(remove_published);
  kvcom_term_watch();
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

// Greets the server on the bare socket: S_OK, the server's refusal, or E_FAIL when it did not
// answer as a server does.
HRESULT greet(int fd)
{
  KvWireWriter w;
  w.u32(KVWIRE_MAGIC);
  w.u16(KVWIRE_VERSION);
  w.u32(uint32_t(getpid()));
  KvWireHeader h;
  std::vector<uint8_t> body;
  if (!send_all(fd, kvwire_frame(KVWIRE_HELLO, 1, w.data())) || !read_frame(fd, kvcom_call_timeout_ms(), &h, &body))
    return E_FAIL;
  KvWireReader r(body.data(), body.size());
  if (h.kind == KVWIRE_REFUSED) {
    HRESULT why = r.i32();
    return r.at_end() && FAILED(why) ? why : E_ACCESSDENIED;
  }
  uint16_t version = r.u16();
  r.u32();
  if (h.kind != KVWIRE_WELCOME || !r.at_end() || version != KVWIRE_VERSION)
    return RPC_E_VERSION_MISMATCH;
  return S_OK;
}

// Asks the greeted server whether it serves clsid.
bool serves(int fd, REFCLSID clsid)
{
  KvWireWriter w;
  w.guid(clsid);
  KvWireHeader h;
  std::vector<uint8_t> body;
  if (!send_all(fd, kvwire_frame(KVWIRE_CLASS, 2, w.data())) || !read_frame(fd, kvcom_call_timeout_ms(), &h, &body) ||
      h.kind != KVWIRE_REPLY || h.call != 2)
    return false;
  KvWireReader r(body.data(), body.size());
  HRESULT hr = r.i32();
  return r.ok() && hr == S_OK;
}

// What the entry of a class in the shared directory stands for.
struct LOOK {
  enum { none, served, refused, ignored } what = none;
  int fd = -1;     // served: the greeted connection
  KvComPeer peer;  // served, refused: the server
  HRESULT hr = S_OK; // refused: why
  std::string why; // ignored: the line that says whose entry it is and what it names
};

// The one rule for the entries of the shared directory: an entry counts only when its file is owned
// by root or by the user whose process serves the socket it names, when that user is one the
// reader trusts, and when that process answers that it serves the class. Anything else is ignored
// (a server replaces it); an entry whose socket nobody serves any more is stale (swept away).
// `launched`: a server the reader started itself, which is refused, not ignored, when it runs as
// a user the reader does not trust. A server looking (`for_server`) only learns that an entry of its
// own is its own; a client is connected to its own process like to any other.
LOOK look_at_entry(int dfd, const std::string &dir, REFCLSID clsid, const std::function<bool(const KvComPeer &)> &trusted,
                   pid_t launched, bool for_server)
{
  LOOK l;
  KVCOM_ENTRY e;
  sockaddr_un sa;
  std::string name = entry_name(clsid);
  if (!kvcom_entry_read(dfd, name, &e) || !sockaddr_for(dir + "/" + e.socket, &sa))
    return l;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return l;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    kvcom_dir_sweep(dfd);
    return l;
  }
  auto ignore = [&](const std::string &names) {
    ::close(fd);
    l.what = LOOK::ignored;
    l.why = "the entry of " + guid_text(clsid) + ", written by user " + user_name(e.owner) + " (uid " +
            std::to_string(e.owner) + "), names " + names;
    return l;
  };
  if (!kvcom_peer_of(fd, &l.peer))
    return ignore("a socket whose server cannot be told");
  const std::string server = "the server of user " + user_name(l.peer.uid) + " (uid " + std::to_string(l.peer.uid) +
                             ", pid " + std::to_string(l.peer.pid) + ")";
  if (e.owner != 0 && e.owner != l.peer.uid)
    return ignore(server);
  if (!trusted(l.peer)) {
    if (launched <= 0 || l.peer.pid != launched)
      return ignore(server);
    std::fprintf(stderr, "kvcom: server of %s runs as uid %u, not accepted\n", guid_text(clsid).c_str(),
                 unsigned(l.peer.uid));
    ::close(fd);
    l.what = LOOK::refused;
    l.hr = E_ACCESSDENIED;
    return l;
  }
  if (for_server && l.peer.pid == getpid()) {
    ::close(fd); // this process itself (before a greeting: closed without a word)
    l.what = LOOK::served;
    return l;
  }
  HRESULT hr = greet(fd);
  if (hr == E_FAIL) {
    ::close(fd);
    return l;
  }
  if (FAILED(hr)) {
    ::close(fd);
    l.what = LOOK::refused;
    l.hr = hr;
    return l;
  }
  if (!serves(fd, clsid))
    return ignore(server + ", which does not serve the class");
  l.what = LOOK::served;
  l.fd = fd;
  return l;
}

enum class Reach { ok, none, refused };

// Connects to the class's running server, when its entry counts. An ignored entry is told once
// (*told).
Reach connect_entry(REFCLSID clsid, std::shared_ptr<KvComConnection> *out, HRESULT *hr, pid_t launched, bool *told)
{
  std::string dir = kvcom_dir_path();
  LOOK l;
  {
    DirFd d(kvcom_dir_open(dir));
    if (d.fd < 0) {
      *hr = E_ACCESSDENIED;
      return Reach::refused;
    }
    l = look_at_entry(
        d.fd, dir, clsid, [&](const KvComPeer &peer) { return client_accepts(clsid, peer); }, launched, false);
  }
  switch (l.what) {
  case LOOK::none:
    return Reach::none;
  case LOOK::ignored:
    if (!*told)
      std::fprintf(stderr, "kvcom: %s: ignored\n", l.why.c_str());
    *told = true;
    return Reach::none;
  case LOOK::refused:
    *hr = l.hr;
    return Reach::refused;
  case LOOK::served:
    break;
  }
  auto conn = std::make_shared<KvComConnection>(l.fd, l.peer, false);
  conn->start();
  *out = conn;
  return Reach::ok;
}

// Whether the entry of clsid names a running server of this user or root other than this process
// (a second instance must not take its class away); *pid is that server's. An entry that does
// not count gives *why, the line to tell when it is replaced.
bool served_already(int dfd, const std::string &dir, REFCLSID clsid, pid_t *pid, std::string *why)
{
  LOOK l = look_at_entry(
      dfd, dir, clsid, [](const KvComPeer &peer) { return peer.uid == 0 || peer.uid == geteuid(); }, 0, true);
  if (l.fd >= 0)
    ::close(l.fd);
  if (l.what == LOOK::ignored)
    *why = l.why;
  if ((l.what != LOOK::served && l.what != LOOK::refused) || l.peer.pid == getpid())
    return false;
  *pid = l.peer.pid;
  return true;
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

HRESULT launch_and_connect(REFCLSID clsid, std::shared_ptr<KvComConnection> *out, bool told)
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
    Reach r = connect_entry(clsid, out, &hr, pid, &told);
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

bool kvcom_local_serves(REFCLSID clsid)
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.serving_mu);
  return s.serving.count(clsid) != 0;
}

void kvcom_local_remove_published()
{
  remove_published();
}

std::string kvcom_dir()
{
  std::string dir = kvcom_dir_path();
  DirFd d(kvcom_dir_open(dir));
  return dir;
}

HRESULT kvcom_local_publish(REFCLSID clsid)
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string dir = kvcom_dir_path();
  DirFd d(kvcom_dir_open(dir));
  if (d.fd < 0)
    return E_ACCESSDENIED;
  std::string name = entry_name(clsid), why;
  if (!s.published.count(clsid)) {
    pid_t other = 0;
    if (served_already(d.fd, dir, clsid, &other, &why)) {
      std::fprintf(stderr, "kvcom: %s is served already by process %d: this process does not serve it\n",
                   guid_text(clsid).c_str(), int(other));
      return KVCOM_E_SERVED_ALREADY;
    }
  }
  HRESULT hr = start_listener(d.fd, dir);
  if (FAILED(hr))
    return hr;
  // The entry that is there names no server that answers for the class (or one this process does
  // not trust): it is replaced. A server that published the class meanwhile keeps it: this one fails.
  ino_t ino = 0;
  if (kvcom_entry_write(d.fd, name, s.sock_name, false, &ino) != 0) {
    pid_t other = 0;
    if (errno != EEXIST)
      return E_FAIL;
    why.clear();
    if (served_already(d.fd, dir, clsid, &other, &why) && other != getpid()) {
      std::fprintf(stderr, "kvcom: %s is served already by process %d: this process does not serve it\n",
                   guid_text(clsid).c_str(), int(other));
      return KVCOM_E_SERVED_ALREADY;
    }
    if (!why.empty())
      std::fprintf(stderr, "kvcom: %s: replaced\n", why.c_str());
    if (kvcom_entry_write(d.fd, name, s.sock_name, true, &ino) != 0)
      return E_FAIL;
  }
  s.published[clsid] = {dir, ino};
  std::lock_guard<std::mutex> serving(s.serving_mu);
  s.serving.insert(clsid);
  return S_OK;
}

void kvcom_local_unpublish(REFCLSID clsid)
{
  Server &s = server();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.published.find(clsid);
  if (it == s.published.end())
    return;
  Server::Published p = it->second;
  s.published.erase(it);
  {
    std::lock_guard<std::mutex> serving(s.serving_mu);
    s.serving.erase(clsid);
  }
  // Only our own entry goes: another process may have registered the class since.
  DirFd d(kvcom_dir_open(p.dir));
  if (d.fd >= 0)
    kvcom_entry_remove_own(d.fd, entry_name(clsid), p.ino);
}

HRESULT kvcom_local_class_object(REFCLSID clsid, REFIID riid, void **out)
{
  *out = nullptr;
  std::shared_ptr<KvComConnection> conn;
  HRESULT hr = S_OK;
  bool told = false;
  Reach r = connect_entry(clsid, &conn, &hr, 0, &told);
  if (r == Reach::refused)
    return hr;
  if (r == Reach::none) {
    hr = launch_and_connect(clsid, &conn, told);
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
