// oci7.cpp: the calls of the interface: handles, logons, cursors, binds, defines, execution and
// fetching, and the Oracle rules that hold whatever the backend (rows processed, end of data,
// UPDATE or DELETE without rows, null and cut values, error texts).
#include "oci7.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "oci7_backend.h"
#include "oci7_catalog.h"
#include "oci7_connect.h"
#include "oci7_conv.h"
#include "oci7_errors.h"
#include "oci7_sql.h"

namespace kvoci {
namespace {

// A cursor points back to its logon, while the logon lists its cursors by id, so one of the two
// types has to be declared ahead.
struct LogonRec;

// One open cursor area, from oopen to oclose or the logoff. oparse sizes binds to st.params and
// defines to the backend cursor's columns; the other calls index these lists side by side and rely
// on the sizes agreeing.
struct CursorRec {
  uint64_t id = 0;
  // Not owned. It stays valid because ologof closes the cursors of a logon before it erases the
  // logon's record.
  LogonRec *logon = nullptr;
  Statement st;
  bool parsed = false;
  // Null while nothing is parsed, and also after a parsed COMMIT or ROLLBACK, so parsed alone does
  // not prove that a backend cursor exists.
  std::unique_ptr<Cursor> bc;
  std::vector<BindSpec> binds;      // one per distinct placeholder
  std::vector<DefineSpec> defines;  // one per select-list column
  bool open = false;                // a query has been executed and may have rows
  // Set when the backend reports the end of the rows; later fetches then give 1403 without asking
  // the backend again.
  bool eof = false;
  // Rows delivered since the last execution, summed over fetches; this is the figure that rpc
  // shows.
  uint32_t fetched = 0;
};

// One logged-on session with the ids of its open cursors. It owns the session, so erasing the
// record destroys it.
struct LogonRec {
  uint64_t id = 0;
  std::unique_ptr<Session> session;
  std::vector<uint64_t> cursors;
  Error last;  // the last failure on the logon or one of its cursors
  const char *origin = "";
};

// Guards the maps, the counter and the last error. The exported calls take it and the helpers
// expect it held; a std::mutex cannot be locked twice by one thread, so code under the lock must
// use the helpers and not another exported call.
std::mutex g_mu;
// Logons and cursors draw from one counter that only goes up, so a stale handle left in a copied
// data area finds nothing instead of a newer record. Handle 0 is not given out.
uint64_t g_next_id = 1;
std::unordered_map<uint64_t, std::unique_ptr<LogonRec>> g_logons;
std::unordered_map<uint64_t, std::unique_ptr<CursorRec>> g_cursors;
Error g_last;  // the last failure of any call, for texts asked after a failed logon
// Only the pointer is kept, so an origin text handed to finish has to outlive the logon it came
// from.
const char *g_last_origin = "";

// Gives null for a missing area, one without the logon mark (a zero-filled one, for instance) and
// one whose logon has ended. Callers turn this into 1012.
LogonRec *find_logon(const OCI_LDA *lda) {
  if (!lda || lda->magic != OCI_MAGIC_LDA) return nullptr;
  auto it = g_logons.find(lda->hnd);
  return it == g_logons.end() ? nullptr : it->second.get();
}

CursorRec *find_cursor(const OCI_CDA *cda) {
  if (!cda || cda->magic != OCI_MAGIC_CDA) return nullptr;
  auto it = g_cursors.find(cda->hnd);
  return it == g_cursors.end() ? nullptr : it->second.get();
}

// Leaves the result of a call in its data area and remembers a failure's words for oerhms.
template <class Area>
int finish(Area *a, int fc, int rc, const Error &e, LogonRec *l, const char *origin) {
  a->fc = static_cast<uint8_t>(fc);
  // The fields are 16 bits wide; codes such as 24333 and -3123 fit.
  a->rc = a->v2rc = static_cast<int16_t>(rc);
  a->ose = rc ? e.ose : 0;
  // A success leaves the remembered failure in place, so its text can still be asked for after
  // later calls that went well.
  if (rc != 0) {
    Error rec = e;
    // The code returned can differ from the one in e, as when 600 stands in for a backend failure
    // without a code. oerhms matches on the returned code, so that is the one stored.
    rec.code = rc;
    if (l) {
      l->last = rec;
      l->origin = origin;
    }
    g_last = rec;
    g_last_origin = origin;
  }
  return rc;
}

const char *origin_of(LogonRec *l) {
  return l && l->session ? l->session->backend() : "";
}

// Returns the code so that it can stand inside the argument list of finish. That works in whatever
// order the arguments are evaluated, because finish takes e by reference and reads it only once it
// runs.
int fail(Error &e, int code, std::string detail) {
  e.set(code, std::move(detail));
  return code;
}

// The failures of a call given a data area that is not logged on or not open, or a cursor that
// holds no parsed statement.
template <class Area>
int no_logon(Area *a, int fc, Error &e) {
  // There is no logon record to hold the words, so they go to g_last only, where oerhms looks when
  // its area is not logged on.
  return finish(a, fc, fail(e, 1012, "the logon data area is not logged on"), e, nullptr, "");
}
int no_cursor(OCI_CDA *cda, int fc, Error &e) {
  return finish(cda, fc, fail(e, 1001, "the cursor data area is not open"), e, nullptr, "");
}
int not_parsed(OCI_CDA *cda, int fc, Error &e, LogonRec *l) {
  return finish(cda, fc, fail(e, 1001, "the cursor holds no parsed statement"), e, l, "");
}

// Reads the bound values of a cursor row by row for the backend.
class BindSource : public ParamSource {
 public:
  explicit BindSource(CursorRec &c) : c_(c) {}
  int get(int row, int param, Value &v, Error &e) override {
    return read_bind(c_.binds[static_cast<size_t>(param)], row, v, e);
  }
  // Tells the backend the type and length of a bound buffer without reading a value; false means
  // that nothing is bound there.
  bool buffer(int param, int &ftype, int &len) override {
    const BindSpec &b = c_.binds[static_cast<size_t>(param)];
    ftype = b.ftype;
    len = b.len;
    return b.set;
  }

