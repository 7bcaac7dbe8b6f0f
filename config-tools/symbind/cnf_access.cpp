// cnf_access.cpp: the operations of cnf_access.h over Cnfstore.
#include "cnf_access.h"

#include <strings.h>

#include <cstring>

#include "kvbdefs.h"
#include "sym_ui.h"

namespace {

// Wraps Cnfstore calls into short operations that release what they take. A caller opens a session
// and an AC, finds a header CDB by name, then reaches a table's related CDB by walking the
// header's rows; a field is read from whatever row the caller has selected. The tag operations
// share TagOp, which holds the handles and the selection on the object database until the function
// returns. Row and tag writes pass through the cnf_write functions, where two file-wide counters
// can turn a chosen write into a storage failure.
int g_fail_at = 0;   // the write that fails (1 = the next one); 0 none
int g_writes = 0;

// Counts a write; true when this one is to fail.
bool injected() {
  // Counted before the test, so a write made to fail is counted too. With g_fail_at at 3, two
  // writes pass, the third brings it to 0 and fails, and later writes pass again.
  g_writes++;
  if (g_fail_at > 0 && --g_fail_at == 0) return true;
  return false;
}

// A null on either side is no match, even against another null, so a missing name cannot select
// anything.
bool same_nocase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

void set_domain(KVCFG_CDB cdb, const char* domain) {
  // A null domain or a CDB without a domain field is no error: no domain is set. Callers place
  // this between select_begin and select_first.
  KVCFG_FLD dom = 0;
  if (domain && kvCfgCDB_get_domfld(cdb, &dom) == 0 && dom) kvCfgDom_set_value(dom, domain);
}

// Copies an attribute's whole text; false when it does not fit its slot.
bool copy_attr(KVCFG_TAG tag, int attr, char* out, size_t size) {
  // A null slot means the caller does not want this attribute; it counts as fitting so that the
  // chain in cnf_read_tag goes on.
  if (!out) return true;
  return kvb_copy(out, size, kvCfgTag_get_attrvalp(tag, attr)) == 0;
}

// What the tag operations share: the object database, a tag record (and a value-error record),
// a selection begun on it. Releases what it holds at the end.
struct TagOp {
  KVCFG_CDB obj = 0;
  KVCFG_TAG tag = 0;
  KVCFG_VALERR err = 0;
  bool selecting = false;
  bool ok = false;
  TagOp(KVCFG_SESS sess, bool with_err, bool allow_empty) {
    // An early return leaves ok false. The handles start at 0, so the destructor releases just
    // what was created by then.
    if (kvCfgObj_get_cdb(sess, &obj) != 0 || kvCfgTag_create(&tag) != 0) return;
    if (with_err && kvCfgValErr_create(&err) != 0) return;
    int r = kvCfgObj_select_begin(obj);
    // Without any tags the selection still has to be ended, but only cnf_put_tag, which passes
    // allow_empty, may go on: a first tag can be added, not read, updated or deleted.
    if (r == KVCFG_E_NOTAGS) {
      selecting = true;
      ok = allow_empty;
      return;
    }
    if (r != 0) return;
    selecting = true;
    ok = true;
  }
  ~TagOp() {
    // Released in the reverse of the order taken: the selection, then the error record, then the
    // tag record.
    if (selecting) kvCfgObj_select_end(obj);
    if (err) kvCfgValErr_destroy(&err);
    if (tag) kvCfgTag_destroy(&tag);
  }
  void end() {
    if (selecting) kvCfgObj_select_end(obj);
    // Cleared so that the destructor does not end the selection a second time.
    selecting = false;
  }
};

// Sets the four attributes Symbind writes; false when one is refused (too long).
bool set_attrs(KVCFG_TAG tag, const char* type, const char* domain, const char* desc, const char* dim) {
  // A null text is written as an empty one, so an update clears an attribute that is not given.
  // The chain stops at the first refusal and leaves the record partly set; callers then return
  // without writing it.
  return kvCfgTag_set_attrval(tag, TAG_ATTR_DOMAIN, domain ? domain : "") == 0 &&
         kvCfgTag_set_attrval(tag, TAG_ATTR_DIMENSION, dim ? dim : "") == 0 &&
         kvCfgTag_set_attrval(tag, TAG_ATTR_TYPE, type ? type : "") == 0 &&
         kvCfgTag_set_attrval(tag, TAG_ATTR_DESCRIPTION, desc ? desc : "") == 0;
}

}  // namespace

void cnf_base_name(const char* name, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!name) return;
  const char* b = std::strchr(name, '[');
  // For "MOTOR[3]" the bracket is at offset 5, so "MOTOR" is copied. A name that begins with '['
  // gives an empty base, which the tag operations refuse.
  kvb_copy_n(out, size, name, b ? static_cast<size_t>(b - name) : std::strlen(name));
}

