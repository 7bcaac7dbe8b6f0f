// cfg_backend.h: the storage under Cnfstore. One small interface, two implementations: an SQLite
// file per Kvapp and a store in process memory. The backends store and fetch records; every rule
// (staging, selections, lengths, links, uniqueness) lives above them, so both behave alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvcfg {

enum FieldRole { ROLE_PLAIN = 0, ROLE_DOMAIN = 1, ROLE_SEQUENCE = 2, ROLE_SELECTION = 3 };

struct AcDef {
  int64_t id = 0;
  std::string task, file, title;
};

struct FldDef {
  int64_t id = 0;
  std::string name;
  int maxlen = 0;
  int role = ROLE_PLAIN;
};

struct CdbDef {
  int64_t id = 0;
  int64_t ac = 0;
  std::string name;
  int64_t header = 0;  // the header CDB of a related CDB, 0 for a header
  std::vector<FldDef> flds;
};

struct Schema {
  std::vector<AcDef> acs;    // in creation order
  std::vector<CdbDef> cdbs;  // in creation order
};

struct RowRec {
  int64_t id = 0;
  int64_t cdb = 0;
  std::string domain;
  uint32_t seq = 0;
  int64_t parent = 0;  // the header row of a related row
  std::map<int64_t, std::string> vals;  // by field id
};

constexpr int kTagAttrs = 5;  // 0x101 .. 0x105
struct TagRec {
  int64_t id = 0;
  std::string attr[kTagAttrs];
};

struct RowFilter {
  bool by_domain = false;
  std::string domain;
  bool by_parent = false;
  int64_t parent = 0;
};

// Results are 0 or a negative KVCFG code; `why` holds the detail of the last failure.
class Backend {
 public:
  virtual ~Backend() = default;
  std::string why;

  virtual int load_schema(Schema& s) = 0;
  virtual int add_ac(AcDef& a) = 0;  // sets a.id
  virtual int set_ac_title(int64_t ac, const std::string& title) = 0;
  virtual int add_cdb(CdbDef& c) = 0;  // sets c.id (fields are added one by one)
  virtual int add_fld(int64_t cdb, FldDef& f) = 0;

  // Row ids in sequence order (then id order).
  virtual int list_rows(int64_t cdb, const RowFilter& f, std::vector<int64_t>& ids) = 0;
  virtual int get_row(int64_t id, RowRec& r, bool& found) = 0;
  virtual int max_seq(int64_t cdb, int64_t& max) = 0;  // -1 when the CDB has no row
  virtual int insert_row(RowRec& r) = 0;               // sets r.id
  virtual int update_row(const RowRec& r) = 0;         // domain, seq and every value of r
  virtual int delete_row(int64_t id) = 0;
  virtual int count_children(int64_t row, int64_t& n) = 0;

  virtual int count_tags(int64_t& n) = 0;
  virtual int list_tags(std::vector<int64_t>& ids) = 0;  // in name order without regard to case
  virtual int find_tag(const std::string& name, TagRec& t, bool& found) = 0;  // without case
  virtual int get_tag(int64_t id, TagRec& t, bool& found) = 0;
  virtual int insert_tag(TagRec& t) = 0;
  virtual int update_tag(const TagRec& t) = 0;
  virtual int delete_tag(int64_t id) = 0;

  virtual int begin() = 0;  // a write transaction: other writers wait
  // A read of one consistent state that keeps no writer waiting.
  virtual int begin_read() = 0;
  virtual int end_read() = 0;
  virtual int commit() = 0;
  virtual int rollback() = 0;
};

// Opens the store of a Kvapp: "mem:NAME" in memory, else "<kvapp>/cnf/cnfstore.db".
int open_backend(const std::string& kvapp, std::unique_ptr<Backend>& out, std::string& why);
std::unique_ptr<Backend> open_memory(const std::string& name);
int open_sqlite(const std::string& file, std::unique_ptr<Backend>& out, std::string& why);
int drop_memory(const std::string& name);

// Case-blind comparison of 8-bit texts (ASCII letters only, as the file system of the tools).
bool same_nocase(const std::string& a, const std::string& b);
std::string lower(const std::string& s);

}  // namespace kvcfg
