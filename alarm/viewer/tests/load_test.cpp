// Loading alertpane.ct: the load runs in the test process (a task of the plant's application)
// for each file of a table of cases, good and broken, and its views or its error key and text
// are checked; then Alertpane as a process shows what the tags hold after a failed load. The
// line runs: the element index of the name and the dimension text against the line count.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "alertpane.h"
#include "av_plant.h"

namespace load_test {

using avt::Plant;
using avt::tag;

namespace {

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(p.me, 0);
    setenv("KVAPP", p.app.app_dir().c_str(), 1);
    setenv("KVDOMAIN", "D1", 1);
    setenv("KVPATH", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
    msg_init("alertpane");
  }
  // Loads the file into a fresh task context.
  int load(const ctgen::CtFile& f) {
    p.write(f);
    t = std::make_unique<VIEWER_TASK>();
    return av_load_config(t.get());
  }
  Plant p{false};
  std::unique_ptr<VIEWER_TASK> t;
};

ctgen::Table& lines_table(ctgen::CtFile& f, const std::string& name) {
  ctgen::Table& v = f.table(0, name);
  v.header(avt::kViewHeader);
  v.fields(avt::kViewLines);
  return v;
}

}  // namespace

TEST(LineRun, ElementIndexAndDimensionsAgainstTheCount) {
  struct Case {
    const char* name;
    const char* dims;
    int count, want;  // want -1: refused
  } cases[] = {
      {"T", "", 5, 1},            // no "[": one line whatever the count
      {"T", "10", 0, 1},
      {"T[8]", "10", 3, -1},      // two elements left
      {"T[8]", "10", 2, 2},
      {"T[9]", "10", 7, 1},       // the last element: one line
      {"T[10]", "10", 1, -1},     // past the array
      {"T[0]", "10", 10, 10},
      {"T[0]", "10", 0, 0},
      {"T[1,2]", "3,4", 6, 6},    // row-major: 1*4+2 = 6 of 12
      {"T[1,2]", "3,4", 7, -1},
      {"T[2,4]", "3,4", 1, -1},   // an index past its dimension
      {"T[5]", "3,4", 7, 7},      // one index over the whole array
      {"T[1,2,3]", "3,4", 1, -1},
      {"T[8]", "", 1, -1},        // no dimensions
      {"T[8]", "99999", 1, -1},   // a number that does not fit
      {"T[99999]", "10", 1, -1},
      {"T[8", "10", 1, -1},
      {"T[x]", "10", 1, -1},
      {"T[8]", "10,", 1, -1},
      {"T[ 8 ]", " 10 ", 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " / " + k.dims + " / " + std::to_string(k.count));
    uint16_t n = 0xEEEE;
    int rc = av_line_run(k.name, strlen(k.name), k.dims, strlen(k.dims), uint16_t(k.count), &n);
    if (k.want < 0) {
      EXPECT_EQ(rc, -1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(n, k.want);
    }
  }
  // Texts that fill their fields without a terminator end at the field.
  char name[48], dims[16];
  memset(name, 'N', sizeof name);
  memcpy(dims, "1234567890123456", 16);
  uint16_t n = 0;
  EXPECT_EQ(av_line_run(name, sizeof name, dims, sizeof dims, 9, &n), 0);
  EXPECT_EQ(n, 1);
  memcpy(name, "T[8]", 4);
  EXPECT_EQ(av_line_run(name, sizeof name, dims, sizeof dims, 9, &n), -1);  // no "]" inside the field
}

TEST_F(Load, GoodViewsWithTheirLinesDefaultsAndLogbooks) {
  ctgen::CtFile f;
  // View 0: every operator tag; runs of a plain name (one line) and of T[8] of 10 with 2 lines.
  ctgen::Table& v0 = avt::add_view(f, "MAINVIEW10", 0);
  v0.row({tag(avt::T_LINE, 5), "LINE", "", tag(avt::T_FG, 5), tag(avt::T_BG, 5), 0xFFFFFFFFu, 4});
  v0.row({tag(avt::T_LINE, 8), "LINE[8]", "10", tag(avt::T_FG, 8), tag(avt::T_BG, 8), tag(avt::T_THIRD, 8), 2});
  avt::add_logbook(f, 2, 3);
  // View 1: no filter tags, so its header's defaults count; a 48-character group text.
  ctgen::Table& v1 = f.table(0, "SECOND");
  v1.header(avt::kViewHeader);
  v1.header_values({0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFFFFFFFFu,
                    std::string(48, 'G'), tag(99, 0), "AREA1;AREA2", 0xFFFFFFFFu, 3, 0xFFFFFFFFu, 250, 0xFFFFFFFFu,
                    5, "NOKEY", 11});
  v1.fields(avt::kViewLines);
  v1.row({tag(avt::T_LINE, 0), "LINE[0]", "10", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 3});
  ASSERT_EQ(load(f), 0) << t->last_key << ": " << t->last_text;
  ASSERT_EQ(t->views.size(), 2u);

  const VIEW_REC& a = *t->views[0];
  EXPECT_STREQ(a.name, "MAINVIEW10");
  EXPECT_EQ(a.tags[AV_T_SCROLL], tag(avt::T_CTRL, avt::C_SCROLL));
  EXPECT_EQ(a.tags[AV_T_GRPACK], tag(avt::T_CTRL, avt::C_GRPACK));
  EXPECT_EQ(a.tags[AV_T_LOGBOOK], tag(avt::T_CTRL, avt::C_LOGBOOK));
  EXPECT_STREQ(a.def_group, "ALL");  // a filter tag: "ALL" until it changes
  EXPECT_EQ(a.prio_value, 9999);
  EXPECT_EQ(a.prio_cmp, 6);
  EXPECT_EQ(a.highlight_bg, 7);
  EXPECT_EQ(a.default_bg, 3);
  EXPECT_EQ(a.format, "LINEFMT");  // no AL_FMT text: the key
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[0].tag[0], tag(avt::T_LINE, 5));
  EXPECT_EQ(a.lines[0].tag[3], 0xFFFFFFFFu);
  EXPECT_EQ(a.lines[1].tag[0], tag(avt::T_LINE, 8));
  EXPECT_EQ(a.lines[2].tag[0], tag(avt::T_LINE, 9));
  EXPECT_EQ(a.lines[2].tag[1], tag(avt::T_FG, 9));
  EXPECT_EQ(a.lines[2].tag[3], tag(avt::T_THIRD, 9));
  EXPECT_EQ(a.lines[2].msg.text, a.lines[2].text);
  EXPECT_EQ(a.lines[2].msg.size, 256);
  EXPECT_EQ(a.entry_tags, (std::vector<uint32_t>{tag(avt::T_ENTRY, 0), tag(avt::T_ENTRY, 1)}));
  EXPECT_EQ(a.display_tags, (std::vector<uint32_t>{tag(avt::T_DISP, 0), tag(avt::T_DISP, 1), tag(avt::T_DISP, 2)}));

  const VIEW_REC& b = *t->views[1];
  EXPECT_STREQ(b.name, "SECOND");
  EXPECT_EQ(std::string(b.def_group), std::string(48, 'G'));  // the whole field, terminated
  EXPECT_STREQ(b.def_area, "AREA1;AREA2");                    // type 99 does not exist: no tag
  EXPECT_EQ(b.tags[AV_T_AREA], 0xFFFFFFFFu);
  EXPECT_EQ(b.prio_value, 250);
  EXPECT_EQ(b.status_filter, 3);
  EXPECT_EQ(b.sort_method, 5);
  EXPECT_EQ(b.highlight_bg, -1);
  EXPECT_EQ(b.lines.size(), 3u);
  EXPECT_TRUE(b.entry_tags.empty());
}

