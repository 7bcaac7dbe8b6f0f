// A task process for the kernel tests: reads one command per line from standard input, makes
// the kernel call and prints "= <result> <errno> [values]". Identity comes from KVNAME,
// KVDOMAIN and KVUSER unless "regin" names it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kvkernel.h"
#include "kvshm.h"

// Gives a test a real process to drive step by step over its standard streams, so that several
// tasks can be made to meet in the kernel in a chosen order. The loop in main picks a branch by
// the first word, takes the arguments from the rest of the line, makes its calls as the current
// task and passes the result to out. The current task id outlives a command, so a registration has
// to come before the commands that act as a task. Simple commands wrap a single call; the load
// commands run a whole loop and reply once with their counts.
static int16_t g_task = -1;

// The errno field is filled only for a negative result and is 0 otherwise, so a stale code never
// shows up beside a success. Before the first successful registration there is no task to ask, and
// a failure then shows errno 0 too. The flush matters because stdout to a pipe is block buffered:
// without it the reader would wait for a reply still held here.
static void out(long r, const std::string& extra = "") {
  int e = g_task >= 0 ? kv_get_errno(g_task) : 0;
  std::printf("= %ld %d%s%s\n", r, r < 0 ? e : 0, extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
}

// Puts the number before the colon in the low 16 bits and the element after it in the high 16:
// "6:0" gives 6, "5:2" gives 2 * 65536 + 5 = 131077. A missing part counts as 0.
static uint32_t tag_of(const std::string& s) {
  unsigned a = 0, b = 0;
  std::sscanf(s.c_str(), "%u:%u", &a, &b);
  return uint32_t(b) << 16 | a;
}

// Takes every word left on the line, so fixed arguments must be read before this is called.
static std::vector<uint32_t> tags_of(std::istringstream& in) {
  std::vector<uint32_t> v;
  std::string w;
  while (in >> w) v.push_back(tag_of(w));
  return v;
}

// Picks the member of the value by the kind the kernel reports for the tag. A message is printed
// by its length, not up to a zero byte, so v.msg.text must still point at the buffer the read
// filled.
static std::string show(uint32_t tag, const KV_VALUE& v) {
  uint16_t kind = 0;
  kv_get_tag_info(&tag, 1, &kind, nullptr);
  char b[80];
  switch (kind) {
    case KV_DIGITAL: case KV_ANALOG: std::snprintf(b, sizeof b, "%d", v.i); return b;
    case KV_FLOAT: std::snprintf(b, sizeof b, "%g", v.f); return b;
    case KV_LONG: std::snprintf(b, sizeof b, "%d", v.l); return b;
    case KV_MESSAGE: return std::to_string(v.msg.len) + " " + std::string(v.msg.text, v.msg.len);
    case KV_MAILBOX:
      std::snprintf(b, sizeof b, "len=%u type=%u u1=%u u2=%u src=%d", v.mbx.len, v.mbx.Type, v.mbx.User1, v.mbx.User2,
                    v.mbx.SrcTsk);
      return b;
  }
  return "?";
}

int main() {
  // One buffer for the bodies and texts of all commands, each overwriting what the last one left.
  // It is larger than 65535, the most a uint16_t length can name.
  static char text[70000];
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "reg") {
      std::string n;
      in >> n;
      int r = kv_register_task(n.c_str(), "test task");
      // A failed registration leaves the former id in place, so later commands still act as the
      // earlier task.
      if (r >= 0) g_task = int16_t(r);
      out(r);
    } else if (cmd == "regin") {
      std::string n, a, d, u;
      in >> n >> a >> d >> u;
      // Reading by words cannot yield an empty argument or a null pointer, so the line spells
      // them: '' stands for the empty string and - for null. The returned pointers lead into a, d
      // and u, which outlive the call below.
      auto arg = [](const std::string& s) { return s == "-" ? nullptr : s == "''" ? "" : s.c_str(); };
      std::string nn = n == "''" ? "" : n;
      int r = kv_register_task_in(nn.c_str(), "test task", arg(a), arg(d), arg(u));
      if (r >= 0) g_task = int16_t(r);
      out(r);
    } else if (cmd == "use") {  // act as another task id of this process
      int id;
      in >> id;
      // The id is taken as given, with no check, so a test can also act under an id that is not
      // registered.
      g_task = int16_t(id);
      out(0);
    } else if (cmd == "exit") {
      out(kv_exit_task(g_task));
    } else if (cmd == "lock") {
      out(kv_lock(g_task));
    } else if (cmd == "unlock") {
      out(kv_unlock(g_task));
    } else if (cmd == "term") {
      // With no word left on the line the extraction leaves id alone and the current task is
      // tested; "term 0" passes the id 0.
      int id = g_task;
      in >> id;
      out(kv_test_term(int16_t(id)));
    } else if (cmd == "sig") {
      std::string n;
      int s;
      in >> n >> s;
      out(kv_signal_task(g_task, n.c_str(), s));
    } else if (cmd == "getsig") {
      out(kv_get_signal(g_task));
    } else if (cmd == "mask") {
      int s, b;
      in >> s >> b;
      out(kv_mask_signal(g_task, s, b));
    } else if (cmd == "find") {
      std::string n;
      in >> n;
      out(kv_find_task(g_task, n.c_str()));
    } else if (cmd == "serial") {  // serial NAME: the task id and its registration's serial
      std::string n;
      in >> n;
      uint32_t serial = 0;
      int r = kv_find_task_serial(g_task, n.c_str(), &serial);
      out(r, std::to_string(serial));
    } else if (cmd == "info") {
      KV_TASK_INFO ti;
      int r = kv_get_task_info(g_task, &ti);
      char name[32] = "";
      kv_get_task_name(g_task, name);
      char b[400];
      std::snprintf(b, sizeof b, "%u:%u %u:%u [%s] [%s] [%s] [%s]", ti.status_tag & 0xFFFF, ti.status_tag >> 16,
                    ti.msg_tag & 0xFFFF, ti.msg_tag >> 16, ti.app_dir, ti.prog_dir, ti.args, name);
      out(r, r == 0 ? b : "");
    } else if (cmd == "env") {
      std::string n;
      in >> n;
      // The small buffer lets a test see how a value too long for it is handled, and the "x" stays
      // visible in the reply if the call writes nothing.
      char b[8] = "x";
      char* r = kv_get_env(n.c_str(), b, sizeof b);
      out(r ? 1 : 0, std::string("[") + b + "]");
    } else if (cmd == "write" || cmd == "fwrite") {
      std::string t, val;
      in >> t;
      // Takes the rest of the line after leading blanks, so a message text may hold spaces.
      std::getline(in >> std::ws, val);
      uint32_t tag = tag_of(t);
      uint16_t kind = 0;
      kv_get_tag_info(&tag, 1, &kind, nullptr);
      KV_VALUE v{};
      if (kind == KV_FLOAT) v.f = std::atof(val.c_str());
      else if (kind == KV_LONG) v.l = std::atoi(val.c_str());
      else if (kind == KV_MESSAGE) {
        // The letters repeat after 26, so "#5" writes "abcde" and "#28" ends in "zab".
        if (val.rfind("#", 0) == 0) {  // "#n": a text of n characters
          int n = std::atoi(val.c_str() + 1);
          for (int i = 0; i < n; i++) text[i] = char('a' + i % 26);
          v.msg = KV_MSGVAL{text, uint16_t(n), uint16_t(n)};
        } else {
          std::memcpy(text, val.data(), val.size());
          v.msg = KV_MSGVAL{text, uint16_t(val.size()), uint16_t(val.size())};
        }
      } else v.i = int16_t(std::atoi(val.c_str()));
      out(cmd == "write" ? kv_write(g_task, &tag, 1, &v) : kv_forced_write(g_task, &tag, 1, &v));
    } else if (cmd == "read") {
      std::string t;
      int size = 80;
      in >> t >> size;
      uint32_t tag = tag_of(t);
      KV_VALUE v{};
      // The text buffer is offered before the tag's kind is known, because a message tag needs
      // somewhere to put its characters.
      v.msg = KV_MSGVAL{text, uint16_t(size), 0};
      int r = kv_read(g_task, &tag, 1, &v);
      out(r, r == 0 ? show(tag, v) : "");
    } else if (cmd == "cwait" || cmd == "cread") {
      int pos = 0;
      in >> pos;
      std::vector<uint32_t> tags = tags_of(in);
      KV_VALUE v{};
      v.msg = KV_MSGVAL{text, 80, 0};
      // On success pos is the index in the given list of the tag that changed: for "cwait 0 5:0
      // 5:1" a change of the second tag to 42 replies "= 0 0 1 42".
      int r = cmd == "cwait" ? kv_change_wait(g_task, tags.data(), int(tags.size()), &pos, &v)
                             : kv_change_read(g_task, tags.data(), int(tags.size()), &pos, &v);
      out(r, r == 0 ? std::to_string(pos) + " " + show(tags[size_t(pos)], v) : "");
    } else if (cmd == "cwaitfor") {  // cwaitfor ms pos tags...
      unsigned ms = 0;
      int pos = 0;
      in >> ms >> pos;
      std::vector<uint32_t> tags = tags_of(in);
      KV_VALUE v{};
      v.msg = KV_MSGVAL{text, 80, 0};
      int r = kv_change_wait_for(g_task, tags.data(), int(tags.size()), &pos, &v, ms);
      out(r, r == 0 ? std::to_string(pos) + " " + show(tags[size_t(pos)], v) : "");
    } else if (cmd == "setwait" || cmd == "clrwait" || cmd == "setchng" || cmd == "clrchng") {
      std::vector<uint32_t> tags = tags_of(in);
      int n = int(tags.size());
      int r = cmd == "setwait" ? kv_set_wait(g_task, tags.data(), n)
              : cmd == "clrwait" ? kv_clear_wait(g_task, tags.data(), n)
              : cmd == "setchng" ? kv_set_chng(g_task, tags.data(), n)
                                 : kv_clear_chng(g_task, tags.data(), n);
      out(r);
    } else if (cmd == "wait") {
      out(kv_wait(g_task, 1));
    } else if (cmd == "waitfor") {  // waitfor ms
      unsigned ms = 0;
      in >> ms;
      out(kv_wait_for(g_task, 1, ms));
    } else if (cmd == "testchng") {
      int other;
      std::string t;
      in >> other >> t;
      uint32_t tag = tag_of(t);
      // Starts at 9 so that a call that stores nothing can be told from an answer. Nonzero
      // otherwise means the other task has not yet taken this task's change.
      uint16_t o = 9;
      int r = kv_test_chng(g_task, int16_t(other), &tag, 1, &o);
      out(r, std::to_string(o));
    } else if (cmd == "mwrite") {  // mwrite mbx len seq [inst_task]
      std::string t;
      int len = 0, seq = 0, inst = g_task;
      in >> t >> len >> seq >> inst;
      // The body follows from seq, which also travels as User1, so mread can check it without
      // being told: seq 5 and length 3 give the bytes 5, 6, 7.
      for (int i = 0; i < len; i++) text[i] = char((seq + i) & 0xFF);
      // The 999 is a deliberately false source task; a reader that sees the sender's real id knows
      // the kernel filled it in.
      MBXMSG m{text, uint16_t(len), uint16_t(len), 0x12345678u, 7, uint16_t(seq), uint32_t(seq), 999};
      out(kv_write_app_mbx(g_task, int16_t(inst), tag_of(t), &m));
    } else if (cmd == "mread") {  // mread mbx size [pos] [inst_task]
      std::string t;
      int size = 0, pos = 0, inst = g_task;
      in >> t >> size >> pos >> inst;
      MBXMSG m{text, uint16_t(size), 0, 0, 0, 0, 0, 0};
      int r = kv_read_app_mbx(g_task, int16_t(inst), tag_of(t), &m, pos);
      bool ok = true;
      // With size 0 no body was asked for, so the buffer is not compared. A failed read skips the
      // check as well, so the reply's body=ok counts only beside result 0.
      for (int i = 0; r == 0 && size && i < m.len; i++) ok &= text[i] == char((m.User1 + i) & 0xFF);
      char b[120];
      std::snprintf(b, sizeof b, "len=%u seq=%u src=%d tag=%x body=%s", m.len, m.User1, m.SrcTsk, m.SrcTag, ok ? "ok" : "bad");
      out(r, b);
    } else if (cmd == "mcount") {
      std::string t;
      in >> t;
      uint16_t c = 0;
      int r = kv_count_mbx(g_task, tag_of(t), &c);
      out(r, std::to_string(c));
    } else if (cmd == "mquery") {
      std::string t;
      int first = 0, max = 1;
      in >> t >> first >> max;
      // The array bounds the answer: a larger max is cut to 8 headers. Each is shown as seq/len,
      // such as 5/88.
      MBXMSG h[8]{};
      uint16_t got = 0;
      int r = kv_query_mbx(g_task, tag_of(t), h, first, max > 8 ? 8 : max, &got);
      std::string s = std::to_string(got);
      for (int i = 0; i < got; i++) s += " " + std::to_string(h[i].User1) + "/" + std::to_string(h[i].len);
      out(r, s);
    } else if (cmd == "watch") {
      std::string t;
      int on = 1;
      in >> t >> on;
      out(kv_watch_mbx(g_task, tag_of(t), on));
    } else if (cmd == "crit") {  // enter the critical section and leave it again
      int r = ker_enter_critical(g_task);
      if (r == 0) ker_leave_critical(g_task);
      out(r);
    } else if (cmd == "crithang") {  // enter the critical section and stay there
      // The reply goes out before the pause, so the test knows the section is held before it goes
      // on. Nothing here leaves the section, and no further command is read while the process is
      // paused.
      out(ker_enter_critical(g_task));
      pause();
    } else if (cmd == "sleep") {
      int ms = 0;
      in >> ms;
      usleep(useconds_t(ms) * 1000);
      out(0);
    } else if (cmd == "pairwrite" || cmd == "pairread") {  // two tags always written equal
      std::string a, b;
      int n = 0;
      in >> a >> b >> n;
      uint32_t tags[2] = {tag_of(a), tag_of(b)};
      // Each value has four bytes, so both tags must be long ones. They go through one call in
      // either direction, so a reader that finds them unequal has seen half of a write.
      int32_t v[2] = {0, 0};
      long bad = 0, r = 0;
      for (int i = 1; i <= n && r == 0; i++) {
        if (cmd == "pairwrite") {
          v[0] = v[1] = i;
          r = kv_write(g_task, tags, 2, v);
        } else {
          r = kv_read(g_task, tags, 2, v);
          bad += v[0] != v[1];
        }
      }
      out(r, std::to_string(bad));
    } else if (cmd == "lockcheck") {
      // lockcheck <tag> <ms> <base> [free]: for ms milliseconds, under the lock write base + i
      // to the tag and read it back; counts the reads that found another value (a write that
      // came in while this task held the lock). With "free", only the writes, without the lock.
      std::string a, mode;
      int ms = 0, base = 0;
      in >> a >> ms >> base >> mode;
      bool locked = mode != "free";
      uint32_t t = tag_of(a);
      long bad = 0, r = 0, rounds = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      for (int32_t i = 0; r == 0 && std::chrono::steady_clock::now() < end; i++, rounds++) {
        if (locked && (r = kv_lock(g_task)) < 0) break;
        // Values stay within base to base + 65535, so tasks whose bases lie at least 65536 apart
        // never write the same number and a foreign write shows as a difference.
        int32_t v = base + (i & 0xFFFF), got = 0;
        if ((r = kv_write(g_task, &t, 1, &v)) == 0 && locked && (r = kv_read(g_task, &t, 1, &got)) == 0) bad += got != v;
        // The lock is given back even when the write or read failed, and an unlock failure does
        // not replace an earlier error.
        if (locked && kv_unlock(g_task) < 0 && r == 0) r = -1;
      }
      out(r, std::to_string(bad) + " " + std::to_string(rounds));
    } else if (cmd == "flood") {  // flood mbx n writer [inst]: n messages, retried while memory is full
      std::string t;
      int n = 0, w = 0, inst = g_task;
      in >> t >> n >> w >> inst;
      long r = 0, full = 0;
      for (int i = 0; i < n && r == 0; i++) {
        // Length and body follow from message number and writer alone, so drain can work them out
        // again: i = 10, w = 1 gives 381 % 300 = 81 bytes.
        int len = (i * 37 + w * 11) % 300;
        for (int k = 0; k < len; k++) text[k] = char((i + k + w) & 0xFF);
        MBXMSG m{text, uint16_t(len), uint16_t(len), 0, uint16_t(w), uint16_t(w), uint32_t(i), 0};
        while ((r = kv_write_app_mbx(g_task, int16_t(inst), tag_of(t), &m)) < 0 && kv_get_errno(g_task) == KV_E_MBXFULL) {
          full++;
          // Clearing r keeps the outer loop going after the same message is finally stored;
          // another error leaves r negative and ends the command.
          r = 0;
          usleep(200);
        }
      }
      out(r, std::to_string(full));
    } else if (cmd == "drain") {  // drain mbx n writers: take n messages, check order and bodies
      std::string t;
      int n = 0, writers = 0;
      in >> t >> n >> writers;
      uint32_t tag = tag_of(t);
      // The message number expected next from each writer. Writers may interleave, but each one's
      // messages must arrive in the order sent, from 0.
      std::vector<long> next(size_t(writers), 0);
      long r = 0, errors = 0, got = 0;
      while (got < n && r == 0) {
        MBXMSG m{text, 1000, 0, 0, 0, 0, 0, 0};
        if (kv_read_mbx(g_task, tag, &m, 0) == 0) {
          int w = m.User1, i = int(m.User2);
          int len = (i * 37 + w * 11) % 300;
          bool ok = w < writers && m.len == len && i == next[size_t(w)];
          for (int k = 0; ok && k < len; k++) ok = text[k] == char((i + k + w) & 0xFF);
          errors += !ok;
          // Resumes from the number actually seen, so one gap counts once: 0, 1, 3, 4 gives a
          // single error, at 3.
          if (w < writers) next[size_t(w)] = i + 1;
          got++;
          continue;
        }
        if (kv_get_errno(g_task) != KV_E_MBXEMPTY) { r = -1; break; }
        int pos = 0;
        KV_VALUE v{};
        // Reached only when the mailbox was empty. The loop then reads again rather than trusting
        // the wake-up, since another reader may have taken the message first.
        r = kv_change_wait(g_task, &tag, 1, &pos, &v);
      }
      out(r, std::to_string(got) + " " + std::to_string(errors));
    } else if (cmd == "pingpong") {  // pingpong out in n first: answer each change of in on out
      std::string a, b;
      int n = 0, first = 0;
      in >> a >> b >> n >> first;
      uint32_t o = tag_of(a), i = tag_of(b);
      long r = 0;
      int32_t v = 1;
      if (first) r = kv_write(g_task, &o, 1, &v);
      for (int k = 0; k < n && r == 0; k++) {
        int pos = 0;
        KV_VALUE got{};
        r = kv_change_wait(g_task, &i, 1, &pos, &got);
        v = got.l + 1;
        // The starter leaves its last change unanswered, since the partner with the tags swapped
        // waits only n times. For n = 2 the values 1, 2, 3, 4 are written, and the replies are 5
        // for the starter and 4 for the partner.
        if (r == 0 && !(first && k == n - 1)) r = kv_write(g_task, &o, 1, &v);
      }
      out(r, std::to_string(v));
    } else if (cmd == "stress") {
      // stress <shared tag> <own tag> <file> <index>: until the file's first word is set, add 1
      // to the shared tag and to the own tag under the lock, in one write, and count the writes
      // in the file's word 1 + index. The count starts from the own tag: a task started again
      // goes on from what it had written.
      std::string a, b, path;
      int ix = 0;
      in >> a >> b >> path >> ix;
      uint32_t tags[2] = {tag_of(a), tag_of(b)};
      int fd = open(path.c_str(), O_RDWR);
      void* m = fd < 0 ? MAP_FAILED : mmap(nullptr, 8 * 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (fd >= 0) close(fd);
      // The mapping holds 64 words, and word 0 is the stop flag, which leaves indexes 0 to 62 for
      // the tasks.
      if (m == MAP_FAILED || ix < 0 || ix >= 63) {
        out(-998, "no count file");
        continue;
      }
      uint64_t* words = static_cast<uint64_t*>(m);
      int32_t v[2] = {0, 0};
      long r = kv_read(g_task, &tags[1], 1, &v[1]);
      int64_t n = v[1];
      __atomic_store_n(&words[1 + ix], uint64_t(n), __ATOMIC_RELEASE);
      while (r == 0 && __atomic_load_n(&words[0], __ATOMIC_ACQUIRE) == 0) {
        if ((r = kv_lock(g_task)) < 0) break;
        // Only the shared tag is read afresh, under the lock, as other tasks add to it; the own
        // tag's value is already known from n.
        if ((r = kv_read(g_task, tags, 1, v)) == 0) {
          v[0]++;
          v[1] = int32_t(n + 1);
          r = kv_write(g_task, tags, 2, v);
        }
        if (kv_unlock(g_task) < 0 && r == 0) r = -1;
        // Counted only after the write and the unlock succeeded. A task killed in between leaves
        // the file one behind its own tag, and the read at the next start makes that good.
        if (r == 0) __atomic_store_n(&words[1 + ix], uint64_t(++n), __ATOMIC_RELEASE);
      }
      munmap(m, 8 * 64);
      out(r, std::to_string(n));
    } else if (cmd == "quit") {
      // Neither quit nor the end of input calls kv_exit_task; a test that wants an orderly exit
      // sends "exit" first.
      out(0);
      return 0;
    } else if (!cmd.empty()) {
      // An unknown word still gets a reply, so the test does not hang on a misspelt command. A
      // blank line gets none.
      out(-999, "unknown " + cmd);
    }
  }
  return 0;
}
