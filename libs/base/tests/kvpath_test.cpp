// Path objects: parsing and formatting of every accepted form, combining, variables, directory
// operations on a temporary directory, the search along directory lists, and the case-blind
// lookup below the Kvapp and the installation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ct_testdir.h"
#include "kvpath.h"

namespace kvpath_test {

namespace {

using kvtest::ScopedEnv;
using kvtest::TempDir;

// Lets a unique_ptr own a PATH_OBJ, so a test that ends early at an ASSERT still releases it.
// unique_ptr does not call its deleter for a null pointer, so a failed parse needs no special
// care.
struct PathFree {
  void operator()(PATH_OBJ* p) const { path_free(p); }
};
using Path = std::unique_ptr<PATH_OBJ, PathFree>;

// The null first argument makes path_parse create the object, which Path then owns. A failed parse
// gives an empty Path, and the tests check for that.
Path parse(const std::string& text) { return Path(path_parse(nullptr, text.c_str())); }
// Here the whole text is the directory: "/a/b" gives the directory /a/b and no file name, where
// parse gives the directory /a and the file b.
Path parse_dir(const std::string& text) { return Path(path_parse_dir(nullptr, text.c_str())); }

// path_text returns null when it refuses the object or the text does not fit. The "<null>" stands
// in for that, because a std::string must not be built from a null pointer.
std::string text(const PATH_OBJ* p) {
  char buf[1024];
  const char* t = path_text(p, buf, sizeof buf);
  return t ? t : "<null>";
}

std::string cwd() {
  char buf[1024];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(PathParse, Forms) {
  kvtest::NoRoots no_roots;
  // The node is formatted as a leading //node, while the device stays in its field and is left out
  // of the text: C:\kv\app\ct\object.ct becomes /kv/app/ct/object.ct. Repeated slashes are reduced
  // by formatting, not by parsing: dir//sub///f is stored as dir//sub// plus f and formats as
  // dir/sub/f. In brackets a leading dot marks a relative directory, so [kv.app] is /kv/app but
  // [.sub] is sub.
  struct Case {
    const char* in;
    const char* node;
    const char* device;
    const char* dir;
    const char* file;
    // A copy of the file name if that contains * or ?, so tg*.log stands in both fields; otherwise
    // empty.
    const char* pattern;
    const char* formatted;
  } cases[] = {
      {"\\\\SRV\\share\\dir\\f.txt", "SRV", "", "/share/dir", "f.txt", "", "//SRV/share/dir/f.txt"},
      {"//SRV/share/f", "SRV", "", "/share", "f", "", "//SRV/share/f"},
      {"//SRV", "SRV", "", "", "", "", "//SRV"},
      {"C:\\kv\\app\\ct\\object.ct", "", "C", "/kv/app/ct", "object.ct", "", "/kv/app/ct/object.ct"},
      {"d:rel\\f", "", "d", "rel", "f", "", "rel/f"},
      {"/kv/app/ct/domain.ct", "", "", "/kv/app/ct", "domain.ct", "", "/kv/app/ct/domain.ct"},
      {"ct/domain.ct", "", "", "ct", "domain.ct", "", "ct/domain.ct"},
      {"a\\b/c.d", "", "", "a/b", "c.d", "", "a/b/c.d"},
      {"f.txt", "", "", "", "f.txt", "", "f.txt"},
      {"/f", "", "", "/", "f", "", "/f"},
      {"/a/b/", "", "", "/a/b", "", "", "/a/b"},
      {"", "", "", "", "", "", ""},
      {"dir//sub///f", "", "", "dir//sub//", "f", "", "dir/sub/f"},
      {"/log/tg*.log", "", "", "/log", "tg*.log", "tg*.log", "/log/tg*.log"},
      {"x?.ct", "", "", "", "x?.ct", "x?.ct", "x?.ct"},
      {"plant!/kv/f.txt", "plant", "", "/kv", "f.txt", "", "//plant/kv/f.txt"},
      {"a!b!/x/y", "a.b", "", "/x", "y", "", "//a.b/x/y"},
      {"srv!rel/f", "srv", "", "rel", "f", "", "//srv/rel/f"},
      {"/kv/f.txt@srv", "srv", "", "/kv", "f.txt", "", "//srv/kv/f.txt"},
      {"/kv/@srv", "srv", "", "/kv", "", "", "//srv/kv"},
      {"[kv.app]f.txt", "", "", "/kv/app", "f.txt", "", "/kv/app/f.txt"},
      {"[.sub]x", "", "", "sub", "x", "", "sub/x"},
      {"[]f.txt", "", "", "", "f.txt", "", "f.txt"},
      {"[kv<sub>]f", "", "", "/kv/sub", "f", "", "/kv/sub/f"},
      {"<kv.app>f", "", "", "", "<kv.app>f", "", "<kv.app>f"},  // angle brackets alone are a name
      {"node::dev:[a.b]c.d", "node", "dev", "/a/b", "c.d", "", "//node/a/b/c.d"},
      {"[a.b]sub/f", "", "", "/a/b/sub", "f", "", "/a/b/sub/f"},
      {"x]y[z]f", "", "", "xy/z", "f", "", "xy/z/f"},  // a closing bracket at depth 0 does nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Path p = parse(c.in);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->node, c.node);
    EXPECT_STREQ(p->device, c.device);
    EXPECT_STREQ(p->dir, c.dir);
    EXPECT_STREQ(p->file, c.file);
    EXPECT_STREQ(p->pattern, c.pattern);
    // -1 means unknown: parsing does not look at the disk for this. path_attrib and the directory
    // search set 0 or 1.
    EXPECT_EQ(p->is_dir, -1);
    EXPECT_EQ(p->magic, PATH_MAGIC);
    EXPECT_EQ(text(p.get()), c.formatted);
    // A formatted path parses to the same node, directory and file name.
    Path again = parse(text(p.get()));
    ASSERT_TRUE(again);
    // The comparison is by text because not every field survives formatting: the device is gone
    // after the first round.
    EXPECT_EQ(text(again.get()), c.formatted);
  }
}

TEST(PathParse, DirectoryForms) {
  kvtest::NoRoots no_roots;
  std::string here = cwd();
  std::string parent = here.substr(0, here.rfind('/'));
  // For a working directory such as /x the part before the last slash is empty, although the
  // parent is the root.
  if (parent.empty()) parent = "/";
  struct Case {
    const char* in;
    std::string dir;
  } cases[] = {
      {".", here},       {"[]", here},   {"..", parent},   {"[-]", parent},
      {"/a/b", "/a/b"},  {"/a/b/", "/a/b"}, {"/", "/"},   {"C:\\kv\\app\\", "/kv/app"},
      {"rel", "rel"},    {"[kv.app]", "/kv/app"}, {"", ""},
  };
  // A trailing slash is dropped unless the path is just "/". The forms ".", "[]", ".." and "[-]"
  // are resolved against the working directory during the parse, while an empty text leaves dir
  // empty. This differs from path_parse, where "[]f.txt" has no directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Path p = parse_dir(c.in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dir, c.dir);
    EXPECT_STREQ(p->file, "");
  }
  // Into an object: node and device stay unless the text names new ones; the file name goes.
  Path p = parse("\\\\SRV\\share\\f.txt");
  // The object is changed in place and the same pointer returned, so there is nothing new to free.
  ASSERT_EQ(path_parse_dir(p.get(), "/other/dir"), p.get());
  EXPECT_STREQ(p->node, "SRV");
  EXPECT_STREQ(p->dir, "/other/dir");
  EXPECT_STREQ(p->file, "");
  ASSERT_EQ(path_parse_dir(p.get(), "new!/x"), p.get());
  EXPECT_STREQ(p->node, "new");
  // path_parse clears the object first.
  ASSERT_EQ(path_parse(p.get(), "/y/z"), p.get());
  EXPECT_STREQ(p->node, "");
}

TEST(PathParse, Variables) {
  kvtest::NoRoots no_roots;
  ScopedEnv home("KVHOME", "D:\\inst");
  ScopedEnv app("KVAPP", "/plants/line3");
  ScopedEnv dom("KVDOMAIN", "USER");
  ScopedEnv unset("KV_NO_SUCH_VALUE", std::nullopt);
  // Variables are replaced before the text is split: {KVHOME}\msg\en\master.txt becomes
  // D:\inst\msg\en\master.txt, and only then are device D, directory /inst/msg/en and the file
  // name taken from it. An unset or empty name yields nothing, so {KV_NO_SUCH_VALUE}/msg is read
  // as /msg.
  struct Case {
    const char* in;
    bool dir_form;
    const char* device;
    const char* dir;
    const char* file;
  } cases[] = {
      {"{KVHOME}/msg", true, "D", "/inst/msg", ""},
      {"{KVHOME}\\msg\\en\\master.txt", false, "D", "/inst/msg/en", "master.txt"},
      {"{KVAPP}/{KVDOMAIN}/ct/xtidrv.ct", false, "", "/plants/line3/USER/ct", "xtidrv.ct"},
      {"{KV_NO_SUCH_VALUE}/msg", true, "", "/msg", ""},
      {"/a/{KVDOMAIN", false, "", "/a", "USER"},  // an unterminated brace takes the rest as the name
      {"{}x", false, "", "", "x"},
      {"no braces {", false, "", "", "no braces "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Path p = c.dir_form ? parse_dir(c.in) : parse(c.in);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->device, c.device);
    EXPECT_STREQ(p->dir, c.dir);
    EXPECT_STREQ(p->file, c.file);
  }
  {
    // This setting hides the outer KVHOME until the block ends. What remains is /msg, a path from
    // the root and not a relative one.
    ScopedEnv unhome("KVHOME", std::nullopt);
    Path p = parse_dir("{KVHOME}/msg");
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->dir, "/msg");
  }
  // The set functions expand too.
  Path p(path_new());
  ASSERT_EQ(path_set_file(p.get(), "{KVDOMAIN}.txt"), 0);
  EXPECT_STREQ(p->file, "USER.txt");
  ASSERT_EQ(path_add_dir(p.get(), "{KVDOMAIN}"), 0);
  EXPECT_STREQ(p->dir, "USER");
  ASSERT_EQ(path_set_node(p.get(), "{KVDOMAIN}"), 0);
  EXPECT_STREQ(p->node, "USER");
}

// A part that does not fit its field fails; it is never cut into the name of another file.
TEST(PathParse, OverlongPartsFail) {
  kvtest::NoRoots no_roots;
  // The lengths sit on both sides of the limits: a directory holds 255 characters and a file name
  // 127. For a node, 64 characters are already too many.
  const std::string d255(255, 'd'), d256(256, 'd'), f127(127, 'f'), f128(128, 'f');
  // The slash and 254 d's make a directory of exactly 255, so both parts are at their limit in the
  // same path.
  EXPECT_TRUE(parse("/" + d255.substr(1) + "/" + f127));
  EXPECT_FALSE(parse("/" + d256 + "/f"));
  EXPECT_FALSE(parse("/d/" + f128));
  EXPECT_FALSE(parse(std::string(64, 'n') + "!/d/f"));
  EXPECT_FALSE(parse_dir("/" + d256));
  {
    // The limit applies to the expanded text: the few characters in braces grow to a component of
    // 300.
    ScopedEnv big("KV_BIG_VALUE", std::string(300, 'x'));
    EXPECT_FALSE(parse("/{KV_BIG_VALUE}/f"));
  }
  Path p = parse("/keep/me.txt");
  EXPECT_EQ(path_parse(p.get(), ("/" + d256 + "/f").c_str()), nullptr);
  EXPECT_EQ(text(p.get()), "/keep/me.txt") << "a failed parse leaves the object as it was";
  EXPECT_EQ(path_set_file(p.get(), f128.c_str()), -1);
  EXPECT_EQ(path_set_pattern(p.get(), f128.c_str()), -1);
  EXPECT_EQ(path_set_node(p.get(), std::string(64, 'n').c_str()), -1);
  EXPECT_EQ(text(p.get()), "/keep/me.txt");
  // The slash and 253 d's fill 254 characters. Adding a separator and "xy" would need 257, over
  // the limit of 255.
  ASSERT_EQ(path_parse_dir(p.get(), ("/" + d255.substr(2)).c_str()), p.get());
  EXPECT_EQ(path_add_dir(p.get(), "xy"), -1);

  // path_text: the buffer holds the text and its terminator, or the call fails.
  Path q = parse("/ab/cd.txt");  // 10 characters
  char buf[16];
  EXPECT_STREQ(path_text(q.get(), buf, 11), "/ab/cd.txt");
  // The buffer is filled first so that the terminator found in buf[0] must come from the failing
  // call. A size of 10 has room for the characters of the text but not for its end.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(path_text(q.get(), buf, 10), nullptr);
  EXPECT_EQ(buf[0], '\0');
  // With a null buffer path_text allocates the text itself; the caller owns it and releases it
  // with free, not with path_free.
  char* owned = path_text(q.get(), nullptr, 0);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, "/ab/cd.txt");
  std::free(owned);
}

