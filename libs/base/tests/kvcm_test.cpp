// CT reader: files of the narrow (0x200) and wide (0x250, 0x300) layouts written by ctgen, read
// back through every operation, with the error codes for ranges, truncation, bad headers and
// closed or null handles.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ct_testdir.h"
#include "ctgen.h"
#include "kvcm.h"

namespace kvcm_test {

namespace {

using kvtest::ScopedEnv;
using kvtest::TempDir;

// Three tables: one with a 258-byte header block (its size needs both bytes of a narrow entry)
// and five records, one with a 10-character name and no header block, and one without records.
ctgen::CtFile sample(uint16_t version) {
  // The ids 1, 2 and 7 differ from the positions 0, 1 and 2 on purpose of the checks below:
  // kvcm_get_hdr selects by position, and the id is just a value read back.
  ctgen::CtFile f(version);
  auto& dom = f.table(1, "DOMAIN");
  // 16 + 2 + 240 bytes make the 258 (0x102) of the header block.
  dom.header("title:char[16]=Domains count:u16=5 pad:bytes[240]");
  // 16 + 16 + 2 + 8 + 2 bytes make a record of 44, with number at offset 32 and weight at 34.
  // RecordFieldsDecode and the cut positions in TruncatedFilesGiveReadErrors depend on this
  // layout.
  dom.fields("name:char[16] parent:char[16] number:i16 weight:f64 rest:bytes[2]");
  const char* names[] = {"USER", "SHARED", "LINE1", "LINE2", "ROOT"};
  for (int i = 0; i < 5; i++) dom.row({names[i], i < 4 ? "ROOT" : "", -100 * i, 0.5 * i});
  auto& glob = f.table(2, "ABCDEFGHIJ");
  glob.fields("object:u32 tag:u32").row({10u, ctgen::tagref(3, 5)}).row({11u, 7u}).row({0xFFFFFFFFu, 0u});
  f.table(7, "EMPTY").header("magic:u32=0xCAFEF00D").fields("a:u32 b:u32");
  return f;
}

// Gives each test a freshly written sample file of the version under test and an open handle with
// no table selected. file_ stays available as the source of the expected offsets, sizes and bytes,
// so the reader is compared with what the writer laid out.
class CtReader : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    file_ = sample(GetParam());
    path_ = dir_.path() + "/sample.ct";
    file_.write(path_);
    ASSERT_EQ(kvcm_open(&h_, nullptr, path_.c_str()), KVCM_OK);
  }
  void TearDown() override {
    // Tests may close the handle themselves; a null state marks it as closed, and a second close
    // would return KVCM_ENOTOPEN.
    if (h_.state) kvcm_close(&h_);
  }
  TempDir dir_;
  ctgen::CtFile file_;
  std::string path_;
  KVCM_FILE h_{};
};

TEST_P(CtReader, SelectsEveryTableAsWritten) {
  EXPECT_EQ(h_.magic, 0x5443);
  EXPECT_EQ(h_.version, GetParam());
  ASSERT_EQ(h_.count, 3u);
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const ctgen::Table& t = file_.at(i);
    ASSERT_EQ(kvcm_get_hdr(&h_, i), KVCM_OK);
    EXPECT_EQ(h_.tbl.id, t.id());
    // The name is copied into a zeroed field so that the comparison also covers the padding after
    // a short name. A name of full length fills the field and leaves no terminator.
    char name[KVCM_NAME_SIZE] = {};
    std::memcpy(name, t.name().data(), t.name().size());
    EXPECT_EQ(std::memcmp(h_.tbl.name, name, KVCM_NAME_SIZE), 0);
    EXPECT_EQ(h_.tbl.offset, file_.data_offset(i));
    EXPECT_EQ(h_.tbl.hdr_size, t.header_size());
    EXPECT_EQ(h_.tbl.rec_size, t.record_size());
    EXPECT_EQ(h_.tbl.rec_count, t.record_count());
  }
  // Tables can be selected again in any order.
  ASSERT_EQ(kvcm_get_hdr(&h_, 0), KVCM_OK);
  EXPECT_EQ(h_.tbl.id, 1);
  EXPECT_EQ(h_.tbl.hdr_size, 258u);
}

