/* fef_parse.y: the grammar of an exchange file's data unit ([DATA_UNIT] block): header lines,
   VAR_GLOBAL declarations up to END_VAR. Actions are in fef_actions.cpp (fef_state.h). */
%code requires {
#include "fef_state.h"
}
%code {
int fefparse_lex(void);
void fefparse_error(const char* msg);
}
%define api.prefix {fefparse_}
%define parse.lac full
%define parse.error simple
%token ENTRY VALUE OBJECT IDENT COMMENT ASSIGN OTHER
%token DA_TYPE LOCATION NAME VERSION DATE D DATE_AND_TIME DT BODY VAR_GLOBAL END_VAR STRING AT
%token K_TIME K_BOOL K_EBOOL K_BYTE K_WORD K_DWORD K_LWORD K_REAL K_LREAL K_TIME_OF_DAY K_TOD K_SINT K_INT
%token K_DINT K_LINT K_USINT K_UINT K_UDINT K_ULINT K_AR_X K_AR_R K_AR_W K_AR_D K_T K_TM K_MN K_C K_R K_DR
%token K_M K_MS K_S K_YES K_NO K_TP K_TON K_TOF K_TOFF K_LIFO K_FIFO
%%
data_unit: ENTRY { fef_stage(FEF_R_NO_DATA_UNIT); } header version date body ;
header: DA_TYPE { fef_stage(FEF_R_DA_TYPE); } '=' opt_value
        LOCATION { fef_stage(FEF_R_LOCATION); } '=' opt_value
        NAME { fef_stage(FEF_R_NAME); } '=' opt_value ;
opt_value: %empty | VALUE | IDENT ;
version: %empty | VERSION '=' VALUE ;
date: %empty | DATE '=' date_value ;
date_value: date_word '#' VALUE '-' VALUE '-' VALUE
          | time_word '#' VALUE '-' VALUE '-' VALUE '-' VALUE ':' VALUE opt_seconds ;
date_word: DATE | D ;
time_word: DATE_AND_TIME | DT ;
opt_seconds: %empty | ':' VALUE ;
body: BODY { fef_stage(FEF_R_BODY); } '=' { fef_stage(FEF_R_VAR_GLOBAL); } body_rest ;
body_rest: VAR_GLOBAL { fef_stage(0); fef_field_reset(); } declarations
         | STRING { YYACCEPT; } ;
declarations: END_VAR { fef_end_var(); YYACCEPT; }
            | declaration_list END_VAR { fef_end_var(); YYACCEPT; } ;
declaration_list: declaration | declaration_list declaration ;
declaration: symbol at_part type_part comments init_part other_part ';' { fef_declaration(); }
           | error ';' { fef_bad_declaration(); yyerrok; } ;
symbol: %empty { fef_field_next(); } | IDENT { fef_set_symbol($1); fef_field_next(); } ;
at_part: %empty { fef_field_next(); } | AT OBJECT { fef_set_address($2); fef_field_next(); } ;
type_part: %empty { fef_field_next(); } | ':' type { fef_field_next(); } ;
type: type_word { fef_set_type($1); }
    | sized_word { fef_set_type($1); } opt_size
    | IDENT { fef_set_type($1); } ;
opt_size: %empty | ':' VALUE ;
type_word: K_TIME | K_BOOL | K_EBOOL | K_BYTE | K_WORD | K_DWORD | K_LWORD | K_REAL | K_LREAL | DATE
         | K_TIME_OF_DAY | K_TOD | DATE_AND_TIME | DT | K_SINT | K_INT | K_DINT | K_LINT | K_USINT | K_UINT
         | K_UDINT | K_ULINT | K_T | K_TM | K_MN | K_C | K_R | K_DR ;
sized_word: K_AR_X | K_AR_R | K_AR_W | K_AR_D | STRING ;
comments: %empty { fef_field_next(); }
        | COMMENT { fef_set_comment(1, $1); fef_field_next(); }
        | COMMENT COMMENT { fef_set_comment(1, $1); fef_set_comment(2, $2); fef_field_next(); } ;
init_part: %empty { fef_field_next(); } | ASSIGN '(' init_list ')' { fef_field_next(); } ;
init_list: init_value | init_list ',' init_value ;
init_value: VALUE | '+' VALUE | '-' VALUE | IDENT | VALUE K_M | VALUE K_MS | VALUE K_S | K_YES | K_NO | K_TP
          | K_TON | K_TOF | K_TOFF | K_LIFO | K_FIFO | '(' objects ')' | IDENT ASSIGN VALUE
          | IDENT ASSIGN '(' value_list ')' ;
objects: opt_object | objects ',' opt_object ;
opt_object: %empty | OBJECT ;
value_list: VALUE | value_list ',' VALUE ;
other_part: %empty { fef_field_next(); } | '+' '(' other_list ')' { fef_field_next(); } ;
other_list: other_field | other_list ',' other_field ;
other_field: VALUE | IDENT ;
%%
