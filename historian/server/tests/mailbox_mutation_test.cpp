// Rowvault as a real process on a test Kvapp, fed damaged and random request bodies through its
// mailbox by a task of this test process: good requests of every function code made with the
// session's and statements' real handles, then damaged; bodies of random bytes under random codes;
// sequences of parts with damaged prefixes and foreign parts between them; odd reply mailboxes.
// Afterwards it must still be running and answer a good request, its status must not show a stop,
// every row committed before must still be in its database, and the sanitizer build must have
// reported nothing.
// Rows and names that the database holds are untrusted too: odd values written behind Rowvault's
// back are fetched and described through it, and every reply must be well formed.
#include <sqlite3.h>

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "hsbody.h"
#include "kvmutate.h"
#include "rv_testing.h"

namespace mailbox_mutation_test {

using namespace rvt;

namespace {

long sqlite_count(const std::string& file, const std::string& sql)
{
  sqlite3* h = nullptr;
  long n = -1;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

constexpr int kRows = 40;
const char kRowsHeld[] = "SELECT COUNT(*) FROM fz WHERE id BETWEEN 1 AND 40 AND name = 'row' || id";

// A Kvapp with one SQLite alias HIST, Rowvault running, and a client task that has committed
// kRows rows into table fz.
struct Plant {
  Kvapp app;
  Rowvault rv;
  int16_t me = -1;
  std::string db;
  Client cli{app, "FUZZER", 1};
  uint32_t session = 0;

  Plant()
  {
    db = app.path("hist.db");
    Config c;
    Alias a;
    a.name = "HIST";
    a.conn = db;
    c.aliases = {a};
    app.write_config(c);
    app.write_ini("[ROWVAULT]\nFatalErrorCodes=3113,3114\n");
    me = app.task("WATCHER");
    EXPECT_TRUE(rv.start(app, {"-L1"}));
    EXPECT_TRUE(rv.wait_status(me, 1, "Historian running")) << rv.output();
    session = cli.open_handle("HIST");
    EXPECT_NE(session, 0u);
    if (!session)
      return;  // the test stops at its first check
    EXPECT_EQ(cli.exec(cli.prep_handle(session, "CREATE TABLE fz (id NUMBER(9), name VARCHAR2(20))")).result, HS_SUCCN);
    for (int i = 1; i <= kRows; i++) {
      uint32_t st = cli.prep_handle(session, "INSERT INTO fz VALUES (" + std::to_string(i) + ", 'row" + std::to_string(i) + "')");
      EXPECT_EQ(cli.exec(st).result, HS_SUCCN);
      EXPECT_EQ(cli.clst(st).result, HS_SUCCN);
    }
    EXPECT_EQ(cli.commit(session).result, HS_SUCCN);
    EXPECT_EQ(sqlite_count(db, kRowsHeld), kRows);
  }

  // Still alive, still running, still answering, nothing lost.
  void check_healthy()
  {
    ASSERT_EQ(kill(rv.pid(), 0), 0) << "Rowvault ended:\n" << rv.output();
    cli.sync();
    // The status tag may show the last refused request (a warning); never a stop.
    int status = read_int(me, rv_status());
    EXPECT_TRUE(status == 1 || status == 2) << status << " " << read_text(me, rv_msg());
    Client fresh(app, "AFTER", 2);
    uint32_t h = fresh.open_handle("HIST");
    ASSERT_NE(h, 0u) << rv.output();
    Reply r = fresh.prep(h, "SELECT id FROM fz");
    EXPECT_EQ(r.result, HS_SUCCY) << r.text;
    EXPECT_EQ(fresh.close(h).result, HS_SUCCN);
    EXPECT_EQ(sqlite_count(db, kRowsHeld), kRows);
  }
};

std::vector<uint8_t> encode(HS_REQ& q)
{
  std::vector<uint8_t> buf(KV_MAXBODY);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hs_put_request(&w, &q), 0) << q.fnc;
  buf.resize(w.len);
  return buf;
}

HS_DA* area(int rows)
{
  HS_DA* da = hs_da_new(2);
  da->col[0].type = HS_T_LONG;
  da->col[0].length = 4;
  da->col[1].type = HS_T_TEXT;
  da->col[1].length = 21;
  da->col[1].code = HS_CODE_TEXT;
  da->col[1].fourth = 20;
  hs_da_alloc_rows(da, rows);
  for (int r = 0; r < rows; r++) {
    int32_t v = 1000 + r;
    std::memcpy(da->col[0].data + r * 4, &v, 4);
    da->col[0].ind[r] = 0;
    std::snprintf(reinterpret_cast<char*>(da->col[1].data + r * 21), 21, "extra%d", r);
    da->col[1].ind[r] = 0;
  }
  da->used = int16_t(rows);
  return da;
}

struct Seed {
  uint16_t fnc;
  std::vector<uint8_t> body;
};

// Good requests of every function code with a layout, with the live handles.
std::vector<Seed> seeds(uint32_t session, uint32_t select, uint32_t insert, uint32_t reg, uint32_t log)
{
  HS_DA* par = area(4);
  HS_DA* res = area(1);
  const char* pairs[] = {"TAGNAME", "LINE1.TEMP", "VALUE", "12"};
  std::vector<Seed> out;
  auto add = [&](std::function<void(HS_REQ&)> fill) {
    HS_REQ q{};
    fill(q);
    out.push_back({q.fnc, encode(q)});
  };
  add([](HS_REQ& q) {
    q.fnc = FNC_HS_OPEN;
    const char* t[] = {"KVHOME", "KVHOME", "HIST", "FUZZER", "READER"};
    std::copy(t, t + 5, q.text);
  });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_COMM, q.handle = session; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_ROLL, q.handle = session; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_DESC, q.handle = session, q.text[0] = "fz"; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_DSQL, q.handle = session, q.text[0] = "SELECT id, name FROM fz WHERE id = ?"; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_UNIQ, q.handle = session, q.text[0] = "fz"; });
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = session, q.value = 5;
    q.text[0] = "SELECT id, name FROM fz WHERE id > ?", q.text[1] = "FUZZER";
    q.res_cap = 20, q.res = res, q.par_cap = 2, q.par = par;
  });
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = session, q.value = 6;
    q.text[0] = "INSERT INTO fz VALUES (?, ?)", q.text[1] = "FUZZER", q.par_cap = 4, q.par = par;
  });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = insert, q.par = par; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = select; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_FTCH, q.handle = select, q.number = 7; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_NXID, q.handle = session, q.text[0] = "FZ", q.text[1] = "ID"; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_RDID, q.handle = session, q.text[0] = "FZ", q.text[1] = "ID"; });
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_SUID, q.handle = session, q.text[0] = "FZ", q.text[1] = "ID", q.value = 10, q.number = 1;
  });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_MAXR, q.handle = session, q.text[0] = "fz", q.value = 100000; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_SCHM, q.handle = session, q.text[0] = "OPEREVENT", q.text[1] = "fzev"; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_OPER, q.text[0] = "HIST", q.text[1] = "fzev", q.pairs = pairs, q.npairs = 2; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = select, q.par_cap = 2, q.par = par; });
  // Registered rows and log inserts: their statements, their rows, their filters.
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = session, q.value = 7;
    q.text[0] = "REGISTER FOR LOG fz name, id", q.text[1] = "FUZZER", q.res_cap = 1, q.res = res;
  });
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = session, q.value = 8;
    q.text[0] = "LOG INTO fz (id, name) VALUES (?, ?)", q.text[1] = "FUZZER", q.par_cap = 4, q.par = par;
  });
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = session, q.value = 9;
    q.text[0] = "{call nothing(?, ?)}", q.text[1] = "FUZZER", q.par_cap = 4, q.par = par, q.res_cap = 3, q.res = res;
  });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = log, q.par = par; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = reg, q.par_cap = 2, q.par = par; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = reg; });
  hs_da_free_data(par);
  hs_da_free(par);
  hs_da_free_data(res);
  hs_da_free(res);
  return out;
}

