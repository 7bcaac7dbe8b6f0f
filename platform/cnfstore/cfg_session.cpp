// cfg_session.cpp: sessions, their transactions, and the application configurations (ACs)
// with their configuration databases.
#include <set>

#include "cfg_core.h"

namespace kvcfg {

// The stored definitions come from a file: check that they make one consistent configuration.
int check_schema(const Schema& s, std::string& why) {
  // Collected first, so that each CDB's owner can be looked up whatever the order of the ACs.
  std::set<int64_t> acs;
  for (const AcDef& a : s.acs) acs.insert(a.id);
  for (size_t i = 0; i < s.cdbs.size(); i++) {
    const CdbDef& c = s.cdbs[i];
    if (!acs.count(c.ac) || c.name.empty()) {
      why = "CDB " + c.name + " belongs to no AC";
      return KVCFG_E_DAMAGED;
    }
    const CdbDef* hdr = nullptr;
    if (c.header) {
      // Only CDBs before this one are searched, and only those without a header of their own. A
      // header thus precedes its related CDBs, which kvCfgAC_open_cdbs() relies on to link them in
      // one pass, and relations are one level deep.
      for (size_t j = 0; j < i; j++)
        if (s.cdbs[j].id == c.header && s.cdbs[j].ac == c.ac && s.cdbs[j].header == 0) hdr = &s.cdbs[j];
      if (!hdr) {
        why = "CDB " + c.name + " is related to no header of its AC";
        return KVCFG_E_DAMAGED;
      }
    }
    int dom = 0, seq = 0;
    std::set<std::string> names;
    for (const FldDef& f : c.flds) {
      // Names are compared in lower case, so Pump and PUMP in one CDB count as doubled.
      if (f.name.empty() || !names.insert(lower(f.name)).second) {
        why = "CDB " + c.name + " has an unnamed or doubled field";
        return KVCFG_E_DAMAGED;
      }
      dom += f.role == ROLE_DOMAIN;
      seq += f.role == ROLE_SEQUENCE;
      // A selection field needs a plain field of the same name, ignoring case, in the header. In a
      // CDB without a header nothing can match, so a selection field there is refused as well.
      if (f.role == ROLE_SELECTION) {
        bool ok = false;
        if (hdr)
          for (const FldDef& h : hdr->flds) ok = ok || (h.role == ROLE_PLAIN && same_nocase(h.name, f.name));
        if (!ok) {
          why = "selection field " + f.name + " of CDB " + c.name + " names no field of its header";
          return KVCFG_E_DAMAGED;
        }
      }
    }
    // Cdb::field() returns the first field with a role, so a second domain or sequence field would
    // never be reached through it.
    if (dom > 1 || seq > 1) {
      why = "CDB " + c.name + " has more than one domain or sequence field";
      return KVCFG_E_DAMAGED;
    }
  }
  return 0;
}

namespace {

Sess* sess_of(KVCFG_SESS h) { return get<Sess>(h, K_SESS); }
Ac* ac_of(KVCFG_AC h) { return get<Ac>(h, K_AC); }

void free_cdb_handles(Cdb* c) {
  for (auto& f : c->flds) handle_free(f->h);
  handle_free(c->h);
}

}  // namespace

// Handles are freed while the objects still exist, and then clearing cdbs deletes them. headers,
// and the related lists inside the CDBs, are plain pointers into cdbs and must not outlive it.
// kvCfgAC_open_cdbs() also calls this to undo an open that failed halfway.
void close_cdbs(Ac* ac) {
  for (auto& c : ac->cdbs) free_cdb_handles(c.get());
  ac->cdbs.clear();
  ac->headers.clear();
  ac->open = false;
}

}  // namespace kvcfg

using namespace kvcfg;

