// demopg: a private PostgreSQL cluster for the demo, for as long as this program runs. The
// server listens only on a Unix socket in a new directory under /tmp (no TCP port) and trusts the
// user "kv" there; the database "plant" is made empty. The connect text for the historian
// ("pg:host=<dir> dbname=plant") goes to standard output, or with --out FILE into that file (whole,
// once the cluster is ready); the cluster and its directory go when the program is told to end
// (SIGTERM, SIGINT, SIGHUP) or when its parent process ends. A signal that the program was started
// with ignored stays ignored: the demo starts it so, and a terminal's Ctrl-C, which reaches every
// process of the demo, must not take the database away before the demo's tasks have stopped.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "pgcluster.h"

int main(int argc, char** argv)
{
  std::string out;
  if (argc == 3 && !std::strcmp(argv[1], "--out"))
    out = argv[2];
  else if (argc != 1) {
    std::fputs("usage: demopg [--out FILE]\n", stderr);
    return 2;
  }
  // A blocked signal stays pending even while ignored, and sigwait would take it: the ones the
  // caller ignores are left out of the set.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, s);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // The cluster must not outlive the script that asked for it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1)
    return 1;
  try {
    kvpg::Cluster cluster;
    cluster.exec("CREATE DATABASE plant");
    std::string text = "pg:host=" + cluster.socket_dir() + " dbname=plant\n";
    if (out.empty()) {
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    } else {
      std::string tmp = out + ".new";
      FILE* f = std::fopen(tmp.c_str(), "w");
      if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "demopg: cannot write %s\n", out.c_str());
        return 1;
      }
    }
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demopg: %s\n", e.what());
    return 1;
  }
  return 0;
}