 private:
  CursorRec &c_;
};

// Stops at the first placeholder without a buffer, before the backend is asked to read values.
int check_bound(CursorRec &c, Error &e) {
  for (size_t i = 0; i < c.binds.size(); i++)
    if (!c.binds[i].set) return fail(e, 1008, "placeholder :" + c.st.params[i] + " is not bound");
  return 0;
}

// A call block has no kind of its own here and is reported as OCI_FT_OTHER.
uint16_t ft_of(Kind k) {
  switch (k) {
    case Kind::Select:
      return OCI_FT_SELECT;
    case Kind::Insert:
      return OCI_FT_INSERT;
    case Kind::Update:
      return OCI_FT_UPDATE;
    case Kind::Delete:
      return OCI_FT_DELETE;
    case Kind::Ddl:
      return OCI_FT_DDL;
    case Kind::Commit:
      return OCI_FT_COMMIT;
    case Kind::Rollback:
      return OCI_FT_ROLLBACK;
    default:
      return OCI_FT_OTHER;
  }
}

// Takes the id off the logon's list and then destroys the record with its backend cursor. Pointers
// to the CursorRec are dead afterwards; an unknown id is ignored.
void close_cursor(uint64_t id) {
  auto it = g_cursors.find(id);
  if (it == g_cursors.end()) return;
  LogonRec *l = it->second->logon;
  if (l) {
    auto &v = l->cursors;
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] == id) {
        v.erase(v.begin() + static_cast<long>(i));
        break;
      }
  }
  g_cursors.erase(it);
}

// Executes rows [from, to) of a parsed cursor.
int run(CursorRec &c, int from, int to, Error &e) {
  Session &s = *c.logon->session;
  // Cleared before anything can fail, so after a failed execution the old rows can no longer be
  // fetched: a fetch gives 1002.
  c.open = false;
  c.eof = false;
  c.fetched = 0;
  // These two have no backend cursor and act on the session, so they must leave before the code
  // below that uses c.bc.
  switch (c.st.kind) {
    case Kind::Commit:
      return s.commit(e);
    case Kind::Rollback:
      return s.rollback(e);
    default:
      break;
  }
  int rc = check_bound(c, e);
  if (rc) return rc;
  BindSource src(c);
  if (c.st.kind == Kind::Select) {
    // oexn(5, 4) asks for row 4 alone and passes; oexn(5, 0) asks for five rows and gives 24333.
    if (to - from != 1) return fail(e, 24333, "a query is executed for one row of parameters");
    rc = c.bc->open(src, from, e);
    if (rc == 0) c.open = true;
    return rc;
  }
  // Other statements have only had their binds checked at this point; execute_rows runs them after
  // this returns.
  return 0;
}

