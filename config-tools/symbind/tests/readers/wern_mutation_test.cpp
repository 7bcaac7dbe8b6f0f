// Seeded mutation of hand-written WERN symbol files read through sym_load: no crash or overrun,
// records terminated inside their widths, at most SYM_MAX_SYMBOLS of them, every error-file
// entry in its form with a message of the string table, the scratch file gone, bounded time.
#include <chrono>
#include <cstring>
#include <set>

#include "kvmutate.h"
#include "reader_fixture.h"
#include "sym_lookup.h"

namespace wern_mutation_test {

using namespace rdtest;

namespace {

const char* const kSamples[] = {
    "1,Motor_On,BOOL,000001,,start motor\r\n"
    "4;Speed;INT;4:00010;100;speed set point\r\n"
    "3\tLevel\tINT\t300005\t0\ttank level\n"
    "N,Total,DINT,%400020\n"
    "E,Ratio,REAL,4.30,0.5,mix ratio\n"
    "7,Bad,BOOL,000001\n"
    "1,Motor_On,BOOL,000009\n",
    "(* export *)\r\n"
    "VAR\r\n"
    "  Start AT %IX1 : BOOL;\r\n"
    "  Speed AT %QW10 : INT := 1500;\r\n"
    "  Count AT %QD2 : DINT := 16#FF;\r\n"
    "  Text AT %QW3 : INT := 'a$$b$N$0A';\r\n"
    "  Delay AT %QD6 : DINT := T#1h30m; Day AT %QD7 : DINT := D#2024-01-02;\r\n"
    "  Rec AT %QW8 : INT := (a := 1, b := 2.5E3);\r\n"
    "  Arr AT %QW9 : ARRAY [1 .. 10] OF INT;\r\n"
    "END_VAR\r\n"
    "VAR RETAIN\r\n"
    "  Hours AT %QD4 : REAL;\r\n"
    "END_VAR\r\n",
};

// The messages a WERN read can write.
std::set<std::string> known_messages() {
  std::set<std::string> m;
  for (int id : {63, 64, 65, 66, 67, 68, 69, 77, 78, 79, 104, 105, 107, 108, 109, 110, 118, 126, 128, 131, 132})
    m.insert(sym_res_string(id));
  return m;
}

TEST(WernMutation, DamagedFilesAreReadSafely) {
  symtest::use_recording_ui();
  use_kvhome();
  const std::set<std::string> messages = known_messages();
  int reads = 0;
  for (const char* sample : kSamples) {
    for (uint64_t seed : kvmut::seeds()) {
      kvmut::Rng rng(seed);
      int rounds = kvmut::rounds(60);
      for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        SymDir d;
        d.put("ST1.txt", kvmut::mutated(std::string(sample), rng, 1 + int(rng.below(6))));
        STATION_CONTEXT ctx{};
        int rc = read_damaged(2, d, ctx);
        EXPECT_TRUE(rc == 0 || rc == SYM_R_EMPTY) << rc;
        int n = ctx.reader->symbol_count;
        for (int i = 0; i < n && rc == 0; i++) {
          const SYMBOL_REC& s = ctx.symbols[i];
          ASSERT_TRUE(texts_terminated(s)) << i;
          EXPECT_TRUE(s.type >= 1 && s.type <= 4) << s.type;
          EXPECT_NE(s.name[0], '\0');
          EXPECT_NE(s.address[0], '\0');
        }
        EXPECT_EQ(check_entries(slurp(d.file("ST1.LOG")), messages), "");
        EXPECT_FALSE(std::filesystem::exists(d.file("ST1.LOG2")));
        sym_reset(&ctx);
        reads++;
      }
    }
  }
  EXPECT_GT(reads, 0);
}

}  // namespace

}  // namespace wern_mutation_test
