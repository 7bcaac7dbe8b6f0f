// Shmtool: the console utility that lists the kernel shared memory of the applications on this
// machine (slots, users, segments, heaps, mailbox memory with its waiting messages), checks the
// heaps and mailbox memory, clears users, and tells scripts whether applications run.
// Declarations shared by its source files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "kvmsg.h"
#include "kvshm.h"

// Option word.
enum : uint32_t {
  STM_LIST = 0x01,    // -l
  STM_USERS = 0x02,   // -lu
  STM_MEM = 0x04,     // -lm: segments and heap check
  STM_CLEAR = 0x20,   // -c
  STM_EXIST = 0x40,   // -e
  STM_DIR = 0x80,     // -a<dir>
  STM_BLOCKS = 0x100, // -lr: heap blocks (with m)
  STM_MBX = 0x200,    // -lb: mailbox memory (with m)
};

// One name of the command line (first 16 characters).
struct STM_NAME {
  STM_NAME* next;
  char name[17];
  uint32_t found;
};

struct STM_OPTS {
  uint32_t opts = 0;
  STM_NAME* names = nullptr;  // in command-line order
  std::string dir;            // the -a filter
  std::string refused;        // why stm_parse asks for the usage ("unknown option -Z"), for the person
};

// Command line into options; 0, 1 when the usage is to be shown, -1 when memory ran out.
int stm_parse(int argc, char** argv, STM_OPTS* o);
void stm_free_names(STM_OPTS* o);

// ---- texts ----
int stm_load_texts(const char* name);   // entries loaded, or -1 when the file did not load
const char* stm_text(const char* key);  // the key itself when the file has no text for it

// An argument of a message text (a text, an integer or a double).
using STM_ARG = MSG_ARG;
// The text filled with its arguments, each conversion showing its argument by the argument's kind.
std::string stm_format(const char* text, std::initializer_list<STM_ARG> args);
// A text of the message file with its arguments, as a whole line (a line end is added when
// the text has none).
std::string stm_line(const char* key, std::initializer_list<STM_ARG> args = {});

// The headings and the clear message, fetched once at start.
struct STM_FIXED {
  const char* usrhead;
  const char* memhead;
  const char* dbrthead;
  const char* clruser;
};
extern STM_FIXED stm_fixed;

// ---- the parts of one application's listing (the application is attached) ----
// A fixed text field of the shared memory as a terminated string.
std::string stm_field(const char* f, size_t n);
void stm_list_users(kvshm::UGD* u);
void stm_list_segments(kvshm::UGD* u, bool blocks);
void stm_dbrt_test(kvshm::UGD* u);
void stm_mbx_dump(kvshm::UGD* u);
// Checks of the mailbox heaps and the message queues (collected under the RTDB lock).
void stm_mbx_heaps(kvshm::UGD* u, std::string& out);
void stm_mbx_messages(kvshm::UGD* u, int16_t task, std::string& out);

// The heap of a heap segment, walked in address order with copies of the block headers.
struct STM_BLOCK {
  uint32_t addr;
  kvshm::HEAPBLK hdr;
  bool good;    // owner and previous-block fields are right
  bool free;    // has a previous or next free block, or is the list head
};
struct STM_HEAP {
  uint32_t seg = 0, view = 0, end = 0, head = 0;
  std::vector<STM_BLOCK> blocks;
  uint64_t last_good_end = 0;  // 0 when no block was good
  bool list_ok = true;
  uint64_t free_bytes = 0;     // the data sizes of the free-list members
};
// False when segment segno is not a heap segment mapped in this process.
bool stm_heap_walk(kvshm::UGD* u, uint32_t segno, STM_HEAP* h);
bool stm_heap_segment(kvshm::UGD* u, uint32_t segno);
