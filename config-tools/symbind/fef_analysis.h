// fef_analysis.h: analysis of the exchange files that the DRV9 programming software exports
// (".FEF", ".SCY"): the [DATA_UNIT] block, its header lines and its VAR_GLOBAL declarations,
// each declaration turned into a variable entry. The DRV9 reader is its user.
//
// The analysis keeps its parser state module-wide: one analysis runs at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct FEF_CONTEXT {
  std::string path;
  void* progress = nullptr;  // the frame's window with the progress bar, or null
};

struct FEF_VAR {
  int32_t valid = 0;
  std::string address, symbol, comment, source;
  int32_t line_no = 0;
  int32_t code = 0;  // 0, or 100 .. 113
};
// New entries go to the front: the list holds the declarations in reverse file order.
struct FEF_VAR_LIST {
  std::deque<FEF_VAR> entries;
};
struct FEF_CLASSES {
  std::vector<uint32_t> classes;
  int admit_all = 0;
};

// Results of fef_analyse besides 0.
enum {
  FEF_R_NO_DATA_UNIT = 6,
  FEF_R_DA_TYPE = 7,
  FEF_R_LOCATION = 8,
  FEF_R_NAME = 9,
  FEF_R_BODY = 10,
  FEF_R_VAR_GLOBAL = 11,
  FEF_R_END_VAR = 12,
};

FEF_CONTEXT* fef_create(void* progress);
void fef_release(FEF_CONTEXT* ctx);
// 0 when the file opens for reading (the context keeps its path), 3 otherwise.
int fef_open(FEF_CONTEXT* ctx, const char* path);
// 0, or 6 .. 12 with the keyword that is missing; entries made before a failure stay.
int fef_analyse(FEF_CONTEXT* ctx, FEF_VAR_LIST* list, const FEF_CLASSES* admitted, std::string* keyword);
