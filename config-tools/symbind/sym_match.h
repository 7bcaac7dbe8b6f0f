// sym_match.h: small text services that the symbol readers and the frame share: the two
// wildcard matchers ('*' any run, '?' one character), number tests and a character count.
#pragma once

// Recursive matcher of the search filter: 1 match, 0 no match.
int glob_match(const char* text, const char* pattern);
// One pass from left to right without backtracking (address patterns of the readers): 1 or 0.
// At the end of the text the last step decides: an equal character or '?' matches, a '*' step
// does not (so WX does not match W*X).
int wild_match(const char* text, const char* pattern);
// 1 when the text is exactly one hexadecimal, respectively decimal (sign allowed), number.
int is_hex_number(const char* text);
int is_dec_number(const char* text);
// 1 when a read as hexadecimal is greater than b read as hexadecimal.
int hex_greater(const char* a, const char* b);
int count_char(const char* text, char c);
