// Dispatch and wait on the real kernel: the test process is one task, kvdtp_peer processes are
// the others and change the watched tags. Both dispatch modes throughout: the wait, the orders
// of the callbacks, the values they get, callbacks that change the lists while the dispatch
// runs (against a reference model), wake-ups that must not be lost, and the ends of a wait by a
// stop request or a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dtp_testing.h"
#include "kvdtp.h"
#include "kvdtp_fault.h"

namespace dispatch_test {

namespace {

using namespace dtptest;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string show(const KVDTP_TAG* e, const KVDTP_VALUE* v) {
  char b[64];
  switch (e->kind) {
    case KV_DIGITAL:
    case KV_ANALOG: return std::to_string(v->i);
    case KV_FLOAT: std::snprintf(b, sizeof b, "%g", v->f); return b;
    case KV_LONG: return std::to_string(v->l);
    case KV_MESSAGE: return v->msg.text ? std::string(v->msg.text, v->msg.len) : "(null)";
    case KV_MAILBOX: {
      std::string s = "type=" + std::to_string(v->mbx.Type) + " len=" + std::to_string(v->mbx.len);
      if (v->mbx.len <= v->mbx.size && v->mbx.body)
        s += " body=" + std::string(static_cast<const char*>(v->mbx.body), v->mbx.len);
      else
        s += " nobody";
      return s;
    }
  }
  return "?";
}

struct Call {
  int id;
  uint32_t tag;
  std::string value;
};

struct Recorder {
  std::vector<Call> calls;
  std::function<void(int id, KVDTP_TAG* e, KVDTP_VALUE* v, KVDTP_WORD* w)> action;
  std::vector<int> ids() const {
    std::vector<int> v;
    for (const Call& c : calls) v.push_back(c.id);
    return v;
  }
  std::vector<std::string> values() const {
    std::vector<std::string> v;
    for (const Call& c : calls) v.push_back(c.value);
    return v;
  }
};

void record(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  if (n < 2) {
    ADD_FAILURE() << "a callback without its user words";
    return;
  }
  Recorder* r = reinterpret_cast<Recorder*>(w[0]);
  int id = int(w[1]);
  r->calls.push_back({id, e->tag, show(e, v)});
  if (r->action) r->action(id, e, v, w);
}

KVDTP_CB* bind(KVDTP_CTX* c, uint32_t t, Recorder* r, int id, int32_t prio) {
  KVDTP_WORD w[2] = {KVDTP_WORD(r), KVDTP_WORD(id)};
  KVDTP_CB* cb = nullptr;
  EXPECT_EQ(kvdtp_insert(c, t, record, 2, w, prio, &cb), 0);
  return cb;
}

const char* mode_name(int mode) { return mode ? "priority mode" : "tag by tag"; }

class Dispatch : public testing::Test {
 protected:
  KernelApp app;
  std::unique_ptr<Peer> peer;

  void SetUp() override {
    ASSERT_GE(app.task, 0);
    peer = std::make_unique<Peer>(app, "WRITER");
    ASSERT_EQ(peer->ready.compare(0, 2, "= "), 0) << peer->ready;
    ASSERT_GE(std::atoi(peer->ready.c_str() + 2), 0) << peer->ready;
  }
  void TearDown() override { peer.reset(); }