// A block: the call of a stored procedure or function, on a database that has them. Its
// placeholders are bound like any other; its outputs are written back into their buffers by the
// execution. It has no select list.
int parse_call_block(OCI_CDA *cda, CursorRec &c, Error &e) {
  LogonRec *l = c.logon;
  Session &s = *l->session;
  const char *origin = origin_of(l);
  if (!s.has_procedures())
    return finish(cda, OCI_FC_OPARSE,
                  fail(e, 900,
                       std::string(s.backend()) +
                           " has no stored procedures: procedure calls need the PostgreSQL backend"),
                  e, l, origin);
  CallSpec call;
  std::string detail;
  if (int rc = parse_call(c.st, call, detail))
    return finish(cda, OCI_FC_OPARSE, fail(e, rc, detail), e, l, "");
  c.bc = s.prepare_call(c.st, call, e);
  if (!c.bc) return finish(cda, OCI_FC_OPARSE, e.code ? e.code : 600, e, l, origin);
  // The defines stay empty for a block, so odefin answers 1007 for every position.
  c.binds.resize(c.st.params.size());
  c.parsed = true;
  return finish(cda, OCI_FC_OPARSE, 0, e, l, origin);
}

// After a call: each output value into the buffer bound to its placeholder. A null or a value
// cut to its buffer is shown by the indicator, as a fetch shows it; neither fails the call.
int write_outputs(CursorRec &c, Error &e) {
  const std::vector<int> *outs = c.bc->outputs();
  if (!outs) return 0;
  const std::vector<Column> &cols = c.bc->columns();
  // Output column j belongs to placeholder outs[j]: with outs = {2, 0}, column 0 goes into the
  // buffer of the third placeholder and column 1 into that of the first.
  for (size_t j = 0; j < outs->size() && j < cols.size(); j++) {
    int p = (*outs)[j];
    if (p < 0 || static_cast<size_t>(p) >= c.binds.size()) continue;
    const BindSpec &b = c.binds[static_cast<size_t>(p)];
    // The bound buffer is dressed up as a define, so that outputs pass through the same conversion
    // as fetched columns. Row 0 is used, the start of the buffer.
    DefineSpec d;
    d.set = true;
    d.buf = b.buf;
    d.len = b.len;
    d.ftype = b.ftype;
    d.ind = b.ind;
    d.rlen = b.alen;
    int w = write_define(d, 0, cols[j].type, c.bc->cell(static_cast<int>(j)), e);
    if (w && w != 1405 && w != 1406) return w;
  }
  // A tolerated 1405 or 1406 may have left its words in e, and the call as a whole succeeds.
  e.clear();
  return 0;
}

}  // namespace
}  // namespace kvoci

using namespace kvoci;

