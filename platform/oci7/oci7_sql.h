// oci7_sql.h: lexing and light analysis of the Oracle SQL that clients send.
//
// The backends rewrite SQL token by token (placeholders, identifiers, types, value checks), so
// everything starts from one lexer that knows Oracle's quoting: '...' strings, "..." identifiers,
// -- and /* */ comments, and :name placeholders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvoci {

enum class Tok : uint8_t {
  Word,    // unquoted identifier or keyword
  QWord,   // "quoted identifier"
  String,  // 'text'
  Number,  // 12, 1.5, .5, 1e3
  Param,   // :1, :V1, :name
  Punct    // ( ) , . = < > <= >= <> != || + - * / and other single characters
};

struct Token {
  Tok kind;
  uint32_t pos, len;   // the token in the text
  uint32_t sp, splen;  // white space and comments before it
  int depth;           // parenthesis depth outside the token ('(' and ')' count outside)
  int param = -1;      // Param: index of its distinct placeholder
};

enum class Kind { Select, Insert, Update, Delete, Ddl, Commit, Rollback, Block, Other };

struct Statement {
  std::string text;  // the client's SQL
  std::vector<Token> toks;
  uint32_t tail = 0;  // start of the trailing white space and comments
  Kind kind = Kind::Other;
  std::vector<std::string> params;  // distinct placeholder names without ':', upper case

  std::string_view tok(size_t i) const { return {text.data() + toks[i].pos, toks[i].len}; }
  std::string_view space(size_t i) const { return {text.data() + toks[i].sp, toks[i].splen}; }
  std::string_view tail_space() const { return std::string_view(text).substr(tail); }
  size_t size() const { return toks.size(); }
  // Token i is the unquoted word w (any case).
  bool word(size_t i, const char *w) const;
  bool punct(size_t i, char c) const;
  // The name an identifier token stands for: unquoted words upper case, quoted ones as written.
  std::string name(size_t i) const;
  // Index of the ')' closing the '(' at i, or size() when it is not closed.
  size_t close_paren(size_t i) const;
};

// Lexes and classifies sql into st. Returns 0, or an Oracle error number with detail set:
// 900 empty text, 911 ';' outside a block or '?', 1756 open string, 1740 open quoted name.
int analyse(std::string_view sql, Statement &st, std::string &detail);

// A database type in Oracle's terms.
enum class OT : uint8_t {
  Unknown,
  Number,
  Float,
  Smallint,
  Integer,
  Char,
  Varchar2,
  Long,
  Date,
  Raw,
  LongRaw
};

struct OraType {
  OT t = OT::Unknown;
  int len = 0;    // CHAR, VARCHAR2, RAW: declared length in bytes
  int prec = 0;   // NUMBER: precision, 0 when not given
  int scale = 0;  // NUMBER: scale
  bool has_scale = false;
};

// Parses the type whose first token is i (stopping before end); next is the first token after it.
// Unknown type names give false.
bool parse_type(const Statement &st, size_t i, size_t end, OraType &t, size_t &next);
// The same for a type text on its own ("NUMBER(10,2)", "VARCHAR2(32)").
OraType parse_type_text(std::string_view text);
// The canonical Oracle spelling of a type ("NUMBER(10,2)", "CHAR(5)", "DATE", ...).
std::string type_text(const OraType &t);

// How odescr reports a type.
struct Described {
  int dbsize;
  short dbtype;
  int dsize;
  short prec, scale;
};
Described describe_type(const OraType &t);

// The type given to a text expression whose length cannot be told: VARCHAR2(2000).
OraType expression_text_type();

// What a select-list item is, for backends that cannot type an expression themselves.
struct SelectItem {
  enum K { Column, String, Number, Numeric, MinMax, Expr, Star } k = Expr;
  std::string column;  // Column and MinMax: the column named (without qualifier)
  int len = 0;         // String: length of the literal's text
};

// The items of a plain top-level SELECT and the table names of its FROM list (upper case as
// Oracle names them). False when the statement is not a SELECT the helper can read.
bool select_items(const Statement &st, std::vector<SelectItem> &items,
                  std::vector<std::string> &tables);

// Words Oracle lets a name be but SQLite or PostgreSQL reserve (OFFSET, LIMIT, ...): the backends
// quote them wherever they appear as names. upper is the word in upper case.
bool needs_quoting(std::string_view upper);

// Index of the first token at depth 0 at or after from that is the word w, or size().
size_t find_word(const Statement &st, size_t from, const char *w);

// Helpers of the backends' rewriting.

// Token i is a name, quoted or not.
bool is_name(const Statement &st, size_t i);
// Reads [owner.]name at i: the last name (when asked for) and the index after it.
bool table_name(const Statement &st, size_t i, size_t &next, std::string *name = nullptr);
// The items of the parenthesis open ... close split at its top-level commas, as token ranges.
std::vector<std::pair<size_t, size_t>> split_list(const Statement &st, size_t open, size_t close);
// The type of the column definition [a, b) of a CREATE TABLE or ALTER TABLE ... ADD, and where it
// ends; false for a table constraint or a definition without a known type.
bool column_type(const Statement &st, size_t a, size_t b, OraType &t, size_t &next);
// "name" with inner quotes doubled.
std::string quote_name(const std::string &n);

// The column definitions of a CREATE TABLE name (...), as token ranges; none for any other
// statement.
std::vector<std::pair<size_t, size_t>> created_columns(const Statement &st);

// What an ALTER TABLE name ADD adds: one column definition, or a list of them in parentheses.
struct AddedColumns {
  size_t add = 0;      // the ADD token
  bool listed = false;  // in parentheses: open and close are the '(' and its ')'
  size_t open = 0, close = 0;
  std::vector<std::pair<size_t, size_t>> defs;
};
// False for any other statement, and for a list whose parenthesis is not closed.
bool added_columns(const Statement &st, AddedColumns &out);

// A stored procedure or function call, in the only block forms the layer runs:
//   begin NAME(args); end;          (a procedure)
//   begin :V1 := NAME(args); end;   (a function, its value into the placeholder)
// NAME is [schema.]name of plain or quoted names; each argument is a placeholder or a literal
// (a number, a string or NULL). Nothing else of PL/SQL is understood.
struct CallSpec {
  std::string schema;  // empty when the name has none
  std::string name;    // as Oracle names it: upper case unless quoted
  bool quoted = false; // the name (or its schema) was written in double quotes
  int result = -1;     // the placeholder (index into params) that takes a function's value
  struct Arg {
    int param = -1;       // a placeholder: its index into params; -1 for a literal
    size_t tok = 0;       // a literal: its token
  };
  std::vector<Arg> args;
};
// Reads a block statement as a call. 0, or 900 with detail set when it is not one of the forms.
int parse_call(const Statement &st, CallSpec &c, std::string &detail);

}  // namespace kvoci