extern "C" int kvCfgSess_open(const char* instdir, const char* kvapp, KVCFG_SESS* out) {
  KVCFG_LOCK;
  if (!out) return note(KVCFG_E_ARG, "no place for the session");
  *out = 0;
  if (!kvapp) return note(KVCFG_E_ARG, "no Kvapp directory");
  auto s = std::make_unique<Sess>();
  // The installation directory may be null and is then kept as an empty string; the Kvapp
  // directory is required.
  s->instdir = instdir ? instdir : "";
  s->kvapp = kvapp;
  std::string why;
  int r = open_backend(s->kvapp, s->be, why);
  if (r) return report(r, why);
  r = s->be->load_schema(s->schema);
  if (r) return report(r, s->be->why);
  // The definitions are checked before any handle exists, so the returns up to here need no
  // cleaning up beyond the unique_ptr.
  if ((r = check_schema(s->schema, why)) != 0) return report(r, kvapp + std::string(": ") + why);
  s->h = handle_new(K_SESS, s.get());
  if (!s->h) return report(KVCFG_E_NOMEM, "handle table full");
  for (const AcDef& d : s->schema.acs) {
    auto a = std::make_unique<Ac>();
    a->sess = s.get();
    // The pointer leads into this session's own schema, so schema.acs must not grow or be
    // reassigned while the session lives.
    a->def = &d;
    a->h = handle_new(K_AC, a.get());
    if (!a->h) {
      // The session object is about to be destroyed, so every handle given out so far must leave
      // the table first.
      for (auto& o : s->acs) handle_free(o->h);
      handle_free(s->h);
      return report(KVCFG_E_NOMEM, "handle table full");
    }
    s->acs.push_back(std::move(a));
  }
  *out = s->h;
  // From here the session is owned through its handle, and kvCfgSess_close() deletes it.
  s.release();
  return 0;
}

extern "C" int kvCfgSess_close(KVCFG_SESS* sess) {
  KVCFG_LOCK;
  if (!sess) return note(KVCFG_E_ARG);
  Sess* s = sess_of(*sess);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  int r = 0;
  // An open transaction is undone, not committed. If that fails, the session is closed all the
  // same and the code is reported at the end.
  if (s->txn) {
    s->txn = false;
    r = s->be->rollback();
  }
  for (auto& a : s->acs) {
    close_cdbs(a.get());
    handle_free(a->h);
  }
  if (s->obj) handle_free(s->obj->h);
  handle_free(s->h);
  delete s;
  *sess = 0;
  // The backend and its `why` are gone by now, hence the fixed text.
  return r ? report(r, "rolling back the open transaction") : 0;
}

extern "C" int kvCfgSess_begin(KVCFG_SESS sess) {
  KVCFG_LOCK;
  Sess* s = sess_of(sess);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  if (s->txn) return note(KVCFG_E_TXN, "a transaction is open already");
  int r = s->be->begin();
  if (r) return report(r, s->be->why);
  // Set only after the backend has begun: write_unit() sees the flag and then neither begins,
  // commits nor rolls back by itself, so a failed write inside the transaction leaves the decision
  // to the caller.
  s->txn = true;
  return 0;
}

extern "C" int kvCfgSess_commit(KVCFG_SESS sess) {
  KVCFG_LOCK;
  Sess* s = sess_of(sess);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  if (!s->txn) return note(KVCFG_E_TXN, "no transaction to commit");
  // Cleared before the outcome is known: a failed commit also ends the session's transaction, and
  // the caller has to begin a new one.
  s->txn = false;
  int r = s->be->commit();
  return r ? report(r, s->be->why) : 0;
}

extern "C" int kvCfgSess_rollback(KVCFG_SESS sess) {
  KVCFG_LOCK;
  Sess* s = sess_of(sess);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  if (!s->txn) return note(KVCFG_E_TXN, "no transaction to roll back");
  s->txn = false;
  int r = s->be->rollback();
  if (r) return report(r, s->be->why);
  return 0;
}

extern "C" int kvCfgSess_num_ac(KVCFG_SESS sess) {
  KVCFG_LOCK;
  Sess* s = sess_of(sess);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  // The count and the error codes share the return value.
  return int(s->acs.size());
}

extern "C" int kvCfgSess_nth_ac(KVCFG_SESS sess, int index, KVCFG_AC* out) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Sess* s = sess_of(sess);
  if (!s) return note(KVCFG_E_HANDLE, "session");
  // A negative index is ruled out before the conversion to size_t. With three ACs, 0 to 2 are
  // accepted.
  if (!out || index < 0 || size_t(index) >= s->acs.size()) return note(KVCFG_E_ARG, "AC index");
  *out = s->acs[size_t(index)]->h;
  return 0;
}

