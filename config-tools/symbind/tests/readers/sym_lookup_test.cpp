// Loading a station's symbols through its reader, the type filter, fetching, the search filter,
// address shifting and the reset of the station context.
#include <cstring>

#include "reader_fixture.h"
#include "sym_lookup.h"

namespace sym_lookup_test {

using namespace rdtest;

namespace {

int g_parent;  // stands for the main dialog

// Each test gets its own symbol directory and a zeroed context. Nothing is read in the fixture
// itself: a test writes its files, sets the station name and then calls sym_count_displayed, which
// does the load.
struct Lookup : ::testing::Test {
  SymDir d;
  STATION_CONTEXT ctx{};
  // The recording UI goes in first, so that message boxes and progress calls land in
  // symtest::rec(). If the reader assertion fails, the test body is skipped but TearDown still
  // runs sym_reset on the context.
  void SetUp() override {
    symtest::use_recording_ui();
    std::strcpy(ctx.symbol_filter, "ALL");
    ctx.reader = sym_reader_create(2, d.dir.path.c_str(), &g_parent);
    ASSERT_NE(ctx.reader, nullptr);
  }
  void TearDown() override { sym_reset(&ctx); }
  void station(const char* name) { std::strcpy(ctx.station, name); }
  // Folds return code and four texts into one string, so a single comparison covers both outcomes.
  // The buffers are read only when the code is 0. n is a position among the shown symbols, not an
  // array index: under DIGITAL, get(2) gives Pump_1, which is record 6.
  std::string get(int n) {
    char a[SYM_ADDR_SIZE], nm[SYM_NAME_SIZE], t[9], c[SYM_COMMENT_SIZE];
    int rc = sym_get(n, a, nm, t, c, &ctx);
    return rc ? "rc " + std::to_string(rc) : std::string(a) + "|" + nm + "|" + t + "|" + c;
  }
};

// The numbers at the right are the array positions the tests rely on. By type there are five BOOL
// (0, 2, 6, 7, 9), three INT (1, 3, 8), one DINT and one REAL; adding or moving a line changes the
// expected counts and search hits below.
const char* kTen =
    "1,Motor_1,BOOL,000001,,first motor\n"   // 0
    "4,Mot_Speed,INT,400001\n"               // 1
    "1,Valve_1,BOOL,000002\n"                // 2
    "4,Level,INT,400002\n"                   // 3
    "4,Total,DINT,400004\n"                  // 4
    "4,Ratio,REAL,400006\n"                  // 5
    "1,Pump_1,BOOL,000003\n"                 // 6
    "1,Motor_2,BOOL,000004\n"                // 7
    "4,Pressure,INT,400008\n"                // 8
    "1,Lamp,BOOL,000005\n";                  // 9

TEST(SymReaders, EachStationTypeHasItsReader) {
  // 4 and -1 lie just outside the known types 0 to 3, and the factory answers with a null pointer.
  for (int t : {4, -1}) EXPECT_EQ(sym_reader_create(t, "/tmp", nullptr), nullptr);
  std::unique_ptr<SymbolReader> brmo(sym_reader_create(0, "/tmp", nullptr));
  ASSERT_NE(brmo, nullptr);
  EXPECT_EQ(brmo->reader_id, "API_BRMO");
  std::unique_ptr<SymbolReader> drv9(sym_reader_create(1, "/tmp", nullptr));
  ASSERT_NE(drv9, nullptr);
  EXPECT_EQ(drv9->reader_id, "API_DRV9");
  std::unique_ptr<SymbolReader> r(sym_reader_create(3, "/tmp", nullptr));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->reader_id, "API_WERN");
  EXPECT_EQ(r->ok_word, 1);
}

TEST_F(Lookup, LoadCountFilterAndFetch) {
  d.put("ST1.txt", kTen);
  station("ST1");
  // The return value is a status, with 0 for success. The number of symbols comes from
  // sym_displayed_count.
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_STREQ(ctx.loaded_station, "ST1");
  EXPECT_EQ(sym_displayed_count(), 10);
  EXPECT_TRUE(symtest::rec().boxes.empty());
  EXPECT_EQ(symtest::rec().progress_range, 10);
  EXPECT_EQ(symtest::rec().steps, 10);
  EXPECT_FALSE(symtest::rec().bar);
  EXPECT_EQ(get(0), "000001|Motor_1|DIGITAL|first motor");
  EXPECT_EQ(get(9), "000005|Lamp|DIGITAL|");
  // Ten symbols have positions 0 to 9, so 10 is the first one past the end.
  EXPECT_EQ(get(10), "rc 24");
  char line[SYM_LIST_SIZE];
  // The flag picks the leading column: true puts the address first, false the name. An empty
  // comment still gets its closing tab, hence the two tabs at the end.
  EXPECT_EQ(sym_list_text(1, true, line, sizeof line, &ctx), 0);
  EXPECT_STREQ(line, "400001\tMot_Speed\t\t");
  EXPECT_EQ(sym_list_text(0, false, line, sizeof line, &ctx), 0);
  EXPECT_STREQ(line, "Motor_1\t000001\tfirst motor\t");
  // The full text has 27 characters and cannot fit in 10. The result is an empty line with -1, not
  // a cut text.
  EXPECT_EQ(sym_list_text(0, false, line, 10, &ctx), -1);
  EXPECT_STREQ(line, "");

  // A new filter takes effect through another sym_count_displayed call, even though the station
  // stays the same.
  std::strcpy(ctx.symbol_filter, "DIGITAL");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(sym_displayed_count(), 5);
  // sym_index turns a shown position into an array index. The digital records sit at 0, 2, 6, 7
  // and 9, so position 1 gives 2, position 4 gives 9, and position 5 has no record.
  EXPECT_EQ(sym_index(1, &ctx), 2);
  EXPECT_EQ(sym_index(4, &ctx), 9);
  EXPECT_EQ(sym_index(5, &ctx), -1);
  EXPECT_EQ(get(2), "000003|Pump_1|DIGITAL|");
  std::strcpy(ctx.symbol_filter, "LONGANA");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(sym_displayed_count(), 1);
  // A filter name that is not known shows all ten symbols, as ALL does.
  std::strcpy(ctx.symbol_filter, "nonsense");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(sym_displayed_count(), 10);

  int code = -1;
  EXPECT_EQ(sym_filter_code("ALL", &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sym_filter_code("FLOAT", &code), 0);
  EXPECT_EQ(code, 4);
  // Filter names are compared with their case, so the lower-case form is refused.
  EXPECT_EQ(sym_filter_code("float", &code), 1);
  char t[9];
  EXPECT_EQ(sym_type_name(3, t), 0);
  EXPECT_STREQ(t, "LONGANA");
  // 0 is the filter code of ALL but not a symbol type, and 5 lies past FLOAT, which is 4.
  EXPECT_EQ(sym_type_name(0, t), 1);
  EXPECT_EQ(sym_type_name(5, t), 1);
}

TEST_F(Lookup, SearchWrapsAndFollowsTheFilter) {
  d.put("ST1.txt", kTen);
  station("ST1");
  ASSERT_EQ(sym_count_displayed(&ctx), 0);
  char p[32];
  // The search begins at the position after start, wraps at the size and tries start itself last.
  // LEV?L from 5 passes 6 to 9, then 0 to 2, and hits 3.
  const struct {
    bool by_address;
    const char* pattern;
    int start;
    int want;
  } cases[] = {
      {false, "mot*", 4, 7},  // after position 4: Motor_2
      {false, "MOT*", 7, 0},  // wraps to the start
      {false, "MOT*", 0, 1},
      {false, "MOT*", 9, 0},  // start = size - 1: from 0
      {false, "MOT*", -1, 0},
      {false, "LEV?L", 5, 3},
      {false, "NONE*", 3, -1},
      {true, "4000?6", -1, 5},
      {true, "00000?", 6, 7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The pattern is copied into a writable buffer because sym_search turns it to upper case in
    // place.
    std::strcpy(p, c.pattern);
    EXPECT_EQ(sym_search(c.by_address, p, &ctx, c.start, 10), c.want);
    EXPECT_EQ(last_match, c.want);
  }
  std::strcpy(p, "mot*");
  sym_search(false, p, &ctx, 0, 10);
  EXPECT_STREQ(p, "MOT*");
  // With the filter, positions count the shown symbols only.
  std::strcpy(ctx.symbol_filter, "DIGITAL");
  ASSERT_EQ(sym_count_displayed(&ctx), 0);
  // Counting again forgets the last hit, which was 1 after the search just above.
  EXPECT_EQ(last_match, -1);
  std::strcpy(p, "MOTOR*");
  EXPECT_EQ(sym_search(false, p, &ctx, 0, 5), 3);   // Motor_2 is the 4th digital symbol
  EXPECT_EQ(sym_search(false, p, &ctx, 3, 5), 0);   // wraps to Motor_1
  std::strcpy(p, "PUMP*");
  EXPECT_EQ(sym_search(false, p, &ctx, 2, 5), 2);   // after position 2: wraps, hit at 2
}

TEST_F(Lookup, ReadErrorsShowMessage57AndWarningsToo) {
  // 400001 and 4:1 are the same driver address. The second line gets an error entry but is kept,
  // so the load succeeds with two symbols and still shows the box.
  d.put("ST1.txt", "4,A,INT,400001\n4,B,INT,4:1\n");
  station("ST1");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(sym_displayed_count(), 2);
  ASSERT_EQ(symtest::rec().boxes.size(), 1u);
  EXPECT_EQ(symtest::rec().boxes[0],
            "Symbol databases linker - Error|Some errors have been detected while reading  the symbol database for the "
            "station ST1. See error file ST1.LOG and refer to the help to know the  rules applying to a valid element.|4112");
  EXPECT_TRUE(std::filesystem::exists(d.file("ST1.LOG")));
  EXPECT_STREQ(ctx.arg1, "");
  // The file the message names is the one on disk, whatever the case of the station's name.
  symtest::rec().boxes.clear();
  // The file is found although its case differs from the station's. The log takes its stem from
  // the file on disk, while the message repeats the station name as set.
  d.put("Pump3.TXT", "4,A,INT,400001\n4,B,INT,4:1\n");
  station("PUMP3");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  ASSERT_EQ(symtest::rec().boxes.size(), 1u);
  EXPECT_NE(symtest::rec().boxes[0].find("station PUMP3. See error file Pump3.LOG and"), std::string::npos)
      << symtest::rec().boxes[0];
  EXPECT_TRUE(std::filesystem::exists(d.file("Pump3.LOG")));
  // Warnings only: message 57 as well; the same station again is not reloaded.
  symtest::rec().boxes.clear();
  // The comma ends the hex escape; a hex digit directly after it would be taken into the same
  // character. The second line gives the read one symbol to store, so it does not end as empty.
  d.put("ST2.txt", "1,Temp_\xe9,BOOL,000001\n1,Ok,BOOL,000002\n");
  station("ST2");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(symtest::rec().boxes.size(), 1u);
  // loaded_station already matches, so the file is not read again and no second box appears.
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(symtest::rec().boxes.size(), 1u);
}

TEST_F(Lookup, NoFileNoSymbolAndReset) {
  d.put("ST1.txt", kTen);
  station("ST1");
  ASSERT_EQ(sym_count_displayed(&ctx), 0);
  station("ST9");
  // A failed load also drops the previous station: the ten symbols of ST1 are gone and
  // loaded_station is empty.
  EXPECT_EQ(sym_count_displayed(&ctx), SYM_R_NOFILE);
  EXPECT_EQ(sym_displayed_count(), 0);
  EXPECT_STREQ(ctx.loaded_station, "");
  d.put("ST3.txt", "this is no symbol file\n");
  station("ST3");
  EXPECT_EQ(sym_count_displayed(&ctx), SYM_R_EMPTY);
  EXPECT_EQ(sym_displayed_count(), 0);
  EXPECT_EQ(rdtest::slurp(d.file("ST3.LOG")), entry(1, "this is no symbol file", "Line ignored."));
  station("");
  // An empty station name is not an error; it gives 0 with no symbols.
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  EXPECT_EQ(sym_displayed_count(), 0);
  char p[8] = "*";
  // With a size of 0 even a pattern that matches anything finds nothing.
  EXPECT_EQ(sym_search(false, p, &ctx, -1, 0), -1);

  station("ST1");
  ASSERT_EQ(sym_count_displayed(&ctx), 0);
  char a[SYM_ADDR_SIZE] = "400001";
  // The shifted address is rebuilt in short form: 400001 is area 4, offset 1, and adding 1 gives
  // 4:2.
  EXPECT_EQ(sym_offset_address(a, 1, &ctx), 0);
  EXPECT_STREQ(a, "4:2");
  // TearDown resets this context a second time, so sym_reset has to accept one that is already
  // empty.
  sym_reset(&ctx);
  EXPECT_EQ(ctx.reader, nullptr);
  EXPECT_EQ(ctx.symbols, nullptr);
  EXPECT_STREQ(ctx.loaded_station, "");
  EXPECT_EQ(sym_displayed_count(), 0);
  EXPECT_EQ(sym_offset_address(a, 1, &ctx), 1);
  // Without a reader nothing loads.
  EXPECT_EQ(sym_count_displayed(&ctx), 1);
}

TEST_F(Lookup, AnErrorFileThatCannotBeMadeEndsTheLoadWithNothingStored) {
  d.put("ST1.txt", kTen);
  // A directory with the log's name makes it impossible to open the error file for writing.
  std::filesystem::create_directory(d.file("ST1.LOG"));
  station("ST1");
  EXPECT_EQ(sym_count_displayed(&ctx), 0);
  // The load itself returned 0 and marked ST1 as loaded; reading directly through the reader is
  // what brings out SYM_R_OPEN.
  EXPECT_EQ(ctx.reader->read(d.file("ST1.txt").c_str(), ctx.symbols), SYM_R_OPEN);
  EXPECT_EQ(sym_displayed_count(), 0);
  EXPECT_STREQ(ctx.loaded_station, "ST1");
  EXPECT_TRUE(symtest::rec().boxes.empty());
}

}  // namespace

}  // namespace sym_lookup_test
