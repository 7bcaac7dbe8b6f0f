// CT file reader. File contents are untrusted: every offset is computed in 64 bits, every read is
// checked, and a record range is tested without unsigned wrap-around.
#include "kvcm.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvpath.h"

struct KVCM_STATE {
  FILE* fp;
  int16_t mode;        // 1: opened for reading
  uint32_t entry_pos;  // file position of the selected index entry; 0 while none is selected
  char path[PATH_MAX]; // the file as opened
  char buf[8192];      // stdio buffer for the sequential record reads
};

namespace {

constexpr long kNarrowHeader = 6, kWideHeader = 8;
constexpr long kNarrowEntry = 22, kWideEntry = 28;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool version_ok(uint16_t v) { return v >= KVCM_VERSION_MIN && v <= KVCM_VERSION_MAX; }
bool narrow(uint16_t v) { return v == KVCM_VERSION_MIN; }

bool seek(FILE* fp, uint64_t pos) {
  if (pos > uint64_t(LLONG_MAX)) return false;
  return fseeko(fp, off_t(pos), SEEK_SET) == 0;
}

// The path of the file: a relative name goes below the directory, a relative directory below the
// working directory. False when a part does not parse or the path does not fit.
bool build_path(const char* dir, const char* name, std::string& out) {
  PATH_OBJ* n = path_parse(nullptr, name);
  if (!n) {  // not a path we can take apart: used as it stands
    out = name;
    return true;
  }
  bool ok = true;
  PATH_OBJ* base = nullptr;
  if (!n->device[0] && n->dir[0] != '/') {
    if (dir) {
      base = path_parse_dir(nullptr, dir);
      if (base && !base->device[0] && base->dir[0] != '/') {
        PATH_OBJ* cwd = path_cwd(nullptr);
        ok = cwd && path_join(cwd, base) == KVB_OK;
        path_free(base);
        base = cwd;
      }
    } else {
      base = path_cwd(nullptr);
    }
    ok = ok && base && path_join(base, n) == KVB_OK;
  }
  char text[PATH_MAX];
  ok = ok && path_text(base ? base : n, text, sizeof text);
  if (ok) out = text;
  path_free(base);
  path_free(n);
  return ok;
}

// Reads and checks the file header into the handle.
int read_file_header(KVCM_FILE* f, FILE* fp) {
  uint8_t h[8];
  if (std::fread(h, 1, 4, fp) != 4 || fseeko(fp, -4, SEEK_CUR) != 0) return KVCM_EREAD;
  uint16_t magic = get16(h), version = get16(h + 2);
  if (magic != KVCM_MAGIC) return KVCM_EMAGIC;
  if (!version_ok(version)) return KVCM_EVERSION;
  size_t size = narrow(version) ? kNarrowHeader : kWideHeader;
  if (std::fread(h, 1, size, fp) != size) return KVCM_EREAD;
  f->magic = magic;
  f->version = version;
  f->count = narrow(version) ? get16(h + 4) : get32(h + 4);
  return KVCM_OK;
}

// Why the last open of this thread failed (kvcm_open_error), and the path it tried.
thread_local std::string t_open_error, t_open_path;

// Whether the file begins like a text (a table description that was never compiled): printable
// characters, blanks and line ends only.
bool looks_like_text(FILE* fp) {
  unsigned char b[512];
  if (fseeko(fp, 0, SEEK_SET) != 0) return false;
  size_t n = std::fread(b, 1, sizeof b, fp);
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (b[i] < 0x20 && b[i] != '\t' && b[i] != '\n' && b[i] != '\r') return false;
  return true;
}

// Notes why the file at `path` could not be used (its header read gave rc).
void note_bad_file(const std::string& path, int rc, FILE* fp) {
  if (rc == KVCM_EMAGIC && looks_like_text(fp))
    t_open_error = path + " holds a table in text form, not compiled (compile it with ctgen)";
  else if (rc == KVCM_EMAGIC)
    t_open_error = path + " is not a CT file (it does not begin with \"CT\")";
  else if (rc == KVCM_EVERSION)
    t_open_error = path + " is a CT file of a version this reader does not take (0x200 to 0x300 are read)";
  else
    t_open_error = path + " is not a CT file (it is empty or shorter than a CT header)";
}

int check_open(const KVCM_FILE* f) {
  if (!f) return KVCM_ENULL;
  if (!f->state) return KVCM_ENOTOPEN;
  return KVCM_OK;
}

int check_selected(const KVCM_FILE* f) {
  if (int rc = check_open(f)) return rc;
  if (f->state->entry_pos == 0 || f->tbl.offset == 0) return KVCM_ENOTBL;
  return KVCM_OK;
}

}  // namespace

