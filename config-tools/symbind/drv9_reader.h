// drv9_reader.h: the symbol reader of the Varkel Pelk station type.
//
// The DRV9 programming software exports a station's variables as an exchange file
// ("<station>.SCY" or ".FEF"); the FEF analysis (fef_analysis.h) reads its declarations and the
// reader checks each one (address class and limits, symbol, comment, duplicates). Addresses are
// PLC objects of the PLC-language scanner (%MW10, %MW10:X3, %MD4, %KF2, %M7, %S5 ...).
#pragma once

#include "sym_reader.h"

// Address check of a PLC address: 0 valid, 1 not an admitted object, 2 index above the limit;
// `type` (may be null) gets the tag type code of a valid address.
int drv9_check_address(const char* address, int* type);

class Drv9Reader : public SymbolReader {
 public:
  Drv9Reader(const char* dir, void* parent);

  int read(const char* path, SYMBOL_REC* symbols) override;
  int countLines(const char* path) override;
  int findFile(char* buf) override;
  int offsetAddress(char* address, int16_t offset) override;
  char* driverAddress(const char* address, char* out, const char* type_name) override;

  int32_t own_line_count = 0;
};