TEST_P(CtReader, TenCharacterNameIsKeptUnterminated) {
  ASSERT_EQ(kvcm_get_hdr(&h_, 1), KVCM_OK);
  // The length is passed explicitly because a ten-character name has no NUL; reading it as a C
  // string would run on into the fields behind it.
  EXPECT_EQ(std::string(h_.tbl.name, KVCM_NAME_SIZE), "ABCDEFGHIJ");
  ASSERT_EQ(kvcm_get_hdr(&h_, 2), KVCM_OK);
  EXPECT_EQ(std::string(h_.tbl.name, KVCM_NAME_SIZE), std::string("EMPTY\0\0\0\0\0", 10));
}

TEST_P(CtReader, HeaderBlocks) {
  // The 0xAA filling shows how far a read went: with a block of 258 bytes, byte 258 must still
  // hold it.
  std::vector<uint8_t> buf(300, 0xAA);
  ASSERT_EQ(kvcm_get_hdr(&h_, 0), KVCM_OK);
  ASSERT_EQ(kvcm_read_hdr(&h_, buf.data()), KVCM_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 258), file_.at(0).header_block());
  EXPECT_EQ(buf[258], 0xAA) << "read past the header block";
  EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), "Domains");

  // No header block: success, the buffer untouched.
  std::fill(buf.begin(), buf.end(), 0xAA);
  ASSERT_EQ(kvcm_get_hdr(&h_, 1), KVCM_OK);
  ASSERT_EQ(kvcm_read_hdr(&h_, buf.data()), KVCM_OK);
  EXPECT_EQ(buf[0], 0xAA);

  ASSERT_EQ(kvcm_get_hdr(&h_, 2), KVCM_OK);
  ASSERT_EQ(kvcm_read_hdr(&h_, buf.data()), KVCM_OK);
  // The bytes are put together lowest first, as the file stores them. The top byte is widened to
  // unsigned before the shift, since 0xCA << 24 does not fit a signed int.
  EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24, 0xCAFEF00Du);
}

// The expected codes follow one rule: first + n, computed without wrapping, must lie between 1 and
// the table's record count. Hence zero records are accepted at record 5 of table 0 (sum 5) but
// refused at record 0 (sum 0) and at record 6 (sum 6), and a table without records refuses
// everything tried on it.
TEST_P(CtReader, RecordRanges) {
  struct Case {
    uint32_t table, first, n;
    int code;
  } cases[] = {
      {0, 0, 5, KVCM_OK},
      {0, 3, 2, KVCM_OK},
      {0, 4, 1, KVCM_OK},
      {0, 2, 0, KVCM_OK},           // zero records inside the table: nothing read
      {0, 5, 0, KVCM_OK},           // zero records just past the last: still in range
      {0, 0, 0, KVCM_ERANGE},       // zero records at record 0
      {0, 4, 2, KVCM_ERANGE},
      {0, 5, 1, KVCM_ERANGE},
      {0, 0, 6, KVCM_ERANGE},
      {0, 6, 0, KVCM_ERANGE},
      {0, 0xFFFFFFFF, 2, KVCM_ERANGE},  // would wrap to record 0 in 32-bit arithmetic
      {0, 1, 0xFFFFFFFF, KVCM_ERANGE},
      {1, 0, 3, KVCM_OK},
      {1, 2, 1, KVCM_OK},
      {1, 3, 1, KVCM_ERANGE},
      {2, 0, 1, KVCM_ERANGE},  // a table without records
      {2, 0, 0, KVCM_ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "table " << c.table << " first " << c.first << " n " << c.n);
    ASSERT_EQ(kvcm_get_hdr(&h_, c.table), KVCM_OK);
    const ctgen::Table& t = file_.at(c.table);
    // 320 bytes hold more than the largest accepted read, 5 records of 44 bytes = 220, so the
    // guard byte checked at buf[bytes] lies inside the buffer.
    std::vector<uint8_t> buf(5 * 64, 0xAA);
    ASSERT_EQ(kvcm_read_recs(&h_, buf.data(), c.first, c.n), c.code);
    if (c.code != KVCM_OK) continue;
    size_t bytes = size_t(c.n) * t.record_size();
    // The expected bytes are cut from the writer's record area, where records lie back to back:
    // first 3 and n 2 in table 0 give bytes 132 up to 220.
    std::vector<uint8_t> want(t.records().begin() + long(c.first) * t.record_size(),
                              t.records().begin() + long(c.first) * t.record_size() + long(bytes));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(bytes)), want);
    EXPECT_EQ(buf[bytes], 0xAA) << "read past the records asked for";
    if (c.n == 1) {  // one record through kvcm_read_rec gives the same bytes
      std::vector<uint8_t> one(t.record_size());
      ASSERT_EQ(kvcm_read_rec(&h_, one.data(), c.first), KVCM_OK);
      EXPECT_EQ(one, want);
    }
  }
}

