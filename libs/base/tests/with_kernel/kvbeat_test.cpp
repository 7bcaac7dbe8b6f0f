// The timing rule of a peer's beat, the watch's fallback while the kernel knows no task of the
// peer: which intervals are silences, for steady, jittery and slow beats.
#include "kvbeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvbeat_test {

TEST(KvBeat, SilencesAreMeasuredAgainstTheSteadyPeriod) {
  struct Case {
    const char* what;
    std::vector<long> gaps;
    std::vector<long> silences;  // the gaps reported, in order
  } cases[] = {
      {"a steady beat, then four periods without one", {1000, 1000, 1000, 1000, 4000}, {4000}},
      {"a beat of 100 ms, then the shortest silence", {100, 100, 100, 100, 1001}, {1001}},
      {"a silence of no more than three periods", {1000, 1000, 1000, 1000, 2990}, {}},
      {"a jittery beat: each long interval follows a short one",
       {300, 1300, 300, 1300, 300, 1300, 300, 1300}, {}},
      {"a few short intervals among steady ones", {1000, 1000, 1000, 100, 100, 1200, 1000}, {}},
      {"a short first interval, as at a start", {20, 1050, 1000, 1100}, {}},
      {"a slow beat: three of its periods are far above the shortest silence", {2000, 2000, 2000, 2000, 5000}, {}},
      {"a slow beat, then more than three of its periods without one", {2000, 2000, 2000, 2000, 6500}, {6500}},
      {"a silence does not become the period", {1000, 1000, 1000, 5000, 1000, 3500}, {5000, 3500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KVBEAT b;
    std::vector<long> got;
    for (long g : c.gaps)
      if (long s = kvbeat_gap(&b, g, 1000)) got.push_back(s);
    EXPECT_EQ(got, c.silences);
  }
}

}  // namespace kvbeat_test
