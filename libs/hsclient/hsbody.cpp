// hsbody.cpp: request and reply bodies by function code.
#include "hsbody.h"

#include <cstdlib>
#include <cstring>

namespace {

// Whether a request of the code starts with a handle, and how many texts follow it.
struct LAYOUT {
  int8_t texts;   // -1: the code has no body layout
  bool handle;
};

// Indexed directly by function code, so the order of the rows must follow the code numbers. A row
// left out at the end would be zero-filled to {0, false}, which reads as a valid body without
// texts instead of an unknown code.
const LAYOUT LAYOUTS[FNC_HS_LAST + 1] = {
    {-1, false},  // 0
    {5, false},   // OPEN
    {1, true},    // CLOS
    {0, true},    // COMM
    {0, true},    // ROLL
    {1, true},    // DESC
    {1, true},    // DSQL
    {1, true},    // UNIQ
    {-1, false},  // IMMD
    {1, true},    // CLST
    {2, true},    // PREP (after the client reference)
    {0, true},    // EXEC
    {0, true},    // FTCH
    {2, true},    // NXID
    {2, true},    // RDID
    {2, true},    // SUID
    {-1, false},  // SHUT
    {-1, false},  // ESMP
    {-1, false},  // FSMP
    {1, true},    // MAXR
    {2, true},    // SCHM
    {2, false},   // OPER (before the pairs)
    {0, true},    // FLTR
};

const LAYOUT* layout(int fnc) {
  // The range test comes first so that the table is never indexed outside its bounds. Encoder and
  // decoder both get their layout here, so they refuse the same codes.
  if (fnc < 1 || fnc > FNC_HS_LAST || LAYOUTS[fnc].texts < 0) return nullptr;
  return &LAYOUTS[fnc];
}

int fail_w(HS_WR* w) {
  // The flag matters as much as the return value: several callers ignore the result of put_rows
  // and look only at w->fail when they finish.
  w->fail = 1;
  return -1;
}

bool has_bound(const HS_DA* da) { return hs_da_count_bound(da, nullptr) > 0; }

// count rows of da from first.
int put_rows(HS_WR* w, const HS_DA* da, int first, int count) {
  // A null area is accepted with count 0, so callers need no test of their own when there are no
  // rows.
  if (count && !da) return fail_w(w);
  for (int i = 0; i < count; i++)
    if (hs_da_put_row(w, da, first + i) < 0) return fail_w(w);
  return 0;
}

}  // namespace

int hs_request_texts(int fnc) {
  const LAYOUT* l = layout(fnc);
  return l ? l->texts : -1;
}

// ---- requests ----

int hs_put_request(HS_WR* w, HS_REQ* q) {
  const LAYOUT* l = layout(q->fnc);
  if (!l) return fail_w(w);
  if (l->handle) hs_put_u32(w, q->handle);
  if (q->fnc == FNC_HS_PREP) hs_put_u32(w, q->value);
  for (int i = 0; i < l->texts; i++) hs_put_text(w, q->text[i]);

  switch (q->fnc) {
    case FNC_HS_PREP:
      // A capacity other than 0 promises a descriptor list to the decoder, so a missing area is
      // refused before either capacity is written.
      if ((q->res_cap && !q->res) || (q->par_cap && !q->par)) return fail_w(w);
      hs_put_u16(w, q->res_cap);
      if (q->res_cap) hs_da_put_descs(w, q->res);
      hs_put_u16(w, q->par_cap);
      if (q->par_cap) hs_da_put_descs(w, q->par);
      break;
    case FNC_HS_EXEC: {
      // The count stands before the rows but is known only after they are encoded. A 0 is written
      // first, its offset kept, and the real count patched in afterwards; without par the 0 stays.
      uint32_t at = w->len;
      int n = 0;
      hs_put_u16(w, 0);
      if (q->par && hs_da_put_rows(w, q->par, q->first_row, &n) < 0) return fail_w(w);
      hs_wr_patch_u16(w, at, uint16_t(n));
      // The caller needs this count later: it is the batch value that decoding the EXEC reply
      // depends on.
      q->number = uint16_t(n);
      break;
    }
    case FNC_HS_FTCH:
      hs_put_u16(w, q->number);
      break;
    case FNC_HS_SUID:
      hs_put_u32(w, q->value);
      hs_put_u16(w, q->number);
      break;
    case FNC_HS_MAXR:
      hs_put_u32(w, q->value);
      break;
    case FNC_HS_OPER:
      if (q->npairs && !q->pairs) return fail_w(w);
      // Names stand at even indexes and values at odd ones, so 3 pairs give 6 texts, i running
      // from 0 to 5. A value may be empty, since the decoder looks for the end only where a name
      // is due.
      for (int i = 0; i < 2 * q->npairs; i++) {
        // An empty name would end the list early: refuse it rather than send a cut list.
        if (i % 2 == 0 && (!q->pairs[i] || !q->pairs[i][0])) return fail_w(w);
        hs_put_text(w, q->pairs[i]);
      }
      // Written even when there are no pairs, because the decoder treats a body without this end
      // mark as malformed.
      hs_put_text(w, "");
      break;
    case FNC_HS_FLTR: {
      if (q->par_cap && !q->par) return fail_w(w);
      hs_put_u16(w, q->par_cap);
      int n = 0;
      if (q->par_cap) {
        hs_da_put_descs(w, q->par);
        // used may be larger than cap, and only rows the area has room for are sent: used 12 with
        // cap 10 sends 10.
        n = q->par->used < q->par->cap ? q->par->used : q->par->cap;
      }
      hs_put_u16(w, uint16_t(n));
      put_rows(w, q->par, 0, n);
      q->number = uint16_t(n);
      break;
    }
    default:
      break;
  }
  return w->fail ? -1 : 0;
}

