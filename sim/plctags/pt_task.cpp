// The decoding task: registration, the table's tags resolved and checked against the driver's
// own description of each data set, then the loop that writes the operator's changes back to the
// PLC and asks for every data set at its period, its answer's fields written into their tags.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvstop.h"
#include "plctags.h"
#include "simargs.h"
#include "simds.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: kvkern task APP USER PLCTAGS -s STATUS -m TEXT -- plctags [-c TABLE]\n"
    "  the decoding task of the Modbus driver's data sets: TABLE (default plctags.txt in the Kvapp\n"
    "  directory) names each data set's control tag, its period and the tags its words and bits go\n"
    "  into; with no argument the options are the task's start arguments\n";

struct Task {
  int16_t id = -1;
  uint32_t status = KV_NOTAG, msg = KV_NOTAG;
  int shown = -1;
  std::string text;
};

struct Field {
  PT_FIELD def;
  uint32_t tag = KV_NOTAG;
  uint16_t kind = 0;
};

struct Set {
  PT_DATASET def;
  uint32_t ctrl = KV_NOTAG;
  SIM_DSDESC desc;
  std::vector<Field> fields;
  Clock::time_point due;
};

bool is_tag(uint32_t t) { return (t & 0xFFFFu) != 0xFFFFu; }

void show(Task& t, int code, const std::string& text)
{
  if (code == t.shown && text == t.text)
    return;
  t.shown = code;
  t.text = text;
  kv_lock(t.id);
  if (is_tag(t.status)) {
    KV_VALUE v{};
    v.i = int16_t(code);
    kv_write(t.id, &t.status, 1, &v);
  }
  if (is_tag(t.msg)) {
    std::string copy = text.substr(0, 119);
    KV_VALUE v{};
    v.msg = KV_MSGVAL{copy.data(), uint16_t(copy.size() + 1), uint16_t(copy.size())};
    kv_write(t.id, &t.msg, 1, &v);
  }
  kv_unlock(t.id);
}

