// Ordered tree: a binary search tree of caller-owned items, ordered by a caller-supplied compare
// function, with parent links. It grows as a plain search tree and is rebuilt into a balanced
// shape when, on an insertion that allows it, the item count reaches 255, 4095, 16383, 32767 or
// 65535. The trigger library keeps its watched tags in one, keyed by tag reference.
//
// Items that compare smaller than a node's item lie in its smaller subtree, the others (equal
// ones too) in its greater-or-equal subtree. A lookup finds some item equal to the key.
#pragma once

#include <cstddef>
#include <cstdint>

// (key item, stored item): negative when the key orders before the stored item, 0 when equal.
typedef int (*TREE_CMP)(const void* key, const void* stored);

struct TREE_NODE {
  void* item;          // owned by the caller
  TREE_NODE* parent;
  TREE_NODE* greater;  // items that compare greater or equal
  TREE_NODE* smaller;  // items that compare smaller
};

struct TREE_HEAD {
  TREE_CMP compare;
  TREE_NODE* root;
  int32_t count;
};

// Insertion flags.
enum {
  TREE_UNIQUE = 0x1,   // refuse an item equal to one already stored
  TREE_REBUILD = 0x2,  // allow the rebuild at the threshold counts
};

// A new empty tree, or null without memory or without a compare function.
TREE_HEAD* tree_create(TREE_CMP compare);

// 0 when the item was inserted or refused as a duplicate (TREE_UNIQUE), -2 out of memory, -1
// null head.
int32_t tree_insert(TREE_HEAD* head, void* item, int flags);

// The stored item equal to the key, or null.
void* tree_find(TREE_HEAD* head, const void* key);

// Takes one item equal to the key out of the tree and returns it; null when there is none.
void* tree_remove(TREE_HEAD* head, const void* key);

// Calls fn(item, user) for every item in ascending order. fn must not change the tree.
void tree_walk(TREE_HEAD* head, void (*fn)(void* item, void* user), void* user);

// Frees every node, calling fn on each item first when given, then the head.
void tree_destroy(TREE_HEAD* head, void (*fn)(void* item));

// A zero-filled block of count * size bytes (freed with free), or null when the total is above
// 0x10000000 bytes or memory runs out.
void* tree_alloc(size_t count, size_t size);
