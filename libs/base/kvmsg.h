// Message files: every text a task shows, logs or writes into a message tag is looked up by key.
// At start a task loads the installation's "master" file and its own file into one tree; msg_get
// turns a key into its text, and a key that no file defines comes back as it stands.
//
// Where the files are: msg/<language>/<name>.txt (all lower case) in the first directory of the
// list KVPATH (entries separated by ',' or ';') that has it, in KVHOME when KVPATH is not set, in
// ".." when neither is; failing that <name>.txt in the working directory. The language is the first
// two characters of the first line of install/kvlang.lst below KVPATH (taken whole) or KVHOME, "en"
// without one.
//
// Line syntax (lines of at most 511 characters; the rest of a longer line is dropped):
//   * or # first     a comment
//   KEY text         also KEY|text, KEY | text, KEY "text"; tabs count as blanks, leading blanks
//                    are skipped, an unquoted text loses its trailing blanks, a quoted one ends at
//                    the next double quote; escapes \\ \a \b \n \r \t, any other backslash is kept
// Keys are compared without regard to case; a later line or file replaces a key's text, so a
// task's own file overrides master.
//
// Texts stay in the 8-bit code page of the files. When the console of the process stays on the
// OEM code page 437 or 850 (it cannot be switched to 1252), msg_init arranges for texts to be
// translated to it as they are loaded; see kvmsg_cp.cpp.
//
// The tree is process-wide and not locked: call these from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "kvbdefs.h"

// One key of the tree: a plain binary search tree in the order keys were first loaded.
struct MSG_NODE {
  MSG_NODE* lt;  // keys ordered before this one
  MSG_NODE* gt;  // keys ordered after it
  char* key;
  char* text;
};

constexpr int MSG_LINE_MAX = 511;   // characters of a line that are read
constexpr int MSG_PATH_MAX = 127;   // characters of a message file's path

// Prepares the console code pages, starts a new empty tree (the earlier one stays valid for whoever
// kept it), loads "master" and then the task's file `name`. Returns the number of keys added by both
// loads (a missing master counts 0), or -1 when the task's file does not load. The two further
// arguments are reserved; callers pass 0.
int msg_init(const char* name, int reserved1 = 0, int reserved2 = 0);

// Loads one more file into the current tree. Returns the number of new keys (keys that only got a
// new text do not count), or -1 when the file is not found, cannot be opened or memory runs out.
int msg_load(const char* name);

// The text of key in the current tree, or the key pointer itself when the tree holds no such key.
// Texts live until the process ends, also when a later load gives the key another text.
const char* msg_get(const char* key);

// Read and replace the current tree; msg_set_tree returns the tree it replaced.
MSG_NODE* msg_get_tree();
MSG_NODE* msg_set_tree(MSG_NODE* tree);

// The current language code (at most two characters, in a static buffer), or null when neither
// KVPATH nor KVHOME is set or the language file cannot be opened.
const char* lang_get();

// ---- filling a text with arguments (kvmsg_format.cpp) ----
//
// A text from a message file is outside input: its conversions need not match the arguments a
// task gives it. msg_format fills a text in the manner of printf, but each conversion takes the
// next argument in the form the argument has, so a text with the wrong conversions shows the values
// and never reads past them:
//   - a text shows as text under every conversion: cut to the precision, padded with blanks to the
//     width ('-': on the right); under %c its first character, a blank when it has none;
//   - an integer shows as d i o u x X c ask; under %s its decimal digits are taken as a text; under
//     f e E g G it shows as %d would;
//   - a double shows as f e E g G ask; under %s the digits of %g are taken as a text; under the
//     integer conversions it shows as %g would.
// The flags - + blank # 0, the width and the precision mean what they mean to printf; the length
// letters h l L q j z t are skipped. "%%" gives "%". A '%' that starts none of these conversions
// (%n, %p, %*d, a '%' at the end, ...) and a conversion whose width or precision passes the limits
// below is shown as written and takes no argument. %c of the integer 0 shows only its padding.

// One argument: a text, an integer or a double.
struct MSG_ARG {
  enum Kind : uint8_t { MSG_INT, MSG_TEXT, MSG_DBL };
  Kind kind;
  long long num = 0;
  double dbl = 0;
  const char* text = nullptr;  // may be null: shows as MSG_FMT::null_text
  MSG_ARG(const char* t) : kind(MSG_TEXT), text(t) {}
  MSG_ARG(const std::string& t) : kind(MSG_TEXT), text(t.c_str()) {}
  MSG_ARG(double v) : kind(MSG_DBL), dbl(v) {}
  template <class T, class = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
  MSG_ARG(T v) : kind(MSG_INT), num(static_cast<long long>(v)) {}
};

// Where callers differ: what the limits are and what a missing or null argument shows.
struct MSG_FMT {
  const char* null_text = "";  // what a null text argument shows
  int max_width = 512;         // a larger width or precision (at most 999999): shown as written
  int max_prec = 512;
  size_t max_len = 4095;       // the result is cut to this many characters
  bool keep_unfilled = false;  // a conversion left without an argument: shown as written, not dropped
  bool low32 = false;          // o u x X of a negative integer: its low 32 bits (the kernel's words)
};

// The text filled with args[0..nargs); a null text gives "".
std::string msg_format(const char* text, const MSG_ARG* args, size_t nargs, const MSG_FMT& how = {});
inline std::string msg_format(const char* text, std::initializer_list<MSG_ARG> args, const MSG_FMT& how = {}) {
  return msg_format(text, args.begin(), args.size(), how);
}
