// Reading the kernel's configuration table with the base library's CT reader.
#include "kvkern_config.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "kvcm.h"

// Turns the tables of ct/kernel.ct into a KVA_DEF and then checks that the names in it fit
// together. kct_read walks the index in file order and picks the handling by table id, not by
// table name. A step that fails puts its text in err and sets result to -1, which ends the walk;
// once the file is open, every path reaches the one kvcm_close after the loop. Only a complete
// read goes on to kct_check. Rows go into def as they are read, so after a failure it may hold
// part of the configuration.
static std::string field(const unsigned char* p, size_t n) {
  // A name that fills its field has no terminating zero, so the scan must also stop at n.
  size_t len = 0;
  while (len < n && p[len]) len++;
  return std::string(reinterpret_cast<const char*>(p), len);
}
// Built byte by byte, so neither the alignment of p nor the host's byte order matters: 0x34 0x12
// gives 0x1234.
static uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

int kct_read(const std::string& kvapp, KVA_DEF* def, std::string* err) {
  KVCM_FILE f{};
  int r = kvcm_open(&f, kvapp.c_str(), "ct/kernel.ct");
  if (r != KVCM_OK) {
    *err = kvapp + "/ct/kernel.ct: " + (r == KVCM_EOPEN ? "cannot be opened" : r == KVCM_EMAGIC ? "not a CT file" : r == KVCM_EVERSION ? "unknown CT version" : "cannot be read (" + std::to_string(r) + ")");
    return -1;
  }
  bool have_domains = false, have_users = false;
  int result = 0;
  // The index lies before every table's data: a count above the tables in the file shows as
  // entries that are missing or lie inside the data.
  const bool narrow = f.version == 0x200;
  // Three tables put the end at 6 + 3 * 22 = 72 or 8 + 3 * 28 = 92. The sum is made in 64 bits
  // because a count such as 0xFFFFFFFF would wrap in 32 and let the check below pass.
  const uint64_t index_end = (narrow ? 6u : 8u) + uint64_t(f.count) * (narrow ? 22u : 28u);
  for (uint32_t t = 0; t < f.count && result == 0; t++) {
    int rc = kvcm_get_hdr(&f, t);
    if (rc != KVCM_OK || f.tbl.offset < index_end) {
      *err = "kernel.ct names " + std::to_string(f.count) + " tables, but entry " + std::to_string(t + 1) +
             (rc != KVCM_OK ? " is missing" : " lies inside the table data") +
             ": the table count is above the tables in the file";
      result = -1;
      break;
    }
    const KVCM_ENTRY e = f.tbl;
    std::string tname = field(reinterpret_cast<const unsigned char*>(e.name), sizeof e.name);
    // The record buffer is sized only once the table's record size is known to be the expected
    // one: the size in the file is not to be trusted before that.
    std::vector<unsigned char> rec;
    auto need_rec = [&](uint32_t size) {
      // The count is limited as well; a table of more than 4096 records gets the same message,
      // with its count in the brackets.
      if (e.rec_size == size && e.rec_count <= 4096) {
        rec.resize(size);
        return true;
      }
      *err = "table " + tname + ": records of " + std::to_string(e.rec_size) + " bytes (" + std::to_string(e.rec_count) +
             "), expected " + std::to_string(size);
      result = -1;
      return false;
    };
    // Serves as the condition of the record loops, so the first record that fails ends them with
    // result already set.
    auto read = [&](uint32_t i) {
      if (kvcm_read_rec(&f, rec.data(), i) == KVCM_OK) return true;
      *err = "table " + tname + ": record " + std::to_string(i) + " cannot be read";
      result = -1;
      return false;
    };
    // DOMAINS and USERS: records of two 16-character names.
    auto read_names = [&](auto& out, bool& seen) {
      if (!need_rec(KCT_NAMEREC)) return;
      // Set before any row is read: an empty table counts as present, and the check after the loop
      // asks for the table, not for rows.
      seen = true;
      for (uint32_t i = 0; i < e.rec_count && read(i); i++)
        out.push_back({field(rec.data(), 16), field(rec.data() + 16, 16)});
    };
    switch (e.id) {
      case KCT_SETTINGS: {
        // kvcm_read_hdr is given no buffer size, so the upper bound must hold before the call; the
        // lower one covers the three u16 values read from h.
        if (e.hdr_size < 6 || e.hdr_size > 64) {
          *err = "table " + tname + ": the header block needs maxvalsegs, maxmbx and nmbx";
          result = -1;
          break;
        }
        unsigned char h[64];
        if (kvcm_read_hdr(&f, h) != KVCM_OK) {
          *err = "table " + tname + ": header cannot be read";
          result = -1;
          break;
        }
        // A zero leaves the limit that the caller put in def, while nmbx is taken even when it is
        // zero.
        if (u16(h)) def->maxvalsegs = u16(h);
        if (u16(h + 2)) def->maxmbx = u16(h + 2);
        def->nmbx = u16(h + 4);
        break;
      }
      case KCT_DOMAINS:
        read_names(def->domains, have_domains);
        break;
      case KCT_USERS:
        read_names(def->users, have_users);
        break;
      case KCT_TYPES:
        if (!need_rec(KCT_TYPEREC)) break;
        for (uint32_t i = 0; i < e.rec_count && read(i); i++) {
          const unsigned char* p = rec.data() + 16;
          def->types.push_back({field(rec.data(), 16), u16(p), u16(p + 2), u16(p + 4), u16(p + 6)});
        }
        break;
      default:
        break;  // tables of later versions are left alone
    }
  }
  kvcm_close(&f);
  // Looked at only after a clean walk, so that an earlier message in err is not replaced.
  if (result == 0 && (!have_domains || !have_users)) {
    *err = "kernel.ct needs a DOMAINS table (id 2) and a USERS table (id 3)";
    result = -1;
  }
  if (result == 0) result = kct_check(*def, err);
  return result;
}