// A message into the historian's mailbox with any length (parts are longer than a body's u16
// length field in the client's helper allows for).
void send_raw(Client& c, uint16_t fnc, const std::vector<uint8_t>& body, uint32_t reply, uint32_t id)
{
  std::vector<uint8_t> copy = body;
  if (copy.empty())
    copy.push_back(0);
  MBXMSG m;
  hs_header(&m, copy.data(), uint16_t(body.size()), reply, fnc, id);
  m.SrcTsk = c.task();
  // A full mailbox is waited out: the server reads as fast as it can.
  for (int i = 0; i < 500 && kv_write_mbx(c.task(), hist_mbx(), &m) != 0; i++)
    sleep_ms(2);
}

// Where the replies of damaged requests go: mostly the client's mailbox, also none, a tag that is
// no mailbox and an element beyond the mailboxes.
uint32_t reply_to(kvmut::Rng& rng, const Client& c)
{
  switch (rng.below(10)) {
  case 0:
    return HS_NOMBX;
  case 1:
    return rv_status();
  case 2:
    return tag(T_MBX, 300);
  default:
    return c.reply_mbx();
  }
}

}  // namespace

TEST(RowvaultMutation, DamagedRequestsHarmNeitherServerNorRows)
{
  Plant p;
  ASSERT_NE(p.session, 0u);
  uint32_t select = p.cli.prep_handle(p.session, "SELECT id, name FROM fz WHERE id > 0");
  Reply r = p.cli.prep(p.session, "INSERT INTO fz VALUES (?, ?)", {{HS_T_LONG, 4, 0, 0}, {HS_T_TEXT, 20, 0, 0}}, 4);
  ASSERT_EQ(r.result, HS_SUCCY) << r.text;
  uint32_t insert = r.u32(0);
  Reply rg = p.cli.prep(p.session, "REGISTER FOR LOG fz name, id", {}, 1, {{HS_T_TEXT, 20, 0, 0}, {HS_T_LONG, 4, 0, 0}}, 1);
  ASSERT_EQ(rg.result, HS_SUCCY) << rg.text;
  Reply lg = p.cli.prep(p.session, "LOG INTO fz (id, name) VALUES (?, ?)", {{HS_T_LONG, 4, 0, 0}, {HS_T_TEXT, 20, 0, 0}}, 4);
  ASSERT_EQ(lg.result, HS_SUCCY) << lg.text;
  std::vector<Seed> good = seeds(p.session, select, insert, rg.u32(0), lg.u32(0));

  int sent = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(150); i < n; i++) {
      const Seed& s = good[rng.below(good.size())];
      uint16_t fnc = rng.chance(85) ? s.fnc : uint16_t(rng.below(FNC_HS_LAST + 3));
      send_raw(p.cli, fnc, kvmut::mutated(s.body, rng, 4, KV_MAXBODY), reply_to(rng, p.cli), uint32_t(rng.next()));
      if (++sent % 20 == 0)
        p.cli.sync();
    }
  }
  p.check_healthy();
}

