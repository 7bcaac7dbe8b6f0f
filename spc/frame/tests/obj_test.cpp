// SPC objects: creation and release, the guard of protected objects, and trigger bindings on the
// kernel with another process (the kernel console) writing the tags.
#include "spckit.h"

namespace obj_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One recorded callback: the object whose binding fired and the second word given at binding.
struct Call {
  SPC_REC* obj;
  KVDTP_WORD word;
};
// The trigger library calls a plain function, which can hold no state of its own, so the calls are
// collected in a global. It outlives each test and is therefore cleared in SetUp.
std::vector<Call> g_calls;

// The first word carries the object's address as an integer and is cast back here, so a binding
// made with anything else in that place would record a wrong pointer.
void handler(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  if (nwords >= 2) g_calls.push_back({reinterpret_cast<SPC_REC*>(words[0]), words[1]});
}
// It does the same as handler but has another address, which lets a test show that removal matches
// on the function.
void other_handler(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) { handler(e, v, n, w); }

class Obj : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    t.get()->dtp = kvdtp_create(80);
    // The order of calls checked in BindingsOnTheKernel rests on this mode.
    kvdtp_set_priority_mode(t.get()->dtp, 1);
  }
  // The loop ends only because freeing the head moves the list on. It runs before the members are
  // destroyed, while the task the objects point to still exists.
  void TearDown() override {
    while (list) spc_rec_free(&list, list);
  }
  // The task has to be set before the object is used for a binding, and the kind selects the
  // refusal text. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  SPC_REC* make(int kind = SPC_KIND_APP) {
    SPC_REC* o = nullptr;
    EXPECT_EQ(spc_rec_create(&list, &o), 0);
    o->task = t.get();
    o->kind = kind;
    return o;
  }
  // The kernel console writes the tag, as a task of another process.
  void write(uint32_t tg, const std::string& value) {
    kvkit::Program w;
    // The console takes the low 16 bits first, then the high ones: 0x00020005 becomes "5:2".
    std::string ref = std::to_string(tg & 0xFFFF) + ":" + std::to_string(tg >> 16);
    ASSERT_TRUE(w.start({std::string(KV_BIN_DIR) + "/kvkern", "write", p.name(), "U1", ref, value}, p.env()));
    // The write must be complete before a test dispatches, or the change might not be there yet.
    ASSERT_EQ(w.wait_exit(30000), 0) << w.output();
  }
  int dispatch() { return kvdtp_dispatch(t.get()->dtp, t.id()); }

  Plant p;
  SpcTask t{p};
  SPC_REC* list = nullptr;
};

// The first word is filled with an object's address before a binding that is to succeed; the
// second tells the bindings apart in g_calls.
KVDTP_WORD w1[2] = {0, 1}, w2[2] = {0, 2};

}  // namespace