extern "C" {

// Parses the logon text, opens a session on the backend it names and registers it under a new
// handle. The host data area and the mode are not used.
int olog(OCI_LDA *lda, unsigned char *, const char *uid, int uidl, const char *pswd, int pswdl,
         const char *conn, int connl, unsigned) {
  // Without a data area there is no place for a return code, so the exported calls give -1 and
  // record nothing.
  if (!lda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  lda->rpc = 0;
  lda->peo = 0;
  lda->ft = 0;
  Error e;
  ParsedLogon pl;
  std::string detail;
  int rc = parse_logon(uid, uidl, pswd, pswdl, conn, connl, pl, detail);
  if (rc) {
    e.set(rc, detail);
    lda->magic = 0;
    return finish(lda, OCI_FC_OLOG, rc, e, nullptr, "");
  }
  std::unique_ptr<Session> s =
      pl.backend == BackendKind::Sqlite ? sqlite_logon(pl.text, e) : pg_logon(pl.text, e);
  // Taken from the parsed text and not from the session, since a failed logon has no session to
  // ask.
  const char *origin = pl.backend == BackendKind::Sqlite ? "SQLite" : "PostgreSQL";
  if (!s) {
    // Say which database the failure is about; the password never appears in it.
    e.detail += " [" + connect_display(pl) + "]";
    lda->magic = 0;
    return finish(lda, OCI_FC_OLOG, e.code ? e.code : 600, e, nullptr, origin);
  }
  auto rec = std::make_unique<LogonRec>();
  rec->id = g_next_id++;
  rec->session = std::move(s);
  lda->hnd = rec->id;
  lda->magic = OCI_MAGIC_LDA;
  // std::move is only a cast here; rec gives up the record inside the assignment, after rec->id
  // has been read as the key.
  g_logons[rec->id] = std::move(rec);
  return finish(lda, OCI_FC_OLOG, 0, e, nullptr, origin);
}

int ologof(OCI_LDA *lda) {
  if (!lda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  LogonRec *l = find_logon(lda);
  if (!l)
    return no_logon(lda, OCI_FC_OLOGOF, e);
  const char *origin = origin_of(l);
  int rc = l->session->logoff(e);
  // The logon, its cursors and the data area are left as they were, so the call can be repeated.
  // Any other failure code is returned too, but the logon is still taken down.
  if (rc == -3123) return finish(lda, OCI_FC_OLOGOF, rc, e, l, origin);  // busy: try again
  while (!l->cursors.empty()) close_cursor(l->cursors.back());
  g_logons.erase(l->id);
  lda->magic = 0;
  lda->hnd = 0;
  // The record behind l is gone by now, hence the null; a failure's words are kept in g_last,
  // which oerhms reads for this area from here on.
  return finish(lda, OCI_FC_OLOGOF, rc, e, nullptr, origin);
}

// Needs a live logon area and ties the cursor to it for life. The database name, area size and
// user arguments are ignored.
int oopen(OCI_CDA *cda, OCI_LDA *lda, const char *, int, int, const char *, int) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  cda->rpc = 0;
  cda->peo = 0;
  cda->ft = 0;
  LogonRec *l = find_logon(lda);
  if (!l) {
    cda->magic = 0;
    return no_logon(cda, OCI_FC_OOPEN, e);
  }
  auto c = std::make_unique<CursorRec>();
  c->id = g_next_id++;
  c->logon = l;
  l->cursors.push_back(c->id);
  cda->hnd = c->id;
  cda->magic = OCI_MAGIC_CDA;
  g_cursors[c->id] = std::move(c);
  return finish(cda, OCI_FC_OOPEN, 0, e, l, "");
}

// Replaces whatever the cursor held. Binds and defines belong to one parse and have to be made
// again after each call, even for the same text.
int oparse(OCI_CDA *cda, const char *sqlstm, long sqllen, int, unsigned long) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c)
    return no_cursor(cda, OCI_FC_OPARSE, e);
  LogonRec *l = c->logon;
  // The old statement is dropped first, so a failed parse leaves the cursor open but unparsed:
  // executing it gives 1001 until a parse succeeds.
  c->bc.reset();
  c->parsed = false;
  c->open = false;
  c->binds.clear();
  c->defines.clear();
  cda->rpc = 0;
  cda->peo = 0;
  if (!sqlstm) return finish(cda, OCI_FC_OPARSE, fail(e, 900, "no SQL text"), e, l, "");
  // A negative length means zero-terminated text. Otherwise the text ends at the first zero byte
  // or at sqllen: "commit" in a buffer passed with length 20 is read as 6 characters.
  std::string_view sql =
      sqllen < 0 ? std::string_view(sqlstm)
                 : std::string_view(sqlstm, strnlen(sqlstm, static_cast<size_t>(sqllen)));
  std::string detail;
  int rc = analyse(sql, c->st, detail);
  if (rc) return finish(cda, OCI_FC_OPARSE, fail(e, rc, detail), e, l, "");
  cda->ft = ft_of(c->st.kind);
  if (c->st.kind == Kind::Block) return parse_call_block(cda, *c, e);
  // Nothing to prepare: run hands these to the session when the cursor is executed.
  if (c->st.kind == Kind::Commit || c->st.kind == Kind::Rollback) {
    c->parsed = true;
    return finish(cda, OCI_FC_OPARSE, 0, e, l, "");
  }
  const char *origin = origin_of(l);
  if (is_catalog_query(c->st)) {
    c->bc = catalog_prepare(c->st, *l->session, e);
    // Index catalogue queries are answered by this layer, so a failure is not labelled with the
    // backend's name.
    origin = "";
  } else {
    c->bc = l->session->prepare(c->st, e);
  }
  if (!c->bc) return finish(cda, OCI_FC_OPARSE, e.code ? e.code : 600, e, l, origin);
  c->binds.resize(c->st.params.size());
  c->defines.resize(c->bc->columns().size());
  // Set last, once the cursor and both lists are in place, because the other calls take it as
  // their leave to index them.
  c->parsed = true;
  return finish(cda, OCI_FC_OPARSE, 0, e, l, origin);
}

