// spc_ct.cpp: the SPC CT access layer: finding and opening an SPC CT file, counting and selecting
// its tables, reading a header block, and reading a table's records into the in-memory kind of
// that table.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "kvpath.h"
#include "spcct.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

// Opens SPC CT files, selects tables by position or id, and reads header blocks and records into
// memory. spcct_open finds the directory, notes the path and size of the file under its handle and
// checks that each readable index entry fits in the file. Selecting loads an index entry into
// h->tbl, and the later size checks and reads all use that entry. spcct_read_table then lets the
// table id choose the record size and the allocator. The first damage found is kept as text until
// it is cleared.
struct FILE_ID {
  const char* name;
  int id;
  bool app_dir;  // in the Kvapp's own ct directory, else in the domain's
};
// The id is both the file's number and the id of the tables that spcct_open counts in it.
constexpr FILE_ID kFiles[] = {
    {"spcapp", 100, false},  {"spcplan", 200, true},  {"spcudaux", 300, true},
    {"spcudcc", 400, true},  {"spcudrr", 500, true},  {"spcgraph", 600, false},
    {"spcginfo", 650, false}, {"spcfact", 700, true}, {"spcdbmgr", 800, false},
};

// ---- the record kinds of spcct_read_table ----

template <class R>
int alloc_list(void* head, void** out) {
  using N = SPCCT_NODE<R>;
  // spcct_read_rec reads the file's record straight to the node's address, so the record must be
  // the first part of SPCCT_NODE and the links must follow it.
  N* n = static_cast<N*>(spc_zalloc(sizeof(N)));
  if (!n) return -1;
  if (list_attach(head, &n, offsetof(N, next), offsetof(N, prev), LIST_TAIL) != 0) {
    std::free(n);
    return -1;
  }
  *out = n;
  return 0;
}

// A single kind: a record already held is freed first, with its trace line.
template <class R, int ID>
int alloc_single(void* head, void** out);

// 650 needs no text, because alloc_single reuses such a record before it gets to the trace.
const char* single_trace(int id) {
  switch (id) {
    case 100: return "Destructing Unexpected Acc Samp";
    case 605: return "Destructing Unexpected Bar Chart Cntl";
    case 607: return "Destructing Unexpected Chart Calc Cntl";
    default: return nullptr;
  }
}

template <class R, int ID>
int alloc_single(void* head, void** out) {
  R** p = static_cast<R**>(head);
  if (*p && ID == 650) {
    // The chart info record is read again into the record already held.
    std::memset(*p, 0, sizeof(R));
    *out = *p;
    return 0;
  }
  // Without this free, a second read into the same holder would lose the first record.
  if (*p) {
    spc_trace(single_trace(ID), SPC_SEV_CODE);
    std::free(*p);
    *p = nullptr;
  }
  R* r = static_cast<R*>(spc_zalloc(sizeof(R)));
  if (!r) return -1;
  *p = r;
  *out = r;
  return 0;
}

// Ties a table id to the exact record size expected in the file and to the allocator that places
// the record under the caller's head. For a single kind head is the address of a plain pointer,
// otherwise that of a list head.
struct KIND {
  int id;
  uint32_t size;
  bool single;
  SPCCT_ALLOC alloc;
};
const KIND kKinds[] = {
    {100, sizeof(SPCCT_ACCSAMP), true, alloc_single<SPCCT_ACCSAMP, 100>},
    {102, sizeof(SPCCT_COLLCTL), false, alloc_list<SPCCT_COLLCTL>},
    {103, sizeof(SPCCT_AUXCTL), false, alloc_list<SPCCT_AUXCTL>},
    {104, sizeof(SPCCT_CALCCTL), false, alloc_list<SPCCT_CALCCTL>},
    {105, sizeof(SPCCT_MNTRCTL), false, alloc_list<SPCCT_MNTRCTL>},
    {200, sizeof(SPCCT_PLANITEM), false, alloc_list<SPCCT_PLANITEM>},
    {202, sizeof(SPCCT_PLANCALC), false, alloc_list<SPCCT_PLANCALC>},
    {203, sizeof(SPCCT_PLANRULE), false, alloc_list<SPCCT_PLANRULE>},
    {600, sizeof(SPCCT_CHARTCTL), false, alloc_list<SPCCT_CHARTCTL>},
    {602, sizeof(SPCCT_CURSCTL), false, alloc_list<SPCCT_CURSCTL>},
    {603, sizeof(SPCCT_DATACTL), false, alloc_list<SPCCT_DATACTL>},
    {604, sizeof(SPCCT_CAUXCTL), false, alloc_list<SPCCT_CAUXCTL>},
    {605, sizeof(SPCCT_BARCTL), true, alloc_single<SPCCT_BARCTL, 605>},
    {606, sizeof(SPCCT_CINFOCTL), false, alloc_list<SPCCT_CINFOCTL>},
    {607, sizeof(SPCCT_CCALCCTL), true, alloc_single<SPCCT_CCALCCTL, 607>},
    {608, sizeof(SPCCT_STYLE), false, alloc_list<SPCCT_STYLE>},
    {650, sizeof(SPCCT_GINFO), true, alloc_single<SPCCT_GINFO, 650>},
    {700, sizeof(SPCCT_FACTSIZE), false, alloc_list<SPCCT_FACTSIZE>},
};