TEST(RowvaultMutation, RandomBodiesAndDamagedParts)
{
  Plant p;
  ASSERT_NE(p.session, 0u);
  int sent = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed + 100);
    for (int i = 0, n = kvmut::rounds(100); i < n; i++) {
      // A random body, its first word now and then a live handle.
      std::vector<uint8_t> b = kvmut::random_bytes(rng, rng.below(300));
      if (b.size() >= 4 && rng.chance(50))
        kvmut::put_le(b, 0, p.session, 4);
      send_raw(p.cli, uint16_t(rng.below(FNC_HS_LAST + 3)), b, reply_to(rng, p.cli), uint32_t(rng.next()));
      if (++sent % 20 == 0)
        p.cli.sync();
    }
    // A body of parts, damaged: prefixes changed, parts dropped, repeated or cut, foreign
    // requests between them.
    std::vector<uint8_t> whole;
    Client::put32(whole, p.session);
    whole.resize(2 * HS_PART_DATA + 777, 'p');
    std::vector<std::vector<uint8_t>> parts;
    for (uint32_t k = 0; k < hs_part_count(uint32_t(whole.size())); k++) {
      std::vector<uint8_t> m(HS_PART_MSG);
      m.resize(hs_part_build(whole.data(), uint32_t(whole.size()), k, m.data()));
      parts.push_back(m);
    }
    for (int i = 0; i < 4; i++) {
      uint32_t id = uint32_t(rng.next());
      for (size_t k = 0; k < parts.size(); k++) {
        std::vector<uint8_t> m = parts[k];
        switch (rng.below(6)) {
        case 0:
          kvmut::put_le(m, rng.below(8), kvmut::edge_number(rng), rng.chance(50) ? 2 : 4);
          break;
        case 1:
          m.resize(rng.below(m.size() + 1));
          break;
        case 2:
          continue;  // dropped
        case 3:
          send_raw(p.cli, FNC_HS_COMM, Client::texts(0x12345678u, true, {}), p.cli.reply_mbx(), id + 1);
          break;
        default:
          break;
        }
        send_raw(p.cli, FNC_HS_EXEC, m, reply_to(rng, p.cli), id);
      }
      p.cli.sync();
    }
  }
  p.check_healthy();
}

