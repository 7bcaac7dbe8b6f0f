// nf_udp.cpp: the UDP proxy. Datagrams from clients go to the target from a socket of our own
// (whose address the target sees); the target's go back to the client heard from last. The
// faults act on whole datagrams, in both directions.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "netfault.h"

namespace netfault {

namespace {

// Relays datagrams between the clients' socket and a second socket connected to the target, in one
// poll loop. Each pass serves commands, receives from both sockets into two queues with due times,
// and then sends from each queue what is due. Faults are read as each datagram arrives, so a
// change does not touch those already queued; the callback given to serve_commands empties both
// queues.
struct Datagram {
  uint32_t due;
  std::string data;
};

// The signed difference keeps the comparison right when the millisecond counter wraps to 0.
bool due(uint32_t at, uint32_t now) { return int32_t(now - at) >= 0; }

}  // namespace

int run_udp(const sockaddr_in& listen_at, const sockaddr_in& target) {
  int lfd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in from_at = listen_at;
  // Port 0 lets the system choose; the ready line prints the result after "from", so that the
  // target's side can be told whom to expect.
  from_at.sin_port = 0;
  if (bind(lfd, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) < 0 ||
      bind(ufd, reinterpret_cast<const sockaddr*>(&from_at), sizeof from_at) < 0 ||
      connect(ufd, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
    std::perror("netfault: udp");
    return 1;
  }
  sockaddr_in me{}, up{};
  socklen_t l = sizeof me;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&me), &l);
  l = sizeof up;
  getsockname(ufd, reinterpret_cast<sockaddr*>(&up), &l);
  std::printf("ready %s from %s\n", addr_text(me).c_str(), addr_text(up).c_str());
  std::fflush(stdout);

  Faults f;
  Stats st;
  sockaddr_in client{};
  bool have_client = false, quit = false, in_open = true;
  std::deque<Datagram> to_target, to_client;
  std::string cmd;
  while (!quit && in_open) {
    pollfd p[3] = {{0, POLLIN, 0}, {lfd, POLLIN, 0}, {ufd, POLLIN, 0}};
    poll(p, 3, to_target.empty() && to_client.empty() ? 100 : 2);
    uint32_t now = now_ms();
    if (p[0].revents & (POLLIN | POLLHUP)) {
      in_open = serve_commands(&cmd, &f, &st, &quit, [&] {
        to_target.clear();
        to_client.clear();
      });
    }
    char b[65536];
    // At most 64 datagrams a pass, so that a steady stream cannot keep the loop from commands and
    // due sends.
    for (int i = 0; i < 64; i++) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(lfd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      client = from;
      have_client = true;
      st.up_bytes += size_t(n);
      if (f.silence) {
        st.swallowed += size_t(n);
        continue;
      }
      std::string d(b, size_t(n));
      // One percentage serves here, the larger of the two: 10 and 40 give 40.
      int pct = f.garble_up > f.garble_down ? f.garble_up : f.garble_down;
      if (pct && f.rng && f.rng->chance(pct)) {
        kvmut::Bytes m = kvmut::mutated(kvmut::Bytes(d.begin(), d.end()), *f.rng, 3, 1024);
        d.assign(m.begin(), m.end());
        st.garbled++;
      }
      to_target.push_back({now + f.delay_ms, std::move(d)});
    }
    for (int i = 0; i < 64; i++) {
      ssize_t n = recv(ufd, b, sizeof b, MSG_DONTWAIT);
      if (n < 0) break;
      st.down_bytes += size_t(n);
      // Until a client has been heard there is no address to send to.
      if (f.silence || !have_client) {
        st.swallowed += size_t(n);
        continue;
      }
      to_client.push_back({now + f.delay_ms + f.late_ms, std::string(b, size_t(n))});
    }
    while (!to_target.empty() && due(to_target.front().due, now)) {
      send(ufd, to_target.front().data.data(), to_target.front().data.size(), MSG_DONTWAIT);
      to_target.pop_front();
    }
    while (!to_client.empty() && due(to_client.front().due, now)) {
      // The address is taken at sending time, so queued replies go to the newest client even if
      // another one asked.
      sendto(lfd, to_client.front().data.data(), to_client.front().data.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&client), sizeof client);
      to_client.pop_front();
    }
  }
  close(lfd);
  close(ufd);
  return 0;
}

}  // namespace netfault
