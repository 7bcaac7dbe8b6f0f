// chg_records.cpp: change entries, change lists, their comparison and the release registry.
#include "chg_records.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvui_res.h"

using KeyMap = std::unordered_map<std::string, uint16_t>;

// Head of one fixed-size allocation of CHG_BLOCK_SIZE bytes; the entries lie directly behind it
// and are reached through entries(). The map is a separate object that gives, for an entry's key,
// its index within this block. `used` counts bytes from CHG_BLOCK_HEAD upwards and decides when a
// list needs another block.
struct CHANGE_BLOCK {
  KeyMap* keys;
  uint16_t count;
  uint32_t used;
  CHANGE_BLOCK* next;
};
static_assert(sizeof(CHANGE_BLOCK) + CHG_BLOCK_ENTRIES * sizeof(CHANGE_ENTRY) <= CHG_BLOCK_SIZE,
              "the entries fit behind the block head");

namespace {

uint32_t g_error;
std::vector<std::pair<uint16_t, void*>>* g_registry;
KVUI_RES* g_library;
int g_fail_alloc = 0;

// Counts down on each call and fails once: after chg_fail_alloc_at(3) two calls return false, the
// third returns true and leaves 0, so later allocations go through again.
bool alloc_fails() { return g_fail_alloc > 0 && --g_fail_alloc == 0; }

CHANGE_ENTRY* entries(CHANGE_BLOCK* b) { return reinterpret_cast<CHANGE_ENTRY*>(b + 1); }

bool has_any(const char* s, const char* chars) { return s && std::strpbrk(s, chars) != nullptr; }

// Appends text to out[size]; false when it does not fit.
bool append(char* out, size_t size, size_t& len, const char* text) {
  size_t n = std::strlen(text);
  // Equality is refused because the terminator needs a byte: with size 10 and len 4, a text of 5
  // fits and one of 6 does not.
  if (len + n >= size) return false;
  std::memcpy(out + len, text, n + 1);
  len += n;
  return true;
}

// Null counts as the empty text, matching the copies below that write "" for it.
bool fits(const char* s, size_t size) { return std::strlen(s ? s : "") < size; }

// Only forgets the address; releasing what it points to stays with the caller. Erasing keeps the
// remaining pairs in their sorted order.
void unregister(void* address) {
  if (!g_registry) return;
  auto& r = *g_registry;
  r.erase(std::remove_if(r.begin(), r.end(), [&](const auto& p) { return p.second == address; }), r.end());
}

// Releases everything after an allocation failure and returns the error word set before.
int fail_and_release(int cls, int number, int code) {
  chg_set_error(cls, number, code);
  chg_release_all();
  return static_cast<int>(g_error);
}

// A new zero-filled block linked after `prev`; null when memory or the registry fails (every
// list released, the error word set).
CHANGE_BLOCK* new_block(CHANGE_BLOCK* prev) {
  void* mem = alloc_fails() ? nullptr : std::calloc(1, CHG_BLOCK_SIZE);
  if (!mem) {
    fail_and_release(5, 61, -1);
    return nullptr;
  }
  CHANGE_BLOCK* b = static_cast<CHANGE_BLOCK*>(mem);
  // The block is registered before its map exists, so that a failure further down releases it
  // through chg_release_all. If registering itself fails, the registry does not know the block and
  // it must be freed here by hand.
  if (chg_register(b, CHG_KIND_MEMORY) != 0) {
    std::free(b);
    chg_release_all();
    return nullptr;
  }
  b->keys = new (std::nothrow) KeyMap;
  if (!b->keys) {
    fail_and_release(5, 61, -1);
    return nullptr;
  }
  // The map needs its own registration: releasing a block is a plain free, which would leave the
  // map behind.
  if (chg_register(b->keys, CHG_KIND_OBJECT) != 0) {
    delete b->keys;
    b->keys = nullptr;
    chg_release_all();
    return nullptr;
  }
  b->count = 0;
  b->used = CHG_BLOCK_HEAD;
  b->next = nullptr;
  // Linked last, so a list never leads to a block without a map.
  if (prev) prev->next = b;
  return b;
}

// Puts a copy of the entry into the block (room and key checked by the caller).
int put_entry(CHANGE_BLOCK* b, const CHANGE_ENTRY* e, char action, const std::string& key) {
  // The index is recorded before the entry is copied and counted, so the first entry of a block
  // gets index 0. Inserting into the map may throw; that is turned into the error word, and all
  // lists, this block included, are released.
  try {
    (*b->keys)[key] = b->count;
  } catch (const std::bad_alloc&) {
    return fail_and_release(5, 61, -1);
  }
  CHANGE_ENTRY& dst = entries(b)[b->count];
  std::memcpy(&dst, e, sizeof dst);
  // The copied entry brings its own action, which the requested one replaces.
  dst.action = action;
  b->count++;
  b->used += sizeof(CHANGE_ENTRY);
  return 0;
}

std::string key_of(const CHANGE_ENTRY* e) {
  char k[CHG_KEY_SIZE];
  chg_entry_key(e, k);
  return k;
}

}  // namespace

