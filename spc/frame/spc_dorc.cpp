// The DORC set of an SPC object: records of its dimensions and characteristics, found by id or by
// name, with missing ids and names looked up in the master tables DIMN_MST and CHAR_MST (names
// added there when asked). Also the allocation of transaction values.
#include <cstdlib>
#include <cstring>

#include "spcaux.h"
#include "spcdorc.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcutil.h"

namespace {

// Keeps caller-owned lists of records in which an id below 1 or an empty name means "not known
// yet". The two get functions search the list first and create a record only when nothing matches;
// dorc_resolve then fills the missing half through the session in GTBL, while dorc_get_dbid adds
// the name to the master table. Records are heap blocks linked through the offsets below.
constexpr size_t NEXT = offsetof(DORC_REC, next), PREV = offsetof(DORC_REC, prev);

DBS_DBMT* master(GTBL* mt, int kind)
{
  if (!mt || !mt->common || !mt->common->master)
    return nullptr;
  // Any kind other than DORC_DIMN selects the characteristics table.
  return mt->common->master[kind == DORC_DIMN ? MT_DIMN : MT_CHAR];
}

void report_db() { spc_report(nullptr, nullptr, spc_msg_set(dbs_get_errtext()), SPC_SEV_WARN); }

}  // namespace

DORC_REC* dorc_new(uint8_t kind, int16_t id, const char* name)
{
  DORC_REC* r = static_cast<DORC_REC*>(spc_zalloc(sizeof(DORC_REC)));
  if (!r)
    return nullptr;
  r->kind = kind;
  r->id = id;
  if (name) {
    std::strncpy(r->name, name, sizeof r->name - 1);
    r->name[sizeof r->name - 1] = '\0';
  }
  return r;
}

int dorc_attach(DORC_REC** set, DORC_REC* rec)
{
  if (!set || !rec)
    return -1;
  return list_attach(set, &rec, NEXT, PREV, LIST_HEAD);
}

DORC_REC* dorc_find_id(DORC_REC* first, int kind, int16_t id)
{
  for (DORC_REC* r = first; r; r = r->next)
    if (r->kind == kind && r->id == id)
      return r;
  return nullptr;
}

DORC_REC* dorc_find_name(DORC_REC* first, int kind, const char* name)
{
  if (!name)
    return nullptr;
  for (DORC_REC* r = first; r; r = r->next)
    if (r->kind == kind && std::strncmp(r->name, name, sizeof r->name) == 0)
      return r;
  return nullptr;
}

// Fills in whichever half is missing: id 0 with a name fetches the id, id 7 without a name fetches
// the name, and a complete record returns 0 without touching the database. A failed id lookup sets
// the id to -1.
int dorc_resolve(DORC_REC* rec, GTBL* mt)
{
  if (!rec || !mt || !mt->session)
    return -1;
  if (rec->id >= 1 && rec->name[0])
    return 0;
  DBS_DBMT* h = master(mt, rec->kind);
  if (!h)
    return -1;
  if (rec->id < 1) {
    char name[sizeof rec->name];
    // The lookup works on a copy, so the record's own name cannot be altered by it.
    std::memcpy(name, rec->name, sizeof name);
    int id = dbs_fetch_id_dbmt(mt->session, h, name);
    if (id < 1) {
      rec->id = -1;
      report_db();
      return -1;
    }
    rec->id = int16_t(id);
    return 0;
  }
  char name[sizeof rec->name] = "";
  if (dbs_fetch_name_dbmt(mt->session, h, rec->id, name, sizeof name) != 0) {
    // An id the master table does not know keeps an empty name.
    if (dbs_get_errcode() == DBE_NONAME)
      return 0;
    report_db();
    return -1;
  }
  std::memcpy(rec->name, name, sizeof name);
  rec->name[sizeof rec->name - 1] = '\0';
  return 0;
}

// Replaces the id even if the record already had one; unlike dorc_resolve, it leaves reporting a
// failure to the caller.
int dorc_get_dbid(DORC_REC* rec, GTBL* mt)
{
  if (!rec || !mt || !mt->session)
    return -1;
  DBS_DBMT* h = master(mt, rec->kind);
  if (!h)
    return -1;
  char name[sizeof rec->name];
  std::memcpy(name, rec->name, sizeof name);
  int id = dbs_add_name_dbmt(mt->session, h, name);
  if (id < 1) {
    rec->id = -1;
    return -1;
  }
  rec->id = int16_t(id);
  return 0;
}

DORC_REC* dorc_get_by_id(DORC_REC** set, int kind, int16_t id, GTBL* mt)
{
  if (!set || !mt || id < 1)
    return nullptr;
  // Records known only by name get their ids first. Otherwise one that resolves to id 7 would be
  // missed by a request for 7, and a second record would be made.
  for (DORC_REC* r = *set; r; r = r->next)
    dorc_resolve(r, mt);
  if (DORC_REC* r = dorc_find_id(*set, kind, id))
    return r;
  DORC_REC* r = dorc_new(uint8_t(kind), id, nullptr);
  if (!r)
    return nullptr;
  dorc_attach(set, r);
  // The result is ignored, so the caller can receive a record whose name is still empty.
  dorc_resolve(r, mt);
  return r;
}

// A record already in the set is returned as it stands. For a new one, mode 1 demands a valid id
// and gives null without it; other modes, or a null mt, can return a record with id -1.
DORC_REC* dorc_get_by_name(DORC_REC** set, int kind, const char* name, GTBL* mt, int mode)
{
  if (!set || !name)
    return nullptr;
  if (DORC_REC* r = dorc_find_name(*set, kind, name))
    return r;
  DORC_REC* r = dorc_new(uint8_t(kind), -1, name);
  if (!r)
    return nullptr;
  if (mt) {
    if (mode == 1) {
      dorc_get_dbid(r, mt);
      if (r->id < 1) {
        dorc_free(r);
        return nullptr;
      }
    } else {
      dorc_resolve(r, mt);  // a failure is reported; the record is kept
    }
  }
  // Attached last, so a record rejected in mode 1 can be freed without unlinking it.
  dorc_attach(set, r);
  return r;
}

// Does not unlink: a record still in a set must be detached first, as dorc_free_set does.
void dorc_free(DORC_REC* rec) { std::free(rec); }

void dorc_free_set(DORC_REC** set)
{
  while (set && *set) {
    DORC_REC* r = *set;
    list_detach(set, r, NEXT, PREV);
    dorc_free(r);
  }
}

TRAN_VAL* dorc_val_new() { return static_cast<TRAN_VAL*>(spc_zalloc(sizeof(TRAN_VAL))); }

void dorc_val_free(TRAN_VAL* v)
{
  if (!v)
    return;
  // The aux values hang off this block, so they go before it.
  aux_free_values(&v->aux);
  std::free(v);
}
