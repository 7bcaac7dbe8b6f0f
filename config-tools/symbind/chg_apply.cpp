// chg_apply.cpp: writing the difference of two change lists into the configuration.
#include "chg_apply.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cnf_access.h"
#include "kvbdefs.h"
#include "kvmsg.h"
#include "kvui_res.h"
#include "sym_ui.h"

namespace {

char g_remembered[52];  // base name of the last tag written by this application

const char k_tag_mark[] = "TAG==\r";
const char k_field_sep[] = "==\r";

// The lines of a text as chg_token splits it at "\n" (none when the text holds no LF).
std::vector<std::string> lines_of(const char* text) {
  std::vector<std::string> out;
  int n = chg_count_tokens(text, "\n");
  for (int k = 1; k <= n; k++) {
    char* t = chg_token(text, "\n", k);
    out.emplace_back(t ? t : "");
    std::free(t);
  }
  return out;
}

// One tag group of a secondary part.
struct TagGroup {
  size_t field;  // index of the field it stands for
  std::string name, domain, dimension, type, description;
};

std::vector<TagGroup> tag_groups(const std::vector<std::string>& lines) {
  std::vector<TagGroup> out;
  size_t field = 0;
  for (size_t i = 0; i < lines.size(); field++) {
    size_t at = lines[i].find(k_tag_mark);
    if (at == std::string::npos) {
      i++;
      continue;
    }
    TagGroup g;
    g.field = field;
    g.name = lines[i].substr(at + sizeof k_tag_mark - 1);
    auto line = [&](size_t k) { return i + k < lines.size() ? lines[i + k] : std::string(); };
    g.domain = line(1);
    g.dimension = line(2);
    g.type = line(3);
    g.description = line(4);
    out.push_back(g);
    i += 5;
  }
  return out;
}

std::string base_of(const std::string& name) {
  char b[CNF_VALUE_SIZE];
  cnf_base_name(name.c_str(), b, sizeof b);
  return b;
}

void remember(const std::string& base) { kvb_copy(g_remembered, sizeof g_remembered, base.c_str()); }

// The value-error record of one write, destroyed at the end.
struct ValErr {
  KVCFG_VALERR h = 0;
  ValErr() { kvCfgValErr_create(&h); }
  ~ValErr() {
    if (h) kvCfgValErr_destroy(&h);
  }
};

// Sets the table's fields from the lines; `insert` writes tag lines as `tag` and tabs as they
// are, an update leaves tag lines alone and empties a field for a tab. False when a value is
// refused.
bool set_fields(KVCFG_CDB table, const std::vector<std::string>& lines, bool insert, const std::string& tag) {
  int nf = kvCfgCDB_num_fld(table);
  size_t li = 0;
  for (int fi = 0; fi < nf && li < lines.size(); fi++) {
    KVCFG_FLD f = 0;
    if (kvCfgCDB_nth_fld(table, fi, &f) != 0) return false;
    const std::string& l = lines[li];
    if (l.find(k_tag_mark) != std::string::npos) {
      li += 5;
      if (insert && kvCfgFld_set_value(f, tag.c_str()) != 0) return false;
      continue;
    }
    li++;
    if (l.empty()) continue;
    const char* v = (!insert && l == "\t") ? "" : l.c_str();
    if (kvCfgFld_set_value(f, v) != 0) return false;
  }
  return true;
}

// The value of the last line of an access path, or the header's name.
std::string display_name(const char* access_path, const char* header) {
  std::vector<std::string> lines = lines_of(access_path ? access_path : "");
  if (lines.empty()) return header ? header : "";
  char* v = chg_token(lines.back().c_str(), k_field_sep, 2);
  std::string out = v ? v : "";
  std::free(v);
  return out;
}

// 1 when some row of the table names the tag of base name `base` in field `field`.
int tag_still_named(KVCFG_CDB table, size_t field, const std::string& base) {
  KVCFG_FLD f = 0;
  if (kvCfgCDB_nth_fld(table, static_cast<int>(field), &f) != 0) return -1;
  int size = kvCfgFld_get_size(f);
  if (size < 0) return -1;
  if (kvCfgCDB_select_begin(table) != 0) return -1;
  std::vector<char> v(static_cast<size_t>(size) + 1);
  int found = 0;
  for (int r = kvCfgCDB_select_first(table); r == 0 && !found; r = kvCfgCDB_select_next(table)) {
    if (kvCfgFld_get_value(f, v.data(), size + 1) != 0) continue;
    found = base_of(v.data()) == base;
  }
  kvCfgCDB_select_end(table);
  return found;
}

}  // namespace

