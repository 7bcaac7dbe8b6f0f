// A stop that reaches a service while it is still starting: `kvsvc stop` waits for the start to end
// and then stops it, as a unit's stop at shutdown does right after the boot's start. A stop and the
// status never disagree about whether the service runs.
#include "kvsvc_fixture.h"

namespace kvsvc_stop_test {

// The stop is asked for while the service holds its start (it waits for "go"); the start then ends
// and the stop is delivered: the service ends stopped, the stop says so.
TEST_F(SvcTest, AStopWhileStartingWaitsForTheStart) {
  make_service("Starting", {"slow"});
  std::string out;
  ASSERT_EQ(kvsvc({"start", "Starting"}, &out), 0) << out;
  ASSERT_EQ(state("Starting"), SERVICE_START_PENDING);
  kvkit::Program stop;
  ASSERT_TRUE(stop.start({std::string(KV_BIN_DIR) + "/kvsvc", "stop", "Starting", "60000"}));
  EXPECT_EQ(state("Starting"), SERVICE_START_PENDING);
  touch(svc_dir("Starting") + "/go");
  touch(svc_dir("Starting") + "/stopok");
  EXPECT_EQ(stop.wait_exit(90000), 0) << stop.output();
  EXPECT_NE(stop.output().find("Starting: STOPPED"), std::string::npos) << stop.output();
  ASSERT_TRUE(eventually([&] { return kvsvc_request("Starting", "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; }));
  EXPECT_EQ(kvsvc({"status", "Starting"}, &out), 0);
  EXPECT_NE(out.find("Starting: STOPPED pid 0 exit 0"), std::string::npos) << out;
}

// Stopped right as it starts, again and again: every stop stops it, and what the stop said is what
// the status says after it.
TEST_F(SvcTest, StoppedRightAsItStartsEveryTime) {
  make_service("Quick", {});
  for (int i = 0; i < 15; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    std::string out;
    ASSERT_EQ(kvsvc({"start", "Quick"}, &out), 0) << out;
    int rc = kvsvc({"stop", "Quick", "60000"}, &out);
    std::string status;
    kvsvc({"status", "Quick"}, &status);
    ASSERT_EQ(rc, 0) << out << status;
    EXPECT_NE(out.find("Quick: STOPPED"), std::string::npos) << out;
    EXPECT_NE(status.find("Quick: STOPPED"), std::string::npos) << status;
    // The next start needs this supervisor gone.
    ASSERT_TRUE(eventually([&] { return kvsvc_request("Quick", "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; },
                           60000));
  }
}

// A program whose service main returned without reporting stopped still runs and still shows its
// last state: a stop says it cannot take a control now, never "not running", and once the program
// has ended both say stopped.
TEST_F(SvcTest, AProgramThatTakesNoControlIsNotCalledNotRunning) {
  make_service("Lingers", {"linger"});
  std::string out, status;
  ASSERT_EQ(kvsvc({"start", "Lingers"}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return exists(svc_dir("Lingers") + "/returned"); }));
  EXPECT_EQ(kvsvc({"stop", "Lingers", "100"}, &out), 1) << out;
  EXPECT_EQ(kvsvc({"status", "Lingers"}, &status), 0);
  EXPECT_NE(status.find("Lingers: RUNNING"), std::string::npos) << status;
  EXPECT_NE(out.find("cannot take a control now (1061)"), std::string::npos) << out << status;
  touch(svc_dir("Lingers") + "/exit");
  ASSERT_TRUE(eventually([&] { return kvsvc_request("Lingers", "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; }));
  EXPECT_EQ(kvsvc({"stop", "Lingers"}, &out), 1);
  EXPECT_NE(out.find("not running (1062)"), std::string::npos) << out;
  EXPECT_EQ(kvsvc({"status", "Lingers"}, &status), 0);
  EXPECT_NE(status.find("Lingers: STOPPED pid 0 exit 1067"), std::string::npos) << status;
}

}  // namespace kvsvc_stop_test
