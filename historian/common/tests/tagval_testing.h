// Test support for the tag-value functions: a kernel application of its own in a temporary Kvapp,
// always deleted (with every shared-memory object it made), and the tag references of its types.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace hsctest {

// Data types of the test application, numbered from 1 in this order.
enum { T_DIG = 1, T_ANA, T_FLT, T_MSG, T_LNG, T_MBX, T_SMALL };
constexpr int kSmallText = 10;   // text capacity of the T_SMALL message tags

inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }

inline std::string unique_name() { return kvkit::unique_name("HT"); }

struct KernelApp {
 private:
  kvkit::TestApp app_{"HT", definition(), "hsctv"};

 public:
  const std::string& name = app_.name();
  const std::string& dir = app_.app_dir();
  const int slot = app_.slot();

  KernelApp() { EXPECT_TRUE(app_.ok()) << app_.error(); }

  int16_t register_task(const char *task)
  {
    int id = app_.register_task(task, "tag value test", "D1", "U1");
    EXPECT_GE(id, 0) << task;
    return int16_t(id);
  }

 private:
  static KVA_DEF definition()
  {
    return kvkit::app_def({
        {"DIG", KV_DIGITAL, 8, 0, 0},  {"ANA", KV_ANALOG, 8, 0, 0},
        {"FLT", KV_FLOAT, 8, 0, 0},    {"MSG", KV_MESSAGE, 8, 120, 0},
        {"LNG", KV_LONG, 8, 0, 0},     {"MBX", KV_MAILBOX, 2, 0, 0},
        {"SMALL", KV_MESSAGE, 2, kSmallText, 0},
    });
  }
};

}  // namespace hsctest
