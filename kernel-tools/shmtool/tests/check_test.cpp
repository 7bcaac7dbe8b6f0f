// The heap and mailbox checks: quiet on healthy memory, and on crafted damage each consistency
// error reported, without a crash, whatever the damage. Every case damages its own fresh
// application (the tasks that filled it have ended), runs the real program and compares the
// messages it printed.
#include <functional>

#include "shmtool_testing.h"

namespace check_test {

using namespace sttest;
using namespace kvshm;
using kvtest::App;
using kvtest::Proc;

namespace {

// This process attached to a test application, for damaging its memory.
struct Attached {
  UGD* u = nullptr;
  explicit Attached(const std::string& name) {
    // u stays null when the application is not found, so each test asserts it before touching
    // memory.
    u = ker_find_app(name.c_str());
    if (u) {
      ker_open_mutexes();
      ker_map_segments(nullptr);
    }
  }
  ~Attached() { ker_release_app(); }
};

// A filled application: message values in the heap, and waiting messages M0 and M1 in OPER's
// INBOX[0], M2 in INBOX[1] and M3 in SHARED[0].
std::unique_ptr<App> filled_app() {
  // A unique name gives every case its own application, so damage from one case cannot reach the
  // next.
  auto app = std::make_unique<App>(shm_def(kvtest::unique_name("MC")));
  Proc w(app->name, "OPER", "PLANT");
  EXPECT_GE(Proc::result(w.call("reg WRITER")), 0);
  // The tag comes first and the length second: mwrite 3:0 40 2 queues M1 with 40 bytes in type 3,
  // element 0, which the dump later shows as Len=40.
  for (const char* c : {"write 2:0 hello", "write 2:1 world", "mwrite 3:0 10 1", "mwrite 3:0 40 2", "mwrite 3:1 0 3",
                        "mwrite 4:0 100 4"})
    EXPECT_EQ(Proc::result(w.call(c)), 0) << c;
  EXPECT_EQ(Proc::result(w.call("exit")), 0);
  return app;
}

// The heap segment and its first three blocks (two message values, then the free rest).
struct Heap {
  uint32_t seg = 0;
  SEGENT* e = nullptr;
  HEAPSEG* h = nullptr;
  HEAPBLK* b[3] = {};
  explicit Heap(UGD* u) {
    // Segment 0 is left out, as in stm_heap_segment, which refuses it.
    for (uint32_t s = 1; s < u->nsegs; s++) {
      SEGENT* x = kp<SEGENT>(u->seg_tab) + s;
      if (x->flags & SEGF_HEAP) {
        seg = s;
        e = x;
        break;
      }
    }
    // Without a heap segment h and b stay null; the test asserts e before it uses them.
    if (!e) return;
    h = kp<HEAPSEG>(e->view);
    b[0] = kp<HEAPBLK>(e->view + 8);
    // The next header lies 20 + size bytes after this one, the same step as in stm_heap_walk: a
    // block of size 12 is followed by one 32 bytes on. The sizes are followed unchecked, so this
    // must run before any damage.
    for (int i = 1; i < 3; i++) b[i] = kp<HEAPBLK>(ka(b[i - 1]) + 20 + b[i - 1]->size);
  }
};

// Lower case without a prefix, to match the %lx of the printed addresses.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// The heap check's messages in the order printed (two of them end without a line end).
std::vector<std::string> dbrt_messages(const std::string& out) {
  static const std::string kTag = "dbrt_test(): ";
  std::vector<std::string> v;
  // Searching for the tag instead of splitting into lines keeps messages apart that follow each
  // other on one line.
  for (size_t at = out.find(kTag); at != std::string::npos; at = out.find(kTag, at + 1)) {
    size_t seg = out.find("seg ", at);
    if (seg == std::string::npos) break;
    // A message ends after the digits of its segment number, so "Bad sizein seg 2" directly
    // followed by another tag still comes out whole.
    size_t end = seg + 4;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) end++;
    static const std::string kUnmapped = " is not mapped; not checked";
    // Only the message for an unmapped segment has words after the number; they are kept so that
    // the comparison covers them too.
    if (out.compare(end, kUnmapped.size(), kUnmapped) == 0) end += kUnmapped.size();
    v.push_back(out.substr(at + kTag.size(), end - at - kTag.size()));
  }
  return v;
}

}  // namespace

