// mbplc: the demo's simulated PLC as a program. It listens on the loopback, prints "PORT <n>" and
// serves until SIGTERM or SIGINT (unless it was started with SIGINT ignored).
//   mbplc [PORT]     (default 0: a free port)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mbplc.h"

namespace {

volatile int g_stop = 0;

void on_stop(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv)
{
  long port = 0;
  if (argc > 2 || (argc == 2 && !std::strcmp(argv[1], "-h"))) {
    std::fprintf(stderr, "usage: mbplc [PORT]\n");
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    port = std::strtol(argv[1], &end, 10);
    if (!*argv[1] || *end || port < 0 || port > 65535) {
      std::fprintf(stderr, "mbplc: bad port %s\n", argv[1]);
      return 2;
    }
  }
  struct sigaction sa{}, old{};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  // Started in the background with Ctrl-C ignored (as the demo starts its peers), it stays so:
  // the terminal's Ctrl-C is for the one that stops everything in order.
  sigaction(SIGINT, nullptr, &old);
  if (old.sa_handler != SIG_IGN)
    sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  MBPLC plc;
  const char* err = "";
  if (mbplc_create(&plc, int(port), &err) != 0) {
    std::fprintf(stderr, "mbplc: cannot listen on port %ld: %s\n", port, err);
    return 1;
  }
  std::printf("PORT %d\n", plc.port);
  std::fflush(stdout);
  mbplc_serve(&plc, &g_stop);
  std::printf("STOPPED at sample %u after %u commands (%u refused requests)\n", plc.plant.sample, plc.commands,
              plc.refused);
  mbplc_destroy(&plc);
  return 0;
}
