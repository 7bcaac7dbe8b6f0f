// Fitting a text into a message tag of a given length: a text that fits stays whole; a longer one
// is cut at a word and marked "...", and a name it must show (a file, a tag, a placeholder: a word
// with '/', '\', '%', '_', or a '.' or ':' inside it) that the cut would lose is kept whole at the
// end, so that the operator still sees what the text is about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The text as it fits into `room` characters.
std::string hsc_fit_text(const std::string& text, size_t room);

// The characters a message tag holds (its data type's declared size); 80 when the kernel does not
// say.
size_t hsc_msg_room(uint32_t tag);