TEST_F(Obj, CreateAndFree) {
  SPC_REC* a = make();
  SPC_REC* b = make(SPC_KIND_CHART);
  SPC_REC* c = make();
  EXPECT_EQ(list, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(c->prev, b);
  // An unbound tag is recognised by 0xFFFF in its low half, and a new object has to start with
  // these tags unbound.
  for (uint32_t tg : {a->msg_tag, a->db_mbx, a->disable_tag, a->scroll_tag, a->state_tag.tag, a->loc_tag.tag,
                      a->adhoc_tag.tag})
    EXPECT_EQ(tg & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(a->loc_tag.kind, KV_MESSAGE);
  EXPECT_EQ(a->loc_tag.len, 16);
  EXPECT_EQ(a->subg_tag.len, 42);
  EXPECT_EQ(a->subg_tag.name, 11108);
  EXPECT_EQ(a->qty_tag.kind, KV_LONG);
  // The reference points into the record itself, so a bytewise copy of a record would still refer
  // to the original's state.
  EXPECT_EQ(a->state_tag.value, &a->state);
  EXPECT_EQ(a->plan_id, 0);
  spc_rec_free(&list, b);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->prev, a);
  SPC_REC* stray = nullptr;
  SPC_REC* other = nullptr;
  ASSERT_EQ(spc_rec_create(&other, &stray), 0);
  // The record must stay alive as well as linked, since it is freed through its own list below.
  spc_rec_free(&list, stray);  // not on this list: nothing happens
  EXPECT_EQ(other, stray);
  spc_rec_free(&other, stray);
  EXPECT_EQ(other, nullptr);
  spc_rec_free(&list, nullptr);
  EXPECT_EQ(spc_rec_create(nullptr, &stray), -1);
  EXPECT_EQ(spc_rec_create(&list, nullptr), -1);
}

TEST_F(Obj, ChangeRefusedWithItsText) {
  ASSERT_TRUE(p.ok());
  struct Case {
    int kind;
    int16_t plan_override, key_lock;
    int result;
    const char* text;
  };
  // The plan is checked before the key lock: the second case sets both and gets the plan's text.
  // With the lock alone, the text depends on the kind of object.
  const std::vector<Case> cases = {
      {SPC_KIND_APP, 1, 0, 1, "Change refused: plan PLAN7 is in force"},
      {SPC_KIND_CHART, 1, 1, 1, "Change refused: plan PLAN7 is in force"},
      {SPC_KIND_APP, 0, 1, 1, "Change refused: the keys of an enabled application are locked"},
      {SPC_KIND_CHART, 0, 1, 1, "Change to As-Mon Chart Prohibited"},
      {SPC_KIND_APP, 0, 0, 0, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    SPC_REC* o = make(c.kind);
    // Each case has its own message tag, 8 to 12. On a shared one the last case, which expects no
    // text, would find the refusal of the case before.
    o->msg_tag = tag(T_MSG, 8 + i++);
    std::snprintf(o->plan, sizeof o->plan, "PLAN7");
    o->plan_override = c.plan_override;
    o->key_lock = c.key_lock;
    EXPECT_EQ(spc_change_refused(o), c.result);
    EXPECT_EQ(p.read_text(o->msg_tag), c.text);
  }
  // Without an object the change counts as refused.
  EXPECT_EQ(spc_change_refused(nullptr), 1);
}

TEST_F(Obj, BindingsOnTheKernel) {
  ASSERT_TRUE(p.ok());
  spc_trace_open(t.get(), SPC_SEV_CODE);
  const uint32_t tg = tag(T_ANA, 6), none = RTDB_UNBOUND;
  SPC_REC* a = make();
  SPC_REC* b = make();
  a->msg_tag = tag(T_MSG, 6);

  // An unbound or null tag is refused without a trace line, unlike the null handler below.
  EXPECT_EQ(Dtp_Insert(a, &none, handler, 2, w1, 5, 0), -1);
  EXPECT_EQ(Dtp_Insert(a, nullptr, handler, 2, w1, 5, 0), -1);
  EXPECT_FALSE(has(p.trace("sd"), "Cannot bind"));
  EXPECT_EQ(Dtp_Insert(a, &tg, nullptr, 2, w1, 5, 0), -1);  // refused by the trigger library
  EXPECT_TRUE(has(p.trace("sd"), "Cannot bind a trigger tag (Dtp_Insert)"));

  // One handler bound twice with two priorities runs twice, in priority order.
  w1[0] = w2[0] = reinterpret_cast<KVDTP_WORD>(a);
  // Priority 7 is bound before 5, so that binding order and priority order differ. The words then
  // arrive as 1, 3, 2 for priorities 5, 6, 7.
  ASSERT_EQ(Dtp_Insert(a, &tg, handler, 2, w2, 7, 0), 0);
  ASSERT_EQ(Dtp_Insert(a, &tg, handler, 2, w1, 5, 0), 0);
  KVDTP_WORD wb[2] = {reinterpret_cast<KVDTP_WORD>(b), 3};
  ASSERT_EQ(Dtp_Insert(b, &tg, handler, 2, wb, 6, 0), 0);
  write(tg, "11");
  EXPECT_EQ(dispatch(), 0);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].word, 1u);
  EXPECT_EQ(g_calls[1].word, 3u);
  EXPECT_EQ(g_calls[2].word, 2u);

  // Removal by object takes that object's bindings only.
  g_calls.clear();
  // The null arguments leave tag and handler open, so the object's address in the first word alone
  // decides.
  EXPECT_EQ(kvdtp_remove_callbacks(t.get()->dtp, nullptr, nullptr, reinterpret_cast<KVDTP_WORD>(a)), 0);
  write(tg, "12");
  EXPECT_EQ(dispatch(), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].obj, b);

  // Dtp_Remove takes the object's bindings of that tag and handler.
  EXPECT_EQ(Dtp_Remove(a, &tg, handler), 0);  // none left of a: nothing changes
  // Another handler matches nothing, yet the answer is 0; the write of 13 shows that b's binding
  // is still there.
  EXPECT_EQ(Dtp_Remove(b, &tg, other_handler), 0);
  EXPECT_EQ(Dtp_Remove(b, &none, handler), -1);
  g_calls.clear();
  write(tg, "13");
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(Dtp_Remove(b, &tg, handler), 0);
  g_calls.clear();
  write(tg, "14");
  dispatch();
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Obj, AChangeBeforeBindingAndTheClearFlag) {
  ASSERT_TRUE(p.ok());
  SPC_REC* a = make();
  w1[0] = reinterpret_cast<KVDTP_WORD>(a);
  const uint32_t kept = tag(T_ANA, 7), cleared = tag(T_ANA, 8);
  write(kept, "5");
  write(cleared, "5");
  // The last argument 1 discards the change already waiting on the tag, while 0 lets it fire at
  // the next dispatch. The first dispatch must come before kept is bound, or that tag's change
  // would hide the result.
  ASSERT_EQ(Dtp_Insert(a, &cleared, handler, 2, w1, 5, 1), 0);
  EXPECT_EQ(dispatch(), KVDTP_ENOCHANGE);
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(Dtp_Insert(a, &kept, handler, 2, w1, 5, 0), 0);
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(Obj, AGuardedTagIsWrittenBack) {
  ASSERT_TRUE(p.ok());
  SPC_REC* a = make();
  a->msg_tag = tag(T_MSG, 7);
  a->key_lock = 1;
  const uint32_t loc = tag(T_MSG, 12), qty = tag(T_LNG, 12);
  std::snprintf(a->loc, sizeof a->loc, "LINE1");
  // 70000 is above 65535, so a write-back through 16 bits would show.
  a->qty = 70000;
  // The binding is given the address of the object's field, whose value goes back to the tag when
  // the guard refuses a change.
  ASSERT_EQ(Dtp_InsertReject(a, &loc, a->loc, 11, 11088, KV_MESSAGE), 0);
  ASSERT_EQ(Dtp_InsertReject(a, &qty, &a->qty, 11, 11004, KV_LONG), 0);
  write(loc, "LINE2");
  write(qty, "3");
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(p.read_text(loc), "LINE1");
  EXPECT_EQ(p.read_int(qty), 70000);
  EXPECT_EQ(p.read_text(a->msg_tag), "Change refused: the keys of an enabled application are locked");
  // Its own write-back does not call it again.
  EXPECT_EQ(dispatch(), KVDTP_ENOCHANGE);
  EXPECT_EQ(Dtp_RemoveReject(a, &loc), 0);
  write(loc, "LINE3");
  EXPECT_EQ(dispatch(), KVDTP_ENOCHANGE);
  EXPECT_EQ(p.read_text(loc), "LINE3");
  // The two-word and three-word forms refuse null companions.
  EXPECT_EQ(Dtp_Insert2(a, nullptr, &loc, handler, 5), -1);
  EXPECT_EQ(Dtp_Insert3(a, nullptr, nullptr, &loc, handler, 5), -1);
  int companion = 0;
  // Only the companion's address matters: it arrives as the second word, after the object.
  EXPECT_EQ(Dtp_Insert2(a, &companion, &loc, handler, 5), 0);
  write(loc, "LINE4");
  EXPECT_EQ(dispatch(), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].obj, a);
  EXPECT_EQ(g_calls[0].word, reinterpret_cast<KVDTP_WORD>(&companion));
}

}  // namespace obj_test
