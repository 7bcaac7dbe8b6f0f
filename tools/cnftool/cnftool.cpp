// cnftool: loads the text form of a configuration into a Kvapp's configuration database, or
// writes the database back as text (the format is in README.md).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kvcfg.h"
#include "kvcfg_text.h"

namespace {

// Picks load or dump from the first argument and checks the argument count before touching the
// database. For a load, main collects the texts through read_file and passes them to kvcfg
// together; for a dump, it prints the returned text. Messages go to standard error, which leaves
// standard output to the dump. The exit code is 2 for wrong usage and 1 for a failure.
int usage() {
  std::fprintf(stderr,
               "usage: cnftool load KVAPP FILE...   (FILE - reads the standard input)\n"
               "       cnftool dump KVAPP [AC]      (AC: a task or file name)\n");
  return 2;
}

bool read_file(const std::string& name, std::string& text) {
  std::ostringstream s;
  if (name == "-") {
    s << std::cin.rdbuf();
  } else {
    std::ifstream f(name, std::ios::binary);
    if (!f) return false;
    s << f.rdbuf();
  }
  text = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1], kvapp = argv[2], err;
  if (cmd == "load") {
    if (argc < 4) return usage();
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 3; i < argc; i++) {
      std::string text;
      if (!read_file(argv[i], text)) {
        // errno still belongs to the failed open, so no other call may come between.
        std::fprintf(stderr, "cnftool: cannot read %s: %s\n", argv[i], std::strerror(errno));
        return 1;
      }
      texts.emplace_back(std::strcmp(argv[i], "-") ? argv[i] : "<stdin>", std::move(text));
    }
    if (kvcfg::text_load(kvapp, texts, err)) {
      std::fprintf(stderr, "cnftool: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "dump") {
    if (argc > 4) return usage();
    std::string out;
    if (kvcfg::text_dump(kvapp, argc == 4 ? argv[3] : "", out, err)) {
      std::fprintf(stderr, "cnftool: %s\n", err.c_str());
      return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushing here lets a failed write show in the exit code.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return usage();
}
