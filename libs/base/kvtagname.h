// Tag names: a tag named by text ("PLANT1:LEVEL[2][3].HI": node, tag name, subscripts, member) is
// parsed into a record, looked up in the Kvapp's object table ct/object.ct, and turned into the tag
// reference of the element the subscripts name.
//
// object.ct is a CT file whose tables (table 0 and any further ones) hold 170-byte records:
//   0   char[32]  lookup name "node:name.member" (node and member only when given), NUL-padded
//   32  108 bytes not read
//   140 char[26]  declared dimensions, e.g. "[10][5]"; empty for a scalar
//   166 u32       tag reference of the tag (of element 0 for an array)
// Every table is sorted by lookup name (byte order), and a later table holds names after those of
// an earlier one.
//
// Elements are laid out row-major: the last subscript varies fastest. The element offset is added
// to the index half (the high 16 bits) of the tag reference.
#pragma once

#include <cstdint>

#include "kvcm.h"

constexpr uint16_t TAGNAME_MAGIC = 0x9999;
constexpr uint32_t TAGNAME_OBJ_REC = 170;  // record size of object.ct

enum {
  TAGNAME_OK = 0,
  TAGNAME_ENOTFOUND = -1,  // the name is not in the object table
  TAGNAME_EREC = -2,       // null record or wrong magic
  TAGNAME_ENULL = -3,      // null argument
  TAGNAME_ESYNTAX = -5,    // misplaced ':', '.' or '['; an empty part or tag name
  TAGNAME_ECHAR = -6,      // a character not allowed in its part
  TAGNAME_ELONG = -7,      // input over 48 characters, a part over its limit, lookup name over 32
  TAGNAME_ESUBS = -8,      // malformed subscripts, a subscript over 65533, too many elements
  TAGNAME_ESUBSLONG = -9,  // subscripts text over 16 characters
  TAGNAME_EDIMS = -10,     // subscripts and declared dimensions differ in number
  TAGNAME_ERANGE = -11,    // a subscript not below its size, or an element beyond the index range
};

// A parsed tag name.
struct TAGNAME_REC {
  uint16_t magic;   // TAGNAME_MAGIC while the record is alive
  char node[9];     // up to 8 characters
  char name[33];    // up to 32 characters
  char subs[17];    // the subscripts with their brackets, up to 16 characters: "[2][10]"
  char member[17];  // up to 16 characters
};

// A cleared record, or null without memory. tagname_free frees a record that carries the magic
// (clearing it first) and ignores anything else.
TAGNAME_REC* tagname_new();
void tagname_free(TAGNAME_REC* rec);

// Opens ct/object.ct below dir and selects table 0. Returns a CT code: 9 for a null argument, 11
// (with the file closed again) when the table's records are not of 170 bytes. The caller closes the
// handle with kvcm_close.
int tagname_open_ct(KVCM_FILE* f, const char* dir);

// Parses text into the record. Parts: letters, digits, '@', '$' and '_', not starting with a digit
// (the tag name may also hold '.'). Returns 0 or a TAGNAME_ code.
int tagname_parse(TAGNAME_REC* rec, const char* text);

// Looks the record's name up in the open object table and computes its element. On success *tag is
// the table's tag reference with the element offset added to its index half; on failure *tag is
// left as it was. Returns 0 or a TAGNAME_ code.
int tagname_lookup(TAGNAME_REC* rec, KVCM_FILE* f, uint32_t* tag);
