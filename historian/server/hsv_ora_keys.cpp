// The key service of the database layer: serial ids in the key table SERIAL_TABLE (a counter per
// table reference and key reference, with its increment). The read and the update are prepared
// once per database session and kept; the insert that creates a serial id is prepared for each
// call, and the key table with its unique index is created by the first one.
#include <cstdio>
#include <cstring>

#include "hsproto.h"
#include "hsv_ora.h"
#include "hsv_ora_internal.h"

namespace {

constexpr const char* kRead = "SELECT CUR_VAL, INCR_VAL FROM SERIAL_TABLE WHERE TABLE_REF = ? AND KEY_REF = ?";
// The reservation adds the increment in the database itself, so that the row is locked by the
// update before its new value is read back: two servers on one database never hand out one value.
constexpr const char* kUpdate =
    "UPDATE SERIAL_TABLE SET CUR_VAL = CUR_VAL + INCR_VAL WHERE TABLE_REF = ? AND KEY_REF = ?";
constexpr const char* kInsert =
    "INSERT INTO SERIAL_TABLE (CUR_VAL, INCR_VAL, TABLE_REF, KEY_REF) VALUES (?, ?, ?, ?)";
constexpr const char* kCreate =
    "CREATE TABLE SERIAL_TABLE (TABLE_REF VARCHAR(32),KEY_REF VARCHAR(64), CUR_VAL NUMBER(10), INCR_VAL NUMBER(5))";
constexpr const char* kIndex = "CREATE UNIQUE INDEX SERIAL_TABLE_INDEX ON SERIAL_TABLE( TABLE_REF, KEY_REF)";

constexpr int kTableRef = 32;  // characters of a table reference
constexpr int kKeyRef = 64;    // characters of a key reference

// Column kinds of the key statements.
enum Col { CUR, INCR, TREF, KREF };

void set_col(SVCOL& c, Col kind, int mode)
{
  c.mode = int16_t(mode);
  switch (kind) {
  case CUR:
    c.type = 4;
    c.length = 4;
    break;
  case INCR:
    c.type = 0;
    c.length = 2;
    break;
  case TREF:
    c.type = 3;
    c.length = kTableRef + 1;
    c.subtype = HSV_SUB_TEXT;
    break;
  case KREF:
    c.type = 3;
    c.length = kKeyRef + 1;
    c.subtype = HSV_SUB_TEXT;
    break;
  }
}

SVDA* area(std::initializer_list<Col> cols, int mode)
{
  SVDA* da = hsv_da_new(int(cols.size()));
  if (!da)
    return nullptr;
  int i = 0;
  for (Col c : cols)
    set_col(da->col[i++], c, mode);
  if (hsv_da_alloc(da, 1) != 0) {
    hsv_da_free(da);
    return nullptr;
  }
  return da;
}

// A key statement with areas of its own.
SVSTMT* make(SVSESS* db, const char* sql, int kind, std::initializer_list<Col> par, std::initializer_list<Col> res)
{
  SVDA* p = area(par, HSV_MODE_PARAM);
  SVDA* r = res.size() ? area(res, HSV_MODE_RESULT) : nullptr;
  if (!p || (res.size() && !r)) {
    hsv_da_free(p);
    hsv_da_free(r);
    ora_set_code(-1, ora_lda(db));
    return nullptr;
  }
  SVSTMT* sv = ora_prepare(db, sql, kind, p, r);
  if (!sv) {
    hsv_da_free(p);
    hsv_da_free(r);
    return nullptr;
  }
  sv->owns_areas = 1;
  return sv;
}

void put_text(SVCOL& c, const char* text)
{
  std::snprintf(reinterpret_cast<char*>(c.value), size_t(c.length), "%s", text);
  c.ind[0] = 0;
}

void put_i32(SVCOL& c, int32_t v)
{
  std::memcpy(c.value, &v, 4);
  c.ind[0] = 0;
}

void put_i16(SVCOL& c, int16_t v)
{
  std::memcpy(c.value, &v, 2);
  c.ind[0] = 0;
}

// The references of a key request on a connected session (a null reference is empty). References
// longer than the key table's columns would name another serial id once cut.
bool key_refs(SVSESS* db, const char** t, const char** k)
{
  if (!ora_logged_on(db))
    return false;
  *t = *t ? *t : "";
  *k = *k ? *k : "";
  if (std::strlen(*t) <= size_t(kTableRef) && std::strlen(*k) <= size_t(kKeyRef))
    return true;
  ora_set_code(OCI_E_TOOLARGE, ora_lda(db));
  return false;
}

// Reads the serial id's row: 1 found (cur, incr), 0 not found (code 1403), -1 failure.
int read_row(SVSESS* db, const char* t, const char* k, int32_t* cur, int16_t* incr)
{
  if (!db->key_read) {
    db->key_read = make(db, kRead, HS_KIND_PLAIN, {TREF, KREF}, {CUR, INCR});
    if (!db->key_read)
      return -1;
  }
  SVSTMT* rd = db->key_read;
  put_text(rd->par->col[0], t);
  put_text(rd->par->col[1], k);
  if (ora_execute(rd) != 0)
    return -1;
  int n = ora_fetch(rd, 1);
  if (n < 0)
    return -1;
  if (n == 0) {
    if (hsv_ora_code == 0)
      ora_set_code(OCI_E_NODATA, ora_lda(db));
    return 0;
  }
  const SVCOL& c = rd->res->col[0];
  const SVCOL& i = rd->res->col[1];
  int32_t cv = 0;
  int16_t iv = 0;
  if (c.ind[0] >= 0)
    std::memcpy(&cv, c.value, 4);
  if (i.ind[0] >= 0)
    std::memcpy(&iv, i.value, 2);
  *cur = cv;
  *incr = iv;
  return 1;
}

// Commits after a failure, which stays the answer.
int commit_and_fail(SVSESS* db)
{
  int code = ora_reply_code();
  ora_commit(db);
  hsv_ora_code = code ? code : hsv_ora_code;
  return -1;
}

}  // namespace

