// ctgen: helpers shared by the model and the text reader (not part of the public API).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctgen.h"

namespace ctgen {

// Splits a line into words: blanks separate, except inside "..." (with escapes), [...] and (...).
std::vector<std::string> words(std::string_view s);
// A word as a value: "..." a text, [...] a list of values, anything else a token.
Value word_value(std::string_view w);

}  // namespace ctgen