const KIND* kind_of(int id) {
  for (const KIND& k : kKinds)
    if (k.id == id) return &k;
  return nullptr;
}

// The directory of a file: <Kvapp>/ct/ or <Kvapp>/<domain>/ct/, by the path layer.
bool file_dir(const TASK_REC* t, bool app_dir, char* out, size_t size) {
  PATH_OBJ* p = path_parse_dir(nullptr, spc_app_dir(t));
  // The domain directory is added just for files outside the Kvapp's own ct directory, and &&
  // stops at the first step that fails.
  bool ok = p && (app_dir || path_add_dir(p, t->domain) == KVB_OK) && path_add_dir(p, "ct") == KVB_OK &&
            path_text(p, out, size);
  path_free(p);
  return ok;
}

// The open files of the task: their full paths and sizes, for what is said of a damaged one.
struct OPEN_FILE {
  std::string path;
  uint64_t size;
};
// Keyed by the handle's address: spcct_open sets the entry and spcct_close removes it. A handle
// closed in another way would leave its entry behind.
std::map<const KVCM_FILE*, OPEN_FILE>& open_files() {
  static std::map<const KVCM_FILE*, OPEN_FILE> m;
  return m;
}
std::string& damage_text() {
  static std::string d;
  return d;
}

// The first damage is kept (later ones often follow from it) and traced.
void damaged(const KVCM_FILE* h, const std::string& what) {
  // A handle that spcct_open did not register has no known path, so a general name is used.
  auto it = open_files().find(h);
  std::string text = (it != open_files().end() ? it->second.path : std::string("an SPC table")) + ": " + what;
  spc_trace(text.c_str(), SPC_SEV_ERROR);
  if (damage_text().empty()) damage_text() = text;
}

std::string entry_text(const KVCM_FILE* h) {
  char name[KVCM_NAME_SIZE + 1];
  // spc_ct_text copies at most width - 1 characters, so a width of KVCM_NAME_SIZE + 1 keeps a name
  // that fills its whole field.
  spc_ct_text(name, sizeof name, h->tbl.name, sizeof name);
  return "table " + std::to_string(h->tbl.id) + " (" + name + ")";
}

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

const char* spcct_damage() { return damage_text().c_str(); }

// Reports the kept damage as fatal and returns -1, or returns 0 when there is none. The text is
// not cleared, so a second call reports it again.
int spcct_end_on_damage(TASK_REC* t) {
  if (damage_text().empty()) return 0;
  spc_report(t, nullptr, spc_msg_fmt(1009, {damage_text()}), SPC_SEV_FATAL);
  return -1;
}
void spcct_clear_damage() { damage_text().clear(); }

// Copies a field that need not be terminated and always terminates the result when size is above
// 0. The last byte of the field is never copied: a full field of width 17 gives 16 characters, and
// a dst of 8 bytes cuts that to 7.
char* spc_ct_text(char* dst, size_t size, const char* field, size_t width) {
  if (!dst || size == 0) return dst;
  size_t n = field ? strnlen(field, width) : 0;
  if (n > size - 1) n = size - 1;
  if (width > 0 && n > width - 1) n = width - 1;
  if (n) std::memcpy(dst, field, n);
  dst[n] = 0;
  return dst;
}

// The offsets must be those of the node type in the list. The loop ends because list_detach moves
// the head on, so the node is freed after it has been unlinked.
void spcct_free_nodes(void* head, size_t next_off, size_t prev_off) {
  if (!head) return;
  void** h = static_cast<void**>(head);
  while (*h) {
    void* r = *h;
    list_detach(head, r, next_off, prev_off);
    std::free(r);
  }
}

// The comparison is exact, so a name in capitals gives -1 even though spcct_open lowers the case
// when it builds the file name.
int spc_ct_file_id(const char* file) {
  if (!file) return -1;
  for (const FILE_ID& f : kFiles)
    if (std::strcmp(f.name, file) == 0) return f.id;
  return -1;
}

