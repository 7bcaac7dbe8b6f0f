// cfg_fixture.h: what the Cnfstore tests share: a configuration store of either kind (SQLite
// in a temporary Kvapp, or memory) loaded from text, a session on it, small helpers to walk
// selections and read fields, and a message-box handler that records what it is shown.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvcfg.h"
#include "kvcfg_text.h"
#include "kvtestkit.h"

namespace cfgtest {

// What the message-box handler was shown.
inline std::vector<std::string>& shown() {
  static std::vector<std::string> s;
  return s;
}
inline int record_box(const char* caption, const char* text, int) {
  shown().push_back(std::string(caption) + ": " + text);
  return 0;
}

// One store, removed at the end: "mem:..." or a temporary Kvapp directory.
class Store {
 public:
  explicit Store(bool sqlite) {
    static int n = 0;
    if (sqlite) {
      dir_ = std::make_unique<kvkit::TempDir>("kvcfg");
      kvapp = dir_->path;
    } else {
      kvapp = "mem:t" + std::to_string(getpid()) + "_" + std::to_string(n++);
    }
  }
  ~Store() {
    if (!dir_) kvCfgMem_drop(kvapp.c_str() + 4);
  }
  std::string load(const std::string& text) {
    std::string err;
    return kvcfg::text_load(kvapp, text, "test", err) ? err : "";
  }
  std::string dump(const std::string& ac = "") {
    std::string out, err;
    if (kvcfg::text_dump(kvapp, ac, out, err)) return "ERROR " + err;
    return out;
  }
  std::string kvapp;

 private:
  std::unique_ptr<kvkit::TempDir> dir_;
};

// The current row's value of a field by name ("<none>" when the field is not there).
inline std::string val(KVCFG_CDB cdb, const char* name) {
  KVCFG_FLD f = 0;
  if (kvCfgCDB_find_fld(cdb, name, &f)) return "<none>";
  char b[256];
  kvCfgFld_get_value(f, b, sizeof b);
  return b;
}

inline int set(KVCFG_CDB cdb, const char* name, const char* v) {
  KVCFG_FLD f = 0;
  int r = kvCfgCDB_find_fld(cdb, name, &f);
  return r ? r : kvCfgFld_set_value(f, v);
}

// The values of one field over a whole selection (domain "" for none).
inline std::vector<std::string> walk(KVCFG_CDB cdb, const char* field, const char* domain = "") {
  std::vector<std::string> out;
  if (kvCfgCDB_select_begin(cdb)) return {"<begin failed>"};
  if (*domain) {
    KVCFG_FLD d = 0;
    if (kvCfgCDB_get_domfld(cdb, &d) || kvCfgDom_set_value(d, domain)) out.push_back("<domain failed>");
  }
  for (int r = kvCfgCDB_select_first(cdb); r == 0; r = kvCfgCDB_select_next(cdb)) out.push_back(val(cdb, field));
  kvCfgCDB_select_end(cdb);
  return out;
}

// Makes the row whose field holds value current (its selection ended); false when none does.
inline bool seek(KVCFG_CDB cdb, const char* field, const char* value) {
  if (kvCfgCDB_select_begin(cdb)) return false;
  for (int r = kvCfgCDB_select_first(cdb); r == 0; r = kvCfgCDB_select_next(cdb))
    if (val(cdb, field) == value) {
      kvCfgCDB_select_end(cdb);
      return true;
    }
  kvCfgCDB_select_end(cdb);
  return false;
}

inline uint32_t seq_of(KVCFG_CDB cdb) {
  KVCFG_FLD f = 0;
  uint32_t v = 0xDEAD;
  if (kvCfgCDB_get_seqfld(cdb, &f) == 0) kvCfgSeq_get_value(f, &v);
  return v;
}

}  // namespace cfgtest
