// The watch list: registration, the per-tag and global priority orders (against a reference
// model under random registrations, removals and priority changes), removal by key, the value
// buffer, release functions, and what every failure leaves behind. The tags' kinds come from a
// real kernel application.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dtp_testing.h"
#include "kvdtp.h"
#include "kvdtp_fault.h"

namespace watchlist_test {

namespace {

using namespace dtptest;

// Two functions with the same empty body but different addresses. RemovalByKeyAndReleaseFunctions
// picks records by function pointer, so one function would not be enough.
void nop(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}
void nop2(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}

// googletest builds a new fixture for each test, so each test has an application of its own.
// Contexts declared inside a test body are destroyed before app is.
class WatchList : public testing::Test {
 protected:
  KernelApp app;
  // A fatal failure in SetUp makes googletest skip the test body, so no test goes on with a
  // negative task number.
  void SetUp() override { ASSERT_GE(app.task, 0); }
};

// Follows gnext from the head. The limit of 100000 records ends the walk if broken links form a
// loop, so such a fault shows up as a wrong result instead of a hang.
std::vector<KVDTP_CB*> global_order(KVDTP_CTX* c) {
  std::vector<KVDTP_CB*> v;
  for (KVDTP_CB* r = c->first_cb; r && v.size() < 100000; r = r->gnext) v.push_back(r);
  return v;
}
// The same bounded walk along tnext. A record is on two lists at once, the one of its tag and the
// global one, and the tests compare both.
std::vector<KVDTP_CB*> tag_order(KVDTP_TAG* e) {
  std::vector<KVDTP_CB*> v;
  for (KVDTP_CB* r = e->first; r && v.size() < 100000; r = r->tnext) v.push_back(r);
  return v;
}
std::vector<int32_t> priorities(const std::vector<KVDTP_CB*>& v) {
  std::vector<int32_t> p;
  for (KVDTP_CB* r : v) p.push_back(r->priority);
  return p;
}

// Every link of the context agrees with every other: both lists both ways, the heads, the tag
// list, the tree and the counts.
std::vector<std::string> consistency(KVDTP_CTX* c) {
  // Faults are collected as text instead of asserted here, so the caller can add its own details,
  // such as the step number. An empty vector means that no fault was found.
  std::vector<std::string> f;
  std::vector<KVDTP_CB*> g = global_order(c);
  KVDTP_CB* prev = nullptr;
  for (KVDTP_CB* r : g) {
    if (r->gprev != prev) f.push_back("global list: bad back link");
    // Equal priorities pass this check. Their order among themselves depends on when they were
    // linked, which the links alone cannot show, so the tests compare it separately.
    if (prev && prev->priority > r->priority) f.push_back("global list out of priority order");
    if (!r->elem || r->elem->ctx != c) f.push_back("record not linked to an element of the context");
    prev = r;
  }
  if (c->last_cb != prev) f.push_back("global list: bad last record");
  // A head points to the last record with exactly that priority, or is null if there is none. For
  // a list with priorities 1, 3, 3 the loop expects heads[1] to be the first record, heads[2] null
  // and heads[3] the third. Negative priorities and those from KVDTP_NHEADS up have no head.
  for (int p = 0; p < KVDTP_NHEADS; p++) {
    KVDTP_CB* last = nullptr;
    for (KVDTP_CB* r : g)
      if (r->priority == p) last = r;
    if (c->heads[p] != last) f.push_back("head of priority " + std::to_string(p) + " is not its last record");
  }
  size_t records = 0;
  int32_t n = 0;
  KVDTP_TAG* eprev = nullptr;
  for (KVDTP_TAG* e = c->first_tag; e; e = e->next, n++) {
    if (e->prev != eprev) f.push_back("tag list: bad back link");
    if (e->ctx != c) f.push_back("element of another context");
    // An element exists only while it has at least one record, so an empty one means that a
    // removal left it behind.
    if (!e->first) f.push_back("element without callbacks");
    KVDTP_TAG* found = nullptr;
    // The lookup has to return this very element. Comparing pointers also catches a tree that
    // still holds another element with the same tag.
    if (kvdtp_find_tag(c, &e->tag, &found) != 0 || found != e) f.push_back("element not found in the tree");
    KVDTP_CB* tp = nullptr;
    for (KVDTP_CB* r : tag_order(e)) {
      if (r->tprev != tp) f.push_back("tag's list: bad back link");
      if (tp && tp->priority > r->priority) f.push_back("tag's list out of priority order");
      if (r->elem != e) f.push_back("record on the list of another element");
      tp = r;
      records++;
    }
    eprev = e;
  }
  if (c->last_tag != eprev) f.push_back("tag list: bad last element");
  // Each listed element was found in the tree above, so equal counts also rule out tree nodes for
  // elements that are no longer on the tag list.
  if (n != c->ntags || c->tree->count != c->ntags) f.push_back("tag counts differ");
  // Adding up the records of all tags and comparing the sum with the global list catches a record
  // that was linked into, or taken off, just one of the two.
  if (records != g.size()) f.push_back("the lists hold different records");
  return f;
}

TEST_F(WatchList, OrdersOfTheEdgeCases) {
  // Three callbacks of priorities 3, 1, 3 on one tag.
  {
    Ctx c;
    KVDTP_CB *a, *b, *d;
    ASSERT_EQ(kvdtp_insert(c, tag(T_ANA, 1), nop, 0, nullptr, 3, &a), 0);
    ASSERT_EQ(kvdtp_insert(c, tag(T_ANA, 1), nop, 0, nullptr, 1, &b), 0);
    ASSERT_EQ(kvdtp_insert(c, tag(T_ANA, 1), nop, 0, nullptr, 3, &d), 0);
    // The record with priority 1 goes ahead of both 3s, and d goes behind a because a newly linked
    // record follows its equals. With a single tag, both lists must read the same.
    EXPECT_EQ(tag_order(c->first_tag), (std::vector<KVDTP_CB*>{b, a, d}));
    EXPECT_EQ(global_order(c), (std::vector<KVDTP_CB*>{b, a, d}));
    // Three registrations of one tag share one element.
    EXPECT_EQ(c->ntags, 1);
  }
  // Priorities 5, 0, 5, 2 on different tags; raising the 0 to 5 puts it behind both 5s.
  {
    Ctx c;
    KVDTP_CB* r[4];
    const int32_t p[] = {5, 0, 5, 2};
    for (int i = 0; i < 4; i++) ASSERT_EQ(kvdtp_insert(c, tag(T_DIG, i), nop, 0, nullptr, p[i], &r[i]), 0);
    // Sorted by priority the list reads 0, 2, 5, 5, which are the records 1, 3, 0, 2. The two 5s
    // stay in the order of registration.
    EXPECT_EQ(global_order(c), (std::vector<KVDTP_CB*>{r[1], r[3], r[0], r[2]}));
    EXPECT_EQ(kvdtp_set_priority(r[1], 5), 0);
    EXPECT_EQ(global_order(c), (std::vector<KVDTP_CB*>{r[3], r[0], r[2], r[1]}));
    EXPECT_EQ(kvdtp_set_priority(r[1], 5), 0);  // the same priority: nothing moves
    EXPECT_EQ(global_order(c), (std::vector<KVDTP_CB*>{r[3], r[0], r[2], r[1]}));
    EXPECT_TRUE(consistency(c).empty());
  }
  // Priorities outside the heads, and 0 behind negative priorities.
  struct Case {
    // Priorities in the order of registration, and below them the order expected in the global
    // list. The table includes both ends of int32_t, where comparing priorities by subtraction
    // would overflow.
    std::vector<int32_t> in;
    std::vector<int32_t> out;
  } cases[] = {
      {{40, -1, 3, 40, -1, 29, 30}, {-1, -1, 3, 29, 30, 40, 40}},
      {{-1, -1, 0}, {-1, -1, 0, }},
      {{-5, 7, 0, -5, 0}, {-5, -5, 0, 0, 7}},
      {{2, 1, 0, 0, -2147483647 - 1, 2147483647}, {-2147483647 - 1, 0, 0, 1, 2, 2147483647}},
  };
  for (const Case& k : cases) {
    Ctx c;
    std::vector<KVDTP_CB*> recs;
    for (size_t i = 0; i < k.in.size(); i++) {
      KVDTP_CB* r;
      // Each record gets a tag of its own, so the global list is the only one with anything to
      // order.
      ASSERT_EQ(kvdtp_insert(c, tag(T_LNG, int(i)), nop, 0, nullptr, k.in[i], &r), 0);
      recs.push_back(r);
    }
    EXPECT_EQ(priorities(global_order(c)), k.out);
    // Equal priorities keep the order of linking.
    std::vector<KVDTP_CB*> g = global_order(c);
    for (size_t i = 1; i < g.size(); i++)
      if (g[i - 1]->priority == g[i]->priority) {
        // Positions in recs are the order of registration, so of two equal neighbours the one
        // found earlier in recs has to come first.
        EXPECT_LT(std::find(recs.begin(), recs.end(), g[i - 1]), std::find(recs.begin(), recs.end(), g[i]));
      }
    EXPECT_TRUE(consistency(c).empty());
  }
}

// The reference model: records with priority and the sequence of their last linking, kept in
// plain vectors; the lists must be those records ordered by (priority, sequence).
TEST_F(WatchList, OrdersAgainstAModel) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // std::mt19937 gives the same numbers for the same seed on every platform, so a failure can be
    // repeated from the seed in the trace.
    std::mt19937 rng(seed);
    Ctx c;
    struct Rec {
      KVDTP_CB* cb;
      uint32_t tag;
      int32_t prio;
      // A larger number means linked later. Numbers are never reused, so no two records tie on
      // priority and sequence together.
      long seq;
    };
    std::vector<Rec> model;
    std::vector<uint32_t> tag_list;  // model of the tag list
    long seq = 0;
    // 0 and 2 are listed twice and so come up twice as often, which gives more ties. The negative
    // values and 100 exercise the ends of the list.
    const int32_t prios[] = {-3, -1, 0, 0, 1, 2, 2, 5, 9, 28, 29, 30, 31, 100};
    auto pick_prio = [&] { return prios[rng() % std::size(prios)]; };
    for (int step = 0; step < 3000; step++) {
      // Of ten values, 0 to 3 register, 4 to 6 change a priority, 7 and 8 remove one record and 9
      // removes a whole tag. An empty model has to register, because the other branches take a
      // remainder by model.size().
      unsigned op = rng() % 10;
      if (op < 4 || model.empty()) {
        // With only twelve tags, many registrations land on a tag that is already watched, and
        // tags lose their last record and come back during a run.
        uint32_t t = tag(T_ANA, int(rng() % 12));
        int32_t p = pick_prio();
        KVDTP_CB* r;
        ASSERT_EQ(kvdtp_insert(c, t, nop, 0, nullptr, p, &r), 0);
        // This has to run before the new record enters the model, or the record would match itself
        // and a new tag would never be noted. New tags go to the end of the list.
        if (std::none_of(model.begin(), model.end(), [&](const Rec& m) { return m.tag == t; })) tag_list.push_back(t);
        // kvdtp_insert links with priority 0 first and then moves the record, unless it is 0.
        model.push_back({r, t, p, ++seq});
        if (p != 0) model.back().seq = ++seq;
      } else if (op < 7) {
        Rec& m = model[rng() % model.size()];
        int32_t p = pick_prio();
        ASSERT_EQ(kvdtp_set_priority(m.cb, p), 0);
        // Setting the priority a record already has must not move it, so it keeps its sequence. A
        // real change links it again, behind all records of the new priority.
        if (p != m.prio) {
          m.prio = p;
          m.seq = ++seq;
        }
      } else if (op < 9) {
        size_t i = rng() % model.size();
        ASSERT_EQ(kvdtp_remove_callback(c, model[i].cb), 0);
        // The tag is taken from the model, not from the record just removed, and copied before the
        // erase shifts the entries that follow into slot i.
        uint32_t t = model[i].tag;
        model.erase(model.begin() + long(i));
        if (std::none_of(model.begin(), model.end(), [&](const Rec& m) { return m.tag == t; }))
          tag_list.erase(std::find(tag_list.begin(), tag_list.end(), t));
      } else {
        // Every record of one tag at once.
        uint32_t t = model[rng() % model.size()].tag;
        // A null function and a value of 0 match anything, so the tag alone selects. It was taken
        // from a record in the model, so it is watched and the call has to return 0.
        ASSERT_EQ(kvdtp_remove_callbacks(c, &t, nullptr, 0), 0);
        std::erase_if(model, [&](const Rec& m) { return m.tag == t; });
        tag_list.erase(std::find(tag_list.begin(), tag_list.end(), t));
      }
      std::vector<Rec> want = model;
      // No two entries compare equal, so std::sort gives one definite order although it is not
      // stable.
      std::sort(want.begin(), want.end(),
                [](const Rec& a, const Rec& b) { return a.prio != b.prio ? a.prio < b.prio : a.seq < b.seq; });
      std::vector<KVDTP_CB*> wg;
      for (const Rec& m : want) wg.push_back(m.cb);
      ASSERT_EQ(global_order(c), wg) << "global order after step " << step;
      std::vector<uint32_t> got_tags;
      for (KVDTP_TAG* e = c->first_tag; e; e = e->next) {
        got_tags.push_back(e->tag);
        std::vector<KVDTP_CB*> wt;
        // want is already sorted, and picking out one tag keeps that order, so the tag's list
        // needs no sort of its own.
        for (const Rec& m : want)
          if (m.tag == e->tag) wt.push_back(m.cb);
        ASSERT_EQ(tag_order(e), wt) << "order of tag " << tag_text(e->tag) << " after step " << step;
      }
      ASSERT_EQ(got_tags, tag_list) << "tag list after step " << step;
      // The comparisons above walk forwards only. This adds the back links, the heads, the last
      // pointers and the tree.
      std::vector<std::string> f = consistency(c);
      ASSERT_TRUE(f.empty()) << f[0] << " after step " << step;
    }
  }
}

