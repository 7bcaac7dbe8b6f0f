// cfg_obj.cpp: the object database of a session: tag records, their selection by name or in
// order, and the add, update and delete of tags.
#include "cfg_core.h"

namespace kvcfg {

namespace {

// Header and related CDBs have K_CDB handles too, so the kind must be tested as well; a header's
// handle gives null here and the caller answers KVCFG_E_HANDLE.
Cdb* obj_of(KVCFG_CDB h) {
  Cdb* c = get<Cdb>(h, K_CDB);
  return c && c->kind == CDB_OBJECT ? c : nullptr;
}

Tag* tag_of(KVCFG_TAG h) { return get<Tag>(h, K_TAG); }

// Turns a public attribute code into an index that serves Tag::attr, kAttrMax and kAttrName alike:
// KVCFG_ATTR_NAME gives 0, and a code outside the range gives -1, which callers must test before
// indexing.
int attr_index(int attr) {
  return attr >= KVCFG_ATTR_NAME && attr <= KVCFG_ATTR_DESCRIPTION ? attr - KVCFG_ATTR_NAME : -1;
}

void fill(Tag* t, const TagRec& r) {
  for (int i = 0; i < kTagAttrs; i++) t->attr[i] = r.attr[i];
}

// The attributes of a tag record before they are written: a name, and every one within its
// maximum.
int check_tag(const Tag* t, ValErr* ve) {
  // Lengths are checked before the missing name, and the first attribute that is too long ends the
  // check. A name of 49 bytes fails against its maximum of 48; one of exactly 48 passes.
  // Attributes other than the name may be empty.
  for (int i = 0; i < kTagAttrs; i++) {
    if (int(t->attr[i].size()) <= kAttrMax[i]) continue;
    if (ve) {
      ve->code = KVCFG_E_TOOLONG;
      ve->field = kAttrName[i];
    }
    return report(KVCFG_E_TOOLONG, std::string("tag attribute ") + kAttrName[i] + ": " +
                                       std::to_string(t->attr[i].size()) + " characters, at most " +
                                       std::to_string(kAttrMax[i]));
  }
  if (t->attr[0].empty()) {
    if (ve) {
      ve->code = KVCFG_E_ARG;
      ve->field = kAttrName[0];
    }
    return report(KVCFG_E_ARG, "a tag needs a name");
  }
  return 0;
}

// A name another tag has already refuses the write, naming the name attribute.
int duplicate_name(const Tag* t, ValErr* ve) {
  if (ve) {
    ve->code = KVCFG_E_DUPLICATE;
    ve->field = kAttrName[0];
  }
  return report(KVCFG_E_DUPLICATE, "tag " + t->attr[0]);
}

// The common part of the add and the update of a tag: the handles, the tag record checked, then
// write(c, t, ve) in one write unit. need_current refuses the call while no tag is selected. A
// failure the validation error has no code for yet leaves its code there.
template <class W>
int write_tag(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err, bool need_current, W write) {
  Cdb* c = obj_of(obj);
  Tag* t = tag_of(tag);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  int bad;
  ValErr* ve = valerr_of(err, bad);
  if (bad) return bad;
  // This comes before the check of the record, so a call without a current tag leaves no field
  // name in the validation error.
  if (need_current && c->cur_tag == 0) return note(KVCFG_E_NOROW, "no tag selected");
  int e = check_tag(t, ve);
  // The lookups in write() run in the same unit as the write itself, so no other writer can take a
  // name between the duplicate check and the insert or update.
  if (!e) e = write_unit(c->sess, [&]() -> int { return write(c, t, ve); });
  // duplicate_name() and check_tag() have already set a code together with the field; this fills
  // in the rest, such as storage failures, which concern no single field.
  if (e && ve && !ve->code) ve->code = e;
  return e;
}

// Moves to the next listed tag that still exists. The list holds ids only, so each tag is read
// afresh and one deleted since the listing is passed over: with snap {4, 7, 9}, pos 1 and tag 7
// gone, the call delivers 9 and leaves pos at 3. At the end cur_tag becomes 0, which makes an
// update or delete answer KVCFG_E_NOROW, while the caller's record keeps its last contents.
int advance_tag(Cdb* c, Tag* t) {
  while (c->pos < c->snap.size()) {
    TagRec r;
    bool found = false;
    int e = c->sess->be->get_tag(c->snap[c->pos++], r, found);
    if (e) return report(e, c->sess->be->why);
    if (!found) continue;
    c->cur_tag = r.id;
    fill(t, r);
    return 0;
  }
  c->cur_tag = 0;
  return note(KVCFG_E_NOROW, "end of the tags");
}

}  // namespace

}  // namespace kvcfg

