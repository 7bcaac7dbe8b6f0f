// Fields of the fixed-layout records that the historian and the database logger read from their
// configuration tables: little-endian words, and texts of a fixed width that need not end in a
// terminator.
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t hsc_le16(const uint8_t *p);
uint32_t hsc_le32(const uint8_t *p);

// Copies the text of a field `width` bytes wide into out (out_size bytes): up to its first NUL,
// at most width characters and at most out_size - 1; out is always terminated.
void hsc_text_field(char *out, size_t out_size, const uint8_t *field, size_t width);
