// Loading alertpane.ct: one VIEW table per view (its header block the view's tags and defaults,
// its records the runs of display lines) and, after each VIEW, an optional LOGBOOK table with the
// view's logbook trigger and its entry and display lines. Everything read from the file is
// checked before it is used: block sizes, texts, element indexes and dimensions.
#include <cstring>
#include <new>

#include "alertpane.h"
#include "kvcm.h"

namespace {

constexpr uint16_t kView = 0, kLogbook = 1;
constexpr uint32_t kViewHeader = 156, kViewLines = 82, kLogbookHeader = 4, kLogbookRec = 140;

uint32_t u32_at(const uint8_t* b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
uint16_t u16_at(const uint8_t* b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b + at, 2);
  return v;
}

// A tag the kernel does not know counts as no tag.
uint32_t checked_tag(uint32_t t) {
  uint16_t kind = 0;
  return av_is_tag(t) && kv_get_tag_info(&t, 1, &kind, nullptr) == 0 ? t : AV_NOTAG;
}

std::string text_of(const uint8_t* b, size_t size) {
  return std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), size));
}

// A decimal number of at most 65535; advances *p.
bool parse_u16(const char*& p, const char* end, uint32_t* out) {
  uint32_t v = 0;
  while (p < end && *p == ' ') p++;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + uint32_t(*p - '0');
    if (v > 0xFFFF) return false;
    p++;
  }
  if (p == digits) return false;
  while (p < end && *p == ' ') p++;
  *out = v;
  return true;
}

// Numbers separated by ",", up to the end.
bool parse_list(const char* p, const char* end, std::vector<uint32_t>* out) {
  for (;;) {
    uint32_t v = 0;
    if (!parse_u16(p, end, &v)) return false;
    out->push_back(v);
    if (p == end) return true;
    if (*p != ',') return false;
    p++;
  }
}

}  // namespace

int av_line_run(const char* name, size_t name_size, const char* dims, size_t dims_size, uint16_t count,
                uint16_t* lines) {
  size_t nlen = strnlen(name, name_size);
  const char* open = static_cast<const char*>(std::memchr(name, '[', nlen));
  uint64_t avail = 1;
  if (open) {
    const char* close = static_cast<const char*>(std::memchr(open, ']', size_t(name + nlen - open)));
    std::vector<uint32_t> index, dim;
    if (!close || !parse_list(open + 1, close, &index)) return -1;
    if (!parse_list(dims, dims + strnlen(dims, dims_size), &dim)) return -1;
    uint64_t total = 1, flat = 0;
    for (uint32_t d : dim) total *= d;  // at most 65535^8: dimension texts hold 16 characters
    if (index.size() == dim.size()) {
      // Row-major: each index within its dimension.
      for (size_t k = 0; k < dim.size(); k++) {
        if (index[k] >= dim[k]) return -1;
        flat = flat * dim[k] + index[k];
      }
    } else if (index.size() == 1) {
      flat = index[0];
    } else {
      return -1;
    }
    avail = flat < total ? total - flat : 0;
  }
  if (avail == 0 || (avail > 1 && avail < count)) return -1;
  *lines = avail == 1 ? 1 : count;
  return 0;
}

