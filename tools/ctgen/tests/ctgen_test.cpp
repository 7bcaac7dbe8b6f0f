// ctgen: the exact bytes of both layouts, the text form against the C++ calls, round trips through
// the run-time reader, the errors of the text form, and the command itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctgen.h"
#include "kvcm.h"

// POSIX leaves this declaration to the program; ctgen_cmd passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace ctgen_test {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Gives a test its own directory and removes it with its contents at the end of the scope, also
// when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "ctgen-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer
    // and path_ is set afterwards.
    if (!mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that can't be opened gives an empty string, so a comparison with expected bytes fails
// instead of the helper.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One small file, byte by byte, in both layouts.
TEST(CtgenLayout, ExactBytes) {
  auto make = [](uint16_t v) {
    ctgen::CtFile f(v);
    f.table(0x0102, "AB").header("h:u16=0x1234").fields("x:u8 y:i16").row({7, -2});
    return f.bytes();
  };
  // The data offset is the 6-byte file head plus one 22-byte table entry, 28 or 0x1C. The header
  // value 0x1234 comes first, then the row: 7 in one byte and -2 as FE FF.
  const Bytes narrow = {
      0x43, 0x54, 0x00, 0x02, 0x01, 0x00,                          // "CT", 0x200, 1 table
      0x02, 0x01, 'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0,                // id, name
      0x1C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x01, 0x00,  // offset 28, sizes 2 3, count 1
      0x34, 0x12, 0x07, 0xFE, 0xFF};
  // Here the head is 8 bytes and the entry 28, because sizes and count take four bytes each, so
  // the data starts at 36 or 0x24. The data bytes are the same as in the narrow form.
  const Bytes wide = {
      0x43, 0x54, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00,  // "CT", 0x300, 1 table
      0x02, 0x01, 'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0,    // id, name
      0x24, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0, 0,
      0x34, 0x12, 0x07, 0xFE, 0xFF};
  EXPECT_EQ(make(0x200), narrow);
  EXPECT_EQ(make(0x300), wide);
  // Bytes 2 and 3 hold the version, low byte first, so these two are all that differs from the
  // 0x300 file.
  Bytes v250 = wide;
  v250[2] = 0x50;
  v250[3] = 0x02;
  EXPECT_EQ(make(0x250), v250) << "versions after 0x200 use the wide layout";
}

TEST(CtgenLayout, ValueEncodings) {
  ctgen::CtFile f;
  auto& t = f.table(1, "T");
  // The fields are packed without padding: they start at offsets 0, 1, 3, 7, 9, 13, 21, 25 and 28,
  // and the record ends at 34. The slices below use these numbers.
  t.fields("a:u8 b:u16 c:u32 d:i16 e:i32 g:f64 s:char[4] r:bytes[3] arr:u16[3]");
  // After C++ unescaping the text holds \x41 and \", so s becomes a, A, a quote and a zero. The
  // bytes value and the array are both one short and are filled up with zeros.
  t.row_text("255 0xFFFF 4294967295 -32768 -2147483648 -1.5 \"a\\x41\\\"\" 0x0aFF [1,2]");
  t.row_text("0 0 ref(3,5) 32767 2147483647 1e3 ABCD \"xy\"");
  const Bytes& r = t.records();
  ASSERT_EQ(t.record_size(), 1u + 2 + 4 + 2 + 4 + 8 + 4 + 3 + 6);
  ASSERT_EQ(r.size(), 2u * t.record_size());
  double g;
  // The double sits at offset 13, which is not aligned for it, so it is copied out rather than
  // read in place.
  std::memcpy(&g, &r[13], 8);
  EXPECT_EQ(g, -1.5);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 13),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(Bytes(r.begin() + 21, r.begin() + 34),
            (Bytes{'a', 'A', '"', 0, 0x0A, 0xFF, 0x00, 1, 0, 2, 0, 0, 0}));
  // In the second row c starts at offset 3: ref(3,5) puts the type in the low half and the index
  // in the high half, giving 0x00050003.
  const uint8_t* r2 = &r[t.record_size()];
  EXPECT_EQ(Bytes(r2 + 3, r2 + 7), (Bytes{0x03, 0x00, 0x05, 0x00})) << "ref(type, index)";
  EXPECT_EQ(Bytes(r2 + 21, r2 + 28), (Bytes{'A', 'B', 'C', 'D', 'x', 'y', 0})) << "4 characters fill char[4]";
}

