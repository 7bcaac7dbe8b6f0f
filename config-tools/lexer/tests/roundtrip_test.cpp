// Seeded round trips: random well-formed records of every object class, number base, string and
// comment are written, scanned and written again; the texts and the records must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kvmutate.h"
#include "lexer_testing.h"

namespace roundtrip_test {

namespace {

// The values are separate bits, so a table row joins them with | and the generator tests each with
// &. object() reads the network, path, ALL and MOD bits itself and hands the whole mask to
// suffixes() for the other four.
enum : unsigned {
  NET = 1,      // optional network part
  NET_REQ = 2,  // network part always (written by the form or required)
  PATH = 4,     // optional numeric path
  IDX = 8,
  BIT = 16,
  BITIDX = 32,
  LEN = 64,
  ALL = 128,    // numbers may be ALL (65533)
  MOD = 256,    // the second number may be MOD (65534)
};

// One row describes a kind of record to generate. The count in params says how far object() fills
// param(1), param(2) and so on; 0 leaves the numbers as init() set them.
struct OBJCLASS {
  int32_t token;
  int32_t cls;
  int params;  // i, m, y numbers
  unsigned flags;
};

// Some rows share a token and differ in class, others share class 372 and differ in token (311 to
// 315), so a row is told apart by the pair. Where BIT and LEN stand together, suffixes() still
// writes one of them at most.
const OBJCLASS kClasses[] = {
    {307, 342, 1, IDX | BIT | BITIDX | LEN}, {307, 444, 1, IDX | BIT | BITIDX | LEN},
    {307, 464, 1, IDX | LEN}, {307, 462, 1, IDX | LEN}, {307, 463, 1, IDX | LEN}, {307, 442, 1, IDX | LEN},
    {307, 443, 1, IDX | LEN}, {307, 601, 1, IDX | LEN}, {307, 608, 1, IDX | LEN}, {307, 603, 2, IDX | LEN},
    {307, 605, 2, IDX | LEN}, {307, 574, 1, BIT}, {307, 461, 1, LEN}, {307, 441, 1, LEN},
    {307, 501, 1, NET_REQ | BIT}, {307, 575, 1, 0}, {307, 572, 1, 0}, {307, 611, 1, 0}, {307, 602, 1, 0},
    {307, 604, 1, 0}, {307, 606, 1, 0}, {307, 607, 1, 0}, {307, 621, 1, 0}, {307, 622, 1, 0},
    {307, 623, 1, 0}, {307, 627, 1, 0}, {307, 628, 1, 0}, {307, 629, 1, 0}, {307, 630, 1, 0},
    {307, 631, 1, 0}, {307, 632, 1, 0}, {307, 581, 1, 0}, {307, 582, 1, 0}, {307, 583, 1, 0},
    {307, 584, 1, 0}, {307, 585, 1, 0}, {307, 591, 1, 0}, {307, 592, 1, 0}, {307, 593, 1, 0},
    {307, 594, 1, 0}, {307, 481, 1, 0}, {307, 482, 1, 0}, {307, 483, 1, 0}, {307, 484, 1, 0},
    {307, 401, 1, 0}, {307, 402, 1, 0}, {307, 403, 1, 0}, {307, 404, 1, 0}, {307, 405, 1, 0},
    {307, 406, 1, 0}, {307, 541, 1, 0}, {307, 542, 1, 0}, {307, 543, 1, 0}, {307, 544, 1, 0},
    {307, 545, 1, 0}, {307, 411, 1, 0}, {307, 412, 1, 0}, {307, 413, 1, 0}, {307, 414, 1, 0},
    {307, 624, 2, 0}, {307, 625, 2, 0}, {307, 626, 2, 0}, {307, 415, 2, 0},
    {308, 551, 1, 0}, {308, 561, 1, 0}, {308, 552, 2, 0}, {308, 562, 2, 0},
    {308, 521, 0, 0}, {308, 522, 0, 0}, {308, 511, 0, 0}, {308, 512, 0, 0}, {308, 513, 0, 0},
    {308, 514, 0, 0}, {308, 515, 0, 0}, {308, 421, 0, 0}, {308, 422, 0, 0}, {308, 423, 0, 0},
    {308, 424, 0, 0}, {308, 425, 0, 0}, {308, 426, 0, 0}, {308, 427, 0, 0}, {308, 428, 0, 0},
    {308, 491, 0, 0}, {308, 492, 0, 0}, {308, 493, 0, 0},
    {307, 391, 2, PATH | MOD}, {307, 436, 2, PATH},
    {307, 435, 3, PATH | IDX | LEN}, {307, 434, 3, PATH | IDX | BIT | BITIDX | LEN},
    {307, 432, 3, PATH | IDX | LEN}, {307, 433, 3, PATH | IDX | LEN}, {307, 535, 3, PATH | IDX | LEN},
    {307, 534, 3, PATH | IDX | BIT | BITIDX | LEN}, {307, 532, 3, PATH | IDX | LEN},
    {307, 533, 3, PATH | IDX | LEN}, {307, 474, 3, PATH | IDX | BIT | BITIDX | LEN},
    {307, 472, 3, PATH | IDX | LEN}, {307, 473, 3, PATH | IDX | LEN},
    {307, 454, 3, PATH | IDX | BIT | BITIDX | LEN}, {307, 452, 3, PATH | IDX | LEN},
    {307, 453, 3, PATH | IDX | LEN}, {307, 451, 3, PATH | LEN},
    {304, 304, 1, 0}, {305, 305, 1, 0},
    {303, 361, 3, NET | PATH | ALL}, {303, 362, 2, NET | PATH | ALL}, {303, 363, 1, NET | PATH | ALL},
    {303, 364, 0, NET | PATH}, {303, 365, 0, NET}, {303, 366, 1, NET_REQ},
    {311, 372, 1, 0}, {312, 372, 1, 0}, {313, 372, 1, 0}, {314, 372, 1, 0}, {315, 372, 1, 0},
};

// The record's text fits into one token.
bool fits(UsAts& rec) {
  // The size test on the left of && runs first, so synth() has already stored its result in err
  // when the right side reads it. The limit of 263 is the longest text the scanner puts into one
  // token.
  int err = 0;
  return lextest::synth(rec, &err).size() <= 263 && err == 0;
}

// The generator holds a reference to the caller's random source, so that source must outlive it.
// All members draw from the same stream: adding, removing or reordering a draw changes each later
// record of a seed.
struct GEN {
  kvmut::Rng& r;