namespace {

// Appends a run of tags (each valid one advancing its element index by one per line); false when
// an element would pass 0xFFFF.
bool run_tags(uint32_t first, uint16_t n, std::vector<uint32_t>* out) {
  for (uint32_t k = 0; k < n; k++) {
    if (!av_is_tag(first)) {
      out->push_back(first);
      continue;
    }
    uint32_t elem = (first >> 16) + k;
    if (elem > 0xFFFF) return false;
    out->push_back((first & 0xFFFFu) | (elem << 16));
  }
  return true;
}

int fail(VIEWER_TASK* t, KVCM_FILE* f, const char* key, std::initializer_list<MSG_ARG> args = {}) {
  task_report(t, key, 2, args);
  kvcm_close(f);
  return -1;
}

bool read_block(KVCM_FILE* f, std::vector<uint8_t>* b, uint32_t need, bool header, uint32_t rec = 0) {
  uint32_t size = header ? f->tbl.hdr_size : f->tbl.rec_size;
  if (size < need) return false;
  b->assign(size, 0);
  return (header ? kvcm_read_hdr(f, b->data()) : kvcm_read_rec(f, b->data(), rec)) == 0;
}

void log_view(VIEWER_TASK* t, const VIEW_REC& v, uint16_t def_prio, uint16_t def_status, const char* key) {
  auto hi = [](uint32_t x) { return int(x >> 16); };
  auto lo = [](uint32_t x) { return int(x & 0xFFFF); };
  const uint32_t* g = v.tags;
  task_log(t, 9, "CTL: scrol            : %d:%d", lo(g[AV_T_SCROLL]), hi(g[AV_T_SCROLL]));
  task_log(t, 9, "     update           : %d:%d", lo(g[AV_T_UPDATE]), hi(g[AV_T_UPDATE]));
  task_log(t, 9, "     selack           : %d:%d", lo(g[AV_T_SELECTION]), hi(g[AV_T_SELECTION]));
  task_log(t, 9, "     ack              : %d:%d", lo(g[AV_T_ACK]), hi(g[AV_T_ACK]));
  task_log(t, 9, "     grpack           : %d:%d", lo(g[AV_T_GRPACK]), hi(g[AV_T_GRPACK]));
  task_log(t, 9, "     current bclr     : %d", v.highlight_bg);
  task_log(t, 9, "     grp filter       : %d:%d", lo(g[AV_T_GROUP]), hi(g[AV_T_GROUP]));
  task_log(t, 9, "     def grp filter   : %s", v.def_group);
  task_log(t, 9, "     prio filter      : %d:%d", lo(g[AV_T_PRIO]), hi(g[AV_T_PRIO]));
  task_log(t, 9, "     def prio filter  : %d", def_prio);
  task_log(t, 9, "     area filter      : %d:%d", lo(g[AV_T_AREA]), hi(g[AV_T_AREA]));
  task_log(t, 9, "     def area filter  : %s", v.def_area);
  task_log(t, 9, "     stat filter      : %d:%d", lo(g[AV_T_STATUS]), hi(g[AV_T_STATUS]));
  task_log(t, 9, "     def stat filter  : %d", def_status);
  task_log(t, 9, "     sort method      : %d:%d", lo(g[AV_T_SORT]), hi(g[AV_T_SORT]));
  task_log(t, 9, "     def sort method  : %d", v.sort_method);
  task_log(t, 9, "     format key       : %s", key);
  task_log(t, 9, "     default bgclr    : %d", v.default_bg);
}

// The default filter text: the header's (at most 48 characters) when the view has no filter tag.
void default_text(VIEWER_TASK* t, char* out, size_t out_size, uint32_t tag, const uint8_t* text) {
  std::string s = av_is_tag(tag) ? t->all_word : text_of(text, 48);
  std::snprintf(out, out_size, "%s", s.c_str());
}

int load_view(VIEWER_TASK* t, KVCM_FILE* f, bool* any_lines) {
  std::string vname = text_of(reinterpret_cast<const uint8_t*>(f->tbl.name), KVCM_NAME_SIZE);
  task_log(t, 9, "CTL: Loading VIEW '%s' with %ld records", vname.c_str(), long(f->tbl.rec_count));
  std::vector<uint8_t> h;
  if (!read_block(f, &h, kViewHeader, true)) return fail(t, f, "CTEREAD");
  t->views.push_back(std::make_unique<VIEW_REC>());
  VIEW_REC& v = *t->views.back();
  int index = int(t->views.size() - 1);
  std::snprintf(v.name, sizeof v.name, "%s", vname.c_str());
  v.tags[AV_T_SCROLL] = checked_tag(u32_at(h.data(), 0));
  v.tags[AV_T_UPDATE] = checked_tag(u32_at(h.data(), 4));
  v.tags[AV_T_ACK] = checked_tag(u32_at(h.data(), 8));
  v.tags[AV_T_SELECTION] = checked_tag(u32_at(h.data(), 12));
  v.tags[AV_T_GRPACK] = checked_tag(u32_at(h.data(), 16));
  v.highlight_bg = int16_t(u16_at(h.data(), 20));
  v.tags[AV_T_GROUP] = checked_tag(u32_at(h.data(), 22));
  v.tags[AV_T_AREA] = checked_tag(u32_at(h.data(), 74));
  v.tags[AV_T_STATUS] = checked_tag(u32_at(h.data(), 126));
  v.tags[AV_T_PRIO] = checked_tag(u32_at(h.data(), 132));
  v.tags[AV_T_SORT] = checked_tag(u32_at(h.data(), 138));
  default_text(t, v.def_group, sizeof v.def_group, v.tags[AV_T_GROUP], h.data() + 26);
  default_text(t, v.def_area, sizeof v.def_area, v.tags[AV_T_AREA], h.data() + 78);
  uint16_t def_status = u16_at(h.data(), 130), def_prio = u16_at(h.data(), 136);
  v.prio_cmp = 6;
  v.prio_value = av_is_tag(v.tags[AV_T_PRIO]) ? 9999 : int16_t(def_prio);
  v.status_filter = av_is_tag(v.tags[AV_T_STATUS]) ? 0 : int16_t(def_status);
  v.sort_method = int16_t(u16_at(h.data(), 142));
  v.default_bg = u16_at(h.data(), 154);
  std::string key = text_of(h.data() + 144, 10);
  MSG_NODE* own = msg_set_tree(t->fmt_tree);
  v.format = std::string(msg_get(key.c_str())).substr(0, 256);
  msg_set_tree(own);
  log_view(t, v, def_prio, def_status, key.c_str());

  std::vector<uint8_t> r;
  for (uint32_t i = 0; i < f->tbl.rec_count; i++) {
    if (!read_block(f, &r, kViewLines, false, i)) return fail(t, f, "CTEREAD");
    uint16_t n = 0;
    const char* name = reinterpret_cast<const char*>(r.data() + 4);
    const char* dims = reinterpret_cast<const char*>(r.data() + 52);
    if (av_line_run(name, 48, dims, 16, u16_at(r.data(), 80), &n) != 0) return fail(t, f, "CTEARRAY", {index});
    std::vector<uint32_t> run[4];
    for (int k = 0; k < 4; k++)
      if (!run_tags(u32_at(r.data(), k == 0 ? 0 : size_t(64 + 4 * k)), n, &run[k])) return fail(t, f, "CTEARRAY", {index});
    for (uint16_t l = 0; l < n; l++) {
      VIEW_LINE line;
      for (int k = 0; k < 4; k++) line.tag[k] = run[k][l];
      // The text of a line is written as a message value: its tag must be a message tag.
      uint16_t kinds[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
      if (kv_get_tag_info(&line.tag[0], 1, &kinds[0], nullptr) != 0 || kinds[0] != KV_MESSAGE)
        return fail(t, f, "CTETAGKIND", {index});
      kv_get_tag_info(line.tag, 4, kinds, line.offset);
      v.lines.push_back(line);
    }
    if (n) *any_lines = true;
  }
  // The lines' text pointers name their own buffers once the vector stops moving.
  for (VIEW_LINE& l : v.lines) l.msg = KV_MSGVAL{l.text, uint16_t(AV_TEXT_SIZE), 0};
  task_log(t, 9, "CTL: End of VIEW LINES");
  return 0;
}

int load_logbook(VIEWER_TASK* t, KVCM_FILE* f, size_t logbooks_before) {
  // A LOGBOOK table belongs to the VIEW of the same position; one without its VIEW is refused.
  if (logbooks_before >= t->views.size()) return fail(t, f, "CTETYPE");
  VIEW_REC& v = *t->views[logbooks_before];
  int index = int(logbooks_before);
  std::vector<uint8_t> h;
  if (!read_block(f, &h, kLogbookHeader, true)) return fail(t, f, "CTEREAD");
  v.tags[AV_T_LOGBOOK] = checked_tag(u32_at(h.data(), 0));
  task_log(t, 9, "CTL: Loading LOGBOOK for VIEW %s with %u records", v.name, unsigned(f->tbl.rec_count));
  std::vector<uint8_t> r;
  for (uint32_t i = 0; i < f->tbl.rec_count; i++) {
    if (!read_block(f, &r, kLogbookRec, false, i)) return fail(t, f, "CTEREAD");
    const char* r8 = reinterpret_cast<const char*>(r.data());
    uint16_t ne = 0, nd = 0;
    if (av_line_run(r8 + 8, 48, r8 + 104, 16, u16_at(r.data(), 136), &ne) != 0 ||
        av_line_run(r8 + 56, 48, r8 + 120, 16, u16_at(r.data(), 138), &nd) != 0 ||
        !run_tags(u32_at(r.data(), 0), ne, &v.entry_tags) || !run_tags(u32_at(r.data(), 4), nd, &v.display_tags))
      return fail(t, f, "CTEARRAY", {index});
  }
  return 0;
}

}  // namespace

int av_load_config(VIEWER_TASK* t) {
  KVCM_FILE f{};
  const char* name = "{KVDOMAIN}/ct/alertpane.ct";
  if (kvcm_open(&f, "{KVAPP}", name) != KVCM_OK) {
    task_report(t, "CTENOCT", 0, {"'{KVDOMAIN}/ct/alertpane.ct'", kvcm_open_error()});
    return -1;
  }
  if (f.count == 0) return fail(t, &f, "CTENONE");
  task_log(t, 1, "Loading %u CT files...", unsigned(f.count));
  bool any_lines = false;
  size_t logbooks = 0;
  try {
    for (uint32_t i = 0; i < f.count; i++) {
      if (kvcm_get_hdr(&f, i) != KVCM_OK) return fail(t, &f, "CTENDX");
      // The sizes in the index are the file's word only: a table the file cannot hold is refused
      // before a block is sized by them.
      if (!kvcm_table_fits(&f)) return fail(t, &f, "CTEREAD");
      int rc = 0;
      if (f.tbl.id == kView) rc = load_view(t, &f, &any_lines);
      else if (f.tbl.id == kLogbook) rc = load_logbook(t, &f, logbooks++);
      else return fail(t, &f, "CTETYPE");
      if (rc != 0) return -1;
    }
  } catch (const std::bad_alloc&) {
    return fail(t, &f, "NORAM");
  }
  kvcm_close(&f);
  if (!any_lines) {
    task_report(t, "CTENOTB", 2, {msg_get("VIEWLINES")});
    return -1;
  }
  return 0;
}
