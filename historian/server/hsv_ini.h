// hsv_ini.h: the historian's option file kvhst.ini: sections of "key = value" lines, looked up in
// the Kvapp directory and then in the installation's bin directory, loaded once at the first OPEN.
// Two keys act: FatalErrorCodes (database codes that mark an alias broken) and SQLDescRequired
// (sort directions cleaned out of SELECT texts before they are described). The others are kept.
#pragma once

#include <cstdint>

enum { HSV_CODE_NUM = 1, HSV_CODE_RANGE = 2, HSV_CODE_TEXT = 3, HSV_CODE_TEXTRANGE = 4 };

struct HSV_CODE {           // one entry of a code list
  long first;
  long second;
  char* text1;
  char* text2;
  int kind;                 // HSV_CODE_*
  HSV_CODE* next;
};

struct HSV_INIPAIR {
  char* key;
  char* value;
  HSV_INIPAIR* next;
};

struct HSV_INISECT {
  char name[64];
  HSV_CODE* dupkeys;        // IllegalDuplicateKey
  HSV_CODE* fatal;          // FatalErrorCodes
  HSV_INIPAIR* pairs;       // the other known keys, newest first
  HSV_INISECT* next;
};

constexpr const char* HSV_INI_FILE = "kvhst.ini";

// Parses the file found as {KVAPP}/<name>, else {KVHOME}/bin/<name>; 0, or -1 when neither opens.
int hsv_ini_load(const char* name);
// Parses one open path (tests).
int hsv_ini_load_path(const char* path);
// The first section (last read) with exactly this name.
HSV_INISECT* hsv_ini_section(const char* name);
// The value of a key (compared without case), null when the section has none.
const char* hsv_ini_value(const HSV_INISECT* sect, const char* key);
// 1 when a number entry equals the code or a number range holds it.
int hsv_ini_code_listed(const HSV_CODE* list, long code);
// Parses a code list value into a new list (tests, and the loader).
HSV_CODE* hsv_ini_parse_codes(const char* value);
void hsv_ini_free_codes(HSV_CODE* list);
void hsv_ini_free();

// The first OPEN loads the file once; every OPEN attaches the section of the task's name.
// 1 when loaded, 0 when it was not found (ERRINIFILE was shown once).
int hsv_ini_first_open();
int hsv_ini_loaded();

// 1 when the section's SQLDescRequired is true.
int hsv_ini_desc_required(const HSV_INISECT* sect);
// Cleans a SELECT text in place: after the word ORDER, ASCENDING and DESCENDING become ASC and
// DESC followed by blanks. Returns 1 when the text changed.
int hsv_sql_clean_order(char* sql);
