// netfault: a fault proxy for tests of the network layers.
//   netfault tcp|udp LISTEN TARGET     (addresses 127.x.y.z:port; LISTEN port 0: the system's choice)
// Prints "ready ADDRESS" (udp: "ready ADDRESS from ADDRESS", the address datagrams leave from)
// and takes commands on standard input.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "netfault.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in at{}, to{};
  if (argc != 4 || (std::strcmp(argv[1], "tcp") && std::strcmp(argv[1], "udp")) || !netfault::parse_addr(argv[2], &at) ||
      !netfault::parse_addr(argv[3], &to)) {
    std::fprintf(stderr, "usage: netfault tcp|udp 127.0.0.1:PORT 127.0.0.1:PORT (loopback addresses only)\n");
    return 2;
  }
  return std::strcmp(argv[1], "tcp") == 0 ? netfault::run_tcp(at, to) : netfault::run_udp(at, to);
}
