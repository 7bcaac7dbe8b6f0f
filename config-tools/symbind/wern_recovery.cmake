# wern_recovery.cmake: gives the generated declaration parser the error recovery of classic
# yacc. Bison, after an error, discards a token that cannot be shifted and then pops states
# again until one shifts the error token; classic yacc discards it and tries the next token in
# the same state, which keeps a line that follows a damaged one readable. The script changes
# that one place of the generated file and fails when it cannot find it.
#   cmake -DFILE=<generated parser> -P wern_recovery.cmake
file(READ ${FILE} text)
set(discard "yytoken, &yylval, ctx);\n          yychar = WT_WERN_YYEMPTY;\n")
string(FIND "${text}" "${discard}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "wern_recovery.cmake: the error recovery of ${FILE} is not where it was expected")
endif()
string(REPLACE "${discard}" "${discard}          goto yybackup;  /* classic yacc: the next token, same state */\n" text "${text}")
file(WRITE ${FILE} "${text}")
