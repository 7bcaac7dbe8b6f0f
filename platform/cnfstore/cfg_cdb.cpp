// cfg_cdb.cpp: header and related configuration databases: selections, the fields of the
// current row, staged values, and the update, insert and delete of rows.
#include <cerrno>
#include <cstdlib>

#include "cfg_core.h"

namespace kvcfg {

namespace {

// A header or related CDB (the object database has calls of its own).
Cdb* rows_cdb(KVCFG_CDB h) {
  // For an object database handle the null makes callers answer KVCFG_E_HANDLE, the same as for a
  // stale handle.
  Cdb* c = get<Cdb>(h, K_CDB);
  return c && c->kind != CDB_OBJECT ? c : nullptr;
}

Fld* fld_of(KVCFG_FLD h) { return get<Fld>(h, K_FLD); }

// The field of c with the given role and name, the name in any case.
const Fld* named_field(const Cdb* c, int role, const std::string& name) {
  // The first match in the order of flds wins. Asking for one role keeps a plain field and a
  // selection field of the same name apart, which header_field relies on.
  for (const auto& f : c->flds)
    if (f->def->role == role && same_nocase(f->def->name, name)) return f.get();
  return nullptr;
}

// The header field a selection field of a related CDB stands for.
const FldDef* header_field(const Fld* sel) {
  const Cdb* h = sel->cdb->header;
  // Only a related CDB has a header to look in; for the rest there is nothing a selection field
  // could stand for.
  if (!h) return nullptr;
  const Fld* f = named_field(h, ROLE_PLAIN, sel->def->name);
  return f ? f->def : nullptr;
}

RowFilter filter_of(const Cdb* c) {
  RowFilter f;
  f.by_domain = c->dom_set;
  f.domain = c->dom;
  // A related CDB not yet linked by kvCfgCDB_select_criteria has crit.id 0 and gets no parent
  // filter, so its selection runs over the rows of every header row.
  f.by_parent = c->kind == CDB_RELATED && c->crit.id != 0;
  f.parent = c->crit.id;
  return f;
}

// Makes the next row of the selection that still exists (and still fits it) the current one.
int advance(Cdb* c) {
  RowFilter f = filter_of(c);
  while (c->pos < c->snap.size()) {
    RowRec r;
    bool found = false;
    // The snapshot holds ids only, so each row is read afresh, and pos moves on before the row is
    // judged. With snap {4, 7, 9} and row 7 deleted after kvCfgCDB_select_first listed it, the
    // call after row 4 passes over 7 and makes 9 current.
    int e = c->sess->be->get_row(c->snap[c->pos++], r, found);
    if (e) return report(e, c->sess->be->why);
    // A row may have changed its domain since it was listed, hence the second test. The filter is
    // built anew on each call, so linking to a different header row in mid-selection makes the
    // remaining rows of the old one drop out.
    if (!found || (f.by_domain && r.domain != f.domain) || (f.by_parent && r.parent != f.parent)) continue;
    c->cur = std::move(r);
    return 0;
  }
  // The empty record has id 0, the mark for no current row, so an update or delete after the end
  // answers KVCFG_E_NOROW instead of touching the last row again.
  c->cur = RowRec();
  return note(KVCFG_E_NOROW, "end of the selection of " + c->def->name);
}

void clear_staged(Cdb* c) {
  c->staged.clear();
  c->staged_dom.reset();
  c->staged_seq.reset();
}

// A value too long for its field refuses the whole write, naming the field.
int check_length(const Cdb* c, const FldDef* f, const std::string& v, ValErr* ve) {
  if (int(v.size()) <= f->maxlen) return 0;
  if (ve) {
    ve->code = KVCFG_E_TOOLONG;
    ve->field = f->name;
  }
  return report(KVCFG_E_TOOLONG, "field " + f->name + " of " + c->def->name + ": " +
                                     std::to_string(v.size()) + " characters, at most " +
                                     std::to_string(f->maxlen));
}

// The staged values applied to row r, every value checked first.
int apply_staged(Cdb* c, RowRec& r, ValErr* ve) {
  // A failure can leave r half filled. Callers therefore pass a local record and move it into cur
  // only after the whole write has succeeded.
  for (const auto& [fid, v] : c->staged) {
    for (const auto& f : c->flds)
      if (f->def->id == fid)
        if (int e = check_length(c, f->def, v, ve)) return e;
    r.vals[fid] = v;
  }
  if (c->staged_dom) r.domain = *c->staged_dom;
  // The domain is measured even when none was staged: kvCfgCDB_row_insert may have taken it from
  // the selection, where kvCfgDom_set_value checks no length, or from the header row, whose own
  // field may allow more.
  if (const Fld* d = c->field(ROLE_DOMAIN))
    if (int e = check_length(c, d->def, r.domain, ve)) return e;
  return 0;
}

}  // namespace

}  // namespace kvcfg

