// cfg_core.h: the inside of Cnfstore: the per-process handle table, the objects behind the
// handles, the one lock every call takes, and the reporting of failures.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cfg_backend.h"
#include "kvcfg.h"

namespace kvcfg {

enum Kind { K_NONE = 0, K_SESS, K_AC, K_CDB, K_FLD, K_TAG, K_VALERR };

struct Sess;
struct Ac;
struct Cdb;

struct Fld {
  Cdb* cdb = nullptr;
  const FldDef* def = nullptr;
  KVCFG_HANDLE h = 0;
};

enum CdbKind { CDB_HEADER, CDB_RELATED, CDB_OBJECT };

struct Cdb {
  Sess* sess = nullptr;
  CdbKind kind = CDB_HEADER;
  const CdbDef* def = nullptr;  // none for the object database
  Cdb* header = nullptr;        // of a related CDB
  std::vector<Cdb*> related;    // of a header
  std::vector<std::unique_ptr<Fld>> flds;  // every field, in definition order
  KVCFG_HANDLE h = 0;

  // Selection.
  bool selecting = false;
  bool dom_allowed = false;  // between select_begin and select_first
  bool dom_set = false;
  std::string dom;
  std::vector<int64_t> snap;  // the rows (or tags) of the selection, in order
  size_t pos = 0;             // index in snap after the current one
  RowRec cur;                 // the current row (id 0: none)
  int64_t cur_tag = 0;        // the current tag of the object database

  // The header row a related CDB is restricted to (id 0: none).
  RowRec crit;

  // Values staged for the next update or insert.
  std::map<int64_t, std::string> staged;
  std::optional<std::string> staged_dom;
  std::optional<uint32_t> staged_seq;

  Fld* field(int role) const {
    for (const auto& f : flds)
      if (f->def->role == role) return f.get();
    return nullptr;
  }
};

struct Ac {
  Sess* sess = nullptr;
  const AcDef* def = nullptr;
  bool open = false;
  std::vector<std::unique_ptr<Cdb>> cdbs;  // while open: every CDB of the AC
  std::vector<Cdb*> headers;
  KVCFG_HANDLE h = 0;
};

struct Sess {
  std::unique_ptr<Backend> be;
  std::string instdir, kvapp;
  Schema schema;
  std::vector<std::unique_ptr<Ac>> acs;
  std::unique_ptr<Cdb> obj;
  bool txn = false;
  KVCFG_HANDLE h = 0;
};

struct Tag {
  std::string attr[kTagAttrs];
  KVCFG_HANDLE h = 0;
};

struct ValErr {
  int code = 0;
  std::string field;
  KVCFG_HANDLE h = 0;
};

// The lock every call of the library holds (a message-box handler may call back in).
std::recursive_mutex& lib_lock();
#define KVCFG_LOCK std::lock_guard<std::recursive_mutex> kvcfg_guard_(::kvcfg::lib_lock())

// Handle table.
KVCFG_HANDLE handle_new(Kind k, void* obj);  // 0 when the table is full
void handle_free(KVCFG_HANDLE h);
void* handle_get(KVCFG_HANDLE h, Kind k);
template <class T>
T* get(KVCFG_HANDLE h, Kind k) {
  return static_cast<T*>(handle_get(h, k));
}

// Failures: the result code goes into the last-error record; `report` also shows the text
// through the message-box handler. Both return the code.
int note(int code, const std::string& detail = std::string());
int report(int code, const std::string& detail);

// Runs a write as one unit: inside the session's transaction, or a transaction of its own.
template <class F>
int write_unit(Sess* s, F fn) {
  if (s->txn) return fn();
  int r = s->be->begin();
  if (r) return report(r, s->be->why);
  r = fn();
  if (r) {
    s->be->rollback();
    return r;
  }
  r = s->be->commit();
  return r ? report(r, s->be->why) : 0;
}

// Copies a value into a caller's buffer: never more than size bytes, always terminated.
int copy_out(const std::string& v, char* buf, int size);

// The value-error record of a write, emptied (none for handle 0; `bad` set for a bad handle).
ValErr* valerr_of(KVCFG_VALERR h, int& bad);

// Checks that stored definitions make one consistent configuration (KVCFG_E_DAMAGED if not).
int check_schema(const Schema& s, std::string& why);

// Releases the handles and objects of an AC's open CDBs.
void close_cdbs(Ac* ac);

constexpr int kAttrMax[kTagAttrs] = {48, 8, 16, 8, 81};
extern const char* const kAttrName[kTagAttrs];

}  // namespace kvcfg
