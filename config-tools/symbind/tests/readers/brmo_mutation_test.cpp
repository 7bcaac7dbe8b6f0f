// Seeded mutation of hand-written BRMO exports read through sym_load: no crash or overrun,
// records terminated inside their widths, every error-file entry in its form with a message of
// the string table, bounded time.
#include <chrono>
#include <cstring>
#include <set>

#include "brmo_reader.h"
#include "kvmutate.h"
#include "reader_fixture.h"
#include "sym_lookup.h"

namespace brmo_mutation_test {

using namespace rdtest;

namespace {

// Before any damage the text already holds CRLF line ends, view lines after both word and
// double-word addresses, two- and three-part addresses and a repeated symbol: W1 takes P1_RUN,
// which B1 already has.
const char* const kSample =
    "++ BRMO symbol export\r\n"
    "B1 = P1_RUN -- pump 1 running\r\n"
    "I12,0 = P1_ON -- start button\r\n"
    "O3,1 = P1_CMD -- contactor\r\n"
    "IW1,2,F = IWB\r\n"
    "W100 = P1_SPD -- speed set point\r\n"
    "+ D\r\n"
    "DW202 = P1_FLOW -- flow m3/h\r\n"
    "+ F\r\n"
    "W101,3 = P1_AUTO -- automatic mode\r\n"
    "COM2,5,A = LINK1 -- common word\r\n"
    "W1 = P1_RUN\r\n"
    "CDW26205 = K~1\r\n";

TEST(BrmoMutation, DamagedFilesAreReadSafely) {
  symtest::use_recording_ui();
  use_kvhome();
  std::set<std::string> messages;
  // The texts of ids 58 to 79 are the ones the error-file entries are checked against below.
  for (int id = 58; id <= 79; id++) messages.insert(sym_res_string(id));
  int reads = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    int rounds = kvmut::rounds(60);
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      // A new directory in every round, so that the ST1.LOG checked below cannot be left over from
      // an earlier one.
      SymDir d;
      d.put("ST1.SCZ", kvmut::mutated(std::string(kSample), rng, 1 + int(rng.below(6))));
      STATION_CONTEXT ctx{};
      int rc = read_damaged(0, d, ctx);
      int n = ctx.reader->symbol_count;
      // A negative result skips the record checks; the error file is still checked.
      for (int i = 0; i < n && rc >= 0; i++) {
        const SYMBOL_REC& s = ctx.symbols[i];
        ASSERT_TRUE(texts_terminated(s)) << i;
        EXPECT_TRUE(s.type >= 1 && s.type <= 4) << s.type;
        EXPECT_EQ(brmo_check_address(s.address), 0) << s.address;
        EXPECT_EQ(s.mark, 1);
      }
      EXPECT_EQ(check_entries(slurp(d.file("ST1.LOG")), messages), "");
      sym_reset(&ctx);
      reads++;
    }
  }
  // Without seeds or rounds the loops would be empty and the test would pass having read nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace

}  // namespace brmo_mutation_test
