// Inside the tag-value functions: the message value that announces a caller's text to the kernel.
#pragma once

#include "kvkernel.h"

// A message value for a text (null counts as empty): its length, and a buffer size of at least 80
// only as far as the text's own storage (length + 1 bytes) reaches.
void tagval_text_value(const char *text, KV_MSGVAL *value);