const char* chg_remembered_tag() { return g_remembered; }

int chg_message(void* window, int id, const char* arg) {
  const SYM_UI* ui = sym_ui();
  KVUI_RES* lib = chg_library();
  if (!lib) {
    lib = kvui_res_load("vintext");
    if (!lib) {
      if (ui->message_box)
        ui->message_box(window, "", "ERROR ! Can not load the file vintext.DLL", SYM_MB_ICONSTOP | SYM_MB_SYSTEMMODAL);
      chg_set_error(5, 79, 0);
      return static_cast<int>(chg_error());
    }
    chg_set_library(lib);
    if (chg_register(lib, CHG_KIND_LIBRARY) != 0) {  // kept, but then released on its own
      chg_set_library(nullptr);
      kvui_res_free(lib);
      return static_cast<int>(chg_error());
    }
  }
  char caption[200], format[200];
  if (kvui_res_copy(lib, CHG_MSG_CAPTION, caption, sizeof caption) < 0 ||
      kvui_res_copy(lib, id, format, sizeof format) < 0) {
    chg_set_error(5, 79, 0);
    return static_cast<int>(chg_error());
  }
  MSG_FMT how;
  how.max_len = 199;
  std::string text = msg_format(format, {MSG_ARG(arg ? arg : "")}, how);
  if (ui->message_box) ui->message_box(window, caption, text.c_str(), SYM_MB_SYSTEMMODAL);
  return 0;
}

int chg_find_target(KVCFG_SESS, KVCFG_AC ac, const char* header, const char* access_path, const char* domain,
                    KVCFG_CDB* out, const char* related) {
  if (!out) return -1;
  *out = 0;
  KVCFG_CDB cur = 0;
  if (cnf_find_header(ac, header, &cur) != 0) return -1;
  if (access_path) {
    std::vector<std::string> lines = lines_of(access_path);
    if (lines.empty()) return -1;  // a path given but holding no line names no table
    for (const std::string& l : lines) {
      char* name = chg_token(l.c_str(), k_field_sep, 1);
      char* value = chg_token(l.c_str(), k_field_sep, 2);
      KVCFG_CDB next = 0;
      int r = (name && value) ? cnf_find_related_in(cur, name, value, domain, related, &next) : 1;
      std::free(name);
      std::free(value);
      if (r != 0) return -1;
      cur = next;
    }
  }
  *out = cur;
  return 0;
}