TEST(PathParse, MagicIsChecked) {
  // All fields are zero, so magic does not hold PATH_MAGIC. The functions have to refuse the
  // object before they write to it, which the unchanged dir confirms after the calls.
  PATH_OBJ fake{};
  std::strcpy(fake.dir, "/untouched");
  EXPECT_EQ(path_parse(&fake, "/x/y"), nullptr);
  EXPECT_EQ(path_parse_dir(&fake, "/x"), nullptr);
  EXPECT_EQ(path_cwd(&fake), nullptr);
  EXPECT_EQ(path_add_dir(&fake, "x"), -1);
  EXPECT_EQ(path_set_file(&fake, "x"), -1);
  EXPECT_EQ(path_set_ext(&fake, "x"), -1);
  EXPECT_EQ(path_text(&fake, nullptr, 0), nullptr);
  EXPECT_EQ(path_find_first(&fake), -1);
  EXPECT_EQ(path_mkdirs(&fake), -1);
  EXPECT_STREQ(fake.dir, "/untouched");
  EXPECT_EQ(path_text(nullptr, nullptr, 0), nullptr);
  path_free(nullptr);
  Path p(path_new());
  EXPECT_EQ(p->magic, PATH_MAGIC);
  EXPECT_EQ(p->is_dir, -1);
}

