// Message files: what the loader takes from the code-page part (not part of the public API).
#pragma once

#include <cstdint>

// Settles the console code pages and, once per process, whether texts are translated.
void msg_cp_setup();
// The translation of text bytes for the console (256 entries), or null when texts stay as they are.
const uint8_t* msg_cp_translation();
