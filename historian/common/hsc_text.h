// Two small text helpers of the historian's shared code.
#pragma once

// Cut trailing blanks in place; returns the text (null stays null).
char *trim_right(char *text);

// The first character of the text that is not white space (blank, tab, line feed, vertical tab,
// form feed, carriage return); null stays null.
const char *skip_space(const char *text);
char *skip_space(char *text);