TEST_F(Load, EveryFailureWithItsKey) {
  auto view_with = [](ctgen::CtFile& f, const std::string& name, uint32_t text, const char* tname, const char* dims,
                      int count) { avt::add_view(f, name, 0).row({text, tname, dims, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, count}); };
  struct Case {
    const char* what;
    std::function<void(ctgen::CtFile&)> make;
    const char* key;
    const char* text;
  } cases[] = {
      {"no tables", [](ctgen::CtFile&) {}, "CTENONE", "The configuration table holds no tables"},
      {"a table of id 2", [](ctgen::CtFile& f) { f.table(2, "OTHER").header("x:u32"); }, "CTETYPE", nullptr},
      {"a LOGBOOK first", [](ctgen::CtFile& f) { avt::add_logbook(f); avt::add_view(f, "V"); }, "CTETYPE", nullptr},
      {"two LOGBOOKs for one VIEW", [](ctgen::CtFile& f) { avt::add_view(f, "V"); avt::add_logbook(f); avt::add_logbook(f); },
       "CTETYPE", nullptr},
      {"a short VIEW header", [](ctgen::CtFile& f) { f.table(0, "V").header("x:bytes[155]"); }, "CTEREAD",
       "A header block or record of the configuration table cannot be read"},
      {"short VIEW LINES", [](ctgen::CtFile& f) { f.table(0, "V").header(avt::kViewHeader).fields("r:bytes[81]").row({}); },
       "CTEREAD", nullptr},
      {"a short LOGBOOK header",
       [](ctgen::CtFile& f) { avt::add_view(f, "V"); f.table(1, "L").header("x:u16"); }, "CTEREAD", nullptr},
      {"short LOGBOOK records",
       [](ctgen::CtFile& f) { avt::add_view(f, "V"); f.table(1, "L").header("x:u32").fields("r:bytes[139]").row({}); },
       "CTEREAD", nullptr},
      {"T[8] of 10 with 3 lines",
       [&](ctgen::CtFile& f) { view_with(f, "V", tag(avt::T_LINE, 8), "LINE[8]", "10", 3); }, "CTEARRAY",
       "View 0: a line run does not fit its array"},
      {"the second view's run",
       [&](ctgen::CtFile& f) {
         avt::add_view(f, "V");
         view_with(f, "W", tag(avt::T_LINE, 0), "LINE[0]", "abc", 3);
       },
       "CTEARRAY", "View 1: a line run does not fit its array"},
      {"elements past 0xFFFF",
       [&](ctgen::CtFile& f) { view_with(f, "V", tag(avt::T_LINE, 65534), "LINE[65534]", "65535,2", 3); }, "CTEARRAY",
       nullptr},
      {"a logbook run that does not fit",
       [](ctgen::CtFile& f) {
         avt::add_view(f, "V");
         avt::add_logbook(f, 5, 1);
       },
       "CTEARRAY", "View 0: a line run does not fit its array"},
      {"an analog line text tag",
       [&](ctgen::CtFile& f) { view_with(f, "V", tag(avt::T_FG, 0), "FG[0]", "10", 2); }, "CTETAGKIND",
       "View 0: a line text tag is not a message tag"},
      {"a line text tag that does not exist",
       [&](ctgen::CtFile& f) { view_with(f, "V", tag(77, 0), "X", "", 1); }, "CTETAGKIND", nullptr},
      {"no VIEW LINES at all", [](ctgen::CtFile& f) { lines_table(f, "V"); lines_table(f, "W"); }, "CTENOTB",
       "No view has VIEW LINES records"},
      {"runs of no lines", [&](ctgen::CtFile& f) { view_with(f, "V", tag(avt::T_LINE, 0), "LINE[0]", "10", 0); },
       "CTENOTB", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ctgen::CtFile f;
    k.make(f);
    EXPECT_EQ(load(f), -1);
    EXPECT_EQ(t->last_key, k.key) << t->last_text;
    if (k.text) {
      EXPECT_EQ(t->last_text, k.text);
    }
  }
  // A file that is missing or is no CT file.
  std::filesystem::remove(p.app.app_dir() + "/d1/ct/alertpane.ct");
  t = std::make_unique<VIEWER_TASK>();
  EXPECT_EQ(av_load_config(t.get()), -1);
  EXPECT_EQ(t->last_key, "CTENOCT");
  EXPECT_EQ(t->last_text.rfind("The configuration table '{KVDOMAIN}/ct/alertpane.ct' cannot be used: cannot open /", 0),
            0u)
      << t->last_text;
  EXPECT_NE(t->last_text.find("/d1/ct/alertpane.ct"), std::string::npos) << t->last_text;
  std::ofstream(p.app.app_dir() + "/d1/ct/alertpane.ct") << "not a configuration table\n";
  EXPECT_EQ(av_load_config(t.get()), -1);
  EXPECT_EQ(t->last_key, "CTENOCT");
  // Cut short inside its records.
  ctgen::CtFile f;
  avt::add_view(f, "V");
  size_t n = f.bytes().size();
  f.truncate(n - 10);
  EXPECT_EQ(load(f), -1);
  EXPECT_EQ(t->last_key, "CTEREAD");
}

// The peak of this process's resident memory in kB.
long peak_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmHWM:", 0) == 0) return std::atol(l.c_str() + 6);
  return 0;
}