namespace {

// Rows written into the database behind Rowvault's back: texts of every length with every byte,
// texts where numbers belong, numbers at the edges of their types, blobs; and a table whose
// names are long and odd.
void write_odd_rows(const std::string& file, kvmut::Rng& rng)
{
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "INSERT INTO fz VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
  for (int i = 0; i < 60; i++) {
    switch (rng.below(6)) {
    case 0:
      sqlite3_bind_int64(st, 1, int64_t(rng.next()));
      break;
    case 1:
      sqlite3_bind_double(st, 1, rng.chance(50) ? 1e308 : -4.9e-324);
      break;
    case 2: {
      std::string t = kvmut::mutated(std::string("12345"), rng, 3);
      sqlite3_bind_text(st, 1, t.data(), int(t.size()), SQLITE_TRANSIENT);
      break;
    }
    case 3:
      sqlite3_bind_null(st, 1);
      break;
    default:
      sqlite3_bind_int(st, 1, 1000 + i);
      break;
    }
    kvmut::Bytes b = kvmut::random_bytes(rng, rng.below(rng.chance(20) ? 5000 : 40));
    if (rng.chance(30))
      sqlite3_bind_blob(st, 2, b.data(), int(b.size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_text(st, 2, reinterpret_cast<const char*>(b.data()), int(b.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(h);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  std::string name(300, 'N'), col(200, 'c');
  std::string ddl = "CREATE TABLE \"" + name + "\" (\"" + col + "\" TEXT, \"a b;c'\" VARCHAR2(99999), x BLOB)";
  EXPECT_EQ(sqlite3_exec(h, ddl.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  EXPECT_EQ(sqlite3_exec(h, "CREATE TABLE odd (v NUMBER(3), d DATE, t CHAR(2))", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "INSERT INTO odd VALUES ('not a number', 'not a date', 'much longer than two'),"
                            " (1e300, '2026-13-45 99:99:99', NULL), (-99999999999, 12345, x'00ff00')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
}

// Reads a FTCH reply's rows with the client's decoder: Rowvault's replies must be well formed.
bool rows_decode(const Reply& r, const std::vector<Col>& cols)
{
  HS_DA* da = hs_da_new(int(cols.size()));
  for (size_t i = 0; i < cols.size(); i++) {
    HS_COLDESC d{cols[i].type, cols[i].length, cols[i].subtype, cols[i].display};
    hs_coldesc_accept(&d);
    da->col[i].type = d.type, da->col[i].length = d.length, da->col[i].code = d.code, da->col[i].fourth = d.fourth;
  }
  hs_da_alloc_rows(da, 50);
  HS_RD rd;
  hs_rd_init(&rd, r.data.data(), uint32_t(r.data.size()));
  uint16_t n = 0;
  bool ok = hs_get_u16(&rd, &n) == 0 && hs_da_get_rows(da, &rd, n, 0) >= 0 && hs_rd_left(&rd) == 0;
  hs_da_free_data(da);
  hs_da_free(da);
  return ok;
}

}  // namespace

TEST(RowvaultMutation, OddDatabaseTextsAreServedSafely)
{
  Plant p;
  ASSERT_NE(p.session, 0u);
  kvmut::Rng rng(20261216);
  write_odd_rows(p.db, rng);
  struct Query {
    std::string sql;
    std::vector<Col> res;
  } queries[] = {
      {"SELECT id, name FROM fz", {{HS_T_LONG, 4, 0, 0}, {HS_T_TEXT, 20, 0, 0}}},
      {"SELECT name, id FROM fz", {{HS_T_TEXT, 1, 0, 0}, {HS_T_DOUBLE, 8, 0, 0}}},
      {"SELECT name FROM fz", {{HS_T_SHORT, 2, 0, 0}}},
      {"SELECT v, d, t FROM odd", {{HS_T_SHORT, 2, 0, 0}, {HS_T_TEXT, 30, 0, 0}, {HS_T_TEXT, 2, 0, 0}}},
      {"SELECT d, v FROM odd", {{HS_T_LONG, 4, 0, 0}, {HS_T_TEXT, 3, 0, 0}}},
      {"SELECT * FROM \"" + std::string(300, 'N') + "\"", {{HS_T_TEXT, 50, 0, 0}, {HS_T_TEXT, 50, 0, 0}, {HS_T_TEXT, 50, 0, 0}}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.sql);
    Reply r = p.cli.prep(p.session, q.sql, {}, 1, q.res, 7);
    ASSERT_NE(r.result, -1) << p.rv.output();
    if (r.result != HS_SUCCY)
      continue;
    uint32_t st = r.u32(0);
    ASSERT_NE(p.cli.exec(st).result, -1);
    for (int k = 0; k < 30; k++) {
      std::vector<uint8_t> body;
      Client::put32(body, st);
      Client::put16(body, 7);
      Reply f = p.cli.call(FNC_HS_FTCH, body);
      ASSERT_NE(f.result, -1) << p.rv.output();
      if (f.result == HS_SUCCY || f.result == HSENDOFFETCH) {
        EXPECT_TRUE(rows_decode(f, q.res));
      }
      if (f.result != HS_SUCCY)
        break;
    }
    p.cli.clst(st);
  }
  // The descriptions of the odd tables.
  for (const std::string& t : {std::string(300, 'N'), std::string("odd"), std::string(40, 'x')}) {
    Reply d = p.cli.call(FNC_HS_DESC, Client::texts(p.session, true, {t}));
    EXPECT_NE(d.result, -1) << p.rv.output();
    if (d.result == HS_SUCCY) {
      HS_RD rd;
      hs_rd_init(&rd, d.data.data(), uint32_t(d.data.size()));
      HS_DA* da = nullptr;
      EXPECT_EQ(hs_da_get_descs(&rd, &da, 1), 0);
      hs_da_free(da);
    }
  }
  p.check_healthy();
}

}  // namespace mailbox_mutation_test
