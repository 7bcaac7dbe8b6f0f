// cause_resolve.cpp: an entered cause code and class resolved against the task's configured
// causes, spcudcc and the external cause table, and the names of code and class ids in CODE_MST
// and CLASS_MST, cached per SPC object.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbs_dbmt.h"
#include "spccause.h"
#include "spccfg.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

constexpr int CAUSE_TABLE = 400;
constexpr const char* CAUSE_FILE = "spcudcc";
constexpr int CAUSE_TRACE = 7;
constexpr int CAUSE_HDR_SIZE = 80;

void trace(const char* text) {
  if (spc_trace_level >= CAUSE_TRACE) spc_trace(text, CAUSE_TRACE);
}

// The master table of the kind in the object's session, or null.
DBS_DBMT* master_of(SPC_REC* obj, int kind) {
  // Each level is tested before it is used, and nmaster before the index. A result that is not
  // null thus also proves obj->gtbl is set, which cause_map_get and cause_add rely on when they
  // read its session.
  GTBL* g = obj ? obj->gtbl : nullptr;
  GTBL_COMMON* c = g ? g->common : nullptr;
  int at = kind == CAUSE_KIND_CODE ? MT_CODE : MT_CLASS;
  if (!c || !c->master || c->nmaster <= at) return nullptr;
  return c->master[at];
}

// A longer name is cut to fit and always terminated; a null source gives an empty name.
void copy_name(char (&dst)[CAUSE_NAME_SIZE], const char* src) {
  std::snprintf(dst, sizeof dst, "%s", src ? src : "");
}

// The new entry belongs to the list it is attached to. A failure is reported here, so callers only
// pass the null on.
CAUSE_MAP* new_map(SPC_REC* obj, CAUSE_MAP** map, int kind, int16_t id, const char* name) {
  CAUSE_MAP* m = static_cast<CAUSE_MAP*>(spc_zalloc(sizeof(CAUSE_MAP)));
  if (!m || list_attach(map, &m, offsetof(CAUSE_MAP, next), offsetof(CAUSE_MAP, prev), LIST_TAIL) != 0) {
    std::free(m);
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(15410, {spc_msg_text(15221)}), SPC_SEV_CODE);
    return nullptr;
  }
  m->kind = uint8_t(kind);
  m->id = id;
  copy_name(m->name, name);
  return m;
}

// Both kind and id must match, because a code and a class may have the same id.
CAUSE_MAP* in_map(CAUSE_MAP* map, int kind, int16_t id) {
  for (CAUSE_MAP* m = map; m; m = m->next)
    if (m->kind == kind && m->id == id) return m;
  return nullptr;
}

}  // namespace

// Asks the nearest source first: the task's list, then the file, then the external table. Returns
// 0 for a configured cause, 1 for one known only to the external table and -1 for none, with
// assignable left unset. The class comes before the code here, while both search functions take
// the code first.
int cause_resolve(SPC_REC* obj, const char* cls, const char* code, int32_t* assignable) {
  if (!obj || !obj->task || !cls || !code || !assignable) return -1;
  for (CAUSE_CFG* c = obj->task->causes; c; c = c->next)
    if (strcasecmp(c->code, code) == 0 && strcasecmp(c->cls, cls) == 0) {
      *assignable = c->assignable;
      return 0;
    }
  CAUSE_CFG* found = nullptr;
  if (cause_search_ct(obj, code, cls, &found) == 0 && found) {
    *assignable = found->assignable;
    return 0;
  }
  if (cause_search_exca(obj, code, cls, assignable) == 0) return 1;
  return -1;
}

