// diagplc: the stand-in for the diagnostic side of the Pelk driver. It writes diagnostic frames
// to a record's reply tag (a message tag, or a mailbox in the diagnostic interface's instance),
// takes what the diagnostic interface writes to the record's read trigger, logon trigger and
// acknowledge tag (or, switched off, never takes it), and drives its own status tag, which the
// diagnostic interface watches through its sys.ct row. Not part of the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The words of a line; `key="a text"` and `"a text"` are one word each, without the quotes.
// False when a quote is not closed.
bool dpl_words(const std::string& line, std::vector<std::string>* words);

// A frame from `key=value` words (sim/README.md): numbers decimal or 0x hexadecimal, checked
// against their field's width; texts of up to 255 characters; len=N cuts the frame to N bytes.
// 0, or -1 with the reason in *err.
int dpl_build_frame(const std::vector<std::string>& words, std::vector<uint8_t>* frame, std::string* err);

// Bytes from hexadecimal text ("b2 03 00" or "b20300"); false on anything else.
bool dpl_hex(const std::vector<std::string>& words, std::vector<uint8_t>* out);