namespace {
// Case is ignored: PLANT and plant are the same name.
bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
std::string row(const char* table, size_t i) { return std::string(table) + " row " + std::to_string(i + 1) + ": "; }
}  // namespace

// Stops at the first broken rule. Unknown parents are ruled out before the chains are walked,
// because the walk uses the result of find as an index without testing it for -1.
int kct_check(const KVA_DEF& def, std::string* err) {
  const auto& doms = def.domains;
  for (size_t i = 0; i < doms.size(); i++) {
    for (size_t j = 0; j < i; j++)
      if (same(doms[i].name, doms[j].name)) {
        *err = row("DOMAINS", i) + "domain " + doms[i].name + " is named twice (first in row " + std::to_string(j + 1) + ")";
        return -1;
      }
  }
  auto find = [&](const std::string& n) -> long {
    for (size_t j = 0; j < doms.size(); j++)
      if (same(doms[j].name, n)) return long(j);
    return -1;
  };
  for (size_t i = 0; i < doms.size(); i++)
    if (!doms[i].parent.empty() && find(doms[i].parent) < 0) {
      *err = row("DOMAINS", i) + "domain " + doms[i].name + " has an unknown parent " + doms[i].parent;
      return -1;
    }
  for (size_t i = 0; i < doms.size(); i++) {
    // Up the parent chain (every parent is known by now): it must reach a root within as many steps as there are domains.
    std::string chain = doms[i].name;
    long cur = long(i);
    for (size_t steps = 0; !doms[size_t(cur)].parent.empty(); steps++) {
      cur = find(doms[size_t(cur)].parent);
      chain += " -> " + doms[size_t(cur)].name;
      // Coming back to row i shows a cycle through i. The step count ends a walk that runs into a
      // cycle without i: with C -> A, A -> B and B -> A, the walk from C never meets C again.
      if (size_t(cur) == i || steps > doms.size()) {
        *err = row("DOMAINS", i) + "domain " + doms[i].name + " is its own ancestor (" + chain + ")";
        return -1;
      }
    }
  }
  for (size_t i = 0; i < def.users.size(); i++) {
    const KVA_USER& u = def.users[i];
    if (find(u.domain) < 0) {
      *err = row("USERS", i) + "user " + u.user + " names an unknown domain " + u.domain;
      return -1;
    }
    // Only the pair must be unique: OPER in PLANT and OPER in LINE can both stand.
    for (size_t j = 0; j < i; j++)
      if (same(u.user, def.users[j].user) && same(u.domain, def.users[j].domain)) {
        *err = row("USERS", i) + "user " + u.user + " of domain " + u.domain + " is named twice (first in row " +
               std::to_string(j + 1) + ")";
        return -1;
      }
  }
  for (size_t i = 0; i < def.types.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (same(def.types[i].name, def.types[j].name)) {
        *err = row("TYPES", i) + "data type " + def.types[i].name + " is named twice (first in row " +
               std::to_string(j + 1) + ")";
        return -1;
      }
  return 0;
}