// Sizes of a table in the index that the file cannot hold (one damaged byte can make a header
// block of a gigabyte) are refused before anything is sized by them.
TEST_F(Load, IndexSizesBeyondTheFileAreRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* what;
    size_t at;  // in the first index entry
    uint32_t value;
  } cases[] = {
      {"a header block of 1 GiB", 16, 0x40000000u},
      {"a header block of 4 GiB", 16, 0xFFFFFFFFu},
      {"records of 1 GiB", 20, 0x40000000u},
      {"4 billion records", 24, 0xFFFFFFFFu},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ctgen::CtFile f;
    avt::add_view(f, "V");
    std::vector<uint8_t> b = f.bytes();
    std::memcpy(b.data() + f.entry_offset(0) + k.at, &k.value, 4);
    ctgen::write_bytes(p.app.app_dir() + "/d1/ct/alertpane.ct", b);
    t = std::make_unique<VIEWER_TASK>();
    long before = peak_kb();
    EXPECT_EQ(av_load_config(t.get()), -1);
    EXPECT_EQ(t->last_key, "CTEREAD") << t->last_text;
    EXPECT_LT(peak_kb() - before, 64 * 1024) << "kB more at the peak";
  }
}

TEST(LoadFailure, TheTagsShowTheErrorThenStatusZero) {
  auto bad_run = [](ctgen::CtFile& f) {
    avt::add_view(f, "V", 0).row({tag(avt::T_LINE, 8), "LINE[8]", "10", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 3});
  };
  struct Case {
    std::function<void(ctgen::CtFile&)> make;  // null: no file
    const char* text;                          // "": the missing file's text, with its full path
  } cases[] = {
      {nullptr, ""},
      {[](ctgen::CtFile&) {}, "The configuration table holds no tables"},
      {[](ctgen::CtFile& f) { f.table(3, "X").header("x:u32"); },
       "The configuration table holds a table of an unknown kind, or a LOGBOOK without its VIEW"},
      {[](ctgen::CtFile& f) { f.table(0, "V").header("x:u32"); },
       "A header block or record of the configuration table cannot be read"},
      {bad_run, "View 0: a line run does not fit its array"},
      {[](ctgen::CtFile& f) {
         avt::add_view(f, "V", 0).row({tag(avt::T_BG, 0), "BG[0]", "10", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1});
       },
       "View 0: a line text tag is not a message tag"},
      {[](ctgen::CtFile& f) { lines_table(f, "V"); }, "No view has VIEW LINES records"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Plant p(false);
    if (k.make) {
      ctgen::CtFile f;
      k.make(f);
      p.write(f);
    }
    std::string text = k.make ? k.text
                              : "The configuration table '{KVDOMAIN}/ct/alertpane.ct' cannot be used: cannot open " +
                                    p.app.app_dir() + "/d1/ct/alertpane.ct: No such file or directory";
    kvkit::write_int(p.me, tag(avt::T_STAT, 0), 9);
    avt::Viewer v(p, "-d1");
    EXPECT_EQ(v.prog.wait_exit(10000), 1) << v.out();
    EXPECT_EQ(v.count(text), 2) << v.out();  // the console line, and standard error
    EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), text);
    EXPECT_EQ(p.get(tag(avt::T_STAT, 0)), 0);
    EXPECT_EQ(kv_find_task(p.me, "ALERTPANE"), -1);
    EXPECT_TRUE(kvkit::sanitizer_clean(v.out())) << v.out();
  }
}

