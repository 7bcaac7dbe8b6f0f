/* wern_parse.y: the grammar of WERN declaration sections.
 *
 * The actions build no tree: they note the name, direct address and type of a located
 * declaration in the line capture (wern_capture.h), which is stored or reported when the scanner
 * reads the line feed. A bad declaration ends in yacc's error recovery; the error rule of the
 * construct that failed tells the capture what was wrong. The reader has consumed the first
 * section opener before the parse starts.
 *
 * The declarations of one section stay on the stack until its END_VAR (right recursion, two
 * entries each); the stacks hold 80000 entries.
 */
%require "3.2"
%define api.pure full
%define api.prefix {wern_yy}
%define api.token.prefix {WT_}
%define api.value.type {int}
%parse-param {WERN_PARSE* ctx}
%lex-param {WERN_PARSE* ctx}

%code requires {
#include "wern_capture.h"
}

%code {
#include "wern_scan.h"

// Bison's own texts as this program words them.
static const char* wern_yy_text(const char* id) {
  if (!__builtin_strcmp(id, "syntax error")) return "Syntax error";
  if (!__builtin_strcmp(id, "memory exhausted")) return "Parser stack overflow";
  return id;
}
#define YY_(Msgid) wern_yy_text(Msgid)
#define YYINITDEPTH 200
#define YYMAXDEPTH WernParser::STACK_SIZE

static int wern_yylex(int* value, WERN_PARSE* ctx) {
  int t = ctx->scanner->nextToken();
  *value = ctx->scanner->last_slot();
  return t;
}

static void wern_yyerror(WERN_PARSE* ctx, const char* message) {
  if (!__builtin_strcmp(message, "Syntax error")) ctx->syntax_errors++;
  ctx->scanner->error(message);
}

#define TEXT(v) ctx->scanner->text(v)
}

%token SECTION_OPEN END_VAR AT ARRAY IDENTIFIER DIRECT_ADDRESS
%token INTEGER REAL_NUMBER INT_BASE16 INT_BASE8 INT_BASE2 STRING_LITERAL TIME_LITERAL
%token ASSIGN ":=" DOTDOT ".." OTHER_CHAR

%%

file
  : section_body
  | file SECTION_OPEN section_body
  ;

section_body
  : declaration ';' END_VAR
  | declaration ';' section_body
  ;

declaration
  : head ':' type_name type_spec initial_part
  | error { wern_on_error(ctx, 5); }
  ;

initial_part
  : %empty
  | ":=" initial_values
  ;

head
  : name_list
  | name AT direct_address
  | AT direct_address
  ;

name_list
  : name
  | name_list ',' name
  ;

name
  : IDENTIFIER { wern_on_symbol(ctx, TEXT($1)); }
  | error { wern_on_error(ctx, 1); }
  ;

direct_address
  : DIRECT_ADDRESS { wern_on_address(ctx, TEXT($1)); }
  | error { wern_on_error(ctx, 2); }
  ;

type_name
  : IDENTIFIER { wern_on_type(ctx, TEXT($1)); }
  | error { wern_on_error(ctx, 3); }
  ;

type_spec
  : %empty
  | IDENTIFIER '(' INTEGER ".." INTEGER ')'
  | '(' identifier_list ')'
  | error { wern_on_error(ctx, 4); }
  ;

identifier_list
  : IDENTIFIER
  | identifier_list ',' IDENTIFIER
  ;

initial_values
  : value_list
  | error { wern_on_error(ctx, 4); }
  ;

value_list
  : value
  | value_list ',' value
  ;

value
  : literal
  | IDENTIFIER
  | '(' IDENTIFIER ":=" value structure_rest ')'
  ;

structure_rest
  : %empty
  | structure_rest ',' IDENTIFIER ":=" value
  ;

literal
  : INTEGER
  | INT_BASE2
  | INT_BASE8
  | INT_BASE16
  | REAL_NUMBER
  | STRING_LITERAL
  | TIME_LITERAL
  ;

%%

int wern_parse(WERN_PARSE* p) { return wern_yyparse(p) == 0 ? 0 : 1; }

int WernParser::parse(WernScanner* scanner) {
  WERN_PARSE p{scanner, scanner->reader, scanner->err, 0};
  int rc = wern_parse(&p);
  syntax_errors = p.syntax_errors;
  return rc;
}