// Returns 0 when found, -100 when there is no match and -1 on a bad argument or when no entry can
// be made. cause_resolve treats both failures alike and goes on to the external table.
int cause_search_ct(SPC_REC* obj, const char* code, const char* cls, CAUSE_CFG** out) {
  if (!obj || !obj->task || !code || !cls || !out) return -1;
  TASK_REC* t = obj->task;
  *out = nullptr;
  trace(spc_text_fmt("Searching CT for Cause Code %s, Class %s", {code, cls}));
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, CAUSE_FILE, t);
  if (n <= 0) {
    trace("Match Not Found in KVCM Panel");
    // A result of 0 still leaves a file to close; a negative one does not.
    if (n == 0) cfg_close(CFG_SRC_CT, &h, t);
    return -100;
  }
  // The search looks at every cause header of the file, so one search answers for all of them.
  int rc = -100;
  SPCCT_CAUSE rec{};
  if (cfg_find_cause_hdr(CFG_SRC_CT, &h, CAUSE_TABLE, code, cls) == 0 &&
      cfg_read_hdr(CFG_SRC_CT, &h, &rec, CAUSE_HDR_SIZE) == 0) {
    // The record is outside input: its texts end within their fields.
    char rcode[CAUSE_NAME_SIZE], rcls[CAUSE_NAME_SIZE];
    spc_ct_text(rcode, sizeof rcode, rec.code, sizeof rec.code);
    spc_ct_text(rcls, sizeof rcls, rec.cls, sizeof rec.cls);
    // The texts read are compared once more with those asked for, so a record that differs never
    // enters the task's list.
    if (strcasecmp(rcode, code) == 0 && strcasecmp(rcls, cls) == 0) {
      trace(spc_text_fmt("Panel Cfg:%s;%s", {rcode, rcls}));
      CAUSE_CFG* c = static_cast<CAUSE_CFG*>(spc_zalloc(sizeof(CAUSE_CFG)));
      // The entry joins the task's causes, so the next cause_resolve for the same pair finds it
      // without opening the file. The list owns it, and the caller must not free what out points
      // to.
      if (c && list_attach(&t->causes, &c, offsetof(CAUSE_CFG, next), offsetof(CAUSE_CFG, prev), LIST_TAIL) == 0) {
        copy_name(c->code, rcode);
        copy_name(c->cls, rcls);
        c->assignable = rec.number;
        *out = c;
        rc = 0;
      } else {
        std::free(c);
        spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {spc_msg_text(15221)}), SPC_SEV_CODE);
        rc = -1;
      }
    }
  }
  if (rc == -100) trace("Match Not Found in KVCM Panel");
  cfg_close(CFG_SRC_CT, &h, t);
  return rc;
}

// A match is not added to the task's causes, so the table is asked again each time.
int cause_search_exca(SPC_REC* obj, const char* code, const char* cls, int32_t* assignable) {
  if (!obj || !code || !cls || !assignable) return -1;
  trace(spc_text_fmt("Searching EXCA for Cause Code %s, Class %s", {code, cls}));
  GTBL* g = obj->gtbl;
  BTBL* b = g && g->common && g->common->hist && g->common->nhist > HT_CAUSE_CODE ? g->common->hist[HT_CAUSE_CODE]
                                                                                     : nullptr;
  EXCA_REC rec{};
  if (g && b && exca_find(g->session, b, cls, code, &rec) == 1) {
    *assignable = rec.assignable;
    return 0;
  }
  trace("Match NOT Found in External Table");
  return -100;
}

// Looks in the map first and reads the master table only on a miss. An id that is not found leaves
// no entry, so it is read again at the next call.
CAUSE_MAP* cause_map_get(SPC_REC* obj, CAUSE_MAP** map, int kind, int16_t id) {
  if (!obj || !map || id <= 0) return nullptr;
  if (CAUSE_MAP* m = in_map(*map, kind, id)) return m;
  DBS_DBMT* mt = master_of(obj, kind);
  char name[CAUSE_NAME_SIZE] = "";
  if (!mt || dbs_fetch_name_dbmt(obj->gtbl->session, mt, id, name, sizeof name) != 0) return nullptr;
  return new_map(obj, map, kind, id, name);
}

CAUSE_MAP* cause_find(SPC_REC* obj, int kind, int16_t id) {
  return obj ? cause_map_get(obj, &obj->causes, kind, id) : nullptr;
}

CAUSE_MAP* cause_add(SPC_REC* obj, int kind, const char* name) {
  if (!obj || !name) return nullptr;
  DBS_DBMT* mt = master_of(obj, kind);
  if (!mt) return nullptr;
  char text[CAUSE_NAME_SIZE];
  // The name is cut to the cached length before it is stored, so the table and the map hold the
  // same text.
  copy_name(text, name);
  int id = dbs_add_name_dbmt(obj->gtbl->session, mt, text);
  // Ids in the map are 16 bits wide: 40000 would turn negative in the cast and match the wrong
  // entry or none, so it is refused.
  if (id <= 0 || id > INT16_MAX) return nullptr;
  // The master table may return an id that is already cached. That entry is reused and its name
  // renewed, which keeps one entry for each kind and id.
  CAUSE_MAP* m = in_map(obj->causes, kind, int16_t(id));
  if (!m) m = new_map(obj, &obj->causes, kind, int16_t(id), name);
  if (!m) return nullptr;
  m->id = int16_t(id);
  copy_name(m->name, name);
  return m;
}
