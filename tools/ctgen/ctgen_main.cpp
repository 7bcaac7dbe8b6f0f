// ctgen: the command that turns text descriptions of tables into CT files.
//
//   ctgen [-V version] [-k kernel.txt] [-o output.ct] input.txt     one file (output: the input with ".ct")
//   ctgen [-V version] [-k kernel.txt] -d directory input.txt...    each input into the directory, named <input>.ct
//
// "-" reads the description from the standard input (with -o). -V overrides the version line.
// -k names the kernel table whose data types tag(NAME) names; without it each input finds its own
// (kernel.txt beside it, or ct/kernel.txt of its Kvapp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ctgen.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ctgen [-V version] [-k kernel.txt] [-o output.ct] input.txt\n"
               "       ctgen [-V version] [-k kernel.txt] -d directory input.txt...\n"
               "Writes CT files from text descriptions of tables (see tools/ctgen/README.md).\n");
  return 2;
}

std::string default_output(const std::string& input) {
  std::filesystem::path p(input);
  p.replace_extension(".ct");
  return p.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, dir, kernel;
  long version = -1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-o" || a == "-d" || a == "-V" || a == "-k") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-o") out = v;
      else if (a == "-d") dir = v;
      else if (a == "-k") kernel = v;
      else {
        char* end = nullptr;
        version = std::strtol(v.c_str(), &end, 0);
        if (v.empty() || *end || version < 0 || version > 0xFFFF) {
          std::fprintf(stderr, "ctgen: bad version '%s'\n", v.c_str());
          return 2;
        }
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty() || (!out.empty() && (inputs.size() != 1 || !dir.empty())) ||
      (inputs.size() > 1 && dir.empty()))
    return usage();
  if (!kernel.empty() && !std::filesystem::is_regular_file(kernel)) {
    std::fprintf(stderr, "ctgen: no kernel table %s\n", kernel.c_str());
    return 1;
  }
  const ctgen::TagNames given = kernel.empty() ? ctgen::TagNames::none("no kernel table for the standard input: give -k kernel.txt")
                                               : ctgen::TagNames::file(kernel);
  for (const std::string& in : inputs) {
    std::string target;
    try {
      ctgen::CtFile file;
      if (in == "-") {
        if (out.empty()) {
          std::fprintf(stderr, "ctgen: reading the standard input needs -o\n");
          return 2;
        }
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        file = ctgen::parse(text, "<stdin>", &given);
      } else {
        file = ctgen::parse_file(in, kernel.empty() ? nullptr : &given);
      }
      if (version >= 0) file.version(uint16_t(version));
      if (!out.empty()) target = out;
      else if (!dir.empty())
        target = (std::filesystem::path(dir) / std::filesystem::path(default_output(in)).filename()).string();
      else target = default_output(in);
      file.write(target);
    } catch (const ctgen::Error& e) {
      std::fprintf(stderr, "ctgen: %s\n", e.what());
      return 1;
    }
  }
  return 0;
}
