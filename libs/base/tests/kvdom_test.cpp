// Domains and global objects: a Kvapp whose domain tree and global tables are written with ctgen,
// resolved in the own domain and along the parent chain, with the failures of each file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct_testdir.h"
#include "ctgen.h"
#include "kvdom.h"

namespace kvdom_test {

namespace {

using ctgen::tagref;
using kvtest::ScopedEnv;
using kvtest::TempDir;

// U is the expected value of a slot that was looked up and not found. The tests fill outputs with
// 0x12345678 beforehand where they must tell such a slot from one that was never written.
constexpr uint32_t U = DOM_UNRESOLVED;
// Objects 11 and 20 are in the table of "user", 10 and 11 in that of "shared". Number 11 has a
// different tag in each, so the tag returned shows which table answered.
constexpr uint32_t kUser11 = tagref(3, 7), kUser20 = tagref(4, 1);
constexpr uint32_t kShared10 = tagref(5, 2), kShared11 = tagref(5, 3);
// kOutside is expected by no case: a lookup that left the Kvapp would return it for object 10
// instead of U.
constexpr uint32_t kCycA = tagref(7, 1), kCycB = tagref(7, 2), kOutside = tagref(9, 9);
constexpr uint32_t kLonely = tagref(8, 1);

// The fields add up to 16 + 16 + 12 = 44 bytes a record. The rows give only the two names. The
// returned reference belongs to f, so f must outlive its use.
ctgen::Table& domain_table(ctgen::CtFile& f) {
  return f.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]");
}

// Records are two 32-bit words, 8 bytes, written in the order given; an empty list makes a table
// without records. The callers pass dir in lower case, because the lookup lowers the domain name
// before it builds the path.
void write_globals(const std::string& base, const std::string& dir, std::vector<std::pair<uint32_t, uint32_t>> recs) {
  ctgen::CtFile f(0x200);
  auto& t = f.table(1, "GLOBAL").fields("object:u32 tag:u32");
  for (auto& r : recs) t.row({r.first, r.second});
  f.write(base + "/" + dir + "/ct/global.ct");
}

// USER -> SHARED (the root); LINE1 -> "  SHARED"; NOTAB -> SHARED without a global.ct of its own;
// CYCA <-> CYCB; ESCAPE -> "../outside", a directory beside the Kvapp that has a global.ct; lonely
// has a global.ct but no record in domain.ct.
class Domains : public ::testing::Test {
 protected:
  // Runs anew for each test, so a test may delete or overwrite these files without affecting
  // another. app_dir has to be set first, since the paths below and at() are built from it.
  void SetUp() override {
    app_dir = root / "app";
    const std::string& app = app_dir;
    ctgen::CtFile d(0x300);
    domain_table(d)
        .row({"USER", "SHARED"})
        .row({"SHARED", ""})
        .row({"Line1", "  SHARED"})
        .row({"NOTAB", "SHARED"})
        .row({"CYCA", "CYCB"})
        .row({"CYCB", "CYCA"})
        .row({"ESCAPE", "../outside"});
    d.write(app_dir + "/ct/domain.ct");
    write_globals(app, "user", {{11, kUser11}, {20, kUser20}});
    write_globals(app, "shared", {{10, kShared10}, {11, kShared11}});
    write_globals(app, "line1", {{40, tagref(6, 0)}});
    write_globals(app, "cyca", {{50, kCycA}});
    write_globals(app, "cycb", {{51, kCycB}});
    write_globals(app, "lonely", {{60, kLonely}});
    // Written beside app, not in it, so "../outside" taken from the Kvapp names a real table
    // holding object 10. Without it the escape cases would pass merely because the file is absent.
    write_globals(root.path(), "outside", {{10, kOutside}});
  }
  std::string at(const std::string& rel) const { return app_dir + "/" + rel; }
  TempDir root;
  std::string app_dir;
};

TEST_F(Domains, WalkFollowsTheParentChain) {
  struct Case {
    const char* what;
    const char* start;
    std::vector<uint32_t> objs;
    std::vector<uint32_t> tags;
    // The number of slots resolved over the whole chain, not of distinct objects: {11, 11} gives
    // 2, as the record in "user" fills the first slot and the one in "shared" the second.
    int result;
  } cases[] = {
      {"object only in the parent", "USER", {10}, {kShared10}, 1},
      {"own domain wins, the rest from the parent", "USER", {10, 11}, {kShared10, kUser11}, 2},
      {"all found in the own domain", "USER", {20, 11}, {kUser20, kUser11}, 2},
      {"a number asked twice takes one record per slot", "USER", {11, 11}, {kUser11, kShared11}, 2},
      {"start in other case than domain.ct", "uSeR", {10, 20}, {kShared10, kUser20}, 2},
      {"record in mixed case, directory in lower case", "LINE1", {40, 10}, {tagref(6, 0), kShared10}, 2},
      {"leading blanks of the parent are skipped", "line1", {10}, {kShared10}, 1},
      {"a domain without its own global.ct reaches its parent", "NOTAB", {10, 11}, {kShared10, kShared11}, 2},
      {"a parent cycle ends", "CYCA", {50, 51, 99}, {kCycA, kCycB, U}, 2},
      {"the root alone", "SHARED", {10, 20}, {kShared10, U}, 1},
      {"nothing defines it", "USER", {99}, {U}, 0},
      {"a domain not in domain.ct resolves its own table only", "LONELY", {60, 10}, {kLonely, U}, 1},
      {"unknown domain", "NOSUCH", {10}, {U}, 0},
      {"a parent that would leave the Kvapp is not followed", "ESCAPE", {10}, {U}, 0},
      {"nothing asked", "USER", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The walk has to set the outputs itself: where a case expects U, the filler must have been
    // replaced.
    std::vector<uint32_t> tags(c.objs.size(), 0x12345678u);
    int n = int(c.objs.size());
    EXPECT_EQ(dom_walk_globals(tags.data(), n, c.objs.data(), app_dir.c_str(), c.start), c.result);
    EXPECT_EQ(tags, c.tags);
  }
}

TEST_F(Domains, WalkNeedsAUsableDomainTable) {
  struct Case {
    const char* what;
    std::string domain_ct;  // written over ct/domain.ct; empty: removed
  } cases[] = {
      {"no domain.ct", ""},
      {"records of another size", "version 0x200\ntable 1 DOMAIN\n fields name:char[16] parent:char[16]\n row USER SHARED\nend\n"},
      {"no table", "version 0x300\n"},
      {"not a CT file", "magic \"XY\"\ntable 1 DOMAIN\n fields name:char[16] parent:char[16] rest:bytes[12]\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing comes first in each round, so the case with an empty text really runs without the
    // file. When the file is already gone, remove just returns false.
    std::filesystem::remove(at("ct/domain.ct"));
    if (!c.domain_ct.empty()) ctgen::parse(c.domain_ct).write(at("ct/domain.ct"));
    uint32_t objs[] = {10}, tags[] = {0x12345678u};
    // An unusable domain table gives -1 and leaves the outputs alone, whereas a walk that finds
    // nothing gives 0 and sets them to U.
    EXPECT_EQ(dom_walk_globals(tags, 1, objs, app_dir.c_str(), "USER"), -1);
    EXPECT_EQ(tags[0], 0x12345678u);  // untouched
  }
}

TEST_F(Domains, ReadFillsOnlyUnresolvedOutputsAndLowersTheName) {
  // An array rather than a literal, because the name is lowered in place.
  char domain[] = "USER";
  uint32_t objs[] = {11, 20, 10};
  uint32_t tags[] = {U, tagref(1, 1), U};
  // Only newly filled slots count. Object 20 is in the table too, but its slot already holds a
  // tag, and object 10 is only in the parent, which this call does not consult; that leaves 1.
  EXPECT_EQ(dom_read_globals(tags, 3, objs, app_dir.c_str(), domain), 1);
  EXPECT_STREQ(domain, "user");
  EXPECT_EQ(tags[0], kUser11);
  EXPECT_EQ(tags[1], tagref(1, 1));  // already resolved: kept
  EXPECT_EQ(tags[2], U);
  // An output whose index half is set but whose type half is 0xFFFF still counts as unresolved.
  uint32_t half[] = {0x0005FFFFu};
  uint32_t obj11[] = {11};
  char user[] = "user";
  EXPECT_EQ(dom_read_globals(half, 1, obj11, app_dir.c_str(), user), 1);
  EXPECT_EQ(half[0], kUser11);
}

TEST_F(Domains, ReadRefusesUnusableTables) {
  write_globals(app_dir, "bad", {});
  // Object 10 is present in the 12-byte records, so a reader that ignored the record size could
  // find it; the expected -1 and U rule that out.
  ctgen::parse("table 1 GLOBAL\n fields object:u32 tag:u32 extra:u32\n row 10 5 0\nend\n").write(at("wide/ct/global.ct"));
  struct Case {
    const char* what;
    const char* domain;
    int result;
  } cases[] = {
      {"no global.ct", "notab", -1},
      {"records of 12 bytes", "wide", -1},
      {"empty table", "bad", 0},
      {"a name that steps out of the Kvapp", "../outside", -1},
      {"a name with a separator", "user/..", -1},
      {"a name with an environment reference", "{HOME}", -1},
      {"an empty name", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A writable copy, since the call may change the name it is given.
    char name[64];
    std::snprintf(name, sizeof name, "%s", c.domain);
    uint32_t objs[] = {10}, tags[] = {U};
    EXPECT_EQ(dom_read_globals(tags, 1, objs, app_dir.c_str(), name), c.result);
    EXPECT_EQ(tags[0], U);
  }
}

TEST_F(Domains, ATruncatedGlobalTableYieldsTheRecordsBeforeTheCut) {
  ctgen::CtFile f(0x300);
  auto& t = f.table(1, "GLOBAL").fields("object:u32 tag:u32");
  for (uint32_t i = 0; i < 10; i++) t.row({100 + i, tagref(2, uint16_t(i))});
  // The cut leaves 4 * 8 + 3 = 35 bytes of data. Object 103 is the fourth record, bytes 24 to 31,
  // and is whole; 104 starts at byte 32 and loses its end.
  f.truncate(f.data_offset(0) + 8 * 4 + 3);  // four whole records and part of the fifth
  f.write(at("cut/ct/global.ct"));
  char name[] = "cut";
  uint32_t objs[] = {103, 104}, tags[] = {U, U};
  EXPECT_EQ(dom_read_globals(tags, 2, objs, app_dir.c_str(), name), 1);
  EXPECT_EQ(tags[0], tagref(2, 3));
  EXPECT_EQ(tags[1], U);
}

// This entry point takes domain and Kvapp from the environment and looks only in the own table, so
// object 10 stays U for USER although the walk finds it in the parent.
TEST_F(Domains, OwnDomainFromTheTaskEnvironment) {
  struct Case {
    const char* what;
    const char* domain;  // KVDOMAIN; null: unset
    bool with_app;
    std::vector<uint32_t> objs;
    // With -1 the outputs tell how far the call came: U when the environment was usable but the
    // table was missing, the filler when the environment itself was refused.
    std::vector<uint32_t> tags;  // expected; 0x12345678 where untouched
    int result;
  } cases[] = {
      {"object 10 only in the parent stays unresolved", "USER", true, {10}, {U}, 0},
      {"own objects", "User", true, {11, 10, 20}, {kUser11, U, kUser20}, 2},
      {"own domain without a table: preset, -1", "NOTAB", true, {10}, {U}, -1},
      {"no KVDOMAIN", nullptr, true, {11}, {0x12345678u}, -1},
      {"no KVAPP", "USER", false, {11}, {0x12345678u}, -1},
      {"KVDOMAIN longer than its buffer", "ABCDEFGHIJKLMNOPQ", true, {11}, {0x12345678u}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv dom("KVDOMAIN", c.domain ? std::optional<std::string>(c.domain) : std::nullopt);
    ScopedEnv appenv("KVAPP", c.with_app ? std::optional<std::string>(app_dir) : std::nullopt);
    std::vector<uint32_t> tags(c.objs.size(), 0x12345678u);
    EXPECT_EQ(dom_get_globals(tags.data(), int(tags.size()), c.objs.data()), c.result);
    EXPECT_EQ(tags, c.tags);
  }
}

// The walk reads every record of domain.ct, not a fixed number of them.
TEST(DomainTable, ManyDomains) {
  TempDir root;
  ctgen::CtFile d(0x200);
  auto& t = domain_table(d);
  // With TOP there are 60 records: D55 is the 56th and its parent the last. D55 has no table of
  // its own, so object 10 is found only if both records are reached.
  for (int i = 0; i < 59; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "D%02d", i);
    t.row({name, i == 55 ? "TOP" : ""});
  }
  t.row({"TOP", ""});
  d.write(root / "ct/domain.ct");
  write_globals(root.path(), "top", {{10, kShared10}});
  // Starts at 0, which is not U, so the walk must preset the slot before it can fill it.
  uint32_t objs[] = {10}, tags[] = {0};
  EXPECT_EQ(dom_walk_globals(tags, 1, objs, root.path().c_str(), "D55"), 1);
  EXPECT_EQ(tags[0], kShared10);
}

}  // namespace

}  // namespace kvdom_test
