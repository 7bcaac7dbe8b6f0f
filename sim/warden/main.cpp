// warden: the alarm logger stand-in as a kernel task (see sim/README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "kvkernel.h"
#include "wdn_task.h"

int main(int argc, char** argv) {
  wdn_srv_install();
  wdn_view_install();
  wdn_diag_install();
  WDN_TASK t;
  std::string err;
  if (wdn_start(&t, std::vector<std::string>(argv + 1, argv + argc), &err) != 0) {
    std::fprintf(stderr, "WARDEN: %s\n", err.c_str());
    if (t.id >= 0) {
      wdn_set_status(&t, 0, err);
      kv_exit_task(t.id);
    }
    return 1;
  }
  return wdn_run(&t);
}