using namespace kvcfg;

extern "C" const char* kvCfgCDB_get_name(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = get<Cdb>(cdb, K_CDB);
  if (!c) return "";
  // The text is the definition's own string, not a copy: the caller must not free it or use it
  // after the definition is gone.
  return c->kind == CDB_OBJECT ? "OBJECT" : c->def->name.c_str();
}

extern "C" int kvCfgCDB_num_relatecdb(KVCFG_CDB header) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(header);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  return int(c->related.size());
}

extern "C" int kvCfgCDB_nth_relatecdb(KVCFG_CDB header, int index, KVCFG_CDB* out) {
  KVCFG_LOCK;
  // Cleared before any check, so that a caller who ignores the result holds 0, which handle_get
  // refuses, and not an older handle.
  if (out) *out = 0;
  Cdb* c = rows_cdb(header);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!out || index < 0 || size_t(index) >= c->related.size()) return note(KVCFG_E_ARG, "related CDB index");
  *out = c->related[size_t(index)]->h;
  return 0;
}

extern "C" int kvCfgCDB_select_criteria(KVCFG_CDB related) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(related);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (c->kind != CDB_RELATED) return note(KVCFG_E_ARG, c->def->name + " is not a related CDB");
  if (c->header->cur.id == 0) return note(KVCFG_E_NOROW, "header " + c->header->def->name + " has no current row");
  // This is a copy. Moving the header to another row changes neither the link nor the selection
  // field values until this call is made again. kvCfgCDB_row_insert takes the parent of new rows
  // from here too.
  c->crit = c->header->cur;
  return 0;
}

extern "C" int kvCfgCDB_find_selfld(KVCFG_CDB related, const char* name, KVCFG_FLD* out) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Cdb* c = rows_cdb(related);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!name || !out) return note(KVCFG_E_ARG);
  const Fld* f = named_field(c, ROLE_SELECTION, name);
  if (!f) return note(KVCFG_E_NOTFOUND, std::string("selection field ") + name);
  *out = f->h;
  return 0;
}

extern "C" int kvCfgSel_get_value(KVCFG_FLD selfld, char* buf, int size) {
  KVCFG_LOCK;
  if (buf && size > 0) buf[0] = '\0';
  Fld* f = fld_of(selfld);
  if (!f || f->def->role != ROLE_SELECTION) return note(KVCFG_E_HANDLE, "selection field");
  if (f->cdb->crit.id == 0) return note(KVCFG_E_NOCRIT, f->cdb->def->name);
  const FldDef* hf = header_field(f);
  // A header without a plain field of this name, or a header row without a value for it, both end
  // at end() and give an empty text, not an error.
  auto it = hf ? f->cdb->crit.vals.find(hf->id) : f->cdb->crit.vals.end();
  return copy_out(it == f->cdb->crit.vals.end() ? std::string() : it->second, buf, size);
}

