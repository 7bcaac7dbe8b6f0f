// Tokens of the PLC language: token numbers, classes and forms, the keyword table, the character
// classes of ISO 8859-1 text, and the token record (UsAts) with its typed values, shared by the
// scanner (analex.h) and the synthesiser (synlex.h).
#pragma once

#include <cstdint>

// Token numbers that the code names; the keyword tokens come from the keyword table.
enum : int32_t {
  US_END = 0,
  US_COMMENT = 301,
  US_FALSE = 302,
  US_VALUE = 303,
  US_LABEL = 304,
  US_LABEL_DEF = 305,
  US_CHECKED = 306,
  US_OBJECT = 307,
  US_OBJECT_SFB = 308,
  US_TRUE = 309,
  US_STRUCT_ID = 331,
  US_SUFFIX_ID = 332,
  US_EXT_FUNC = 333,
  US_IDENT = 341,
  US_NONE = 300,
  US_ENTRY_1 = 1001,
  US_ENTRY_2 = 1002,
  US_ADR_ALONE = 1125,
  US_EXT_FIRST = 2301,

  // Classes and markers.
  US_CL_MW = 342,     // index or bit index given as %MWn
  US_CL_PATH = 343,   // numeric path marker
  US_CL_DEC = 344,    // decimal integer (also: a number index, length or bit)
  US_CL_NET = 345,    // network part marker
  US_CL_IDID = 346,   // index given as two identifiers joined by a point
  US_CL_HEX = 351,
  US_CL_BIN = 352,
  US_CL_OCT = 353,
  US_CL_FLOAT = 354,
  US_CL_STRING = 355,
  US_CL_OPER = 371,   // operators and single characters
  US_CL_KEYWORD = 372,
  US_CL_KW = 444,     // index given as %KWn
  US_CL_NW = 501,     // %NW, whose network part is part of its form

  // Error tokens.
  US_ERR_NORULE = 5102,
  US_ERR_IDXBIT = 5103,
  US_ERR_RANGE = 5105,
  US_ERR_MALFORMED = 5106,
  US_ERR_KEYWORD = 5107,
  US_ERR_UNEXPECTED = 5108,
  US_ERR_EOT = 5109,
  US_ERR_TRAILING = 5110,
  US_ERR_SDK = 5115,
  US_ERR_SYNTH = 5116,
  US_ERR_LEN0 = 5117,
  US_ERR_PATH = 5118,
  US_ERR_PARAMS = 5119,
  US_ERR_PART = 5120,
  US_ERR_SIGN = 5121,
  US_ERR_NOTHING = 5122,
  US_ERR_INDEXED = 5123,
  US_ERR_LENGTH = 5124,
  US_ERR_NOSEP = 5125,
};

// Value kinds of UsAtsValue.
enum : uint8_t {
  USV_NONE = 0,
  USV_INVALID = 1,
  USV_UINT = 2,
  USV_LONG = 3,
  USV_FLOAT = 4,
  USV_NODES = 5,
  USV_IDENT = 6,
  USV_STRING = 7,
  USV_COMMENT = 8,
};

constexpr int USV_IDENT_MAX = 32;
constexpr int USV_TEXT_MAX = 255;
constexpr int USV_NODES_MAX = 16;

// A typed value: a kind byte and the value. Reading a value of another kind counts a read error
// (process-wide) and gives that kind's fixed answer, so that a caller never reads garbage.
class UsAtsValue {
 public:
  void init();
  uint8_t get_check() const { return kind_; }

  void set_i(uint32_t v);
  uint32_t get_i() const;
  void set_l(int32_t v);
  int32_t get_l() const;
  void set_f(float v);
  float get_f() const;

  int set_id(const char* text);  // 1 (and invalid) when longer than 32 characters
  const char* get_id() const;
  int get_id_length() const;

  int set_node(int index, uint32_t v);  // 1 (and invalid) for an index outside 0 to 15
  int get_node_nbr() const;
  uint32_t get_node(int index) const;

  int set_buffer(int length, const char* chars);  // immediate string; 1 for a length outside 0 to 255
  int set_text(const char* text);                  // comment text; 1 when longer than 255
  int get_length() const;                          // of a string or comment
  const char* get_buffer() const;
  const char* get_text() const;

 private:
  uint8_t kind_ = USV_NONE;
  union {
    uint32_t u;
    int32_t l;
    float f;
    struct {
      uint8_t top;  // highest index in use
      uint32_t node[USV_NODES_MAX];
    } nodes;
    char id[USV_IDENT_MAX + 1];
    struct {
      uint8_t len;
      char c[USV_TEXT_MAX + 1];
    } str;
  } v_{};
};