TEST(PathEdit, AddDir) {
  struct Case {
    const char* dir;
    const char* name;
    const char* result;
  } cases[] = {
      {"/a/b", "..", "/a"},   {"/a", "..", "/"},       {"/", "..", "/"},
      {"/a/b/", "..", "/a"},  {"a", "..", ""},         {"a/b", "..", "a"},
      {"", "..", ".."},       {"..", "..", "../.."},   {"/a", ".", "/a"},
      {"/a", "[]", "/a"},     {"/a/b", "[-]", "/a"},   {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},   {"/", "b", "/b"},        {"", "b", "b"},
      {"/a", "b\\c", "/a/b/c"},
  };
  // ".." removes the last component, but the root stays the root. Where no named component is left
  // to remove, ".." is kept: an empty directory becomes "..", and ".." becomes "../..". "." and
  // "[]" change nothing here, although path_parse_dir resolves them to the working directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    Path p(path_new());
    // The field is written directly so that forms with a trailing slash, such as "/a/b/", reach
    // path_add_dir as they stand.
    std::strcpy(p->dir, c.dir);
    ASSERT_EQ(path_add_dir(p.get(), c.name), 0);
    EXPECT_STREQ(p->dir, c.result);
  }
}

TEST(PathEdit, SetExt) {
  struct Case {
    const char* file;
    const char* pattern;
    const char* ext;
    const char* file_after;
    const char* pattern_after;
  } cases[] = {
      {"qualtrend", "", "txt", "qualtrend.txt", ""},
      {"a.b.c", "", "txt", "a.b.txt", ""},
      {"a.b", "", "", "a", ""},
      {"a", "", "", "a", ""},
      {"a.b", "", ".log", "a.log", ""},
      {"", "tg*.txt", "log", "", "tg*.log"},
      {"x.ct", "x*", "ct", "x.ct", "x*.ct"},
  };
  // Only what follows the last dot is replaced, so a.b.c with txt gives a.b.txt, and an empty
  // extension removes the dot too. An extension may bring its own dot without doubling it. File
  // name and pattern are treated separately: an empty file name stays empty while tg*.txt becomes
  // tg*.log.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.pattern + " + " + c.ext);
    Path p(path_new());
    std::strcpy(p->file, c.file);
    std::strcpy(p->pattern, c.pattern);
    ASSERT_EQ(path_set_ext(p.get(), c.ext), 0);
    EXPECT_STREQ(p->file, c.file_after);
    EXPECT_STREQ(p->pattern, c.pattern_after);
    // The new extension goes into the file name and the pattern; the ext field is not where to
    // look for it.
    EXPECT_STREQ(p->ext, "");
  }
}