  // kvdtp_wait with a bound: a watchdog ends it with a stop request after `ms`.
  int wait(KVDTP_CTX* c, int ms = 5000) {
    Watchdog wd(app, ms);
    int r = kvdtp_wait(c, app.task);
    wd.disarm();
    EXPECT_FALSE(wd.fired) << "the wait was ended by the watchdog";
    return r;
  }
  void write(uint32_t t, const std::string& v) { ASSERT_EQ(peer->call("w " + tag_text(t) + " " + v), kOk); }
  // The test task does not hold the kernel lock.
  void expect_unlocked(KVDTP_CTX* c) {
    EXPECT_EQ(c->lock_held, 0);
    EXPECT_EQ(kv_unlock(app.task), -1);
    EXPECT_EQ(kv_get_errno(app.task), KV_E_NOLOCK);
  }
};

// The wait blocks until a watched tag changes; the bounded wait too, and without a change it ends
// after its time with -9, the lock given back.
TEST_F(Dispatch, TheWaitBlocksUntilAWatchedTagChanges) {
  for (bool bounded : {false, true})
    for (int mode : {0, 1}) {
      SCOPED_TRACE(mode_name(mode) + std::string(bounded ? ", bounded" : ""));
      Ctx c(80, mode);
      Recorder rec;
      const uint32_t t = tag(T_ANA, 1 + mode + 4 * bounded);
      bind(c, t, &rec, 1, 0);
      EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
      write(tag(T_ANA, 9), "5");  // not watched
      EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
      auto t0 = Clock::now();
      if (bounded) {
        EXPECT_EQ(kvdtp_wait_for(c, app.task, 200), -9);
        EXPECT_GE(ms_since(t0), 200);
        EXPECT_LT(ms_since(t0), 3000);
        expect_unlocked(c);
        t0 = Clock::now();
      }
      // t0 is taken before the peer's pause starts: a late wait cannot look short.
      peer->send("d 150");
      peer->send("w " + tag_text(t) + " 42");
      EXPECT_EQ(bounded ? kvdtp_wait_for(c, app.task, 10000) : wait(c), 0);
      EXPECT_GE(ms_since(t0), 100) << "the wait did not block";
      EXPECT_EQ(peer->reply(), kOk);
      EXPECT_EQ(peer->reply(), kOk);
      ASSERT_EQ(rec.calls.size(), 1u);
      EXPECT_EQ(rec.calls[0].tag, t);
      EXPECT_EQ(rec.calls[0].value, "42");
      EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
      expect_unlocked(c);
    }
}

TEST_F(Dispatch, TagOrderOrPriorityOrder) {
  // A (priority 5) is first in the tag list, B (priority 1) second; both change before the wait.
  struct Case {
    int mode;
    std::vector<int> order;
  } cases[] = {{0, {1, 2}}, {1, {2, 1}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(mode_name(k.mode));
    Ctx c(80, k.mode);
    Recorder rec;
    const uint32_t a = tag(T_LNG, 2 * k.mode), b = tag(T_LNG, 2 * k.mode + 1);
    bind(c, a, &rec, 1, 5);
    bind(c, b, &rec, 2, 1);
    write(a, "11");
    write(b, "22");
    EXPECT_EQ(wait(c), 0);
    EXPECT_EQ(rec.ids(), k.order);
    EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
  }
}

TEST_F(Dispatch, ThreeChangesGiveOneCallbackWithTheLastValue) {
  struct Case {
    int type;
    std::vector<std::string> writes;
    std::string last;
  } cases[] = {
      {T_DIG, {"1", "0", "1"}, "1"},         {T_ANA, {"7", "-8", "9"}, "9"},
      {T_FLT, {"1.5", "2.5", "-3.25"}, "-3.25"}, {T_LNG, {"100000", "-200000", "300000"}, "300000"},
      {T_MSG, {"one", "a longer second text", "three"}, "three"},
  };
  for (int mode : {0, 1})
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << mode_name(mode) << ", type " << k.type);
      Ctx c(80, mode);
      Recorder rec;
      const uint32_t t = tag(k.type, mode);
      bind(c, t, &rec, 1, 3);
      bind(c, t, &rec, 2, 4);
      for (const std::string& v : k.writes) write(t, v);
      EXPECT_EQ(wait(c), 0);
      EXPECT_EQ(rec.ids(), (std::vector<int>{1, 2}));
      EXPECT_EQ(rec.values(), (std::vector<std::string>{k.last, k.last}));
      EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
    }
}

TEST_F(Dispatch, MessageTextsAndTheValueBuffer) {
  // The value buffer holds 80 bytes; the tag up to 120. Longer texts are cut to the buffer.
  struct Case {
    int len;
    int delivered;
  } cases[] = {{100, 80}, {5, 5}, {80, 80}, {79, 79}, {0, 0}, {120, 80}, {81, 80}, {1, 1}};
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode_name(mode));
    Ctx c(80, mode);
    const uint32_t t = tag(T_MSG, 2 + mode);
    struct Seen {
      int len = -1, size = -1;
      bool in_buffer = false, terminated = false;
      std::string text;
    } seen;
    static Seen* g_seen;
    static KVDTP_CTX* g_ctx;
    g_seen = &seen;
    g_ctx = c;
    KVDTP_CB* cb;
    ASSERT_EQ(kvdtp_add_callback(c, t,
                                 [](KVDTP_TAG*, KVDTP_VALUE* v, int16_t, KVDTP_WORD*) {
                                   g_seen->len = v->msg.len;
                                   g_seen->size = v->msg.size;
                                   g_seen->in_buffer = v->msg.text == g_ctx->buffer;
                                   g_seen->text.assign(v->msg.text, v->msg.len);
                                   g_seen->terminated = v->msg.text[v->msg.len] == 0;
                                 },
                                 &cb),
              0);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.len << " characters");
      seen = Seen();
      write(t, k.len ? "#" + std::to_string(k.len) : "");
      ASSERT_EQ(wait(c), 0);
      std::string want;
      for (int i = 0; i < k.delivered; i++) want += char('a' + i % 26);
      EXPECT_EQ(seen.len, k.delivered);
      EXPECT_EQ(seen.text, want);
      EXPECT_TRUE(seen.terminated);  // the spare byte behind a full buffer is 0 as well
      if (mode == 0) {
        EXPECT_TRUE(seen.in_buffer);
        EXPECT_EQ(seen.size, 80);
      } else {
        EXPECT_FALSE(seen.in_buffer) << "priority mode hands over the stored copy";
        EXPECT_GE(seen.size, k.delivered);
      }
    }
  }
}

