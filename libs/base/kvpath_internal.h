// Path objects: helpers shared by the path files (not part of the public API).
#pragma once

#include <string>

#include "kvpath.h"

// Expands {NAME} references by the task's environment values; false for a null text.
bool path_expand(const char* text, std::string& out);
// The object is alive (not null, magic set).
bool path_valid(const PATH_OBJ* p);
// The native text: "//node", the directory with runs of '/' collapsed, and the file name.
std::string path_format(const PATH_OBJ* p, bool with_file);
// Ends an open directory search of the object, if any.
void path_search_close(PATH_OBJ* p);
