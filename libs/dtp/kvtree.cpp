// Ordered tree: insertion, lookup and removal on a plain search tree with parent links, the
// balanced rebuild at the threshold counts, and destruction without recursion (between rebuilds
// the tree can be as deep as it is large, so no walk here recurses over its depth).
#include "kvtree.h"

#include <cstdlib>

#include "kvdtp_fault.h"

int tree_alloc_fail_at = 0;

namespace {

constexpr size_t kMaxAlloc = 0x10000000;  // 256 MiB

TREE_NODE* leftmost(TREE_NODE* n) {
  while (n->smaller) n = n->smaller;
  return n;
}

TREE_NODE* successor(TREE_NODE* n) {
  if (n->greater) return leftmost(n->greater);
  TREE_NODE* p = n->parent;
  while (p && n == p->greater) {
    n = p;
    p = p->parent;
  }
  return p;
}

TREE_NODE* find_node(TREE_HEAD* head, const void* key) {
  TREE_NODE* n = head->root;
  while (n) {
    int c = head->compare(key, n->item);
    if (c == 0) return n;
    n = c < 0 ? n->smaller : n->greater;
  }
  return nullptr;
}

// Puts `with` (or nothing) where `n` hangs below its parent.
void replace_child(TREE_HEAD* head, TREE_NODE* n, TREE_NODE* with) {
  TREE_NODE* p = n->parent;
  if (!p) head->root = with;
  else if (p->smaller == n) p->smaller = with;
  else p->greater = with;
  if (with) with->parent = p;
}

// The balanced shape: the nodes, in ascending order at 1-based positions, are hung as if they
// were inserted level by level of the complete tree over positions 1 .. P-1 (P the smallest power
// of two with P - 1 >= count): the median first, then the medians of the halves, and so on. The
// node at position p on the level of half-step h has its children at p - h/2 and p + h/2; where a
// position lies beyond the count, its smaller child takes its place. Hanging the nodes by
// position instead of comparing items gives the same tree and keeps it balanced even when items
// compare equal.
TREE_NODE* build(TREE_NODE** nodes, int64_t count, int64_t p, int64_t h, TREE_NODE* parent) {
  while (p > count) {
    if (h == 1) return nullptr;
    h /= 2;
    p -= h;
  }
  TREE_NODE* n = nodes[p - 1];
  n->parent = parent;
  n->smaller = h > 1 ? build(nodes, count, p - h / 2, h / 2, n) : nullptr;
  n->greater = h > 1 ? build(nodes, count, p + h / 2, h / 2, n) : nullptr;
  return n;
}

void rebuild(TREE_HEAD* head) {
  int64_t count = head->count;
  TREE_NODE** nodes = static_cast<TREE_NODE**>(tree_alloc(size_t(count), sizeof(TREE_NODE*)));
  if (!nodes) return;  // the tree stays as it is
  int64_t i = 0;
  for (TREE_NODE* n = head->root ? leftmost(head->root) : nullptr; n && i < count; n = successor(n)) nodes[i++] = n;
  int64_t top = 1;
  while (top - 1 < count) top *= 2;
  head->root = build(nodes, i, top / 2, top / 2, nullptr);
  std::free(nodes);
}

bool rebuild_size(int32_t count) {
  return count == 255 || count == 4095 || count == 16383 || count == 32767 || count == 65535;
}

}  // namespace

void* tree_alloc(size_t count, size_t size) {
  if (size && count > kMaxAlloc / size) return nullptr;
  if (tree_alloc_fail_at > 0 && --tree_alloc_fail_at == 0) return nullptr;
  return std::calloc(count ? count : 1, size ? size : 1);
}

TREE_HEAD* tree_create(TREE_CMP compare) {
  if (!compare) return nullptr;
  TREE_HEAD* h = static_cast<TREE_HEAD*>(tree_alloc(1, sizeof(TREE_HEAD)));
  if (h) h->compare = compare;
  return h;
}

int32_t tree_insert(TREE_HEAD* head, void* item, int flags) {
  if (!head) return -1;
  TREE_NODE* parent = nullptr;
  bool smaller = false;
  for (TREE_NODE* n = head->root; n;) {
    int c = head->compare(item, n->item);
    if (c == 0 && (flags & TREE_UNIQUE)) return 0;
    parent = n;
    smaller = c < 0;
    n = smaller ? n->smaller : n->greater;
  }
  TREE_NODE* node = static_cast<TREE_NODE*>(tree_alloc(1, sizeof(TREE_NODE)));
  if (!node) return -2;
  node->item = item;
  node->parent = parent;
  if (!parent) head->root = node;
  else if (smaller) parent->smaller = node;
  else parent->greater = node;
  head->count++;
  if ((flags & TREE_REBUILD) && rebuild_size(head->count)) rebuild(head);
  return 0;
}

void* tree_find(TREE_HEAD* head, const void* key) {
  if (!head) return nullptr;
  TREE_NODE* n = find_node(head, key);
  return n ? n->item : nullptr;
}

void* tree_remove(TREE_HEAD* head, const void* key) {
  if (!head) return nullptr;
  TREE_NODE* n = find_node(head, key);
  if (!n) return nullptr;
  void* item = n->item;
  head->count--;
  if (n->smaller && n->greater) {
    // The greatest node of the smaller subtree gives its item and is spliced out.
    TREE_NODE* m = n->smaller;
    while (m->greater) m = m->greater;
    n->item = m->item;
    replace_child(head, m, m->smaller);
    n = m;
  } else {
    replace_child(head, n, n->smaller ? n->smaller : n->greater);
  }
  std::free(n);
  return item;
}

void tree_walk(TREE_HEAD* head, void (*fn)(void* item, void* user), void* user) {
  if (!head || !fn) return;
  for (TREE_NODE* n = head->root ? leftmost(head->root) : nullptr; n; n = successor(n)) fn(n->item, user);
}

void tree_destroy(TREE_HEAD* head, void (*fn)(void* item)) {
  if (!head) return;
  TREE_NODE* n = head->root;
  while (n) {
    if (n->smaller) {
      n = n->smaller;
    } else if (n->greater) {
      n = n->greater;
    } else {
      TREE_NODE* p = n->parent;
      if (p) {
        if (p->smaller == n) p->smaller = nullptr;
        else p->greater = nullptr;
      }
      if (fn) fn(n->item);
      std::free(n);
      n = p;
    }
  }
  std::free(head);
}
