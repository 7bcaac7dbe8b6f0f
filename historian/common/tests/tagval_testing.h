// Test support for the tag-value functions: a kernel application of its own in a temporary Kvapp,
// always deleted (with every shared-memory object it made), and the tag references of its types.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace hsctest {

// Data types of the test application, numbered from 1 in this order.
enum { T_DIG = 1, T_ANA, T_FLT, T_MSG, T_LNG, T_MBX, T_SMALL };
constexpr int kSmallText = 10;   // text capacity of the T_SMALL message tags

inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }

inline std::string unique_name() { return kvkit::unique_name("HT"); }

struct KernelApp {
  std::string name = unique_name();
  std::string dir;
  int slot = -1;
  std::vector<int16_t> tasks;

  KernelApp()
  {
    char tmpl[] = "/tmp/hsctv-XXXXXX";
    if (mkdtemp(tmpl))
      dir = tmpl;
    KVA_DEF d;
    d.name = name;
    d.app_dir = dir;
    d.prog_dir = dir;
    d.domains = {{"D1", ""}};
    d.users = {{"U1", "D1"}};
    d.types = {
        {"DIG", KV_DIGITAL, 8, 0, 0},  {"ANA", KV_ANALOG, 8, 0, 0},
        {"FLT", KV_FLOAT, 8, 0, 0},    {"MSG", KV_MESSAGE, 8, 120, 0},
        {"LNG", KV_LONG, 8, 0, 0},     {"MBX", KV_MAILBOX, 2, 0, 0},
        {"SMALL", KV_MESSAGE, 2, kSmallText, 0},
    };
    std::string err;
    slot = kvkit::create_app(d, &err);
    EXPECT_GE(slot, 0) << err;
  }

  ~KernelApp()
  {
    for (int16_t t : tasks)
      kv_exit_task(t);
    // Whatever state the test left it in: nothing of ours stays in /dev/shm.
    kvkit::scrub(name, slot);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  int16_t register_task(const char *task)
  {
    int id = kv_register_task_in(task, "tag value test", name.c_str(), "D1", "U1");
    EXPECT_GE(id, 0) << task;
    if (id >= 0)
      tasks.push_back(int16_t(id));
    return int16_t(id);
  }
};

}  // namespace hsctest