  // Mixes single digits, the upper limit 65500 and values spread from 0 to 65500, so the edge
  // turns up often. 65501 would be refused with 5105. With all set, 65533 may come instead, which
  // the scanner stores for the word ALL.
  uint32_t number(bool all = false) {
    if (all && r.chance(15)) return 65533;
    switch (r.below(4)) {
      case 0: return uint32_t(r.below(10));
      case 1: return 65500;
      default: return uint32_t(r.below(65501));
    }
  }
  // Draws names until one passes the filters below. They are needed because a name that the
  // scanner reads as something else would come back with another token and fail the round trip.
  std::string ident(bool plain) {
    static const char kFirst[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC0\xC9\xDE";
    static const char kRest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_\xC0\xC9\xDE\xDF\xFF";
    for (;;) {
      // The minus one keeps the literal's closing NUL out of the draw. Digits and the underscore
      // are in the second set but not in this one, so a name starts with a letter.
      std::string s(1, kFirst[r.below(sizeof kFirst - 1)]);
      // At most 31 characters follow the first, which gives 32 in all. A name of 33 is refused
      // with 5105.
      size_t n = r.below(r.chance(10) ? 32 : 10);
      for (size_t i = 0; i < n; i++) s += kRest[r.below(sizeof kRest - 1)];
      if (motcle(s.c_str())) continue;
      // A free-standing word such as FOO_TO_BAR scans as token 333 instead of 341. The callers
      // that put the name in an index or give it a suffix or a second part pass false and keep
      // such names.
      if (plain && s.find("_TO_") != std::string::npos) continue;
      // a section name (SR12, M5, ...) scans as a section, not as an identifier
      size_t d = s.find_first_of("0123456789");
      // The second search finds nothing when all characters from the first digit on are digits.
      // For SR12, d is 2 and the head is SR, so the name is dropped; M12A has a letter after its
      // digits and stays.
      if (d != std::string::npos && s.find_first_not_of("0123456789", d) == std::string::npos) {
        std::string head = s.substr(0, d);
        if (head == "SR" || head == "AUX" || head == "EVT" || head == "XM" || head == "M") continue;
      }
      return s;
    }
  }
  // Picks one of five index forms: a %MW or %KW word, a name, a name pair such as I.J, or a plain
  // number. The second value is filled for the pair alone. Plain numbers stop at 65534, drawn more
  // often than its neighbours, because 65535 is refused with 5105.
  void index(int32_t& kind, UsAtsValue& a, UsAtsValue& b) {
    switch (r.below(5)) {
      case 0: kind = US_CL_MW; a.set_i(number()); break;
      case 1: kind = US_CL_KW; a.set_i(number()); break;
      case 2: kind = US_IDENT; a.set_id(ident(false).c_str()); break;
      case 3: kind = US_CL_IDID; a.set_id(ident(false).c_str()); b.set_id(ident(false).c_str()); break;
      default: kind = US_CL_DEC; a.set_i(r.chance(20) ? 65534 : uint32_t(r.below(65535))); break;
    }
  }
  // Adds optional parts in the order of the text: index, then bit with its own index, or else a
  // length. The else branch is also reached when a bit was allowed but not drawn, so classes with
  // both flags get both forms over time, never together.
  void suffixes(UsAts& rec, unsigned f) {
    if ((f & IDX) && r.chance(40)) index(rec.index_kind, rec.index, rec.index2);
    if ((f & BIT) && r.chance(40)) {
      rec.bit_kind = US_CL_DEC;
      // Bits run from 0 to 15; :X16 is refused with 5105.
      rec.bit.set_i(uint32_t(r.below(16)));
      if ((f & BITIDX) && r.chance(40)) index(rec.bitidx_kind, rec.bitidx, rec.bitidx2);
    } else if ((f & LEN) && r.chance(40)) {
      rec.length_kind = US_CL_DEC;
      // The added 1 keeps zero out, since a length of 0 is refused with 5117. The range is 1 to
      // 65534.
      rec.length.set_i(r.chance(20) ? 65534 : 1 + uint32_t(r.below(65534)));
    }
  }
  // Fills a fresh record from a table row in the order network, path, numbers, suffixes. The
  // result may still be too long for one token, for example with a path of many large nodes, so
  // the caller checks it with fits() and draws again.
  UsAts object(const OBJCLASS& s) {
    UsAts rec;
    rec.init();
    rec.token = s.token;
    rec.classe = s.cls;
    if ((s.flags & NET_REQ) || ((s.flags & NET) && r.chance(50))) {
      rec.net_mark = s.cls == US_CL_NW && r.chance(50) ? 0 : US_CL_NET;
      // A network of 0 is what the scanner stores when the braces hold one number: %NW{3}4 gives
      // network 0 and station 3. Drawing it half the time covers the short and the long form.
      rec.net.set_i(r.chance(50) ? 0 : number(true));
      rec.station.set_i(number(true));
      if (s.cls == US_CL_NW) rec.net_mark = US_CL_NET;  // scanning %NW always sets the marker
    }
    if ((s.flags & PATH) && r.chance(50)) {
      rec.path_mark = US_CL_PATH;
      // Gives 1 to 16 path nodes, stored from index 0. A path of 17 nodes is refused with 5118.
      int n = 1 + int(r.below(16));
      for (int i = 0; i < n; i++) rec.path.set_node(i, number(true));
    }
    // Parameters count from 1, unlike path nodes. The masked flag turns into a bool here, so any
    // nonzero result allows 65533.
    for (int i = 1; i <= s.params; i++) {
      uint32_t v = number(s.flags & ALL);
      // 65534 as the second number is how the scanner stores MOD: %CH0.MOD gives 0 and 65534.
      if ((s.flags & MOD) && i == 2 && r.chance(30)) v = 65534;
      // A zero third number is also what the scanner stores when the text has none, as ADR#1.2
      // gives 1, 2, 0. It is drawn more often to cover that form.
      if (s.cls == 361 && i == 3 && r.chance(30)) v = 0;
      rec.param(i).set_i(v);
    }
    suffixes(rec, s.flags);
    return rec;
  }
  // Builds an integer in one of four bases. Decimals keep a signed value and leave early; the
  // other bases keep an unsigned value in the first parameter and the number of written digits in
  // the second.
  UsAts based() {
    UsAts rec;
    rec.init();
    rec.token = US_VALUE;
    int k = int(r.below(4));
    rec.classe = k == 0 ? US_CL_DEC : k == 1 ? US_CL_HEX : k == 2 ? US_CL_BIN : US_CL_OCT;
    // A shift of 32 to 63 leaves between 32 and 1 random bits, so short numbers are as likely as
    // long ones. The extremes 0 and 0xFFFFFFFF are drawn separately.
    uint32_t v = r.chance(20) ? (r.chance(50) ? 0 : 0xFFFFFFFFu) : uint32_t(r.next() >> (r.below(32) + 32));
    if (rec.classe == US_CL_DEC) {
      // Clearing the top bit keeps the value at or below 2147483647, the largest decimal the
      // scanner takes. A minus sign is a token of its own and cannot be part of this record.
      rec.param(1).set_l(int32_t(v & 0x7FFFFFFF));
      return rec;
    }
    rec.param(1).set_i(v);
    int base = rec.classe == US_CL_HEX ? 16 : rec.classe == US_CL_BIN ? 2 : 8;
    // Counts the digits the value needs, starting at 1 so that 0 has one. For 255 in base 16, x is
    // 15 on the first pass and 0 after it, which gives 2.
    int digits = 1;
    for (uint32_t x = v / uint32_t(base); x; x /= uint32_t(base)) digits++;
    // Up to three leading zeros are added through the digit count. With 255 and a count of 4 the
    // text is 16#00FF, and the count must survive the trip as well as the value.
    rec.param(2).set_i(uint32_t(digits + int(r.below(4))));
    return rec;
  }
  UsAts floating() {
    UsAts rec;
    rec.init();
    rec.token = US_VALUE;
    rec.classe = US_CL_FLOAT;
    float f;
    do {
      // Random bit patterns spread the values over all exponents. The mask clears the sign, and
      // the loop draws again for zero, subnormals, infinities and NaN.
      uint32_t bits = uint32_t(r.next()) & 0x7FFFFFFF;
      std::memcpy(&f, &bits, sizeof f);
    } while (!std::isnormal(f) || f > 3.4028234e38f || f < 1.1754944e-38f);
    rec.param(1).set_f(f);
    // the one value that its own text scans back to: one pass through the text
    UsAts once;
    AnaLex lx;
    std::string t = lextest::synth(rec);
    lx.init(t.c_str(), &once);
    lx.yylex();
    rec.param(1).set_f(once.param(1).get_f());
    return rec;
  }
  UsAts string() {
    UsAts rec;
    rec.init();
    rec.token = US_VALUE;
    rec.classe = US_CL_STRING;
    // These bytes mix the quote, the escape sign $ and control characters, and can take more
    // characters in the text than in the value. The CR LF pair added below is what the scanner
    // stores for $N.
    static const char kSpecial[] = "\t\n\f\r$'\x01\x1F\x7F";
    for (;;) {
      std::string s;
      size_t n = r.below(r.chance(10) ? 200 : 24);
      for (size_t i = 0; i < n; i++) {
        if (r.chance(30)) s += kSpecial[r.below(sizeof kSpecial - 1)];
        else if (r.chance(10)) s += "\r\n";
        else s += char(1 + r.below(255));
      }
      // Pairs can make the value longer than the drawn count, up to 398 bytes for 199 steps, so
      // the size is checked before it is stored. fits() is a separate test: 150 bytes written as
      // two characters each already need 300.
      if (s.size() > 255) continue;
      rec.param(1).set_buffer(int(s.size()), s.data());
      if (fits(rec)) return rec;
    }
  }
  // Builds a comment body of at most 254 characters that does not hold the closing mark. A ) in
  // first place is left alone, since (*)ab*) scans as one comment.
  UsAts comment() {
    UsAts rec;
    rec.init();
    rec.token = rec.classe = US_COMMENT;
    std::string s;
    size_t n = r.below(r.chance(10) ? 255 : 30);
    for (size_t i = 0; i < n; i++) {
      char c = char(1 + r.below(255));
      if (c == ')' && !s.empty() && s.back() == '*') c = 'x';
      s += c;
    }
    // A star at the very end would stand directly before the closing mark, so it is replaced as
    // well.
    if (!s.empty() && s.back() == '*') s.back() = 'y';
    rec.param(1).set_text(s.c_str());
    return rec;
  }
  // Covers the four word tokens: keyword, plain identifier, identifier with a suffix, and a pair
  // of names.
  UsAts word() {
    UsAts rec;
    rec.init();
    switch (r.below(4)) {
      case 0: {
        int k = int(r.below(size_t(usats_keyword_count())));
        // The expected token comes from motcle(), so this case needs no list of keyword numbers
        // and follows the keyword table.
        rec.token = motcle(usats_keyword_word(k));
        rec.classe = US_CL_KEYWORD;
        rec.param(1).set_id(usats_keyword_word(k));
        break;
      }
      case 1:
        rec.token = rec.classe = US_IDENT;
        rec.param(1).set_id(ident(true).c_str());
        break;
      // This token needs at least one suffix, so suffixes are drawn until option_end() reports
      // one. A name without any would scan as a plain identifier, 341. The pair of names below
      // needs no such loop: A.B alone is already its own token.
      case 2:
        rec.token = rec.classe = US_SUFFIX_ID;
        rec.param(1).set_id(ident(false).c_str());
        while (!rec.option_end()) suffixes(rec, IDX | BIT | BITIDX | LEN);
        break;
      default:
        rec.token = rec.classe = US_STRUCT_ID;
        rec.index_kind = rec.bitidx_kind = 0;
        rec.param(1).set_id(ident(false).c_str());
        rec.param(2).set_id(ident(false).c_str());
        suffixes(rec, IDX | BIT | BITIDX | LEN);
        break;
    }
    return rec;
  }
};

// Writes the record, scans the text and compares token, class, values, text and shape, then writes
// the scanned record again and expects the same text. A failed ASSERT leaves this function alone,
// so the caller has to look for failures itself.
void round_trip(UsAts& rec0) {
  int err = 0;
  std::string t1 = lextest::synth(rec0, &err);
  ASSERT_EQ(err, 0) << t1 << " from " << rec0.token << "/" << rec0.classe << " " << lextest::describe(rec0);
  UsAts rec1;
  AnaLex lx;
  lx.init(t1.c_str(), &rec1);
  int tok = lx.yylex();
  ASSERT_EQ(tok, rec0.token) << t1 << " (" << lx.getError() << ")";
  std::string folded = t1;  // the reader folds letters outside strings and comments
  if (rec0.classe != US_CL_STRING && rec0.classe != US_COMMENT) analex_to_MAJUS(folded.data());
  EXPECT_EQ(lx.getText(), folded);
  // The check for a single token uses its own record, because scanning on would overwrite rec1,
  // which the comparisons below still need.
  UsAts end;
  lx.init(t1.c_str(), &end);
  lx.yylex();
  EXPECT_EQ(lx.yylex(), 0) << t1 << ": one token";
  EXPECT_EQ(rec1.classe, rec0.classe) << t1;
  EXPECT_EQ(lextest::describe(rec1), lextest::describe(rec0)) << t1;
  EXPECT_EQ(lextest::synth(rec1), t1);
  EXPECT_STREQ(std::string(trace_ustoken(rec1, 0)).c_str(), trace_ustoken(rec0, 0)) << t1;
}

}  // namespace

TEST(LexRoundTrip, EveryObjectClassNumberStringAndComment) {
  const int rounds = kvmut::rounds(60);
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    GEN g{rng};
    for (int round = 0; round < rounds; round++) {
      // Puts the seed and round into each failure message, so a failing record can be drawn again.
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      for (const auto& s : kClasses) {
        UsAts rec = g.object(s);
        while (!fits(rec)) rec = g.object(s);  // more than one token can hold
        round_trip(rec);
      }
      for (int k = 0; k < 4; k++) {
        // Declarators of one declaration are evaluated from left to right, which fixes the order
        // of the draws. As arguments of a single call their order would be open.
        UsAts a = g.based(), b = g.floating(), c = g.string(), d = g.comment(), e = g.word();
        round_trip(a);
        round_trip(b);
        round_trip(c);
        round_trip(d);
        round_trip(e);
      }
      // Stops after the first round with a failure; later rounds would mostly bury the message
      // that matters.
      if (HasFailure()) return;
    }
  }
}

TEST(LexRoundTrip, ShapesOfScannedTokens) {
  struct ROW {
    const char* text;
    const char* shape;
  };
  // A shape keeps the fixed characters and replaces the values: i for a number, s for a name, \p
  // for the whole path, {ns} for the network part, t for text. Each ends in a blank, and keywords
  // and section names carry the byte AE before it. The last row has bit 16, so its shape names the
  // error token.
  const ROW rows[] = {
      {"%MW10[%MW2]:X3", "%MWi[%MWi]:Xi "},  {"%IW\\1.2\\0.1:4", "%IW\\p\\i.ij:i "},
      {"ADR#{1.2}\\3\\4.5", "ADR#{ns}\\p\\i.ij "}, {"%NW{2}3:X1", "%NW{ns}i:Xi "},
      {"16#FF", "16#h "},                     {"'x'", "'t' "},
      {"(*c*)", "(*t*) "},                    {"A.B[C]", "s.s[s] "},
      {"TAB[1]:X2[I.J]", "s[i]:Xi[s.s] "},    {"VAR_GLOBAL", "VAR_GLOBAL\xAE "},
      {"M7", "Mi\xAE "},                      {"%TM2.Q", "%TMi|.Q "},
      {"%MX3", "%Mxi "},                      {";", "; "},
      {"%MW10:X16", "ERR_5105 "},
  };
  for (const auto& r : rows) {
    UsAts rec;
    AnaLex lx;
    lx.init(r.text, &rec);
    lx.yylex();
    EXPECT_STREQ(trace_ustoken(rec, 0), r.shape) << r.text;
  }
}

}  // namespace roundtrip_test
