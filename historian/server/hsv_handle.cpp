// The handle table: slots of object pointers behind the handles clients hold. A handle is the slot
// in its high half and the run tag, drawn once per historian run, in its low half, so that a handle
// of an earlier run is told apart from one of this run.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>

#include "hsv_session.h"
#include "kvkernel.h"

namespace {

constexpr int kMaxSlots = 65536;   // the slot is the high half of a 32-bit handle

void** g_slots = nullptr;
int g_cap = 0;
int g_count = 0;     // one past the highest slot ever used
int g_free = 0;      // the lowest free slot below g_count, or g_count
uint16_t g_run = 0;

void draw_run_tag()
{
  uint32_t ms = 0;
  kv_get_time(&ms, nullptr);
  // The clock alone repeats for two runs started in the same millisecond.
  std::seed_seq seed{ms, uint32_t(getpid()),
                     uint32_t(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::mt19937 gen(seed);
  do
    g_run = uint16_t(gen() & 0xFFFF);
  while (g_run == 0);
}

int grow()
{
  if (g_cap >= kMaxSlots)
    return -1;
  int cap = g_cap + HSV_HANDLE_GROW;
  if (cap > kMaxSlots)
    cap = kMaxSlots;
  void** s = static_cast<void**>(std::realloc(g_slots, sizeof(void*) * size_t(cap)));
  if (!s)
    return -1;
  std::memset(s + g_cap, 0, sizeof(void*) * size_t(cap - g_cap));
  g_slots = s;
  g_cap = cap;
  return 0;
}

void advance_free()
{
  while (g_free < g_count && g_slots[g_free])
    g_free++;
}

}  // namespace

uint32_t hsv_handle_new(void* object)
{
  if (!object)
    return 0;
  if (!g_run)
    draw_run_tag();
  if (!g_slots && grow() != 0)
    return 0;
  int slot;
  if (g_count < g_cap) {
    slot = g_count;
  } else if (g_free < g_count) {
    slot = g_free;
  } else {
    if (grow() != 0)
      return 0;
    slot = g_count;
  }
  g_slots[slot] = object;
  if (slot == g_count) {
    g_count++;
    if (g_free == slot)
      g_free = g_count;
  }
  advance_free();
  return (uint32_t(slot) << 16) | g_run;
}

void* hsv_handle_find(uint32_t handle, const char** err)
{
  if (!g_slots || (handle & 0xFFFF) != g_run) {
    if (err)
      *err = "ERR_HISTORIAN_RESTARTED";
    return nullptr;
  }
  int slot = int(handle >> 16);
  if (slot >= g_count || !g_slots[slot]) {
    if (err)
      *err = "ERR_CORRUPT_HANDLE";
    return nullptr;
  }
  return g_slots[slot];
}

void hsv_handle_free(uint32_t handle, const void* object)
{
  if (!g_slots || (handle & 0xFFFF) != g_run)
    return;
  int slot = int(handle >> 16);
  if (slot >= g_count || !g_slots[slot] || (object && g_slots[slot] != object))
    return;
  g_slots[slot] = nullptr;
  if (slot < g_free)
    g_free = slot;
}

int hsv_handle_next_slot()
{
  if (g_count < g_cap || !g_slots)
    return g_count;
  return g_free < g_count ? g_free : g_count;
}

uint16_t hsv_handle_run_tag() { return g_run; }
int hsv_handle_count() { return g_count; }
int hsv_handle_slot(uint32_t handle) { return int(handle >> 16); }

void hsv_handle_free_table()
{
  std::free(g_slots);
  g_slots = nullptr;
  g_cap = g_count = g_free = 0;
  g_run = 0;
}
