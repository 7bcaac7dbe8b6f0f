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

// A fault in a word tag(...) of the text: the text reader gives the line the word stands on, also
// inside a directive continued over several lines.
class TagError : public Error {
 public:
  TagError(const std::string& msg, std::string word) : Error(msg), word_(std::move(word)) {}
  const std::string& word() const { return word_; }

 private:
  std::string word_;
};

// The inner text of a word tag(...), or false when the word is not one.
bool tag_word(const std::string& w, std::string* inner);

// The text without the blanks at its ends.
std::string trim(std::string_view s);
// An integer word: decimal, 0x hex or ref(type,index), with its sign apart; false when it is none.
bool token_integer(const std::string& s, bool* neg, uint64_t* mag);

}  // namespace ctgen