TEST(PathEdit, Join) {
  kvtest::NoRoots no_roots;
  struct Case {
    const char* base;   // parsed as a directory
    const char* other;  // parsed as a path
    const char* result;
  } cases[] = {
      {"/kv", "ct/x.ct", "/kv/ct/x.ct"},
      {"/kv/", "ct/x.ct", "/kv/ct/x.ct"},
      {"/kv", "/abs/x", "/abs/x"},
      {"/kv", "x", "/kv/x"},
      {"rel", "ct/x", "rel/ct/x"},  // a relative base keeps its directory
      {"", "ct/x", "ct/x"},
      {"/kv", "\\\\S\\share\\x", "//S/share/x"},
      {"\\\\S\\share", "ct/x", "//S/share/ct/x"},
      {"/kv", "[.sub]x", "/kv/sub/x"},
  };
  // The result is written into base. A relative directory in other is appended to that of base, an
  // absolute one replaces it: /kv with ct/x.ct gives /kv/ct/x.ct, but /kv with /abs/x gives
  // /abs/x. The node of base is kept unless other brings one of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.other);
    Path base = parse_dir(c.base);
    Path other = parse(c.other);
    ASSERT_TRUE(base && other);
    ASSERT_EQ(path_join(base.get(), other.get()), 0);
    EXPECT_EQ(text(base.get()), c.result);
  }
  Path base = parse_dir("/kv");
  Path other = parse("/log/*.log");
  ASSERT_EQ(path_join(base.get(), other.get()), 0);
  EXPECT_STREQ(base->pattern, "*.log");
}