using namespace kvcfg;

extern "C" int kvCfgObj_get_cdb(KVCFG_SESS sess, KVCFG_CDB* out) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Sess* s = get<Sess>(sess, K_SESS);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  if (!out) return note(KVCFG_E_ARG);
  // A session has a single object database, made on the first request; later calls hand out the
  // same handle. The session owns it, and kvCfgSess_close() frees the handle.
  if (!s->obj) {
    auto c = std::make_unique<Cdb>();
    c->sess = s;
    c->kind = CDB_OBJECT;
    c->h = handle_new(K_CDB, c.get());
    // s->obj is still empty at this point, so a later call can try again once handles are free.
    if (!c->h) return report(KVCFG_E_NOMEM, "handle table full");
    s->obj = std::move(c);
  }
  *out = s->obj->h;
  return 0;
}

extern "C" int kvCfgTag_create(KVCFG_TAG* out) {
  KVCFG_LOCK;
  if (!out) return note(KVCFG_E_ARG);
  *out = 0;
  auto t = std::make_unique<Tag>();
  t->h = handle_new(K_TAG, t.get());
  // The unique_ptr still owns the record here and frees it; only after success does release()
  // leave it to kvCfgTag_destroy(). A tag record belongs to no session, so closing one does not
  // free it.
  if (!t->h) return report(KVCFG_E_NOMEM, "handle table full");
  *out = t.release()->h;
  return 0;
}

extern "C" int kvCfgTag_destroy(KVCFG_TAG* tag) {
  KVCFG_LOCK;
  if (!tag) return note(KVCFG_E_ARG);
  Tag* t = tag_of(*tag);
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  // The handle goes first, so that the table never leads to a deleted record.
  handle_free(t->h);
  delete t;
  *tag = 0;
  return 0;
}

extern "C" int kvCfgObj_select_begin(KVCFG_CDB obj) {
  KVCFG_LOCK;
  Cdb* c = obj_of(obj);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  // Starting again is allowed at any time and drops the earlier list and current tag.
  c->selecting = true;
  c->snap.clear();
  c->pos = 0;
  c->cur_tag = 0;
  int64_t n = 0;
  int e = c->sess->be->count_tags(n);
  if (e) {
    c->selecting = false;
    return report(e, c->sess->be->why);
  }
  // An empty database answers KVCFG_E_NOTAGS, yet the selection counts as begun: select_name and
  // select_first may follow, and so may select_end.
  return n ? 0 : note(KVCFG_E_NOTAGS);
}

extern "C" int kvCfgObj_select_name(KVCFG_CDB obj, const char* name, KVCFG_TAG tag) {
  KVCFG_LOCK;
  Cdb* c = obj_of(obj);
  Tag* t = tag_of(tag);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  if (!name) return note(KVCFG_E_ARG, "no tag name");
  if (!c->selecting) return note(KVCFG_E_STATE, "no selection begun on the object database");
  TagRec r;
  bool found = false;
  int e = c->sess->be->find_tag(name, r, found);
  if (e) return report(e, c->sess->be->why);
  if (!found) {
    // Nothing selected: the record holds no tag.
    c->cur_tag = 0;
    fill(t, TagRec());
    return note(KVCFG_E_NOTFOUND, std::string("tag ") + name);
  }
  // Only the current tag changes; snap and pos stay, so a following select_next goes on in the
  // list of the last select_first, or reports the end if there was none.
  c->cur_tag = r.id;
  fill(t, r);
  return 0;
}

extern "C" int kvCfgObj_select_first(KVCFG_CDB obj, KVCFG_TAG tag) {
  KVCFG_LOCK;
  Cdb* c = obj_of(obj);
  Tag* t = tag_of(tag);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  if (!c->selecting) return note(KVCFG_E_STATE, "no selection begun on the object database");
  // The list is read anew on each call, so a second select_first also sees tags added since the
  // first.
  c->pos = 0;
  int e = c->sess->be->list_tags(c->snap);
  if (e) {
    c->snap.clear();
    return report(e, c->sess->be->why);
  }
  return advance_tag(c, t);
}

extern "C" int kvCfgObj_select_next(KVCFG_CDB obj, KVCFG_TAG tag) {
  KVCFG_LOCK;
  Cdb* c = obj_of(obj);
  Tag* t = tag_of(tag);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  if (!c->selecting) return note(KVCFG_E_STATE, "no selection begun on the object database");
  return advance_tag(c, t);
}

