// install_kit.h: what the tests of the installation share: a program run to its end with its
// output, this build tree installed into a prefix, a text's lines.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvtestkit.h"

namespace install_kit {

struct Result {
  int code;
  std::string out;
};

// The program run to its end (killed after ms): its exit code and its output.
inline Result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  int ms = 60000) {
  kvkit::Program p;
  if (!p.start(argv, env)) return {-1, "not started: " + argv[0]};
  int code = p.wait_exit(ms);
  return {code, p.output()};
}

// `cmake --install` of this build tree into prefix (below destdir when one is given). The
// install writes the build tree's record of what it wrote (install_manifest.txt): the tests that
// install hold one lock for it.
inline Result install(const std::string& prefix, const std::string& destdir = "") {
  return run({KV_CMAKE, "--install", KV_BUILD_DIR, "--prefix", prefix}, {{"DESTDIR", destdir}}, 90000);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace install_kit
