// The ordered tree against std::multiset and std::set under random inserts and removals, with
// its structure (parent links, order, count) checked throughout and its depth checked at every
// rebuild size; and the small cases of insertion, removal, walk and destruction.
#include "kvtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "kvdtp_fault.h"

namespace tree_test {

namespace {

int cmp_int(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

struct Shape {
  int nodes = 0;
  int depth = 0;
  std::vector<int> items;  // in order
  std::vector<std::string> faults;
};

// Walks the tree without recursion and checks every link and the order of the items.
Shape inspect(const TREE_HEAD* h) {
  Shape s;
  if (h->root && h->root->parent) s.faults.push_back("root has a parent");
  struct Frame {
    const TREE_NODE* n;
    int depth;
    bool left_done;
  };
  std::vector<Frame> st;
  if (h->root) st.push_back({h->root, 1, false});
  while (!st.empty()) {
    Frame& f = st.back();
    const TREE_NODE* n = f.n;
    if (!f.left_done) {
      f.left_done = true;
      s.depth = std::max(s.depth, f.depth);
      s.nodes++;
      if (n->smaller) {
        if (n->smaller->parent != n) s.faults.push_back("bad parent of a smaller child");
        if (cmp_int(n->smaller->item, n->item) > 0) s.faults.push_back("smaller child orders after its parent");
        st.push_back({n->smaller, f.depth + 1, false});
      }
      continue;
    }
    s.items.push_back(*static_cast<int*>(n->item));
    int d = f.depth;
    st.pop_back();
    if (n->greater) {
      if (n->greater->parent != n) s.faults.push_back("bad parent of a greater child");
      if (cmp_int(n->greater->item, n->item) < 0) s.faults.push_back("greater child orders before its parent");
      st.push_back({n->greater, d + 1, false});
    }
  }
  if (s.nodes != h->count) s.faults.push_back("count differs from the nodes");
  if (!std::is_sorted(s.items.begin(), s.items.end())) s.faults.push_back("items out of order");
  return s;
}

int balanced_depth(int count) {
  int d = 0;
  while ((1L << d) - 1 < count) d++;
  return d;
}

// Random inserts and removals; every item is its own int so that pointers tell duplicates apart.
void run_against_model(bool unique, unsigned seed) {
  SCOPED_TRACE(testing::Message() << (unique ? "set" : "multiset") << " seed " << seed);
  std::mt19937 rng(seed);
  TREE_HEAD* h = tree_create(cmp_int);
  ASSERT_NE(h, nullptr);
  std::multiset<int> model;
  std::vector<int*> owned;
  const int thresholds[] = {255, 4095, 16383, 32767, 65535};
  size_t next_threshold = 0;
  int key_range = unique ? 200000 : 3000;
  long step = 0;
  auto check = [&](const char* when) {
    Shape s = inspect(h);
    ASSERT_TRUE(s.faults.empty()) << when << ": " << s.faults[0];
    ASSERT_EQ(std::vector<int>(model.begin(), model.end()), s.items) << when;
  };
  // Grow through every rebuild size, shrinking now and then, then shrink to nothing.
  while (next_threshold < std::size(thresholds)) {
    step++;
    bool grow = rng() % 10 < 7;
    int key = int(rng() % uint32_t(key_range));
    if (grow || model.empty()) {
      int* item = new int(key);
      owned.push_back(item);
      int before = h->count;
      ASSERT_EQ(tree_insert(h, item, (unique ? TREE_UNIQUE : 0) | TREE_REBUILD), 0);
      bool dup = model.count(key) > 0;
      if (unique && dup) {
        ASSERT_EQ(h->count, before) << "a duplicate was stored";
      } else {
        model.insert(key);
        ASSERT_EQ(h->count, before + 1);
        ASSERT_EQ(*static_cast<int*>(tree_find(h, &key)), key);
      }
      if (h->count == thresholds[next_threshold] && !(unique && dup)) {
        check("at a rebuild size");
        Shape s = inspect(h);
        EXPECT_EQ(s.depth, balanced_depth(h->count)) << "after the rebuild at " << h->count;
        next_threshold++;
      }
    } else {
      bool present = model.count(key) > 0;
      void* got = tree_remove(h, &key);
      if (present) {
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(*static_cast<int*>(got), key);
        model.erase(model.find(key));
      } else {
        ASSERT_EQ(got, nullptr);
      }
      ASSERT_EQ(h->count, int(model.size()));
    }
    if (step % 4999 == 0) check("on the way");
  }
  check("at the largest size");
  while (!model.empty()) {
    auto it = model.lower_bound(int(rng() % uint32_t(key_range)));
    int key = it == model.end() ? *model.begin() : *it;
    void* got = tree_remove(h, &key);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(*static_cast<int*>(got), key);
    model.erase(model.find(key));
    if (model.size() % 3001 == 0) check("shrinking");
  }
  check("empty");
  EXPECT_EQ(h->root, nullptr);
  tree_destroy(h, nullptr);
  for (int* p : owned) delete p;
}

TEST(Tree, AgainstMultiset) {
  for (unsigned seed : {1u, 2u}) run_against_model(false, seed);
}

TEST(Tree, AgainstSetWithDuplicatesRefused) {
  for (unsigned seed : {3u, 4u}) run_against_model(true, seed);
}

TEST(Tree, RebuildSizes) {
  // Ascending inserts make a list until a rebuild size is reached; without the rebuild flag the
  // tree stays a list.
  struct Case {
    int count;
    int flags;
    int depth;
  } cases[] = {
      {254, TREE_REBUILD, 254}, {255, TREE_REBUILD, 8},  {256, TREE_REBUILD, 9},
      {300, TREE_REBUILD, 53},  {255, 0, 255},           {4095, TREE_REBUILD, 12},
      {4095, TREE_UNIQUE | TREE_REBUILD, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " items, flags " << c.flags);
    std::vector<int> items(size_t(c.count));
    TREE_HEAD* h = tree_create(cmp_int);
    for (int i = 0; i < c.count; i++) {
      items[size_t(i)] = i;
      ASSERT_EQ(tree_insert(h, &items[size_t(i)], c.flags), 0);
    }
    Shape s = inspect(h);
    EXPECT_TRUE(s.faults.empty());
    EXPECT_EQ(s.depth, c.depth);
    tree_destroy(h, nullptr);
  }
  // Equal items are balanced by the rebuild as well.
  std::vector<int> same(255, 7);
  TREE_HEAD* h = tree_create(cmp_int);
  for (int& x : same) ASSERT_EQ(tree_insert(h, &x, TREE_REBUILD), 0);
  Shape s = inspect(h);
  EXPECT_TRUE(s.faults.empty());
  EXPECT_EQ(s.depth, 8);
  for (int i = 0; i < 255; i++) ASSERT_NE(tree_remove(h, &same[0]), nullptr);
  EXPECT_EQ(h->count, 0);
  tree_destroy(h, nullptr);
}

TEST(Tree, SmallCases) {
  int a = 5, b = 1, c = 3, d = 3;
  TREE_HEAD* h = tree_create(cmp_int);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tree_insert(h, &a, 1), 0);
  EXPECT_EQ(tree_insert(h, &b, 1), 0);
  EXPECT_EQ(tree_insert(h, &c, 1), 0);
  EXPECT_EQ(tree_insert(h, &d, 1), 0);  // equal to c: refused, count unchanged
  EXPECT_EQ(h->count, 3);
  std::vector<int> seen;
  tree_walk(h, [](void* item, void* user) { static_cast<std::vector<int>*>(user)->push_back(*static_cast<int*>(item)); },
            &seen);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(tree_find(h, &d), &c);
  int missing = 4;
  EXPECT_EQ(tree_find(h, &missing), nullptr);
  EXPECT_EQ(tree_remove(h, &missing), nullptr);
  // Root of a three-node tree with both subtrees.
  EXPECT_EQ(tree_remove(h, &a), &a);
  EXPECT_EQ(tree_find(h, &b), &b);
  EXPECT_EQ(tree_find(h, &c), &c);
  EXPECT_TRUE(inspect(h).faults.empty());
  int destroyed = 0;
  static int* counter;
  counter = &destroyed;
  tree_destroy(h, [](void*) { (*counter)++; });
  EXPECT_EQ(destroyed, 2);

  EXPECT_EQ(tree_insert(nullptr, &a, 0), -1);
  EXPECT_EQ(tree_find(nullptr, &a), nullptr);
  EXPECT_EQ(tree_remove(nullptr, &a), nullptr);
  EXPECT_EQ(tree_create(nullptr), nullptr);
  tree_walk(nullptr, nullptr, nullptr);
  tree_destroy(nullptr, nullptr);
}

TEST(Tree, RemovalKeepsEveryShape) {
  // Remove each item in turn from every shape of a seven-node tree built by different orders.
  const std::vector<std::vector<int>> orders = {
      {4, 2, 6, 1, 3, 5, 7}, {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}, {4, 1, 7, 2, 6, 3, 5}, {2, 1, 6, 4, 7, 3, 5}};
  for (const auto& order : orders)
    for (int victim = 1; victim <= 7; victim++) {
      SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << " victim " << victim);
      std::vector<int> items(order);
      TREE_HEAD* h = tree_create(cmp_int);
      for (int& x : items) tree_insert(h, &x, TREE_UNIQUE);
      ASSERT_NE(tree_remove(h, &victim), nullptr);
      Shape s = inspect(h);
      EXPECT_TRUE(s.faults.empty()) << s.faults[0];
      std::vector<int> want;
      for (int i = 1; i <= 7; i++)
        if (i != victim) want.push_back(i);
      EXPECT_EQ(s.items, want);
      tree_destroy(h, nullptr);
    }
}

TEST(Tree, DeepTreesNeedNoRecursion) {
  // A list of 20000 nodes (no rebuild): walk and destruction must not run off the stack.
  const int n = 20000;
  std::vector<int> items(n);
  TREE_HEAD* h = tree_create(cmp_int);
  for (int i = 0; i < n; i++) {
    items[size_t(i)] = n - i;  // descending: every node hangs on the smaller side
    ASSERT_EQ(tree_insert(h, &items[size_t(i)], 0), 0);
  }
  long sum = 0;
  tree_walk(h, [](void* item, void* user) { *static_cast<long*>(user) += *static_cast<int*>(item); }, &sum);
  EXPECT_EQ(sum, long(n) * (n + 1) / 2);
  tree_destroy(h, nullptr);
}

TEST(Tree, Allocation) {
  struct Case {
    size_t count, size;
    bool ok;
  } cases[] = {
      {1, 0x10000000, true}, {2, 0x8000000, true}, {1, 0x10000001, false}, {0x10000001, 1, false},
      {SIZE_MAX / 2, 4, false}, {0, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    void* p = tree_alloc(c.count, c.size);
    EXPECT_EQ(p != nullptr, c.ok);
    if (p && c.count * c.size >= 16) {
      const unsigned char* b = static_cast<unsigned char*>(p);
      EXPECT_EQ(b[0] | b[c.count * c.size - 1], 0);  // zero-filled
    }
    std::free(p);
  }
  // Out of memory on insertion: -2 and nothing changed. A failed rebuild leaves the tree usable.
  int x = 1;
  TREE_HEAD* h = tree_create(cmp_int);
  tree_alloc_fail_at = 1;
  EXPECT_EQ(tree_insert(h, &x, 0), -2);
  EXPECT_EQ(h->count, 0);
  EXPECT_EQ(h->root, nullptr);
  std::vector<int> items(255);
  for (int i = 0; i < 254; i++) {
    items[size_t(i)] = i;
    tree_insert(h, &items[size_t(i)], TREE_REBUILD);
  }
  items[254] = 254;
  tree_alloc_fail_at = 2;  // the node is allocated, the rebuild's array is not
  EXPECT_EQ(tree_insert(h, &items[254], TREE_REBUILD), 0);
  Shape s = inspect(h);
  EXPECT_TRUE(s.faults.empty());
  EXPECT_EQ(s.nodes, 255);
  EXPECT_EQ(s.depth, 255);
  tree_destroy(h, nullptr);
}

}  // namespace

}  // namespace tree_test