TEST_P(CtReader, RecordFieldsDecode) {
  ASSERT_EQ(kvcm_get_hdr(&h_, 0), KVCM_OK);
  // The offsets below hold for this size only, so a different one ends the test before rec could
  // be overrun.
  ASSERT_EQ(h_.tbl.rec_size, 44u);
  uint8_t rec[44];
  for (uint32_t i = 0; i < 5; i++) {
    ASSERT_EQ(kvcm_read_rec(&h_, rec, i), KVCM_OK);
    int16_t number;
    double weight;
    // Copied out rather than read through a pointer, because offset 34 is not aligned for a
    // double.
    std::memcpy(&number, rec + 32, 2);
    std::memcpy(&weight, rec + 34, 8);
    EXPECT_EQ(number, -100 * int(i));
    EXPECT_EQ(weight, 0.5 * i);
  }
  ASSERT_EQ(kvcm_read_rec(&h_, rec, 1), KVCM_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(rec), "SHARED");
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 16), "ROOT");
  ASSERT_EQ(kvcm_get_hdr(&h_, 1), KVCM_OK);
  uint32_t pair[2];
  ASSERT_EQ(kvcm_read_rec(&h_, pair, 0), KVCM_OK);
  EXPECT_EQ(pair[0], 10u);
  // tagref(3, 5) puts the 5 into the high 16 bits, the index half, and the 3 into the low ones.
  EXPECT_EQ(pair[1], 0x00050003u);
}

// The first three reads must come before any successful kvcm_get_hdr, since they check the state
// straight after opening.
TEST_P(CtReader, SelectionErrors) {
  uint8_t buf[64];
  // Right after opening no table is selected.
  EXPECT_EQ(kvcm_read_rec(&h_, buf, 0), KVCM_ENOTBL);
  EXPECT_EQ(kvcm_read_recs(&h_, buf, 0, 1), KVCM_ENOTBL);
  EXPECT_EQ(kvcm_read_hdr(&h_, buf), KVCM_ENOTBL);
  // Position 3 equals the table count and is the first one out of range. The read after the two
  // refused selections confirms that they left no table selected.
  EXPECT_EQ(kvcm_get_hdr(&h_, 3), KVCM_ENOTBL);
  EXPECT_EQ(kvcm_get_hdr(&h_, 0xFFFFFFFF), KVCM_ENOTBL);
  EXPECT_EQ(kvcm_read_rec(&h_, buf, 0), KVCM_ENOTBL);
}