TEST_F(Dispatch, MailboxValuesKeepTheirOwnBody) {
  const std::string big(100, 'x');
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode_name(mode));
    Ctx c(80, mode);
    Recorder rec;
    // Each callback takes its message, as a mailbox handler does.
    rec.action = [&](int, KVDTP_TAG* e, KVDTP_VALUE*, KVDTP_WORD*) {
      char body[200];
      MBXMSG m;
      std::memset(&m, 0, sizeof m);
      m.body = body;
      m.size = sizeof body;
      EXPECT_EQ(kv_read_mbx(app.task, e->tag, &m, 0), 0);
    };
    bind(c, tag(T_MBX, 0), &rec, 1, 1);
    bind(c, tag(T_MBX, 1), &rec, 2, 2);
    bind(c, tag(T_MBX, 2), &rec, 3, 3);
    ASSERT_EQ(peer->call("m 6:0 11 hello"), kOk);
    ASSERT_EQ(peer->call("m 6:1 22 world!"), kOk);
    ASSERT_EQ(peer->call("m 6:2 33 " + big), kOk);
    EXPECT_EQ(wait(c), 0);
    EXPECT_EQ(rec.values(), (std::vector<std::string>{"type=11 len=5 body=hello", "type=22 len=6 body=world!",
                                                      "type=33 len=100 nobody"}));
    EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
  }
}

TEST_F(Dispatch, CallbacksThatRemoveCallbacks) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode_name(mode));
    // The callback registered after the running one on the same tag is removed: not called.
    {
      Ctx c(80, mode);
      Recorder rec;
      const uint32_t t = tag(T_ANA, 20 + mode);
      bind(c, t, &rec, 1, 1);
      KVDTP_CB* second = bind(c, t, &rec, 2, 2);
      bind(c, t, &rec, 3, 3);
      rec.action = [&](int id, KVDTP_TAG*, KVDTP_VALUE*, KVDTP_WORD*) {
        if (id == 1) {
          EXPECT_EQ(kvdtp_remove_callback(c, second), 0);
        }
      };
      write(t, "1");
      EXPECT_EQ(wait(c), 0);
      EXPECT_EQ(rec.ids(), (std::vector<int>{1, 3}));
    }
    // A callback removes its own record, the last of its tag: the dispatch goes on with the next
    // changed tag, whether the removed tag was first or last in the tag list.
    for (bool removed_first : {true, false}) {
      SCOPED_TRACE(removed_first ? "removed tag first" : "removed tag last");
      Ctx c(80, mode);
      Recorder rec;
      const int first = 22 + 4 * mode + (removed_first ? 0 : 2);
      const uint32_t gone = tag(T_ANA, first), stays = tag(T_ANA, first + 1);
      KVDTP_CB* self = nullptr;
      if (removed_first) {
        self = bind(c, gone, &rec, 1, 1);
        bind(c, stays, &rec, 2, 2);
      } else {
        bind(c, stays, &rec, 2, 2);
        self = bind(c, gone, &rec, 1, 1);
      }
      rec.action = [&](int id, KVDTP_TAG* e, KVDTP_VALUE* v, KVDTP_WORD* w) {
        if (id != 1) return;
        EXPECT_EQ(kvdtp_remove_callback(c, self), 0);
        // What the callback was given stays valid for the rest of the call.
        EXPECT_EQ(e->tag, gone);
        EXPECT_EQ(w[1], 1u);
        EXPECT_EQ(show(e, v), "7");
      };
      write(gone, "7");
      write(stays, "8");
      EXPECT_EQ(wait(c), 0);
      std::vector<int> want = removed_first || mode == 1 ? std::vector<int>{1, 2} : std::vector<int>{2, 1};
      EXPECT_EQ(rec.ids(), want);
      KVDTP_TAG* e;
      EXPECT_EQ(kvdtp_find_tag(c, &gone, &e), -5);
      EXPECT_EQ(c->ntags, 1);
      write(stays, "9");
      EXPECT_EQ(wait(c), 0);
      EXPECT_EQ(rec.calls.back().value, "9");
    }
  }
}