std::string num(double v)
{
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

std::string at(const PT_TABLE& t, int line) { return t.file + ": line " + std::to_string(line) + ": "; }

// A tag of the table, with its kind; false with *err naming the line.
bool resolve(const PT_TABLE& t, int line, const std::string& text, uint32_t* tag, uint16_t* kind, std::string* err)
{
  if (kva_parse_tag(text, tag) != 0 || kv_get_tag_info(tag, 1, kind, nullptr) != 0) {
    *err = at(t, line) + text + " is no tag of the application";
    return false;
  }
  return true;
}

// A field's value as its tag's kind takes it; false with *why when it does not fit.
bool tag_value(const Field& f, double v, KV_VALUE* out, std::string* why)
{
  *out = KV_VALUE{};
  double r = std::nearbyint(v);
  switch (f.kind) {
    case KV_DIGITAL: out->i = v != 0 ? 1 : 0; return true;
    case KV_FLOAT: out->f = v; return true;
    case KV_ANALOG:
      if (r < -32768 || r > 32767) break;
      out->i = int16_t(r);
      return true;
    default:
      if (r < -2147483648.0 || r > 2147483647.0) break;
      out->l = int32_t(r);
      return true;
  }
  *why = f.def.tag + ": " + num(v) + " does not fit the tag";
  return false;
}

double as_number(uint16_t kind, const KV_VALUE& v)
{
  return kind == KV_FLOAT ? v.f : kind == KV_LONG ? double(v.l) : double(v.i);
}

struct Decoder {
  Task t;
  PT_TABLE table;
  std::vector<Set> sets;
  SIM_DSLINK link;
  std::vector<uint32_t> wb;                 // the tags written back, for the change scans
  std::vector<std::pair<int, int>> wb_at;   // their set and field
  std::map<size_t, double> pending;         // changes not yet written: index into wb -> value
  std::map<std::string, std::string> trouble;  // what is wrong now, by data set

  // Takes every change of a written-back tag that the kernel flags. Under the kernel lock when
  // called from a decode, so that no change is lost between the scan and the write of the tags.
  void collect()
  {
    if (wb.empty())
      return;
    for (int pos = 0; pos < int(wb.size());) {
      KV_VALUE v{};
      if (kv_change_read(t.id, wb.data(), int(wb.size()), &pos, &v) != 0)
        break;
      const Field& f = sets[size_t(wb_at[size_t(pos)].first)].fields[size_t(wb_at[size_t(pos)].second)];
      pending[size_t(pos)] = as_number(f.kind, v);
      pos++;
    }
  }

  void report()
  {
    if (trouble.empty()) {
      show(t, 1, "PLC tags running: " + std::to_string(sets.size()) + " data sets");
      return;
    }
    show(t, 2, trouble.begin()->second);
  }

  // What went wrong with a data set, in the message tag and, once while it lasts, on standard
  // error (a PLC that is away fails every period).
  void problem(const Set& s, const std::string& what)
  {
    std::string text = s.def.ctrl + ": " + what;
    auto it = trouble.find(s.def.ctrl);
    if (it != trouble.end() && it->second == text)
      return;
    trouble[s.def.ctrl] = text;
    std::fprintf(stderr, "PLCTAGS: %s\n", text.c_str());
  }

  // Every change taken goes to the PLC as a write of its field's elements.
  int write_changes()
  {
    collect();
    while (!pending.empty()) {
      auto [i, value] = *pending.begin();
      pending.erase(pending.begin());
      Set& s = sets[size_t(wb_at[i].first)];
      const Field& f = s.fields[size_t(wb_at[i].second)];
      std::vector<uint8_t> data;
      std::string why;
      if (pt_encode(f.def, value, &data, &why) != 0) {
        problem(s, f.def.tag + " not written to the PLC: " + why);
        continue;
      }
      uint16_t first = uint16_t(s.desc.first + f.def.offset);
      int rc;
      if (s.desc.size == 0)  // one bit of a bit data set
        rc = sim_ds_write(&link, s.ctrl, 0x0001, 1, first, SIM_DS_WHOLE, data.data(), 1);
      else if (f.def.type == PT_BIT)  // one bit of a register: the driver reads, sets and writes it
        rc = sim_ds_write(&link, s.ctrl, 0x1000, 1, first, uint16_t(0x100 + f.def.bit), data.data(), 1);
      else
        rc = sim_ds_write(&link, s.ctrl, 0x2001, uint16_t(pt_width(f.def)), first, SIM_DS_WHOLE, data.data(),
                          int(data.size()));
      if (rc == SIM_PLC_STOP)
        return rc;
      if (rc != SIM_PLC_OK)
        problem(s, f.def.tag + " = " + num(value) + " not written to the PLC: " + link.err);
      else
        trouble.erase(s.def.ctrl);
      // A write that failed is not tried again: the next read shows the PLC's value in the tag.
    }
    return SIM_PLC_OK;
  }

  // One read of the data set, its fields into their tags.
  int read_set(Set& s)
  {
    int len = 0;
    int rc = sim_ds_read(&link, s.ctrl, &len);
    if (rc == SIM_PLC_STOP)
      return rc;
    if (rc != SIM_PLC_OK) {
      problem(s, link.err);
      return SIM_PLC_OK;
    }
    const uint8_t* b = link.buf.data();
    uint16_t w0 = sim_le16(b), count = sim_le16(b + 2), first = sim_le16(b + 4);
    int need = SIM_DS_HEAD + (s.desc.size ? count * s.desc.size : (count + 7) / 8);
    if ((w0 >> 12) != s.desc.size || count != s.desc.count || first != s.desc.first || len < need) {
      problem(s, "the answer does not hold the data set (" + std::to_string(count) + " elements from " +
                     std::to_string(first) + ", " + std::to_string(len) + " bytes)");
      return SIM_PLC_OK;
    }
    bool swap = (w0 & SIM_DS_W0_SWAP) != 0;
    std::string bad;
    kv_lock(t.id);
    collect();
    for (size_t j = 0; j < s.fields.size(); j++) {
      const Field& f = s.fields[j];
      // A change the operator made since the read was asked for goes to the PLC first; the tag
      // keeps it until the next read.
      bool waiting = false;
      for (const auto& p : pending)
        waiting = waiting || (wb[p.first] == f.tag);
      if (waiting)
        continue;
      KV_VALUE v{};
      std::string why;
      if (!tag_value(f, pt_decode(f.def, b + SIM_DS_HEAD, swap, s.desc.size), &v, &why)) {
        bad = why;
        continue;
      }
      if (kv_write(t.id, &f.tag, 1, &v) != 0)
        bad = f.def.tag + ": kernel error " + std::to_string(kv_get_errno(t.id));
    }
    kv_unlock(t.id);
    if (!bad.empty())
      problem(s, bad);
    else
      trouble.erase(s.def.ctrl);
    return SIM_PLC_OK;
  }

  // Waits until `until` for a change of a written-back tag; false when the task is to stop.
  bool wait(Clock::time_point until)
  {
    for (;;) {
      if (kv_test_term(t.id) == 1)
        return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !pending.empty())
        return true;
      uint32_t step = uint32_t(left < 50 ? left : 50);
      if (wb.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        continue;
      }
      int pos = 0;
      KV_VALUE v{};
      if (kv_change_wait_for(t.id, wb.data(), int(wb.size()), &pos, &v, step) == 0) {
        const Field& f = sets[size_t(wb_at[size_t(pos)].first)].fields[size_t(wb_at[size_t(pos)].second)];
        pending[size_t(pos)] = as_number(f.kind, v);
        return true;
      }
      int e = kv_get_errno(t.id);
      if (e == KV_E_TERM)
        return false;
      if (e == KV_E_SIGNAL)
        kv_get_signal(t.id);
    }
  }
};

