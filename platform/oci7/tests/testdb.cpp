// testdb.cpp: test databases and call helpers shared by the test suites.
#include "testdb.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kvtest {

void remove_tree(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d) {
    while (dirent *e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = dir + "/" + e->d_name;
      struct stat st;
      // lstat doesn't follow links, so a symbolic link to a directory is unlinked itself and the
      // tree it points to stays untouched.
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  // rmdir only takes an empty directory, so it comes after the loop. When opendir fails the loop
  // is skipped, and a missing directory passes silently.
  rmdir(dir.c_str());
}

std::string make_temp_dir(const char *prefix) {
  const char *tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy of the
  // template; the finished path is then read back from buf.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + t);
  return buf.data();
}

namespace {

class SqliteDb : public TestDb {
 public:
  SqliteDb() : dir_(make_temp_dir("kvoci7")) {}
  ~SqliteDb() override { remove_tree(dir_); }
  std::string logon() const override { return "kv/kv@" + connect(); }
  std::string connect() const override { return dir_ + "/test.db"; }
  std::string dir() const override { return dir_; }

 private:
  std::string dir_;
};

}  // namespace

std::unique_ptr<TestDb> make_pg_test_db();

std::unique_ptr<TestDb> make_test_db(const std::string &backend) {
  if (backend == "sqlite") return std::make_unique<SqliteDb>();
  if (backend == "pg") return make_pg_test_db();
  throw std::runtime_error("unknown backend " + backend);
}

Cur::Cur(OCI_LDA &lda) {
  oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1);
}
Cur::~Cur() {
  // Only a cursor that carries the magic value is closed; cda starts zero-initialized.
  if (cda.magic == OCI_MAGIC_CDA) oclose(&cda);
}
int Cur::parse(const std::string &sql) {
  // -1 marks the text as null-terminated, and 0 asks for an immediate parse, so an SQL error shows
  // up here and not first in exec.
  return oparse(&cda, sql.c_str(), -1, 0, 2);
}
int Cur::run(const std::string &sql) {
  int rc = parse(sql);
  return rc ? rc : exec();
}

std::vector<std::vector<std::string>> query(OCI_LDA &lda, const std::string &sql, int *rcp) {
  std::vector<std::vector<std::string>> rows;
  Cur c(lda);
  int rc = c.parse(sql);
  int ncol = 0;
  // Counts the columns by describing positions 1, 2, 3 and so on until odescr refuses one. That
  // refusal is expected, so it goes into r and leaves rc at 0 for the steps below.
  while (rc == 0) {
    int len = 0;
    int r = odescr(&c.cda, ncol + 1, nullptr, nullptr, nullptr, &len, nullptr, nullptr, nullptr,
                   nullptr);
    if (r) break;
    ncol++;
  }
  // One slot per column in a single buffer: column i starts at i * 256, and the terminating null
  // leaves 255 bytes for text.
  const int width = 256;
  std::vector<char> buf(static_cast<size_t>(ncol * width));
  std::vector<short> ind(static_cast<size_t>(ncol));
  for (int i = 0; rc == 0 && i < ncol; i++)
    rc = odefin(&c.cda, i + 1, &buf[static_cast<size_t>(i * width)], width, OCI_STRING, -1,
                &ind[static_cast<size_t>(i)], nullptr, -1, -1, nullptr, nullptr);
  if (rc == 0) rc = c.exec();
  // 1406 reports a value cut to its slot; the row is still usable, so it is kept and fetching goes
  // on. Any other nonzero code, such as 1403, ends the loop.
  while (rc == 0 || rc == 1406) {
    rc = ofetch(&c.cda);
    if (rc != 0 && rc != 1406) break;
    std::vector<std::string> row;
    for (int i = 0; i < ncol; i++)
      row.push_back(ind[static_cast<size_t>(i)] == -1
                        ? "<null>"
                        : std::string(&buf[static_cast<size_t>(i * width)]));
    rows.push_back(row);
  }
  if (rcp) *rcp = rc;
  return rows;
}

std::string error_text(OCI_LDA &lda, int code) {
  char buf[512];
  oerhms(&lda, static_cast<short>(code), buf, sizeof buf);
  return buf;
}

}  // namespace kvtest