TEST_F(Dispatch, RemovalOfAMessageTagInsideItsCallback) {
  // Priority mode hands over the stored text: it must outlive the removal of its element.
  Ctx c(80, 1);
  Recorder rec;
  const uint32_t t = tag(T_MSG, 5);
  KVDTP_CB* self = bind(c, t, &rec, 1, 1);
  std::string after;
  rec.action = [&](int, KVDTP_TAG* e, KVDTP_VALUE* v, KVDTP_WORD*) {
    kvdtp_remove_callbacks(c, &e->tag, nullptr, 0);
    after = show(e, v);
  };
  (void)self;
  write(t, "still here");
  EXPECT_EQ(wait(c), 0);
  EXPECT_EQ(after, "still here");
  EXPECT_EQ(c->ntags, 0);
}

TEST_F(Dispatch, CallbacksMayNotReenterTheDispatch) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode_name(mode));
    Ctx c(80, mode);
    Recorder rec;
    const uint32_t t = tag(T_FLT, mode);
    bind(c, t, &rec, 1, 1);
    std::vector<int> results;
    KVDTP_CB* added = nullptr;
    int unlocked = 0;
    rec.action = [&](int id, KVDTP_TAG*, KVDTP_VALUE* v, KVDTP_WORD*) {
      // Callbacks run outside the kernel lock.
      if (c->lock_held == 0 && kv_unlock(app.task) == -1 && kv_get_errno(app.task) == KV_E_NOLOCK) unlocked++;
      if (id != 1) return;
      KVDTP_TAG* e;
      KVDTP_VALUE val = *v;
      results = {kvdtp_wait(c, app.task), kvdtp_dispatch(c, app.task), kvdtp_next_change(c, app.task, 0, &e, &val),
                 kvdtp_destroy(c), kvdtp_set_buffer_size(c, 300)};
      // Registration and priority changes are allowed; the new record waits for the next change.
      if (!added) {
        KVDTP_WORD w[2] = {KVDTP_WORD(&rec), 2};
        EXPECT_EQ(kvdtp_insert(c, t, record, 2, w, 0, &added), 0);
        EXPECT_EQ(kvdtp_set_priority(added, 9), 0);
      }
    };
    write(t, "1.25");
    EXPECT_EQ(wait(c), 0);
    EXPECT_EQ(results, (std::vector<int>{-6, -6, -6, -6, -6}));
    EXPECT_EQ(rec.ids(), (std::vector<int>{1}));
    EXPECT_EQ(c->bufsize, 80);
    EXPECT_EQ(c->in_callback, 0);
    expect_unlocked(c);
    write(t, "2.5");
    EXPECT_EQ(wait(c), 0);
    EXPECT_EQ(rec.ids(), (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(unlocked, 3);
  }
}

// ---- the reference model of the dispatch under changes from inside the callbacks ----

// Records in plain containers; the orders are computed by sorting. Cursors follow the same rule
// as the library: a cursor on a record that is unlinked moves to that record's successor.
struct Model {
  struct Rec {
    int tag;
    int32_t prio;
    long seq;
    bool pending;
  };
  int mode = 0;
  std::map<int, Rec> recs;
  std::vector<int> tags;          // the tag list
  std::map<int, std::string> stored;  // priority mode: the value stored per watched tag
  long seq = 0;
  int gcur = -1, tcur = -1;       // global and tag-list cursors
  int cur_tag = -1, returned = -1;
  bool fresh = true;
  std::set<int> flagged;          // changed tags not yet read
  std::map<int, std::string> written;

