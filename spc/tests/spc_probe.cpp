// spc_probe: Qualtrend's frame with a set-up that the test chooses through SPC_PROBE_SETUP:
// "work" makes the trigger context and reports one thing set up, so that the run loop runs until
// the kernel stops the task; "fail" reports a failed set-up. Anything else is Qualtrend itself.
#include <cstdlib>
#include <cstring>

#include "spcdtp.h"
#include "spcmain.h"

namespace {

int create_work(TASK_REC* t) { return Dtp_Create(t) < 0 ? -1 : 1; }
int create_fail(TASK_REC*) { return -1; }

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("SPC_PROBE_SETUP");
  static const SPC_SETUP work = {create_work, Dtp_Run, Dtp_Destroy};
  static const SPC_SETUP fail = {create_fail, Dtp_Run, Dtp_Destroy};
  if (mode && std::strcmp(mode, "work") == 0) return spc_main(argc, argv, &work);
  if (mode && std::strcmp(mode, "fail") == 0) return spc_main(argc, argv, &fail);
  return spc_main(argc, argv);
}