uint32_t chg_error() { return g_error; }

// Packs class, number and code into 8, 8 and 16 bits: (5, 61, -1) becomes 0x053DFFFF. Three times
// -1 leaves the present word untouched.
void chg_set_error(int cls, int number, int code) {
  if (cls == -1 && number == -1 && code == -1) return;
  g_error = (static_cast<uint32_t>(cls) & 0xFF) << 24 | (static_cast<uint32_t>(number) & 0xFF) << 16 |
            (static_cast<uint32_t>(code) & 0xFFFF);
}

// Takes `count` texts, alternately name and value, and writes one line per pair: "A", "1" gives
// "A==\r1\n". On failure the output is the empty text, never a partial one.
int chg_format_pairs(int count, char* out, size_t size, ...) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  // An odd count would make the loop read an argument that was not passed.
  if (count < 0 || count % 2) return -1;
  va_list ap;
  va_start(ap, size);
  size_t len = 0;
  bool ok = true;
  for (int i = 0; ok && i < count; i += 2) {
    const char* name = va_arg(ap, const char*);
    const char* value = va_arg(ap, const char*);
    if (!name) name = "";
    if (!value) value = "";
    // Names and values are split at '=' and CR, lines at LF: such a text would shift the fields.
    ok = !has_any(name, "=\r\n") && !has_any(value, "=\r\n") && append(out, size, len, name) &&
         append(out, size, len, "==\r") && append(out, size, len, value) && append(out, size, len, "\n");
  }
  va_end(ap);
  if (!ok) out[0] = '\0';
  return ok ? 0 : -1;
}

int chg_make_tag_record(TAG_RECORD* out, const char* name, const char* domain, const char* dimension,
                        const char* type, const char* description) {
  if (!out || !name) return -1;
  // All lengths are checked before the record is touched, so a refused call leaves its old content
  // in place.
  if (!fits(name, sizeof out->name) || !fits(domain, sizeof out->domain) ||
      !fits(dimension, sizeof out->dimension) || !fits(type, sizeof out->type) ||
      !fits(description, sizeof out->description))
    return -1;
  std::memset(out, 0, sizeof *out);
  std::strcpy(out->name, name);
  std::strcpy(out->domain, domain ? domain : "");
  std::strcpy(out->dimension, dimension ? dimension : "");
  std::strcpy(out->type, type ? type : "");
  std::strcpy(out->description, description ? description : "");
  return 0;
}