int kvcm_open(KVCM_FILE* f, const char* dir, const char* name) {
  if (!f || !name) return KVCM_ENULL;
  f->state = nullptr;
  std::string path;
  t_open_path.clear();
  if (!build_path(dir, name, path) || path.size() >= PATH_MAX) {
    t_open_error = std::string("cannot open ") + (dir ? std::string(dir) + "/" : std::string()) + name +
                   ": the path cannot be formed";
    return KVCM_EOPEN;
  }
  path_match_case(path.data());
  t_open_path = path;
  auto* st = static_cast<KVCM_STATE*>(std::calloc(1, sizeof(KVCM_STATE)));
  if (!st) {
    t_open_error = "cannot open " + path + ": no memory";
    return KVCM_EOPEN;
  }
  st->fp = std::fopen(path.c_str(), "rb");
  if (!st->fp) {
    t_open_error = "cannot open " + path + ": " + std::strerror(errno);
    std::free(st);
    return KVCM_EOPEN;
  }
  setvbuf(st->fp, st->buf, _IOFBF, sizeof st->buf);
  int rc = read_file_header(f, st->fp);
  if (rc != KVCM_OK) {
    note_bad_file(path, rc, st->fp);
    std::fclose(st->fp);
    std::free(st);
    return rc;
  }
  st->mode = 1;
  t_open_error.clear();
  std::memcpy(st->path, path.c_str(), path.size() + 1);
  std::memset(&f->tbl, 0, sizeof f->tbl);
  f->state = st;
  return KVCM_OK;
}

const char* kvcm_open_error() { return t_open_error.c_str(); }

const char* kvcm_open_path() { return t_open_path.c_str(); }

uint64_t kvcm_file_size(const KVCM_FILE* f) {
  if (!f || !f->state || !f->state->fp) return 0;
  struct stat st;
  if (fstat(fileno(f->state->fp), &st) != 0 || st.st_size < 0) return 0;
  return uint64_t(st.st_size);
}

bool kvcm_index_fits(const KVCM_FILE* f) {
  if (!f || !f->state) return false;
  const bool nar = narrow(f->version);
  uint64_t end = uint64_t(nar ? kNarrowHeader : kWideHeader) + uint64_t(f->count) * uint64_t(nar ? kNarrowEntry : kWideEntry);
  return end <= kvcm_file_size(f);
}

bool kvcm_table_fits(const KVCM_FILE* f) {
  if (!f || !f->state) return false;
  uint64_t end = uint64_t(f->tbl.offset) + f->tbl.hdr_size + uint64_t(f->tbl.rec_size) * f->tbl.rec_count;
  return end <= kvcm_file_size(f);
}

int kvcm_get_hdr(KVCM_FILE* f, uint32_t i) {
  if (int rc = check_open(f)) return rc;
  if (i >= f->count) return KVCM_ENOTBL;
  KVCM_STATE* st = f->state;
  const bool nar = narrow(f->version);
  uint64_t pos = uint64_t(nar ? kNarrowHeader : kWideHeader) + uint64_t(i) * (nar ? kNarrowEntry : kWideEntry);
  st->entry_pos = pos > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(pos);
  if (!seek(st->fp, pos)) return KVCM_ESEEK;
  if (!version_ok(f->version)) return KVCM_EVERSION;
  uint8_t e[kWideEntry];
  size_t size = nar ? kNarrowEntry : kWideEntry;
  if (std::fread(e, 1, size, st->fp) != size) return KVCM_EREAD;
  KVCM_ENTRY t;
  t.id = get16(e);
  std::memcpy(t.name, e + 2, KVCM_NAME_SIZE);
  t.offset = get32(e + 12);
  if (nar) {
    t.hdr_size = get16(e + 16);
    t.rec_size = get16(e + 18);
    t.rec_count = get16(e + 20);
  } else {
    t.hdr_size = get32(e + 16);
    t.rec_size = get32(e + 20);
    t.rec_count = get32(e + 24);
  }
  f->tbl = t;
  return KVCM_OK;
}

int kvcm_read_hdr(KVCM_FILE* f, void* buf) {
  if (int rc = check_selected(f)) return rc;
  if (f->tbl.hdr_size == 0) return KVCM_OK;
  if (!buf) return KVCM_ENULL;
  if (!seek(f->state->fp, f->tbl.offset)) return KVCM_ESEEK;
  if (std::fread(buf, 1, f->tbl.hdr_size, f->state->fp) != f->tbl.hdr_size) return KVCM_EREAD;
  return KVCM_OK;
}

int kvcm_read_recs(KVCM_FILE* f, void* buf, uint32_t first, uint32_t n) {
  if (int rc = check_selected(f)) return rc;
  // The last record asked for must lie in the table; zero records at record 0 ask for record -1.
  int64_t last = int64_t(first) + int64_t(n) - 1;
  if (last < 0 || last >= int64_t(f->tbl.rec_count)) return KVCM_ERANGE;
  if (f->tbl.rec_size == 0 || n == 0) return KVCM_OK;
  if (!buf) return KVCM_ENULL;
  uint64_t pos = uint64_t(f->tbl.offset) + f->tbl.hdr_size + uint64_t(first) * f->tbl.rec_size;
  if (!seek(f->state->fp, pos)) return KVCM_ESEEK;
  if (std::fread(buf, f->tbl.rec_size, n, f->state->fp) != n) return KVCM_EREAD;
  return KVCM_OK;
}

int kvcm_read_rec(KVCM_FILE* f, void* buf, uint32_t i) { return kvcm_read_recs(f, buf, i, 1); }

int kvcm_close(KVCM_FILE* f) {
  if (int rc = check_open(f)) return rc;
  int rc = std::fclose(f->state->fp) == 0 ? KVCM_OK : KVCM_ECLOSE;
  std::free(f->state);
  f->state = nullptr;
  return rc;
}
