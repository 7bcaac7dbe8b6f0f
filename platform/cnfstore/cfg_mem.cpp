// cfg_mem.cpp: the in-memory store. Stores live by name for the life of the process (until
// dropped), so several sessions of a test see one configuration; a transaction keeps a copy of
// the data to go back to.
#include <algorithm>
#include <optional>

#include "cfg_backend.h"
#include "kvcfg.h"

namespace kvcfg {

namespace {

// One counter, next_id, numbers ACs, CDBs, fields, rows and tags alike. It starts at 1 because 0
// stands for none elsewhere, as in Cdb::cur_tag and CdbDef::header.
struct Data {
  int64_t next_id = 1;
  Schema schema;
  std::map<int64_t, RowRec> rows;
  std::map<int64_t, TagRec> tags;
};

// owner is the backend whose transaction is open and is only ever compared, never followed. saved
// holds a value exactly while owner is set: begin() sets both, and commit() and rollback() clear
// both.
struct Store {
  Data data;
  std::optional<Data> saved;  // the data at the begin of the open transaction
  const void* owner = nullptr;
};

// The shared_ptr lets a store outlive its entry here: a backend that is open keeps the data it was
// given even after drop_memory() has removed the name.
std::map<std::string, std::shared_ptr<Store>>& stores() {
  static std::map<std::string, std::shared_ptr<Store>> s;
  return s;
}

class MemBackend : public Backend {
 public:
  explicit MemBackend(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  ~MemBackend() override {
    // A backend that goes away inside its own transaction must undo it, or owner would stay set
    // and every later begin() on this store would answer KVCFG_E_BUSY.
    if (s_->owner == this) rollback();
  }

  int load_schema(Schema& s) override {
    // The caller gets a copy, so pointers a session takes into its schema do not point into the
    // shared store.
    s = d().schema;
    return 0;
  }
  int add_ac(AcDef& a) override {
    a.id = d().next_id++;
    d().schema.acs.push_back(a);
    return 0;
  }
  int set_ac_title(int64_t ac, const std::string& title) override {
    for (AcDef& a : d().schema.acs)
      if (a.id == ac) a.title = title;
    return 0;
  }
  int add_cdb(CdbDef& c) override {
    c.id = d().next_id++;
    CdbDef k = c;
    // Fields arrive one at a time through add_fld(), which gives each its id; any the caller's
    // record already carries must not be stored here as well.
    k.flds.clear();
    d().schema.cdbs.push_back(k);
    return 0;
  }
  int add_fld(int64_t cdb, FldDef& f) override {
    f.id = d().next_id++;
    for (CdbDef& c : d().schema.cdbs)
      if (c.id == cdb) c.flds.push_back(f);
    return 0;
  }

  int list_rows(int64_t cdb, const RowFilter& f, std::vector<int64_t>& ids) override {
    std::vector<const RowRec*> v;
    for (const auto& [id, r] : d().rows) {
      if (r.cdb != cdb) continue;
      if (f.by_domain && r.domain != f.domain) continue;
      if (f.by_parent && r.parent != f.parent) continue;
      v.push_back(&r);
    }
    // Equal sequence numbers fall back to the id, so the order is fully determined. Rows (id 7,
    // seq 2), (id 9, seq 1) and (id 4, seq 2) come out as 9, 4, 7.
    std::sort(v.begin(), v.end(), [](const RowRec* a, const RowRec* b) {
      return a->seq != b->seq ? a->seq < b->seq : a->id < b->id;
    });
    ids.clear();
    for (const RowRec* r : v) ids.push_back(r->id);
    return 0;
  }
  int get_row(int64_t id, RowRec& r, bool& found) override {
    auto it = d().rows.find(id);
    found = it != d().rows.end();
    if (found) r = it->second;
    return 0;
  }
  int max_seq(int64_t cdb, int64_t& max) override {
    // A CDB without rows answers -1, which no row can have because seq is unsigned.
    max = -1;
    for (const auto& [id, r] : d().rows)
      if (r.cdb == cdb) max = std::max<int64_t>(max, r.seq);
    return 0;
  }
  int insert_row(RowRec& r) override {
    // The id goes into the caller's record first, so that the stored copy and the caller both have
    // it.
    r.id = d().next_id++;
    d().rows[r.id] = r;
    return 0;
  }
  int update_row(const RowRec& r) override {
    auto it = d().rows.find(r.id);
    if (it == d().rows.end()) return KVCFG_E_NOROW;
    it->second.domain = r.domain;
    it->second.seq = r.seq;
    // Values are merged: a field that r.vals does not mention keeps what it had. The row's CDB and
    // parent are not changed here.
    for (const auto& [f, v] : r.vals) it->second.vals[f] = v;
    return 0;
  }
  int delete_row(int64_t id) override {
    d().rows.erase(id);
    return 0;
  }
  int count_children(int64_t row, int64_t& n) override {
    n = 0;
    for (const auto& [id, r] : d().rows)
      if (r.parent == row) n++;
    return 0;
  }

  int count_tags(int64_t& n) override {
    n = int64_t(d().tags.size());
    return 0;
  }
  int list_tags(std::vector<int64_t>& ids) override {
    std::vector<const TagRec*> v;
    for (const auto& [id, t] : d().tags) v.push_back(&t);
    std::sort(v.begin(), v.end(), [](const TagRec* a, const TagRec* b) {
      std::string la = lower(a->attr[0]), lb = lower(b->attr[0]);
      return la != lb ? la < lb : a->id < b->id;
    });
    ids.clear();
    for (const TagRec* t : v) ids.push_back(t->id);
    return 0;
  }
  int find_tag(const std::string& name, TagRec& t, bool& found) override {
    found = false;
    // The map runs in id order, so the lowest id wins if several names match.
    for (const auto& [id, k] : d().tags)
      if (same_nocase(k.attr[0], name)) {
        t = k;
        found = true;
        break;
      }
    return 0;
  }
  int get_tag(int64_t id, TagRec& t, bool& found) override {
    auto it = d().tags.find(id);
    found = it != d().tags.end();
    if (found) t = it->second;
    return 0;
  }
  int insert_tag(TagRec& t) override {
    t.id = d().next_id++;
    d().tags[t.id] = t;
    return 0;
  }
  int update_tag(const TagRec& t) override {
    auto it = d().tags.find(t.id);
    if (it == d().tags.end()) return KVCFG_E_NOTFOUND;
    it->second = t;
    return 0;
  }
  int delete_tag(int64_t id) override {
    d().tags.erase(id);
    return 0;
  }

  int begin() override {
    if (s_->owner) {
      why = "the in-memory store is inside a transaction of another session";
      return KVCFG_E_BUSY;
    }
    // The copy is of everything, next_id included, and later writes go straight into the live
    // data.
    s_->saved = s_->data;
    s_->owner = this;
    return 0;
  }
  // Every call runs under the library's lock: a read sees one state anyway.
  int begin_read() override { return 0; }
  int end_read() override { return 0; }
  int commit() override {
    if (s_->owner != this) return KVCFG_E_TXN;
    s_->saved.reset();
    s_->owner = nullptr;
    return 0;
  }
  int rollback() override {
    if (s_->owner != this) return KVCFG_E_TXN;
    // Ids go back too: if next_id was 12 at begin() and an insert took 12, the first insert after
    // the rollback takes 12 again.
    s_->data = std::move(*s_->saved);
    s_->saved.reset();
    s_->owner = nullptr;
    return 0;
  }

 private:
  Data& d() { return s_->data; }
  std::shared_ptr<Store> s_;
};

}  // namespace

std::unique_ptr<Backend> open_memory(const std::string& name) {
  auto& m = stores();
  auto it = m.find(name);
  // The first open of a name creates an empty store; later opens of that name share it.
  if (it == m.end()) it = m.emplace(name, std::make_shared<Store>()).first;
  return std::make_unique<MemBackend>(it->second);
}

int drop_memory(const std::string& name) {
  return stores().erase(name) ? 0 : KVCFG_E_NOTFOUND;
}

}  // namespace kvcfg
