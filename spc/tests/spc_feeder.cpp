// spc_feeder: the feeder task of the SPC tests, a kernel task of its own that plays the devices
// and the operator of an application: it writes the measurement tags of a sample, then the
// collect or accept trigger, and waits (bounded) until the data task has reset the trigger to 0
// before it answers, since two changes of a trigger before one dispatch reach its handler as one.
//
// It registers as FEEDER with the environment of the Kvapp (KVNAME, KVAPP, KVUSER, KVDOMAIN),
// prints "ready <task id>" and takes commands on standard input, one per line, each answered by
// one line "= ...". A tag is TYPE:ELEM (data type and element, decimal).
//   num TAG VALUE                 writes a number, converted to the tag's kind (a message tag
//                                 gets its text): "= <kernel result>"
//   text TAG TEXT                 writes the rest of the line (blanks kept) to a message tag
//   pulse [-t MS] [-p US] TAG [TAG...]
//                                 writes 1 to each tag in turn under one kernel lock (forced),
//                                 so that the data task sees them in one dispatch, then waits up
//                                 to MS (default 30000) until every one reads 0, looking again
//                                 every US microseconds (default 5000; the benchmarks look more
//                                 often, so that the feeder's own pace does not hide the data
//                                 task's): "= 0", or "= timeout TAG" naming the first that did not
//   lock / unlock                 holds the kernel lock over the writes in between, so that the
//                                 data task sees them in one dispatch
//   quit                          deregisters and ends (exit code 0)
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kvkernel.h"
#include "kvtestplant.h"

namespace {

int16_t g_task = -1;

bool parse_tag(const std::string& s, uint32_t* out) {
  unsigned type = 0, elem = 0;
  char extra = 0;
  if (std::sscanf(s.c_str(), "%u:%u%c", &type, &elem, &extra) != 2 || type > 0xFFFE || elem > 0xFFFF) return false;
  *out = type | (elem << 16);
  return true;
}

int write_number(uint32_t tag, double v) {
  KV_VALUE kv;
  std::memset(&kv, 0, sizeof kv);
  switch (kvkit::tag_kind(tag)) {
    case KV_FLOAT: kv.f = v; break;
    case KV_LONG: kv.l = int32_t(v); break;
    case KV_MESSAGE: {
      char text[64];
      std::snprintf(text, sizeof text, "%.10g", v);
      return kvkit::write_text(g_task, tag, text);
    }
    default: kv.i = int16_t(v);
  }
  return kv_write(g_task, &tag, 1, &kv);
}

std::string pulse(std::istringstream& in) {
  int ms = 30000, us = 5000;
  std::vector<uint32_t> tags;
  std::string word;
  while (in >> word) {
    uint32_t t = 0;
    if (word == "-t" && in >> ms) continue;
    if (word == "-p" && in >> us) {
      if (us < 1 || us > 1000000) return "= bad poll " + std::to_string(us);
      continue;
    }
    if (!parse_tag(word, &t)) return "= bad tag " + word;
    tags.push_back(t);
  }
  if (tags.empty()) return "= no tag";
  kv_lock(g_task);
  for (uint32_t t : tags) kvkit::write_int(g_task, t, 1, true);
  kv_unlock(g_task);
  for (uint32_t t : tags) {
    if (!kvkit::eventually_every([&] { return kvkit::read_int(g_task, t) == 0; }, ms, std::chrono::microseconds(us)))
      return "= timeout " + std::to_string(t & 0xFFFF) + ":" + std::to_string(t >> 16);
  }
  return "= 0";
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, tagtext;
  in >> cmd >> tagtext;
  if (cmd == "lock") return "= " + std::to_string(kv_lock(g_task));
  if (cmd == "unlock") return "= " + std::to_string(kv_unlock(g_task));
  if (cmd == "pulse") {
    std::istringstream rest(line.substr(line.find("pulse") + 5));
    return pulse(rest);
  }
  uint32_t tag = 0;
  if (!parse_tag(tagtext, &tag)) return "= bad tag " + tagtext;
  if (cmd == "num") {
    double v = 0;
    if (!(in >> v)) return "= no value";
    return "= " + std::to_string(write_number(tag, v));
  }
  if (cmd == "text") {
    // The text is what follows the tag and one blank.
    size_t at = line.find(tagtext) + tagtext.size();
    std::string text = at < line.size() ? line.substr(at + 1) : "";
    return "= " + std::to_string(kvkit::write_text(g_task, tag, text));
  }
  return "= ?";
}

}  // namespace

int main() {
  g_task = int16_t(kv_register_task("FEEDER", "SPC test feeder"));
  if (g_task < 0) {
    std::printf("failed %d\n", int(g_task));
    return 1;
  }
  std::printf("ready %d\n", int(g_task));
  std::fflush(stdout);
  std::string buf;
  char b[4096];
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = read(0, b, sizeof b);
      if (n <= 0) break;
      buf.append(b, size_t(n));
      continue;
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (line == "quit") break;
    std::printf("%s\n", run(line).c_str());
    std::fflush(stdout);
  }
  kv_exit_task(g_task);
  return 0;
}