int cnf_open_ac(const char* kvapp, const char* acfile, const char* task, KVCFG_SESS* sess, KVCFG_AC* ac) {
  if (!sess || !ac) return 1;
  *ac = 0;
  // Installed before the session opens, so that messages raised during the opening already go
  // through cnf_message_box.
  kvCfg_set_msgbox_handler(cnf_message_box);
  char home[4096];
  const char* inst = util_task_env("KVHOME", home, sizeof home);
  if (kvCfgSess_open(inst, kvapp, sess) != 0) return 1;
  return cnf_find_ac(acfile, task, *sess, ac);
}

int cnf_find_ac(const char* acfile, const char* task, KVCFG_SESS sess, KVCFG_AC* ac) {
  if (!ac) return 1;
  *ac = 0;
  for (int i = 0; i < kvCfgSess_num_ac(sess); i++) {
    KVCFG_AC a = 0;
    if (kvCfgSess_nth_ac(sess, i, &a) != 0) continue;
    // Both the task and the file name must match, without regard to case.
    if (same_nocase(kvCfgAC_get_task(a), task) && same_nocase(kvCfgAC_get_filename(a), acfile)) {
      *ac = a;
      return kvCfgAC_open_cdbs(a, 1) != 0 ? 1 : 0;
    }
  }
  return 1;
}

int cnf_close_ac(KVCFG_SESS* sess, KVCFG_AC ac) {
  // The CDBs are closed while their session is still open; the result comes from closing the
  // session alone.
  kvCfgAC_close_cdbs(ac);
  return kvCfgSess_close(sess) != 0 ? 1 : 0;
}

int cnf_find_header(KVCFG_AC ac, const char* name, KVCFG_CDB* out) {
  if (!out) return 1;
  *out = 0;
  int n = kvCfgAC_num_hdrcdb(ac);
  for (int i = 0; i < n; i++) {
    KVCFG_CDB c = 0;
    if (kvCfgAC_nth_hdrcdb(ac, i, &c) == 0 && same_nocase(kvCfgCDB_get_name(c), name)) {
      *out = c;
      return 0;
    }
  }
  return 1;
}

int cnf_find_related_in(KVCFG_CDB header, const char* selfld, const char* value, const char* domain,
                        const char* related, KVCFG_CDB* out) {
  if (!out) return 1;
  *out = 0;
  if (!selfld || !value) return 1;
  if (kvCfgCDB_select_begin(header) != 0) return 1;
  set_domain(header, domain);
  // The related CDBs are looked up again for each header row. For each one the selection criteria
  // are loaded first, then the value of `selfld` in them is compared with `value`, case included;
  // the first match wins.
  for (int r = kvCfgCDB_select_first(header); r == 0; r = kvCfgCDB_select_next(header)) {
    int n = kvCfgCDB_num_relatecdb(header);
    for (int i = 0; i < n; i++) {
      KVCFG_CDB rel = 0;
      if (kvCfgCDB_nth_relatecdb(header, i, &rel) != 0) continue;
      // A null `related` accepts a CDB of any name. This comparison is exact, unlike the one for
      // header names.
      if (related && std::strcmp(kvCfgCDB_get_name(rel), related) != 0) continue;
      if (kvCfgCDB_select_criteria(rel) != 0) continue;
      KVCFG_FLD sel = 0;
      char v[CNF_VALUE_SIZE];
      if (kvCfgCDB_find_selfld(rel, selfld, &sel) != 0 || kvCfgSel_get_value(sel, v, sizeof v) != 0) continue;
      if (std::strcmp(v, value) == 0) {
        // This early exit has to end the header's selection itself, as the exit after the loop
        // does.
        kvCfgCDB_select_end(header);
        *out = rel;
        return 0;
      }
    }
  }
  kvCfgCDB_select_end(header);
  return 1;
}

int cnf_find_related(KVCFG_CDB header, const char* selfld, const char* value, const char* domain, KVCFG_CDB* out) {
  return cnf_find_related_in(header, selfld, value, domain, nullptr, out);
}

int cnf_count_rows(KVCFG_CDB cdb, const char* domain) {
  // -1 keeps a selection that could not begin apart from an empty table, which gives 0. The count
  // begins and ends its own selection, so callers run it before starting theirs on the same CDB.
  if (kvCfgCDB_select_begin(cdb) != 0) return -1;
  set_domain(cdb, domain);
  int n = 0;
  for (int r = kvCfgCDB_select_first(cdb); r == 0; r = kvCfgCDB_select_next(cdb)) n++;
  kvCfgCDB_select_end(cdb);
  return n;
}

int cnf_read_field(KVCFG_CDB cdb, const char* name, char* out) {
  if (!out) return 1;
  KVCFG_FLD f = 0;
  if (kvCfgCDB_find_fld(cdb, name, &f) != 0) return 1;
  char v[CNF_VALUE_SIZE];
  // A value longer than 255 characters is not read cut: the field counts as unreadable.
  if (kvCfgFld_get_value(f, v, sizeof v) != 0) return 1;
  // Copied only after the whole value was read, so `out` keeps its old text on failure. The +1
  // carries the terminator.
  std::memcpy(out, v, std::strlen(v) + 1);
  return 0;
}

