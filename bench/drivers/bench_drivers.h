// The driver bench: one part per driver, each measuring its road and, in the same run, the floor
// it is compared with; every ratio found is added to the list the summary prints.
#pragma once
#include <string>
#include <vector>

struct BENCH_RATIO {
  std::string what;   // the case
  double ratio;       // through the driver / the floor
  std::string floor;  // what the floor is
};

// Each part prints its own lines and returns 0, or 1 when its road failed.
int bench_h1(int ms, std::vector<BENCH_RATIO>* ratios);
int bench_plusnet(int ms, std::vector<BENCH_RATIO>* ratios);
int bench_pelk(int ms, int rows, std::vector<BENCH_RATIO>* ratios);
