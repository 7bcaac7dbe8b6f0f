// Text synthesis: records written back as text, the float forms, failures, and token shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lexer_testing.h"

namespace synth_test {

namespace {

// The tests build token records by hand, turn them into text and compare that text exactly.
// object() resets a record and sets its token and class; the test then fills in the parameters and
// the kind of each optional part. Rows hold copies of the records, so one local record can be
// changed and added again. The synthesis tests also check the error number, 0 on success and 5116
// on failure, while the shape test needs only kinds and no values.
UsAts object(int32_t token, int32_t cls) {
  UsAts r;
  r.init();
  r.token = token;
  r.classe = cls;
  return r;
}

}  // namespace

TEST(LexSynth, RecordsWrittenByTheirForms) {
  struct ROW {
    UsAts rec;
    const char* text;
  };
  std::vector<ROW> rows;
  // The record is taken by value, so later changes to r leave the rows already added as they were.
  auto add = [&](UsAts r, const char* t) { rows.push_back({r, t}); };

  UsAts r = object(307, 342);
  r.param(1).set_i(10);
  r.bit_kind = 344;
  r.bit.set_i(3);
  add(r, "%MW10:X3");

  r = object(307, 434);
  r.path_mark = 343;
  r.path.set_node(0, 1);
  r.path.set_node(1, 2);
  r.param(1).set_i(0);
  r.param(2).set_i(1);
  // The third parameter decides the tail: 0 writes nothing, 3 writes ".3" and 65533 writes ".ALL".
  // The rest of r is kept between these three rows.
  r.param(3).set_i(0);
  add(r, "%IW\\1.2\\0.1");
  r.param(3).set_i(3);
  add(r, "%IW\\1.2\\0.1.3");
  r.param(3).set_i(65533);
  add(r, "%IW\\1.2\\0.1.ALL");

  r = object(303, 351);
  // The second parameter is the least number of digits: 255 is FF, padded to four digits as 00FF.
  r.param(1).set_i(255);
  r.param(2).set_i(4);
  add(r, "16#00FF");
  r = object(303, 352);
  r.param(1).set_i(5);
  r.param(2).set_i(1);
  add(r, "2#101");  // fewer digits asked for than the value has: the value wins
  r = object(303, 353);
  // 8 is 10 in octal, and three digits are asked for, hence 010.
  r.param(1).set_i(8);
  r.param(2).set_i(3);
  add(r, "8#010");
  r = object(303, 344);
  r.param(1).set_l(-12);
  add(r, "-12");

  r = object(303, 355);
  // A carriage return directly followed by a line feed becomes the single $N, and the quote is
  // escaped as $'.
  r.param(1).set_buffer(4, "A\r\n'");
  add(r, "'A$N$''");
  // Here the line feed and the carriage return are not a pair, so they give $L and $R. Control
  // bytes without a letter are written in hexadecimal ($01, $7F), while 0xE9 passes through
  // unchanged. The length must count all nine bytes.
  r.param(1).set_buffer(9, "\t\n\f\r$\x01\x7F\xE9z");
  add(r, "'$T$L$P$R$$$01$7F\xE9z'");
  r = object(301, 301);
  r.param(1).set_text(" note ");
  add(r, "(* note *)");

  r = object(1775, 372);
  add(r, "VAR_GLOBAL");
  r = object(';', 371);
  add(r, ";");
  r = object(US_EXT_FUNC, 372);
  r.param(1).set_id("ADD_DT");
  add(r, "ADD_DT");
  r = object(315, 372);
  r.param(1).set_i(12);
  add(r, "M12");

  r = object(307, 501);  // %NW always writes its network part
  // Network 0 is left out and only the station is written, {3}; 65533 in both gives {ALL.ALL}.
  r.net.set_i(0);
  r.station.set_i(3);
  r.param(1).set_i(4);
  add(r, "%NW{3}4");
  r.net.set_i(65533);
  r.station.set_i(65533);
  add(r, "%NW{ALL.ALL}4");

  r = object(303, 361);
  r.net_mark = 345;
  r.net.set_i(1);
  r.station.set_i(2);
  r.path_mark = 341;
  r.path.set_id("LINE");
  r.param(1).set_i(4);
  // 65534 is written as MOD, and the 0 in the third parameter adds nothing after it.
  r.param(2).set_i(65534);
  r.param(3).set_i(0);
  add(r, "ADR#{1.2}\\LINE\\4.MOD");

  r = object(307, 391);
  r.param(1).set_i(0);
  r.param(2).set_i(65534);
  add(r, "%CH0.MOD");

  r = object(307, 593);
  r.param(1).set_i(3);
  add(r, "%TM3.Q");

  r = object(332, 332);
  r.param(1).set_id("TAB");
  // This index kind joins two identifiers with a dot, so both index and index2 must be set.
  r.index_kind = 346;
  r.index.set_id("A");
  r.index2.set_id("B");
  r.length_kind = 344;
  r.length.set_i(2);
  add(r, "TAB[A.B]:2");

  r = object(307, 342);
  r.param(1).set_i(5);
  r.index_kind = 344;
  r.index.set_i(2);
  r.bit_kind = 344;
  r.bit.set_i(3);
  // The index of the bit has its own kind and value, and is written in brackets after the bit
  // rank, apart from the word's index [2].
  r.bitidx_kind = 342;
  r.bitidx.set_i(4);
  add(r, "%MW5[2]:X3[%MW4]");

  for (auto& row : rows) {
    // Starting from -1 shows that synth really stores 0 on success; an untouched err would fail
    // the check.
    int err = -1;
    EXPECT_EQ(lextest::synth(row.rec, &err), row.text);
    EXPECT_EQ(err, 0) << row.text;
  }
}

TEST(LexSynth, FloatForms) {
  struct ROW {
    float v;
    const char* text;
    bool bad;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float dn = std::numeric_limits<float>::denorm_min();
  // The exponent form does not depend on size alone: 1000 becomes 1.0e3 but 1500 stays 1500.0. At
  // most seven significant digits are written, so the largest float ends in 3.402823e38.
  // Infinities, NaNs and denormals keep their sign and set the bad flag, though they still get a
  // text.
  const ROW rows[] = {
      {1500.0f, "1500.0", false},  {1e-5f, "1.0e-5", false},   {0.1f, "0.1", false},
      {-0.1f, "-0.1", false},      {0.0f, "0.0", false},       {1.0f, "1.0", false},
      {100.0f, "100.0", false},    {1000.0f, "1.0e3", false},  {123456.7f, "123456.7", false},
      {1.5e-3f, "0.0015", false},  {3.4028235e38f, "3.402823e38", false},
      {1.17549435e-38f, "1.175494e-38", false}, {-2.5e10f, "-2.5e10", false},
      {inf, "1.#INF", true},       {-inf, "-1.#INF", true},    {nan, "1.#NAN", true},
      {-nan, "-1.#NAN", true},     {dn, "0.#DN", true},        {-dn, "-0.#DN", true},
  };
  for (const auto& r : rows) {
    bool bad = false;
    EXPECT_EQ(synlex_float(r.v, &bad), r.text);
    EXPECT_EQ(bad, r.bad) << r.text;
    // The same value goes through a whole record, where the bad flag must turn into error 5116
    // without changing the text.
    UsAts rec = object(303, 354);
    rec.param(1).set_f(r.v);
    int err = 0;
    EXPECT_EQ(lextest::synth(rec, &err), r.text);
    EXPECT_EQ(err, r.bad ? 5116 : 0) << r.text;
  }
}

TEST(LexSynth, FailuresWriteHashesAndSetTheError) {
  struct ROW {
    UsAts rec;
    const char* text;
  };
  std::vector<ROW> rows;
  rows.push_back({object(5000, 5000), "####5000"});
  rows.push_back({object(-129, -129), "####"});
  UsAts r = object(307, 342);
  r.param(1).set_i(1);
  // An unknown index kind writes no brackets, but the text of the object itself is kept.
  r.index_kind = 999;
  rows.push_back({r, "%MW1"});
  r = object(307, 342);
  r.param(1).set_i(1);
  r.bit_kind = 1;
  rows.push_back({r, "%MW1"});
  r = object(303, 351);
  r.param(1).set_i(255);
  rows.push_back({r, "16#FF"});  // no digit count
  r = object(307, 434);
  // An unknown path mark drops only the path; the parameters after it are still written, giving
  // %IW0.1.
  r.path_mark = 7;
  r.param(1).set_i(0);
  r.param(2).set_i(1);
  r.param(3).set_i(0);
  rows.push_back({r, "%IW0.1"});
  r = object(303, 351);
  r.param(1).set_i(1);
  // Unlike the rows above, this one loses its whole text and is left with the hashes alone.
  r.param(2).set_i(4000000000u);  // zeros beyond the buffer
  rows.push_back({r, "####"});
  for (auto& row : rows) {
    // Here err starts at 0, so 5116 can only come from the call.
    int err = 0;
    EXPECT_EQ(lextest::synth(row.rec, &err), row.text);
    EXPECT_EQ(err, 5116) << row.text;
  }

  // a value of the wrong kind is written as its fixed answer and counted
  UsAts_init_errorRead();
  // The counter is process-wide, so it is cleared first. get_i() on an identifier answers
  // 4294967295, which is then written like any number, and the count of 1 shows a single wrong
  // read.
  r = object(307, 342);
  r.param(1).set_id("X");
  EXPECT_EQ(lextest::synth(r), "%MW4294967295");
  EXPECT_EQ(UsAts_get_errorRead(), 1u);
  UsAts_init_errorRead();

  SynLex s;
  EXPECT_EQ(s.getSdkData(), nullptr);
  int sdk = 0;
  UsAts obj = object(307, 342);
  obj.param(1).set_i(1);
  // The object and the SDK pointer are handed over together; the latter is only given back, as the
  // same address.
  s.init(&obj, &sdk);
  EXPECT_STREQ(s.synthetise(), "%MW1");
  EXPECT_STREQ(s.getText(), "%MW1");
  EXPECT_EQ(s.getLengText(), 4);
  EXPECT_EQ(s.symbolisation(), 0);  // no symbol ever replaces the object
  EXPECT_EQ(s.getSdkData(), &sdk);
}

TEST(LexShapes, TraceUsToken) {
  struct ROW {
    UsAts rec;
    int quoted;
    const char* shape;
  };
  std::vector<ROW> rows;
  UsAts r = object(307, 342);
  // Kinds alone are set here, because the shape shows letters such as i where the text would show
  // values.
  r.index_kind = 342;
  r.bit_kind = 344;
  rows.push_back({r, 0, "%MWi[%MWi]:Xi "});
  // The quoted form drops the space that ends the plain one.
  rows.push_back({r, 1, "%MWi[%MWi]:Xi"});
  r = object(307, 434);
  r.path_mark = 343;
  r.length_kind = 344;
  rows.push_back({r, 0, "%IW\\p\\i.ij:i "});
  r = object(303, 361);
  r.net_mark = 345;
  r.path_mark = 341;
  rows.push_back({r, 0, "ADR#{ns}\\s\\i.ij "});
  r = object(307, 501);
  rows.push_back({r, 0, "%NW{ns}i "});
  r = object(303, 361);
  // Kinds that are not recognised appear as # in their place, so a damaged record can still be
  // traced.
  r.net_mark = 1;
  r.path_mark = 2;
  r.index_kind = 9;
  r.bit_kind = 9;
  r.length_kind = 9;
  rows.push_back({r, 0, "ADR#{#}\\#\\i.ij[#]:X#:# "});
  r = object(332, 332);
  r.index_kind = 346;
  r.bitidx_kind = 341;
  r.bit_kind = 344;
  rows.push_back({r, 0, "s[s.s]:Xi[s] "});
  rows.push_back({object(1775, 372), 0, "VAR_GLOBAL\xAE "});
  rows.push_back({object(';', 371), 0, "; "});
  rows.push_back({object(';', 371), 1, "';'"});
  // A control character is shown by its decimal code when quoted: the line feed gives (char)10.
  rows.push_back({object('\n', 371), 1, "(char)10"});
  rows.push_back({object(' ', 371), 0, " "});
  // Tokens without a form are shown by number, under a prefix that depends on it: USR_ for 950,
  // ERR_ for 5105, IDS_ for 2500 and TOK_ for 300.
  rows.push_back({object(950, 950), 0, "USR_950 "});
  rows.push_back({object(5105, 5105), 0, "ERR_5105 "});
  rows.push_back({object(2500, 2500), 0, "IDS_2500 "});
  rows.push_back({object(300, 300), 0, "TOK_300 "});
  rows.push_back({object(301, 301), 1, "(*t*)"});
  for (const auto& row : rows) EXPECT_STREQ(trace_ustoken(row.rec, row.quoted), row.shape);
}

}  // namespace synth_test
