// The registry stand-in on damaged hive files: a good export, then cut, grown and with bytes
// changed, and random text. Opening and reading must give a result code (ERROR_BADDB for a file
// that does not parse), never a fault, and a value read is never longer than the buffer given.
#include "kvreg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kvmutate.h"

namespace reg_mutation_test {

namespace fs = std::filesystem;

namespace {

const char kGood[] =
    "\xEF\xBB\xBFREGEDIT4\r\n"
    "; a comment\n"
    "[HKEY_CURRENT_USER\\Control Panel\\International]\n"
    "\"sDate\"=\".\"\n"
    "\"sTime\"=\":\"\n"
    "\"iDate\"=\"1\"\n"
    "@=\"default \\\"quoted\\\" \\\\ text\"\n"
    "[HKEY_CURRENT_USER\\Software\\Korvane\\Plant]\n"
    "\"Count\"=dword:0000002a\n"
    "\"Blob\"=hex:00,01,02,ff,\\\n"
    "  10,20\n"
    "\"Multi\"=hex(7):41,00,42,00,00\n"
    "\"Wide\"=hex(b):01,02,03,04,05,06,07,08\n";

struct RegDir {
  fs::path dir;
  std::string saved;
  bool had = false;
  RegDir() {
    char tmpl[] = "/tmp/kvreg_mut_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    if (const char* v = std::getenv("KVREGISTRY")) saved = v, had = true;
    setenv("KVREGISTRY", dir.c_str(), 1);
  }
  ~RegDir() {
    if (had) setenv("KVREGISTRY", saved.c_str(), 1);
    else unsetenv("KVREGISTRY");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Replaced by rename, so that the reader sees a new file every time.
  void write(const std::string& text) {
    fs::path tmp = dir / "HKEY_CURRENT_USER.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, dir / "HKEY_CURRENT_USER.reg");
  }
};

// Opens the keys and reads the values of the good file, each into a buffer of exactly the size
// the reader says it needs and into a small one.
void read_all() {
  const char* keys[] = {"Control Panel\\International", "Software\\Korvane\\Plant", "", "Software", nullptr};
  const char* names[] = {"sDate", "sTime", "iDate", nullptr, "Count", "Blob", "Multi", "Wide", "missing"};
  for (const char* k : keys) {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, k, 0, KEY_READ, &h);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    for (const char* n : names) {
      DWORD type = 0, size = 0;
      if (RegQueryValueEx(h, n, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) continue;
      std::vector<BYTE> exact(size ? size : 1);
      DWORD got = size;
      EXPECT_EQ(RegQueryValueEx(h, n, nullptr, &type, exact.data(), &got), ERROR_SUCCESS);
      EXPECT_LE(got, size);
      std::vector<BYTE> small(2);
      DWORD little = 2;
      LONG r2 = RegQueryValueEx(h, n, nullptr, &type, small.data(), &little);
      if (size > 2) {
        EXPECT_EQ(r2, ERROR_MORE_DATA);
      }
    }
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  }
}

TEST(RegistryMutation, DamagedHiveFiles) {
  RegDir reg;
  reg.write(kGood);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Korvane\\Plant", 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  read_all();
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(200); i < n; i++) {
      reg.write(kvmut::mutated(std::string(kGood), rng, 5));
      read_all();
    }
  }
}

TEST(RegistryMutation, RandomText) {
  RegDir reg;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 100);
    for (int i = 0, n = kvmut::rounds(50); i < n; i++) {
      kvmut::Bytes b = kvmut::random_bytes(rng, rng.below(2048));
      std::string text = "REGEDIT4\n" + std::string(b.begin(), b.end());
      reg.write(text);
      read_all();
    }
  }
}

}  // namespace

}  // namespace reg_mutation_test