  std::vector<int> order(int tag = -1) const {
    std::vector<int> v;
    for (const auto& [id, r] : recs)
      if (tag < 0 || r.tag == tag) v.push_back(id);
    std::sort(v.begin(), v.end(), [&](int a, int b) {
      const Rec &x = recs.at(a), &y = recs.at(b);
      return x.prio != y.prio ? x.prio < y.prio : x.seq < y.seq;
    });
    return v;
  }
  static int after(const std::vector<int>& v, int id) {
    auto it = std::find(v.begin(), v.end(), id);
    return it == v.end() || it + 1 == v.end() ? -1 : *(it + 1);
  }
  int next_tag(int t) const { return after(tags, t); }
  void unlinking(int id) {
    if (gcur == id) gcur = after(order(), id);
    if (tcur == id) tcur = after(order(recs.at(id).tag), id);
  }
  void add(int id, int tag, int32_t prio) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(tag);
      stored[tag] = "0";
    }
    recs[id] = {tag, 0, ++seq, false};
    set_priority(id, prio);
  }
  void set_priority(int id, int32_t prio) {
    if (recs.at(id).prio == prio) return;
    unlinking(id);
    recs.at(id).prio = prio;
    recs.at(id).seq = ++seq;
  }
  void remove(int id) {
    unlinking(id);
    int tag = recs.at(id).tag;
    recs.erase(id);
    if (!order(tag).empty()) return;
    if (cur_tag == tag) cur_tag = next_tag(tag);
    if (returned == tag) returned = -1;
    tags.erase(std::find(tags.begin(), tags.end(), tag));
    stored.erase(tag);
  }
  // A dispatch starts after the writes: true when it will call callbacks.
  bool begin(const std::map<int, std::string>& writes) {
    written = writes;
    flagged.clear();
    for (const auto& [t, v] : writes) flagged.insert(t);
    if (flagged.empty()) return false;
    if (mode == 1) {
      for (int t : flagged) {
        stored[t] = writes.at(t);
        for (auto& [id, r] : recs)
          if (r.tag == t) r.pending = true;
      }
      flagged.clear();
      gcur = order().empty() ? -1 : order().front();
    } else {
      fresh = true;
      cur_tag = tags.empty() ? -1 : tags.front();
      returned = cur_tag;
      tcur = -1;
    }
    return true;
  }
  // The next callback due: (record id, the value it gets), or id -1 when the dispatch is done.
  std::pair<int, std::string> next() {
    if (mode == 1) {
      while (gcur >= 0) {
        int id = gcur;
        gcur = after(order(), id);
        if (recs.at(id).pending) {
          recs.at(id).pending = false;
          return {id, stored.at(recs.at(id).tag)};
        }
      }
      return {-1, ""};
    }
    for (;;) {
      while (tcur >= 0) {
        int id = tcur;
        tcur = after(order(recs.at(id).tag), id);
        if (recs.at(id).pending) {
          recs.at(id).pending = false;
          return {id, written.at(recs.at(id).tag)};
        }
      }
      // The next changed tag of the scan.
      if (!fresh) {
        if (returned >= 0 && returned == cur_tag) cur_tag = next_tag(cur_tag);
        else if (cur_tag < 0) cur_tag = tags.empty() ? -1 : tags.front();  // arrays rebuilt from the front
      }
      fresh = false;
      int t = cur_tag;
      while (t >= 0 && !flagged.count(t)) t = next_tag(t);
      if (t < 0) {
        cur_tag = returned = -1;
        return {-1, ""};
      }
      flagged.erase(t);
      cur_tag = returned = t;
      std::vector<int> o = order(t);
      for (int id : o) recs.at(id).pending = true;
      tcur = o.front();
    }
  }
};

TEST_F(Dispatch, OrdersAgainstAModelWithChangesFromInsideTheCallbacks) {
  const int ntags = 8;
  const int32_t prios[] = {-2, 0, 0, 1, 3, 3, 7, 29, 30, 45};
  for (int mode : {0, 1})
    for (unsigned seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(testing::Message() << mode_name(mode) << ", seed " << seed);
      std::mt19937 rng(seed * 7 + unsigned(mode));
      auto prio = [&] { return prios[rng() % std::size(prios)]; };
      Ctx c(80, mode);
      Model m;
      m.mode = mode;
      Recorder rec;
      std::map<int, KVDTP_CB*> live;
      int next_id = 1;
      auto tag_of = [](int t) { return tag(T_ANA, 30 + t); };
      auto add = [&](int t, int32_t p) {
        int id = next_id++;
        live[id] = bind(c, tag_of(t), &rec, id, p);
        m.add(id, t, p);
      };
      long calls = 0, mismatches = 0;
      rec.action = [&](int id, KVDTP_TAG* e, KVDTP_VALUE* v, KVDTP_WORD*) {
        calls++;
        auto [want, value] = m.next();
        if (id != want || show(e, v) != value) {
          if (mismatches++ == 0)
            ADD_FAILURE() << "call " << calls << ": record " << id << " with " << show(e, v) << ", the model expects "
                          << want << " with " << value;
          return;
        }
        // Change the lists: remove any record (this one, one already called or one still due),
        // change priorities, register more.
        for (unsigned n = rng() % 3; n > 0 && !live.empty(); n--) {
          unsigned what = rng() % 20;
          auto it = std::next(live.begin(), long(rng() % live.size()));
          if (what < 8) {
            int32_t p = prio();
            ASSERT_EQ(kvdtp_set_priority(it->second, p), 0);
            m.set_priority(it->first, p);
          } else if (what < 16) {
            ASSERT_EQ(kvdtp_remove_callback(c, it->second), 0);
            m.remove(it->first);
            live.erase(it);
          } else if (!m.tags.empty()) {
            add(m.tags[rng() % m.tags.size()], prio());
          }
        }
      };
      for (int t = 0; t < ntags; t++)
        for (int k = 0; k < 3; k++) add(t, prio());
      for (int round = 1; round <= 40 && !mismatches; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Every tag watched again, and its change flag cleared, before the writes.
        for (int t = 0; t < ntags; t++)
          if (std::find(m.tags.begin(), m.tags.end(), t) == m.tags.end()) add(t, prio());
        ASSERT_EQ(kvdtp_list_op(c, app.task, KVDTP_CLEAR_CHNG), 0);
        std::map<int, std::string> writes;
        std::string cmd = "wn";
        for (int t = 0; t < ntags; t++)
          if (rng() % 3) {
            writes[t] = std::to_string(round * 10 + t);
            cmd += " " + tag_text(tag_of(t)) + " " + writes[t];
          }
        if (!writes.empty()) {
          ASSERT_EQ(peer->call(cmd), kOk);
        }
        bool due = m.begin(writes);
        int r = due ? wait(c) : kvdtp_dispatch(c, app.task);
        EXPECT_EQ(r, due ? 0 : -9);
        auto [left, v] = m.next();
        EXPECT_EQ(left, -1) << "the model expects more calls";
        expect_unlocked(c);
      }
      EXPECT_GT(calls, 100);
    }
}