// The description a test or an example would write, as text and as C++ calls, gives one file.
TEST(CtgenText, TextAndCallsAgree) {
  const char* text = R"(
    # domains of a small plant
    version 0x200
    table 1 DOMAIN
      header  title:char[12]="two words"  n:u16=2   # header values
      fields  name:char[16] parent:char[16] \
              rest:bytes[12]
      row     USER   SHARED
      row     name=SHARED rest=0x0102
    end
    table 2 "GLOBAL"
      fields object:u32 tag:u32 weights:f64[2]
      row 10 ref(3,5) [0.5 -2]
    end
  )";
  // The calls must follow the order of the text, since whole files are compared and not single
  // tables.
  ctgen::CtFile calls(0x200);
  auto& d = calls.table(1, "DOMAIN");
  d.header("title:char[12] n:u16").header_values({"two words", 2});
  d.fields("name:char[16] parent:char[16] rest:bytes[12]");
  // The text names its fields in the second row and leaves parent out; here it is passed as an
  // empty text. Equal bytes show that an omitted field is zero filled.
  d.row({"USER", "SHARED"}).row({"SHARED", "", ctgen::Value::bytes({1, 2})});
  calls.table(2, "GLOBAL").fields("object:u32 tag:u32 weights:f64[2]").row({10, ctgen::tagref(3, 5), {0.5, -2}});
  EXPECT_EQ(ctgen::parse(text).bytes(), calls.bytes());
}

// Files written by ctgen read back through the run-time reader, in every layout.
TEST(CtgenRoundTrip, ReaderSeesWhatWasWritten) {
  TempDir dir;
  for (uint16_t v : {0x200, 0x250, 0x300}) {
    SCOPED_TRACE(v);
    ctgen::CtFile f(v);
    // The four tables get 0, 3, 6 and 9 rows, and the odd ones a header, so table 0 covers the
    // case with neither header nor rows.
    for (int t = 0; t < 4; t++) {
      auto& tb = f.table(uint16_t(100 + t), "TABLE" + std::to_string(t));
      if (t % 2) tb.header("tag:char[10]=HDR" + std::to_string(t) + " n:u32=" + std::to_string(t));
      tb.fields("i:u32 name:char[10]");
      for (int r = 0; r < t * 3; r++) tb.row({r * 1000 + t, "row" + std::to_string(r)});
    }
    // Neither directory in this path exists yet, so the test also needs write() to create them.
    std::string path = dir / ("t" + std::to_string(v) + "/nested/file.ct");
    f.write(path);
    KVCM_FILE h{};
    ASSERT_EQ(kvcm_open(&h, nullptr, path.c_str()), KVCM_OK);
    ASSERT_EQ(h.count, 4u);
    for (uint32_t t = 0; t < 4; t++) {
      const ctgen::Table& tb = f.at(t);
      // The reads below take no table index: they work on the table selected by this call, whose
      // entry is then in h.tbl.
      ASSERT_EQ(kvcm_get_hdr(&h, t), KVCM_OK);
      EXPECT_EQ(h.tbl.id, 100 + t);
      // The name field is ten bytes and has no terminator when full, so the length is bounded.
      EXPECT_EQ(std::string(h.tbl.name, strnlen(h.tbl.name, 10)), tb.name());
      ASSERT_EQ(h.tbl.hdr_size, tb.header_size());
      ASSERT_EQ(h.tbl.rec_count, tb.record_count());
      // One spare byte keeps hdr.data() a usable pointer when the header is empty; it is dropped
      // again before the comparison.
      Bytes hdr(h.tbl.hdr_size + 1);
      ASSERT_EQ(kvcm_read_hdr(&h, hdr.data()), KVCM_OK);
      hdr.pop_back();
      EXPECT_EQ(hdr, tb.header_block());
      Bytes all(size_t(h.tbl.rec_count) * h.tbl.rec_size);
      // Table 0 has no records, so nothing is read for it and two empty vectors are compared.
      if (h.tbl.rec_count) {
        ASSERT_EQ(kvcm_read_recs(&h, all.data(), 0, h.tbl.rec_count), KVCM_OK);
      }
      EXPECT_EQ(all, tb.records());
    }
    EXPECT_EQ(kvcm_close(&h), KVCM_OK);
  }
}

