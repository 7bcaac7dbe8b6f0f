// Whether the private PostgreSQL cluster of the tests can be started on this machine: the tests
// on PostgreSQL are skipped where it cannot. Asked once per test program.
#pragma once

#include <stdexcept>

#include "pgcluster.h"

namespace spckit {

inline bool postgres_available() {
  static int ok = -1;
  if (ok < 0) {
    try {
      kvpg::Cluster::shared();
      ok = 1;
    } catch (const std::exception&) {
      ok = 0;
    }
  }
  return ok == 1;
}

}  // namespace spckit