extern "C" int kvCfgCDB_select_begin(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  // Two flags hold the state of a selection. Here both become true and the domain may be set;
  // kvCfgCDB_select_first clears dom_allowed, which opens kvCfgCDB_select_next;
  // kvCfgCDB_select_end clears both. Beginning again drops an unfinished selection and its domain
  // but leaves the current row and the staged values alone.
  c->selecting = true;
  c->dom_allowed = true;
  c->dom_set = false;
  c->dom.clear();
  c->snap.clear();
  c->pos = 0;
  return 0;
}

// The handle of a CDB's field of one role (domain or sequence); what names it in the error.
static int role_field(KVCFG_CDB cdb, KVCFG_FLD* out, int role, const char* what) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!out) return note(KVCFG_E_ARG);
  Fld* f = c->field(role);
  if (!f) return note(KVCFG_E_NOTFOUND, c->def->name + " has no " + what + " field");
  *out = f->h;
  return 0;
}

extern "C" int kvCfgCDB_get_domfld(KVCFG_CDB cdb, KVCFG_FLD* out) {
  return role_field(cdb, out, ROLE_DOMAIN, "domain");
}

extern "C" int kvCfgDom_set_value(KVCFG_FLD domfld, const char* domain) {
  KVCFG_LOCK;
  Fld* f = fld_of(domfld);
  if (!f || f->def->role != ROLE_DOMAIN) return note(KVCFG_E_HANDLE, "domain field");
  if (!domain) return note(KVCFG_E_ARG, "no domain");
  Cdb* c = f->cdb;
  // The ids are listed under the domain and advance tests each row against it, so a change after
  // kvCfgCDB_select_first would set the filter against rows listed for another domain.
  if (!c->selecting || !c->dom_allowed) return note(KVCFG_E_STATE, "the domain is set between select_begin and select_first");
  c->dom_set = true;
  c->dom = domain;
  return 0;
}

extern "C" int kvCfgCDB_select_first(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!c->selecting) return note(KVCFG_E_STATE, "no selection begun on " + c->def->name);
  c->dom_allowed = false;
  c->pos = 0;
  // A second call within the same selection lists the rows again under the same domain and
  // restarts at the first.
  int e = c->sess->be->list_rows(c->def->id, filter_of(c), c->snap);
  if (e) {
    // With the list emptied, a later kvCfgCDB_select_next reports the end of the selection and
    // does not walk a partial listing.
    c->snap.clear();
    return report(e, c->sess->be->why);
  }
  return advance(c);
}

extern "C" int kvCfgCDB_select_next(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!c->selecting || c->dom_allowed) return note(KVCFG_E_STATE, "select_next before select_first");
  return advance(c);
}

extern "C" int kvCfgCDB_select_end(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!c->selecting) return note(KVCFG_E_STATE, "no selection begun on " + c->def->name);
  // The current row stays current: a related CDB may still be restricted to it.
  c->selecting = false;
  // The domain itself (dom, dom_set) is kept, so kvCfgCDB_row_insert still gives it to new rows
  // until the next kvCfgCDB_select_begin.
  c->dom_allowed = false;
  c->snap.clear();
  c->pos = 0;
  return 0;
}

extern "C" int kvCfgCDB_select_current(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (c->cur.id == 0) return note(KVCFG_E_NOROW, c->def->name);
  RowRec r;
  bool found = false;
  // Read into a local record so that a storage failure leaves the current row as it was; only a
  // row known to be gone empties it. The selection's filter plays no part here.
  int e = c->sess->be->get_row(c->cur.id, r, found);
  if (e) return report(e, c->sess->be->why);
  if (!found) {
    c->cur = RowRec();
    return note(KVCFG_E_NOROW, "the current row of " + c->def->name + " is gone");
  }
  c->cur = std::move(r);
  return 0;
}

extern "C" int kvCfgCDB_find_fld(KVCFG_CDB cdb, const char* name, KVCFG_FLD* out) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!name || !out) return note(KVCFG_E_ARG);
  const Fld* f = named_field(c, ROLE_PLAIN, name);
  if (!f) return note(KVCFG_E_NOTFOUND, std::string("field ") + name + " of " + c->def->name);
  *out = f->h;
  return 0;
}

