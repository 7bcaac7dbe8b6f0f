// Shmtool's texts: the installation's message file "shmtool" (msg/<language>/shmtool.txt of
// KVPATH or KVHOME, read by the base library), and a checked formatter that puts arguments into
// a text taken from that file.
#include <string>

#include "kvmsg.h"
#include "shmtool.h"

int stm_load_texts(const char* name) { return msg_load(name); }

const char* stm_text(const char* key) { return msg_get(key); }

// The checked formatter of the base library, with its usual limits.
std::string stm_format(const char* text, std::initializer_list<STM_ARG> args) { return msg_format(text, args); }
