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
  // A cluster that is to be killed (kill_server) commits synchronously, so that what a commit
  // answered stays when the server dies; the others answer a commit before its log is written.
  explicit Cluster(bool killed = false);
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
  // The single number a query gives on a database of the cluster, as the superuser; -1 when it
  // cannot be had (the server down, an error, not one row, a null).
  long value(const std::string &db, const std::string &sql) const;
  // The server and every process it started killed at once (SIGKILL), as in a crash; returns when
  // all are gone.
  void kill_server();
  // Starts the server again on the same data (after kill_server: with crash recovery); throws
  // std::runtime_error with the server log when it does not come up.
  void start_server();

 private:
  std::string dir_;
  pid_t server_ = -1;
  bool sync_commit_ = false;  // commits wait for their log (a cluster that is killed)
};

}  // namespace kvpg
