// Seeded mutation of hand-written DRV9 exchange files read through sym_load: no crash or overrun,
// records terminated inside their widths, every error-file entry in its form with a message of
// the string table, bounded time.
#include <chrono>
#include <algorithm>
#include <cstring>
#include <set>

#include "drv9_reader.h"
#include "kvmutate.h"
#include "reader_fixture.h"
#include "sym_lookup.h"

namespace drv9_mutation_test {

using namespace rdtest;

namespace {

const char* const kSample =
    "[HEADER]\r\nNAME = 'export'\r\n[APPLICATION]\r\nNAME = 'BOTTLING'\r\n"
    "[DATA_UNIT]\r\nDA_TYPE = 1\r\nLOCATION = 'PLC_A'\r\nNAME = 'VARIABLES'\r\n"
    "DATE = DT#2024-03-05-08:15:00\r\nBODY = VAR_GLOBAL\r\n"
    "  Conveyor_on AT %M12 : EBOOL (*conveyor running*) := (NO);\r\n"
    "  Speed_sp AT %MW100 : WORD (*speed*) := (1500) + (12, unit);\r\n"
    "  Alarm_word AT %MW101:X4 : BOOL (*overheat*);\r\n"
    "  Total AT %MD200 : DWORD (*bottles*) (* filled*);\r\n"
    "  Ratio AT %MF300 : REAL := (0.5, (%MW1, %MW2), a := (1, 2));\r\n"
    "  Speed_sp AT %MW10 : INT;\r\n"
    "END_VAR\r\n";

TEST(Drv9Mutation, DamagedFilesAreReadSafely) {
  symtest::use_recording_ui();
  use_kvhome();
  std::set<std::string> messages;
  for (int id : {63, 64, 67, 68, 69, 77, 78, 79, 104, 110, 118, 128, 131}) messages.insert(sym_res_string(id));
  int reads = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    int rounds = kvmut::rounds(60);
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      SymDir d;
      d.put("ST1.FEF", kvmut::mutated(std::string(kSample), rng, 1 + int(rng.below(6))));
      STATION_CONTEXT ctx{};
      int rc = read_damaged(1, d, ctx);
      int n = ctx.reader->symbol_count;
      for (int i = 0; i < n && rc >= 0; i++) {
        const SYMBOL_REC& s = ctx.symbols[i];
        ASSERT_TRUE(texts_terminated(s)) << i;
        EXPECT_TRUE(s.type >= 1 && s.type <= 4) << s.type;
        EXPECT_EQ(drv9_check_address(s.address, nullptr), 0) << s.address;
        EXPECT_EQ(s.reader_flag, 1);
      }
      std::string log = slurp(d.file("ST1.LOG"));
      // A failed analysis writes one line without line context.
      if (log.compare(0, 5, "Line ") == 0) EXPECT_EQ(check_entries(log, messages), "");
      else EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), log.empty() ? 0 : 1) << log;
      sym_reset(&ctx);
      reads++;
    }
  }
  EXPECT_GT(reads, 0);
}

}  // namespace

}  // namespace drv9_mutation_test