TEST_P(CtReader, ClosedAndNullHandles) {
  uint8_t buf[64];
  // A table is selected before closing so that the checks below also show that the old selection
  // cannot be used any more.
  ASSERT_EQ(kvcm_get_hdr(&h_, 1), KVCM_OK);
  ASSERT_EQ(kvcm_close(&h_), KVCM_OK);
  EXPECT_EQ(h_.state, nullptr);
  KVCM_FILE never{};
  // A closed handle and one that was only zeroed must behave alike. Table 0 and record 0 exist in
  // the sample, so the code expected here comes from the handle's state and not from a range
  // check.
  for (KVCM_FILE* f : {&h_, &never}) {
    EXPECT_EQ(kvcm_get_hdr(f, 0), KVCM_ENOTOPEN);
    EXPECT_EQ(kvcm_read_hdr(f, buf), KVCM_ENOTOPEN);
    EXPECT_EQ(kvcm_read_rec(f, buf, 0), KVCM_ENOTOPEN);
    EXPECT_EQ(kvcm_read_recs(f, buf, 0, 1), KVCM_ENOTOPEN);
    EXPECT_EQ(kvcm_close(f), KVCM_ENOTOPEN);
  }
  EXPECT_EQ(kvcm_open(nullptr, nullptr, path_.c_str()), KVCM_ENULL);
  EXPECT_EQ(kvcm_open(&h_, nullptr, nullptr), KVCM_ENULL);
  EXPECT_EQ(kvcm_get_hdr(nullptr, 0), KVCM_ENULL);
  EXPECT_EQ(kvcm_read_hdr(nullptr, buf), KVCM_ENULL);
  EXPECT_EQ(kvcm_read_rec(nullptr, buf, 0), KVCM_ENULL);
  EXPECT_EQ(kvcm_read_recs(nullptr, buf, 0, 1), KVCM_ENULL);
  EXPECT_EQ(kvcm_close(nullptr), KVCM_ENULL);
}

// Truncated files: the open succeeds as long as the file header is whole; what lies past the end
// gives 5 when it is read, and everything before it still reads.
TEST_P(CtReader, TruncatedFilesGiveReadErrors) {
  // The fixture's handle is not needed, as each case opens its own shortened copy; TearDown then
  // finds a null state and leaves it alone.
  kvcm_close(&h_);
  const auto whole = file_.bytes();
  const size_t entry2 = file_.entry_offset(2);
  const size_t hdr0 = file_.data_offset(0);
  // The records follow the header block directly, so the fifth one starts 258 + 4 * 44 = 434 bytes
  // after the start of the table's data.
  const size_t rec4 = hdr0 + 258 + 4 * 44;
  // Marks a step that is not run: after a failed selection there is nothing to read, and for the
  // table without records n - 1 would wrap to 0xFFFFFFFF.
  constexpr int kSkip = -1;
  struct Case {
    const char* what;
    size_t length;
    uint32_t table;
    int select, header, first_record, last_record, all_records;
  } cases[] = {
      {"inside index entry 2", entry2 + 5, 2, KVCM_EREAD, kSkip, kSkip, kSkip, kSkip},
      {"inside the first header block", hdr0 + 100, 0, KVCM_OK, KVCM_EREAD, KVCM_EREAD, KVCM_EREAD, KVCM_EREAD},
      {"inside the last record", rec4 + 10, 0, KVCM_OK, KVCM_OK, KVCM_OK, KVCM_EREAD, KVCM_EREAD},
      {"before the last record", rec4, 0, KVCM_OK, KVCM_OK, KVCM_OK, KVCM_EREAD, KVCM_EREAD},
      {"inside the last header block", whole.size() - 1, 2, KVCM_OK, KVCM_EREAD, kSkip, kSkip, kSkip},
      {"a whole table before the cut", whole.size() - 1, 1, KVCM_OK, KVCM_OK, KVCM_OK, KVCM_OK, KVCM_OK},
  };
  // Cutting at rec4 leaves four whole records, yet reading all five must give KVCM_EREAD and not a
  // shorter success. Cutting off one byte hits table 2's header block, which ends the file, so
  // table 1 before it still reads completely.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = dir_ / "cut.ct";
    ctgen::write_bytes(p, std::vector<uint8_t>(whole.begin(), whole.begin() + long(c.length)));
    KVCM_FILE f{};
    ASSERT_EQ(kvcm_open(&f, nullptr, p.c_str()), KVCM_OK);
    // Selecting table 0 succeeds in each case because no cut reaches its index entry, even where
    // the entry of table 2 is incomplete.
    EXPECT_EQ(kvcm_get_hdr(&f, 0), KVCM_OK);
    ASSERT_EQ(kvcm_get_hdr(&f, c.table), c.select);
    // 1500 bytes are enough for the 258-byte header block as well as for all five records (220
    // bytes).
    std::vector<uint8_t> buf(300 * 5);
    uint32_t n = f.tbl.rec_count;
    if (c.header != kSkip) { EXPECT_EQ(kvcm_read_hdr(&f, buf.data()), c.header); }
    if (c.first_record != kSkip) { EXPECT_EQ(kvcm_read_rec(&f, buf.data(), 0), c.first_record); }
    if (c.last_record != kSkip) { EXPECT_EQ(kvcm_read_rec(&f, buf.data(), n - 1), c.last_record); }
    if (c.all_records != kSkip) { EXPECT_EQ(kvcm_read_recs(&f, buf.data(), 0, n), c.all_records); }
    EXPECT_EQ(kvcm_close(&f), KVCM_OK);
  }
}