extern "C" int kvCfgCDB_num_fld(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  int n = 0;
  // Domain, sequence and selection fields are left out, so valid indexes for kvCfgCDB_nth_fld run
  // from 0 to this count less one.
  for (const auto& f : c->flds) n += f->def->role == ROLE_PLAIN;
  return n;
}

extern "C" int kvCfgCDB_nth_fld(KVCFG_CDB cdb, int index, KVCFG_FLD* out) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (!out || index < 0) return note(KVCFG_E_ARG, "field index");
  int n = 0;
  // The index counts plain fields only, because n++ runs just when the role matches. With the
  // roles domain, plain, sequence, plain, index 1 skips the first three and gives the fourth
  // field.
  for (const auto& f : c->flds)
    if (f->def->role == ROLE_PLAIN && n++ == index) {
      *out = f->h;
      return 0;
    }
  return note(KVCFG_E_ARG, "field index");
}

extern "C" int kvCfgFld_get_size(KVCFG_FLD fld) {
  KVCFG_LOCK;
  Fld* f = fld_of(fld);
  if (!f) return note(KVCFG_E_HANDLE, "field");
  return f->def->maxlen;
}

extern "C" int kvCfgFld_get_value(KVCFG_FLD fld, char* buf, int size) {
  KVCFG_LOCK;
  if (buf && size > 0) buf[0] = '\0';
  Fld* f = fld_of(fld);
  if (!f) return note(KVCFG_E_HANDLE, "field");
  // A selection field reads the linked header row, not the current row, so this must come before
  // the test for one. The nested call takes KVCFG_LOCK again on the same thread, which the
  // recursive mutex permits.
  if (f->def->role == ROLE_SELECTION) return kvCfgSel_get_value(fld, buf, size);
  const RowRec& r = f->cdb->cur;
  if (r.id == 0) return note(KVCFG_E_NOROW, f->cdb->def->name);
  if (f->def->role == ROLE_DOMAIN) return copy_out(r.domain, buf, size);
  if (f->def->role == ROLE_SEQUENCE) return copy_out(std::to_string(r.seq), buf, size);
  auto it = r.vals.find(f->def->id);
  return copy_out(it == r.vals.end() ? std::string() : it->second, buf, size);
}

extern "C" int kvCfgFld_set_value(KVCFG_FLD fld, const char* value) {
  KVCFG_LOCK;
  Fld* f = fld_of(fld);
  if (!f) return note(KVCFG_E_HANDLE, "field");
  if (!value) return note(KVCFG_E_ARG, "no value");
  // Values only wait in the CDB here; kvCfgCDB_select_update or kvCfgCDB_row_insert writes them.
  // Until then kvCfgFld_get_value still returns the value of the current row.
  Cdb* c = f->cdb;
  std::string v = value;
  switch (f->def->role) {
    case ROLE_SELECTION:
      return note(KVCFG_E_ARG, "a selection field takes its value from the header row");
    case ROLE_SEQUENCE: {
      char* end = nullptr;
      errno = 0;
      // strtoull alone accepts too much: it reads an empty text as 0, stops quietly at the letter
      // in "12a" and negates a number with a minus sign. The tests below refuse these. 4294967295
      // passes, 4294967296 does not, and errno, cleared above, tells of overflow beyond 64 bits.
      unsigned long long n = std::strtoull(value, &end, 10);
      if (v.empty() || *end || errno || n > UINT32_MAX || v[0] == '-' || v[0] == '+' || v[0] == ' ')
        return note(KVCFG_E_ARG, "sequence value " + v);
      c->staged_seq = uint32_t(n);
      return 0;
    }
    case ROLE_DOMAIN:
      c->staged_dom = v;
      break;
    default:
      c->staged[f->def->id] = v;
  }
  // An over-long value stays staged so that the write it was meant for fails too.
  if (int(v.size()) > f->def->maxlen)
    return note(KVCFG_E_TOOLONG, "field " + f->def->name + ": " + std::to_string(v.size()) +
                                     " characters, at most " + std::to_string(f->def->maxlen));
  return 0;
}