// Writes one line per value, except that an argument equal to the tag's name expands to a group of
// five lines. With a tag named "M1", the values "M1", "x" give six lines: the marked name, domain,
// dimension, type, description, then "x".
int chg_format_values(int count, char* out, size_t size, const TAG_RECORD* tag, ...) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  if (count < 0) return -1;
  // An LF in a tag field would add a line to the group and shift every field read after it.
  if (tag && (has_any(tag->name, "\n=\r") || has_any(tag->domain, "\n") || has_any(tag->dimension, "\n") ||
              has_any(tag->type, "\n") || has_any(tag->description, "\n")))
    return -1;
  va_list ap;
  va_start(ap, tag);
  size_t len = 0;
  bool ok = true;
  for (int i = 0; ok && i < count; i++) {
    const char* text = va_arg(ap, const char*);
    if (!text) text = "";
    if (tag && std::strcmp(text, tag->name) == 0) {
      // The order of these lines is a contract with tag_groups in chg_apply.cpp, which picks the
      // parts by position and then skips five lines.
      ok = append(out, size, len, "TAG==\r") && append(out, size, len, tag->name) && append(out, size, len, "\n") &&
           append(out, size, len, tag->domain) && append(out, size, len, "\n") &&
           append(out, size, len, tag->dimension) && append(out, size, len, "\n") &&
           append(out, size, len, tag->type) && append(out, size, len, "\n") &&
           append(out, size, len, tag->description) && append(out, size, len, "\n");
    } else {
      // A value line ends at LF, and "TAG==\r" starts a tag group: neither may be inside a value.
      ok = !has_any(text, "\n") && !std::strstr(text, "TAG==\r") && append(out, size, len, text) &&
           append(out, size, len, "\n");
    }
  }
  va_end(ap);
  if (!ok) out[0] = '\0';
  return ok ? 0 : -1;
}

// Without a block type the result is 0 and *out stays null, so callers must look at both. The
// entry belongs to the caller, who frees it with chg_entry_free; lists store copies.
int chg_make_entry(CHANGE_ENTRY** out, const char* block_type, const char* access_path, const char* primary,
                   const char* secondary) {
  if (!out) return -1;
  *out = nullptr;
  if (!block_type) return 0;
  if (!fits(block_type, sizeof(CHANGE_ENTRY::block_type)) || !fits(access_path, sizeof(CHANGE_ENTRY::access_path)) ||
      !fits(primary, sizeof(CHANGE_ENTRY::primary_part)) || !fits(secondary, sizeof(CHANGE_ENTRY::secondary_part)))
    return -1;
  CHANGE_ENTRY* e = alloc_fails() ? nullptr : static_cast<CHANGE_ENTRY*>(std::calloc(1, sizeof(CHANGE_ENTRY)));
  if (!e) return fail_and_release(5, 61, 0);
  std::strcpy(e->block_type, block_type);
  std::strcpy(e->access_path, access_path ? access_path : "");
  std::strcpy(e->primary_part, primary ? primary : "");
  std::strcpy(e->secondary_part, secondary ? secondary : "");
  // Blank means nothing to do: chg_apply_entry returns at once for it.
  e->action = ' ';
  *out = e;
  return 0;
}

void chg_entry_free(CHANGE_ENTRY* entry) { std::free(entry); }

int chg_list_create(CHANGE_BLOCK** out, const CHANGE_ENTRY* first) {
  if (!out) return -1;
  *out = new_block(nullptr);
  if (!*out) return static_cast<int>(g_error);
  if (first) return chg_list_add(*out, first, first->action);
  return 0;
}

// Appends to the last block, opening another when the entry would reach the block size. A null
// list or entry is ignored with result 0; any other result is the error word, and by then all
// registered lists are gone.
int chg_list_add(CHANGE_BLOCK* list, const CHANGE_ENTRY* entry, char action) {
  if (!list || !entry) return 0;
  CHANGE_BLOCK* last = list;
  while (last->next) last = last->next;
  std::string key = key_of(entry);
  if (last->used + sizeof(CHANGE_ENTRY) >= CHG_BLOCK_SIZE) {
    CHANGE_BLOCK* b = new_block(last);
    if (!b) return static_cast<int>(g_error);
    return put_entry(b, entry, action, key);
  }
  if (last->keys->count(key)) return 0;  // the row is in the list already
  return put_entry(last, entry, action, key);
}

int chg_list_free(CHANGE_BLOCK* list) {
  while (list) {
    CHANGE_BLOCK* next = list->next;
    // Both addresses leave the registry before their memory is released, otherwise a later
    // chg_release_all would free them a second time.
    unregister(list->keys);
    delete list->keys;
    unregister(list);
    std::free(list);
    list = next;
  }
  return 0;
}