// The views of a value for integers, strings, comments and the kind byte.
class UsAtsVal_i {
 public:
  explicit UsAtsVal_i(UsAtsValue& v) : v_(v) {}
  void set_i(uint32_t x) { v_.set_i(x); }
  uint32_t get_i() const { return v_.get_i(); }

 private:
  UsAtsValue& v_;
};

class UsAtsValImmStr {
 public:
  explicit UsAtsValImmStr(UsAtsValue& v) : v_(v) {}
  int set_buffer(int length, const char* chars) { return v_.set_buffer(length, chars); }
  int get_length() const { return v_.get_length(); }
  const char* get_buffer() const { return v_.get_buffer(); }

 private:
  UsAtsValue& v_;
};

class UsAtsValComment {
 public:
  explicit UsAtsValComment(UsAtsValue& v) : v_(v) {}
  int set_text(const char* text) { return v_.set_text(text); }
  int get_length() const { return v_.get_length(); }
  const char* get_text() const { return v_.get_text(); }

 private:
  UsAtsValue& v_;
};

class UsAtsCheck {
 public:
  explicit UsAtsCheck(UsAtsValue& v) : v_(v) {}
  void init() { v_.init(); }
  uint8_t get_check() const { return v_.get_check(); }

 private:
  UsAtsValue& v_;
};

// The token part of a record: token, class, and what the object carries.
struct UsAtsTok {
  int32_t token = US_NONE;
  int32_t classe = US_NONE;
  int32_t net_mark = 0;     // 345 when a network part is present
  int32_t path_mark = 0;    // 343 numeric path, 341 named path
  int32_t index_kind = 0;   // 342 %MWn, 444 %KWn, 341 identifier, 346 id.id, 344 number
  int32_t length_kind = 0;  // 344 for ":n"
  int32_t bit_kind = 0;     // 344 for ":Xn"
  int32_t bitidx_kind = 0;  // as index_kind

  void init();
  int option() const { return net_mark || path_mark || option_end(); }
  int option_end() const { return index_kind || length_kind || bit_kind || bitidx_kind; }
  int token_error() const;
  int reperes() const { return token == US_OBJECT || token == US_OBJECT_SFB; }
};

// The token record filled by the scanner and read by the synthesiser.
struct UsAts : UsAtsTok {
  UsAtsValue net;       // network number
  UsAtsValue station;   // station number
  UsAtsValue path;      // path nodes (343) or path name (341)
  UsAtsValue index;     // number, identifier, first identifier, or the word number of %MW/%KW
  UsAtsValue index2;    // second identifier of an id.id index
  UsAtsValue length;
  UsAtsValue bit;
  UsAtsValue bitidx;
  UsAtsValue bitidx2;
  int param_flag = 0;   // set when a parameter outside 1 to 3 was asked for

  void init();
  UsAtsValue& param(int n);
  const UsAtsValue& param(int n) const;

 private:
  UsAtsValue p_[3];
  UsAtsValue scratch_;
  mutable UsAtsValue cscratch_;
};

// Read-error counter, shared by the whole process.
uint32_t UsAts_get_errorRead();
void UsAts_init_errorRead();
void usats_count_read_error();  // inside the library

// Keyword table.
int32_t motcle(const char* word);
const char* check_motcle();  // first word out of order, or nullptr
int usats_keyword_count();
const char* usats_keyword_word(int i);
int32_t usats_keyword_token(int i);

int token_error(int32_t token);
int32_t token_objet(const UsAts& rec);
int sous_objets(const UsAts& rec);
const char* getUsForm(int32_t token);
const char* getUsForm(const UsAts& rec);

// Character classes (ISO 8859-1).
int analex_is_DIGIT(int c);
int analex_is_XDIGIT(int c);
int analex_is_ALPHA(int c);
int analex_is_CSYN(int c);
int analex_is_SPACE(int c);
int analex_is_MAJUS(int c);
int analex_is_MINUS(int c);
int analex_is_ALPHA_1(int c);
int analex_is_ALPHA_2(int c);
int analex_is_SEPAR(int c);
int analex_to_MAJUS(int c);
char* analex_to_MAJUS(char* text);
int analex_to_MINUS(int c);
char* analex_to_MINUS(char* text);
int analex_to_Symbole(char* text);
int analex_is_not_ASCII(const char* text);