// The text belongs to the session's schema, so the pointer must not be used after the session is
// closed. A bad handle gives an empty string, as in the two functions below.
extern "C" const char* kvCfgAC_get_task(KVCFG_AC ac) {
  KVCFG_LOCK;
  Ac* a = ac_of(ac);
  return a ? a->def->task.c_str() : "";
}

extern "C" const char* kvCfgAC_get_filename(KVCFG_AC ac) {
  KVCFG_LOCK;
  Ac* a = ac_of(ac);
  return a ? a->def->file.c_str() : "";
}

extern "C" const char* kvCfgAC_get_title(KVCFG_AC ac) {
  KVCFG_LOCK;
  Ac* a = ac_of(ac);
  return a ? a->def->title.c_str() : "";
}

extern "C" int kvCfgAC_open_cdbs(KVCFG_AC ac, int mode) {
  KVCFG_LOCK;
  Ac* a = ac_of(ac);
  if (!a) return note(KVCFG_E_HANDLE, "AC");
  if (mode != 1) return note(KVCFG_E_ARG, "open mode");
  if (a->open) return note(KVCFG_E_OPEN, a->def->file);
  Sess* s = a->sess;
  for (const CdbDef& d : s->schema.cdbs) {
    if (d.ac != a->def->id) continue;
    auto c = std::make_unique<Cdb>();
    c->sess = s;
    c->def = &d;
    c->kind = d.header ? CDB_RELATED : CDB_HEADER;
    // A full table only clears ok here; the CDB is still completed and added to the AC, so that
    // close_cdbs() can release everything in one place. Once ok is false, no more field handles
    // are asked for.
    bool ok = (c->h = handle_new(K_CDB, c.get())) != 0;
    for (const FldDef& fd : d.flds) {
      auto f = std::make_unique<Fld>();
      f->cdb = c.get();
      f->def = &fd;
      ok = ok && (f->h = handle_new(K_FLD, f.get())) != 0;
      c->flds.push_back(std::move(f));
    }
    if (d.header)
      for (auto& h : a->cdbs)
        if (h->def->id == d.header) {
          c->header = h.get();
          h->related.push_back(c.get());
        }
    if (!d.header) a->headers.push_back(c.get());
    // Moving the unique_ptr does not move the Cdb, so the pointers stored in fields, headers and
    // related lists stay valid.
    a->cdbs.push_back(std::move(c));
    if (!ok) {
      close_cdbs(a);
      return report(KVCFG_E_NOMEM, "handle table full");
    }
  }
  a->open = true;
  return 0;
}

extern "C" int kvCfgAC_close_cdbs(KVCFG_AC ac) {
  KVCFG_LOCK;
  Ac* a = ac_of(ac);
  if (!a) return note(KVCFG_E_HANDLE, "AC");
  if (!a->open) return note(KVCFG_E_NOTOPEN, a->def->file);
  close_cdbs(a);
  return 0;
}

extern "C" int kvCfgAC_num_hdrcdb(KVCFG_AC ac) {
  KVCFG_LOCK;
  Ac* a = ac_of(ac);
  if (!a) return note(KVCFG_E_HANDLE, "AC");
  if (!a->open) return note(KVCFG_E_NOTOPEN, a->def->file);
  return int(a->headers.size());
}

extern "C" int kvCfgAC_nth_hdrcdb(KVCFG_AC ac, int index, KVCFG_CDB* out) {
  KVCFG_LOCK;
  if (out) *out = 0;
  Ac* a = ac_of(ac);
  if (!a) return note(KVCFG_E_HANDLE, "AC");
  if (!a->open) return note(KVCFG_E_NOTOPEN, a->def->file);
  if (!out || index < 0 || size_t(index) >= a->headers.size()) return note(KVCFG_E_ARG, "CDB index");
  *out = a->headers[size_t(index)]->h;
  return 0;
}

extern "C" int kvCfgMem_drop(const char* name) {
  KVCFG_LOCK;
  if (!name) return note(KVCFG_E_ARG);
  // This removes only the name: a session that has the store open goes on with its data, and the
  // next open of the name starts empty.
  int r = drop_memory(name);
  return r ? note(r, name) : 0;
}
