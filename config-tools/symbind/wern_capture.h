// wern_capture.h: what the declaration parser records line by line. The parser's actions note
// the symbol name, the direct address and the type of a located declaration in the line capture;
// at each line feed the line is stored as a symbol record or reported in the error file.
#pragma once

#include <cstdio>
#include <string>

class WernReader;
class WernScanner;

// The capture of the current line (one for the program run, cleared after every line).
struct LINE_CAPTURE {
  int error;             // a check failed or the parser recovered from an error on this line
  int code;              // 0 (message in `message`), 1 symbol, 2 address, 3 type, 4 initial values, 5 syntax
  int message;
  int symbol_seen;
  char symbol[23];
  int address_seen;
  char address[19];
  char type[5];
  int pending_warning;
  int pending_message;
};
extern LINE_CAPTURE g_line_capture;

// One parse: the scanner it reads, the reader it stores into, the error file.
struct WERN_PARSE {
  WernScanner* scanner;
  WernReader* reader;
  FILE* err;
  int syntax_errors;
};

// The generated parser (wern_parse.y): 0 when the input was accepted, 1 otherwise.
int wern_parse(WERN_PARSE* p);

// The declaration parser over a scanner, which names the reader to store into and the error
// file. Its state and value stacks hold STACK_SIZE entries each.
class WernParser {
 public:
  enum { STACK_SIZE = 80000 };
  // 0 when the input was accepted, 1 otherwise (also when the stacks ran out).
  int parse(WernScanner* scanner);
  int syntax_errors = 0;
};

// Actions.
void wern_on_symbol(WERN_PARSE* p, const std::string& name);
void wern_on_address(WERN_PARSE* p, const std::string& text);
void wern_on_type(WERN_PARSE* p, const std::string& text);
void wern_on_error(WERN_PARSE* p, int code);
void wern_on_line_end(WERN_PARSE* p, const std::string& line, int line_no);
