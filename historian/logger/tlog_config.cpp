// Tablelog's configuration: the logging tables of tablelog.ct with their checks, the trigger
// table built from them, and the schema records of dbschema.ct.
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "hsc_field.h"
#include "kvcm.h"
#include "kvdom.h"
#include "kvstart.h"
#include "tablelog.h"

namespace {

const char* const CT_NAME = "ct/tablelog.ct";
const char* const SCHEMA_NAME = "ct/dbschema.ct";

// The kernel kind of a tag field, or -1 when it holds no valid tag.
int kind_of(uint32_t tag)
{
  if (!tlog_has(tag))
    return -1;
  uint16_t k = 0xFFFF;
  if (kv_get_tag_info(&tag, 1, &k, nullptr) != 0 || k == 0xFFFF)
    return -1;
  return int16_t(k);
}

// The header of a logging table as read.
struct HEADER {
  uint32_t log_trig, batch_trig, seq_trig, del_trig, del_name, batch_limit, cur_batch, cur_seq, hist_mbx, done;
  uint16_t log_prio;
  char dbname[32], table[32], schema[21], job[21];
};

struct COLUMN_REC {
  uint32_t tag;
  char name[32];
  uint16_t textlen, log_change, kind;
  char tagname[50];
};

void decode_header(const uint8_t* b, HEADER* h)
{
  std::memset(h, 0, sizeof *h);
  h->log_trig = hsc_le32(b + 0);
  h->log_prio = hsc_le16(b + 4);
  h->batch_trig = hsc_le32(b + 12);
  h->seq_trig = hsc_le32(b + 16);
  h->del_trig = hsc_le32(b + 20);
  h->del_name = hsc_le32(b + 24);
  h->batch_limit = hsc_le32(b + 28);
  h->cur_batch = hsc_le32(b + 32);
  h->cur_seq = hsc_le32(b + 36);
  h->hist_mbx = hsc_le32(b + 40);
  h->done = hsc_le32(b + 44);
  hsc_text_field(h->dbname, sizeof h->dbname, b + 48, 32);
  hsc_text_field(h->table, sizeof h->table, b + 80, 32);
  // The schema and job fields may hold 20 characters without terminator.
  hsc_text_field(h->schema, sizeof h->schema, b + 112, 20);
  hsc_text_field(h->job, sizeof h->job, b + 132, 20);
}

void decode_column(const uint8_t* b, COLUMN_REC* c)
{
  c->tag = hsc_le32(b + 0);
  hsc_text_field(c->name, sizeof c->name, b + 4, 32);
  uint16_t len = hsc_le16(b + 36);
  // A text place must fit a statement's parameter (lengths are 16-bit signed there).
  c->textlen = len == 0 ? 80 : uint16_t(len >= 32766 ? 32767 : len + 1);
  c->log_change = hsc_le16(b + 38);
  c->kind = hsc_le16(b + 42);
  hsc_text_field(c->tagname, sizeof c->tagname, b + 44, 50);
}

// A tag field that fails its check raises key; the table is skipped.
bool bad_field(bool quiet, const char* key, const char* job)
{
  if (!quiet)
    tlog_msg(TLOG_S_ERROR, key, job);
  return false;
}

// Checks table entry i (selected) with messages unless quiet; with build set, a table that passes
// is built, its triggers registered and it is put at the head of the table list. Returns the
// number of trigger registrations, or -1 when the table is skipped.
int check_table(KVCM_FILE* f, uint32_t i, bool quiet, bool build)
{
  if (f->tbl.hdr_size != TLOG_HDR_SIZE || f->tbl.rec_size != TLOG_REC_SIZE)
    tlog_fatal("F_BAD_CT_SIZE", int(i));
  uint8_t hb[TLOG_HDR_SIZE];
  if (kvcm_read_hdr(f, hb) != KVCM_OK)
    tlog_fatal("F_READ_CT", int(i), CT_NAME);
  HEADER h;
  decode_header(hb, &h);
  const char* job = h.job;

  // A trigger that names no tag of the application would never fire: the table cannot work and
  // is skipped with its message. The other tag fields are reported and count as none.
  struct Field {
    uint32_t tag;
    const char* name;
    bool trigger;
  } fields[] = {{h.log_trig, "log trigger", true},       {h.batch_trig, "batch trigger", true},
                {h.seq_trig, "sequence trigger", true},  {h.del_trig, "delete trigger", true},
                {h.cur_batch, "current-batch tag", false}, {h.cur_seq, "current-sequence tag", false},
                {h.del_name, "delete-name tag", false},   {h.done, "done tag", false}};
  for (const Field& fd : fields) {
    if (!tlog_has(fd.tag) || kind_of(fd.tag) >= 0)
      continue;
    if (!quiet)
      tlog_msg(TLOG_S_ERROR, "E_NO_SUCH_TAG", job, fd.name, unsigned(fd.tag & 0xFFFF), unsigned(fd.tag >> 16));
    if (fd.trigger) {
      if (!quiet)
        tlog_msg(TLOG_S_ERROR, "E_BAD_LOGINFO", job);
      return -1;
    }
  }

  // Tag fields: an invalid tag counts as none.
  auto norm = [](uint32_t* tag, int* kind) {
    *kind = kind_of(*tag);
    if (*kind < 0)
      *tag = TLOG_NONE;
  };
  int k_log, k_cb, k_cs, k_bt, k_st, k_dt, k_dn, k_hm, k_done;
  norm(&h.log_trig, &k_log);
  norm(&h.cur_batch, &k_cb);
  norm(&h.cur_seq, &k_cs);
  norm(&h.batch_trig, &k_bt);
  norm(&h.seq_trig, &k_st);
  norm(&h.del_trig, &k_dt);
  norm(&h.del_name, &k_dn);
  k_hm = kind_of(h.hist_mbx);
  norm(&h.done, &k_done);
  if (k_log == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_ATRIG", job), -1;
  if (k_cb == KV_MESSAGE || k_cb == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_CBTAG", job), -1;
  if (k_cs == KV_MESSAGE || k_cs == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_CSTAG", job), -1;
  if (k_bt == KV_MESSAGE || k_bt == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_BTRIG", job), -1;
  if (tlog_has(h.batch_trig) && !tlog_has(h.cur_batch))
    return bad_field(quiet, "E_BAD_BCONFG2", job), -1;
  if (k_st == KV_MESSAGE || k_st == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_STRIG", job), -1;
  if (k_dt == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_DTRIG", job), -1;
  if (k_dn == KV_MAILBOX)
    return bad_field(quiet, "E_BAD_DTAG", job), -1;
  if (h.batch_limit != 0 && !tlog_has(h.cur_batch))
    return bad_field(quiet, "E_BAD_BCONFG3", job), -1;
  if (k_hm != KV_MAILBOX)
    return bad_field(quiet, "E_BAD_SMBX", job), -1;
  if (!h.dbname[0])
    return bad_field(quiet, "E_NO_DBNAME", job), -1;
  if (!h.table[0])
    return bad_field(quiet, "E_NO_TABLE_NAME", job), -1;
  // The table name goes into SQL texts: only a plain identifier is taken.
  if (!dbs_is_identifier(h.table)) {
    if (!quiet)
      tlog_msg(TLOG_S_ERROR, "E_BAD_NAME", job, h.table);
    return -1;
  }

  std::vector<TLOG_COLUMN> cols;
  bool bad = false;
  int count = 0;
  for (uint32_t r = 0; r < f->tbl.rec_count && !bad; r++) {
    uint8_t rb[TLOG_REC_SIZE];
    if (kvcm_read_rec(f, rb, r) != KVCM_OK)
      tlog_fatal("F_READ_CT", int(i), CT_NAME);
    COLUMN_REC c;
    decode_column(rb, &c);
    if (!c.name[0]) {
      if (!quiet)
        tlog_msg(TLOG_S_ERROR, "E_NO_FIELD_NAME", job, int(r + 1));
      bad = true;
      break;
    }
    if (!dbs_is_identifier(c.name)) {
      if (!quiet)
        tlog_msg(TLOG_S_ERROR, "E_BAD_NAME", job, c.name);
      bad = true;
      break;
    }
    int kind = kind_of(c.tag);
    bool own = kind >= 0;
    if (c.kind == TLOG_COL_BATCH && !own && !tlog_has(h.cur_batch)) {
      if (!quiet)
        tlog_msg(TLOG_S_ERROR, "E_BAD_BCONFG1", job);
      return -1;
    }
    uint32_t tag = own ? c.tag : TLOG_NONE;
    if (c.kind == TLOG_COL_TIME || ((c.kind == TLOG_COL_SEQ || c.kind == TLOG_COL_BATCH) && !own)) {
      tag = tl.time_tag;
      own = false;
    }
    kind = kind_of(tag);
    if (kind < 0 || kind > KV_LONG) {
      if (!quiet)
        tlog_msg(TLOG_S_ERROR, "E_BAD_TAG", job, c.name);
      bad = true;
      break;
    }
    TLOG_COLUMN col;
    std::memset(&col, 0, sizeof col);
    col.tag = tag;
    std::memcpy(col.name, c.name, sizeof col.name);
    col.textlen = c.textlen;
    std::memcpy(col.tagname, c.tagname, sizeof col.tagname);
    col.kind = c.kind;
    col.log_change = c.log_change;
    col.own = own;
    cols.push_back(col);
    if ((c.kind == TLOG_COL_BATCH && own) || c.log_change)
      count += (c.kind == TLOG_COL_BATCH && own) + (c.log_change != 0);
  }
  if (bad) {
    if (!quiet)
      tlog_msg(TLOG_S_ERROR, "E_BAD_LOGINFO", job);
    return -1;
  }
  if (cols.empty()) {
    if (!quiet)
      tlog_msg(TLOG_S_ERROR, "E_NO_RECORDS", job);
    return -1;
  }
  count += tlog_has(h.log_trig) + tlog_has(h.batch_trig) + tlog_has(h.seq_trig) + tlog_has(h.del_trig);
  if (!build)
    return count;

  TLOG_TABLE* t = new (std::nothrow) TLOG_TABLE();
  TLOG_COLUMN* ca = new (std::nothrow) TLOG_COLUMN[cols.size()];
  if (!t || !ca) {
    delete t;
    delete[] ca;
    tlog_fatal("F_NO_MEMORY");
  }
  t->cols = ca;
  t->ncols = uint16_t(cols.size());
  for (size_t c = 0; c < cols.size(); c++) {
    ca[c] = cols[c];
    bool own = ca[c].own != 0;
    if (ca[c].kind == TLOG_COL_SEQ) {
      t->seq_col = &ca[c];
      t->seq_own = own;
    } else if (ca[c].kind == TLOG_COL_BATCH) {
      t->bname_col = &ca[c];
      t->bname_own = own;
    }
  }
  t->log_trig = h.log_trig;
  t->log_prio = uint16_t(tlog_log_priority(h.log_prio));
  t->reply_mbx = tl.reply_mbx;
  t->hist_mbx = h.hist_mbx;
  t->batch_trig = h.batch_trig;
  t->seq_trig = h.seq_trig;
  t->del_trig = h.del_trig;
  t->del_name = t->bname_col ? h.del_name : TLOG_NONE;
  t->batch_limit = h.batch_limit;
  t->cur_batch = h.cur_batch;
  t->cur_seq = h.cur_seq;
  t->done = h.done;
  std::memcpy(t->dbname, h.dbname, sizeof t->dbname);
  std::memcpy(t->table, h.table, sizeof t->table);
  std::memcpy(t->schema, h.schema, sizeof t->schema);
  std::memcpy(t->job, h.job, sizeof t->job);
  t->next = tl.tables;
  tl.tables = t;
  tl.ntables++;
  return count;
}

// Appends an entry for (tag, priority, action, table) to the trigger table.
void register_trigger(uint32_t tag, uint16_t prio, uint16_t action, TLOG_TABLE* t)
{
  if (!tlog_has(tag))
    return;
  TLOG_TRIGTAB& tt = tl.trig;
  size_t i = 0;
  while (i < tt.tags.size() && tt.tags[i] != tag)
    i++;
  uint16_t e = uint16_t(tt.ent.size());
  TLOG_TRIGGER n;
  std::memset(&n, 0, sizeof n);
  n.next = 0xFFFF;
  n.prio = prio;
  n.action = action;
  n.table = t;
  tt.ent.push_back(n);
  if (i == tt.tags.size()) {
    uint16_t k = 0xFFFF;
    kv_get_tag_info(&tag, 1, &k, nullptr);
    tt.tags.push_back(tag);
    tt.kinds.push_back(k);
    tt.first.push_back(e);
    return;
  }
  uint16_t at = tt.first[i];
  while (tt.ent[at].next != 0xFFFF)
    at = tt.ent[at].next;
  tt.ent[at].next = e;
}

void register_table(TLOG_TABLE* t)
{
  register_trigger(t->batch_trig, 3, TLOG_ACT_BATCH, t);
  register_trigger(t->seq_trig, 4, TLOG_ACT_SEQ, t);
  register_trigger(t->del_trig, 2, TLOG_ACT_DELETE, t);
  register_trigger(t->log_trig, t->log_prio, TLOG_ACT_LOG, t);
  for (int c = 0; c < t->ncols; c++) {
    const TLOG_COLUMN& col = t->cols[c];
    if (col.kind == TLOG_COL_BATCH && col.own)
      register_trigger(col.tag, 1, TLOG_ACT_BNAME, t);
    if (col.log_change)
      register_trigger(col.tag, 5, TLOG_ACT_CHANGE, t);
  }
}

// Selects table i of the configuration file: true when it is a logging table. A table that cannot
// be read is fatal.
bool logging_table(KVCM_FILE* f, uint32_t i)
{
  if (kvcm_get_hdr(f, i) != KVCM_OK) {
    kvcm_close(f);
    tlog_fatal("F_READ_CT", int(i), CT_NAME);
  }
  return f->tbl.id == 1;
}

}  // namespace

int tlog_log_priority(int value)
{
  int p = value + 5;
  return p < 6 || p > 15 ? 15 : p;
}

int tlog_load_config()
{
  tlog_msg(TLOG_S_STARTING, "S_LOADING", CT_NAME);
  uint32_t obj = TLOG_REPLY_OBJECT;
  uint32_t mbx = DOM_UNRESOLVED;
  // A global.ct that cannot be read is named as such: the mailbox is not what is wrong.
  if (dom_get_globals(&mbx, 1, &obj) < 0)
    tlog_fatal("F_GLOBALS", dom_error());
  if (kind_of(mbx) != KV_MAILBOX)
    tlog_fatal("F_BAD_RMBX", "TABLELOGHISTMBX");
  tl.reply_mbx = mbx;

  char domain[17] = "";
  if (!kv_get_env("KVDOMAIN", domain, 16) || !domain[0])
    tlog_fatal("F_NO_DOMAIN_NAME", tl.app_dir);
  domain[16] = 0;
  std::snprintf(tl.domain, sizeof tl.domain, "%s", domain);
  char rel[64];
  std::snprintf(rel, sizeof rel, "%s/%s", domain, CT_NAME);
  KVCM_FILE f;
  std::memset(&f, 0, sizeof f);
  if (kvcm_open(&f, tl.app_dir, rel) != KVCM_OK) {
    kv_start_say(kvcm_open_error());
    tlog_fatal("F_OPEN_CT", kvcm_open_path()[0] ? kvcm_open_path() : CT_NAME);
  }
  if (f.count == 0) {
    kvcm_close(&f);
    tlog_fatal("F_NO_CTS", CT_NAME);
  }
  obj = TLOG_TIME_OBJECT;
  tl.time_tag = DOM_UNRESOLVED;
  dom_get_globals(&tl.time_tag, 1, &obj);
  if (!tlog_has(tl.time_tag))
    tl.time_tag = TLOG_NONE;

  // First pass: the checks with their messages, and the size of the trigger table.
  size_t regs = 0;
  int passed = 0;
  for (uint32_t i = 0; i < f.count; i++) {
    if (!logging_table(&f, i))
      continue;
    int n = check_table(&f, i, false, false);
    if (n >= 0) {
      regs += size_t(n);
      passed++;
    }
  }
  if (passed == 0) {
    kvcm_close(&f);
    tlog_fatal("F_NO_JOBS", CT_NAME);
  }
  if (regs + 1 > 0xFFFE) {
    kvcm_close(&f);
    tlog_fatal("F_NO_MEMORY");
  }
  try {
    tl.trig.ent.reserve(regs + 1);
    tl.trig.tags.reserve(regs + 1);
    tl.trig.dispatch.reserve(regs + 1);
  } catch (...) {
    kvcm_close(&f);
    tlog_fatal("F_NO_MEMORY");
  }
  if (tl.opt_E)
    register_trigger(tl.reply_mbx, 1, TLOG_ACT_REPLY, nullptr);

  // Second pass: build and register, without messages.
  for (uint32_t i = 0; i < f.count; i++) {
    if (!logging_table(&f, i))
      continue;
    if (check_table(&f, i, true, true) >= 0)
      register_table(tl.tables);
  }
  kvcm_close(&f);
  return 0;
}

int tlog_load_schemas()
{
  tlog_msg(TLOG_S_STARTING, "S_LOADING", SCHEMA_NAME);
  KVCM_FILE f;
  std::memset(&f, 0, sizeof f);
  if (kvcm_open(&f, tl.app_dir, SCHEMA_NAME) != KVCM_OK)
    return 0;  // no schema table: no schemas
  for (uint32_t i = 0; i < f.count; i++) {
    if (kvcm_get_hdr(&f, i) != KVCM_OK) {
      kvcm_close(&f);
      tlog_fatal("F_READ_CT", int(i), SCHEMA_NAME);
    }
    if (f.tbl.id != 3)
      continue;
    if (f.tbl.hdr_size != TLOG_SCHEMA_HDR) {
      kvcm_close(&f);
      tlog_fatal("F_BAD_CT_SIZE", int(i));
    }
    uint8_t b[TLOG_SCHEMA_HDR];
    if (kvcm_read_hdr(&f, b) != KVCM_OK) {
      kvcm_close(&f);
      tlog_fatal("F_READ_CT", int(i), SCHEMA_NAME);
    }
    TLOG_SCHEMA s;
    hsc_text_field(s.name, sizeof s.name, b, 20);
    s.maxrec = hsc_le32(b + 20);
    tl.schemas.push_back(s);
  }
  kvcm_close(&f);
  return 0;
}

const TLOG_SCHEMA* tlog_find_schema(const char* name)
{
  if (!name)
    return nullptr;
  for (const TLOG_SCHEMA& s : tl.schemas)
    if (strcasecmp(s.name, name) == 0)
      return &s;
  return nullptr;
}

void tlog_free_config()
{
  while (tl.tables) {
    TLOG_TABLE* t = tl.tables;
    tl.tables = t->next;
    delete[] t->cols;
    delete t;
  }
  tl.ntables = 0;
  tl.trig = TLOG_TRIGTAB();
}