// Describes one select-list column, counted from 1, and works before execution. Each output
// pointer may be null. Position 1007 past the end lets a caller walk up from 1 until that code
// appears.
int odescr(OCI_CDA *cda, int pos, int *dbsize, short *dbtype, char *cbuf, int *cbufl, int *dsize,
           short *prec, short *scale, short *nullok) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c)
    return no_cursor(cda, OCI_FC_ODESCR, e);
  if (!c->parsed)
    return not_parsed(cda, OCI_FC_ODESCR, e, c->logon);
  // A call block's columns are its outputs and not a select list, and COMMIT has no backend
  // cursor; both count as zero columns.
  size_t n = c->bc && c->st.kind != Kind::Block ? c->bc->columns().size() : 0;
  if (pos < 1 || static_cast<size_t>(pos) > n)
    return finish(cda, OCI_FC_ODESCR, fail(e, 1007, ""), e, c->logon, "");
  const Column &col = c->bc->columns()[static_cast<size_t>(pos - 1)];
  Described d = describe_type(col.type);
  if (dbsize) *dbsize = d.dbsize;
  if (dbtype) *dbtype = d.dbtype;
  if (dsize) *dsize = d.dsize;
  if (prec) *prec = d.prec;
  if (scale) *scale = d.scale;
  if (nullok) *nullok = col.nullable ? 1 : 0;
  if (cbufl) {
    // *cbufl is the room on entry and the copied length on return. An 8-character name with room 5
    // gives 5 characters, length 5 and no terminator; with room 9 it gives all 8 and a terminator.
    size_t room = cbuf && *cbufl > 0 ? static_cast<size_t>(*cbufl) : 0;
    size_t len = col.name.size() < room ? col.name.size() : room;
    if (cbuf) {
      std::memcpy(cbuf, col.name.data(), len);
      if (len < room) cbuf[len] = '\0';
    }
    *cbufl = static_cast<int>(len);
  }
  return finish(cda, OCI_FC_ODESCR, 0, e, c->logon, "");
}

