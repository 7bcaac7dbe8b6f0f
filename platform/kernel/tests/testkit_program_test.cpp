// The test kit's programs and reporting children die with the test process, not with the thread
// that started them: a test that starts a program from a worker thread (a killer that restarts a
// peer, say) and lets that thread end finds the program still running.
#include <sys/wait.h>

#include <memory>
#include <thread>

#include "kvtestkit.h"
#include "gtest/gtest.h"

namespace testkit_program_test {

namespace {

TEST(TestkitProgram, StartedFromAThreadThatEndsItKeepsRunning) {
  kvkit::Program prog;
  bool started = false;
  std::thread starter([&] { started = prog.start({"/bin/sleep", "600"}); });
  starter.join();
  ASSERT_TRUE(started);
  // A program killed with its starter ends at once with SIGKILL; one that lives runs out the
  // bound and is killed by wait_exit.
  EXPECT_EQ(prog.wait_exit(1000), -1) << prog.output();
}

TEST(TestkitProgram, ReportingChildOfAThreadThatEndsItFinishesItsWork) {
  std::unique_ptr<kvkit::ReportingChild> child;
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  std::thread starter([&] {
    child = std::make_unique<kvkit::ReportingChild>([&](kvkit::Report& r) {
      char c = 0;
      // Its work waits for the test's word, given once the starting thread is gone.
      r.set("read", std::to_string(read(fd[0], &c, 1)));
    });
  });
  starter.join();
  ASSERT_EQ(write(fd[1], "x", 1), 1);
  close(fd[1]);
  EXPECT_EQ(child->result(30)["read"], "1");
  close(fd[0]);
}

// A child of the kit has none of the test's threads: the programs it starts are its own.
TEST(TestkitProgram, ReportingChildStartsAProgramOfItsOwn) {
  kvkit::Program before;  // the test process has started one already
  ASSERT_TRUE(before.start({"/bin/true"}));
  kvkit::ReportingChild child([](kvkit::Report& r) {
    kvkit::Program inner;
    r.set("started", inner.start({"/bin/sh", "-c", "exit 3"}) ? 1 : 0);
    r.set("code", inner.wait_exit(20000));
  });
  auto r = child.result(30);
  EXPECT_EQ(r["started"], "1");
  EXPECT_EQ(r["code"], "3");
  EXPECT_EQ(before.wait_exit(20000), 0);
}

}  // namespace

}  // namespace testkit_program_test
