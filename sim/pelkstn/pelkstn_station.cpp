// How a simulated station answers a request: reads from its memory at the template's object
// offsets, writes into it, the diagnostic session (logon, logoff, acknowledgement) and the
// diagnostic messages waiting to be read.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "pelkdiag.h"
#include "pelkstn.h"

namespace pelkstn {

namespace {

using pelkb::Object;

// Low byte first: the bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
void put16(uint8_t* b, uint16_t v) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); }

// Builds the fixed part of a diagnostic reply followed by one zero byte for each text.
std::vector<uint8_t> session_reply(uint16_t objtyp, uint8_t mmi, uint8_t status) {
  diag_reply_msg m{};
  m.Resp = DIAG_RESP_LOGON;
  m.ObjTyp = objtyp;
  m.MMI = mmi;
  m.Status = status;
  std::vector<uint8_t> r(reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + DIAG_FIXED_SIZE);
  for (int i = 0; i < DIAG_TEXT_COUNT; i++) r.push_back(0);
  return r;
}

// Same layout as a session reply with the response code replaced; this is what a read gets when
// there is no message to hand out.
std::vector<uint8_t> diag_nothing(uint8_t mmi, uint8_t status) {
  std::vector<uint8_t> r = session_reply(0, mmi, status);
  r[0] = DIAG_RESP_MSG;
  return r;
}

// Which of the station's templates the frame was made from: same length and code, every byte
// equal except where a write carries its values.
const Tpl* match(const Station& s, const uint8_t* f, size_t len) {
  for (const Tpl* t : s.tpls) {
    if (t->frame.size() != len || t->frame[0] != f[0]) continue;
    // Marks the bytes that hold written values. They differ from request to request and are left
    // out of the comparison; for reads nothing is marked and the whole frame must be equal. The
    // first matching template wins.
    std::vector<bool> value(len, false);
    if (f[0] == pelkb::REQ_WRITE || f[0] == pelkb::REQ_WRITE_N)
      for (const Object& o : t->objects)
        for (int k = 0; k < pelkb::obj_size(o.type); k++) value[size_t(o.offset + k)] = true;
    bool same = true;
    for (size_t i = 0; i < len && same; i++) same = value[i] || t->frame[i] == f[i];
    if (same) return t;
  }
  return nullptr;
}

// Memory address of object i: the frame's address of the first object, then as the frame lays
// the objects out.
size_t mem_at(const uint8_t* f, size_t len, const Tpl& t, size_t i, int k) {
  // With address 100 and objects at frame offsets 20 and 22, the second object lies at 102. A
  // frame too short to hold an address counts from 0, and addresses wrap at 64 KB.
  int base = len >= size_t(pelkb::F_MEMADR) + 2 ? get16(f + pelkb::F_MEMADR) : 0;
  return size_t(base + (t.objects[i].offset - t.objects[0].offset) + k) & 0xFFFF;
}

// Tells three requests apart by their bytes, in this order: logoff, acknowledgement, and otherwise
// logon.
std::vector<uint8_t> session(Station& s, const uint8_t* f, size_t len) {
  if (len > size_t(pelkb::F_SESSION2) && f[pelkb::F_SESSION1] == 0 && f[pelkb::F_SESSION2] == 1) {
    uint8_t old = s.mmi;
    s.mmi = 0;
    return session_reply(1, old, 0);
  }
  // The number is recorded even without a session, but the reply then carries status 8 instead of
  // 0. The message itself already left the queue when it was read.
  if (len >= size_t(pelkb::F_ACKNO) + 2 && get16(f + pelkb::F_ACKNO) != 0) {
    uint16_t no = get16(f + pelkb::F_ACKNO);
    s.acked.push_back(no);
    if (!s.mmi) return session_reply(2, 0, 8);
    return session_reply(2, s.mmi, 0);
  }
  // A new logon replaces an open session, so reads with the old number fail. Numbers run from 1 to
  // 255 and skip 0, which stands for no session.
  s.mmi = s.next_mmi++;
  if (s.next_mmi == 0) s.next_mmi = 1;
  s.zone = len >= size_t(pelkb::F_ZONE) + 2 ? get16(f + pelkb::F_ZONE) : 0xFFFF;
  return session_reply(0, s.mmi, 0);
}

std::vector<uint8_t> diag_read(Station& s, const uint8_t* f, size_t len) {
  // A read outside the station's session: no connection, log on again.
  if (!s.mmi || len <= size_t(pelkb::F_MMI) || f[pelkb::F_MMI] != s.mmi) return diag_nothing(0, 8);
  // Status 0 with the session's number: the session is fine, only no message is waiting.
  if (s.diag.empty()) return diag_nothing(s.mmi, 0);
  std::vector<uint8_t> m = s.diag.front();
  s.diag.pop_front();
  // The session number is filled in at reading time because the message may have been queued
  // before the logon. Messages with another response code go out unchanged.
  if (m.size() >= 5 && m[0] == DIAG_RESP_MSG) put16(&m[3], s.mmi);
  return m;
}

}  // namespace