int spcct_open(KVCM_FILE* h, const char* file, TASK_REC* t) {
  if (!h || !file || !t) return -1;
  int id = spc_ct_file_id(file);
  bool app_dir = false;
  for (const FILE_ID& f : kFiles)
    if (f.id == id) app_dir = f.app_dir;
  char dir[PATH_DIR_SIZE + PATH_NODE_SIZE];
  if (!file_dir(t, app_dir, dir, sizeof dir)) return -2;
  std::string name;
  for (const char* c = file; *c; c++) name += char(std::tolower(static_cast<unsigned char>(*c)));
  name += ".ct";
  if (kvcm_open(h, dir, name.c_str()) != KVCM_OK) return -2;
  std::error_code ec;
  const std::string path = kvcm_open_path();
  const uint64_t size = std::filesystem::file_size(path, ec);
  // Must come before kvcm_get_nhdrs, which looks up the size here to check the tables. UINT64_MAX
  // marks a size that could not be read and turns that check off.
  open_files()[h] = OPEN_FILE{path, ec ? UINT64_MAX : size};
  const uint64_t head = h->version == KVCM_VERSION_MIN ? 6 : 8;
  // With a head of 8 bytes, a file of 108 bytes and a count of 0 leaves 100 bytes that no index
  // entry describes.
  if (h->count == 0 && !ec && size > head)
    damaged(h, "its table count is 0, yet " + num(size - head) + " bytes of tables follow: no table can be read");
  // An unknown name is no failure: the file stays open and 0 is returned, so the handle must still
  // be closed.
  if (id == -1) {
    spc_trace(spc_text_fmt("%s is an invalid CT Filename", {file}), SPC_SEV_CODE);
    return 0;
  }
  return kvcm_get_nhdrs(h, id);
}

std::string spcct_open_why(int32_t n, const char* file) {
  std::string text = spc_msg_text(n);
  std::string tried = kvcm_open_path(), name = std::string("/") + (file ? file : "") + ".ct";
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The error text is added just when the last path tried ends in this file's name. The leading
  // slash makes the whole name count: "/spcplan.ct" does not match a path ending in "xspcplan.ct".
  if (kvcm_open_error()[0] && tried.size() >= name.size() && tried.compare(tried.size() - name.size(), name.size(), name) == 0)
    text += std::string(": ") + kvcm_open_error();
  return text;
}

int spcct_close(KVCM_FILE* h) {
  if (!h) return -1;
  char name[KVCM_NAME_SIZE + 1];
  // The name is taken before kvcm_close, so the failure trace does not depend on the handle
  // afterwards.
  spc_ct_text(name, sizeof name, h->tbl.name, sizeof name);
  open_files().erase(h);
  if (kvcm_close(h) != KVCM_OK) {
    spc_trace(spc_msg_fmt(5404, {name}), SPC_SEV_CODE);
    return -3;
  }
  return 0;
}

// Walks the whole index, so h->tbl no longer holds the caller's selection afterwards and a table
// must be selected again before a read.
int kvcm_get_nhdrs(KVCM_FILE* h, int id) {
  if (!h) return -1;
  int count = 0;
  bool failed = false;
  for (uint32_t i = 0; i < h->count; i++) {
    int rc = kvcm_get_hdr(h, i);
    if (rc != KVCM_OK) {
      damaged(h, "entry " + num(i) + " of its index of " + num(h->count) + " tables " +
                     (rc == KVCM_EREAD || rc == KVCM_ESEEK ? "cannot be read: the file is cut short" : "is damaged"));
      count = 0;
      failed = true;
      // An index entry that cannot be read lies past the end of the file, and so do all after it.
      if (rc == KVCM_EREAD || rc == KVCM_ESEEK) break;
      continue;
    }
    // A table must lie inside the file: its header block and all its records.
    auto it = open_files().find(h);
    // Widened to 64 bits so that large sizes cannot wrap round and seem to fit. An offset of 100,
    // a header of 20 and 3 records of 40 bytes end at 240, which is damage in a file of 200 bytes.
    // Such a table is still counted.
    const uint64_t end = uint64_t(h->tbl.offset) + h->tbl.hdr_size + uint64_t(h->tbl.rec_size) * h->tbl.rec_count;
    if (it != open_files().end() && it->second.size != UINT64_MAX && end > it->second.size)
      damaged(h, entry_text(h) + " does not fit in the file (cut short, or its index damaged): " +
                     num(h->tbl.rec_count) + " records of " + num(h->tbl.rec_size) + " bytes after a header of " +
                     num(h->tbl.hdr_size) + " bytes at byte " + num(h->tbl.offset) + " need " + num(end) +
                     " bytes, the file has " + num(it->second.size));
    if (h->tbl.id == id && count < INT_MAX) count++;
  }
  if (failed) spc_trace("kvcm_get_nhdrs--Failed", SPC_SEV_CODE);
  return count;
}