// ---- wake-ups ----

struct Window {
  Peer* peer;
  uint32_t tag;
  int value;
  bool check_blocked;
  unsigned delay_us;
  int entered = 0;
  bool write_went_through = false;
};
Window* g_window;

// Called with the kernel lock held, between the scan that found nothing and the arming of the
// wait: the peer writes now, and its write has to wait for the lock.
void write_in_the_window(KVDTP_CTX*) {
  Window& w = *g_window;
  w.entered++;
  w.peer->send("pw " + tag_text(w.tag) + " " + std::to_string(w.value));
  EXPECT_EQ(w.peer->reply(), "+");
  if (w.check_blocked) w.write_went_through = w.peer->answered(20);
  else if (w.delay_us) usleep(w.delay_us);
}

TEST_F(Dispatch, NoWakeUpIsLostBetweenTheScanAndTheWait) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode_name(mode));
    Ctx c(80, mode);
    Recorder rec;
    bind(c, tag(T_ANA, 40), &rec, 1, 1);
    bind(c, tag(T_ANA, 41), &rec, 2, 2);
    std::mt19937 rng(17u + unsigned(mode));
    Window w{peer.get(), 0, 0, false, 0};
    g_window = &w;
    kvdtp_idle_hook = write_in_the_window;
    for (int run = 1; run <= 150; run++) {
      SCOPED_TRACE(testing::Message() << "run " << run);
      // Some runs write a tag registered just before the wait: the kernel must be armed on it.
      bool fresh_tag = run % 5 == 0;
      if (fresh_tag) bind(c, tag(T_ANA, 42 + (run / 5) % 20), &rec, 100 + run, 0);
      w.tag = fresh_tag ? tag(T_ANA, 42 + (run / 5) % 20) : tag(T_ANA, 40 + run % 2);
      w.value = run + 1000 * mode;
      w.check_blocked = run % 10 == 1;
      w.delay_us = rng() % 400;
      w.entered = 0;
      rec.calls.clear();
      auto t0 = Clock::now();
      int r = wait(c, 3000);
      long took = ms_since(t0);
      ASSERT_EQ(r, 0);
      EXPECT_EQ(w.entered, 1);
      EXPECT_FALSE(w.write_went_through) << "the write did not wait for the lock held across scan and wait";
      EXPECT_LT(took, 1000);
      ASSERT_EQ(peer->reply(), kOk);
      ASSERT_FALSE(rec.calls.empty());
      EXPECT_EQ(rec.calls.back().value, std::to_string(w.value));
      for (const Call& k : rec.calls) EXPECT_EQ(k.tag, w.tag);
      if (fresh_tag) kvdtp_remove_callbacks(c, &w.tag, nullptr, KVDTP_WORD(0));
    }
    kvdtp_idle_hook = nullptr;
  }
}

TEST_F(Dispatch, NoWakeUpIsLostUnderAStreamOfChanges) {
  // The peer writes 1 .. n as fast as it can or with random pauses; the task's loop must see
  // the last value, with every value it sees larger than the one before.
  struct Case {
    int mode;
    int n;
    int pause_us;
  } cases[] = {{0, 3000, 200}, {1, 3000, 200}, {0, 20000, 0}, {1, 20000, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << mode_name(k.mode) << ", pauses up to " << k.pause_us << " us");
    Ctx c(80, k.mode);
    Recorder rec;
    const uint32_t t = tag(T_LNG, 10 + k.mode + (k.pause_us ? 0 : 2));
    bind(c, t, &rec, 1, 1);
    bind(c, tag(T_LNG, 20), &rec, 2, 2);  // watched, never written
    write(t, "0");
    ASSERT_EQ(kvdtp_list_op(c, app.task, KVDTP_CLEAR_CHNG), 0);
    peer->send("burst " + tag_text(t) + " " + std::to_string(k.n) + " " + std::to_string(k.pause_us) + " " +
               std::to_string(k.mode + 1));
    Watchdog wd(app, 30000);
    long last = 0;
    bool ordered = true;
    while (last < k.n) {
      if (kvdtp_wait(c, app.task) != 0) break;
      for (const Call& call : rec.calls) {
        long v = std::atol(call.value.c_str());
        if (v <= last) ordered = false;
        last = v;
      }
      rec.calls.clear();
    }
    wd.disarm();
    EXPECT_FALSE(wd.fired) << "a wake-up was lost: the last value seen was " << last;
    EXPECT_EQ(last, k.n);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(peer->reply(), kOk);
    expect_unlocked(c);
  }
}

