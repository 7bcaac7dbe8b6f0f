// configbench: bytes per second of the PLC-language scanner over a large generated exchange file
// and of each symbol reader over a generated 32 000-symbol file, each against a plain line
// splitter reading the same bytes in the same run (the floor). Prints the ratios and whether
// each 32 000-symbol file loads in under one second.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "analex.h"
#include "brmo_reader.h"
#include "drv9_reader.h"
#include "wern_reader.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The floor: the bytes split into lines with no other work.
double floor_seconds(const std::string& path, long* lines) {
  auto t0 = clk::now();
  FILE* f = std::fopen(path.c_str(), "rb");
  char buf[4096];
  *lines = 0;
  if (f) {
    while (std::fgets(buf, sizeof buf, f)) (*lines)++;
    std::fclose(f);
  }
  return seconds_since(t0);
}

void report(const char* what, const std::string& path, double secs, int symbols, bool timed_load) {
  long lines = 0;
  double floor = floor_seconds(path, &lines);
  double bytes = double(std::filesystem::file_size(path));
  std::printf("%-22s %9.0f bytes %8.1f MB/s  floor %8.1f MB/s  ratio %6.1f", what, bytes, bytes / secs / 1e6,
              bytes / floor / 1e6, secs / floor);
  if (symbols >= 0) std::printf("  %5d symbols %.3f s%s", symbols, secs, timed_load ? (secs < 1.0 ? "  ok" : "  SLOW") : "");
  std::printf("\n");
}

template <class READER>
void bench_reader(const char* what, const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  write_file(path, text);
  std::vector<SYMBOL_REC> array(SYM_MAX_SYMBOLS);
  READER r(dir.c_str(), nullptr);
  auto t0 = clk::now();
  r.read(path.c_str(), array.data());
  double secs = seconds_since(t0);
  report(what, path, secs, r.symbol_count, true);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/configbench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const int n = SYM_MAX_SYMBOLS;
  char line[160];

  // The scanner over an exchange file of ten times 32 000 declarations.
  std::string fef = "[DATA_UNIT]\r\nDA_TYPE = 1\r\nLOCATION = 'PLC'\r\nNAME = 'V'\r\nBODY = VAR_GLOBAL\r\n";
  for (int i = 0; i < 10 * n; i++) {
    std::snprintf(line, sizeof line, "  Var_%d AT %%MW%d : WORD (*value %d*) := (%d);\r\n", i, i % 32000, i, i);
    fef += line;
  }
  fef += "END_VAR\r\n";
  {
    std::string path = dir + "/big.fef";
    write_file(path, fef);
    AnaLex lx;
    UsAts rec;
    auto t0 = clk::now();
    long tokens = 0;
    if (lx.initFile(path.c_str(), &rec) == 0) {
      while (lx.yylex() != 0) tokens++;
      lx.closeFile();
    }
    report("scanner", path, seconds_since(t0), -1, false);
  }

  std::string list, sections = "VAR\r\n", brmo, drv9 = "[DATA_UNIT]\r\nDA_TYPE = 1\r\nLOCATION = 'PLC'\r\nNAME = 'V'\r\nBODY = VAR_GLOBAL\r\n";
  for (int i = 0; i < n; i++) {
    std::snprintf(line, sizeof line, "4,Var_%d,INT,4:%d,0,value %d\r\n", i, i + 1, i);
    list += line;
    std::snprintf(line, sizeof line, "  Var_%d AT %%QW%d : INT := %d;\r\n", i, i + 1, i);
    sections += line;
    std::snprintf(line, sizeof line, "W%d = S%d -- value %d\r\n", i, i, i);
    brmo += line;
    std::snprintf(line, sizeof line, "  Var_%d AT %%MW%d : WORD (*value %d*);\r\n", i, i, i);
    drv9 += line;
  }
  sections += "END_VAR\r\n";
  drv9 += "END_VAR\r\n";
  bench_reader<WernReader>("WERN line list", dir, "L1.txt", list);
  bench_reader<WernReader>("WERN declarations", dir, "D1.txt", sections);
  bench_reader<BrmoReader>("BRMO", dir, "B1.SCZ", brmo);
  bench_reader<Drv9Reader>("DRV9", dir, "F1.FEF", drv9);

  std::filesystem::remove_all(dir);
  return 0;
}