TEST(CtgenText, BrokenFileDirectives) {
  TempDir dir;
  struct Case {
    const char* text;
    // Expected result of kvcm_open. The two truncate rows stand on either side of a limit: 5 bytes
    // cut into the wide head and fail, while 6 bytes are exactly the narrow head and open,
    // although the table entry is gone.
    int code;
  } cases[] = {
      {"magic \"XY\"\n table 1 T\n end\n", KVCM_EMAGIC},
      {"magic 0x4354\n table 1 T\n end\n", KVCM_EMAGIC},  // the bytes "TC"
      {"version 0x301\n table 1 T\n end\n", KVCM_EVERSION},
      {"version 0x1FF\n table 1 T\n end\n", KVCM_EVERSION},
      {"version 0x300\n truncate 5\n table 1 T\n end\n", KVCM_EREAD},
      {"version 0x200\n truncate 6\n table 1 T\n end\n", KVCM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string p = dir / "broken.ct";
    ctgen::parse(c.text).write(p);
    // Zeroed so that h.state can be tested after a failed open; the handle is closed only where
    // the open left a state behind.
    KVCM_FILE h{};
    EXPECT_EQ(kvcm_open(&h, nullptr, p.c_str()), c.code);
    if (h.state) kvcm_close(&h);
  }
}

TEST(CtgenText, ErrorsNameTheLineAndTheFault) {
  struct Case {
    const char* text;
    // A part of the expected message. Rows that begin with <text>: also fix the line number, where
    // <text> is the source name parse() uses when none is given; the others check the wording
    // alone.
    const char* message;
  } cases[] = {
      {"table 1 T\n fields a:u9\n end", "<text>:2: unknown type 'u9'"},
      {"table 1 T\n fields a:char\n end", "char needs a width"},
      {"table 1 T\n fields a:u16[0]\n end", "count 0"},
      {"table 1 T\n fields a\n end", "needs a type"},
      {"table 1 T\n fields a:u8 a:u16\n end", "declared twice"},
      {"table 1 T\n fields 1a:u8\n end", "bad field name"},
      {"table 1 T\n fields a:u8\n row 256\n end", "<text>:3: value 256 out of range for u8 field 'a'"},
      {"table 1 T\n fields a:u16\n row -1\n end", "value -1 out of range"},
      {"table 1 T\n fields a:i16\n row -32769\n end", "value -32769 out of range"},
      {"table 1 T\n fields a:i32\n row 2147483648\n end", "out of range"},
      {"table 1 T\n fields a:u32\n row 1.5\n end", "bad integer '1.5'"},
      {"table 1 T\n fields a:u32\n row \"10\"\n end", "an integer is expected"},
      {"table 1 T\n fields a:u32\n row ref(70000,1)\n end", "bad integer"},
      {"table 1 T\n fields a:char[3]\n row ABCD\n end", "longer than field 'a'"},
      {"table 1 T\n fields a:bytes[2]\n row 0x010203\n end", "longer than field 'a'"},
      {"table 1 T\n fields a:bytes[2]\n row 0x012\n end", "bad hex bytes"},
      {"table 1 T\n fields a:u8[2]\n row [1 2 3]\n end", "3 elements for field 'a' of 2"},
      {"table 1 T\n fields a:u8[2]\n row 1\n end", "is an array"},
      {"table 1 T\n fields a:u8\n row 1 2\n end", "2 values for 1 fields"},
      {"table 1 T\n fields a:u8 b:u8\n row a=1 2\n end", "positional value '2' after named"},
      {"table 1 T\n fields a:u8\n row a=1 a=2\n end", "given twice"},
      {"table 1 T\n fields a:u8\n row 1\n fields b:u8\n end", "<text>:4: table 'T': fields declared after its first row"},
      {"table 1 T\n fields a:char[4]\n row \"abc\n end", "unterminated text"},
      {"table 1 T\n fields a:char[4]\n row \"a\\qb\"\n end", "unknown escape"},
      {"table 1 ELEVENCHARS\n end", "longer than 10 characters"},
      {"table 70000 T\n end", "table id 70000 is too large"},
      {"table 1 T\n", "<text>:1: table 'T' is not closed"},
      {"table 1 T\n table 2 U\n end", "<text>:2: table 'T' is not closed"},
      {"end", "'end' without a table"},
      {"tables 1 T", "unknown keyword 'tables'"},
      {"table 1 T\n rows 1\n end", "unknown keyword 'rows' in a table"},
      {"version 0x200\n version 0x300", "version given twice"},
      {"version 0x10000", "version 0x10000 is too large"},
      {"version -1", "bad version"},
      {"table 1 T\n header h:u8=300\n end", "value 300 out of range for u8 field 'h'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ctgen::parse(c.text);
      // Reached when parse() did not throw. ADD_FAILURE records that and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ctgen::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Limits of the narrow layout are errors, never wrapped 16-bit values.
TEST(CtgenLayout, NarrowLimits) {
  ctgen::CtFile f(0x200);
  auto& t = f.table(1, "BIG");
  t.fields("a:u8");
  // 65536 rows are one more than a 16-bit count can hold. Adding them succeeds; the limit belongs
  // to the layout, so it shows up when bytes() lays the file out.
  for (int i = 0; i < 65536; i++) t.row({0});
  EXPECT_THROW(f.bytes(), ctgen::Error);
  // The same tables fit once the version selects the wide layout: 8 bytes of head, 28 of entry and
  // one byte for each row.
  f.version(0x300);
  EXPECT_EQ(f.bytes().size(), 8u + 28u + 65536u);
  ctgen::CtFile g(0x200);
  // The record size has the same 16-bit limit as the count, and it is checked even though the
  // table has no row.
  g.table(1, "WIDE").fields("a:bytes[65536]");
  EXPECT_THROW(g.bytes(), ctgen::Error);
}

TEST(CtgenLayout, RawBlocksAndPatches) {
  ctgen::CtFile f(0x300);
  auto& t = f.table(5, "RAW");
  t.raw_header({1, 2, 3});
  t.fields("a:u16");
  // A raw row skips value conversion but must still match the record size, here 2 bytes for one
  // u16. The refused 3-byte row leaves no trace in the bytes checked below.
  t.raw_row({0xAA, 0xBB});
  EXPECT_THROW(t.raw_row({1, 2, 3}), ctgen::Error);
  EXPECT_EQ(t.header_size(), 3u);
  Bytes b = f.bytes();
  EXPECT_EQ(f.data_offset(0), 8u + 28u);
  // Data starts at 8 + 28 = 36, with the header block directly before the rows.
  EXPECT_EQ(Bytes(b.begin() + 36, b.end()), (Bytes{1, 2, 3, 0xAA, 0xBB}));
  EXPECT_EQ(b[f.entry_offset(0)], 5);
  // The whole file is 36 + 5 = 41 bytes; the cut applies to the finished image, so it may fall
  // inside the table entry.
  f.truncate(10);
  EXPECT_EQ(f.bytes().size(), 10u);
}

// ---- the command ----

struct CmdResult {
  // Stays -1 when the command can't be started, and is -1 too when a signal ended it, so neither
  // is mistaken for an exit code.
  int status = -1;
  std::string err;
};

// Runs the built ctgen with the given arguments, waits for it, and returns its exit code with what
// it wrote to stderr. The capture file lies in dir, so dir must exist.
CmdResult ctgen_cmd(const std::vector<std::string>& args, const std::string& dir) {
  std::string errfile = dir + "/stderr.txt";
  std::vector<std::string> argv_s = {std::string(KV_BIN_DIR) + "/ctgen"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_s, so they are taken after its last insertion;
  // growing the vector later could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opens the file as descriptor 2 in the child. O_TRUNC drops the output of an earlier run, so
  // err holds the messages of this run.
  posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  CmdResult r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // The child must have ended before the file is read, or the message could be incomplete.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.err = slurp(errfile);
  return r;
}

TEST(CtgenCommand, WritesFilesAndReportsErrors) {
  TempDir dir;
  const std::string text = "version 0x300\ntable 1 T\n fields a:u16\n row 7\nend\n";
  // Each stream is a temporary that closes at the end of its statement, so the file is complete
  // before the command runs.
  std::ofstream(dir / "a.txt") << text;
  std::ofstream(dir / "b.txt") << "table 2 U\n fields a:u8\n row 1\nend\n";
  std::ofstream(dir / "bad.txt") << "table 1 T\n fields a:u8\n row 300\nend\n";
  fs::create_directory(dir / "out");

  // Default output beside the input; -o; -V overriding the version line; -d with several inputs.
  EXPECT_EQ(ctgen_cmd({dir / "a.txt"}, dir.path()).status, 0);
  // The expected bytes come from the library, so these checks compare the command with parse() and
  // leave the layout itself to the tests above.
  auto wide = ctgen::parse(text).bytes();
  EXPECT_EQ(slurp(dir / "a.ct"), std::string(wide.begin(), wide.end()));
  EXPECT_EQ(ctgen_cmd({"-V", "0x200", "-o", dir / "deep/x.ct", dir / "a.txt"}, dir.path()).status, 0);
  // Setting the version on the parsed file mirrors -V: the 0x300 line of the text is overridden
  // and the narrow layout results.
  auto narrow = ctgen::parse(text).version(0x200).bytes();
  EXPECT_EQ(slurp(dir / "deep/x.ct"), std::string(narrow.begin(), narrow.end()));
  EXPECT_EQ(ctgen_cmd({"-d", dir / "out", dir / "a.txt", dir / "b.txt"}, dir.path()).status, 0);
  EXPECT_TRUE(fs::exists(dir / "out/a.ct"));
  EXPECT_TRUE(fs::exists(dir / "out/b.ct"));

  // A faulty description or unreadable input gives status 1, whereas a wrong command line gives 2
  // below.
  CmdResult bad = ctgen_cmd({"-o", dir / "bad.ct", dir / "bad.txt"}, dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bad.txt:3: value 300 out of range for u8 field 'a'"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "bad.ct")) << "no file is written for a bad description";
  EXPECT_EQ(ctgen_cmd({dir / "missing.txt"}, dir.path()).status, 1);

  // In order: no input, an unknown option, two inputs without -d, a version one above 0xFFFF, and
  // - combined with -d.
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{}, {"-x", dir / "a.txt"}, {dir / "a.txt", dir / "b.txt"}, {"-V", "0x10000", dir / "a.txt"},
        {"-", "-d", dir / "out"}}) {
    EXPECT_EQ(ctgen_cmd(usage, dir.path()).status, 2);
  }
}

}  // namespace

}  // namespace ctgen_test
