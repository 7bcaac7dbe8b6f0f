// bench_drivers: the three PLC drivers in one run (H1 through Xtidrv, Modbus through Plusnet,
// Pelk through Dravik), each against a floor measured in the same run, then every ratio together.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_drivers.h"

namespace {

int usage()
{
  std::fprintf(stderr, "usage: bench_drivers [-m MS] [-r ROWS] [h1] [modbus] [pelk]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv)
{
  int ms = 2000, rows = 32;
  bool h1 = false, modbus = false, pelk = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-m" || a == "-r") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      if (v <= 0)
        return usage();
      (a == "-m" ? ms : rows) = v;
    } else if (a == "h1") {
      h1 = true;
    } else if (a == "modbus") {
      modbus = true;
    } else if (a == "pelk") {
      pelk = true;
    } else {
      return usage();
    }
  }
  if (!h1 && !modbus && !pelk)
    h1 = modbus = pelk = true;
  if (rows > 200)
    rows = 200;
  std::vector<BENCH_RATIO> ratios;
  int rc = 0;
  if (h1)
    rc |= bench_h1(ms, &ratios);
  if (modbus)
    rc |= bench_plusnet(ms, &ratios);
  if (pelk)
    rc |= bench_pelk(ms, rows, &ratios);
  std::printf("\nratios (through the driver / the floor of the same run):\n");
  for (const BENCH_RATIO& r : ratios)
    std::printf("  %-22s %8.4f   floor: %s\n", r.what.c_str(), r.ratio, r.floor.c_str());
  return rc;
}
