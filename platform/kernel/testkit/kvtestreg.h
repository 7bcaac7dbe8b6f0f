// kvtestreg.h: a fixture for tests that write into the registry: each test gets a hive directory
// of its own in /tmp, named by $KVREGISTRY while the test runs and removed with everything in it
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class PrivateRegistry : public ::testing::Test {
protected:
  // prefix names the directory, so that one left behind tells whose it was.
  explicit PrivateRegistry(const char *prefix) : prefix_(prefix) {}

  std::filesystem::path dir;

  void SetUp() override
  {
    std::string tmpl = "/tmp/" + prefix_ + "_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    setenv("KVREGISTRY", dir.c_str(), 1);
  }
  void TearDown() override
  {
    unsetenv("KVREGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

private:
  std::string prefix_;
};
