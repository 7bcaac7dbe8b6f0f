// comgen: writes the C++ header and the dispatch tables of an interface definition.
//
//   comgen <definition.idl> <output directory> [<base name>]
//
// writes <base>.h and <base>_disp.cpp (base: the definition's file name without extension). A file is
// rewritten only when its text changes, so builds depending on it do not rerun for nothing. Exit code
// 0, 1 for a fault in the definition (one line "file:line: message" on standard error), 2 for usage
// or file errors.

#include "comgen_model.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool write_if_changed(const std::string &path, const std::string &text)
{
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == text)
      return true;
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
      return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: comgen <definition.idl> <output directory> [<base name>]\n");
    return 2;
  }
  std::string src = argv[1];
  std::ifstream in(src, std::ios::binary);
  if (!in) {
    fprintf(stderr, "comgen: cannot read %s\n", src.c_str());
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string name = src.substr(src.find_last_of('/') + 1);
  std::string base = argc == 4 ? argv[3] : name.substr(0, name.find_last_of('.'));
  comgen::Library lib;
  std::string error;
  if (!comgen::parse(ss.str(), name, lib, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string dir = argv[2];
  if (!write_if_changed(dir + "/" + base + ".h", comgen::write_header(lib, name, base)) ||
      !write_if_changed(dir + "/" + base + "_disp.cpp", comgen::write_dispatch(lib, name, base)) ||
      !write_if_changed(dir + "/" + base + "_ps.cpp", comgen::write_proxies(lib, name, base))) {
    fprintf(stderr, "comgen: cannot write into %s\n", dir.c_str());
    return 2;
  }
  return 0;
}
