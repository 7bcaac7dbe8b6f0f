// What a client task reported, checked against a table of expected values: one check in place of
// a run of equal-looking comparisons, naming every key whose value differs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kvtestkit.h"

namespace hsplant {

using Expected = std::vector<std::pair<std::string, std::string>>;

// Every key of `want` holds its value in `got` (a key not reported counts as "").
inline ::testing::AssertionResult has_values(const kvkit::Result& got, const Expected& want) {
  std::string bad;
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    std::string v = it == got.end() ? std::string() : it->second;
    if (v != value) bad += "\n  " + key + ": \"" + v + "\", expected \"" + value + "\"";
  }
  if (bad.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "reported values that differ:" << bad;
}

}  // namespace hsplant