void hs_request_free(HS_REQ* q) {
  // Clearing owned at the end makes a second call harmless. The texts are not freed, as they point
  // into the decoded body.
  if (!q || !q->owned) return;
  hs_da_free(q->res);
  hs_da_free(q->par);
  std::free(q->pairs);
  q->res = q->par = nullptr;
  q->pairs = nullptr;
  q->npairs = 0;
  q->owned = 0;
}

// A column part of PREP or FLTR: the capacity and, when it is not 0, a descriptor list.
static int get_colpart(HS_RD* r, uint16_t* cap, HS_DA** da) {
  if (hs_get_u16(r, cap) < 0) return -1;
  // With capacity 0 no list follows, and *da keeps the null set when the request was cleared.
  if (*cap == 0) return 0;
  return hs_da_get_descs(r, da, 0);
}

int hs_get_request(const void* body, uint32_t len, uint16_t fnc, HS_REQ* q) {
  // Clearing everything before the first read lets hs_request_free run after a failure at any
  // later step, when some areas may not have been made yet.
  std::memset(q, 0, sizeof *q);
  q->fnc = fnc;
  q->owned = 1;
  const LAYOUT* l = layout(fnc);
  if (!l) return -1;
  HS_RD r;
  hs_rd_init(&r, body, len);
  if (l->handle) hs_get_u32(&r, &q->handle);
  if (fnc == FNC_HS_PREP) hs_get_u32(&r, &q->value);
  // The texts are pointers into body, so body must outlive the request. Read errors are not tested
  // here but collected in r.fail, which is checked once at the end.
  for (int i = 0; i < l->texts; i++) hs_get_text(&r, &q->text[i], nullptr);

  int rc = 0;
  switch (fnc) {
    case FNC_HS_PREP:
      if ((rc = get_colpart(&r, &q->res_cap, &q->res)) != 0) break;
      rc = get_colpart(&r, &q->par_cap, &q->par);
      break;
    case FNC_HS_EXEC:
      hs_get_u16(&r, &q->number);
      // The rows cannot be decoded without the statement's columns, which this function does not
      // have. A second reader over the rest of the body is handed on instead, so the body must
      // stay in place until the rows are read.
      hs_rd_init(&q->rows, r.buf + r.pos, hs_rd_left(&r));
      break;
    case FNC_HS_FTCH:
      hs_get_u16(&r, &q->number);
      break;
    case FNC_HS_SUID:
      hs_get_u32(&r, &q->value);
      hs_get_u16(&r, &q->number);
      break;
    case FNC_HS_MAXR:
      hs_get_u32(&r, &q->value);
      break;
    case FNC_HS_OPER: {
      // Count the pairs up to the empty name first, then point at them.
      HS_RD scan = r;
      uint32_t n = 0;
      for (;;) {
        const char* name;
        const char* value;
        uint32_t nlen;
        // Works on a copy of the reader, so r still stands at the first pair when the list is read
        // again to store the pointers.
        if (hs_get_text(&scan, &name, &nlen) < 0) break;
        if (nlen == 0) break;
        if (hs_get_text(&scan, &value, nullptr) < 0) break;
        n++;
      }
      // The empty name and a cut body both leave the loop by break, and only scan.fail tells them
      // apart. The limit protects npairs: 65536 pairs would be stored as 0.
      if (scan.fail || n > UINT16_MAX) {
        r.fail = 1;
        break;
      }
      if (n) {
        q->pairs = static_cast<const char**>(std::calloc(2 * n, sizeof(char*)));
        if (!q->pairs) {
          rc = HSMEMORY;
          break;
        }
      }
      // The scan has already passed over these texts, so this pass reads the same ones again. The
      // read after the loop consumes the empty name that ends the list.
      for (uint32_t i = 0; i < 2 * n; i++) hs_get_text(&r, &q->pairs[i], nullptr);
      const char* end;
      hs_get_text(&r, &end, nullptr);
      q->npairs = uint16_t(n);
      break;
    }
    case FNC_HS_FLTR:
      if ((rc = get_colpart(&r, &q->par_cap, &q->par)) != 0) break;
      hs_get_u16(&r, &q->number);
      hs_rd_init(&q->rows, r.buf + r.pos, hs_rd_left(&r));
      break;
    default:
      break;
  }
  // A code already in rc, such as HSMEMORY, is kept; only otherwise does a read error become -1.
  if (rc == 0 && r.fail) rc = -1;
  if (rc != 0) hs_request_free(q);
  return rc;
}