int odessp(OCI_LDA *lda, const char *objnam, size_t onlen, unsigned char *, size_t, unsigned char *,
           size_t, unsigned short *ovrld, unsigned short *pos, unsigned short *level,
           char **argnam, unsigned short *arnlen, unsigned short *dtype, unsigned char *defsup,
           unsigned char *mode, unsigned int *dtsiz, short *prec, short *scale,
           unsigned char *radix, unsigned int *spare, unsigned int *arrsiz) {
  if (!lda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  LogonRec *l = find_logon(lda);
  if (!l)
    return no_logon(lda, OCI_FC_ODESSP, e);
  unsigned room = arrsiz ? *arrsiz : 0;
  // Zeroed once the room has been read, so a failure below reports no entries. A null arrsiz
  // counts as room 0.
  if (arrsiz) *arrsiz = 0;
  std::string name = objnam ? std::string(objnam, strnlen(objnam, onlen)) : std::string();
  const char *origin = origin_of(l);
  std::vector<ProcArg> args;
  if (int rc = l->session->describe_procedure(name, args, e))
    return finish(lda, OCI_FC_ODESSP, rc, e, l, origin);
  // Checked before the arrays are touched, so a list that is too long is refused whole and not
  // cut.
  if (args.size() > room)
    return finish(lda, OCI_FC_ODESSP,
                  fail(e, 6550,
                       name + " has " + std::to_string(args.size()) +
                           " arguments, more than the " + std::to_string(room) + " asked for"),
                  e, l, "");
  for (size_t i = 0; i < args.size(); i++) {
    const ProcArg &a = args[i];
    Described d = describe_type(a.type);
    if (ovrld) ovrld[i] = static_cast<unsigned short>(a.overload);
    if (pos) pos[i] = static_cast<unsigned short>(a.position);
    if (level) level[i] = 0;
    // Each name buffer holds 30 characters and the terminator, as Oracle's do.
    size_t n = a.name.size() < 30 ? a.name.size() : 30;
    if (argnam && argnam[i]) {
      std::memcpy(argnam[i], a.name.data(), n);
      argnam[i][n] = '\0';
    }
    if (arnlen) arnlen[i] = static_cast<unsigned short>(n);
    if (dtype) dtype[i] = static_cast<unsigned short>(d.dbtype);
    if (defsup) defsup[i] = 0;
    if (mode) mode[i] = static_cast<unsigned char>(a.mode);
    if (dtsiz) dtsiz[i] = static_cast<unsigned>(d.dbsize);
    if (prec) prec[i] = d.prec;
    if (scale) scale[i] = d.scale;
    if (radix) radix[i] = 10;
    if (spare) spare[i] = 0;
  }
  if (arrsiz) *arrsiz = static_cast<unsigned>(args.size());
  return finish(lda, OCI_FC_ODESSP, 0, e, l, "");
}

// Records where a column goes; nothing is written until a fetch. The buffer, indicator and length
// arrays must therefore stay valid, with room for as many rows as each fetch asks for.
int odefin(OCI_CDA *cda, int pos, void *buf, int bufl, int ftype, int, short *indp, const char *,
           int, int, unsigned short *rlen, unsigned short *rcode) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c)
    return no_cursor(cda, OCI_FC_ODEFIN, e);
  if (!c->parsed)
    return not_parsed(cda, OCI_FC_ODEFIN, e, c->logon);
  if (pos < 1 || static_cast<size_t>(pos) > c->defines.size())
    return finish(cda, OCI_FC_ODEFIN, fail(e, 1007, "define position " + std::to_string(pos)), e,
                  c->logon, "");
  if (!buf || !buffer_type_ok(ftype, bufl, true))
    return finish(cda, OCI_FC_ODEFIN,
                  fail(e, 1460,
                       "a buffer of type " + std::to_string(ftype) + " and length " +
                           std::to_string(bufl) + " cannot receive column " + std::to_string(pos)),
                  e, c->logon, "");
  // Position 1 is element 0. Defining a position again replaces its buffer for the fetches that
  // follow.
  DefineSpec &d = c->defines[static_cast<size_t>(pos - 1)];
  d.set = true;
  d.buf = static_cast<unsigned char *>(buf);
  d.len = bufl;
  d.ftype = ftype;
  d.ind = indp;
  d.rlen = rlen;
  d.rcode = rcode;
  return finish(cda, OCI_FC_ODEFIN, 0, e, c->logon, "");
}

// Shared by both bind calls. It keeps only addresses: values are read at execution, so a caller
// can bind once, change the buffers and execute again.
static int bind_common(OCI_CDA *cda, int fc, const std::string &name, void *progv, int progvl,
                       int ftype, short *indp, unsigned short *alen) {
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c) return no_cursor(cda, fc, e);
  if (!c->parsed)
    return not_parsed(cda, fc, e, c->logon);
  std::string want;
  // Only the letters a to z are raised, 'a' (97) becoming 'A' (65); the result must equal the
  // stored placeholder name exactly.
  for (char ch : name) want += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  // The size itself stands for "not found", as no valid index can reach it.
  size_t idx = c->st.params.size();
  for (size_t i = 0; i < c->st.params.size(); i++)
    if (c->st.params[i] == want) idx = i;
  if (idx == c->st.params.size())
    return finish(cda, fc, fail(e, 1036, "the statement has no placeholder :" + name), e, c->logon,
                  "");
  if (!progv || !buffer_type_ok(ftype, progvl, false))
    return finish(cda, fc,
                  fail(e, 1460,
                       "a buffer of type " + std::to_string(ftype) + " and length " +
                           std::to_string(progvl) + " cannot be bound to :" + name),
                  e, c->logon, "");
  BindSpec &b = c->binds[idx];
  b.set = true;
  b.buf = static_cast<unsigned char *>(progv);
  b.len = progvl;
  b.ftype = ftype;
  b.ind = indp;
  b.alen = alen;
  return finish(cda, fc, 0, e, c->logon, "");
}

