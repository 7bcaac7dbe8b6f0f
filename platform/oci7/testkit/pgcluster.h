// pgcluster.h: a private PostgreSQL cluster for tests and benchmarks.
//
// The cluster lives in a new directory under /tmp: initdb writes it, the server listens only on a
// Unix socket in that directory (no TCP), and the directory goes when the cluster is stopped.
// initdb and the server refuse to run as root; when the process is root they run as the system
// user "postgres" (made by Debian's postgresql package; "nobody" when it is missing), which owns
// the directory. If the process dies, the server is told to quit (parent-death signal). The data
// directory is a copy of a template that the first cluster of the machine makes with initdb
// (/tmp/kvpg-template-<uid>-<version>, written under a lock and never changed afterwards).
#pragma once

#include <string>
#include <sys/types.h>

namespace kvpg {

class Cluster {
 public:
  // Starts a cluster; throws std::runtime_error with the reason (and the server log) on failure.
  Cluster();
  ~Cluster();
  Cluster(const Cluster &) = delete;
  Cluster &operator=(const Cluster &) = delete;

  // The cluster of this process, started on first use and stopped at exit.
  static Cluster &shared();

  const std::string &socket_dir() const { return dir_; }
  // The superuser (trusted on the socket).
  static const char *superuser() { return "kv"; }
  // A role that must give its password (scram), for tests of password logons.
  static const char *password_role() { return "kv_pw_user"; }
  // libpq conninfo of a database of the cluster.
  std::string conninfo(const std::string &db) const;
  // Runs one statement as the superuser on the database "postgres"; throws on failure.
  void exec(const std::string &sql) const;

 private:
  std::string dir_;
  pid_t server_ = -1;
};

}  // namespace kvpg
