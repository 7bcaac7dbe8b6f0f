// STATEFIX: the kernel state analysis and repair utility. Start-up (program name, KVHOME,
// the message file and title), then one command line or, with "-R" alone, the script file.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvmsg.h"
#include "statefix.h"

static std::string version_text() {
  return sf_printf("%u.%u%c", unsigned(SF_VERSION >> 8), unsigned(SF_VERSION & 0xFF), 'J');
}

int statefix_start(SF_RUN& r, const char* argv0) {
  r.my_pid = ker_getpid();
  ker_get_time(&r.start_tick, &r.start_time);
  // The program name: the file name without directory and extension, in upper case.
  const char* base = argv0 ? std::strrchr(argv0, '/') : nullptr;
  std::string name = base ? base + 1 : argv0 ? argv0 : "statefix";
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.size() > 31) name.resize(31);
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  r.prog = name.empty() ? "STATEFIX" : name;
  r.title = sf_printf("Korvane %s Kernel State Analysis & Repair v%s", "Windows 95/NT", version_text().c_str());

  const char* home = std::getenv("KVHOME");
  if (!home || !*home || std::strlen(home) > 64) {
    std::printf("%s: %s\n", r.prog.c_str(), r.title.c_str());
    std::printf("ERROR: The KVHOME environment variable must be set to the program directory\n");
    return 3;
  }
  msg_init("STATEFIX");
  if (std::strcmp(msg_get("NAME"), "NAME") == 0 || std::strcmp(msg_get("TITLE"), "TITLE") == 0) {
    std::printf("%s: %s\n", r.prog.c_str(), r.title.c_str());
    std::printf("ERROR: The message translation file '%s' is missing\n", "STATEFIX");
    return 3;
  }
  r.prog = msg_get("NAME");
  r.title = sf_format(msg_get("TITLE"), {"Windows 95/NT", version_text()});
  return 0;
}

int main(int argc, char** argv) {
  static SF_RUN run;  // the slot contexts live for the whole process
  bool script = argc == 2 && std::strcmp(argv[1], "-R") == 0;
  try {
    int rc = statefix_start(run, argc > 0 ? argv[0] : nullptr);
    if (rc != 0) {
      if (script) sf_abort_prompt(run);
      return rc;
    }
    if (script) return statefix_script(run);
    return statefix_command(run, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    std::printf("%s\n", msg_get("U_NO_MEMORY"));
    if (script) sf_abort_prompt(run);
    return 4;
  }
}