// A numbered placeholder is looked up by its digits, so 3 finds :3; the number is a name and not a
// position in the text.
int obndrn(OCI_CDA *cda, int sqlvn, void *progv, int progvl, int ftype, int, short *indp,
           const char *, int, int) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return bind_common(cda, OCI_FC_OBNDRN, std::to_string(sqlvn), progv, progvl, ftype, indp,
                     nullptr);
}

int obndra(OCI_CDA *cda, const char *sqlvar, int sqlvl, void *progv, int progvl, int ftype, int,
           short *indp, unsigned short *alen, unsigned short *, unsigned int, unsigned int *,
           const char *, int, int) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  std::string name =
      sqlvar ? (sqlvl < 0 ? std::string(sqlvar)
                          : std::string(sqlvar, strnlen(sqlvar, static_cast<size_t>(sqlvl))))
             : std::string();
  // "V1" and ":V1" name the same placeholder. A missing name stays empty and is looked up like any
  // other.
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  return bind_common(cda, OCI_FC_OBNDRA, name, progv, progvl, ftype, indp, alen);
}

static int execute_rows(OCI_CDA *cda, int fc, int iters, int rowoff) {
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c) return no_cursor(cda, fc, e);
  LogonRec *l = c->logon;
  cda->rpc = 0;
  if (!c->parsed)
    return not_parsed(cda, fc, e, l);
  // iters is the end row and not a count: oexn with 10 and 4 takes rows 4 to 9, six in all, and an
  // offset of 10 is refused.
  if (iters < 1 || rowoff < 0 || rowoff >= iters)
    return finish(
        cda, fc,
        fail(e, 24333,
             "iterations " + std::to_string(iters) + " from row " + std::to_string(rowoff)),
        e, l, "");
  int rc = run(*c, rowoff, iters, e);
  // These two codes come from this layer's own checks, so the text must not credit them to the
  // backend.
  const char *origin = (rc == 1008 || rc == 24333) ? "" : origin_of(l);
  if (rc || c->st.kind == Kind::Select || c->st.kind == Kind::Commit ||
      c->st.kind == Kind::Rollback)
    return finish(cda, fc, rc, e, l, origin);
  // Statements that are not queries run for every row; DDL and calls once.
  ExecResult r;
  bool once = c->st.kind == Kind::Ddl || c->st.kind == Kind::Block;
  // DDL and calls use the bound values of row rowoff only, however many iterations were asked for.
  int to = once ? rowoff + 1 : iters;
  BindSource src(*c);
  rc = c->bc->execute(src, rowoff, to, r, e);
  // Stored before the failure test, so a failed array execution also shows the count the backend
  // left in r.
  cda->rpc = static_cast<uint32_t>(r.rows);
  if (rc) return finish(cda, fc, rc, e, l, origin_of(l));
  if (c->st.kind == Kind::Block) return finish(cda, fc, write_outputs(*c, e), e, l, "");
  if ((c->st.kind == Kind::Update || c->st.kind == Kind::Delete) && r.rows == 0)
    return finish(cda, fc, fail(e, 1403, ""), e, l, "");
  return finish(cda, fc, 0, e, l, "");
}

int oexec(OCI_CDA *cda) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return execute_rows(cda, OCI_FC_OEXEC, 1, 0);
}

int oexn(OCI_CDA *cda, int iters, int rowoff) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return execute_rows(cda, OCI_FC_OEXN, iters, rowoff);
}

