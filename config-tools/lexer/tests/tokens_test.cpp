// The keyword table, token forms, character classes and the token record's typed values.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "ustoken.h"

namespace tokens_test {

// The tests pin the fixed tables and the value types that the lexer relies on. Keywords are looked
// up from word to token and back through their forms, characters are checked class by class, and
// values are written and read both with the right kind and with a wrong one. The small view types
// are built on a UsAtsValue and change that same value. Wrong reads are added up in a process-wide
// counter, so a test that checks the count must clear it first.
TEST(LexKeywords, EveryWordFindsItsTokenAndTheTableIsSorted) {
  ASSERT_EQ(usats_keyword_count(), 567);
  EXPECT_EQ(check_motcle(), nullptr);
  // The map refuses a token seen before, and being ordered it also gives the lowest and highest
  // token at the end.
  std::map<int32_t, std::string> seen;
  int above = 0;
  for (int i = 0; i < usats_keyword_count(); i++) {
    const char* w = usats_keyword_word(i);
    int32_t t = usats_keyword_token(i);
    SCOPED_TRACE(w);
    EXPECT_TRUE(seen.emplace(t, w).second) << "token given twice: " << t;
    EXPECT_GE(t, 302);
    EXPECT_LE(t, 2480);
    if (t > 2300) above++;
    // Words numbered above 2300 all come back as US_EXT_FUNC, so the lookup alone cannot tell them
    // apart; only the form keeps their own number.
    EXPECT_EQ(motcle(w), t > 2300 ? US_EXT_FUNC : t);
    // The std::string makes this a comparison of characters; two plain pointers would be compared
    // by address.
    EXPECT_EQ(getUsForm(t), std::string("z") + w);
    // a word in small letters is no keyword: the comparison is by bytes
    std::string lower(w);
    for (auto& c : lower) c = char(analex_to_MINUS(uint8_t(c)));
    // A word that has no capitals is the same after the conversion and would rightly be found, so
    // it is left out.
    if (lower != w) {
      EXPECT_EQ(motcle(lower.c_str()), 0);
    }
  }
  // With 170 distinct tokens in 2301 to 2480, ten of those 180 numbers have no keyword, and 567 -
  // 170 = 397 words come back with their own token.
  EXPECT_EQ(above, 170);
  EXPECT_EQ(seen.begin()->first, 302);
  EXPECT_EQ(seen.rbegin()->first, 2480);
}

TEST(LexKeywords, TellingRows) {
  const std::map<std::string, int32_t> rows = {
      {"FALSE", 302},    {"TRUE", 309},   {"CHART", 321},   {"FAST", 322},       {"MAIN", 323},
      {"MAST", 324},     {"POST", 325},   {"PRL", 326},     {"TOP", 327},        {"BOTTOM", 328},
      {"AUX", 1121},     {"EVT", 1122},   {"XM", 1123},     {"ERR", 1124},       {"ADR", 1201},
      {"BOOL", 1212},    {"DINT", 1216},  {"DWORD", 1218},  {"EBOOL", 1219},     {"INT", 1220},
      {"REAL", 1224},    {"STRING", 1226}, {"WORD", 1233},  {"TIME", 1234},      {"T", 1235},
      {"ARRAY", 1702},   {"AT", 1703},    {"END_VAR", 1728}, {"OF", 1741},       {"VAR_GLOBAL", 1775},
      {"BODY", 2106},    {"DA_TYPE", 2113}, {"LOCATION", 2144}, {"M", 2145},     {"MS", 2151},
      {"NAME", 2154},    {"NO", 2157},    {"VERSION", 2189}, {"YES", 2192},      {"S", 1444},
      {"MOVE", 1513},    {"TON", 1768},   {"INT_TO_REAL", 1510}};
  for (const auto& [w, t] : rows) EXPECT_EQ(motcle(w.c_str()), t) << w;
  // the extended functions come back as 333, and their forms keep their own numbers
  for (const char* w : {"ADD_DT", "SCOUNT", "CONCAT"}) EXPECT_EQ(motcle(w), US_EXT_FUNC) << w;
  EXPECT_STREQ(getUsForm(2302), "zADD_DT");
  EXPECT_STREQ(getUsForm(2480), "zSCOUNT");
  EXPECT_STREQ(getUsForm(2315), "zCONCAT");
  // VAR_GLOBALX makes sure that a keyword at the start of a longer word is not taken for a match.
  for (const char* w : {"var_global", "FOO", "", "VAR_GLOBALX", "ZZZ"}) EXPECT_EQ(motcle(w), 0) << w;
  EXPECT_EQ(motcle(nullptr), 0);
}

TEST(LexForms, TableAndFreeFunctions) {
  // A number without a form, even a negative one, gives an empty text and not null.
  const std::map<int32_t, std::string> forms = {
      {2002, "z[DATA_UNIT]"}, {342, "%MWi"},  {300, ""},         {5000, ""},      {-1, ""},
      {301, "(*t*)"},         {355, "'t'"},   {361, "ADR#pi.ij"}, {435, "%Ixpi.ij"}, {632, "%Xi.OUT|.ERR"},
      {1101, "z0---T"},       {1125, "zADR#"}, {2006, "z[VENDOR]"}, {501, "%NWpi"}, {333, "s"}};
  for (const auto& [t, f] : forms) EXPECT_EQ(getUsForm(t), f) << t;
  // The border lies between 2300 and 2301. The extended functions are numbered beyond it, yet
  // motcle() returns 333 for them, which is below it.
  EXPECT_EQ(token_error(2300), 0);
  EXPECT_EQ(token_error(2301), 1);
  EXPECT_EQ(token_error(5105), 1);

  UsAts r;
  r.init();
  EXPECT_EQ(r.token, 300);
  EXPECT_EQ(r.classe, 300);
  // For an object the class tells which one it is, so token_objet() answers with classe; for the
  // keyword further down it answers with the token itself.
  r.token = US_OBJECT;
  r.classe = 593;  // %TMi|.Q
  EXPECT_EQ(token_objet(r), 593);
  // The form of 593 has a part after the bar, .Q, which makes it a sub-object; 342 has none.
  EXPECT_EQ(sous_objets(r), 1);
  EXPECT_STREQ(getUsForm(r), "%TMi|.Q");
  EXPECT_EQ(r.reperes(), 1);
  r.classe = 342;
  EXPECT_EQ(sous_objets(r), 0);
  r.token = 1775;
  r.classe = US_CL_KEYWORD;
  EXPECT_EQ(token_objet(r), 1775);
  EXPECT_EQ(r.reperes(), 0);
  r.token = 2301;
  EXPECT_EQ(r.token_error(), 1);

  r.init();
  EXPECT_EQ(r.option(), 0);
  r.path_mark = US_CL_PATH;
  EXPECT_EQ(r.option(), 1);
  EXPECT_EQ(r.option_end(), 0);
  // The path mark is still set, but it gave 0 just above, so it is the length that turns
  // option_end() to 1.
  r.length_kind = US_CL_DEC;
  EXPECT_EQ(r.option_end(), 1);
}

TEST(LexCharacters, ClassesAndConversions) {
  struct ROW {
    int c;
    bool digit, xdigit, alpha, csyn, space, majus, minus, alpha1, alpha2, separ;
  };
  // 0xD7 and 0xF7 are the multiplication and division signs, which lie among the Latin-1 letters
  // but belong to no class. 0xDF and 0xFF are letters, yet count neither as capital nor as small.
  const ROW rows[] = {
      {'7', 1, 1, 0, 1, 0, 0, 0, 0, 0, 0},  {'c', 0, 1, 1, 1, 0, 0, 1, 1, 0, 0},  {'G', 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
      {'_', 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},  {' ', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  {'\r', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
      {0xC9, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0}, {0xE9, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0}, {0xDF, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0},
      {0xD7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0},
      {'%', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.c);
    // The classifiers return the matching mask bits and not 0 or 1, so !! is needed before
    // comparing with a bool.
    EXPECT_EQ(!!analex_is_DIGIT(r.c), r.digit);
    EXPECT_EQ(!!analex_is_XDIGIT(r.c), r.xdigit);
    EXPECT_EQ(!!analex_is_ALPHA(r.c), r.alpha);
    EXPECT_EQ(!!analex_is_CSYN(r.c), r.csyn);
    EXPECT_EQ(!!analex_is_SPACE(r.c), r.space);
    EXPECT_EQ(!!analex_is_MAJUS(r.c), r.majus);
    EXPECT_EQ(!!analex_is_MINUS(r.c), r.minus);
    EXPECT_EQ(!!analex_is_ALPHA_1(r.c), r.alpha1);
    EXPECT_EQ(!!analex_is_ALPHA_2(r.c), r.alpha2);
    EXPECT_EQ(!!analex_is_SEPAR(r.c), r.separ);
    // a signed char indexes the same row as its byte
    EXPECT_EQ(analex_is_ALPHA(int(int8_t(r.c))), analex_is_ALPHA(r.c));
  }
  EXPECT_EQ(analex_is_DIGIT('5'), 64);
  EXPECT_EQ(analex_is_SPACE('\t'), 256);

  char e[] = "\xE9t\xE9 \xDF\xFF";  // été ßÿ
  // The conversion rewrites e in place, so the next line starts from the capitals. The last two
  // letters have no other case in Latin-1 and stay as they are.
  EXPECT_STREQ(analex_to_MAJUS(e), "\xC9T\xC9 \xDF\xFF");
  EXPECT_STREQ(analex_to_MINUS(e), "\xE9t\xE9 \xDF\xFF");
  // The two cases are 32 apart: 233 - 32 = 201, which is 0xC9.
  EXPECT_EQ(analex_to_MAJUS(0xE9), 0xC9);
  EXPECT_EQ(analex_to_MAJUS(0xDF), 0xDF);
  EXPECT_EQ(analex_to_MINUS('Q'), 'q');

  struct SYM {
    const char* in;
    const char* out;
    int len;
  };
  // In the first row the two spaces are skipped, M is made a capital, OTOR becomes small and the
  // next space ends the word, so the length is 7. A word that starts with a digit gives an empty
  // symbol.
  const SYM syms[] = {{"  mOTOR_1 x", "Motor_1", 7}, {"\xE9TAPE2", "\xC9tape2", 6}, {" 1abc", "", 0}, {"", "", 0},
                      {"\tA", "A", 1}, {"ab-cd", "Ab", 2}};
  for (const auto& s : syms) {
    char buf[32];
    // The symbol is written over its source, so each literal is copied to a writable buffer.
    std::strcpy(buf, s.in);
    EXPECT_EQ(analex_to_Symbole(buf), s.len) << s.in;
    EXPECT_STREQ(buf, s.out);
  }
  EXPECT_EQ(analex_is_not_ASCII("plain"), 0);
  // The answer is the first byte above 127 as a signed char, here -23, and not its position.
  EXPECT_EQ(analex_is_not_ASCII("ab\xE9z"), int(int8_t(0xE9)));
}

TEST(LexValues, KindsSettersAndViews) {
  UsAtsValue v;
  v.init();
  EXPECT_EQ(v.get_check(), USV_NONE);
  v.set_i(4000000000u);
  EXPECT_EQ(v.get_i(), 4000000000u);
  v.set_l(-5);
  EXPECT_EQ(v.get_l(), -5);
  v.set_f(1.5f);
  EXPECT_EQ(v.get_f(), 1.5f);

  // An identifier of 33 characters is refused as a whole and not cut to 32; the value is left
  // invalid.
  EXPECT_EQ(v.set_id(std::string(33, 'A').c_str()), 1);
  EXPECT_EQ(v.get_check(), USV_INVALID);
  EXPECT_EQ(v.set_id(""), 0);
  EXPECT_EQ(v.get_check(), USV_IDENT);
  EXPECT_EQ(v.set_id(std::string(32, 'B').c_str()), 0);
  EXPECT_EQ(v.get_id_length(), 32);

  // Setting node 3 first makes four nodes, and those below it read as 0.
  EXPECT_EQ(v.set_node(3, 7), 0);
  EXPECT_EQ(v.get_node_nbr(), 4);
  EXPECT_EQ(v.get_node(3), 7u);
  EXPECT_EQ(v.get_node(0), 0u);
  EXPECT_EQ(v.set_node(1, 9), 0);
  EXPECT_EQ(v.get_node_nbr(), 4);  // the highest index only grows
  // Index 16 is just past the last one, and the failure throws away the nodes set before.
  EXPECT_EQ(v.set_node(16, 1), 1);
  EXPECT_EQ(v.get_check(), USV_INVALID);
  EXPECT_EQ(v.set_node(-1, 1), 1);

  UsAtsValImmStr s(v);
  // The length is given apart from the text, so the zero in the middle is kept. Comparing four
  // bytes also checks the terminator after the third.
  EXPECT_EQ(s.set_buffer(3, "a\0b"), 0);
  EXPECT_EQ(s.get_length(), 3);
  EXPECT_EQ(std::memcmp(s.get_buffer(), "a\0b\0", 4), 0);
  EXPECT_EQ(s.set_buffer(256, std::string(256, 'x').c_str()), 1);
  EXPECT_EQ(v.get_check(), USV_INVALID);
  EXPECT_EQ(s.set_buffer(-1, "x"), 1);
  EXPECT_EQ(s.set_buffer(255, std::string(255, 'x').c_str()), 0);

  UsAtsValComment c(v);
  EXPECT_EQ(c.set_text(std::string(256, 'c').c_str()), 1);
  EXPECT_EQ(c.set_text("note"), 0);
  EXPECT_EQ(c.get_length(), 4);
  EXPECT_STREQ(c.get_text(), "note");

  UsAtsVal_i i(v);
  i.set_i(12);
  EXPECT_EQ(i.get_i(), 12u);
  UsAtsCheck k(v);
  // The view k sees the kind set through i, since both work on v.
  EXPECT_EQ(k.get_check(), USV_UINT);
  k.init();
  EXPECT_EQ(k.get_check(), USV_NONE);
}

TEST(LexValues, WrongKindReadsGiveFixedAnswersAndCount) {
  UsAtsValue v;
  v.set_i(1);
  UsAts_init_errorRead();
  EXPECT_EQ(UsAts_get_errorRead(), 0u);
  EXPECT_EQ(v.get_l(), 2147483647);
  EXPECT_EQ(UsAts_get_errorRead(), 1u);
  EXPECT_EQ(v.get_f(), 3.4028235e38f);
  EXPECT_STREQ(v.get_id(), "####");
  EXPECT_EQ(v.get_id_length(), 4);
  EXPECT_STREQ(v.get_buffer(), "####");
  EXPECT_STREQ(v.get_text(), "####");
  EXPECT_EQ(v.get_length(), 4);
  EXPECT_EQ(v.get_node_nbr(), 1);
  EXPECT_EQ(v.get_node(0), 4294967295u);
  // Each of the nine wrong reads since the reset counts once, including those that ask only for a
  // length or a number of nodes.
  EXPECT_EQ(UsAts_get_errorRead(), 9u);
  v.set_l(3);
  EXPECT_EQ(v.get_i(), 4294967295u);
  v.set_node(2, 5);
  // The kind is right this time, but nodes end at 2, so the read counts as an error as well: one
  // for get_i() and one here bring 9 to 11.
  EXPECT_EQ(v.get_node(3), 4294967295u);  // above the highest index
  EXPECT_EQ(UsAts_get_errorRead(), 11u);
  UsAts_init_errorRead();
  EXPECT_EQ(UsAts_get_errorRead(), 0u);
}

TEST(LexRecord, ParametersAndTheirFlag) {
  UsAts r;
  r.init();
  r.param(1).set_i(1);
  r.param(3).set_i(3);
  EXPECT_EQ(r.param_flag, 0);
  // Index 4 is outside 1 to 3: the caller gets a spare value to write to, and the flag records the
  // misuse. The 99 reaches none of the real parameters.
  UsAtsValue& scratch = r.param(4);
  EXPECT_EQ(r.param_flag, 1);
  scratch.set_i(99);
  EXPECT_EQ(r.param(1).get_i(), 1u);
  EXPECT_EQ(r.param(3).get_i(), 3u);
  r.init();
  EXPECT_EQ(r.param_flag, 0);
  // The const reference selects the const overload of param().
  const UsAts& cr = r;
  cr.param(0);
  EXPECT_EQ(r.param_flag, 0);  // the constant form leaves the flag alone
  EXPECT_EQ(r.param(1).get_check(), USV_NONE);
}

}  // namespace tokens_test
