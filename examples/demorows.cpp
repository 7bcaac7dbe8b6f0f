// demorows: runs one query on a database through the database call layer and prints the result
// as a table (or, with -q, the bare values, tab-separated, one row a line). The demo prints the
// logged rows with it and counts them while it runs; it works on every backend the historian
// can use, with the same logon text.
//
//   demorows [-q] LOGON SQL      LOGON as in the alias: user/password@connect
//
// Exit status: 0 done, 1 a database error (its text on standard error), 2 wrong usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oci7.h"

namespace {

constexpr int MAXCOLS = 32;
constexpr int COLBUF = 256;

int fail(OCI_LDA* lda, int rc, const char* what)
{
  char text[512] = "";
  oerhms(lda, short(rc), text, sizeof text);
  std::fprintf(stderr, "demorows: %s: %s\n", what, text);
  return 1;
}

struct Column {
  std::string name;
  bool number = false;
  char buf[COLBUF];
  short ind = 0;
  unsigned short rlen = 0, rcode = 0;
  size_t width = 0;
};

}  // namespace

int main(int argc, char** argv)
{
  bool quiet = argc > 1 && !std::strcmp(argv[1], "-q");
  int first = quiet ? 2 : 1;
  if (argc - first != 2) {
    std::fputs("usage: demorows [-q] LOGON SQL\n", stderr);
    return 2;
  }
  OCI_LDA lda{};
  OCI_CDA cda{};
  unsigned char hda[OCI_HDA_SIZE] = {};
  if (int rc = olog(&lda, hda, argv[first], -1, nullptr, -1, nullptr, -1, 0))
    return fail(&lda, rc, "logon");
  int status = 0;
  std::vector<Column> cols;
  std::vector<std::vector<std::string>> rows;
  if (int rc = oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1)) {
    status = fail(&lda, rc, "open");
  } else if ((rc = oparse(&cda, argv[first + 1], -1, 0, 0)) || (rc = oexec(&cda))) {
    status = fail(&lda, rc, "query");
  } else {
    cols.reserve(MAXCOLS);
    for (int pos = 1; pos <= MAXCOLS; pos++) {
      char name[64];
      int namel = sizeof name;
      short type = 0;
      if (odescr(&cda, pos, nullptr, &type, name, &namel, nullptr, nullptr, nullptr, nullptr))
        break;
      cols.emplace_back();
      Column& c = cols.back();
      c.name.assign(name, size_t(namel));
      c.number = type == OCI_NUMBER;
      c.width = c.name.size();
      if ((rc = odefin(&cda, pos, c.buf, COLBUF, OCI_STRING, -1, &c.ind, nullptr, -1, -1, &c.rlen, &c.rcode))) {
        status = fail(&lda, rc, "define");
        break;
      }
    }
    while (status == 0) {
      rc = ofetch(&cda);
      if (rc == OCI_E_NODATA)
        break;
      if (rc && rc != OCI_E_NULLFETCH) {
        status = fail(&lda, rc, "fetch");
        break;
      }
      std::vector<std::string> row;
      for (Column& c : cols) {
        row.push_back(c.ind < 0 ? "" : std::string(c.buf));
        c.width = std::max(c.width, row.back().size());
      }
      rows.push_back(std::move(row));
    }
    oclose(&cda);
  }
  ologof(&lda);
  if (status)
    return status;

  if (quiet) {
    for (auto& r : rows)
      for (size_t i = 0; i < r.size(); i++)
        std::printf("%s%s", r[i].c_str(), i + 1 < r.size() ? "\t" : "\n");
    return 0;
  }
  auto line = [&](const std::vector<std::string>& cells, bool header) {
    for (size_t i = 0; i < cols.size(); i++) {
      int w = int(cols[i].width);
      if (cols[i].number && !header)
        std::printf(" %*s ", w, cells[i].c_str());
      else
        std::printf(" %-*s ", w, cells[i].c_str());
      std::fputs(i + 1 < cols.size() ? "|" : "\n", stdout);
    }
  };
  std::vector<std::string> names;
  for (auto& c : cols)
    names.push_back(c.name);
  line(names, true);
  for (size_t i = 0; i < cols.size(); i++)
    std::printf("%s%s", std::string(cols[i].width + 2, '-').c_str(), i + 1 < cols.size() ? "+" : "\n");
  for (auto& r : rows)
    line(r, false);
  std::printf("(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
  return 0;
}