TEST(LoadFailure, WithoutItsMailboxesTheViewerReportsAndRunsOn) {
  Plant p;
  ctgen::CtFile g(0x200);
  g.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(avt::T_ASEC)});
  g.write(p.app.app_dir() + "/d1/ct/global.ct");
  avt::Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("Alarm viewer running")) << v.out();
  EXPECT_EQ(v.count("INI: View_mbx : 65535:65535"), 1) << v.out();
  EXPECT_EQ(v.count("Cannot send to the alarm logger (kernel error"), 1) << v.out();
  EXPECT_EQ(v.count("Cannot register the viewer's mailbox"), 1) << v.out();
  EXPECT_EQ(v.count("DPI: Register SINGLE ACK tag for View MAIN"), 1) << v.out();
  EXPECT_EQ(v.stop(), 0);
  EXPECT_EQ(v.prog.wait_exit(10000), 0) << v.out();
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer stopped");
}

TEST_F(Load, AReportLongerThanTheTagBufferIsCutInsideIt) {
  VIEWER_TASK r;
  r.id = p.me;
  r.info.status_tag = tag(avt::T_STAT, 3);
  r.info.msg_tag = tag(avt::T_TEXT, 3);
  task_report(&r, "RUNMEM", 2, {std::string(3000, 'x')});
  EXPECT_EQ(r.last_text.size(), 15u + 2032u);  // "Out of memory: " and the formatted text's limit
  std::vector<char> buf(2048, 0);
  KV_VALUE v;
  memset(&v, 0, sizeof v);
  v.msg = KV_MSGVAL{buf.data(), uint16_t(buf.size() - 1), 0};
  uint32_t t = tag(avt::T_TEXT, 3);
  ASSERT_EQ(kv_read(p.me, &t, 1, &v), 0);
  EXPECT_EQ(v.msg.len, 1023);
  EXPECT_EQ(std::string(buf.data()), "Out of memory: " + std::string(1008, 'x'));
  EXPECT_EQ(p.get(tag(avt::T_STAT, 3)), 2);
}

}  // namespace load_test