int ora_next_id(SVSESS* db, const char* t, const char* k, uint32_t* value)
{
  *value = 0;
  if (!key_refs(db, &t, &k))
    return -1;
  if (!db->key_update) {
    db->key_update = make(db, kUpdate, HS_KIND_PLAIN, {TREF, KREF}, {});
    if (!db->key_update)
      return commit_and_fail(db);
  }
  // First the update (a serial id that is not there touches no row: code 1403), then the value
  // it left, read in the same transaction, then the commit that releases the row.
  SVSTMT* up = db->key_update;
  put_text(up->par->col[0], t);
  put_text(up->par->col[1], k);
  if (ora_execute(up) != 0)
    return commit_and_fail(db);
  int32_t cur = 0;
  int16_t incr = 0;
  if (read_row(db, t, k, &cur, &incr) != 1)
    return commit_and_fail(db);
  if (ora_commit(db) != 0)
    return -1;
  *value = uint32_t(cur);
  return 0;
}

int ora_read_id(SVSESS* db, const char* t, const char* k, uint32_t* value)
{
  *value = 0;
  if (!key_refs(db, &t, &k))
    return -1;
  int32_t cur = 0;
  int16_t incr = 0;
  if (read_row(db, t, k, &cur, &incr) != 1)
    return -1;
  *value = uint32_t(cur);
  return 0;
}

int ora_set_id(SVSESS* db, const char* t, const char* k, uint32_t value, uint16_t incr)
{
  if (!key_refs(db, &t, &k))
    return -1;
  ORA_KEEP keep;
  SVSTMT* ins = make(db, kInsert, HSV_KIND_KEYINSERT, {CUR, INCR, TREF, KREF}, {});
  if (!ins && ora_result(hsv_ora_code) == HSNOTABLE) {
    // The first serial id of the database creates the key table.
    if (ora_run_once(db, kCreate) != 0 || ora_run_once(db, kIndex) != 0 || ora_commit(db) != 0)
      return commit_and_fail(db);
    keep.restore();
    ins = make(db, kInsert, HSV_KIND_KEYINSERT, {CUR, INCR, TREF, KREF}, {});
  }
  if (!ins)
    return commit_and_fail(db);
  put_i32(ins->par->col[0], int32_t(value));
  put_i16(ins->par->col[1], int16_t(incr));
  put_text(ins->par->col[2], t);
  put_text(ins->par->col[3], k);
  ORA_KEEP before;
  int pos = 0;
  int rc = ora_execute_rows(ins, 1, &pos);
  // A serial id that exists already is left as it is.
  if (rc != 0 && hsv_ora_code == OCI_E_UNIQUE) {
    before.restore();
    rc = 0;
  }
  ora_close(ins);
  if (rc != 0)
    return commit_and_fail(db);
  return ora_commit(db);
}
