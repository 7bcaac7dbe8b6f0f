// kvui_res_internal.h: what the toolkit's other resource readers (dialog templates, help texts)
// share with the string tables: the file of a module in the chosen language and in English, the
// quoted-text form of the lines, the error record.
#pragma once

#include <cstddef>
#include <string>

// The files "<KVHOME>/res/<lang>/<module><ext>" to try in order (the language's, then English):
// their number (1 or 2), or -1 with the error record set (bad name, no KVHOME).
int kvui_res_files(const char* module, const char* ext, std::string out[2]);
// Reads a quoted text with the escapes \" \\ \n \r \t starting at line[i] (the opening quote);
// i is left after the closing quote. False when it is not one.
bool kvui_res_quoted(const std::string& line, size_t& i, std::string& text);
void kvui_res_set_error(int code, const char* detail);
