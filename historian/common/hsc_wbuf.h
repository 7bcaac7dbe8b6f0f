// Work buffers: a process-wide pool of indexed, growing text buffers in which the historian and the
// database logger assemble SQL texts and mailbox bodies. Buffer indexes are chosen by the callers.
// Single-threaded callers.
#pragma once

#include <cstdint>

// Make buffer `index` an empty text with room for at least `size` bytes; null on failure.
char *wbuf_reset(int index, uint32_t size);

// Append a text to buffer `index` and return the buffer's text; a null text makes the buffer empty.
// Null when the buffer cannot be allocated or grown (it is then left empty).
char *wbuf_append(int index, const char *text);

// The text of buffer `index`, or null when the index is outside the pool.
char *wbuf_text(int index);

// After a caller wrote into the text directly: take the text's length as the buffer's length.
void wbuf_fix_length(int index);

// Free every buffer and the pool; returns the former pool size.
int16_t wbuf_free_all();

// Capacity and length (bytes in use counting the terminator) of buffer `index`; 0 outside the pool.
uint32_t wbuf_capacity(int index);
uint32_t wbuf_length(int index);
