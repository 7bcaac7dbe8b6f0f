// cfg_core.cpp: the handle table, the result-code texts, the last-error record and the
// message-box handler of Cnfstore.
#include <cstdio>
#include <cstring>
#include <deque>

#include "cfg_core.h"

namespace kvcfg {

const char* const kAttrName[kTagAttrs] = {"NAME", "DOMAIN", "DIMENSION", "TYPE", "DESCRIPTION"};

// Recursive because entry points call one another while holding the lock, as kvCfgFld_get_value
// does with kvCfgSel_get_value.
std::recursive_mutex& lib_lock() {
  static std::recursive_mutex m;
  return m;
}

namespace {

// A handle is the slot number + 1 in the low 20 bits and the slot's generation (1 to 4095) in
// the high 12. Freed slots are reused last-freed-last, so a stale handle meets a new generation
// only after thousands of reuses of its own slot.
constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxSlots = kIndexMask;  // slot + 1 must fit

// The generation outlives handle_free, so the next user of the slot gets a different one; 0 stands
// only in a slot not yet used. The table does not own obj.
struct Slot {
  Kind kind = K_NONE;
  uint32_t gen = 0;
  void* obj = nullptr;
};

std::vector<Slot>& slots() {
  static std::vector<Slot> s;
  return s;
}
std::deque<uint32_t>& free_slots() {
  static std::deque<uint32_t> f;
  return f;
}

KVCFG_MSGBOX g_handler = nullptr;
KVCFG_LASTERR g_last = {0, ""};

}  // namespace

KVCFG_HANDLE handle_new(Kind k, void* obj) {
  auto& s = slots();
  uint32_t i;
  if (!free_slots().empty()) {
    i = free_slots().front();
    free_slots().pop_front();
  } else {
    if (s.size() >= kMaxSlots) return 0;
    i = uint32_t(s.size());
    s.push_back(Slot());
  }
  // Taken only after the push_back above, which may move the whole vector and would leave an
  // earlier reference dangling.
  Slot& sl = s[i];
  // Runs 1 to 4095 and then back to 1, never 0. Slot 0 first gives 0x00100001 and on its next use
  // 0x00200001. As the low part is at least 1, no handle is 0, which leaves 0 free to mean
  // failure.
  sl.gen = sl.gen % 4095 + 1;
  sl.kind = k;
  sl.obj = obj;
  return (sl.gen << kIndexBits) | (i + 1);
}

void handle_free(KVCFG_HANDLE h) {
  uint32_t i = (h & kIndexMask);
  if (i == 0 || i > slots().size()) return;
  Slot& sl = slots()[i - 1];
  // A second free of the same handle must do nothing: the slot would otherwise be queued twice and
  // later handed to two objects at once. Deleting the object is left to the caller.
  if (sl.kind == K_NONE || sl.gen != (h >> kIndexBits)) return;
  sl.kind = K_NONE;
  sl.obj = nullptr;
  free_slots().push_back(i - 1);
}

void* handle_get(KVCFG_HANDLE h, Kind k) {
  uint32_t i = (h & kIndexMask);
  if (i == 0 || i > slots().size()) return nullptr;
  const Slot& sl = slots()[i - 1];
  // The kind must match as well, since get<T> relies on it to know what type the pointer has.
  if (sl.kind != k || sl.gen != (h >> kIndexBits)) return nullptr;
  return sl.obj;
}

int note(int code, const std::string& detail) {
  g_last.code = code;
  std::string t = kvCfg_error_text(code);
  if (!detail.empty()) t += ": " + detail;
  // snprintf cuts a long detail to the size of the record and still ends it with a zero. The code
  // is returned so that callers can record and return in one statement.
  std::snprintf(g_last.text, sizeof g_last.text, "%s", t.c_str());
  return code;
}

int report(int code, const std::string& detail) {
  note(code, detail);
  // This is the difference from note: the failure is also shown, through the handler if one is
  // set, else on stderr. The handler gets the text as note cut it.
  if (g_handler) {
    g_handler("Cnfstore", g_last.text, 0x10);
  } else {
    std::fprintf(stderr, "Cnfstore: %s\n", g_last.text);
  }
  return code;
}

int copy_out(const std::string& v, char* buf, int size) {
  if (!buf || size <= 0) return note(KVCFG_E_ARG, "no buffer");
  size_t n = v.size();
  int r = 0;
  // One byte is kept for the closing zero. "abcdef" into a buffer of 4 gives "abc" and
  // KVCFG_E_TRUNCATED, while "abc" fits exactly.
  if (n >= size_t(size)) {
    n = size_t(size) - 1;
    r = note(KVCFG_E_TRUNCATED, std::to_string(v.size()) + " characters into a buffer of " +
                                    std::to_string(size));
  }
  std::memcpy(buf, v.data(), n);
  buf[n] = '\0';
  return r;
}

ValErr* valerr_of(KVCFG_VALERR h, int& bad) {
  bad = 0;
  // Handle 0 means the caller wants no details, which is no error. Null alone is therefore
  // ambiguous, and callers must test bad.
  if (h == 0) return nullptr;
  ValErr* v = get<ValErr>(h, K_VALERR);
  if (!v) {
    bad = note(KVCFG_E_HANDLE, "value-error record");
    return nullptr;
  }
  // Reset before each write, because the writes fill in the code only where it is still 0.
  v->code = 0;
  v->field.clear();
  return v;
}

bool same_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string lower(const std::string& s) {
  std::string r = s;
  // Bytes outside A to Z stay as they are, whatever the locale, and the length never changes, so
  // same_nocase can compare sizes first.
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return r;
}

}  // namespace kvcfg

using namespace kvcfg;

extern "C" const char* kvCfg_error_text(int code) {
  switch (code) {
    case KVCFG_OK: return "success";
    case KVCFG_E_HANDLE: return "invalid, closed or stale handle";
    case KVCFG_E_ARG: return "argument missing or out of range";
    case KVCFG_E_NOTFOUND: return "not found";
    case KVCFG_E_NOROW: return "no current row";
    case KVCFG_E_STATE: return "call out of order";
    case KVCFG_E_TOOLONG: return "value longer than its field allows";
    case KVCFG_E_INUSE: return "row still named by related rows";
    case KVCFG_E_DUPLICATE: return "a tag of that name exists already";
    case KVCFG_E_STORAGE: return "storage failure";
    case KVCFG_E_OPEN: return "configuration databases already open";
    case KVCFG_E_NOTOPEN: return "configuration databases not open";
    case KVCFG_E_DAMAGED: return "configuration database damaged or of another kind";
    case KVCFG_E_BUSY: return "configuration database busy";
    case KVCFG_E_NOMEM: return "out of memory or handles";
    case KVCFG_E_TRUNCATED: return "buffer too small, value cut to fit";
    case KVCFG_E_NOCRIT: return "related configuration database not linked to a header row";
    case KVCFG_E_TXN: return "no transaction, or one already begun";
    case KVCFG_E_NOTAGS: return "the object database holds no tag";
    case KVCFG_E_SEQ: return "no sequence number left after the last row";
    case KVCFG_E_NOKVAPP: return "Kvapp directory does not exist";
    case KVCFG_E_SYNTAX: return "configuration text not understood";
    default: return "unknown result code";
  }
}

extern "C" void kvCfg_last_error(KVCFG_LASTERR* out) {
  KVCFG_LOCK;
  if (out) *out = g_last;
}

extern "C" void kvCfg_set_msgbox_handler(KVCFG_MSGBOX handler) {
  KVCFG_LOCK;
  // A null handler sends later reports to stderr again.
  g_handler = handler;
}