TEST(ShmtoolHeapCheck, HealthyQuietAndEachDamageReported) {
  struct Case {
    const char* what;
    std::function<void(UGD*, Heap&)> damage;
    // Built from the segment number and the block addresses only, not from header contents, so the
    // damage does not alter what is expected.
    std::function<std::vector<std::string>(const Heap&)> want;  // null: only that it ends by itself
  } cases[] = {
      {"healthy", [](UGD*, Heap&) {}, [](const Heap&) { return std::vector<std::string>{}; }},
      {"owner of a middle block", [](UGD*, Heap& h) { h.b[1]->owner = 0; },
       [](const Heap& h) { return std::vector<std::string>{"Bad block " + hex(ka(h.b[1])) + " in seg " + std::to_string(h.seg)}; }},
      {"previous-block field", [](UGD*, Heap& h) { h.b[1]->prev = ka(h.b[1]); },
       [](const Heap& h) { return std::vector<std::string>{"Bad block " + hex(ka(h.b[1])) + " in seg " + std::to_string(h.seg)}; }},
      {"first block with a previous block", [](UGD*, Heap& h) { h.b[0]->prev = 4; },
       [](const Heap& h) { return std::vector<std::string>{"Bad block " + hex(ka(h.b[0])) + " in seg " + std::to_string(h.seg)}; }},
      {"last block short of the end", [](UGD*, Heap& h) { h.b[2]->size -= 4; },
       [](const Heap& h) { return std::vector<std::string>{"Bad sizein seg " + std::to_string(h.seg)}; }},
      {"last block past the end", [](UGD*, Heap& h) { h.b[2]->size = 0xFFFFFF00u; },
       [](const Heap& h) { return std::vector<std::string>{"Bad sizein seg " + std::to_string(h.seg)}; }},
      {"no good block at all", [](UGD*, Heap& h) { h.b[0]->owner = h.b[1]->owner = h.b[2]->owner = 1; },
       [](const Heap& h) {
         // Sizes and links are intact, so the walk still visits all three blocks and the free list
         // passes. No block is good, so last_good_end never reaches the segment's end and the size
         // message comes as well.
         std::string s = " in seg " + std::to_string(h.seg);
         return std::vector<std::string>{"Bad block " + hex(ka(h.b[0])) + s, "Bad block " + hex(ka(h.b[1])) + s,
                                         "Bad block " + hex(ka(h.b[2])) + s, "Bad sizein seg " + std::to_string(h.seg)};
       }},
      {"used block linked as free", [](UGD*, Heap& h) { h.b[1]->nextfree = ka(h.b[2]); },
       [](const Heap& h) { return std::vector<std::string>{"Bad free list in seg " + std::to_string(h.seg)}; }},
      {"list head inside a block", [](UGD*, Heap& h) { h.h->freelist = ka(h.b[0]) + 4; },
       [](const Heap& h) { return std::vector<std::string>{"Bad free list in seg " + std::to_string(h.seg)}; }},
      {"list head outside the segment", [](UGD*, Heap& h) { h.h->freelist = 0x7fff0000u; },
       [](const Heap& h) { return std::vector<std::string>{"Bad free list in seg " + std::to_string(h.seg)}; }},
      {"free list loops", [](UGD*, Heap& h) { h.b[2]->nextfree = ka(h.b[2]); },
       [](const Heap& h) { return std::vector<std::string>{"Bad free list in seg " + std::to_string(h.seg)}; }},
      {"head with a previous free block", [](UGD*, Heap& h) { h.b[2]->prevfree = ka(h.b[1]); },
       [](const Heap& h) { return std::vector<std::string>{"Bad free list in seg " + std::to_string(h.seg)}; }},
      {"heap segment not mappable", [](UGD*, Heap& h) { h.e->view = 0x10000000u; },
       [](const Heap& h) { return std::vector<std::string>{"seg " + std::to_string(h.seg) + " is not mapped; not checked"}; }},
      {"scrambled headers", [](UGD*, Heap& h) { std::memset(h.h, 0xA5, 120); }, nullptr},
      {"sizes walk into the data", [](UGD*, Heap& h) { h.b[0]->size = 3; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<App> app = filled_app();
    ASSERT_GE(app->slot, 0);
    std::vector<std::string> want;
    {
      // The inner scope detaches this process before shmtool runs; the damage stays behind in the
      // application's memory.
      Attached a(app->name);
      ASSERT_NE(a.u, nullptr);
      Heap h(a.u);
      ASSERT_NE(h.e, nullptr);
      // Two used blocks and then the free one at the head of the list. The free-list cases count
      // on this: giving b[1] a nextfree makes two blocks look free while the list holds one.
      ASSERT_EQ(h.h->freelist, ka(h.b[2]));  // the layout the cases assume
      if (c.want) want = c.want(h);
      c.damage(a.u, h);
    }
    // Both options run the heap check; -lmr also walks the damaged heap again for the block dump,
    // which must end too.
    for (const char* opt : {"-lm", "-lmr"}) {
      Outcome r = shmtool({opt, app->name});
      ASSERT_TRUE(r.exited) << opt << " did not end by itself";
      EXPECT_EQ(r.status, 0);
      // A known damage must give exactly its messages in order. Where the outcome depends on the
      // bytes the walk meets, one message of any kind is enough.
      if (c.want) EXPECT_EQ(dbrt_messages(r.out), want) << opt << "\n" << r.out;
      else EXPECT_FALSE(dbrt_messages(r.out).empty()) << r.out;
    }
  }
}

namespace {

// A waiting message: its reference, block, heap and unit.
struct Msg {
  // The low 16 bits are the heap number and the next ten the map index: 0x00050001 is entry 5 of
  // heap 1.
  uint32_t ref = 0;
  // Null when the reference did not resolve; heap, unit and ndx are then unset as well.
  MBXBLK* blk = nullptr;
  MBXHEAP* heap = nullptr;
  uint32_t unit = 0, ndx = 0;
};

MBXELEM* element(UGD* u, int inst, int type, int j) {
  const DTYPE* d = kp<DTYPE>(u->type_tab) + type;
  const PIDT* p = kp<PIDT>(ker_instance(inst)->pidt) + type;
  // Elements lie ssize + 4 bytes apart, as in stm_mbx_messages: with an ssize of 12, element 1
  // starts 16 bytes after element 0.
  return kp<MBXELEM>(p->val + uint32_t(j) * (d->ssize + 4u));
}

Msg message(UGD* u, uint32_t ref) {
  Msg m;
  m.ref = ref;
  MBXSTORED* s = ker_resolve_message(ref, nullptr);
  if (!s) return m;
  // The stored message directly follows its block header, so one header back is the block.
  m.blk = reinterpret_cast<MBXBLK*>(s) - 1;
  m.heap = kp<MBXHEAP>(u->mbx_tab) + (ref & 0xFFFF);
  // A unit is 16 bytes: a block 800 bytes after the heap's first block is unit 50.
  m.unit = (ka(m.blk) - m.heap->first) / 16;
  m.ndx = (ref >> 16) & 0x3FF;
  return m;
}

// Map entries are two bytes each, so entry 5 is at byte 10 of the map.
void set_map(const Msg& m, uint32_t k, uint16_t unit) { st16(kp<uint8_t>(m.heap->map) + 2 * k, unit); }

struct Box {
  UGD* u;
  Msg m0, m1;  // the two messages of OPER's INBOX[0]
  // The message line that shows the first message of M1's heap (M0 may lie in another heap).
  std::string first_in_m1_heap() const {
    // The dump stops a queue at its first unreadable message. If M0 shares M1's heap it fails
    // first, as Msg 0; otherwise M0 still prints and M1 fails as Msg 1.
    return (m0.ref & 0xFFFF) == (m1.ref & 0xFFFF) ? "\t\tMsg 0 - Rv=-1; Len=0" : "\t\tMsg 1 - Rv=-1; Len=0";
  }
};

// Texts of the installation's message file with their arguments.
std::string map1(unsigned k) { return " Map entry " + std::to_string(k) + ": its block has another map index"; }
std::string map2(unsigned k, unsigned n) { return "  - map index " + std::to_string(k) + " beyond nmap " + std::to_string(n); }
std::string map3(unsigned k, unsigned want, unsigned real) {
  // Both offsets are in bytes, so callers pass units times 16.
  return "  - map entry " + std::to_string(k) + " gives offset " + std::to_string(want) + ", block is at " +
         std::to_string(real);
}
std::string nombx(unsigned h, uint32_t addr) {
  return "Mailbox heap " + std::to_string(h) + " at " + hex(addr) + " is not mapped; not checked";
}

}  // namespace

TEST(ShmtoolMailboxCheck, HealthyQuietAndEachDamageReported) {
  struct Want {
    std::vector<std::string> lines;     // whole lines that must be there
    // Only the ends are compared, because these lines begin with unit, index and sequence values
    // that vary with the layout.
    std::vector<std::string> suffixes;  // block lines that must end so
    std::vector<std::string> absent;    // lines that must not be there
  };
  struct Case {
    const char* what;
    std::function<Want(Box&)> damage;  // damages and says what the dump must show
  } cases[] = {
      {"healthy",
       [](Box&) {
         // M0, M1, M2 and M3 in that order; the line with Len=0 is the empty message M2.
         return Want{{"\t\tMsg 0 - Rv=0; Len=10", "\t\tMsg 1 - Rv=0; Len=40", "\t\tMsg 0 - Rv=0; Len=0", "\t\tMsg 0 - Rv=0; Len=100"},
                     {},
                     {}};
       }},
      {"map entry points at another block",
       [](Box& b) {
         Msg m3 = message(b.u, element(b.u, 0, 4, 0)->first);
         // M1's entry now gives the unit of M3's block. The entry check and the check of M1's own
         // block both report it, and M1 no longer resolves, while M0 before it still does.
         set_map(b.m1, b.m1.ndx, uint16_t(m3.unit));
         return Want{{map1(b.m1.ndx), "\t\tMsg 0 - Rv=0; Len=10", "\t\tMsg 1 - Rv=-1; Len=0"},
                     {map3(b.m1.ndx, m3.unit * 16, b.m1.unit * 16)},
                     {"\t\tMsg 1 - Rv=0; Len=40"}};
       }},
      {"block map index beyond the map",
       [](Box& b) {
         // The upper six bits keep the sequence, so only the index is wrong. With an nmap of 1000
         // the last valid index is 999, and 1000 is the first one refused.
         b.m1.blk->mb_map = uint16_t((b.m1.blk->mb_map & 0xFC00) | 1000);
         return Want{{map1(b.m1.ndx), "\t\tMsg 1 - Rv=-1; Len=0"}, {map2(1000, 1000)}, {}};
       }},
      {"block of no size",
       [](Box& b) {
         // The dump prints this block and then leaves the walk, since a size of 0 would never move
         // it on.
         b.m1.blk->units = 0;
         return Want{{"\t\tMsg 1 - Rv=-1; Len=0"}, {"siz=0"}, {}};
       }},
      {"message block at the very end of the heap",
       [](Box& b) {
         // The last free block is cut short, and a two-unit block made behind it that M1's map
         // entry names: it resolves, but cannot hold a stored message.
         MBXHEAP* h = b.m1.heap;
         uint32_t u = 0;
         MBXBLK* last = nullptr;
         // Stops with last on the block that reaches the end of the heap; this needs a healthy
         // heap, where every size is above 0.
         while (u < MBX_UNITS) {
           last = kp<MBXBLK>(h->first + u * 16);
           u += last->units;
         }
         uint32_t lu = (ka(last) - h->first) / 16;
         // The shortened block ends two units before the end, so the dump's walk lands exactly on
         // the new one: at lu = 100 its size becomes MBX_UNITS - 102.
         last->units = uint16_t(MBX_UNITS - 2 - lu);
         MBXBLK* tail = kp<MBXBLK>(h->first + (MBX_UNITS - 2) * 16u);
         // With M1's own mb_map the new block agrees with the map entry, so no entry error is
         // expected; only M1's real block is reported, as no longer where its entry points.
         tail->mb_map = b.m1.blk->mb_map;
         tail->units = 2;
         set_map(b.m1, b.m1.ndx, uint16_t(MBX_UNITS - 2));
         return Want{{"\t\tMsg 1 - Rv=-1; Len=0"}, {map3(b.m1.ndx, (MBX_UNITS - 2) * 16u, b.m1.unit * 16)}, {}};
       }},
      {"first message reference of another heap",
       [](Box& b) {
         // The low half names heap 0xFFF9, which the application does not have. M2 is the only
         // empty message, so its line must be gone.
         element(b.u, 0, 3, 1)->first = 0x0000FFF9u;
         return Want{{"\tMailbox Tag 3:1 -- Count = 1", "\t\tMsg 0 - Rv=-1; Len=0"}, {}, {"\t\tMsg 0 - Rv=0; Len=0"}};
       }},
      {"count beyond the queue",
       [](Box& b) {
         // One message is really queued. The dump shows it and must then stop at the first
         // reference it cannot read, not trust the count.
         element(b.u, 0, 3, 1)->count = 3000;
         return Want{{"\tMailbox Tag 3:1 -- Count = 3000", "\t\tMsg 0 - Rv=0; Len=0"}, {}, {}};
       }},
      {"heap map not mapped",
       [](Box& b) {
         // Taken from the reference, because the warning names the heap by number.
         uint32_t hi = b.m1.ref & 0xFFFF;
         b.m1.heap->map = 0x7000000u;
         return Want{{nombx(hi, 0x7000000u), b.first_in_m1_heap()}, {}, {}};
       }},
      {"more heaps counted than made",
       [](Box& b) {
         // The old count is the index of the first heap never made; its map address is still 0,
         // which the warning shows.
         uint32_t n = b.u->nmbx;
         b.u->nmbx = b.u->maxmbx;
         return Want{{nombx(n, 0)}, {}, {}};
       }},
      {"instance data type table elsewhere",
       [](Box& b) {
         // Instance 1's user line must still appear, but none of its mailboxes. Count = 0 for 3:0
         // can only come from that instance, as OPER's holds two messages.
         kp<INSTREC>(b.u->inst_tab)[1].pidt = 0x10;
         return Want{{"\tUser: MAINT - RUN "}, {}, {"\tMailbox Tag 3:0 -- Count = 0"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<App> app = filled_app();
    ASSERT_GE(app->slot, 0);
    Want want;
    {
      Attached a(app->name);
      ASSERT_NE(a.u, nullptr);
      Box b{a.u, message(a.u, element(a.u, 0, 3, 0)->first), {}};
      ASSERT_NE(b.m0.blk, nullptr);
      // The first four bytes of a stored message are the reference of the next one, so M0 leads to
      // M1.
      b.m1 = message(a.u, ld32(reinterpret_cast<uint8_t*>(b.m0.blk + 1)));
      ASSERT_NE(b.m1.blk, nullptr);
      // Each case reads the units and indexes it expects before it overwrites them, so damage and
      // expectation come from one call.
      want = c.damage(b);
    }
    Outcome r = shmtool({"-lmb", app->name});
    ASSERT_TRUE(r.exited) << "did not end by itself";
    EXPECT_EQ(r.status, 0);
    for (const std::string& l : want.lines) EXPECT_TRUE(has_line(r.out, l)) << "missing [" << l << "]\n" << r.out;
    for (const std::string& l : want.absent) EXPECT_FALSE(has_line(r.out, l)) << "unexpected [" << l << "]\n" << r.out;
    for (const std::string& s : want.suffixes) {
      bool found = false;
      // The length is tested first, as the subtraction would wrap around for a line shorter than
      // the suffix.
      for (const std::string& l : grep(r.out, " Memblk "))
        found |= l.size() >= s.size() && l.compare(l.size() - s.size(), s.size(), s) == 0;
      EXPECT_TRUE(found) << "no block line ends with [" << s << "]\n" << r.out;
    }
    // Damaged cases look only for their own messages; this one also proves that no check speaks up
    // without cause.
    if (std::string(c.what) == "healthy") {
      for (const char* err : {"Map entry", "map index", "map entry", "not mapped"})
        EXPECT_EQ(r.out.find(err), std::string::npos) << r.out;
    }
  }
}

TEST(ShmtoolSectionCheck, ASectionThatCannotBeReadIsReportedNotInterpreted) {
  struct Case {
    const char* what;
    std::function<void(UGD*)> damage;
    // Takes the slot, since the report names the section by slot number and not by its application
    // name.
    std::function<std::vector<std::string>(int slot)> want;
  } cases[] = {
      {"no signature", [](UGD* u) { std::memcpy(u->sig, "KV\0", 4); },
       [](int slot) {
         return std::vector<std::string>{"Slot " + std::to_string(slot) + ": not a complete section of this kernel; not interpreted",
                                         "  signature expected 'KVK', found 'KV'"};
       }},
      {"another generation", [](UGD* u) { std::memcpy(u->sig, "NT4\x01", 4); },
       [](int slot) {
         // The byte 0x01 cannot be printed and is expected as a question mark.
         return std::vector<std::string>{"Slot " + std::to_string(slot) + ": not a complete section of this kernel; not interpreted",
                                         "  signature expected 'KVK', found 'NT4?'"};
       }},
      {"instances beyond the section", [](UGD* u) { u->kprocs = 1000; },
       [](int slot) {
         // The signature is intact here, so no signature line follows.
         return std::vector<std::string>{"Slot " + std::to_string(slot) + ": the section's tables do not match its size; not interpreted"};
       }},
      {"segment table elsewhere", [](UGD* u) { u->seg_tab = 0x10; },
       [](int slot) {
         return std::vector<std::string>{"Slot " + std::to_string(slot) + ": the section's tables do not match its size; not interpreted"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<App> app = filled_app();
    ASSERT_GE(app->slot, 0);
    {
      // Attaching comes before the damage, while the application can still be found by name.
      Attached a(app->name);
      ASSERT_NE(a.u, nullptr);
      c.damage(a.u);
    }
    std::vector<std::string> want = c.want(app->slot);
    // The listing and the existence test must both refuse the section with the same report.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-lumrb", app->name}, {"-e", app->name}}) {
      Outcome r = shmtool(args);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0);  // not running as far as -e is concerned
      std::vector<std::string> mine;
      std::vector<std::string> l = lines(r.out);
      // Only lines of this slot count, as other slots may be reported too; the colon keeps slot 1
      // from matching slot 12.
      for (size_t i = 0; i < l.size(); i++)
        if (l[i].rfind("Slot " + std::to_string(app->slot) + ":", 0) == 0) {
          mine.push_back(l[i]);
          // The signature line names no slot, so it is taken only when it directly follows this
          // slot's line.
          if (i + 1 < l.size() && l[i + 1].rfind("  signature", 0) == 0) mine.push_back(l[i + 1]);
        }
      EXPECT_EQ(mine, want) << r.out;
      // The name must not appear anywhere, as that would mean the refused section was read after
      // all.
      EXPECT_EQ(r.out.find(app->name), std::string::npos) << r.out;
    }
  }
}

}  // namespace check_test