// Pulls rows one at a time and writes row n of this batch into element n of each defined buffer.
// Every batch starts again at element 0, so the caller must use up the rows before fetching more.
static int fetch_rows(OCI_CDA *cda, int fc, int nrows) {
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c) return no_cursor(cda, fc, e);
  LogonRec *l = c->logon;
  if (nrows < 1)
    return finish(cda, fc, fail(e, 24333, "fetch of " + std::to_string(nrows) + " rows"), e, l, "");
  if (!c->parsed || c->st.kind != Kind::Select || !c->open)
    return finish(cda, fc, fail(e, 1002, "the cursor has no executed query"), e, l, "");
  if (c->eof) {
    cda->rpc = c->fetched;
    return finish(cda, fc, fail(e, 1403, ""), e, l, "");
  }
  const std::vector<Column> &cols = c->bc->columns();
  int rows = 0, rc = 0, warn = 0;
  while (rows < nrows) {
    int r = c->bc->next(e);
    // 1 is a row and 0 the end; any other value is taken as an error code.
    if (r < 0 || r > 1) {
      rc = r;
      break;
    }
    // Rows already written in this batch still count. With 23 rows and fetches of 10, rpc goes 10,
    // 20, 23 and the third call returns 1403 along with its 3 rows.
    if (r == 0) {
      c->eof = true;
      rc = fail(e, 1403, "");
      break;
    }
    for (size_t j = 0; j < c->defines.size() && rc == 0; j++) {
      const DefineSpec &d = c->defines[j];
      if (!d.set) continue;
      int w = write_define(d, rows, cols[j].type, c->bc->cell(static_cast<int>(j)), e);
      if (w == 1405 || w == 1406) {
        // The first null or cut value sets the warning; the row is still completed and counted,
        // and the batch goes on.
        if (!warn) warn = w;
      } else if (w) {
        rc = w;
      }
    }
    // A row that fails part way is not counted, though its earlier columns may already be in the
    // buffers.
    if (rc) break;
    rows++;
  }
  c->fetched += static_cast<uint32_t>(rows);
  cda->rpc = c->fetched;
  if (rc == 0) c->bc->fetched();
  // Raised only after a full batch, once the backend has been told of it; the end of data or an
  // error takes precedence over the warning.
  if (rc == 0 && warn) rc = fail(e, warn, "");
  const char *origin = (rc == 1403 || rc == 1405 || rc == 1406) ? "" : origin_of(l);
  return finish(cda, fc, rc, e, l, origin);
}

int ofetch(OCI_CDA *cda) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return fetch_rows(cda, OCI_FC_OFETCH, 1);
}

int ofen(OCI_CDA *cda, int nrows) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return fetch_rows(cda, OCI_FC_OFEN, nrows);
}

// Acts on the session directly and leaves the logon's cursor records alone. Executing a parsed
// COMMIT or ROLLBACK reaches the same session calls through run.
static int end_transaction(OCI_LDA *lda, int fc, bool commit) {
  Error e;
  LogonRec *l = find_logon(lda);
  if (!l)
    return no_logon(lda, fc, e);
  int rc = commit ? l->session->commit(e) : l->session->rollback(e);
  return finish(lda, fc, rc, e, l, origin_of(l));
}

int ocom(OCI_LDA *lda) {
  if (!lda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return end_transaction(lda, OCI_FC_OCOM, true);
}

int orol(OCI_LDA *lda) {
  if (!lda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return end_transaction(lda, OCI_FC_OROL, false);
}

int oclose(OCI_CDA *cda) {
  if (!cda) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Error e;
  CursorRec *c = find_cursor(cda);
  if (!c)
    return no_cursor(cda, OCI_FC_OCLOSE, e);
  // Read before the close, which destroys the record c points to.
  LogonRec *l = c->logon;
  close_cursor(c->id);
  cda->magic = 0;
  cda->hnd = 0;
  return finish(cda, OCI_FC_OCLOSE, 0, e, l, "");
}

int oerhms(OCI_LDA *lda, short rcode, char *buf, int bufsiz) {
  if (!buf || bufsiz <= 0) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  LogonRec *l = find_logon(lda);
  const Error *src = nullptr;
  const char *origin = "";
  // The sign is dropped on both sides, so a caller may pass a code with either sign and still get
  // the remembered words.
  int want = rcode < 0 ? -rcode : rcode;
  auto same = [want](const Error &x) { return (x.code < 0 ? -x.code : x.code) == want; };
  // The detail is used only when the last failure has the code asked for; otherwise the text rests
  // on the code alone. A live logon does not fall back on g_last, which may hold another logon's
  // failure.
  if (l && same(l->last)) {
    src = &l->last;
    origin = l->origin;
  } else if (!l && same(g_last)) {
    src = &g_last;
    origin = g_last_origin;
  }
  std::string text = error_text(rcode, src ? src->detail : std::string(), origin);
  // One byte is held back for the terminator: a buffer of 1 gets an empty text and the result 0.
  size_t n =
      text.size() < static_cast<size_t>(bufsiz - 1) ? text.size() : static_cast<size_t>(bufsiz - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // extern "C"