// Compares the pointer with the registered blocks without dereferencing it, so it can be asked
// about a list that a failure has already released.
int chg_list_live(const CHANGE_BLOCK* list) {
  if (!list || !g_registry) return 0;
  for (const auto& p : *g_registry)
    if (p.first == CHG_KIND_MEMORY && p.second == list) return 1;
  return 0;
}

// The index counts within the block returned, not over the whole list. When the key is missing,
// *block and *index keep their values.
int chg_find(const char* key, CHANGE_BLOCK* list, CHANGE_BLOCK** block, int* index) {
  if (!key) return 0;
  for (CHANGE_BLOCK* b = list; b; b = b->next) {
    auto it = b->keys->find(key);
    if (it == b->keys->end()) continue;
    if (block) *block = b;
    if (index) *index = it->second;
    return 1;
  }
  return 0;
}

// Rows are matched by key and compared by secondary part. With before {1:a, 2:b} and after {2:c,
// 3:d} the result holds 2 as 'U', 3 as 'A' and 1 as 'D'; a row equal in both yields nothing. The
// inputs are only read, and the caller frees the result with chg_list_free.
int chg_diff(CHANGE_BLOCK* before, CHANGE_BLOCK* after, CHANGE_BLOCK** result) {
  if (!result) return -1;
  *result = nullptr;
  // Without a before list every row would count as new and the table be inserted again.
  if (!after || !before || !chg_list_live(after) || !chg_list_live(before)) return -1;
  CHANGE_BLOCK* out = nullptr;
  if (chg_list_create(&out, nullptr) != 0) return -1;
  char key[CHG_KEY_SIZE];
  for (CHANGE_BLOCK* b = after; b; b = b->next) {
    for (int i = 0; i < b->count; i++) {
      CHANGE_ENTRY* e = &entries(b)[i];
      chg_entry_key(e, key);
      CHANGE_BLOCK* fb = nullptr;
      int fi = 0;
      int r = 0;
      if (chg_find(key, before, &fb, &fi)) {
        if (std::strcmp(entries(fb)[fi].secondary_part, e->secondary_part) != 0) r = chg_list_add(out, e, 'U');
      } else {
        r = chg_list_add(out, e, 'A');
      }
      if (r != 0) return -1;  // the failure has released every list
    }
  }
  for (CHANGE_BLOCK* b = before; b; b = b->next) {
    for (int i = 0; i < b->count; i++) {
      CHANGE_ENTRY* e = &entries(b)[i];
      chg_entry_key(e, key);
      // A deletion carries the before entry, whose secondary part names the tags chg_delete_row
      // has to look at.
      if (!chg_find(key, after, nullptr, nullptr) && chg_list_add(out, e, 'D') != 0) return -1;
    }
  }
  *result = out;
  return 0;
}

CHANGE_BLOCK* chg_block_next(const CHANGE_BLOCK* block) { return block ? block->next : nullptr; }
int chg_block_count(const CHANGE_BLOCK* block) { return block ? block->count : 0; }
uint32_t chg_block_used(const CHANGE_BLOCK* block) { return block ? block->used : 0; }
// Points into the block itself: chg_apply blanks the action through it. It is valid until the list
// is released.
CHANGE_ENTRY* chg_block_entry(CHANGE_BLOCK* block, int index) {
  return block && index >= 0 && index < block->count ? &entries(block)[index] : nullptr;
}
int chg_list_count(const CHANGE_BLOCK* list) {
  int n = 0;
  for (; list; list = list->next) n += list->count;
  return n;
}

// The key is block type, access path and primary part joined by LF. Secondary part and action stay
// out, so a row with changed values still finds its counterpart. `out` must hold CHG_KEY_SIZE
// bytes, since the last one is written whatever the key's length.
void chg_entry_key(const CHANGE_ENTRY* e, char* out) {
  if (!out) return;
  out[0] = '\0';
  if (!e) return;
  // Each part is terminated within its field, so the key always fits CHG_KEY_SIZE.
  std::string k;
  k.append(e->block_type, strnlen(e->block_type, sizeof e->block_type));
  k += '\n';
  k.append(e->access_path, strnlen(e->access_path, sizeof e->access_path));
  k += '\n';
  k.append(e->primary_part, strnlen(e->primary_part, sizeof e->primary_part));
  std::memcpy(out, k.c_str(), std::min(k.size() + 1, static_cast<size_t>(CHG_KEY_SIZE)));
  out[CHG_KEY_SIZE - 1] = '\0';
}

