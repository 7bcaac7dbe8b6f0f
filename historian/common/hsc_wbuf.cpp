// Work-buffer pool: indexed text buffers that grow in blocks of 1024 bytes.
#include "hsc_wbuf.h"

#include <cstdlib>
#include <cstring>

namespace {

struct WBUF {
  char *text;          // owned, zero-filled at allocation
  uint32_t capacity;   // bytes, a multiple of 1024
  uint32_t length;     // bytes in use counting the terminator; 0 right after a reset
};

constexpr uint32_t kBlock = 1024;
// Largest size a buffer may be asked for: its block count times 1024 must fit the 32-bit capacity.
constexpr uint32_t kMaxSize = 0xFFFFFFFFu - 2 * kBlock;
constexpr int kMaxIndex = 0x7FFF - 5;   // the pool size is a 16-bit count

WBUF *g_pool = nullptr;
int16_t g_pool_size = 0;

void drop(WBUF &b)
{
  std::free(b.text);
  b.text = nullptr;
  b.capacity = 0;
  b.length = 0;
}

// Make sure record `index` exists: the pool grows to index + 5 records, old ones copied.
WBUF *slot(int index)
{
  if (index < 0 || index > kMaxIndex)
    return nullptr;
  if (index >= g_pool_size) {
    int size = index + 5;
    WBUF *grown = static_cast<WBUF *>(std::calloc(size, sizeof(WBUF)));
    if (!grown)
      return nullptr;
    if (g_pool)
      std::memcpy(grown, g_pool, sizeof(WBUF) * g_pool_size);
    std::free(g_pool);
    g_pool = grown;
    g_pool_size = static_cast<int16_t>(size);
  }
  return &g_pool[index];
}

WBUF *existing(int index)
{
  if (index < 0 || index >= g_pool_size)
    return nullptr;
  return &g_pool[index];
}

// Fresh text for a requested size s: (s + 1023) / 1024 + 1 zero blocks; the old text is not kept.
bool allocate(WBUF &b, uint32_t s)
{
  drop(b);
  if (s > kMaxSize)
    return false;
  uint32_t cap = ((s + kBlock - 1) / kBlock + 1) * kBlock;
  b.text = static_cast<char *>(std::calloc(cap, 1));
  if (!b.text)
    return false;
  b.capacity = cap;
  return true;
}

// Grow to a size s: (s + 1023) / 1024 blocks; the bytes in use are kept.
bool grow(WBUF &b, uint32_t s)
{
  if (s > kMaxSize) {
    drop(b);
    return false;
  }
  uint32_t cap = ((s + kBlock - 1) / kBlock) * kBlock;
  char *text = static_cast<char *>(std::calloc(cap, 1));
  if (!text) {
    drop(b);
    return false;
  }
  std::memcpy(text, b.text, b.length);
  uint32_t length = b.length;
  drop(b);
  b.text = text;
  b.capacity = cap;
  b.length = length;
  return true;
}

}  // namespace

char *wbuf_reset(int index, uint32_t size)
{
  WBUF *b = slot(index);
  if (!b)
    return nullptr;
  // A buffer without text gets one even for size 0, so that the caller always has an empty text.
  if (!b->text || b->capacity < size) {
    if (!allocate(*b, size))
      return nullptr;
  }
  b->text[0] = '\0';
  b->length = 0;
  return b->text;
}

char *wbuf_append(int index, const char *text)
{
  WBUF *b = slot(index);
  if (!b)
    return nullptr;
  if (!b->text && !allocate(*b, kBlock))
    return nullptr;
  if (!text) {
    b->text[0] = '\0';
    b->length = 1;
    return b->text;
  }
  uint32_t length = b->length ? b->length : 1;
  size_t add = std::strlen(text);
  if (add > kMaxSize - length) {
    drop(*b);
    return nullptr;
  }
  uint32_t next = length + static_cast<uint32_t>(add);
  if (b->capacity <= next) {
    b->length = length;
    if (!grow(*b, next + 1))
      return nullptr;
  }
  std::memcpy(b->text + length - 1, text, add + 1);
  b->length = next;
  return b->text;
}

char *wbuf_text(int index)
{
  WBUF *b = existing(index);
  return b ? b->text : nullptr;
}

void wbuf_fix_length(int index)
{
  WBUF *b = existing(index);
  if (!b || !b->text)
    return;
  // A caller that wrote the whole capacity without a terminator gets its text cut to fit.
  size_t n = strnlen(b->text, b->capacity);
  if (n == b->capacity)
    b->text[--n] = '\0';
  b->length = static_cast<uint32_t>(n + 1);
}

int16_t wbuf_free_all()
{
  int16_t size = g_pool_size;
  for (int i = 0; i < g_pool_size; ++i)
    drop(g_pool[i]);
  std::free(g_pool);
  g_pool = nullptr;
  g_pool_size = 0;
  return size;
}

uint32_t wbuf_capacity(int index)
{
  WBUF *b = existing(index);
  return b ? b->capacity : 0;
}

uint32_t wbuf_length(int index)
{
  WBUF *b = existing(index);
  return b ? b->length : 0;
}
