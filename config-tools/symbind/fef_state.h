// fef_state.h: what the data-unit parser (fef_parse.y) and its actions (fef_actions.cpp) share.
// Semantic values are indexes of token texts kept for the declaration being read.
#pragma once

#include "fef_analysis.h"

#define FEFPARSE_STYPE int
#define YYMAXDEPTH 3000
#define YYINITDEPTH 200

void fef_stage(int failure);  // the failure status of a syntax error from here on (0: none)
void fef_field_reset();
void fef_field_next();
void fef_set_symbol(int text);
void fef_set_address(int text);
void fef_set_type(int text);
void fef_set_comment(int which, int text);
void fef_declaration();
void fef_bad_declaration();
void fef_end_var();