TEST_F(WatchList, ManyTagsThroughTheTree) {
  // Past the first two rebuild sizes of the tree, then removal of every second tag.
  Ctx c;
  // The tree rebuilds at 255 and 4095 nodes, as tree_test.cpp shows, so 4200 tags pass both sizes.
  // Removing the even ones leaves 2100.
  const int n = 4200;
  for (int i = 0; i < n; i++) ASSERT_EQ(kvdtp_insert(c, tag(T_BIG, i), nop, 0, nullptr, i % 40, nullptr), 0);
  EXPECT_EQ(c->ntags, n);
  for (int i = 0; i < n; i += 2) {
    uint32_t t = tag(T_BIG, i);
    ASSERT_EQ(kvdtp_remove_callbacks(c, &t, nullptr, 0), 0);
  }
  EXPECT_EQ(c->ntags, n / 2);
  for (int i = 0; i < n; i++) {
    uint32_t t = tag(T_BIG, i);
    KVDTP_TAG* e = nullptr;
    // Odd numbers are still watched and give 0. Even ones give -5, the result for a tag without an
    // element, and e stays null.
    ASSERT_EQ(kvdtp_find_tag(c, &t, &e), i % 2 ? 0 : -5) << i;
    if (i % 2) {
      EXPECT_EQ(e->tag, t);
      EXPECT_EQ(e->kind, KV_ANALOG);
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }
  EXPECT_TRUE(consistency(c).empty());
}

TEST_F(WatchList, TagsAndKinds) {
  struct Case {
    uint32_t tag;
    int result;
    int16_t kind;
  } cases[] = {
      {tag(T_DIG, 0), 0, KV_DIGITAL},       {tag(T_ANA, 63), 0, KV_ANALOG},  {tag(T_FLT, 2), 0, KV_FLOAT},
      {tag(T_MSG, 7), 0, KV_MESSAGE},       {tag(T_LNG, 1), 0, KV_LONG},     {tag(T_MBX, 0), 0, KV_MAILBOX},
      {0xFFFFFFFFu, -3, 0},                 {0x0001FFFFu, -3, 0},            {tag(99, 0), -3, 0},
      {tag(T_ANA, kElems), -3, 0},          {tag(0, 0), -3, 0},
  };
  Ctx c;
  for (const Case& k : cases) {
    SCOPED_TRACE(tag_text(k.tag));
    // The pointer starts as a value that is not null and is never followed. Finding null
    // afterwards proves that the refused call cleared it.
    KVDTP_CB* r = reinterpret_cast<KVDTP_CB*>(1);
    EXPECT_EQ(kvdtp_add_callback(c, &k.tag, nop, &r), k.result);
    if (k.result == 0) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->elem->kind, k.kind);
      EXPECT_EQ(r->elem->tag, k.tag);
      EXPECT_EQ(r->priority, 0);
      EXPECT_EQ(r->nwords, 0);
    } else {
      EXPECT_EQ(r, nullptr);
    }
  }
  EXPECT_EQ(c->ntags, 6);  // the refused tags created nothing
  EXPECT_TRUE(consistency(c).empty());

  // The last callback of a tag takes the element with it; a new registration makes a new one.
  uint32_t t = tag(T_FLT, 2);
  KVDTP_TAG* e = nullptr;
  ASSERT_EQ(kvdtp_find_tag(c, &t, &e), 0);
  // The loop registered each valid tag once, so the first record of this tag is also its last.
  KVDTP_CB* only = e->first;
  EXPECT_EQ(kvdtp_remove_callback(c, only), 0);
  EXPECT_EQ(kvdtp_find_tag(c, &t, &e), -5);
  EXPECT_EQ(c->ntags, 5);
  EXPECT_EQ(c->list_changed, 1);
  KVDTP_CB* again;
  EXPECT_EQ(kvdtp_add_callback(c, t, nop, &again), 0);
  EXPECT_EQ(again->elem->kind, KV_FLOAT);
  EXPECT_EQ(c->last_tag, again->elem);  // at the end of the tag list now
  EXPECT_TRUE(consistency(c).empty());
}

