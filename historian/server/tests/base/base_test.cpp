// The historian's base under every layer, linked alone (no request server, handlers, sessions or
// database layer): its status and its exit work without the program frame above it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rowvault.h"

namespace base_test {

TEST(RowvaultBase, StatusAndExitNeedNoLayerAbove)
{
  hsv.registered = 0;
  testing::internal::CaptureStdout();
  hsv_status("Historian starting", HSV_ST_STARTING);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ROWVAULT: Historian starting (3)\n");
  // A fatal message without the frame installed ends the process with its code.
  EXPECT_EXIT(hsv_exit(1), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(hsv_report(HSV_M_FATAL_NOLOG, 0, "F_INIT"), testing::ExitedWithCode(1), "");
}

TEST(RowvaultBase, TheFramesExitIsTakenWhenInstalled)
{
  static const HSV_FRAME_UPPER frame = {[](int code) {
    std::fputs("frame exit\n", stderr);
    std::fflush(stderr);
    std::_Exit(code + 40);
  }};
  EXPECT_EXIT(
      {
        hsv_frame_start(&frame);
        hsv_exit(2);
      },
      testing::ExitedWithCode(42), "frame exit");
}

}  // namespace base_test