int cnf_read_tag(KVCFG_SESS sess, const char* name, char* type, char* domain, char* desc, char* dim) {
  TagOp op(sess, false, false);
  if (!op.ok || !name) return 1;
  if (kvCfgObj_select_name(op.obj, name, op.tag) != 0) return 1;
  // The chain stops at the first text that does not fit, when earlier slots are already filled;
  // after a 1 the caller must use none of them.
  bool fits = copy_attr(op.tag, TAG_ATTR_DOMAIN, domain, CNF_DOMAIN_SIZE) &&
              copy_attr(op.tag, TAG_ATTR_TYPE, type, CNF_TYPE_SIZE) &&
              copy_attr(op.tag, TAG_ATTR_DESCRIPTION, desc, CNF_DESC_SIZE) &&
              copy_attr(op.tag, TAG_ATTR_DIMENSION, dim, CNF_DIM_SIZE);
  return fits ? 0 : 1;
}

int cnf_delete_tag(KVCFG_SESS sess, const char* name) {
  char base[CNF_VALUE_SIZE];
  cnf_base_name(name, base, sizeof base);
  TagOp op(sess, false, false);
  if (!op.ok || !base[0]) return 1;
  // The delete below takes no name: it acts on the tag that this call made current.
  if (kvCfgObj_select_name(op.obj, base, op.tag) != 0) return 1;
  return cnf_write_tag_delete(op.obj) != 0 ? 1 : 0;  // a delete that failed is a failure
}

int cnf_update_tag(KVCFG_SESS sess, const char* name, const char* type, const char* domain, const char* desc,
                   const char* dim) {
  char base[CNF_VALUE_SIZE];
  cnf_base_name(name, base, sizeof base);
  TagOp op(sess, true, false);
  if (!op.ok || !base[0]) return 1;
  if (kvCfgObj_select_name(op.obj, base, op.tag) != 0) return 1;
  if (!set_attrs(op.tag, type, domain, desc, dim)) return 1;
  return cnf_write_tag_update(op.obj, op.tag, op.err) != 0 ? 1 : 0;
}

int cnf_put_tag(KVCFG_SESS sess, const char* name, const char* type, const char* domain, const char* desc,
                const char* dim) {
  char base[CNF_VALUE_SIZE];
  cnf_base_name(name, base, sizeof base);
  TagOp op(sess, true, true);
  if (!op.ok || !base[0]) return 1;
  // A tag that is found is rewritten in place; otherwise the code below adds it.
  if (kvCfgObj_select_name(op.obj, base, op.tag) == 0) {
    if (!set_attrs(op.tag, type, domain, desc, dim)) return 1;
    return cnf_write_tag_update(op.obj, op.tag, op.err) != 0 ? 1 : 0;
  }
  // The new tag starts from a fresh record, so nothing the lookup may have left in the old one is
  // stored with it.
  kvCfgTag_destroy(&op.tag);
  if (kvCfgTag_create(&op.tag) != 0) return 1;
  // The add runs outside the selection, so the selection is ended first.
  op.end();
  if (kvCfgTag_set_attrval(op.tag, TAG_ATTR_NAME, base) != 0 || !set_attrs(op.tag, type, domain, desc, dim))
    return 1;
  return cnf_write_tag_add(op.obj, op.tag, op.err) != 0 ? 1 : 0;
}

int cnf_message_box(const char* caption, const char* text, int style) {
  const SYM_UI* ui = sym_ui();
  // A user interface without a message box drops the message; the answer still depends on the
  // style alone.
  if (ui->message_box) ui->message_box(nullptr, caption, text, style | SYM_MB_ICONSTOP | SYM_MB_SYSTEMMODAL);
  return style != 0 ? 1 : 0;
}

int cnf_write_row_update(KVCFG_CDB cdb, KVCFG_VALERR err) {
  // An injected failure replaces the Cnfstore call, so nothing is written. The other write
  // functions work the same way.
  return injected() ? KVCFG_E_STORAGE : kvCfgCDB_select_update(cdb, err);
}
int cnf_write_row_insert(KVCFG_CDB cdb, KVCFG_VALERR err) {
  return injected() ? KVCFG_E_STORAGE : kvCfgCDB_row_insert(cdb, err);
}
int cnf_write_row_delete(KVCFG_CDB cdb) { return injected() ? KVCFG_E_STORAGE : kvCfgCDB_select_delete(cdb); }
int cnf_write_tag_update(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err) {
  return injected() ? KVCFG_E_STORAGE : kvCfgObj_select_update(obj, tag, err);
}
int cnf_write_tag_add(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err) {
  return injected() ? KVCFG_E_STORAGE : kvCfgObj_add(obj, tag, err);
}
int cnf_write_tag_delete(KVCFG_CDB obj) { return injected() ? KVCFG_E_STORAGE : kvCfgObj_select_delete(obj); }

void cnf_fail_write_at(int n) {
  // Zero or less turns the failure off. Resetting the counter too lets a test run once with 0,
  // read cnf_write_count, and then repeat the run with n from 1 up to that count.
  g_fail_at = n > 0 ? n : 0;
  g_writes = 0;
}

int cnf_write_count() { return g_writes; }