TEST(PathTime, Packing) {
  // The fields from the top are year since 1980, month, day, hour, minute and second; 2026 is
  // stored as 46. With the largest unit highest, a later time packs to a larger number.
  EXPECT_EQ(path_pack_time(2026, 12, 14, 10, 20, 30),
            ((2026u - 1980) << 26) | (12u << 22) | (14u << 17) | (10u << 12) | (20u << 6) | 30u);
  EXPECT_EQ(path_pack_time(1980, 1, 1, 0, 0, 0), (1u << 22) | (1u << 17));
  // 1970 - 1980 is -10, which would fill the year bits with a large value if it were shifted as it
  // is.
  EXPECT_EQ(path_pack_time(1970, 1, 1, 0, 0, 0) >> 26, 0u) << "before 1980: the earliest year";
}

class PathDir : public ::testing::Test {
 protected:
  kvtest::NoRoots no_roots_;
  TempDir tmp_;
  // Paths are built below the temporary directory, so the tests that use this do not depend on the
  // working directory.
  Path at(const std::string& rel) { return parse(tmp_ / rel); }
};

TEST_F(PathDir, FindWithPatterns) {
  tmp_.touch("logs/a.log", "12345");
  tmp_.touch("logs/B.LOG");
  tmp_.touch("logs/c.txt");
  tmp_.touch("logs/.hidden");
  tmp_.touch("logs/noext");
  tmp_.mkdir("logs/sub.d");
  // "*.*" and an empty pattern both mean every entry, even noext, which has no dot. Otherwise the
  // pattern must cover the whole name, without regard to case: "*.log" finds B.LOG, and "*.?"
  // finds only sub.d. Names arrive in byte order, so the dot (2E) precedes B (42) and a (61); "."
  // and ".." are not reported.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.*", {".hidden", "B.LOG", "a.log", "c.txt", "noext", "sub.d"}},
      {"", {".hidden", "B.LOG", "a.log", "c.txt", "noext", "sub.d"}},
      {"*", {".hidden", "B.LOG", "a.log", "c.txt", "noext", "sub.d"}},
      {"*.log", {"B.LOG", "a.log"}},
      {"?.TXT", {"c.txt"}},
      {"*.?", {"sub.d"}},
      {"a*", {"a.log"}},
      {"*e*", {".hidden", "noext"}},
      {"x*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Path p = parse_dir(tmp_ / "logs");
    ASSERT_EQ(path_set_pattern(p.get(), c.pattern), 0);
    std::vector<std::string> got;
    // path_find_first opens the search and delivers the first match, and each path_find_next the
    // following one, in p->file. A nonzero result ends the loop, so a pattern without a match
    // never enters it.
    for (int rc = path_find_first(p.get()); rc == 0; rc = path_find_next(p.get())) got.push_back(p->file);
    EXPECT_EQ(got, c.names);
    EXPECT_EQ(path_find_next(p.get()), -1);
    path_find_close(p.get());
    EXPECT_EQ(p->search, nullptr);
  }
  // The pattern of a parsed name.
  Path p = at("logs/*.log");
  // No path_set_pattern is needed: parsing "*.log" has already filled the pattern. B.LOG comes
  // before a.log, whose 5 bytes the size check uses.
  ASSERT_EQ(path_find_first(p.get()), 0);
  EXPECT_STREQ(p->file, "B.LOG");
  ASSERT_EQ(path_find_next(p.get()), 0);
  EXPECT_STREQ(p->file, "a.log");
  EXPECT_EQ(p->is_dir, 0);
  EXPECT_EQ(p->size, 5u);
  path_find_close(p.get());
  // After the close there is no search to continue, so the call fails instead of starting a new
  // one.
  EXPECT_EQ(path_find_next(p.get()), -1);
  // A directory entry.
  ASSERT_EQ(path_set_pattern(p.get(), "sub*"), 0);
  ASSERT_EQ(path_find_first(p.get()), 0);
  EXPECT_EQ(p->is_dir, 1);
  // A missing directory; and a search left open is ended by path_free (no leak under ASan).
  Path none = at("nowhere/*.log");
  EXPECT_EQ(path_find_first(none.get()), -1);
}

TEST_F(PathDir, FoundEntriesCarryTheirTime) {
  std::string f = tmp_.touch("t/stamp.txt");
  struct tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // timegm reads the fields as UTC, so the packed date is expected in UTC as well, whatever the
  // time zone of the machine. The two entries are access and modification time, set alike.
  struct timeval tv[2] = {{timegm(&tm), 0}, {timegm(&tm), 0}};
  ASSERT_EQ(utimes(f.c_str(), tv), 0);
  Path p = at("t/*.txt");
  ASSERT_EQ(path_find_first(p.get()), 0);
  EXPECT_EQ(p->date, path_pack_time(2026, 12, 14, 10, 20, 30));
  Path q = at("t/stamp.txt");
  // path_attrib fills in the date just as a search does, so both ways must give the same packed
  // value.
  EXPECT_EQ(path_attrib(q.get()), 3);
  EXPECT_EQ(q->date, path_pack_time(2026, 12, 14, 10, 20, 30));
}

