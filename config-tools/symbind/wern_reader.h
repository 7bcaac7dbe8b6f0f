// wern_reader.h: the symbol reader of the ORLIN station types (Modbus, Modbus Plus).
//
// It reads the variable export of the WERN programming package: either declaration sections
// ("VAR" ... "END_VAR", read by the declaration parser of wern_parse.y) or a line list with one
// variable a line ("flag,name,type,address,initial value,comment"). Addresses are Modbus
// addresses (400001, 4:1, 4.1, with any number of leading '%') in a line list and IEC direct
// addresses (%QW3) in declarations; the driver address is "<offset> (<register kind>)".
#pragma once

#include <string>
#include <unordered_set>

#include "sym_reader.h"

// Address notation of the last WERN read of the program run; offsetAddress follows it.
enum WERN_NOTATION { WERN_LINE_LIST = 0, WERN_SECTIONS = 1 };
extern WERN_NOTATION g_wern_notation;

// Results of the address checks (message numbers; 0 valid).
enum {
  WERN_ADDR_OK = 0,
  WERN_ADDR_SYNTAX = 68,
  WERN_ADDR_LIMITS = 67,
  WERN_ADDR_UNSUPPORTED = 79,
};
// A Modbus address of the line list: 0, 68 or 67.
int wern_check_modbus(const char* address);
// An IEC direct address (%IX, %IW, %QX, %QW or %QD and an index 1..65535): 0 or 68.
int wern_check_iec(const char* address);
// Type code of a WERN type (BOOL 1, INT 2, DINT 3, REAL 4, any case), 0 for any other.
int wern_type_code(const char* type);

class WernReader : public SymbolReader {
 public:
  WernReader(const char* dir, void* parent);

  int read(const char* path, SYMBOL_REC* symbols) override;
  int countLines(const char* path) override;
  int findFile(char* buf) override;
  int offsetAddress(char* address, int16_t offset) override;
  char* driverAddress(const char* address, char* out, const char* type_name) override;
  int splitDriverAddress(const char* driver_address, char* kind, char* offset) override;

  // The WERN name rules (character rule, base rules, length, reserved words, duplicates): 0, or
  // the message number; `warning` tells whether the line reader writes it as a warning.
  int check_wern_name(const char* name, bool* warning) const;
  bool is_keyword(const char* name) const;
  // Stores one record while fewer than SYM_MAX_SYMBOLS are stored: false when the array is full.
  bool store(const char* address, const char* name, const char* comment, int type, const char* drv_address);

  std::unordered_set<std::string> keywords;
  std::string name_letters;

 private:
  void read_line_list(FILE* in, FILE* err);
  // False when the array is full and the read ends.
  bool read_list_line(const std::string& line, int line_no, FILE* err);
};