// ---- replies ----

// Whether data follows the prefix for this code and result.
static bool data_follows(const HS_REPLY* p) {
  // Encoder and decoder both ask this function, so a change here alters both sides of the protocol
  // together.
  switch (p->fnc) {
    case FNC_HS_OPEN:
    case FNC_HS_PREP:
    case FNC_HS_DESC:
    case FNC_HS_UNIQ:
    case FNC_HS_DSQL:
      return p->result == HS_SUCCY;
    case FNC_HS_FTCH:
      // End of fetch still carries rows: with 10 wanted and 3 left, the reply can have result
      // HSENDOFFETCH and a count of 3.
      return p->result == HS_SUCCY || p->result == HSENDOFFETCH;
    case FNC_HS_NXID:
    case FNC_HS_RDID:
    case FNC_HS_EXEC:
      return true;
    default:
      return false;
  }
}

int hs_put_reply(HS_WR* w, const HS_REPLY* p) {
  hs_put_errinfo(w, p->err.dbcode, p->err.text);
  if (!data_follows(p)) return w->fail ? -1 : 0;
  switch (p->fnc) {
    case FNC_HS_OPEN:
    case FNC_HS_PREP:
      hs_put_u32(w, p->handle);
      hs_put_u16(w, p->word);
      break;
    case FNC_HS_DESC:
    case FNC_HS_UNIQ:
      hs_da_put_named_descs(w, p->cols);
      break;
    case FNC_HS_DSQL:
      hs_da_put_named_descs(w, p->cols);
      hs_da_put_named_descs(w, p->cols2);
      break;
    case FNC_HS_NXID:
    case FNC_HS_RDID:
      hs_put_u32(w, p->value);
      break;
    case FNC_HS_FTCH:
      hs_put_u16(w, p->nrows);
      put_rows(w, p->area, p->offset, p->nrows);
      break;
    case FNC_HS_EXEC:
      if (p->list) hs_put_rowstats(w, p->stats, p->nstats);
      if (p->kind != HS_KIND_CALL) break;
      hs_put_u16(w, p->nrows);
      put_rows(w, p->area, p->offset, p->nrows);
      // A call sent without parameter rows still runs once and may have output. With batch 0 the
      // body is then count 0, one status, one row and the second count; with batch 5 and no rows,
      // the second count follows the first directly. get_exec must test the same three conditions,
      // or it would read the status as a count.
      if (p->nrows == 0 && p->batch == 0 && has_bound(p->area)) {
        hs_put_rowstat(w, &p->stat1);
        put_rows(w, p->area, p->offset, 1);
      }
      hs_put_u16(w, p->nrows2);
      put_rows(w, p->area2, p->offset2, p->nrows2);
      break;
    default:
      break;
  }
  return w->fail ? -1 : 0;
}

void hs_reply_free(HS_REPLY* p) {
  // area and area2 are left alone: they belong to the caller, who supplied them for the rows.
  if (!p || !p->owned) return;
  hs_da_free(p->cols);
  hs_da_free(p->cols2);
  std::free(p->stats);
  p->cols = p->cols2 = nullptr;
  p->stats = nullptr;
  p->nstats = 0;
  p->owned = 0;
}

// u16 count and that many rows into da from offset; the count and the rows stored go out.
static int get_counted_rows(HS_RD* r, HS_DA* da, int offset, uint16_t* count, uint16_t* stored) {
  if (hs_get_u16(r, count) < 0) return -1;
  *stored = 0;
  if (*count == 0) return 0;
  // Rows cannot even be skipped without their columns, so a count above 0 with no area makes the
  // body malformed.
  if (!da) return hs_rd_bad(r);
  // n may be less than *count when the area is too small, which is why the body's count and the
  // stored count are reported separately.
  int n = hs_da_get_rows(da, r, *count, offset);
  if (n < 0) return -1;
  *stored = uint16_t(n);
  return 0;
}