int fail(Task& t, const std::string& why)
{
  std::fprintf(stderr, "PLCTAGS: %s\n", why.c_str());
  show(t, 0, why.substr(0, 119));
  kv_exit_task(t.id);
  return 1;
}

// The table's tags, each of the kind it must be; false with *err naming the line.
bool resolve_all(Decoder& d, std::string* err)
{
  const PT_TABLE& tb = d.table;
  uint16_t kind = 0;
  if (!resolve(tb, tb.mailbox_line, tb.mailbox, &d.link.mbx, &kind, err))
    return false;
  if (kind != KV_MAILBOX) {
    *err = at(tb, tb.mailbox_line) + tb.mailbox + " is not a mailbox";
    return false;
  }
  if (!resolve(tb, tb.driver_line, tb.driver, &d.link.pd, &kind, err))
    return false;
  if (kind != KV_MAILBOX) {
    *err = at(tb, tb.driver_line) + tb.driver + " is not a mailbox";
    return false;
  }
  std::map<uint32_t, int> seen;
  for (const PT_DATASET& def : tb.sets) {
    Set s;
    s.def = def;
    if (!resolve(tb, def.line, def.ctrl, &s.ctrl, &kind, err))
      return false;
    if (kind != KV_DIGITAL) {
      *err = at(tb, def.line) + def.ctrl + " is not a digital tag, as a data set's control tag is";
      return false;
    }
    for (const PT_FIELD& fd : def.fields) {
      Field f;
      f.def = fd;
      if (!resolve(tb, fd.line, fd.tag, &f.tag, &f.kind, err))
        return false;
      if (f.kind != KV_DIGITAL && f.kind != KV_ANALOG && f.kind != KV_FLOAT && f.kind != KV_LONG) {
        *err = at(tb, fd.line) + fd.tag + " is not a number tag (digital, analog, float or long)";
        return false;
      }
      if (seen.count(f.tag)) {
        *err = at(tb, fd.line) + fd.tag + " is the tag of line " + std::to_string(seen[f.tag]) + " already";
        return false;
      }
      seen[f.tag] = fd.line;
      s.fields.push_back(f);
    }
    d.sets.push_back(s);
  }
  for (size_t i = 0; i < d.sets.size(); i++)
    for (size_t j = 0; j < d.sets[i].fields.size(); j++)
      if (d.sets[i].fields[j].def.write) {
        d.wb.push_back(d.sets[i].fields[j].tag);
        d.wb_at.emplace_back(int(i), int(j));
      }
  return true;
}

}  // namespace