int kvcm_get_nrecs(KVCM_FILE* h) {
  if (!h) return -1;
  uint32_t n = h->tbl.rec_count;
  if (n < 1) {
    spc_report(nullptr, nullptr, spc_msg_fmt(15413, {int64_t(n)}), SPC_SEV_CODE);
    return 0;
  }
  return n > uint32_t(INT_MAX) ? INT_MAX : int(n);
}

// pos is a place in the whole index, whatever the table ids, unlike n in spcct_find_nth. A failure
// is reported only at a high enough trace level.
int spcct_select(KVCM_FILE* h, int pos) {
  if (!h) return -1;
  if (pos < 0 || kvcm_get_hdr(h, uint32_t(pos)) != KVCM_OK) {
    if (spc_trace_level >= SPC_TRACE_RTDB) spc_report(nullptr, nullptr, spc_msg_fmt(15414, {pos}), SPC_SEV_CODE);
    return -1;
  }
  return 0;
}

int spcct_read_hdr(KVCM_FILE* h, void* buf, int size) {
  if (!h) return -1;
  // The sizes must be equal, not merely large enough, because kvcm_read_hdr is given no buffer
  // size.
  if (size < 0 || h->tbl.hdr_size != uint32_t(size)) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5004, {"Header", int64_t(h->tbl.hdr_size), size}), SPC_SEV_ERROR);
    damaged(h, entry_text(h) + " has a header block of " + num(h->tbl.hdr_size) + " bytes, the task reads " +
                   std::to_string(size));
    return -5;
  }
  // -5 stands for a wrong size and 5 for a failed read. A null buffer also gives 5 but is not
  // recorded as damage.
  if (!buf || kvcm_read_hdr(h, buf) != KVCM_OK) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5005, {"Header"}), SPC_SEV_CODE);
    if (buf) damaged(h, entry_text(h) + ": its header block cannot be read");
    return 5;
  }
  return 0;
}

int spcct_check_recsize(KVCM_FILE* h, int size) {
  if (!h) return -1;
  if (size < 0 || h->tbl.rec_size != uint32_t(size)) {
    spc_report(nullptr, nullptr, spc_text_fmt("CT Record Size (%d) != Buf Size (%d) ", {int64_t(h->tbl.rec_size), size}),
               SPC_SEV_ERROR);
    damaged(h, entry_text(h) + " has records of " + num(h->tbl.rec_size) + " bytes, the task reads records of " +
                   std::to_string(size));
    return -7;
  }
  return 0;
}

int spcct_read_rec(KVCM_FILE* h, SPCCT_ALLOC alloc, int n, void* head) {
  if (!h) return -1;
  void* rec = nullptr;
  // The record is allocated and attached before it is read. After a -9 it therefore stays under
  // head without valid contents, and the owner must still free it.
  if (!alloc || !head || alloc(head, &rec) != 0 || !rec) return -8;
  if (n < 0 || kvcm_read_rec(h, rec, uint32_t(n)) != KVCM_OK) {
    damaged(h, entry_text(h) + ": record " + std::to_string(n) + " cannot be read");
    return -9;
  }
  return 0;
}

int spcct_read_table(KVCM_FILE* h, int id, void* head) {
  if (!h) return -1;
  int n = h->tbl.rec_count > uint32_t(INT_MAX) ? INT_MAX : int(h->tbl.rec_count);
  // An empty table is a success, even for an id without a record kind, and leaves head as it was.
  if (n < 1) return 0;
  const KIND* k = kind_of(id);
  if (!k) return -10;
  if (k->single) {
    // For a single kind record 0 alone is read, even if the table holds more.
    if (int r = spcct_check_recsize(h, int(k->size))) return r;
    return spcct_read_rec(h, k->alloc, 0, head);
  }
  for (int i = 0; i < n; i++) {
    if (int r = spcct_check_recsize(h, int(k->size))) return r;
    // The first failure ends the read, and the records already attached stay in the list.
    if (int r = spcct_read_rec(h, k->alloc, i, head)) return r;
  }
  return 0;
}

// n counts from 0 among the tables of this id. With ids 600, 602, 600 and n = 1 it stops at index
// entry 2 and leaves it selected. Unreadable entries end the search, other bad ones are skipped.
int spcct_find_nth(KVCM_FILE* h, int id, int n) {
  if (!h || n < 0) return -1;
  int seen = 0;
  for (uint32_t i = 0; i < h->count && i <= uint32_t(INT_MAX); i++) {
    int rc = kvcm_get_hdr(h, i);
    if (rc == KVCM_EREAD || rc == KVCM_ESEEK) break;
    if (rc != KVCM_OK || h->tbl.id != id) continue;
    if (seen++ == n) return 0;
  }
  return -1;
}

const char* spcct_entry_name(const KVCM_FILE* h) { return h ? h->tbl.name : nullptr; }