TEST_F(PathDir, Attributes) {
  tmp_.touch("a/file.txt");
  tmp_.touch("a/.dot");
  std::string ro = tmp_.touch("a/ro.txt");
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  tmp_.mkdir("a/dir");
  struct Case {
    const char* rel;
    int attrib;
  } cases[] = {{"a/file.txt", 3}, {"a/ro.txt", 1}, {"a/.dot", 0}, {"a/dir", 0}, {"a/missing", -1}};
  // An ordinary writable file gives 3 and a read-only one 1. Directories and names starting with a
  // dot both give 0, and a missing entry gives -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Path p = at(c.rel);
    EXPECT_EQ(path_attrib(p.get()), c.attrib);
  }
  Path d = at("a/dir");
  path_attrib(d.get());
  // The result 0 cannot tell a directory from a dot file; is_dir, set by the same call, can.
  EXPECT_EQ(d->is_dir, 1);
}

TEST_F(PathDir, MakeDirsDeleteAndOpen) {
  Path p = at("x/y/z/file.txt");
  // Only the directory part x/y/z is created, with its missing parents. The file name in the same
  // object is left alone, so a caller can pass the path of a file it is about to write.
  ASSERT_EQ(path_mkdirs(p.get()), 0);
  EXPECT_EQ(path_attrib(Path(parse_dir(tmp_ / "x/y/z")).get()), 0);
  EXPECT_EQ(path_attrib(p.get()), -1) << "the file name is not created";
  EXPECT_EQ(path_mkdirs(p.get()), 0) << "existing directories";

  FILE* f = path_fopen(p.get(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  EXPECT_EQ(path_attrib(p.get()), 3);
  // The size was refreshed by the path_attrib call just before; writing through the FILE does not
  // touch the object.
  EXPECT_EQ(p->size, 5u);

  // A file where a directory should be.
  Path blocked = at("x/y/z/file.txt/deeper/f");
  // Here the file sits in the middle of the path, so nothing can be created below it.
  EXPECT_EQ(path_mkdirs(blocked.get()), -1);
  Path blocked_last = parse_dir(tmp_ / "x/y/z/file.txt");
  // Here the file is the last component. That something of this name exists is not enough for
  // success; it has to be a directory.
  EXPECT_EQ(path_mkdirs(blocked_last.get()), -1);

  EXPECT_EQ(path_delete(p.get()), 0);
  EXPECT_EQ(path_attrib(p.get()), -1);
  EXPECT_EQ(path_delete(p.get()), -1);
  EXPECT_EQ(path_delete(Path(parse_dir(tmp_ / "x/y/z")).get()), -1) << "directories are not deleted";
  EXPECT_EQ(path_fopen(p.get(), "r"), nullptr);

  // A relative directory below the working directory, and a node that names only a server.
  kvtest::ScopedCwd in(tmp_.path());
  Path rel = parse("r1/r2/f");
  ASSERT_EQ(path_mkdirs(rel.get()), 0);
  EXPECT_EQ(path_attrib(Path(parse_dir(tmp_ / "r1/r2")).get()), 0);
  // A server without a share leaves dir empty, yet this must fail, unlike the object without node
  // and directory at the end, for which there is simply nothing to create.
  Path server = parse("\\\\SRV");
  EXPECT_EQ(path_mkdirs(server.get()), -1);
  Path here(path_new());
  EXPECT_EQ(path_mkdirs(here.get()), 0) << "no directory: the current one";
}

TEST_F(PathDir, Cwd) {
  kvtest::ScopedCwd in(tmp_.path());
  Path p = parse("\\\\SRV\\share\\*.txt");
  ASSERT_EQ(path_cwd(p.get()), p.get());
  EXPECT_STREQ(p->node, "");
  EXPECT_STREQ(p->file, "");
  EXPECT_STREQ(p->pattern, "");
  // The comparison is with getcwd and not with tmp_.path(), so a temporary directory reached
  // through a symbolic link makes no difference.
  EXPECT_EQ(p->dir, cwd());
}

TEST_F(PathDir, SearchAlongLists) {
  // This directory really has a semicolon in its name. It can be reached only if a list with a
  // comma is not also cut at semicolons.
  tmp_.touch("A;B/msg/en/master.txt");
  tmp_.touch("C/msg/en/master.txt");
  tmp_.touch("C/msg/en/only_c.txt");
  tmp_.touch("D/msg/en/only_d.txt");
  tmp_.touch("cwd/msg/en/here.txt");
  const std::string A = tmp_ / "A", AB = tmp_ / "A;B", C = tmp_ / "C", D = tmp_ / "D";
  kvtest::ScopedCwd in(tmp_ / "cwd");
  struct Case {
    std::string list;
    const char* name;
    std::string found;  // the directory of the entry that holds it, "" none
  } cases[] = {
      {AB + "," + C, "msg/en/master.txt", AB},   // a list with a comma is cut at commas only
      {A + ";" + C, "msg/en/master.txt", C},     // without one, at semicolons
      {AB + "," + C, "msg/en/only_c.txt", C},
      {D + ";" + C + ";" + AB, "msg/en/only_c.txt", C},
      {C + "   ", "msg/en/only_c.txt", C},       // trailing blanks
      {"," + C, "msg/en/here.txt", cwd()},       // an empty entry: the current directory
      {C + ",", "msg/en/here.txt", cwd()},
      {"", "msg/en/here.txt", cwd()},
      {C + "," + D, "msg/en/none.txt", ""},
      // Each entry stands alone: a node or drive of one entry does not carry into the next.
      {"\\\\SRV\\share," + D, "msg/en/only_d.txt", D},
      {"plant!/x;" + D, "msg/en/only_d.txt", D},
      {"\\\\SRV\\share,msg", "en/here.txt", "msg"},  // relative to the working directory
      {"Z:\\kv," + D, "msg/en/only_d.txt", D},
  };
  // The first entry that holds the file wins. In D;C;A;B the last name falls apart at the
  // semicolon, but only_c.txt has been found in C by then. An entry may be relative: "msg" with
  // en/here.txt gives msg/en/here.txt, seen from the working directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " : " + c.name);
    // path_search returns a new object that Path owns, or null when no entry holds the file.
    Path p(path_search(c.list.c_str(), c.name));
    if (c.found.empty()) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->node, "");
    EXPECT_STREQ(p->device, "");
    // Only the beginning is compared, which names the entry that matched. Opening the file
    // afterwards shows that the rest of the text is right as well.
    EXPECT_EQ(text(p.get()).substr(0, c.found.size()), c.found);
    FILE* f = path_fopen(p.get(), "r");
    EXPECT_NE(f, nullptr);
    if (f) std::fclose(f);
  }
  // No list: KVPATH.
  ScopedEnv kvpath("KVPATH", D + ";" + C);
  // D stands first but lacks only_c.txt, so the search has to go on to the second entry of KVPATH.
  Path p(path_search(nullptr, "msg/en/only_c.txt"));
  ASSERT_TRUE(p);
  EXPECT_EQ(text(p.get()), C + "/msg/en/only_c.txt");
}

