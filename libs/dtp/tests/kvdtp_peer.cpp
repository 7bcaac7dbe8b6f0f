// A second task for the trigger library's tests: registers in the application named on its
// command line, then reads one command per line and answers "= <result> <errno>".
//   kvdtp_peer <app> <domain> <user> <task name>
// Commands (TAG is type:element):
//   w TAG VALUE       write (message tags: the rest of the line, or "#n" for n letters)
//   fw TAG VALUE      forced write
//   wn TAG VALUE ...  writes several values in turn, answers once (the first failure)
//   pw TAG VALUE      prints "+" first, then writes: shows whether the write had to wait
//   m TAG TYPE TEXT   mailbox message with that type and the text as body
//   burst TAG N US S  writes 1 .. N to a numeric tag, sleeping up to US microseconds between
//                     writes (random, seed S), and answers once at the end
//   sig NAME N        sends signal N to the task NAME
//   d MS              sleeps MS milliseconds, then answers
//   lock, unlock      the kernel lock
//   quit
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "kvkernel.h"

static int16_t g_task = -1;

static void answer(int r) {
  std::printf("= %d %d\n", r, r < 0 ? kv_get_errno(g_task) : 0);
  std::fflush(stdout);
}

static uint32_t parse_tag(const std::string& s) {
  unsigned type = 0, elem = 0;
  std::sscanf(s.c_str(), "%u:%u", &type, &elem);
  return uint32_t(elem) << 16 | type;
}

static int write_value(uint32_t tag, const std::string& text, bool forced) {
  static char buf[70000];
  uint16_t kind = 0;
  if (kv_get_tag_info(&tag, 1, &kind, nullptr) != 0) return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  switch (kind) {
    case KV_FLOAT: v.f = std::atof(text.c_str()); break;
    case KV_LONG: v.l = int32_t(std::atol(text.c_str())); break;
    case KV_MESSAGE: {
      size_t n = text.size();
      if (text.size() > 1 && text[0] == '#') {
        n = std::strtoul(text.c_str() + 1, nullptr, 10);
        if (n > sizeof buf) n = sizeof buf;
        for (size_t i = 0; i < n; i++) buf[i] = char('a' + i % 26);
      } else {
        std::memcpy(buf, text.data(), n);
      }
      v.msg = KV_MSGVAL{buf, uint16_t(n), uint16_t(n)};
      break;
    }
    default: v.i = int16_t(std::atoi(text.c_str())); break;
  }
  return forced ? kv_forced_write(g_task, &tag, 1, &v) : kv_write(g_task, &tag, 1, &v);
}

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  int id = kv_register_task_in(argv[4], "trigger test peer", argv[1], argv[2], argv[3]);
  if (id >= 0) g_task = int16_t(id);
  answer(id);
  if (id < 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, t, rest;
    in >> cmd;
    if (cmd == "w" || cmd == "fw" || cmd == "pw") {
      in >> t;
      std::getline(in >> std::ws, rest);
      if (cmd == "pw") {
        std::printf("+\n");
        std::fflush(stdout);
      }
      answer(write_value(parse_tag(t), rest, cmd == "fw"));
    } else if (cmd == "wn") {
      int r = 0;
      while (r == 0 && in >> t >> rest) r = write_value(parse_tag(t), rest, false);
      answer(r);
    } else if (cmd == "m") {
      int type = 0;
      in >> t >> type;
      std::getline(in >> std::ws, rest);
      MBXMSG m;
      std::memset(&m, 0, sizeof m);
      m.body = rest.data();
      m.size = m.len = uint16_t(rest.size());
      m.Type = uint16_t(type);
      uint32_t tag = parse_tag(t);
      answer(kv_write_mbx(g_task, tag, &m));
    } else if (cmd == "burst") {
      long n = 0, us = 0;
      unsigned seed = 0;
      in >> t >> n >> us >> seed;
      std::mt19937 rng(seed);
      uint32_t tag = parse_tag(t);
      int r = 0;
      for (long i = 1; i <= n && r == 0; i++) {
        if (us > 0) usleep(useconds_t(rng() % uint32_t(us + 1)));
        r = write_value(tag, std::to_string(i), false);
      }
      answer(r);
    } else if (cmd == "sig") {
      int n = 0;
      in >> t >> n;
      answer(kv_signal_task(g_task, t.c_str(), n));
    } else if (cmd == "d") {
      long ms = 0;
      in >> ms;
      usleep(useconds_t(ms * 1000));
      answer(0);
    } else if (cmd == "lock") {
      answer(kv_lock(g_task));
    } else if (cmd == "unlock") {
      answer(kv_unlock(g_task));
    } else if (cmd == "quit") {
      break;
    } else {
      answer(-9999);
    }
  }
  kv_exit_task(g_task);
  return 0;
}