// The diagnostic mark is tested before any template, so those requests depend only on their fixed
// layout. The rest needs a matching template with at least one object, since mem_at measures from
// the first.
std::vector<uint8_t> answer(Station& s, const uint8_t* f, size_t len) {
  if (len == 0) return {pelkb::RESP_NODATA};
  if (len > size_t(pelkb::F_DIAG) && f[pelkb::F_DIAG] == pelkb::DIAG_MARK)
    return f[0] == pelkb::REQ_SESSION ? session(s, f, len) : diag_read(s, f, len);
  const Tpl* t = match(s, f, len);
  if (!t || t->objects.empty()) return {pelkb::RESP_REFUSE, 3};  // no such object here
  if (f[0] == pelkb::REQ_WRITE || f[0] == pelkb::REQ_WRITE_N) {
    size_t n = 1;
    // The count in the frame can lower the number of objects written but never exceed the
    // template's: with 3 objects and a count of 2, the third stays as it was.
    if (f[0] == pelkb::REQ_WRITE_N)
      n = len >= size_t(pelkb::F_NOBJ) + 2 ? std::min<size_t>(t->objects.size(), get16(f + pelkb::F_NOBJ)) : t->objects.size();
    for (size_t i = 0; i < n; i++) {
      const Object& o = t->objects[i];
      if (o.type == pelkb::OBJ_BIT) {
        uint8_t& m = s.mem[mem_at(f, len, *t, i, 0)];
        // Changes only the masked bits: memory F0, mask 01 and frame byte 01 give F1.
        m = uint8_t((m & ~o.mask) | (f[o.offset] & o.mask));
        continue;
      }
      for (int k = 0; k < pelkb::obj_size(o.type); k++) s.mem[mem_at(f, len, *t, i, k)] = f[size_t(o.offset + k)];
    }
    return {pelkb::RESP_ACK};
  }
  // The answer is the request itself with a new first byte and the values filled in at the object
  // offsets, so its length equals the request's.
  std::vector<uint8_t> r(f, f + len);
  r[0] = pelkb::RESP_READ;
  for (size_t i = 0; i < t->objects.size(); i++)
    for (int k = 0; k < pelkb::obj_size(t->objects[i].type); k++)
      r[size_t(t->objects[i].offset + k)] = s.mem[mem_at(f, len, *t, i, k)];
  return r;
}

void load_dcts(const std::string& dir, std::vector<Tpl>* out, std::string* log) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dct") == 0) names.push_back(n);
  }
  closedir(d);
  // readdir gives no fixed order, and match() takes the first fit; sorting makes the choice the
  // same on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::ifstream in(dir + "/" + n, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pelkb::DctRead r;
    std::string why;
    if (!pelkb::dct_parse(file, &r, &why)) {
      *log += n + ": " + why + "\n";
      continue;
    }
    for (size_t i = 0; i < r.rows.size(); i++) {
      const auto& row = r.rows[i];
      const uint8_t* t = r.tpls.data() + row.tpl_off;
      size_t room = r.tpls.size() - row.tpl_off;
      std::string where = n + ":" + std::to_string(i + 1);
      // The length byte holds the frame length plus 6: 22 means 16 frame bytes, which need 32
      // bytes of room. The room test comes first so that the length byte can be read.
      if (room < size_t(pelkb::T_FRAME) || t[pelkb::T_LEN] < 6 || size_t(pelkb::T_FRAME) + t[pelkb::T_LEN] - 6 > room) {
        *log += where + ": template beyond its area\n";
        continue;
      }
      Tpl x;
      pelkb::Addr a = pelkb::Addr::from_template(t + pelkb::T_ADR);
      uint8_t adr[QP_ADR_SIZE] = {a.net, a.station, a.gate, a.module, a.channel, a.x};
      std::memcpy(x.adr, adr, QP_ADR_SIZE);
      x.frame.assign(t + pelkb::T_FRAME, t + pelkb::T_FRAME + (t[pelkb::T_LEN] - 6));
      x.source = where;
      bool ok = true;
      for (size_t k = 0; k < row.ntags && ok; k++) {
        size_t at = size_t(pelkb::T_DESC) + 3 * k;
        if (at + 3 > room) {
          ok = false;
          break;
        }
        // A descriptor is stored as offset, type, mask, but Object starts with type and mask,
        // hence the index order.
        Object o{t[at + 1], t[at + 2], t[at]};
        // match() and answer() index the frame by these offsets without checking again, so an
        // object reaching past its end must be rejected here.
        ok = (o.type == pelkb::OBJ_BIT || o.type == pelkb::OBJ_BYTE || o.type == pelkb::OBJ_WORD || o.type == pelkb::OBJ_DWORD) &&
             size_t(o.offset + pelkb::obj_size(o.type)) <= x.frame.size();
        x.objects.push_back(o);
      }
      // Diagnostic and session rows are answered by their fixed layout, whatever their descriptors.
      bool diag = x.frame.size() > size_t(pelkb::F_DIAG) && x.frame[pelkb::F_DIAG] == pelkb::DIAG_MARK;
      if (!ok && !diag) {
        *log += where + ": object descriptors outside the frame\n";
        continue;
      }
      // Drops whatever descriptors were collected, including any that failed the check.
      if (diag) x.objects.clear();
      out->push_back(std::move(x));
    }
  }
}

}  // namespace pelkstn