// Below the Kvapp and the installation directories, names match the disk without regard to case.
TEST_F(PathDir, CaseBlindBelowTheRoots) {
  tmp_.touch("app/user/ct/global.ct");
  tmp_.touch("app/ct/domain.ct");
  tmp_.touch("inst/msg/en/master.txt");
  tmp_.touch("inst2/bin/kvhst.ini");
  tmp_.touch("other/ct/domain.ct");
  const std::string app = tmp_ / "app";
  struct Case {
    const char* what;
    std::string kvapp, kvhome, kvpath;  // "" unset
    std::string in;
    std::string out;
  } cases[] = {
      {"components below the Kvapp", app, "", "", app + "/USER/CT/Global.CT", app + "/user/ct/global.ct"},
      {"as written", app, "", "", app + "/ct/domain.ct", app + "/ct/domain.ct"},
      {"a new file in an existing directory", app, "", "", app + "/USER/CT/new.ct", app + "/user/ct/new.ct"},
      {"a new directory keeps its case", app, "", "", app + "/USER/LOG/x.log", app + "/user/LOG/x.log"},
      {"below the installation", "", tmp_ / "inst", "", tmp_ / "inst/MSG/EN/Master.TXT", tmp_ / "inst/msg/en/master.txt"},
      {"below a KVPATH entry", "", "", tmp_ / "none," + tmp_ / "inst2", tmp_ / "inst2/BIN/KVHST.INI", tmp_ / "inst2/bin/kvhst.ini"},
      {"outside every root", app, "", "", tmp_ / "other/CT/domain.ct", tmp_ / "other/CT/domain.ct"},
      {"no roots", "", "", "", app + "/USER/CT/Global.CT", app + "/USER/CT/Global.CT"},
      {"the root itself is exact", tmp_ / "APP", "", "", tmp_ / "APP/ct/domain.ct", tmp_ / "APP/ct/domain.ct"},
      {"dot components", app, "", "", app + "/./USER/../CT/Domain.ct", app + "/./user/../ct/domain.ct"},
  };
  // The root has to match as written; below it, each component takes the spelling found on disk.
  // With app as root, USER/CT/Global.CT becomes user/ct/global.ct. A component that does not exist
  // keeps its case, as LOG does below user, and "." and ".." stay in the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty table entry has to unset the variable, not set it to an empty value: an empty
    // KVPATH entry stands for the working directory.
    auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    ScopedEnv a("KVAPP", opt(c.kvapp)), h("KVHOME", opt(c.kvhome)), k("KVPATH", opt(c.kvpath));
    Path p = parse(c.in);
    ASSERT_TRUE(p);
    EXPECT_EQ(text(p.get()), c.out);
    // path_match_case gets a writable copy, so the table entry stays intact. Called directly, it
    // must give the same text as parsing and formatting.
    std::string raw = c.in;
    EXPECT_EQ(path_match_case(raw.data()), c.out);
  }
  {
    // A relative path below a relative root, from the working directory.
    kvtest::ScopedCwd in(tmp_.path());
    ScopedEnv a("KVAPP", "app");
    Path p = parse("APP/User/CT/GLOBAL.CT");
    EXPECT_EQ(text(p.get()), "APP/User/CT/GLOBAL.CT") << "the root as written is not folded";
    // This spelling equals KVAPP exactly, so the names below it are matched to the disk, while APP
    // above names no root.
    Path q = parse("app/User/CT/GLOBAL.CT");
    EXPECT_EQ(text(q.get()), "app/user/ct/global.ct");
  }
  ScopedEnv a("KVAPP", app);
  // The operations find what the text names.
  Path dir = parse_dir(app + "/USER/CT");
  // The directory was given as USER/CT and the pattern in capitals, yet the search opens user/ct
  // and reports the name in its spelling on disk.
  ASSERT_EQ(path_set_pattern(dir.get(), "*.CT"), 0);
  ASSERT_EQ(path_find_first(dir.get()), 0);
  EXPECT_STREQ(dir->file, "global.ct");
  // user exists and LOG does not, so the new directory has to become user/LOG. Taking the text
  // literally would leave a second tree USER beside user.
  Path log = parse(app + "/USER/LOG/tg.log");
  ASSERT_EQ(path_mkdirs(log.get()), 0);
  EXPECT_EQ(path_attrib(Path(parse_dir(app + "/user/LOG")).get()), 0) << "made below the existing user";
  Path g = parse(app + "/User/Ct/Global.Ct");
  EXPECT_EQ(path_attrib(g.get()), 3);
  FILE* f = path_fopen(g.get(), "r");
  EXPECT_NE(f, nullptr);
  if (f) std::fclose(f);
  EXPECT_EQ(path_delete(g.get()), 0);
  EXPECT_EQ(path_attrib(g.get()), -1);
}