extern "C" int kvCfgObj_select_end(KVCFG_CDB obj) {
  KVCFG_LOCK;
  Cdb* c = obj_of(obj);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  if (!c->selecting) return note(KVCFG_E_STATE, "no selection begun on the object database");
  // cur_tag is kept: update and delete test cur_tag and not selecting, so they still apply to the
  // last selected tag after the end of the selection.
  c->selecting = false;
  c->snap.clear();
  c->pos = 0;
  return 0;
}

extern "C" int kvCfgTag_get_attrval(KVCFG_TAG tag, int attr, char* buf, int size) {
  KVCFG_LOCK;
  // Emptied before any check, so that a caller who ignores the result code still finds a
  // terminated string.
  if (buf && size > 0) buf[0] = '\0';
  Tag* t = tag_of(tag);
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  int i = attr_index(attr);
  if (i < 0) return note(KVCFG_E_ARG, "tag attribute " + std::to_string(attr));
  return copy_out(t->attr[i], buf, size);
}

// The pointer leads into the tag record itself. It holds until that attribute is set again, a
// selection refills the record, or the tag is destroyed. A bad handle or attribute gives an empty
// string and records no failure.
extern "C" const char* kvCfgTag_get_attrvalp(KVCFG_TAG tag, int attr) {
  KVCFG_LOCK;
  Tag* t = tag_of(tag);
  int i = attr_index(attr);
  return t && i >= 0 ? t->attr[i].c_str() : "";
}

extern "C" int kvCfgTag_set_attrval(KVCFG_TAG tag, int attr, const char* value) {
  KVCFG_LOCK;
  Tag* t = tag_of(tag);
  if (!t) return note(KVCFG_E_HANDLE, "tag record");
  int i = attr_index(attr);
  if (i < 0) return note(KVCFG_E_ARG, "tag attribute " + std::to_string(attr));
  if (!value) return note(KVCFG_E_ARG, "no value");
  // An over-long value stays in the record so that the add or update fails too.
  t->attr[i] = value;
  if (int(t->attr[i].size()) > kAttrMax[i])
    return note(KVCFG_E_TOOLONG, std::string("tag attribute ") + kAttrName[i]);
  return 0;
}

extern "C" int kvCfgObj_select_update(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err) {
  KVCFG_LOCK;
  return write_tag(obj, tag, err, true, [](Cdb* c, Tag* t, ValErr* ve) -> int {
    TagRec cur, other;
    bool found = false;
    int x = c->sess->be->get_tag(c->cur_tag, cur, found);
    if (x) return report(x, c->sess->be->why);
    // Another session may have deleted the tag since it was selected.
    if (!found) return note(KVCFG_E_NOROW, "the selected tag is gone");
    if ((x = c->sess->be->find_tag(t->attr[0], other, found)) != 0) return report(x, c->sess->be->why);
    // Finding the tag itself is no clash, so its name may stay or change only in case. With tag 5
    // named Temp as the current one, TEMP finds id 5 and passes; if it finds id 8, the update is
    // refused.
    if (found && other.id != cur.id) return duplicate_name(t, ve);
    // The new attributes go into the record just read, which carries the id that update_tag()
    // needs.
    for (int i = 0; i < kTagAttrs; i++) cur.attr[i] = t->attr[i];
    x = c->sess->be->update_tag(cur);
    return x ? report(x, c->sess->be->why) : 0;
  });
}

extern "C" int kvCfgObj_add(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err) {
  KVCFG_LOCK;
  return write_tag(obj, tag, err, false, [](Cdb* c, Tag* t, ValErr* ve) -> int {
    TagRec r;
    bool found = false;
    int x = c->sess->be->find_tag(t->attr[0], r, found);
    if (x) return report(x, c->sess->be->why);
    if (found) return duplicate_name(t, ve);
    // The new record starts with no id; the backend assigns one. The added tag does not become the
    // current one.
    r = TagRec();
    for (int i = 0; i < kTagAttrs; i++) r.attr[i] = t->attr[i];
    x = c->sess->be->insert_tag(r);
    return x ? report(x, c->sess->be->why) : 0;
  });
}

extern "C" int kvCfgObj_select_delete(KVCFG_CDB obj) {
  KVCFG_LOCK;
  Cdb* c = obj_of(obj);
  if (!c) return note(KVCFG_E_HANDLE, "object database");
  if (c->cur_tag == 0) return note(KVCFG_E_NOROW, "no tag selected");
  int e = write_unit(c->sess, [&]() -> int {
    int x = c->sess->be->delete_tag(c->cur_tag);
    return x ? report(x, c->sess->be->why) : 0;
  });
  // After a failure the tag stays current, so the delete can be repeated. The list is left alone:
  // pos is already past this tag, so a loop may delete and then call select_next.
  if (!e) c->cur_tag = 0;
  return e;
}
