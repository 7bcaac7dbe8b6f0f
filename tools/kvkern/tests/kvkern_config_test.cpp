// Reading kernel.ct: sizes in the file are not trusted before they are checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ctgen.h"
#include "kvkern_config.h"

namespace kvkern_config_test {

namespace fs = std::filesystem;

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

// A table the reader does not know, whose entry claims records of almost 4 GiB, is passed over
// without a buffer of that size being made; the tables it needs are read as usual.
TEST(KvkernConfig, AnUnknownTableWithAHugeRecordSizeIsPassedOver) {
  fs::path dir = fs::temp_directory_path() / ("kvkern-config-" + std::to_string(getpid()));
  fs::create_directories(dir / "ct");
  ctgen::CtFile f(ctgen::kVersionWide);
  f.table(2, "DOMAINS").fields("name:char[16] parent:char[16]").row({"PLANT", ""});
  f.table(3, "USERS").fields("user:char[16] domain:char[16]").row({"OPER", "PLANT"});
  f.table(9, "LATER").fields("x:u16").row({1});
  std::vector<uint8_t> bytes = f.bytes();
  put32(bytes, f.entry_offset(2) + 20, 0xFFFFFFF0u);  // the record size of the third table
  {
    std::ofstream out(dir / "ct" / "kernel.ct", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  KVA_DEF def{};
  std::string err;
  EXPECT_EQ(kct_read(dir.string(), &def, &err), 0) << err;
  ASSERT_EQ(def.domains.size(), 1u);
  ASSERT_EQ(def.users.size(), 1u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace kvkern_config_test
