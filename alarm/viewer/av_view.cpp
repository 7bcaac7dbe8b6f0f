// The views: each view's alarm list (the active alarms that pass its filters, in its sort order),
// the page of display lines written from it, the selection and its highlight, the logbook of the
// selected alarm, and the tag handlers through which the operator changes a view.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "alertpane.h"
#include "kvmsg.h"

namespace {

// The cast keeps bytes above 127 non-negative, because toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// With control set, each byte below '!' is stripped from both ends, so control characters go as
// well as blanks; otherwise only spaces and tabs go. The unsigned cast keeps accented letters from
// counting as control characters.
std::string trim(const std::string& s, bool control) {
  auto out = [control](char c) { return control ? static_cast<unsigned char>(c) < '!' : c == ' ' || c == '\t'; };
  size_t b = 0, e = s.size();
  while (b < e && out(s[b])) b++;
  while (e > b && out(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// Splits at ';' and keeps empty parts: "A;;B" gives "A", "" and "B". The result holds at least one
// entry, even for an empty string.
std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == ';') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// The low 24 bits of the sequence number, used for log lines; the sort compares the full value.
long seq24(const view_active_rec& a) { return long(a.seq & 0xFFFFFF); }
// The state is in the low four bits; the upper bits must be masked off before any comparison.
int state_of(const view_active_rec& a) { return a.state & 0x0F; }

// The opcodes are those of the word table in process_prio. With opcode 6 and value 5, priority 5
// passes and priority 6 does not. Both sides are compared as int, so a negative value works as a
// limit below every priority.
bool prio_passes(VIEWER_TASK* t, const VIEW_REC* v, uint16_t p) {
  int value = v->prio_value;
  switch (v->prio_cmp) {
    case 1: return p == value;
    case 2: return p != value;
    case 3: return p > value;
    case 4: return p < value;
    case 5: return p >= value;
    case 6: return p <= value;
    default:
      task_log(t, 1, "PRI: Invalid Priority filter comparison (opcode=%d). Using default <= comparison", v->prio_cmp);
      return p <= value;
  }
}

// Null when the definition names a group outside the list, so callers must test the result. The
// pointer refers into t->groups and does not survive a change of that vector.
const view_group_rec* group_of(const VIEWER_TASK* t, const view_alarm_rec& d) {
  return d.group < t->groups.size() ? &t->groups[d.group] : nullptr;
}

// True when the group asks for acknowledgement and the state is not 2, the state that
// process_status calls ACK. An alarm without a valid group never needs one. The caller must have
// checked a.bind against t->defs.
bool needs_ack(const VIEWER_TASK* t, const view_active_rec& a) {
  const view_alarm_rec& d = t->defs[a.bind];
  const view_group_rec* g = group_of(t, d);
  return g && g->ack_required && state_of(a) != 2;
}

// The colours of an alarm line: the group's three for the state. A state outside 1 to 3 or a
// group outside the list has none: the view's default background, third word 0.
void colours(VIEWER_TASK* t, const VIEW_REC* v, const view_active_rec& a, int16_t* fg, int16_t* bg, int16_t* third) {
  const view_group_rec* g = group_of(t, t->defs[a.bind]);
  int s = state_of(a);
  if (g && s >= 1 && s <= 3) {
    *fg = g->fg[s - 1];
    *bg = g->bg[s - 1];
    *third = g->third[s - 1];
    return;
  }
  task_log(t, 3, "UPD: No colours for AID %ld seq %ld state %d group %d", long(a.aid), seq24(a), s,
           int(t->defs[a.bind].group));
  *fg = *bg = int16_t(v->default_bg);
  *third = 0;
}

// "Must come after" of the sort methods: a after b.
int cmp_u(uint32_t x, uint32_t y) { return x < y ? -1 : x > y ? 1 : 0; }
// Methods 0 to 5 come in pairs, ascending then descending, over alarm, acknowledge and normal
// time; the others sort ascending except 11. Ties mostly fall back to the sequence number. An
// alarm is never after itself, which the strict ordering of std::stable_sort requires.
bool after(const VIEWER_TASK* t, int m, const view_active_rec& a, const view_active_rec& b) {
  const view_alarm_rec& da = t->defs[a.bind];
  const view_alarm_rec& db = t->defs[b.bind];
  int c = 0;
  switch (m) {
    case 0: case 1:
      c = cmp_u(a.t_alarm, b.t_alarm);
      if (!c) c = cmp_u(a.ms_alarm, b.ms_alarm);
      if (!c) c = cmp_u(a.seq, b.seq);
      return m == 0 ? c > 0 : c < 0;
    case 2: case 3:
      c = cmp_u(a.t_ack, b.t_ack);
      if (!c) c = cmp_u(a.seq, b.seq);
      return m == 2 ? c > 0 : c < 0;
    case 4: case 5:
      c = cmp_u(a.t_normal, b.t_normal);
      if (!c) c = cmp_u(a.seq, b.seq);
      return m == 4 ? c > 0 : c < 0;
    case 6: c = cmp_u(da.priority, db.priority); break;
    case 7: c = std::memcmp(da.area, db.area, sizeof da.area); break;
    case 8: c = std::memcmp(da.group_name, db.group_name, sizeof da.group_name); break;
    case 9: c = cmp_u(uint32_t(state_of(a)), uint32_t(state_of(b))); break;
    // Equal ids get no tie-break here; the stable sort leaves them in their previous order.
    case 10: return a.aid > b.aid;
    case 11: {
      // Adding 10 lifts unacknowledged alarms above all acknowledged states of 1 to 3: state 3
      // awaiting acknowledgement ranks 13, state 2 ranks 2. The swapped arguments below put the
      // higher rank first, and equal ranks show the older alarm first.
      auto eff = [t](const view_active_rec& x) { return state_of(x) + (needs_ack(t, x) ? 10 : 0); };
      c = cmp_u(uint32_t(eff(b)), uint32_t(eff(a)));
      if (!c) c = cmp_u(a.t_alarm, b.t_alarm);
      if (!c) c = cmp_u(a.ms_alarm, b.ms_alarm);
      return c ? c > 0 : a.seq > b.seq;
    }
  }
  return c ? c > 0 : a.seq > b.seq;
}

// A failed write is only reported; the caller goes on, so one bad tag does not stop the rest of
// the page.
void write_report(VIEWER_TASK* t, uint32_t tag, const void* value, const char* what) {
  if (kv_write(t->id, &tag, 1, value) != 0) task_report(t, "KV_WRITE", 2, {msg_get(what), kv_get_errno(t->id)});
}

void write_int(VIEWER_TASK* t, uint32_t tag, int16_t value, const char* what) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.i = value;
  write_report(t, tag, &v, what);
}

// Called right after the viewer has written a tag that it also watches, so that its own write is
// not taken for a change by the operator.
void clear_chng(VIEWER_TASK* t, uint32_t tag, const char* what) {
  if (kv_clear_chng(t->id, &tag, 1) != 0) task_report(t, "KV_CLEAR", 2, {msg_get(what), kv_get_errno(t->id)});
}

// Writes a line's four values in one kv_write.
void write_line(VIEWER_TASK* t, VIEW_LINE& l) {
  // The message value points at l.text instead of holding a copy, so the line must stay in place
  // until kv_write returns.
  l.msg = KV_MSGVAL{l.text, uint16_t(AV_TEXT_SIZE), uint16_t(strnlen(l.text, AV_TEXT_SIZE - 1))};
  // The four values lie at the offsets stored with the line. The buffer reaches one whole KV_VALUE
  // past the highest offset, so whichever value comes last fits, and the gaps are zero.
  std::vector<uint8_t> buf(size_t(*std::max_element(l.offset, l.offset + 4)) + sizeof(KV_VALUE), 0);
  std::memcpy(buf.data() + l.offset[0], &l.msg, sizeof l.msg);
  std::memcpy(buf.data() + l.offset[1], &l.fg, sizeof l.fg);
  std::memcpy(buf.data() + l.offset[2], &l.bg, sizeof l.bg);
  std::memcpy(buf.data() + l.offset[3], &l.third, sizeof l.third);
  if (kv_write(t->id, l.tag, 4, buf.data()) != 0)
    task_report(t, "KV_WRITE", 2, {msg_get("VIEWLINE"), kv_get_errno(t->id)});
}

// A missing value counts as 0.
int16_t value16(const KVDTP_VALUE* value) { return value ? value->i : 0; }

// The copy ends at the first NUL or at the given length, whichever comes first. A missing value
// gives an empty text, which the group and area filters read as "all".
std::string value_text(const KVDTP_VALUE* value) {
  if (!value || !value->msg.text) return "";
  return std::string(value->msg.text, strnlen(value->msg.text, value->msg.len));
}

// A tag that is unset or cannot be queried counts as not text, so the handlers then read its value
// as a number.
bool is_text_tag(uint32_t tag) {
  uint16_t kind = 0xFFFF;
  return av_is_tag(tag) && kv_get_tag_info(&tag, 1, &kind, nullptr) == 0 && kind == KV_MESSAGE;
}

void move_selection(VIEWER_TASK* t, VIEW_REC* v);
void show_logbook(VIEWER_TASK* t, VIEW_REC* v);
void clamp_scroll(VIEWER_TASK* t, VIEW_REC* v);

}  // namespace

// The result is told by group_count: -1 lets every group pass, 0 lets none pass, and a positive
// count is the number of entries in group_filter, which hold indexes into t->groups. The text is
// put in upper case first, so it can be compared with all_word and none_word.
void build_group_filter(VIEWER_TASK* t, VIEW_REC* v, const char* text) {
  std::string s = upper(text && *text ? text : t->all_word);
  task_log(t, 7, "GRP: Build GROUP filter from %s", s.c_str());
  v->group_filter.clear();
  v->group_count = -1;
  for (const std::string& raw : tokens(s)) {
    std::string tok = trim(raw, true);
    if (tok.size() > 16) {
      task_report(t, "GRPFILTER", 2, {tok});
      continue;
    }
    // The "all" word wins wherever it stands and drops the groups collected before it.
    if (tok == t->all_word) {
      task_log(t, 8, "GRP: Group filter set to %s", tok.c_str());
      v->group_filter.clear();
      v->group_count = -1;
      return;
    }
    // The "none" word counts only while no group has been accepted. At the start it ends the scan
    // with an empty filter; after a valid group it is logged and skipped, and that group stays.
    if (tok == t->none_word) {
      if (v->group_count == -1) {
        task_log(t, 8, "GRP: Group filter set to %s", tok.c_str());
        v->group_filter.clear();
        v->group_count = 0;
        return;
      }
      task_log(t, 1, "GRP: Cannot specify group filter %s with other groups", tok.c_str());
      continue;
    }
    bool any = false;
    // The loop runs on after a match, so several groups of the same name all enter the filter.
    for (size_t i = 0; i < t->groups.size(); i++)
      if (std::string(t->groups[i].name, strnlen(t->groups[i].name, sizeof t->groups[i].name)) == tok) {
        if (v->group_count < 0) v->group_count = 0;
        v->group_filter.push_back(int16_t(i));
        v->group_count++;
        any = true;
        task_log(t, 8, "GRP: Add %s (id=%d) to Group filter", tok.c_str(), int(i));
      }
    if (!any) task_report(t, "GRPFILTER", 2, {raw.size() && raw[0] == ' ' ? "<blank>" : tok.empty() ? "<empty>" : tok});
  }
  // When no name was valid, the view falls back to all groups rather than showing nothing. The
  // "none" case has already returned above, so its count of 0 is not overwritten here.
  if (v->group_count < 1) {
    v->group_filter.clear();
    v->group_count = -1;
  }
}

// Works like the group filter, with -1 for no filter, but the names are not checked against any
// list and there is no "none" word. A text without the "all" word therefore yields one entry per
// part, empty parts included.
void build_area_filter(VIEWER_TASK* t, VIEW_REC* v, const char* text) {
  std::string s = upper(text && *text ? text : t->all_word);
  task_log(t, 7, "ARE: Build AREA filter from %s", s.c_str());
  v->area_filter.clear();
  v->area_count = -1;
  for (const std::string& raw : tokens(s)) {
    std::string tok = trim(raw, false);
    if (tok == t->all_word) {
      task_log(t, 8, "ARE: Area filter set to %s", tok.c_str());
      v->area_filter.clear();
      v->area_count = -1;
      return;
    }
    task_log(t, 8, "ARE: Add %s to Area filter", tok.c_str());
    v->area_filter.push_back(tok.substr(0, 16));
    v->area_count = int16_t(v->area_filter.size());
  }
}

// Collects indexes into t->active, not copies, so the list holds only as long as the active list
// keeps its order. An alarm must pass every filter. The result is in active-list order until
// sort_view runs.
void build_view(VIEWER_TASK* t, VIEW_REC* v) {
  task_log(t, 1, "Building View %s", v->name);
  v->flags &= uint8_t(~AV_REBUILD);
  v->alarms.clear();
  for (uint32_t i = 0; i < t->active.size(); i++) {
    const view_active_rec& a = t->active[i];
    // The sort, the colours and the line output index t->defs by a.bind without a test of their
    // own; they rely on this check having kept bad entries out of the list.
    if (a.bind >= t->defs.size()) {
      task_log(t, 1, "BND: ERROR: Active NDX (%ld) > Num_alarms (%ld)", long(a.bind), long(t->defs.size()));
      continue;
    }
    const view_alarm_rec& d = t->defs[a.bind];
    if (!prio_passes(t, v, d.priority)) {
      task_log(t, 5, "BLD: Filtered on PRIO: AID %ld seq %ld prio %d", long(a.aid), seq24(a), int(d.priority));
      continue;
    }
    // Filter 4 goes by the need for acknowledgement, which also depends on the group; 1 to 3 ask
    // for exactly that state, and 0 passes all.
    if (v->status_filter == 4 && !needs_ack(t, a)) {
      task_log(t, 5, "BLD: Filtered on UNACK: AID %ld, seq %ld, sts %d", long(a.aid), seq24(a), state_of(a));
      continue;
    }
    if (v->status_filter >= 1 && v->status_filter <= 3 && state_of(a) != v->status_filter) {
      task_log(t, 5, "BLD: Filtered on STATUS: AID %ld, seq %ld, sts %d", long(a.aid), seq24(a), state_of(a));
      continue;
    }
    // With a count of 0 the filter vector is empty, so the search fails for each alarm and the
    // view stays empty.
    if (v->group_count != -1 &&
        std::find(v->group_filter.begin(), v->group_filter.end(), int16_t(d.group)) == v->group_filter.end()) {
      task_log(t, 5, "BLD: Filtered on GROUP: AID %ld seq %ld grp %.17s", long(a.aid), seq24(a), d.group_name);
      continue;
    }
    std::string area(d.area, strnlen(d.area, sizeof d.area));
    // An alarm without an area passes any area filter.
    if (v->area_count != -1 && !area.empty() &&
        std::find(v->area_filter.begin(), v->area_filter.end(), area) == v->area_filter.end()) {
      task_log(t, 5, "BLD: Filtered on AREA: AID %ld seq %ld Area %s", long(a.aid), seq24(a), area.c_str());
      continue;
    }
    v->alarms.push_back(i);
  }
}

// Reorders only the index list; the active alarms themselves stay where they are. A method outside
// 0 to 11 is replaced by 0 for good, which is why process_sort can store any number.
void sort_view(VIEWER_TASK* t, VIEW_REC* v) {
  v->flags &= uint8_t(~AV_SORT);
  if (v->alarms.empty()) return;
  if (v->sort_method < 0 || v->sort_method > 11) v->sort_method = 0;
  task_log(t, 6, "SRT: Sorting %d alarms on method %d", int(v->alarms.size()), int(v->sort_method));
  // The order of a bubble sort by "must come after": a stable sort that moves an alarm behind
  // another only when it must come after it.
  int m = v->sort_method;
  // The arguments are swapped on purpose: x goes before y exactly when y must come after x.
  std::stable_sort(v->alarms.begin(), v->alarms.end(),
                   [t, m](uint32_t x, uint32_t y) { return after(t, m, t->active[y], t->active[x]); });
}

// Writes one page: display line i shows alarm scroll + i, so with scroll 10 the fourth line shows
// index 13. Lines beyond the list are written blank, which removes what they showed before.
void update_view(VIEWER_TASK* t, VIEW_REC* v) {
  v->flags &= uint8_t(~AV_LINES);
  task_log(t, 7, "UPD: Update view with Scroll %d and Ack %d", int(v->scroll), int(v->selection));
  if (v->lines.empty()) return;
  // This must come before the loop, which picks its alarms by the scroll value.
  if (av_is_tag(v->tags[AV_T_SCROLL])) clamp_scroll(t, v);
  v->visible = 0;
  for (size_t i = 0; i < v->lines.size(); i++) {
    VIEW_LINE& l = v->lines[i];
    size_t k = size_t(std::max<int16_t>(v->scroll, 0)) + i;
    // The second test guards against an index left from a longer active list.
    if (k < v->alarms.size() && v->alarms[k] < t->active.size()) {
      const view_active_rec& a = t->active[v->alarms[k]];
      const view_alarm_rec& d = t->defs[a.bind];
      std::string s = format_alarm_line(t, v->format.c_str(), &a, &d, group_of(t, d), frozen_of(t, v->alarms[k]));
      if (d.flags & 1) s += std::string(a.vars, strnlen(a.vars, 48));
      // Leaves one byte for the terminator, which the copy below takes along.
      if (s.size() > AV_TEXT_SIZE - 1) s.resize(AV_TEXT_SIZE - 1);
      std::memcpy(l.text, s.c_str(), s.size() + 1);
      colours(t, v, a, &l.fg, &l.bg, &l.third);
      // Filled lines are contiguous from the top, so this count is also the index of the first
      // blank line; move_selection limits the selection by it.
      v->visible++;
    } else {
      l.text[0] = 0;
      l.fg = l.bg = int16_t(v->default_bg);
      l.third = 0;
    }
    write_line(t, l);
  }
  // The loop has just written every line in its normal colours, so the highlight has to be set
  // again. The logbook follows because move_selection may change which alarm is selected.
  move_selection(t, v);
  show_logbook(t, v);
}

namespace {

// Keeps the scroll between 0 and the last alarm, which may become the top line: with 25 alarms, 40
// becomes 24. A corrected value is also written back to the tag, so the operator sees the one in
// use.
void clamp_scroll(VIEWER_TASK* t, VIEW_REC* v) {
  int16_t s = v->scroll;
  if (s < 0) s = 0;
  if (size_t(s) >= v->alarms.size()) s = int16_t(v->alarms.empty() ? 0 : v->alarms.size() - 1);
  if (s == v->scroll) return;
  v->scroll = s;
  task_log(t, 7, "UPD: Changed Scroll tag to %d", int(s));
  if (!av_is_tag(v->tags[AV_T_SCROLL])) return;
  write_int(t, v->tags[AV_T_SCROLL], s, "SCROLL");
  clear_chng(t, v->tags[AV_T_SCROLL], "SCROLL");
}

// Brings the selection into the filled lines, then moves the highlight from the previous line to
// the new one. Nothing happens for an empty list or a selection tag that is not analog. Lines and
// alarm texts must be up to date, since visible comes from update_view.
void move_selection(VIEWER_TASK* t, VIEW_REC* v) {
  uint32_t tag = v->tags[AV_T_SELECTION];
  uint16_t kind = 0xFFFF;
  if (v->alarms.empty() || !av_is_tag(tag) || kv_get_tag_info(&tag, 1, &kind, nullptr) != 0 || kind != KV_ANALOG)
    return;
  int s = v->selection;
  if (s < 0) s = 0;
  // Takes the smallest of the three limits: with 10 lines, 4 of them filled, a selection of 7
  // becomes 3.
  if (s >= int(v->lines.size()) || s >= int(v->alarms.size()) || s >= int(v->visible)) {
    s = int(v->lines.size()) - 1;
    s = std::min(s, int(v->alarms.size()) - 1);
    s = std::min(s, int(v->visible) - 1);
    if (s < 0) s = 0;
  }
  if (s != v->selection) {
    task_log(t, 7, "SEL: Moved Selection from %d to %d", int(v->prev_selection), s);
    v->selection = int16_t(s);
    write_int(t, tag, int16_t(s), "ALARMSEL");
    clear_chng(t, tag, "ALARMSEL");
  }
  // A highlight colour of -1 means that the view has no highlight.
  if (v->highlight_bg != -1 && !v->lines.empty()) {
    int p = v->prev_selection;
    size_t k = size_t(std::max<int16_t>(v->scroll, 0)) + size_t(std::max(p, 0));
    // The old line gets the colours of the alarm that now stands there. This is done before the
    // new highlight is written, because both may be the same line and the highlight must win.
    if (p >= 0 && p < int(v->visible) && size_t(p) < v->lines.size() && k < v->alarms.size()) {
      VIEW_LINE& l = v->lines[size_t(p)];
      colours(t, v, t->active[v->alarms[k]], &l.fg, &l.bg, &l.third);
      KV_VALUE val;
      std::memset(&val, 0, sizeof val);
      val.i = l.bg;
      write_report(t, l.tag[2], &val, "ORIGBACK");
    }
    if (size_t(v->selection) < v->lines.size()) {
      VIEW_LINE& l = v->lines[size_t(v->selection)];
      l.bg = v->highlight_bg;
      write_int(t, l.tag[2], l.bg, "HIGHBACK");
    }
  }
  v->prev_selection = v->selection;
}

// The selected alarm is scroll plus selection in the view's list, and t->logbooks is indexed like
// the active list. Without a logbook no lines are found and all display tags are blanked.
void show_logbook(VIEWER_TASK* t, VIEW_REC* v) {
  if (v->display_tags.empty()) return;
  size_t n = 0;
  size_t k = size_t(std::max<int16_t>(v->scroll, 0)) + size_t(std::max<int16_t>(v->selection, 0));
  std::vector<std::string> lines;
  if (!v->alarms.empty() && k < v->alarms.size() && t->have_logbooks && v->alarms[k] < t->logbooks.size())
    lines = t->logbooks[v->alarms[k]].lines;
  n = std::min(v->display_tags.size(), lines.size());
  auto write_texts = [&](size_t from, size_t count, const char* what) {
    if (!count) return;
    std::vector<uint32_t> tags(v->display_tags.begin() + long(from), v->display_tags.begin() + long(from + count));
    std::vector<uint16_t> kinds(count), offsets(count);
    // The offsets depend on the kinds of the tags in this very call, so they are queried for each
    // group of tags written.
    if (kv_get_tag_info(tags.data(), int(count), kinds.data(), offsets.data()) != 0) {
      task_report(t, "KV_WRITE", 2, {msg_get(what), int(KV_E_NOTAG)});
      return;
    }
    std::vector<std::string> texts(count);
    std::vector<uint8_t> buf(size_t(offsets[count - 1]) + sizeof(KV_VALUE), 0);
    for (size_t i = 0; i < count; i++) {
      if (from + i < n) texts[i] = lines[from + i];
      // The value points into texts, which therefore has to live until kv_write is done. Entries
      // past n were left empty and so clear their tags.
      KV_MSGVAL m{texts[i].data(), uint16_t(texts[i].size() + 1), uint16_t(texts[i].size())};
      if (size_t(offsets[i]) + sizeof m <= buf.size()) std::memcpy(buf.data() + offsets[i], &m, sizeof m);
    }
    if (kv_write(t->id, tags.data(), int(count), buf.data()) != 0)
      task_report(t, "KV_WRITE", 2, {msg_get(what), kv_get_errno(t->id)});
  };
  // Two writes, each with its own error label: with 8 display tags and 5 logbook lines, the first
  // fills 5 tags and the second clears 3.
  write_texts(0, n, "UPDLOG");
  write_texts(n, v->display_tags.size() - n, "LOGCLEAR");
}

}  // namespace

void process_group(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_group");
  if (!v) return;
  std::string s = value_text(value);
  build_group_filter(t, v, s.c_str());
  task_log(t, 1, "GROUP List for %s changed to '%s'", v->name, s.c_str());
  // The handler only marks the view; av_run then rebuilds, sorts and writes it, in that order,
  // once the wait has returned. Several changes before that cost one pass.
  v->flags |= 7;
}

void process_area(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_area");
  if (!v) return;
  std::string s = value_text(value);
  build_area_filter(t, v, s.c_str());
  task_log(t, 1, "AREA List for %s changed to '%s'", v->name, s.c_str());
  v->flags |= 7;
}

// The filter code is the word's place in the table, so "ACK" is 2 and "UNACK" is 4, in any case of
// letters. An unknown word silently leaves 0, all states, while a number outside 0 to 4 is
// reported first.
void process_status(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_status");
  if (!v) return;
  int s = 0;
  if (is_text_tag(v->tags[AV_T_STATUS])) {
    std::string w = value_text(value);
    const char* words4[] = {"ALL", "NORMAL", "ACK", "INITIAL", "UNACK"};
    for (int i = 0; i < 5; i++)
      if (strcasecmp(w.c_str(), words4[i]) == 0) s = i;
  } else {
    s = value16(value);
  }
  if (s < 0 || s > 4) {
    task_report(t, "STSFILTER", 2);
    s = 0;
  }
  v->status_filter = int16_t(s);
  task_log(t, 1, "STATUS Filter for %s changed to %d", v->name, s);
  v->flags |= 7;
}

// A numeric tag means "at most this priority". A text tag holds a number alone, with the same
// meaning, or an operator and a number separated by a blank.
void process_prio(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  static const struct {
    const char* word;
    int16_t code;
  } kWords[] = {{"<=", 6}, {">=", 5}, {"!=", 2}, {"<>", 2}, {"==", 1}, {"=", 1}, {"<", 4}, {">", 3},
                {"LE", 6}, {"GE", 5}, {"NE", 2}, {"EQ", 1}, {"LT", 4}, {"GT", 3}};
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_prio");
  if (!v) return;
  std::string word = "<=";
  if (is_text_tag(v->tags[AV_T_PRIO])) {
    std::string s = value_text(value).substr(0, 16);
    std::vector<std::string> w;
    size_t p = 0;
    while (p < s.size()) {
      while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) p++;
      size_t b = p;
      while (p < s.size() && s[p] != ' ' && s[p] != '\t') p++;
      if (p > b) w.push_back(s.substr(b, p - b));
    }
    long val = 0;
    // An empty text becomes "<= 9999". The "all" word becomes ">= 0" and the "none" word "< 0",
    // which no unsigned priority can meet.
    if (w.empty()) {
      val = 9999;
    } else if (upper(w[0]) == t->all_word) {
      word = ">=";
    } else if (upper(w[0]) == t->none_word) {
      word = "<";
    } else if (w.size() == 1) {
      val = std::strtol(w[0].c_str(), nullptr, 0);
    } else {
      word = w[0];
      // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
      val = std::strtol(w[1].c_str(), nullptr, 0);
    }
    // The limit is stored in 16 bits; clamping turns 40000 into 32767 instead of letting it wrap
    // to a negative number.
    v->prio_value = int16_t(std::clamp(val, -32768L, 32767L));
  } else {
    v->prio_value = value16(value);
  }
  // The operator must match the table exactly. An unknown one leaves the previous comparison in
  // force, and only the value changes.
  bool known = false;
  for (const auto& k : kWords)
    if (word == k.word) v->prio_cmp = k.code, known = true;
  task_log(t, 1, "PRIO filter for %s changed to %s %d", v->name, known ? word.c_str() : " EOL", int(v->prio_value));
  v->flags |= 7;
}