TEST_F(WatchList, TheTreeOrder) {
  struct Case {
    // The expected signs match a comparison byte by byte from the lowest byte, not one of the
    // numbers. 0x00000100 comes before 0x00000001 because its lowest byte is 0 against 1, and
    // 0xFFFF0000 comes before 0x00000001 for the same reason.
    uint32_t a, b;
    int sign;
  } cases[] = {
      {0x00000001, 0x00000001, 0}, {0x00000001, 0x00000002, -1}, {0x00000100, 0x00000001, -1},
      {0x00010001, 0x00000002, -1}, {0xFFFF0000, 0x00000001, -1}, {0x00000002, 0x00010001, 1},
  };
  for (const Case& k : cases) {
    int r = kvdtp_compare_tags(&k.a, &k.b);
    // Only the sign of the result matters to a tree, so it is reduced to -1, 0 or 1 before
    // comparing.
    EXPECT_EQ(r < 0 ? -1 : r > 0 ? 1 : 0, k.sign) << std::hex << k.a << " " << k.b;
  }
}

TEST_F(WatchList, BadArguments) {
  // The second context is valid but does not own r, which is what the row with a removal from
  // another context needs.
  Ctx c, other;
  KVDTP_CB* r;
  uint32_t t = tag(T_ANA, 0);
  ASSERT_EQ(kvdtp_add_callback(c, &t, nop, &r), 0);
  KVDTP_TAG* e;
  KVDTP_WORD w[1] = {7};
  struct Case {
    const char* what;
    // The calls run while the table is being built, from top to bottom, and the loop below only
    // compares stored results. A row that changed c would therefore affect the rows after it. -2
    // stands for a bad argument; the single -5 is a valid call for a tag nobody watches.
    int got, want;
  } cases[] = {
      {"init null", kvdtp_init(nullptr), -2},
      {"add null context", kvdtp_add_callback(nullptr, &t, nop, nullptr), -2},
      {"add null tag", kvdtp_add_callback(c, static_cast<const uint32_t*>(nullptr), nop, nullptr), -2},
      {"add null function", kvdtp_add_callback(c, &t, nullptr, nullptr), -2},
      {"insert null function", kvdtp_insert(c, &t, nullptr, 0, nullptr, 1, nullptr), -2},
      {"words null record", kvdtp_set_user_words(nullptr, 1, w), -2},
      {"words null words", kvdtp_set_user_words(r, 1, nullptr), -2},
      {"priority null record", kvdtp_set_priority(nullptr, 1), -2},
      {"value null record", kvdtp_set_user_value(nullptr, 1), -2},
      {"release null record", kvdtp_set_release(nullptr, [](KVDTP_TAG*, int16_t, KVDTP_WORD*) {}), -2},
      {"release null function", kvdtp_set_release(r, nullptr), -2},
      {"find null context", kvdtp_find_tag(nullptr, &t, &e), -2},
      {"find null tag", kvdtp_find_tag(c, nullptr, &e), -2},
      {"find null out", kvdtp_find_tag(c, &t, nullptr), -2},
      {"remove null context", kvdtp_remove_callback(nullptr, r), -2},
      {"remove null record", kvdtp_remove_callback(c, nullptr), -2},
      {"remove of another context", kvdtp_remove_callback(other, r), -2},
      {"remove all null context", kvdtp_remove_callbacks(nullptr, nullptr, nullptr, 0), -2},
      {"remove all unwatched tag", kvdtp_remove_callbacks(c, std::array<uint32_t, 1>{tag(T_ANA, 5)}.data(), nullptr, 0), -5},
      {"mode 2", kvdtp_set_priority_mode(c, 2), -2},
      {"mode -1", kvdtp_set_priority_mode(c, -1), -2},
      {"mode null", kvdtp_set_priority_mode(nullptr, 1), -2},
      {"buffer null", kvdtp_set_buffer_size(nullptr, 100), -2},
      {"destroy null", kvdtp_destroy(nullptr), -2},
      {"wait null", kvdtp_wait(nullptr, app.task), -2},
      {"dispatch null", kvdtp_dispatch(nullptr, app.task), -2},
      {"next null", kvdtp_next_change(nullptr, app.task, 0, &e, nullptr), -2},
      {"wait change null", kvdtp_wait_change(nullptr, app.task), -2},
      {"build null", kvdtp_build_tag_array(nullptr, nullptr, 0), -2},
      {"list op null", kvdtp_list_op(nullptr, app.task, 0), -2},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  // Context and task are valid here, so only the code can be the cause of -2.
  for (int code : {-1, 2, 3, 6, 100}) {
    EXPECT_EQ(kvdtp_list_op(c, app.task, code), -2) << code;
  }
  // Modes 2 and -1 were refused above, so the mode is still the 0 that a new context starts with.
  EXPECT_EQ(c->prio_mode, 0);
  EXPECT_EQ(r->elem, c->first_tag);  // the refused removal left the record where it was
  EXPECT_TRUE(consistency(c).empty());
  EXPECT_TRUE(consistency(other).empty());
}

struct Released {
  std::vector<std::vector<KVDTP_WORD>> words;
  int null_elements = 0;
};
// A release function gets no pointer to user data except the record's words, which this test uses
// for other checks, so the results go through a global. It has to be set before any record can be
// released.
Released* g_released;
void count_release(KVDTP_TAG* e, int16_t n, KVDTP_WORD* w) {
  if (!e) g_released->null_elements++;
  // The words are copied during the call, because the array belongs to the record that is being
  // removed.
  g_released->words.emplace_back(w, w + n);
}

TEST_F(WatchList, RemovalByKeyAndReleaseFunctions) {
  // Records: (tag, function, user value).
  struct Spec {
    uint32_t tag;
    KVDTP_FUNC func;
    KVDTP_WORD value;
  };
  const uint32_t A = tag(T_LNG, 0), B = tag(T_LNG, 1), C = tag(T_LNG, 2);
  const std::vector<Spec> specs = {{A, nop, 1}, {A, nop2, 1}, {A, nop, 2}, {B, nop, 1}, {B, nop2, 0}, {C, nop, 2}};
  struct Case {
    const char* what;
    const uint32_t* tag;
    KVDTP_FUNC func;
    KVDTP_WORD value;
    // The parts of a key are combined: a record goes only if it matches every part given, while a
    // null tag, a null function or a value of 0 matches anything. Function nop with value 2
    // selects records 2 (A) and 5 (C). Record 4 has value 0, so no key can select it by value.
    std::vector<int> removed;  // indices into specs
  } cases[] = {
      {"everything", nullptr, nullptr, 0, {0, 1, 2, 3, 4, 5}},
      {"value 1 on every tag", nullptr, nullptr, 1, {0, 1, 3}},
      {"function nop2 on every tag", nullptr, nop2, 0, {1, 4}},
      {"nop with value 2", nullptr, nop, 2, {2, 5}},
      {"every record of A", &A, nullptr, 0, {0, 1, 2}},
      {"value 1 of B", &B, nullptr, 1, {3}},
      {"nop2 with value 2 of A", &A, nop2, 2, {}},
      {"value 9", nullptr, nullptr, 9, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Declared outside the block that holds the context, because the destructor of the context
    // still calls count_release and writes here.
    Released rel;
    g_released = &rel;
    std::vector<KVDTP_CB*> recs;
    {
      Ctx c;
      for (size_t i = 0; i < specs.size(); i++) {
        // The first word identifies the record and the second is always 1000 more, so a release
        // that sees overwritten words breaks the pair.
        KVDTP_WORD w[2] = {KVDTP_WORD(i), KVDTP_WORD(1000 + i)};
        KVDTP_CB* r;
        ASSERT_EQ(kvdtp_insert(c, specs[i].tag, specs[i].func, 2, w, int32_t(i), &r), 0);
        ASSERT_EQ(kvdtp_set_user_value(r, specs[i].value), 0);
        ASSERT_EQ(kvdtp_set_release(r, count_release), 0);
        recs.push_back(r);
      }
      // A key that matches nothing still gives 0 if its tag is watched or no tag is given, as in
      // the last two cases.
      ASSERT_EQ(kvdtp_remove_callbacks(c, k.tag, k.func, k.value), 0);
      std::vector<int> gone;
      for (const auto& w : rel.words) gone.push_back(int(w[0]));
      // The order in which records are released is not being tested, so the indices are sorted
      // before comparing.
      std::sort(gone.begin(), gone.end());
      EXPECT_EQ(gone, k.removed);
      for (const auto& w : rel.words) EXPECT_EQ(w[1], 1000 + w[0]) << "the words were freed before the release";
      std::set<uint32_t> left;
      // A tag survives if any of its records does. Removing value 1 takes records 0, 1 and 3, but
      // A keeps record 2, B keeps 4 and C keeps 5, so three tags are left.
      for (size_t i = 0; i < specs.size(); i++)
        if (!std::count(k.removed.begin(), k.removed.end(), int(i))) left.insert(specs[i].tag);
      EXPECT_EQ(c->ntags, int(left.size()));
      EXPECT_TRUE(consistency(c).empty());
      // Only the words are cleared, so that the next check counts the destruction alone.
      // null_elements goes on counting over both phases and has to reach all six records, because
      // a release is given a null element in either phase.
      rel.words.clear();
    }
    // The destruction released the rest, each once.
    EXPECT_EQ(rel.words.size(), specs.size() - k.removed.size());
    EXPECT_EQ(rel.null_elements, int(specs.size()));
  }
}

TEST_F(WatchList, UserWordsAreOwnedCopies) {
  Ctx c;
  KVDTP_WORD w[3] = {1, 2, 3};
  KVDTP_CB* r;
  ASSERT_EQ(kvdtp_insert(c, tag(T_DIG, 3), nop, 3, w, 4, &r), 0);
  // Changing the caller's array after the call shows whether the record kept a copy: words[0] must
  // still be 1.
  w[0] = 99;
  ASSERT_EQ(r->nwords, 3);
  EXPECT_NE(r->words, w);
  EXPECT_EQ(r->words[0], 1u);
  EXPECT_EQ(r->words[2], 3u);
  // The source lies inside the array being replaced, so the new copy has to be made before the old
  // array is freed. Words 1, 2, 3 become 2, 3.
  ASSERT_EQ(kvdtp_set_user_words(r, 2, r->words + 1), 0);  // from its own words
  EXPECT_EQ(r->nwords, 2);
  EXPECT_EQ(r->words[0], 2u);
  EXPECT_EQ(r->words[1], 3u);
  // A count of zero or less removes the words, even though a valid array is passed.
  for (int16_t n : {0, -1}) {
    ASSERT_EQ(kvdtp_set_user_words(r, n, w), 0);
    EXPECT_EQ(r->nwords, 0);
    EXPECT_EQ(r->words, nullptr);
  }
  // A pointer fits into a word.
  KVDTP_WORD p = reinterpret_cast<KVDTP_WORD>(&c);
  ASSERT_EQ(kvdtp_set_user_words(r, 1, &p), 0);
  EXPECT_EQ(reinterpret_cast<Ctx*>(r->words[0]), &c);
}

TEST_F(WatchList, ContextAndBuffer) {
  KVDTP_CTX* c = nullptr;
  ASSERT_EQ(kvdtp_init(&c), 0);
  EXPECT_EQ(c->bufsize, 80);
  EXPECT_EQ(c->prio_mode, 0);
  EXPECT_EQ(c->ntags, 0);
  EXPECT_EQ(kvdtp_set_priority_mode(c, 1), 0);
  EXPECT_EQ(c->prio_mode, 1);
  struct Case {
    uint16_t size;
  } sizes[] = {{80}, {200}, {20}, {0}, {65535}, {80}};
  for (const Case& k : sizes) {
    EXPECT_EQ(kvdtp_set_buffer_size(c, k.size), 0);
    EXPECT_EQ(c->bufsize, k.size);
    // The index equals the size, so this reads the extra last byte. At 65535 the buffer takes
    // 65536 bytes, a number that no longer fits into uint16_t, and at 0 it is a single byte.
    EXPECT_EQ(c->buffer[k.size], 0);  // size + 1 bytes, zero-filled
  }
  char* kept = c->buffer;
  EXPECT_EQ(kvdtp_set_buffer_size(c, 80), 0);
  EXPECT_EQ(c->buffer, kept);  // the same size: nothing replaced
  EXPECT_EQ(kvdtp_destroy(c), 0);

  // kvdtp_create raises requests below 80 to 80, while kvdtp_set_buffer_size above accepts 20 and
  // even 0 as they are.
  struct Create {
    uint16_t asked, got;
  } creates[] = {{0, 80}, {20, 80}, {80, 80}, {81, 81}, {200, 200}, {8192, 8192}};
  for (const Create& k : creates) {
    KVDTP_CTX* x = kvdtp_create(k.asked);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->bufsize, k.got) << k.asked;
    EXPECT_EQ(kvdtp_destroy(x), 0);
  }
}

// Each allocation of an operation fails in turn: the operation reports -4 (or, for a failure
// inside the tree, -4 as well), and the context is as it was; the sanitizer build finds leaks.
TEST_F(WatchList, EveryAllocationFailureLeavesItConsistent) {
  // tree_alloc_fail_at makes the k-th allocation from now on fail and reads 0 once that has
  // happened. If the call makes three allocations, k = 1 to 3 fail in turn; at k = 4 the counter
  // is not used up, the call succeeds and the loop ends.
  for (int k = 1;; k++) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " of kvdtp_create");
    tree_alloc_fail_at = k;
    KVDTP_CTX* c = kvdtp_create(300);
    bool failed = tree_alloc_fail_at == 0;
    // Has to be reset before anything else allocates, or what is left of the count would make a
    // later, unrelated allocation fail.
    tree_alloc_fail_at = 0;
    if (!failed) {
      ASSERT_NE(c, nullptr);
      kvdtp_destroy(c);
      break;
    }
    EXPECT_EQ(c, nullptr);
  }
  for (int k = 1;; k++) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " of kvdtp_init");
    KVDTP_CTX* c = reinterpret_cast<KVDTP_CTX*>(1);
    tree_alloc_fail_at = k;
    int r = kvdtp_init(&c);
    bool failed = tree_alloc_fail_at == 0;
    tree_alloc_fail_at = 0;
    if (!failed) {
      ASSERT_EQ(r, 0);
      kvdtp_destroy(c);
      break;
    }
    EXPECT_EQ(r, -4);
    EXPECT_EQ(c, nullptr);
  }
  // Registrations: on a new tag, on a watched tag, and past a rebuild size of the tree.
  struct Case {
    const char* what;
    // With 254 tags before it the new one is the 255th, which is where the tree rebuilds and
    // allocates once more.
    int preset;       // tags registered before
    uint32_t tag;
  } cases[] = {
      {"new tag", 3, tag(T_ANA, 10)},
      {"watched tag", 3, tag(T_ANA, 1)},
      {"254 tags before", 254, tag(T_BIG, 4000)},
  };
  for (const Case& cs : cases) {
    for (int k = 1;; k++) {
      SCOPED_TRACE(testing::Message() << cs.what << ", allocation " << k);
      Ctx c;
      // The first three tags are T_ANA 0 to 2, so T_ANA 1 is already watched and T_ANA 10 is new.
      // The rest come from T_BIG, starting at 3, which leaves element 4000 free.
      for (int i = 0; i < cs.preset; i++)
        ASSERT_EQ(kvdtp_insert(c, i < 3 ? tag(T_ANA, i) : tag(T_BIG, i), nop, 0, nullptr, 1, nullptr), 0);
      int32_t ntags = c->ntags;
      std::vector<int32_t> before = priorities(global_order(c));
      KVDTP_WORD w[4] = {1, 2, 3, 4};
      KVDTP_CB* r = reinterpret_cast<KVDTP_CB*>(1);
      // Set after the preparation, so that k counts only the allocations of the one registration
      // under test.
      tree_alloc_fail_at = k;
      int res = kvdtp_insert(c, cs.tag, nop, 4, w, 7, &r);
      bool failed = tree_alloc_fail_at == 0;
      tree_alloc_fail_at = 0;
      std::vector<std::string> f = consistency(c);
      ASSERT_TRUE(f.empty()) << f[0];
      if (!failed) {
        ASSERT_EQ(res, 0);
        EXPECT_EQ(r->nwords, 4);
        break;
      }
      if (res == 0) {
        // Only the tree's rebuild failed: it is allowed to, and the tag is registered.
        EXPECT_EQ(r->priority, 7);
        continue;
      }
      EXPECT_EQ(res, -4);
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(c->ntags, ntags);
      // All earlier records have priority 1, so a half-made record left on the list would change
      // its length and, with its first priority of 0, its contents.
      EXPECT_EQ(priorities(global_order(c)), before);
    }
  }
  // A failed buffer change keeps the old buffer.
  Ctx c;
  char* old = c->buffer;
  tree_alloc_fail_at = 1;
  EXPECT_EQ(kvdtp_set_buffer_size(c, 500), -4);
  tree_alloc_fail_at = 0;
  EXPECT_EQ(c->buffer, old);
  EXPECT_EQ(c->bufsize, 80);
  // Failed new words keep the old ones.
  KVDTP_CB* r;
  KVDTP_WORD w[2] = {5, 6};
  ASSERT_EQ(kvdtp_insert(c, tag(T_DIG, 1), nop, 2, w, 0, &r), 0);
  tree_alloc_fail_at = 1;
  // Success would leave the single word 6. Two words with 6 in second place show that the old pair
  // 5, 6 is still there.
  EXPECT_EQ(kvdtp_set_user_words(r, 1, w + 1), -4);
  tree_alloc_fail_at = 0;
  EXPECT_EQ(r->nwords, 2);
  EXPECT_EQ(r->words[1], 6u);
}

}  // namespace

}  // namespace watchlist_test
