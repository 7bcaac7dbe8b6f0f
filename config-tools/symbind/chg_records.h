// chg_records.h: change entries and change lists of Symbind.
//
// Symbind describes every row it wants in a communication table as a change entry, collects the
// entries of the whole table when the table's links are loaded (the before list) and when the
// user validates (the after list), and applies the difference (chg_apply.h).
//
// Texts inside an entry:
// - a field line: NAME "==\r" VALUE "\n" (access path and primary part are field lines);
// - a value line: VALUE "\n"; the secondary part holds one per field of the table, a tag
//   reference as a tag group "TAG==\r" NAME "\n" DOMAIN "\n" DIMENSION "\n" TYPE "\n"
//   DESCRIPTION "\n".
// Texts are split at the first character of a separator, so the builders refuse a name or key
// value holding '=' or CR, and any text holding LF; and every builder refuses a text that does
// not fit its field (nothing is cut).
//
// A change list is a chain of blocks of 612000 bytes holding up to 1285 entries by value, each
// block with its own key map. What the module allocates is kept in one release registry; when an
// allocation fails, everything in it is released (every change list), the error word is set and
// returned, and the holders of lists must take them as gone (chg_list_live tells).
#pragma once

#include <cstddef>
#include <cstdint>

struct CHANGE_ENTRY {
  char block_type[15];
  char access_path[100];
  char primary_part[100];
  char secondary_part[260];
  char action;  // ' ', 'A' add, 'U' update, 'D' delete
};
static_assert(sizeof(CHANGE_ENTRY) == 476, "a change entry is 476 bytes");

struct TAG_RECORD {
  char name[49];
  char domain[9];
  char dimension[17];
  char type[9];
  char description[82];
};

struct CHANGE_BLOCK;  // a block of a change list; the first block names the list

enum {
  CHG_BLOCK_SIZE = 612000,
  CHG_BLOCK_HEAD = 16,     // bytes counted for a block's head
  CHG_BLOCK_ENTRIES = 1285,
  CHG_KEY_SIZE = 220,      // an entry key and its terminator
};

// Kinds of the release registry.
enum { CHG_KIND_MEMORY = 0, CHG_KIND_OBJECT = 1, CHG_KIND_LIBRARY = 2 };

// The error word: class << 24 | (number & 0xFF) << 16 | (code & 0xFFFF).
uint32_t chg_error();
void chg_set_error(int cls, int number, int code);

// Builders. Sizes are those of the out text; -1 when a text does not fit or is refused.
int chg_format_pairs(int count, char* out, size_t size, ...);
int chg_make_tag_record(TAG_RECORD* out, const char* name, const char* domain, const char* dimension,
                        const char* type, const char* description);
int chg_format_values(int count, char* out, size_t size, const TAG_RECORD* tag, ...);
// A new entry (action ' ') into *out, freed by the caller with chg_entry_free; without a block
// type nothing is made (*out null, 0). -1 when a text does not fit its field, the error word
// when memory runs out.
int chg_make_entry(CHANGE_ENTRY** out, const char* block_type, const char* access_path, const char* primary,
                   const char* secondary);
void chg_entry_free(CHANGE_ENTRY* entry);

// Lists.
int chg_list_create(CHANGE_BLOCK** out, const CHANGE_ENTRY* first);
int chg_list_add(CHANGE_BLOCK* list, const CHANGE_ENTRY* entry, char action);
int chg_list_free(CHANGE_BLOCK* list);
// 1 when `list` is a first block the registry still holds (not freed, not released).
int chg_list_live(const CHANGE_BLOCK* list);
int chg_find(const char* key, CHANGE_BLOCK* list, CHANGE_BLOCK** block, int* index);
// The result list of after against before; -1 without either list or when an add fails.
int chg_diff(CHANGE_BLOCK* before, CHANGE_BLOCK* after, CHANGE_BLOCK** result);

// Walking a list.
CHANGE_BLOCK* chg_block_next(const CHANGE_BLOCK* block);
int chg_block_count(const CHANGE_BLOCK* block);
uint32_t chg_block_used(const CHANGE_BLOCK* block);
CHANGE_ENTRY* chg_block_entry(CHANGE_BLOCK* block, int index);
int chg_list_count(const CHANGE_BLOCK* list);

// Texts.
void chg_entry_key(const CHANGE_ENTRY* entry, char* out);  // CHG_KEY_SIZE
int chg_count_tokens(const char* text, const char* sep);
char* chg_token(const char* text, const char* sep, int k);  // freed with std::free

// Release registry.
int chg_register(void* address, int kind);
int chg_release_all();

// The message library of the change application (kind 2 in the registry); null when not
// loaded or released.
struct KVUI_RES;
KVUI_RES* chg_library();
void chg_set_library(KVUI_RES* res);

// Test hook: the n-th allocation of the module from now fails (0 turns it off).
void chg_fail_alloc_at(int n);