// The value of the tag does not matter; any change of it asks for the page to be written again.
void process_update(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_update");
  if (!v) return;
  task_log(t, 1, "UPDATE view %s", v->name);
  v->flags |= 2;
}

void process_scroll(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_scroll");
  if (!v) return;
  v->scroll = value16(value);
  task_log(t, 1, "SCROLL value for %s changed to %d", v->name, int(v->scroll));
  // Clamped at once, so the tag is corrected here and not only at the next page. List and order
  // stay valid, so less is flagged than for a filter.
  clamp_scroll(t, v);
  v->flags |= 2;
}

void process_sort(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_sort");
  if (!v) return;
  if (is_text_tag(v->tags[AV_T_SORT])) {
    std::string s = value_text(value);
    // Without a loaded key map, any text selects method 0.
    v->sort_method = int16_t(t->sort_map ? keymap_lookup(t->sort_map.get(), s.c_str()) : 0);
  } else {
    v->sort_method = value16(value);
  }
  task_log(t, 1, "SORT method for %s changed to %d", v->name, int(v->sort_method));
  v->flags |= 6;
}

// Acts at once instead of flagging the view: only the highlight and the logbook change, so the
// page need not be written again. The selection is corrected first, because the logbook is looked
// up by it.
void process_selack(KVDTP_TAG*, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_selack");
  if (!v) return;
  v->selection = value16(value);
  task_log(t, 1, "SELACK value for %s changed to %d", v->name, int(v->selection));
  move_selection(t, v);
  show_logbook(t, v);
}