// The suffix spells the version's hex digits one at a time: 0x250 gives 2, 5 and 0, so "v250".
// This works for digits up to 9; a digit A would appear as "10".
INSTANTIATE_TEST_SUITE_P(Versions, CtReader, ::testing::Values(0x200, 0x250, 0x300),
                         [](const auto& info) { return "v" + std::to_string(info.param >> 8) +
                                                       std::to_string((info.param >> 4) & 0xF) +
                                                       std::to_string(info.param & 0xF); });

// Files that are not CT files, or whose file header is short.
TEST(CtReaderOpen, BadFileHeaders) {
  TempDir dir;
  auto bytes_of = [](uint16_t version) { return sample(version).bytes(); };
  // Takes the bytes by value, so the caller's copy is untouched. n has to stay within the size,
  // because resize would otherwise append zeros instead of cutting.
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  // An otherwise complete file, so that the changed magic is what gets it refused.
  auto magic = ctgen::CtFile(0x300);
  magic.table(1, "T").fields("a:u8").row({1});
  magic.magic(0x5958);  // "XY"
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int code;
  } cases[] = {
      {"magic XY", magic.bytes(), KVCM_EMAGIC},
      {"version 0x1FF", ctgen::CtFile(sample(0x200)).version(0x1FF).bytes(), KVCM_EVERSION},
      {"version 0x301", ctgen::CtFile(sample(0x300)).version(0x301).bytes(), KVCM_EVERSION},
      {"version 0x100", ctgen::CtFile(sample(0x200)).version(0x100).bytes(), KVCM_EVERSION},
      {"version 0xFFFF", ctgen::CtFile(sample(0x300)).version(0xFFFF).bytes(), KVCM_EVERSION},
      {"empty file", {}, KVCM_EREAD},
      {"three bytes", cut(bytes_of(0x200), 3), KVCM_EREAD},
      {"narrow header cut", cut(bytes_of(0x200), 5), KVCM_EREAD},
      {"wide header cut", cut(bytes_of(0x300), 7), KVCM_EREAD},
      {"wide 0x250 header cut", cut(bytes_of(0x250), 6), KVCM_EREAD},
      {"narrow header only", cut(bytes_of(0x200), 6), KVCM_OK},
      {"wide header only", cut(bytes_of(0x300), 8), KVCM_OK},
  };
  // The file header ends after 6 bytes in the narrow layout and after 8 in the wide one, so 5, 6
  // (for 0x250) and 7 bytes break off inside the table count, while exactly 6 and 8 open
  // successfully.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = dir / "bad.ct";
    ctgen::write_bytes(p, c.bytes);
    KVCM_FILE f{};
    ASSERT_EQ(kvcm_open(&f, nullptr, p.c_str()), c.code);
    if (c.code != KVCM_OK) {
      // A failed open leaves no state behind, so there is nothing to close before the next case.
      EXPECT_EQ(f.state, nullptr);
      continue;
    }
    // The count comes from the file header and is therefore known although no index entry follows;
    // the shortage shows when a table is selected.
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(kvcm_get_hdr(&f, 0), KVCM_EREAD);  // the index is gone
    EXPECT_EQ(kvcm_close(&f), KVCM_OK);
  }
  KVCM_FILE f{};
  EXPECT_EQ(kvcm_open(&f, dir.path().c_str(), "missing.ct"), KVCM_EOPEN);
  EXPECT_EQ(f.state, nullptr);
  EXPECT_EQ(kvcm_open(&f, nullptr, dir.path().c_str()), KVCM_EREAD) << "a directory reads nothing";
}

