// brmo_reader.h: the symbol reader of the Pelk Serie7 station type.
//
// The BRMO programming package exports a station's symbols as "<station>.SCZ" or ".SCY", one
// symbol a line ("Address = Symbol --Comment"), a line starting with "+" after it giving the
// value's view letter ("+ F": a double word is a float). Lines starting with "++" are comments.
// The reader checks addresses against the BRMO notation (bits, words, double words, I/O modules
// with rack, module and channel, common words) and derives the tag type from address and view.
#pragma once

#include <string>

#include "sym_reader.h"

// Results of brmo_check_address (message numbers; 0 valid).
enum { BRMO_ADDR_OK = 0, BRMO_ADDR_LIMITS = 67, BRMO_ADDR_SYNTAX = 68 };
// A BRMO address (any case): 0 valid, 67 a limit exceeded, 68 no form of the notation.
int brmo_check_address(const char* address);
// Tag type code of an address and its view letter (0 none): SYM_DIGITAL .. SYM_FLOAT, 0 refused.
int brmo_tag_type(const char* address, char view);
// 1 when the symbol (any case) reads as an address under the broader limits of BRMO symbols.
int brmo_looks_like_address(const char* symbol);
// 1 when the word (any case) is one of the reserved words of the BRMO language.
int brmo_is_reserved(const char* word);

class BrmoReader : public SymbolReader {
 public:
  BrmoReader(const char* dir, void* parent);

  int read(const char* path, SYMBOL_REC* symbols) override;
  int findFile(char* buf) override;
  int offsetAddress(char* address, int16_t offset) override;
  char* driverAddress(const char* address, char* out, const char* type_name) override;

  // Characters besides letters and digits that a BRMO symbol may hold.
  std::string symbol_chars = "#|_$%~";
};