int plctags_main(int argc, char** argv)
{
  if (sim_wants_usage(argc, argv, kUsage))
    return 0;
  std::vector<std::string> argl(argv + 1, argv + argc);
  Decoder d;
  Task& t = d.t;
  int id = kv_register_task("PLCTAGS", "PLC tags");
  if (id < 0) {
    std::fprintf(stderr, "PLCTAGS: cannot register with the kernel (%d): is KVNAME an application?\n%s", id, kUsage);
    return 1;
  }
  t.id = int16_t(id);
  kv_stop_on_signals(t.id, "PLCTAGS");
  kv_get_status_tag(t.id, &t.status);
  kv_get_msg_tag(t.id, &t.msg);
  show(t, 3, "PLC tags starting");

  std::vector<std::string> args = sim_task_args(t.id, argl);
  char dir[128] = {};
  kv_get_app_dir(t.id, dir);
  std::string path = std::string(dir) + "/plctags.txt";
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "-c" && i + 1 < args.size())
      path = args[++i];
    else if (args[i].rfind("-c", 0) == 0 && args[i].size() > 2)
      path = args[i].substr(2);
    else {
      std::fputs(kUsage, stderr);
      return fail(t, "unexpected argument " + args[i]);
    }
  }
  std::string err;
  if (pt_load(path, &d.table, &err) != 0 || !resolve_all(d, &err))
    return fail(t, err);

  d.link.task = t.id;
  sim_ds_flush(&d.link);
  // The driver says what each data set is; the table's offsets must lie in it.
  for (Set& s : d.sets) {
    for (;;) {
      int rc = sim_ds_describe(&d.link, s.ctrl, &s.desc);
      if (rc == SIM_PLC_OK)
        break;
      if (rc != SIM_PLC_STOP) {
        show(t, 3, "PLC tags starting: no description of " + s.def.ctrl + " from the driver: " + d.link.err);
        // Asked again in a second (a driver that refuses at once is not flooded), unless a stop
        // comes meanwhile: a request that cannot be sent never looks at the stop itself.
        auto again = Clock::now() + std::chrono::seconds(1);
        while (kv_test_term(t.id) != 1 && Clock::now() < again)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (kv_test_term(t.id) != 1)
          continue;
      }
      show(t, 0, "PLC tags stopped");
      kv_exit_task(t.id);
      return 0;
    }
    for (const Field& f : s.fields) {
      std::string why;
      if (!pt_fits(f.def, s.desc.count, s.desc.size, &why))
        return fail(t, at(d.table, f.def.line) + f.def.tag + ": " + why + " (" + s.def.ctrl + ": " +
                           std::to_string(s.desc.count) + " elements from " + std::to_string(s.desc.first) + ")");
    }
  }
  // What the tags held before the start is not the operator's: the PLC's values come first.
  if (!d.wb.empty())
    d.collect();
  d.pending.clear();
  auto start = Clock::now();
  for (Set& s : d.sets)
    s.due = start;
  d.report();
  for (;;) {
    if (d.write_changes() == SIM_PLC_STOP)
      break;
    auto now = Clock::now();
    auto next = now + std::chrono::hours(1);
    bool stop = false;
    for (Set& s : d.sets) {
      if (s.def.period_ms == 0)
        continue;
      if (s.due <= now) {
        if (d.read_set(s) == SIM_PLC_STOP) {
          stop = true;
          break;
        }
        s.due += std::chrono::milliseconds(s.def.period_ms);
        if (s.due <= Clock::now())
          s.due = Clock::now() + std::chrono::milliseconds(s.def.period_ms);
      }
      if (s.due < next)
        next = s.due;
    }
    d.report();
    if (stop || !d.wait(next))
      break;
  }
  show(t, 0, "PLC tags stopped");
  kv_exit_task(t.id);
  return 0;
}
