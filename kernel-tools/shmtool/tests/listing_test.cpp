// The listings of a live application with tasks, tag values and waiting messages, compared with
// golden outputs, and the command lines that only show the usage.
#include "shmtool_testing.h"

namespace listing_test {

using namespace sttest;
using kvtest::App;
using kvtest::Proc;

namespace {

// The application every listing test looks at: a writer task in OPER, a reader task in MAINT,
// tag values written and messages waiting in three mailboxes.
struct LiveApp {
  App app;
  Proc writer, reader;
  LiveApp()
      : app(shm_def(kvtest::unique_name("ML"))),
        writer(app.name, "OPER", "PLANT"),
        reader(app.name, "MAINT", "PLANT") {
    EXPECT_EQ(Proc::result(writer.call("reg WRITER")), 1);
    EXPECT_EQ(Proc::result(reader.call("reg READER")), 257);
    for (const char* c : {"write 1:0 42", "write 2:0 hello", "write 2:1 world", "mwrite 3:0 10 1", "mwrite 3:0 40 2",
                          "mwrite 3:1 0 3", "mwrite 4:0 100 4"})
      EXPECT_EQ(Proc::result(writer.call(c)), 0) << c;
    EXPECT_EQ(Proc::result(reader.call("mwrite 3:0 5 5")), 0);
  }
};

}  // namespace

TEST(ShmtoolListing, GoldenOutputsOfALiveApplication) {
  unsetenv("KVDLLBASE");  // the golden addresses are those of the default base
  LiveApp live;
  ASSERT_GE(live.app.slot, 0);
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  } cases[] = {
      {{"-l"}, "l.txt"},
      {{"-lu"}, "lu.txt"},
      {{"-lm"}, "lm.txt"},
      {{"-lmr"}, "lmr.txt"},
      {{"-lmb"}, "lmb.txt"},
      {{"-lumrb"}, "lumrb.txt"},
      {{"-lr"}, "l.txt"},  // the block and mailbox dumps belong to the segment listing
      {{"-lb"}, "l.txt"},
      {{}, "l.txt"},       // a name alone lists it
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(live.app.name);
    Outcome r = shmtool(args);
    SCOPED_TRACE(c.golden);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_golden(normalise(r.out, live.app.name, live.app.slot), c.golden);
  }
}

}  // namespace listing_test