extern "C" int kvCfgCDB_get_seqfld(KVCFG_CDB cdb, KVCFG_FLD* out) {
  return role_field(cdb, out, ROLE_SEQUENCE, "sequence");
}

extern "C" int kvCfgSeq_get_value(KVCFG_FLD seqfld, uint32_t* value) {
  KVCFG_LOCK;
  if (value) *value = 0;
  Fld* f = fld_of(seqfld);
  if (!f || f->def->role != ROLE_SEQUENCE) return note(KVCFG_E_HANDLE, "sequence field");
  if (!value) return note(KVCFG_E_ARG);
  if (f->cdb->cur.id == 0) return note(KVCFG_E_NOROW, f->cdb->def->name);
  *value = f->cdb->cur.seq;
  return 0;
}

extern "C" int kvCfgSeq_set_value(KVCFG_FLD seqfld, uint32_t value) {
  KVCFG_LOCK;
  Fld* f = fld_of(seqfld);
  if (!f || f->def->role != ROLE_SEQUENCE) return note(KVCFG_E_HANDLE, "sequence field");
  f->cdb->staged_seq = value;
  return 0;
}

extern "C" int kvCfgValErr_create(KVCFG_VALERR* out) {
  KVCFG_LOCK;
  if (!out) return note(KVCFG_E_ARG);
  // The unique_ptr owns the record until it has a handle, so a full handle table frees it on
  // return. After release() the handle is the only way to it, and kvCfgValErr_destroy must end it.
  auto v = std::make_unique<ValErr>();
  v->h = handle_new(K_VALERR, v.get());
  if (!v->h) return report(KVCFG_E_NOMEM, "handle table full");
  *out = v.release()->h;
  return 0;
}

extern "C" int kvCfgValErr_destroy(KVCFG_VALERR* err) {
  KVCFG_LOCK;
  if (!err) return note(KVCFG_E_ARG);
  ValErr* v = get<ValErr>(*err, K_VALERR);
  if (!v) return note(KVCFG_E_HANDLE, "value-error record");
  // The handle goes first, so that no lookup can reach the record once it is deleted.
  handle_free(v->h);
  delete v;
  *err = 0;
  return 0;
}

extern "C" int kvCfgValErr_get_code(KVCFG_VALERR err) {
  KVCFG_LOCK;
  ValErr* v = get<ValErr>(err, K_VALERR);
  return v ? v->code : note(KVCFG_E_HANDLE, "value-error record");
}

extern "C" const char* kvCfgValErr_get_field(KVCFG_VALERR err) {
  KVCFG_LOCK;
  ValErr* v = get<ValErr>(err, K_VALERR);
  // The pointer is into the record: it holds only until the record is destroyed or passed to
  // another write, which clears the field.
  return v ? v->field.c_str() : "";
}

extern "C" int kvCfgCDB_select_update(KVCFG_CDB cdb, KVCFG_VALERR err) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  int bad;
  ValErr* ve = valerr_of(err, bad);
  if (bad) return bad;
  if (c->cur.id == 0) return note(KVCFG_E_NOROW, c->def->name);
  RowRec r;
  int e = write_unit(c->sess, [&]() -> int {
    bool found = false;
    // The row is read again inside the write unit and the staged values are laid over that copy,
    // so changes others made to its other fields since it became current are kept.
    int x = c->sess->be->get_row(c->cur.id, r, found);
    if (x) return report(x, c->sess->be->why);
    if (!found) return note(KVCFG_E_NOROW, "the current row of " + c->def->name + " is gone");
    if ((x = apply_staged(c, r, ve)) != 0) return x;
    if (c->staged_seq) r.seq = *c->staged_seq;
    x = c->sess->be->update_row(r);
    return x ? report(x, c->sess->be->why) : 0;
  });
  if (e) {
    // check_length has already set code and field for an over-long value. Other failures set the
    // code alone and leave the field empty.
    if (ve && !ve->code) ve->code = e;
    return e;
  }
  // Reached only after a successful write. On a failure the staged values and the current row
  // stay, so the caller can correct one field and try again.
  c->cur = std::move(r);
  clear_staged(c);
  return 0;
}

