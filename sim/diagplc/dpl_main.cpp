// diagplc: the driver's diagnostic side as a kernel task with line commands (sim/README.md).
// Each record names the reply tag it writes frames to and the three tags the diagnostic
// interface writes: the read trigger, the logon trigger and the acknowledge tag. While taking is
// on, every write to them is taken at once (its change read) and kept for "writes"; while off,
// nothing is taken, as a driver that hangs.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "diagplc.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "pelkdiag.h"

namespace {

using Clock = std::chrono::steady_clock;

// A tag whose low 16 bits are 0xFFFF counts as no tag, which is what kind_of tests before it asks
// the kernel.
struct RECORD {
  uint32_t reply = 0xFFFFFFFFu, read = 0xFFFFFFFFu, logon = 0xFFFFFFFFu, ack = 0xFFFFFFFFu;
};

// The one state of the program: main owns it and hands it to the helpers. The id must come from
// registration before anything is written or taken.
struct PLC {
  int16_t id = -1;
  uint32_t status_tag = 0xFFFFFFFFu;
  std::vector<RECORD> recs;
  bool take = true;
  std::vector<std::string> writes;
  uint64_t frames = 0;
  bool quit = false;
};

const char* const kWhat[3] = {"read", "logon", "ack"};

uint16_t kind_of(uint32_t t) {
  uint16_t k = 0xFFFF;
  if ((t & 0xFFFFu) == 0xFFFFu || kv_get_tag_info(&t, 1, &k, nullptr) != 0) return 0xFFFF;
  return k;
}

bool numeric(uint16_t k) { return k == KV_DIGITAL || k == KV_ANALOG || k == KV_FLOAT || k == KV_LONG; }

void say(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// Does nothing when the kernel gave no status tag, so callers need not check.
void set_status(PLC* p, int v) {
  if ((p->status_tag & 0xFFFFu) == 0xFFFFu) return;
  KV_VALUE x{};
  x.i = int16_t(v);
  kv_write(p->id, &p->status_tag, 1, &x);
}

// "-r REPLY,READ,LOGON,ACK": one record.
bool parse_record(const std::string& text, RECORD* r, std::string* err) {
  // Empty pieces are kept, so a missing or extra comma shows up as a wrong count: "A,B,C" gives
  // three pieces and is refused.
  std::vector<std::string> t;
  size_t at = 0;
  for (;;) {
    size_t c = text.find(',', at);
    t.push_back(text.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) break;
    at = c + 1;
  }
  if (t.size() != 4) return *err = "-r takes REPLY,READ,LOGON,ACK", false;
  uint32_t* out[4] = {&r->reply, &r->read, &r->logon, &r->ack};
  for (int i = 0; i < 4; i++)
    if (kva_parse_tag(t[size_t(i)], out[i]) != 0 || kind_of(*out[i]) == 0xFFFF) return *err = "no tag " + t[size_t(i)], false;
  uint16_t k = kind_of(r->reply);
  if (k != KV_MESSAGE && k != KV_MAILBOX) return *err = "the reply tag " + t[0] + " is neither a message tag nor a mailbox", false;
  for (int i = 1; i < 4; i++)
    if (!numeric(kind_of(*out[i]))) return *err = t[size_t(i)] + " is not a numeric tag", false;
  return true;
}

// Takes every pending write of the records' trigger and acknowledge tags.
void take_writes(PLC* p) {
  // While taking is off the changes are left unread in the kernel, so the writer can see that
  // nobody has taken them.
  if (!p->take) return;
  std::vector<uint32_t> tags;
  // Three tags a record, in the order of kWhat, let the position be decoded below: position 4 is
  // record 1 (4 / 3) and "logon" (4 % 3). Changing this order means changing kWhat too.
  for (const RECORD& r : p->recs) {
    tags.push_back(r.read);
    tags.push_back(r.logon);
    tags.push_back(r.ack);
  }
  // Each pass takes at most one change, and the limit of 256 keeps a busy writer from holding up
  // the commands; what is left waits for the next call.
  for (int guard = 0; guard < 256 && !tags.empty(); guard++) {
    int pos = -1;
    KV_VALUE v{};
    if (kv_change_read(p->id, tags.data(), int(tags.size()), &pos, &v) != 0) {
      kv_get_errno(p->id);
      return;
    }
    if (pos < 0 || size_t(pos) >= tags.size()) return;
    uint16_t k = kind_of(tags[size_t(pos)]);
    // A float loses its fraction, and a long is shown unsigned, so -1 in a long tag appears as
    // 4294967295, while the 16-bit kinds keep their sign.
    long long n = k == KV_FLOAT ? (long long)v.f : k == KV_LONG ? (long long)uint32_t(v.l) : (long long)v.i;
    char line[128];
    std::snprintf(line, sizeof line, "WRITE rec=%d what=%s value=%lld", pos / 3, kWhat[pos % 3], n);
    std::string s = line;
    if (pos % 3 == 2) {
      uint32_t u = uint32_t(n);
      char extra[48];
      if (diag_is_zone_value(u)) std::snprintf(extra, sizeof extra, " zone=0x%04X", unsigned(u & 0xFFFF));
      else std::snprintf(extra, sizeof extra, " number=%u", unsigned(u & 0xFFFF));
      s += extra;
    }
    p->writes.push_back(s);
    // Only the newest 5000 lines are kept; the oldest goes first.
    if (p->writes.size() > 5000) p->writes.erase(p->writes.begin());
  }
}

// Writes one frame to record r's reply tag. For a message tag it first waits, as the driver does,
// until the diagnostic interface has read the previous value (at most 50 x 100 ms).
std::string write_frame(PLC* p, size_t r, const std::vector<uint8_t>& f) {
  const uint32_t tag = p->recs[r].reply;
  // Looked up for every frame, so the diagnostic interface may start or stop between two commands.
  int diag = kv_find_task(p->id, "DIAGPOST");
  if (diag < 0) kv_get_errno(p->id);
  if (kind_of(tag) == KV_MAILBOX) {
    MBXMSG h{};
    std::vector<uint8_t> b = f;
    h.body = b.empty() ? nullptr : b.data();
    h.size = h.len = uint16_t(b.size());
    h.Type = DIAG_REPLY_TYPE;
    // Without a DIAGPOST task, this task's own id is passed instead.
    if (kv_write_app_mbx(p->id, int16_t(diag >= 0 ? diag : p->id), tag, &h) != 0)
      return "ERR kernel error " + std::to_string(kv_get_errno(p->id)) + "\n";
    p->frames++;
    return "OK len=" + std::to_string(f.size()) + "\n";
  }
  // Set only if a running DIAGPOST has still not read the old value after the last try; the frame
  // is then written anyway and the answer says "late". The wait can hold the main loop for about 5
  // seconds, during which no writes are taken and no commands are answered.
  bool late = false;
  if (diag >= 0) {
    late = true;
    for (int i = 0; i < 50; i++) {
      uint16_t unread = 1;
      if (kv_test_chng(p->id, int16_t(diag), &tag, 1, &unread) != 0 || !unread) {
        late = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::vector<char> buf(DIAG_BODY_SIZE, 0);
  // An empty frame is skipped because its data pointer may be null, which memcpy does not allow
  // even for zero bytes.
  if (!f.empty()) std::memcpy(buf.data(), f.data(), f.size());
  KV_VALUE v{};
  v.msg = KV_MSGVAL{buf.data(), uint16_t(buf.size()), uint16_t(f.size())};
  if (kv_forced_write(p->id, &tag, 1, &v) != 0) return "ERR kernel error " + std::to_string(kv_get_errno(p->id)) + "\n";
  p->frames++;
  return "OK len=" + std::to_string(f.size()) + (late ? " late" : "") + "\n";
}

bool record_of(const PLC& p, const std::string& w, size_t* r) {
  char* end = nullptr;
  unsigned long n = std::strtoul(w.c_str(), &end, 10);
  // Records count from 0 in the order of the -r arguments. The minus sign is tested because
  // strtoul would accept it and wrap.
  if (w.empty() || *end || w[0] == '-' || n >= p.recs.size()) return false;
  *r = n;
  return true;
}

std::string command(PLC* p, const std::string& line) {
  std::vector<std::string> w;
  if (!dpl_words(line, &w)) return "ERR a quote is not closed\n";
  // A blank line gets no answer at all, so a caller must not wait for one.
  if (w.empty()) return "";
  const std::string& c = w[0];
  size_t r = 0;
  if (c == "frame" || c == "raw") {
    if (w.size() < 2 || !record_of(*p, w[1], &r)) return "ERR usage: " + c + " RECORD ...\n";
    std::vector<uint8_t> f;
    std::string err;
    std::vector<std::string> rest(w.begin() + 2, w.end());
    if (c == "frame" && dpl_build_frame(rest, &f, &err) != 0) return "ERR " + err + "\n";
    if (c == "raw" && !dpl_hex(rest, &f)) return "ERR raw takes up to 255 bytes in hexadecimal\n";
    return write_frame(p, r, f);
  }
  if (c == "take" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    p->take = w[1] == "on";
    return "OK\n";
  }
  if (c == "status" && w.size() == 2) {
    char* end = nullptr;
    long v = std::strtol(w[1].c_str(), &end, 10);
    if (w[1].empty() || *end || v < -32768 || v > 32767) return "ERR usage: status N\n";
    set_status(p, int(v));
    return "OK\n";
  }
  if (c == "writes" && w.size() == 1) {
    // Takes first, so that writes made just before this command are listed too. Listing does not
    // clear them; "forget" does. END closes the answer, as its number of lines varies.
    take_writes(p);
    std::string s;
    for (const std::string& l : p->writes) s += l + "\n";
    return s + "END\n";
  }
  if (c == "forget" && w.size() == 1) {
    p->writes.clear();
    return "OK\n";
  }
  if (c == "state" && w.size() == 1)
    return "OK records=" + std::to_string(p->recs.size()) + " take=" + (p->take ? "on" : "off") +
           " frames=" + std::to_string(p->frames) + " writes=" + std::to_string(p->writes.size()) + "\n";
  if (c == "quit" && w.size() == 1) {
    p->quit = true;
    return "OK\n";
  }
  return "ERR unknown command " + c + "\n";
}

std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> w;
  dpl_words(text, &w);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The name is searched for ahead of the real parsing because registration needs it, and error
  // handling further down needs the registration. The last -n wins.
  std::string name = "DRAVIK1";
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "-n") name = args[i + 1];
  PLC p;
  int id = kv_register_task(name.c_str(), "Diagnostic PLC stand-in");
  if (id < 0) {
    std::fprintf(stderr, "DIAGPLC: cannot register as %s (%d): is KVNAME an application?\n", name.c_str(), id);
    return 1;
  }
  p.id = int16_t(id);
  kv_get_status_tag(p.id, &p.status_tag);
  // With an empty command line the arguments come from the kernel's task entry, which can be asked
  // only once the task is registered.
  if (args.empty()) {
    char text[128] = "";
    kv_get_task_args(p.id, text);
    args = split_args(text);
  }
  std::string err;
  for (size_t i = 0; i < args.size() && err.empty(); i++) {
    if (args[i] == "-n" && i + 1 < args.size()) {
      // The name was already used above, so its value is just stepped over.
      i++;
    } else if (args[i] == "-r" && i + 1 < args.size()) {
      RECORD r;
      if (parse_record(args[++i], &r, &err)) p.recs.push_back(r);
    } else {
      err = "unexpected argument " + args[i] + " (diagplc [-n NAME] -r REPLY,READ,LOGON,ACK ...)";
    }
  }
  if (err.empty() && p.recs.empty()) err = "no record (-r REPLY,READ,LOGON,ACK)";
  if (!err.empty()) {
    std::fprintf(stderr, "DIAGPLC: %s\n", err.c_str());
    set_status(&p, 0);
    kv_exit_task(p.id);
    return 1;
  }
  // Status and READY come only after every record was accepted, so a caller that waits for READY
  // can send commands straight away.
  set_status(&p, 1);
  say("READY " + std::to_string(p.recs.size()) + " records\n");
  std::string pending;
  bool input = true;
  while (!p.quit && kv_test_term(p.id) != 1) {
    if (input) {
      pollfd fd{0, POLLIN, 0};
      // The 10 ms limit lets the loop go on taking writes and testing for termination while no
      // command arrives.
      if (poll(&fd, 1, 10) > 0) {
        char b[4096];
        ssize_t n = read(0, b, sizeof b);
        // End of input does not end the task: it goes on taking writes until the kernel asks it to
        // stop, with the sleep below replacing the pause in poll.
        if (n <= 0) input = false;
        else pending.append(b, size_t(n));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    take_writes(&p);
    // One read may bring several lines or part of one: complete lines are answered in order, a
    // partial one stays in pending, and lines after "quit" are dropped.
    for (size_t nl; !p.quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      say(command(&p, line));
    }
    // What remains here has no newline, so this bounds the memory an endless line can use.
    if (pending.size() > 65536) pending.clear();
  }
  set_status(&p, 0);
  kv_exit_task(p.id);
  return 0;
}
