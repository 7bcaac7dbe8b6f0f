// Text helpers: trailing blanks and leading white space.
#include "hsc_text.h"

#include <cstring>

// Adjusts texts without allocating: trim_right overwrites trailing blanks in place, skip_space
// returns a pointer into the same text, and null comes back as null.
char *trim_right(char *text)
{
  if (!text)
    return text;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ')
    text[--n] = '\0';
  return text;
}

const char *skip_space(const char *text)
{
  if (!text)
    return text;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' ||
         *text == '\r')
    ++text;
  return text;
}

char *skip_space(char *text)
{
  // The cast to const selects the other overload; without it this one would call itself.
  return const_cast<char *>(skip_space(static_cast<const char *>(text)));
}