extern "C" int kvCfgCDB_row_insert(KVCFG_CDB cdb, KVCFG_VALERR err) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  int bad;
  ValErr* ve = valerr_of(err, bad);
  if (bad) return bad;
  if (c->kind == CDB_RELATED && c->crit.id == 0) return note(KVCFG_E_NOCRIT, c->def->name);
  RowRec r;
  r.cdb = c->def->id;
  r.parent = c->kind == CDB_RELATED ? c->crit.id : 0;
  // A new row's domain: the one staged, else the selection's, else its header row's.
  if (c->dom_set) r.domain = c->dom;
  else if (r.parent) r.domain = c->crit.domain;
  int e = write_unit(c->sess, [&]() -> int {
    int x = apply_staged(c, r, ve);
    if (x) return x;
    if (r.parent) {
      RowRec p;
      bool found = false;
      // The link is a copy that may be out of date. Looking the header row up inside the write
      // unit keeps a new row from naming a parent that was deleted meanwhile.
      if ((x = c->sess->be->get_row(r.parent, p, found)) != 0) return report(x, c->sess->be->why);
      if (!found) return report(KVCFG_E_NOCRIT, "the header row of " + c->def->name + " is gone");
    }
    // A staged 0 counts as none here and asks for the next number, whereas kvCfgCDB_select_update
    // writes it as 0.
    if (c->staged_seq && *c->staged_seq) {
      r.seq = *c->staged_seq;
    } else {
      int64_t max = -1;
      if ((x = c->sess->be->max_seq(c->def->id, max)) != 0) return report(x, c->sess->be->why);
      // One past the highest number is used and gaps are not filled: rows 3 and 8 give 9, and a
      // CDB without rows, where max is -1, gives 0. At 4294967295 the sum would wrap to 0, so the
      // insert is refused.
      if (max >= int64_t(UINT32_MAX)) return report(KVCFG_E_SEQ, c->def->name);
      r.seq = uint32_t(max + 1);
    }
    x = c->sess->be->insert_row(r);
    return x ? report(x, c->sess->be->why) : 0;
  });
  if (e) {
    if (ve && !ve->code) ve->code = e;
    return e;
  }
  c->cur = std::move(r);
  clear_staged(c);
  return 0;
}

extern "C" int kvCfgCDB_select_delete(KVCFG_CDB cdb) {
  KVCFG_LOCK;
  Cdb* c = rows_cdb(cdb);
  if (!c) return note(KVCFG_E_HANDLE, "CDB");
  if (c->cur.id == 0) return note(KVCFG_E_NOROW, c->def->name);
  int e = write_unit(c->sess, [&]() -> int {
    int64_t n = 0;
    // Counting and deleting share one write unit, so that no related row can be added between the
    // two and be left without its header row.
    int x = c->sess->be->count_children(c->cur.id, n);
    if (x) return report(x, c->sess->be->why);
    if (n > 0)
      return report(KVCFG_E_INUSE, "a row of " + c->def->name + " is named by " + std::to_string(n) +
                                       " related rows");
    x = c->sess->be->delete_row(c->cur.id);
    return x ? report(x, c->sess->be->why) : 0;
  });
  if (e) return e;
  // Only the current row is emptied. The snapshot and pos stay, so kvCfgCDB_select_next goes on
  // with the row after the deleted one.
  c->cur = RowRec();
  return 0;
}
