// The value pool: blocks of 1280 KB from which the buffers of data areas are carved, so that the
// many small areas of prepared statements do not each make allocations of their own. Each block
// counts the pieces it has handed out; once all of them are back the block is empty again and is
// filled from its start. A piece larger than a block's room gets a block of its own, freed with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hsv_da.h"

namespace {

struct Block {
  Block* next;
  uint32_t room;     // bytes of room
  uint32_t used;     // bytes handed out from the start of the room
  uint32_t pieces;   // pieces not yet given back
  bool own;          // a block for one large piece
  alignas(8) uint8_t data[1];
};

// Every piece starts with a word naming its block, so that it can be given back.
struct Piece {
  Block* block;
  uint64_t fill;
};
static_assert(sizeof(Piece) == 16, "a piece head keeps the data 8-byte aligned");

Block* g_blocks = nullptr;

uint32_t align8(uint32_t n) { return (n + 7u) & ~7u; }

Block* new_block(uint32_t room, bool own)
{
  Block* b = static_cast<Block*>(std::calloc(1, offsetof(Block, data) + room));
  if (!b)
    return nullptr;
  b->room = room;
  b->own = own;
  // Blocks of their own go to the end so that the search for room meets the shared ones first.
  Block** p = &g_blocks;
  if (own)
    while (*p)
      p = &(*p)->next;
  b->next = *p;
  *p = b;
  return b;
}

}  // namespace

void* hsv_pool_get(uint32_t n)
{
  if (n == 0 || n > HSV_POOL_MAX)
    return nullptr;
  uint32_t need = align8(n) + uint32_t(sizeof(Piece));
  Block* b = nullptr;
  if (need > HSV_POOL_ROOM) {
    b = new_block(need, true);
  } else {
    for (Block* x = g_blocks; x && !b; x = x->next)
      if (!x->own && x->room - x->used >= need)
        b = x;
    if (!b)
      b = new_block(HSV_POOL_ROOM, false);
  }
  if (!b)
    return nullptr;
  uint8_t* at = b->data + b->used;
  b->used += need;
  b->pieces++;
  std::memset(at, 0, need);
  reinterpret_cast<Piece*>(at)->block = b;
  return at + sizeof(Piece);
}

void hsv_pool_put(void* piece)
{
  if (!piece)
    return;
  Piece* head = reinterpret_cast<Piece*>(static_cast<uint8_t*>(piece) - sizeof(Piece));
  Block* b = head->block;
  if (!b || b->pieces == 0)
    return;
  if (--b->pieces > 0)
    return;
  if (!b->own) {
    b->used = 0;
    return;
  }
  for (Block** p = &g_blocks; *p; p = &(*p)->next)
    if (*p == b) {
      *p = b->next;
      break;
    }
  std::free(b);
}

int hsv_pool_blocks()
{
  int n = 0;
  for (Block* b = g_blocks; b; b = b->next)
    n++;
  return n;
}

int hsv_pool_pieces()
{
  int n = 0;
  for (Block* b = g_blocks; b; b = b->next)
    n += int(b->pieces);
  return n;
}

void hsv_pool_free_all()
{
  while (g_blocks) {
    Block* b = g_blocks;
    g_blocks = b->next;
    std::free(b);
  }
}