namespace {
// The start of each item of text (at most `limit` of them).
std::vector<std::pair<const char*, size_t>> items(const char* text, const char* sep) {
  std::vector<std::pair<const char*, size_t>> out;
  size_t seplen = std::strlen(sep);
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end) {
    const char* hit = std::strpbrk(p, sep);
    if (!hit) {
      out.emplace_back(p, static_cast<size_t>(end - p));
      break;
    }
    out.emplace_back(p, static_cast<size_t>(hit - p));
    // A separator at the end adds no empty item, and a cut-off one cannot move p past the end.
    // "A==\r" therefore has one item, and asking chg_token for the second, an empty value, gives
    // null.
    if (static_cast<size_t>(end - hit) <= seplen) break;
    p = hit + seplen;
  }
  return out;
}
}  // namespace

// A text without a separator counts as 0 items, not 1; chg_token keeps the same rule and returns
// null for it.
int chg_count_tokens(const char* text, const char* sep) {
  if (!text || !sep || !sep[0] || !std::strpbrk(text, sep)) return 0;
  return static_cast<int>(items(text, sep).size());
}

// `k` starts at 1. The copy comes from malloc and the caller frees it.
char* chg_token(const char* text, const char* sep, int k) {
  if (!text || !sep || !sep[0] || k <= 0 || !std::strpbrk(text, sep)) return nullptr;
  auto it = items(text, sep);
  if (static_cast<size_t>(k) > it.size()) return nullptr;
  const auto& [p, n] = it[static_cast<size_t>(k - 1)];
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, p, n);
  copy[n] = '\0';
  return copy;
}

// Returns 0 or the error word; on failure the address is not recorded and remains the caller's to
// release.
int chg_register(void* address, int kind) {
  try {
    if (!g_registry) g_registry = new std::vector<std::pair<uint16_t, void*>>;
  } catch (const std::bad_alloc&) {
    chg_set_error(200, 61, 0);
    return static_cast<int>(g_error);
  }
  try {
    if (g_registry->size() >= 0xFFFF) throw std::bad_alloc();  // the count is 16-bit
    g_registry->emplace_back(static_cast<uint16_t>(kind), address);
  } catch (const std::bad_alloc&) {
    chg_set_error(200, 66, -1);
    return static_cast<int>(g_error);
  }
  // Sorted by kind, then address, which fixes the order in which chg_release_all works. The casts
  // give unrelated pointers a usable order.
  std::sort(g_registry->begin(), g_registry->end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return reinterpret_cast<uintptr_t>(a.second) < reinterpret_cast<uintptr_t>(b.second);
  });
  return 0;
}

int chg_release_all() {
  if (!g_registry) return 0;
  auto* reg = g_registry;
  // The global is cleared first, so the registry counts as empty from here on and the next
  // chg_register starts a new one.
  g_registry = nullptr;
  for (const auto& [kind, address] : *reg) {
    if (kind == CHG_KIND_MEMORY) std::free(address);
    else if (kind == CHG_KIND_OBJECT) delete static_cast<KeyMap*>(address);
    else if (kind == CHG_KIND_LIBRARY) {
      // Without this chg_library would go on returning a released module; with null, chg_message
      // loads it again.
      if (address == g_library) g_library = nullptr;
      kvui_res_free(static_cast<KVUI_RES*>(address));
    }
  }
  delete reg;
  return 0;
}

KVUI_RES* chg_library() { return g_library; }
// Only stores the pointer; registering the module for release is a separate step, done in
// chg_message.
void chg_set_library(KVUI_RES* res) { g_library = res; }

// 1 fails the next checked allocation; 0 or less switches the countdown off.
void chg_fail_alloc_at(int n) { g_fail_alloc = n > 0 ? n : 0; }