// Where kvcm_open looks for a file: the name below the directory, a relative directory below
// the working directory, environment references, and case-blind names below the Kvapp.
TEST(CtReaderOpen, PathBuilding) {
  TempDir dir;
  // Clears the root variables first, so that settings of the machine running the test cannot
  // change where paths lead.
  kvtest::NoRoots no_roots;
  sample(0x300).write(dir / "app/user/ct/xtidrv.ct");
  sample(0x200).write(dir / "app/ct/domain.ct");
  sample(0x300).write(dir / "top.ct");
  // Declared after dir so that it is destroyed first: the old working directory is restored before
  // the temporary one is removed.
  kvtest::ScopedCwd cwd(dir.path());
  // Upper case on purpose of the lookup: the directory on disk is "user", so {KVDOMAIN} leads to
  // it where names are matched case-blind, below the Kvapp, and the same reference without a Kvapp
  // ends in KVCM_EOPEN.
  ScopedEnv domain("KVDOMAIN", "USER");
  struct Case {
    const char* what;
    std::string kvapp;  // "" unset
    std::string dir;    // "-" null
    std::string name;
    int code;
  } cases[] = {
      {"absolute directory", "", dir / "app", "ct/domain.ct", KVCM_OK},
      {"absolute name ignores the directory", "", "/nowhere", dir / "top.ct", KVCM_OK},
      {"no directory: the working directory", "", "-", "app/ct/domain.ct", KVCM_OK},
      {"relative directory below the working directory", "", "app", "ct/domain.ct", KVCM_OK},
      {"backslashes", "", dir / "app", "ct\\domain.ct", KVCM_OK},
      {"bracketed directory", "", "-", "[.app.ct]domain.ct", KVCM_OK},
      {"references in both", dir / "app", "{KVAPP}", "{KVDOMAIN}/ct/xtidrv.ct", KVCM_OK},
      {"upper case below the Kvapp", dir / "app", "{KVAPP}", "CT/DOMAIN.CT", KVCM_OK},
      {"upper case elsewhere", "", dir / "app", "CT/DOMAIN.CT", KVCM_EOPEN},
      {"domain reference without a Kvapp", "", dir / "app", "{KVDOMAIN}/ct/xtidrv.ct", KVCM_EOPEN},
      {"unset reference expands to nothing", "", dir / "app", "{NOSUCHVAR}ct/domain.ct", KVCM_OK},
      {"missing file", dir / "app", "{KVAPP}", "ct/global.ct", KVCM_EOPEN},
      {"path longer than the system allows", "", "-", dir / (std::string(5000, 'a') + ".ct"), KVCM_EOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> app;
    // An empty kvapp leaves the optional without a value, which makes ScopedEnv unset the variable
    // instead of setting it to an empty text. The old value returns at the end of each pass.
    if (!c.kvapp.empty()) app = c.kvapp;
    ScopedEnv kvapp("KVAPP", app);
    KVCM_FILE f{};
    ASSERT_EQ(kvcm_open(&f, c.dir == "-" ? nullptr : c.dir.c_str(), c.name.c_str()), c.code);
    if (c.code == KVCM_OK) {
      // All three files hold the sample's three tables, so this confirms that a sample file was
      // opened, not which of them.
      EXPECT_EQ(f.count, 3u);
      EXPECT_EQ(kvcm_close(&f), KVCM_OK);
    }
  }
}

}  // namespace

}  // namespace kvcm_test
