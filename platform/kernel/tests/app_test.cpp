// Creating an application: the main section's size and table offsets, the objects it makes,
// refusal of a second application of the same name, and deletion that leaves nothing.
#include <sys/stat.h>

#include <algorithm>

#include "kvk_testing.h"
#include "kvshm.h"

namespace app_test {

using namespace kvtest;
using namespace kvshm;

TEST(KernelApp, MainSectionHasTheSizeAndOffsetsOfTheFormula) {
  App a;
  ASSERT_GE(a.slot, 0);
  char mn[32];
  ker_main_name(mn, a.slot);
  struct stat st{};
  int fd = shm_open(mn, O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  // kusers 2, kprocs 3 in the standard definition; the same check with kprocs 2 below.
  EXPECT_EQ(uint64_t(st.st_size), main_size(2, 16, 64, 3));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  KVA_DEF d2 = standard_def(unique_name("KQ"));
  d2.users = {{"U1", "D1"}, {"U3", "D2"}};
  App b(d2);
  ASSERT_GE(b.slot, 0);
  UGD* u = ker_find_app(b.name.c_str());
  ASSERT_NE(u, nullptr);
  uint32_t base = ka(u);
  EXPECT_EQ(base, ker_map_base());
  EXPECT_EQ(+u->kprocs, 2u);
  EXPECT_EQ(+u->kusers, 2u);
  EXPECT_EQ(std::string(u->sig), "KVK");
  EXPECT_EQ(+u->kversion, 1617u);
  EXPECT_EQ(+u->maxsegs, u->maxvalsegs + 400);
  uint32_t size = main_size(2, 16, 64, 2);
  EXPECT_EQ(size, 36 * 2 + 22 * 16 + 32 * 64 + 28638 * 2 + 3844 * 4 + 28838u);
  EXPECT_EQ(+u->seg_tab, base + 1998);
  EXPECT_EQ(+u->domain_tab, base + 1998 + 22 * 416);
  EXPECT_EQ(+u->inst_tab, u->domain_tab + 2 * 36);
  EXPECT_EQ(+u->mbx_tab, u->inst_tab + 2 * 26910);
  EXPECT_EQ(+u->ext_tab, u->mbx_tab + 64 * 32);
  EXPECT_EQ(+u->reserved_block, u->ext_tab + 2 * 128);
  EXPECT_EQ(+u->type_tab, u->reserved_block + 7040);
  EXPECT_EQ(+kp<INSTREC>(u->inst_tab)[0].pidt, u->type_tab + 8000);
  EXPECT_EQ(+kp<INSTREC>(u->inst_tab)[1].pidt, u->type_tab + 8000 + 1600);
  EXPECT_EQ(+u->crit_buff_id, u->type_tab + 8000 + 2 * 1600);
  EXPECT_EQ(+u->crit_buff_pid, u->crit_buff_id + 1000);
  EXPECT_EQ(+u->event_tab, u->crit_buff_pid + 2000);
  EXPECT_EQ(+u->event_tab + 4 * 3844, base + size);
  SEGENT* s0 = kp<SEGENT>(u->seg_tab);
  EXPECT_EQ(+s0->view, base);
  EXPECT_EQ(+s0->size, size);
  EXPECT_EQ(+s0->used, size);
  // Domains and instances in table order.
  DOMENT* dt = kp<DOMENT>(u->domain_tab);
  EXPECT_STREQ(dt[1].parent, "D1");
  EXPECT_EQ(+dt[0].ninst, 1u);
  INSTREC* in = kp<INSTREC>(u->inst_tab);
  EXPECT_STREQ(in[1].user, "U3");
  EXPECT_EQ(+in[1].domain, 1u);
  EXPECT_EQ(+in[0].running, 1u);
  EXPECT_EQ(+u->uflags & 0x2, 0x2);
  // The data types: type 0 names nothing, the others as defined.
  DTYPE* ty = kp<DTYPE>(u->type_tab);
  EXPECT_EQ(+ty[0].count, 0);
  EXPECT_EQ(+u->ntypes, 8u);
  EXPECT_EQ(+ty[4].ktype, KV_MESSAGE);
  EXPECT_EQ(+ty[4].dsize, 120);
  EXPECT_EQ(+ty[6].sclass, 3);
  EXPECT_EQ(+ty[6].ssize, 20);
  EXPECT_EQ(+ty[6].val_size, 24u * 4);
  EXPECT_EQ(+ty[1].chg_size, 64u);
  // A fresh mailbox heap is one free block with every map entry free.
  ASSERT_GE(+u->nmbx, 1u);
  MBXHEAP* h = kp<MBXHEAP>(u->mbx_tab);
  EXPECT_EQ(+h->mapndx, 0);
  EXPECT_EQ(+h->nmap, 1000);
  EXPECT_EQ(+h->usiz, 16);
  EXPECT_EQ(+h->fblks, 1);
  EXPECT_EQ(+h->ublks, 0);
  EXPECT_EQ(+h->first, h->map + 2000);
  ker_release_app();
}

TEST(KernelApp, SecondCreateOfTheSameNameIsRefused) {
  App a;
  std::string err;
  KVA_DEF again = standard_def(a.name);
  EXPECT_EQ(kva_create(again, &err), KVA_E_EXISTS);
  EXPECT_NE(err.find("exists"), std::string::npos) << err;
}

TEST(KernelApp, DeleteLeavesNothingBehind) {
  std::string name = unique_name("KD");
  std::string err;
  int slot = create_app(standard_def(name), &err);
  ASSERT_GE(slot, 0) << err;
  EXPECT_GE(kva_objects(name, slot).size(), 4u);  // main, SYNC, value, heap and mailbox segments
  EXPECT_EQ(kva_delete(name, &err), 0) << err;
  EXPECT_TRUE(app_gone(name, slot));
  EXPECT_EQ(kva_delete(name, &err), KVA_E_NOTFOUND);
  scrub(name, slot);
}

TEST(KernelApp, BadDefinitionsAreRefused) {
  struct Case {
    const char* what;
    void (*edit)(KVA_DEF&);
  } cases[] = {
      {"blank in name", [](KVA_DEF& d) { d.name = "a b"; }},
      {"name too long", [](KVA_DEF& d) { d.name = "abcdefghijklmnopq"; }},
      {"no users", [](KVA_DEF& d) { d.users.clear(); }},
      {"user in unknown domain", [](KVA_DEF& d) { d.users[0].domain = "NONE"; }},
      {"unknown parent", [](KVA_DEF& d) { d.domains[1].parent = "NONE"; }},
      {"bad kind", [](KVA_DEF& d) { d.types[0].kind = 6; }},
      {"zero elements", [](KVA_DEF& d) { d.types[0].count = 0; }},
      {"user twice", [](KVA_DEF& d) { d.users.push_back(d.users[0]); }},
  };
  for (const Case& c : cases) {
    KVA_DEF d = standard_def(unique_name("KB"));
    c.edit(d);
    std::string err;
    EXPECT_EQ(kva_create(d, &err), KVA_E_ARG) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
    scrub(d.name, -1);
  }
}

// The objects of an application are those carrying its name: another application's main
// section in a slot it once had is not among them.
TEST(KernelApp, ObjectsAreOnlyTheApplicationsOwn) {
  App a, b;
  ASSERT_GE(a.slot, 0);
  ASSERT_GE(b.slot, 0);
  char mn[32];
  ker_main_name(mn, a.slot);
  std::vector<std::string> own = kva_objects(a.name, a.slot);
  EXPECT_NE(std::find(own.begin(), own.end(), std::string(mn + 1)), own.end());
  for (const std::string& o : own) EXPECT_TRUE(o == mn + 1 || o.rfind(a.name + "_", 0) == 0) << o;
  ker_main_name(mn, b.slot);
  std::vector<std::string> other = kva_objects(a.name, b.slot);
  EXPECT_EQ(std::find(other.begin(), other.end(), std::string(mn + 1)), other.end());
  EXPECT_EQ(other.size(), own.size() - 1);
}

// A call from outside the tasks that finds the application damaged (its SYNC object or a
// segment gone) fails, and leaves the process free to create or attach another one.
TEST(KernelApp, FailedAttachLeavesNothingAttached) {
  App a;
  ASSERT_GE(a.slot, 0);
  char name[64];
  ker_seg_name(name, a.name.c_str(), a.slot, 2);
  ASSERT_EQ(shm_unlink(name), 0);
  std::string err;
  EXPECT_EQ(kva_stop(a.name, &err), KVA_E_NOTFOUND);
  EXPECT_NE(err.find("SEG02"), std::string::npos) << err;
  EXPECT_EQ(ker_attached(), nullptr);
  ker_sync_name(name, a.name.c_str(), a.slot);
  ASSERT_EQ(shm_unlink(name), 0);
  EXPECT_LT(kva_define_task(a.name, "U1", "", "T", "", 0, 0, &err), 0);
  EXPECT_NE(err.find("SYNC"), std::string::npos) << err;
  EXPECT_EQ(ker_attached(), nullptr);
  EXPECT_EQ(kva_signal(a.name, "U1", "", 5, &err), KVA_E_NOTFOUND);
  EXPECT_EQ(kva_delete(a.name, &err), KVA_E_NOTFOUND);
  EXPECT_EQ(ker_attached(), nullptr);
  App b;
  EXPECT_GE(b.slot, 0);
}

}  // namespace app_test