// ---- the ends of a wait ----

// Runs a command of the kernel console after a pause, on a thread of its own.
struct Console {
  std::thread th;
  int status = -1;
  Console(const std::vector<std::string>& args, int after_ms) {
    th = std::thread([this, args, after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      pid_t pid = fork();
      if (pid == 0) {
        std::vector<char*> av{const_cast<char*>(KVKERN)};
        for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(KVKERN, av.data());
        _exit(127);
      }
      for (int i = 0; i < 1000; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
          return;
        }
        usleep(10000);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    });
  }
  ~Console() {
    if (th.joinable()) th.join();
  }
};

TEST(DispatchStop, AStopRequestEndsTheWaitWithTheLockReleased) {
  struct Case {
    int mode;
    bool console;  // the operator's stop of the application, or signal 1 from another task
  } cases[] = {{0, false}, {1, false}, {0, true}, {1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << mode_name(k.mode) << (k.console ? ", kvkern stop" : ", signal 1"));
    KernelApp app;
    ASSERT_GE(app.task, 0);
    Peer peer(app, "WRITER");
    Ctx c(80, k.mode);
    Recorder rec;
    bind(c, tag(T_ANA, 3), &rec, 1, 1);
    auto t0 = Clock::now();  // before the pause of the stop starts
    std::unique_ptr<Console> console;
    if (k.console) console = std::make_unique<Console>(std::vector<std::string>{"stop", app.name}, 150);
    else peer.send("d 150"), peer.send(std::string("sig ") + kTaskName + " 1");
    Watchdog wd(app, 5000);
    int r = kvdtp_wait(c, app.task);
    wd.disarm();
    EXPECT_FALSE(wd.fired);
    EXPECT_EQ(r, -7);
    EXPECT_GE(ms_since(t0), 100);
    console.reset();
    if (!k.console) {
      EXPECT_EQ(peer.reply(), kOk);
      EXPECT_EQ(peer.reply(), kOk);
    }
    EXPECT_EQ(c->lock_held, 0);
    EXPECT_EQ(kv_unlock(app.task), -1);
    EXPECT_EQ(kv_get_errno(app.task), KV_E_NOLOCK);
    EXPECT_EQ(kv_test_term(app.task), 1);
    // Another task gets the lock, and its writes go through.
    EXPECT_EQ(peer.call("lock", 2000), kOk);
    EXPECT_EQ(peer.call("unlock", 2000), kOk);
    EXPECT_EQ(peer.call("w 2:3 5", 2000), kOk);
    EXPECT_TRUE(rec.calls.empty());
    // The task is to stop: a pending change is still handed over, then the wait ends at once.
    EXPECT_EQ(kvdtp_wait(c, app.task), 0);
    EXPECT_EQ(rec.values(), (std::vector<std::string>{"5"}));
    t0 = Clock::now();
    EXPECT_EQ(kvdtp_wait(c, app.task), -7);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(c->lock_held, 0);
  }
}

TEST_F(Dispatch, ASignalEndsTheWaitAndTheLoopGoesOn) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode_name(mode));
    Ctx c(80, mode);
    Recorder rec;
    bind(c, tag(T_DIG, 4 + mode), &rec, 1, 1);
    kv_mask_signal(app.task, 5, 0);
    peer->send("d 100");
    peer->send(std::string("sig ") + kTaskName + " 5");
    EXPECT_EQ(wait(c), -7);
    EXPECT_EQ(peer->reply(), kOk);
    EXPECT_EQ(peer->reply(), kOk);
    expect_unlocked(c);
    EXPECT_EQ(kv_test_term(app.task), 0);
    EXPECT_EQ(kv_get_signal(app.task), 5);
    peer->send("d 100");
    peer->send("w " + tag_text(tag(T_DIG, 4 + mode)) + " 1");
    EXPECT_EQ(wait(c), 0);
    EXPECT_EQ(rec.values(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(peer->reply(), kOk);
    EXPECT_EQ(peer->reply(), kOk);
  }
}

TEST_F(Dispatch, WithoutWatchedTagsTheWaitLastsUntilStopped) {
  Ctx c(80, 1);
  EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
  auto t0 = Clock::now();  // before the peer's pause starts
  peer->send("d 150");
  peer->send(std::string("sig ") + kTaskName + " 1");
  EXPECT_EQ(wait(c), -7);
  EXPECT_GE(ms_since(t0), 100);
  expect_unlocked(c);
}

