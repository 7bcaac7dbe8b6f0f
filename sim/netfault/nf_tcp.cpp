// nf_tcp.cpp: the TCP proxy. Every accepted client gets a connection of its own to the target;
// bytes pass in chunks as read, each due at a time the faults decide. "hold" fills the listener's
// queue with connections of our own, so that a client's connect is left unanswered.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <list>
#include <map>

#include "netfault.h"

namespace netfault {

namespace {

// Relays TCP connections in a single-threaded poll loop that also takes commands from standard
// input. Each pass serves commands first, then accepts clients, then for every connection reads
// its sockets, stamps what came with a due time, queues it for the opposite side and writes what
// is due. Reads and writes consult one shared Faults record that the commands are handed, so a new
// fault acts from the same pass on. When a read or write reports false, both sockets of that
// connection are closed.
struct Chunk {
  uint32_t due;
  std::string data;
};
struct Side {
  int fd = -1;
  std::deque<Chunk> out;
  uint32_t next_byte = 0;
};
struct Conn {
  Side c, t;  // client side, target side
  bool connecting = true;
};

// The signed difference stays right when the millisecond counter wraps: at 0xFFFFFFF0 and now 0x10
// differ by 32, so the time has come. It holds while the two are less than 2^31 ms apart.
bool due(uint32_t at, uint32_t now) { return int32_t(now - at) >= 0; }

void garble(Faults& f, int percent, std::string* data, Stats& st) {
  if (!percent || !f.rng || !f.rng->chance(percent)) return;
  kvmut::Bytes b(data->begin(), data->end());
  b = kvmut::mutated(b, *f.rng, 3, 1024);
  data->assign(b.begin(), b.end());
  st.garbled++;
}

// Writes what is due; false when the socket failed.
bool flush(Side& s, const Faults& f, uint32_t now) {
  // Only the front chunk is looked at, so bytes keep their order: after the delay drops from 500
  // ms to 0, new chunks still wait behind the old ones.
  while (!s.out.empty() && due(s.out.front().due, now)) {
    Chunk& ch = s.out.front();
    // A chunk sent in full is left empty and removed here on the next turn; without this, sending
    // 0 bytes would succeed for ever.
    if (ch.data.empty()) {
      s.out.pop_front();
      continue;
    }
    size_t n = ch.data.size();
    // At most one byte per call and per interval: at 3 ms a 9-byte chunk needs at least 24 ms from
    // first byte to last.
    if (f.trickle_ms) {
      if (!due(s.next_byte, now)) return true;
      n = 1;
      s.next_byte = now + f.trickle_ms;
    }
    ssize_t w = send(s.fd, ch.data.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    ch.data.erase(0, size_t(w));
    if (f.trickle_ms) return true;
  }
  return true;
}

// Reads what is there; false at the end of the stream or on failure.
bool take(int fd, std::string* into) {
  char b[4096];
  for (;;) {
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
      into->append(b, size_t(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

void close_conn(Conn& c) {
  if (c.c.fd >= 0) close(c.c.fd);
  if (c.t.fd >= 0) close(c.t.fd);
  c.c.fd = c.t.fd = -1;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

}  // namespace

int run_tcp(const sockaddr_in& listen_at, const sockaddr_in& target) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) < 0 || listen(lfd, 64) < 0) {
    std::perror("netfault: listen");
    return 1;
  }
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&me), &ml);
  std::printf("ready %s\n", addr_text(me).c_str());
  std::fflush(stdout);

  Faults f;
  Stats st;
  std::list<Conn> conns;
  std::map<uint16_t, int> fillers;  // local port -> our own connect that fills the queue
  std::string cmd;
  bool held = false, quit = false, in_open = true;
  while (!quit && in_open) {
    uint32_t now = now_ms();
    bool busy = false;
    // While held, the listener asks for no events, or the waiting connects would wake poll at once
    // on every pass.
    std::vector<pollfd> p{{0, POLLIN, 0}, {lfd, short(held ? 0 : POLLIN), 0}};
    for (Conn& c : conns) {
      busy = busy || !c.c.out.empty() || !c.t.out.empty();
      p.push_back({c.c.fd, POLLIN, 0});
      p.push_back({c.t.fd, short(POLLIN | (c.connecting ? POLLOUT : 0)), 0});
    }
    // No event tells that a due time has come, so queued data shorten the sleep to 2 ms.
    poll(p.data(), p.size(), busy ? 2 : 100);
    now = now_ms();

    if (p[0].revents & (POLLIN | POLLHUP)) {
      auto drop_all = [&] {
        for (Conn& c : conns) close_conn(c);
        conns.clear();
      };
      auto follow_hold = [&] {
        if (f.hold && !held) {
          // Room for no connection in the queue, and our own connects to fill it.
          listen(lfd, 0);
          // Linux still admits one connection with a backlog of 0; the first connect takes that
          // place and the second is left unanswered.
          for (int i = 0; i < 2; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me);
            fillers[local_port(fd)] = fd;
            if (i == 0) {
              // The first must sit in the queue before "ok" goes out, or a client could take
              // its place.
              pollfd w{fd, POLLOUT, 0};
              poll(&w, 1, 1000);
            }
          }
          held = true;
        } else if (!f.hold && held) {
          listen(lfd, 64);
          held = false;
        }
      };
      in_open = serve_commands(&cmd, &f, &st, &quit, drop_all, follow_hold);
    }

    if (!held) {
      for (;;) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK);
        if (fd < 0) break;
        // After a hold our own connects come out of the queue like clients. Their peer port is the
        // filler's local port, which tells them apart and keeps them out of the conns count.
        auto fl = fillers.find(ntohs(peer.sin_port));
        if (fl != fillers.end()) {
          close(fd);
          close(fl->second);
          fillers.erase(fl);
          continue;
        }
        Conn c;
        c.c.fd = fd;
        c.t.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(c.t.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) c.connecting = false;
        else if (errno != EINPROGRESS) {
          close_conn(c);
          continue;
        }
        st.conns++;
        conns.push_back(std::move(c));
      }
    }

    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it;
      bool ok = true;
      if (c.connecting) {
        int err = 0;
        socklen_t el = sizeof err;
        // SO_ERROR is 0 both while the connect is under way and after it succeeded; getpeername,
        // which fails until then, tells the two apart.
        getsockopt(c.t.fd, SOL_SOCKET, SO_ERROR, &err, &el);
        sockaddr_in pa{};
        socklen_t pl = sizeof pa;
        if (err) ok = false;
        else if (getpeername(c.t.fd, reinterpret_cast<sockaddr*>(&pa), &pl) == 0) c.connecting = false;
      }
      std::string up, down;
      // Client bytes are read even before the target answers; they wait in c.t.out until
      // connecting is false.
      if (ok && !take(c.c.fd, &up)) ok = false;
      if (ok && !c.connecting && !take(c.t.fd, &down)) ok = false;
      if (!up.empty()) {
        st.up_bytes += up.size();
        garble(f, f.garble_up, &up, st);
        c.t.out.push_back({now + f.delay_ms, std::move(up)});
      }
      if (!down.empty()) {
        st.down_bytes += down.size();
        // Silence drops only what the target sends; requests still reach it, and replies queued
        // earlier still go out.
        if (f.silence) {
          st.swallowed += down.size();
        } else {
          garble(f, f.garble_down, &down, st);
          c.c.out.push_back({now + f.delay_ms + f.late_ms, std::move(down)});
        }
      }
      if (ok && !c.connecting) ok = flush(c.t, f, now);
      if (ok) ok = flush(c.c, f, now);
      if (!ok) {
        close_conn(c);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Conn& c : conns) close_conn(c);
  for (auto& [port, fd] : fillers) close(fd);
  close(lfd);
  return 0;
}

}  // namespace netfault