TEST_F(PathDir, CaseBlindPrefersTheLowerCaseSpelling) {
  tmp_.touch("app/Ct/x");
  tmp_.touch("app/ct/x");
  tmp_.touch("app/CT/x");
  tmp_.touch("app/Mixed/y");
  tmp_.touch("app/mIXED/y");
  ScopedEnv a("KVAPP", tmp_ / "app");
  // cT matches none of the three spellings exactly. In plain byte order CT would come first, so
  // finding ct shows that the lower-case name has precedence. Mixed and mIXED have no such form
  // beside them, and M (4D) sorts before m (6D).
  EXPECT_EQ(text(parse(tmp_ / "app/cT/x").get()), tmp_ / "app/ct/x");
  EXPECT_EQ(text(parse(tmp_ / "app/MIXED/y").get()), tmp_ / "app/Mixed/y") << "then the first in byte order";
}

TEST(PathEnv, Lookups) {
  char buf[8];
  ScopedEnv v("KV_TEST_VALUE", "abc");
  EXPECT_STREQ(util_getenv("KV_TEST_VALUE", buf, sizeof buf), "abc");
  // "abc" needs 4 bytes with its terminator, so a size of 3 fails instead of returning a shortened
  // value. The null result is the same as for an unset variable.
  EXPECT_EQ(util_getenv("KV_TEST_VALUE", buf, 3), nullptr) << "a value that does not fit";
  EXPECT_EQ(util_getenv("KV_TEST_VALUE", buf, 0), nullptr);
  EXPECT_EQ(util_getenv(nullptr, buf, sizeof buf), nullptr);
  ScopedEnv u("KV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(util_getenv("KV_TEST_UNSET", buf, sizeof buf), nullptr);
  EXPECT_STREQ(util_task_env("KV_TEST_VALUE", buf, sizeof buf), "abc");
  EXPECT_EQ(util_task_env("KV_TEST_UNSET", buf, sizeof buf), nullptr);
}

}  // namespace

}  // namespace kvpath_test
