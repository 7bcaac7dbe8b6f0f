// simargs.cpp: a simulated peer's arguments from its command line or the kernel's start arguments.
#include "simargs.h"

#include <cstdio>
#include <cstring>

#include "kvkernel.h"

// Finds a simulated peer's words: sim_task_args returns a command line as it is, and otherwise
// splits the text the kernel holds for the task with sim_words; sim_wants_usage looks at argv
// alone and needs no kernel.
bool sim_wants_usage(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; i++)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "-?")) {
      std::fputs(usage, stdout);
      return true;
    }
  return false;
}

std::vector<std::string> sim_words(const std::string& text) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < text.size()) {
    size_t b = text.find_first_not_of(" \t", i);
    // Only blanks are left, so trailing ones add no empty word and a blank text gives an empty
    // list.
    if (b == std::string::npos) break;
    size_t e = text.find_first_of(" \t", b);
    if (e == std::string::npos) e = text.size();
    w.push_back(text.substr(b, e - b));
    i = e;
  }
  return w;
}

std::vector<std::string> sim_task_args(int16_t task, const std::vector<std::string>& argv) {
  if (!argv.empty()) return argv;
  char text[128] = "";  // the kernel's limit, with the NUL
  if (kv_get_task_args(task, text) != 0) return {};
  text[sizeof text - 1] = '\0';
  return sim_words(text);
}