int chg_delete_row(KVCFG_SESS sess, KVCFG_CDB table, const char* secondary) {
  if (cnf_write_row_delete(table) != 0) return -1;  // a row that stays is a failed delete
  // The table's selection ends here: the tag check below walks the table again.
  kvCfgCDB_select_end(table);
  std::vector<std::string> lines = lines_of(secondary);
  for (const TagGroup& g : tag_groups(lines)) {
    std::string base = base_of(g.name);
    // Other rows (elements of the same array, the same tag at another station) keep the tag.
    int named = tag_still_named(table, g.field, base);
    if (named < 0) return -1;
    if (named) continue;
    if (cnf_read_tag(sess, base.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) continue;  // gone already
    if (cnf_delete_tag(sess, base.c_str()) != 0) return -1;
  }
  return 0;
}

int chg_update_row(KVCFG_SESS sess, KVCFG_CDB table, const char* secondary) {
  ValErr err;
  if (!err.h) return -1;
  std::vector<std::string> lines = lines_of(secondary);
  for (const TagGroup& g : tag_groups(lines)) {
    std::string base = base_of(g.name);
    if (base == g_remembered) continue;
    if (cnf_update_tag(sess, g.name.c_str(), g.type.c_str(), g.domain.c_str(), g.description.c_str(),
                       g.dimension.c_str()) != 0 ||
        kvCfgCDB_select_current(table) != 0)
      return -1;
    remember(base);
  }
  if (!set_fields(table, lines, false, "")) return -1;
  KVCFG_FLD seq = 0;
  uint32_t s = 0;
  if (kvCfgCDB_get_seqfld(table, &seq) != 0 || kvCfgSeq_get_value(seq, &s) != 0 || kvCfgSeq_set_value(seq, s) != 0)
    return -1;
  return cnf_write_row_update(table, err.h) != 0 ? -1 : 0;
}

int chg_insert_row(KVCFG_SESS sess, KVCFG_CDB table, const char* secondary) {
  ValErr err;
  if (!err.h) return -1;
  std::vector<std::string> lines = lines_of(secondary);
  std::string tag;
  for (const TagGroup& g : tag_groups(lines)) {
    std::string base = base_of(g.name);
    tag = g.name;
    if (base == g_remembered) continue;
    if (cnf_put_tag(sess, g.name.c_str(), g.type.c_str(), g.domain.c_str(), g.description.c_str(),
                    g.dimension.c_str()) != 0)
      return -1;
    remember(base);
  }
  if (!set_fields(table, lines, true, tag)) return -1;
  KVCFG_FLD seq = 0;
  if (kvCfgCDB_select_criteria(table) != 0 || kvCfgCDB_get_seqfld(table, &seq) != 0 ||
      kvCfgSeq_set_value(seq, 0) != 0)
    return -1;
  return cnf_write_row_insert(table, err.h) != 0 ? -1 : 0;
}

int chg_apply_entry(KVCFG_SESS sess, KVCFG_CDB table, const char* domain, CHANGE_ENTRY* entry) {
  if (!entry) return -1;
  if (entry->action == ' ') return 0;
  if (entry->action == 'A') return chg_insert_row(sess, table, entry->secondary_part);
  if (entry->action != 'U' && entry->action != 'D') return -1;

  KVCFG_FLD dom = 0;
  if (kvCfgCDB_get_domfld(table, &dom) != 0 || kvCfgCDB_select_begin(table) != 0) return -1;
  struct Key {
    KVCFG_FLD fld;
    std::string value;
    int size;
  };
  std::vector<Key> keys;
  for (const std::string& l : lines_of(entry->primary_part)) {
    if (keys.size() == 4) break;  // at most four key fields
    char* name = chg_token(l.c_str(), k_field_sep, 1);
    char* value = chg_token(l.c_str(), k_field_sep, 2);
    Key k{0, value ? value : "", 0};
    bool ok = name && kvCfgCDB_find_fld(table, name, &k.fld) == 0 && (k.size = kvCfgFld_get_size(k.fld)) >= 0;
    std::free(name);
    std::free(value);
    if (!ok) {
      kvCfgCDB_select_end(table);
      return -1;
    }
    keys.push_back(k);
  }
  if (keys.empty()) {  // a row named by nothing would match the first row of the table
    kvCfgCDB_select_end(table);
    return -1;
  }
  if (dom) kvCfgDom_set_value(dom, domain ? domain : "");
  bool matched = false;
  for (int r = kvCfgCDB_select_first(table); r == 0 && !matched; ) {
    matched = true;
    for (const Key& k : keys) {
      std::vector<char> v(static_cast<size_t>(k.size) + 1);
      if (kvCfgFld_get_value(k.fld, v.data(), k.size + 1) != 0 || k.value != v.data()) {
        matched = false;
        break;
      }
    }
    if (!matched) r = kvCfgCDB_select_next(table);
  }
  int result = 0;
  if (matched) {
    result = entry->action == 'U' ? chg_update_row(sess, table, entry->secondary_part)
                                  : chg_delete_row(sess, table, entry->secondary_part);
  } else if (entry->action == 'U') {
    result = -1;  // an update of a row that is not there would report work never done
  }
  kvCfgCDB_select_end(table);
  return result != 0 ? -1 : 0;
}

int chg_apply(void* window, CHANGE_BLOCK* before, CHANGE_BLOCK* after, KVCFG_SESS sess, KVCFG_AC ac,
              const char* access_path, const char* header, const char* domain, int final_message,
              const char* related) {
  std::string name = display_name(access_path, header);
  auto failed = [] { return chg_error() != 0 ? static_cast<int>(chg_error()) : -1; };
  // No remembered tag of an earlier application may skip a tag edit of this one.
  g_remembered[0] = '\0';

  CHANGE_BLOCK* result = nullptr;
  if (chg_diff(before, after, &result) != 0) {
    chg_message(window, CHG_MSG_COMPARE, nullptr);
    return failed();
  }
  if (!sess || !ac) {
    chg_list_free(result);
    chg_message(window, CHG_MSG_SESSION, nullptr);
    return failed();
  }
  KVCFG_CDB table = 0;
  if (chg_find_target(sess, ac, header, access_path, domain, &table, related) != 0) {
    chg_list_free(result);
    chg_message(window, CHG_MSG_TARGET, name.c_str());
    return failed();
  }
  int count = chg_list_count(result);
  const SYM_UI* ui = sym_ui();
  if (count > 0) {
    int begun = kvCfgSess_begin(sess);
    if (begun != 0) {
      chg_list_free(result);
      if (begun == KVCFG_E_BUSY) {
        chg_message(window, CHG_MSG_BUSY, nullptr);
        return CHG_R_BUSY;
      }
      chg_message(window, CHG_MSG_SESSION, nullptr);
      return failed();
    }
    if (ui->progress_create) ui->progress_create(window, count > 0xFFFF ? 0xFFFF : count);
  }

  // One pass for the deletions, one for additions and updates, in list order.
  int failure = 0;
  for (int pass = 0; pass < 2 && !failure; pass++) {
    for (CHANGE_BLOCK* b = result; b && !failure; b = chg_block_next(b)) {
      for (int i = 0; i < chg_block_count(b) && !failure; i++) {
        CHANGE_ENTRY* e = chg_block_entry(b, i);
        bool mine = pass == 0 ? e->action == 'D' : (e->action == 'A' || e->action == 'U');
        if (!mine) continue;
        if (chg_apply_entry(sess, table, domain, e) != 0) {
          failure = e->action == 'D' ? CHG_MSG_DELETE : e->action == 'U' ? CHG_MSG_UPDATE : CHG_MSG_ADD;
          break;
        }
        if (ui->progress_step) ui->progress_step(window);
        e->action = ' ';
      }
    }
  }
  if (count > 0 && !failure && kvCfgSess_commit(sess) != 0) failure = CHG_MSG_UPDATE;
  chg_list_free(result);
  if (failure) {
    kvCfgSess_rollback(sess);
    // Values staged for the write that failed stay with the CDBs; reopening them drops them, so
    // that no later write takes them.
    kvCfgAC_close_cdbs(ac);
    kvCfgAC_open_cdbs(ac, 1);
    g_remembered[0] = '\0';
    chg_message(window, failure, name.c_str());
    chg_set_error(5, -1, -1);  // class 5, number 255, code 0xFFFF
    if (ui->progress_destroy) ui->progress_destroy(window);
    return static_cast<int>(chg_error());
  }
  if (count > 0) g_remembered[0] = '\0';
  if (final_message) chg_message(window, CHG_MSG_DONE, name.c_str());
  if (count > 0 && ui->progress_destroy) ui->progress_destroy(window);
  return 0;
}
