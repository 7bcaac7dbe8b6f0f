// The CT reader and the readers built on it (global objects, the domain chain, tag names) on damaged
// files: files written with ctgen, then cut short, grown, with bytes flipped and with counts, sizes
// and offsets set to edge numbers. Every read of a damaged file must end in a result code, never
// in a read outside the caller's buffer (the sanitizer build checks each buffer at its exact size).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct_testdir.h"
#include "ctgen.h"
#include "kvcm.h"
#include "kvdom.h"
#include "kvmutate.h"
#include "kvtagname.h"

namespace ct_mutation_test {

namespace {

using kvmut::Bytes;
using kvtest::TempDir;

// A file of several tables with header blocks and records of odd sizes.
Bytes sample_file(uint16_t version) {
  ctgen::CtFile f(version);
  f.table(0, "ALIASES").header("instance:i16=3 name:char[20]=HIST").fields("a:u32 b:u16 name:char[9]")
      .row({1u, 2, "ONE"}).row({3u, 4, "TWO"}).row({5u, 6, "THREE"});
  f.table(1, "MAILBOXES").header("instance:i16=3").fields("tag:u32").row({0x10005u}).row({0x20005u});
  f.table(2, "EMPTY").fields("x:u8");
  f.table(7, "TENCHARSXX").header("n:u32=9").fields("v:f64 w:i32").row({1.5, -3}).row({2.5, 7}).row({0.0, 0});
  return f.bytes();
}

Bytes globals_file(uint16_t version) {
  ctgen::CtFile f(version);
  auto& t = f.table(0, "GLOBAL").fields("object:u32 tag:u32");
  for (uint32_t i = 0; i < 12; i++) t.row({10 + i, ctgen::tagref(uint16_t(3 + i % 2), uint16_t(i))});
  return f.bytes();
}

Bytes domains_file(uint16_t version) {
  ctgen::CtFile f(version);
  auto& t = f.table(0, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]");
  t.row({"D1", "D2"}).row({"D2", "  D3"}).row({"D3", ""});
  return f.bytes();
}

Bytes objects_file(uint16_t version) {
  ctgen::CtFile f(version);
  auto& t = f.table(1, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] ref:u32");
  const char* names[] = {"A", "FLOW", "LEVEL", "N1:T.M", "TEMP", "ZZ"};
  for (int i = 0; i < 6; i++) t.row({names[i], ctgen::Value::bytes({}), i == 2 ? "[10][5]" : "", ctgen::tagref(2, uint16_t(i))});
  return f.bytes();
}

// Reads everything the file offers through the reader, each block into a buffer of its exact size.
// Sizes and counts are bounded the way a careful caller bounds them.
void read_all(const std::string& path) {
  KVCM_FILE f{};
  if (kvcm_open(&f, nullptr, path.c_str()) != KVCM_OK) return;
  uint32_t tables = f.count < 64 ? f.count : 64;
  for (uint32_t t = 0; t <= tables; t++) {  // one past the end as well
    if (kvcm_get_hdr(&f, t) != KVCM_OK) continue;
    if (f.tbl.hdr_size <= (1u << 16)) {
      Bytes hdr(f.tbl.hdr_size ? f.tbl.hdr_size : 1);
      kvcm_read_hdr(&f, hdr.data());
    }
    if (f.tbl.rec_size > 0 && f.tbl.rec_size <= (1u << 16)) {
      Bytes one(f.tbl.rec_size);
      uint32_t n = f.tbl.rec_count < 16 ? f.tbl.rec_count : 16;
      for (uint32_t r = 0; r < n; r++) kvcm_read_rec(&f, one.data(), r);
      kvcm_read_rec(&f, one.data(), f.tbl.rec_count);  // past the end: a range error
      if (n >= 2) {
        Bytes two(size_t(f.tbl.rec_size) * 2);
        kvcm_read_recs(&f, two.data(), f.tbl.rec_count - 2, 2);
      }
    }
  }
  EXPECT_EQ(kvcm_close(&f), KVCM_OK);
}

// The layouts of both versions and one in between.
const uint16_t kVersions[] = {0x200, 0x250, 0x300};

TEST(CtMutation, ReaderOnDamagedFiles) {
  TempDir dir;
  std::string path = dir / "ct/sample.ct";
  for (uint16_t v : kVersions) {
    Bytes good = sample_file(v);
    ctgen::write_bytes(path, good);
    read_all(path);
    for (uint64_t seed : kvmut::seeds()) {
      kvmut::Rng rng(seed * 31 + v);
      for (int i = 0, n = kvmut::rounds(50); i < n; i++) {
        ctgen::write_bytes(path, kvmut::mutated(good, rng, 4));
        read_all(path);
      }
    }
  }
}

// Every field of every index entry set to each edge number in turn.
TEST(CtMutation, IndexEntriesWithEdgeNumbers) {
  TempDir dir;
  std::string path = dir / "ct/edges.ct";
  const uint32_t edges[] = {0, 1, 0x7FFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint16_t v : kVersions) {
    ctgen::CtFile probe(v);
    Bytes good = sample_file(v);
    bool wide = v > 0x200;
    // The file header's count, then per entry: offset, header size, record size, record count.
    std::vector<std::pair<size_t, int>> fields = {{4, wide ? 4 : 2}};
    for (size_t e = 0; e < 4; e++) {
      size_t at = probe.entry_offset(e);
      fields.push_back({at + 12, 4});
      for (int k = 0; k < 3; k++) fields.push_back({at + 16 + size_t(k) * (wide ? 4 : 2), wide ? 4 : 2});
    }
    for (auto [at, width] : fields)
      for (uint32_t e : edges) {
        Bytes b = good;
        kvmut::put_le(b, at, e, width);
        ctgen::write_bytes(path, b);
        read_all(path);
      }
  }
}

// Global objects and the domain chain on damaged global.ct and domain.ct: a result, never a fault;
// whatever is resolved comes from the file.
TEST(CtMutation, DomainsAndGlobalsOnDamagedFiles) {
  TempDir app;
  for (uint16_t v : kVersions) {
    Bytes globals = globals_file(v), domains = domains_file(v);
    for (uint64_t seed : kvmut::seeds()) {
      kvmut::Rng rng(seed * 7 + v);
      for (int i = 0, n = kvmut::rounds(25); i < n; i++) {
        bool damage_globals = rng.chance(50);
        ctgen::write_bytes(app / "d1/ct/global.ct", damage_globals ? kvmut::mutated(globals, rng) : globals);
        ctgen::write_bytes(app / "d3/ct/global.ct", kvmut::mutated(globals, rng));
        ctgen::write_bytes(app / "ct/domain.ct", damage_globals ? domains : kvmut::mutated(domains, rng));
        uint32_t objs[] = {10, 15, 21, 99};
        uint32_t tags[4];
        char domain[] = "D1";
        for (uint32_t& t : tags) t = DOM_UNRESOLVED;
        int r = dom_read_globals(tags, 4, objs, app.path().c_str(), domain);
        EXPECT_GE(r, -1);
        EXPECT_LE(r, 4);
        r = dom_walk_globals(tags, 4, objs, app.path().c_str(), "D1");
        EXPECT_GE(r, -1);
        EXPECT_LE(r, 4);
      }
    }
  }
}

// Tag name lookups in a damaged object.ct.
TEST(CtMutation, TagNameLookupsOnDamagedObjectTables) {
  TempDir app;
  const char* names[] = {"A", "FLOW", "LEVEL[3][4]", "LEVEL[10][0]", "N1:T.M", "ZZ", "MISSING", "TEMP[1]"};
  for (uint16_t v : kVersions) {
    Bytes good = objects_file(v);
    for (uint64_t seed : kvmut::seeds()) {
      kvmut::Rng rng(seed * 13 + v);
      for (int i = 0, n = kvmut::rounds(40); i < n; i++) {
        ctgen::write_bytes(app / "ct/object.ct", kvmut::mutated(good, rng, 3));
        KVCM_FILE f{};
        if (tagname_open_ct(&f, app.path().c_str()) != KVCM_OK) continue;
        TAGNAME_REC* rec = tagname_new();
        for (const char* name : names) {
          if (tagname_parse(rec, name) != TAGNAME_OK) continue;
          uint32_t tag = 0;
          int rc = tagname_lookup(rec, &f, &tag);
          EXPECT_LE(rc, 0);
        }
        tagname_free(rec);
        kvcm_close(&f);
      }
    }
  }
}

}  // namespace

}  // namespace ct_mutation_test