static int get_exec(HS_RD* r, HS_REPLY* p) {
  bool call = p->kind == HS_KIND_CALL;
  // A call's reply holds the list only when the statement has parameter columns (the caller
  // says); other replies hold it when bytes follow the prefix.
  bool list = call ? p->list != 0 : hs_rd_left(r) > 0;
  // The test for remaining bytes cannot serve a call, since its row counts follow the prefix
  // whether or not there is a list.
  p->list = list;
  if (list) {
    HS_RD scan = *r;
    uint32_t n;
    // The first pass, on a copy of the reader and without an array, only counts the entries, so
    // that the array can be allocated to the exact size before the second pass fills it.
    if (hs_get_rowstats(&scan, p->batch, nullptr, 0, &n) < 0) return hs_rd_bad(r);
    if (n) {
      p->stats = static_cast<HS_ROWSTAT*>(std::calloc(n, sizeof(HS_ROWSTAT)));
      if (!p->stats) return HSMEMORY;
    }
    hs_get_rowstats(r, p->batch, p->stats, n, &p->nstats);
  }
  if (!call || r->fail) return r->fail ? -1 : 0;
  if (get_counted_rows(r, p->area, p->offset, &p->nrows, &p->stored) < 0) return -1;
  if (p->nrows == 0 && p->batch == 0 && has_bound(p->area)) {
    if (hs_get_rowstat(r, &p->stat1) < 0) return -1;
    int n = hs_da_get_rows(p->area, r, 1, p->offset);
    if (n < 0) return -1;
    // nrows stays 0 here, so the single output row shows only in stored.
    p->stored = uint16_t(n);
  }
  return get_counted_rows(r, p->area2, p->offset2, &p->nrows2, &p->stored2);
}

int hs_get_reply(const void* body, uint32_t len, HS_REPLY* p) {
  // The fields are reset one by one because the caller has already set fnc, result, kind, batch,
  // list and the areas with their offsets, which a memset would wipe. Pointers are overwritten
  // without being freed, so a reply used before must go through hs_reply_free first.
  p->handle = 0;
  p->word = 0;
  p->value = 0;
  p->cols = p->cols2 = nullptr;
  p->stats = nullptr;
  p->nstats = 0;
  p->nrows = p->stored = p->nrows2 = p->stored2 = 0;
  p->stat1 = HS_ROWSTAT{0, 0, 0};
  p->owned = 1;
  HS_RD r;
  hs_rd_init(&r, body, len);
  if (hs_get_errinfo(&r, &p->err) < 0) return -1;

  int rc = 0;
  if (data_follows(p)) {
    switch (p->fnc) {
      case FNC_HS_OPEN:
      case FNC_HS_PREP:
        hs_get_u32(&r, &p->handle);
        hs_get_u16(&r, &p->word);
        break;
      case FNC_HS_DESC:
      case FNC_HS_UNIQ:
        rc = hs_da_get_descs(&r, &p->cols, 1);
        break;
      case FNC_HS_DSQL:
        // If the second list fails, the first is already in cols and is released by hs_reply_free
        // below.
        if ((rc = hs_da_get_descs(&r, &p->cols, 1)) == 0) rc = hs_da_get_descs(&r, &p->cols2, 1);
        break;
      case FNC_HS_NXID:
      case FNC_HS_RDID:
        // With result 1 the value is required; a failed request may carry its 0 or nothing.
        if (p->result == HS_SUCCY || hs_rd_left(&r) > 0) hs_get_u32(&r, &p->value);
        break;
      case FNC_HS_FTCH:
        get_counted_rows(&r, p->area, p->offset, &p->nrows, &p->stored);
        break;
      case FNC_HS_EXEC:
        rc = get_exec(&r, p);
        break;
      default:
        break;
    }
  }
  if (rc == 0 && r.fail) rc = -1;
  if (rc != 0) hs_reply_free(p);
  return rc;
}

// ---- pushed rows ----

int hs_put_pushed(HS_WR* w, uint32_t ref, uint32_t handle, const HS_DA* area, int first, int count) {
  // Checked before anything is written, because the count travels as a u16: 65536 would arrive as
  // 0 with rows behind it.
  if (count < 0 || count > UINT16_MAX) return fail_w(w);
  hs_put_u32(w, ref);
  hs_put_u32(w, handle);
  hs_put_u16(w, uint16_t(count));
  put_rows(w, area, first, count);
  return w->fail ? -1 : 0;
}

int hs_get_pushed(const void* body, uint32_t len, HS_PUSHED* p) {
  HS_RD r;
  hs_rd_init(&r, body, len);
  std::memset(p, 0, sizeof *p);
  if (hs_get_u32(&r, &p->ref) < 0 || hs_get_u32(&r, &p->handle) < 0 || hs_get_u16(&r, &p->nrows) < 0) return -1;
  // The rows stay undecoded, as only the statement named by ref and handle has the columns to read
  // them. The reader points into body, which must remain valid until they are taken.
  hs_rd_init(&p->rows, r.buf + r.pos, hs_rd_left(&r));
  return 0;
}