TEST_F(Dispatch, KernelFailures) {
  // Task ids the kernel does not honour from this process: the peer's, a free slot, no instance.
  const int16_t peer_id = int16_t(std::atoi(peer->ready.c_str() + 2));
  for (int16_t bad : {peer_id, int16_t(29), int16_t(0x6301)})
    for (int mode : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "task " << bad << ", " << mode_name(mode));
      Ctx c(80, mode);
      Recorder rec;
      bind(c, tag(T_ANA, 50), &rec, 1, 1);
      write(tag(T_ANA, 50), std::to_string(bad + mode));
      KVDTP_TAG* e;
      KVDTP_VALUE v;
      std::memset(&v, 0, sizeof v);
      v.msg = KV_MSGVAL{c->buffer, c->bufsize, 0};
      EXPECT_EQ(kvdtp_dispatch(c, bad), -7);
      EXPECT_EQ(kvdtp_wait(c, bad), -7);
      EXPECT_EQ(kvdtp_next_change(c, bad, 0, &e, &v), -7);
      EXPECT_EQ(kvdtp_wait_change(c, bad), -7);
      for (int code : {0, 1, 4, 5}) {
        EXPECT_EQ(kvdtp_list_op(c, bad, code), -7) << code;
      }
      EXPECT_EQ(c->lock_held, 0);
      EXPECT_TRUE(rec.calls.empty());
      // The change is still there for the real task.
      EXPECT_EQ(kvdtp_dispatch(c, app.task), 0);
      EXPECT_EQ(rec.calls.size(), 1u);
    }
}

TEST_F(Dispatch, ListOperationsAndTheScan) {
  Ctx c(80, 0);
  Recorder rec;
  for (int i = 0; i < 5; i++) bind(c, tag(T_ANA, 55 + i), &rec, i, 1);
  // Set every change flag: each tag's callback runs once; clearing them leaves nothing.
  EXPECT_EQ(kvdtp_list_op(c, app.task, KVDTP_SET_CHNG), 0);
  EXPECT_EQ(kvdtp_dispatch(c, app.task), 0);
  EXPECT_EQ(rec.ids(), (std::vector<int>{0, 1, 2, 3, 4}));
  write(tag(T_ANA, 56), "3");
  EXPECT_EQ(kvdtp_list_op(c, app.task, KVDTP_CLEAR_CHNG), 0);
  EXPECT_EQ(kvdtp_dispatch(c, app.task), -9);
  EXPECT_EQ(kvdtp_list_op(c, app.task, KVDTP_SET_WAIT), 0);
  EXPECT_EQ(kvdtp_list_op(c, app.task, KVDTP_CLEAR_WAIT), 0);
  // The scan by hand: changes in tag-list order, whatever order they were written in.
  write(tag(T_ANA, 58), "8");
  write(tag(T_ANA, 56), "6");
  KVDTP_TAG* e = nullptr;
  KVDTP_VALUE v;
  std::vector<std::string> got;
  for (int cont = 0;; cont = 1) {
    std::memset(&v, 0, sizeof v);
    int r = kvdtp_next_change(c, app.task, cont, &e, &v);
    if (r != 0) {
      EXPECT_EQ(r, -9);
      EXPECT_EQ(e, nullptr);
      break;
    }
    got.push_back(tag_text(e->tag) + "=" + show(e, &v));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2:56=6", "2:58=8"}));
  // The tag arrays follow the list: rebuilt after a change of the list only.
  uint32_t* arrays = c->tags;
  EXPECT_EQ(kvdtp_build_tag_array(c, nullptr, 0), 0);
  EXPECT_EQ(c->tags, arrays);
  bind(c, tag(T_ANA, 60), &rec, 5, 1);
  EXPECT_EQ(c->list_changed, 1);
  EXPECT_EQ(kvdtp_build_tag_array(c, nullptr, 0), 0);
  EXPECT_EQ(c->list_changed, 0);
  ASSERT_EQ(c->filled, 6);
  EXPECT_EQ(c->capacity, 6);
  for (int i = 0; i < 6; i++) EXPECT_EQ(c->tags[i], tag(T_ANA, 55 + i));
  // A failed rebuild reports -4 and is tried again at the next use.
  bind(c, tag(T_ANA, 61), &rec, 6, 1);
  tree_alloc_fail_at = 1;
  EXPECT_EQ(kvdtp_wait(c, app.task), -4);
  tree_alloc_fail_at = 0;
  expect_unlocked(c);
  write(tag(T_ANA, 61), "61");
  rec.calls.clear();
  EXPECT_EQ(wait(c), 0);
  EXPECT_EQ(rec.values(), (std::vector<std::string>{"61"}));
}

}  // namespace

}  // namespace dispatch_test
