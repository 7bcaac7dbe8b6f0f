// The request handlers on the real program, byte by byte as a client sends them: row statuses of
// EXEC, the end of a fetch, descriptions, failed prepares that leave the alias alone, register
// statements and the clients their rows go to, filters, operator events, a disabled alias.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "rv_testing.h"

namespace handlers_test {

using namespace rvt;

namespace {

// The alias HIST (its status in STAT:1, its control tag `ctrl`), with the operator event schema
// when asked.
struct Running : RunningRowvault {
  std::string db = app.path("hist.db");
  explicit Running(bool oper_schema = true, uint32_t ctrl = NOTAG, std::vector<std::string> args = {"-L2"})
      : RunningRowvault(
            [&](Kvapp& app) {
              Config c = hist_config(app);
              c.aliases[0].ctrl = ctrl;
              c.aliases[0].status = tag(T_STAT, 1);
              app.write_config(c);
              if (oper_schema) {
                ctgen::CtFile f;
                auto& t = f.table(3, "S1");
                t.header("name:char[20] maxrec:u32").header_values({"OPEREVENT", 0u});
                t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
                t.row({8, "TAGNAME", "VARCHAR", "40"});
                t.row({9, "VAL", "VARCHAR", "20"});
                f.write(app.path("ct/dbschema.ct"));
              }
            },
            args)
  {
  }
  long count(const std::string& sql) { return count_rows(db, sql); }
};

const Col kLong{4, 4, 0, 0};
const Col kText{3, 11, 50, 10};

// A row of a 32-bit column and a text column (null when the text is null).
struct Row {
  int32_t id;
  const char* text;
};

std::vector<uint8_t> exec_body(uint32_t st, const std::vector<Row>& rows)
{
  std::vector<uint8_t> b;
  Client::put32(b, st);
  Client::put16(b, uint16_t(rows.size()));
  for (const Row& r : rows) {
    b.push_back(1);
    b.push_back(r.text ? 1 : 0);
    Client::put32(b, uint32_t(r.id));
    if (r.text) {
      b.insert(b.end(), r.text, r.text + std::strlen(r.text));
      b.push_back(0);
    }
  }
  return b;
}

std::vector<uint8_t> ftch_body(uint32_t st, uint16_t n)
{
  std::vector<uint8_t> b;
  Client::put32(b, st);
  Client::put16(b, n);
  return b;
}

// The row statuses after the error block: (row, result, code) until the closing entry.
std::string statuses(const Reply& r)
{
  std::string s;
  for (size_t at = 0; at + 8 <= r.data.size(); at += 8) {
    uint16_t row = r.u16(at), res = r.u16(at + 2);
    if (res == 0)
      return s + "end";
    s += "(" + std::to_string(row) + "," + std::to_string(res) + "," + std::to_string(r.u32(at + 4)) + ")";
  }
  return s + "<no end>";
}

// "id:text" of the rows of a FTCH reply or of pushed rows over (long, text) columns, from `at`.
std::string rows_in(const Reply& r, size_t at, int n)
{
  std::string s;
  for (int i = 0; i < n; i++) {
    uint8_t f0 = r.data.at(at), f1 = r.data.at(at + 1);
    at += 2;
    std::string id = "null", text = "null";
    if (f0) {
      id = std::to_string(int32_t(r.u32(at)));
      at += 4;
    }
    if (f1) {
      text = reinterpret_cast<const char*>(r.data.data() + at);
      at += text.size() + 1;
    }
    s += (i ? " " : "") + id + ":" + text;
  }
  return s;
}

// The next pushed-rows message in the client's reply mailbox (result 2), as a reply whose data is
// the whole body; result -1 when none comes.
Reply pushed(Client& c, int ms = 1000)
{
  Reply r;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    uint16_t n = 0;
    if (kv_count_mbx(c.task(), c.reply_mbx(), &n) == 0 && n > 0) {
      std::vector<uint8_t> buf(KV_MAXBODY);
      MBXMSG m;
      std::memset(&m, 0, sizeof m);
      m.body = buf.data();
      m.size = uint16_t(buf.size());
      if (kv_read_mbx(c.task(), c.reply_mbx(), &m, 0) == 0) {
        r.result = m.User1;
        r.id = m.User2;
        r.data.assign(buf.data(), buf.data() + m.len);
        return r;
      }
    }
    sleep_ms(2);
  }
  return r;
}

}  // namespace

TEST(RowvaultHandlers, RowStatusesAndTheEndOfAFetch)
{
  Running r;
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(10))")).result, HS_SUCCN);
  Reply pi = c.prep(s, "INSERT INTO t (id, name) VALUES (?, ?)", {kLong, kText}, 5);
  ASSERT_EQ(pi.result, HS_SUCCY) << pi.text;
  uint32_t ins = pi.u32(0);

  // The second row has the key of the first: it alone fails; a null text is stored as null.
  Reply e = c.call(FNC_HS_EXEC, exec_body(ins, {{1, "one"}, {1, "again"}, {2, nullptr}}));
  EXPECT_EQ(e.result, HSDUPLICATE) << e.text;
  EXPECT_EQ(statuses(e), "(1,19,1)end");
  // The list of row statuses follows the error block in every reply: data, so result 1.
  Reply ok = c.call(FNC_HS_EXEC, exec_body(ins, {{3, "three"}, {4, "a text longer than ten"}}));
  EXPECT_EQ(ok.result, HS_SUCCY) << ok.text;
  EXPECT_EQ(statuses(ok), "end");
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(r.count("SELECT count(*) FROM t"), 4);
  EXPECT_EQ(r.count("SELECT count(*) FROM t WHERE id = 2 AND name IS NULL"), 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM t WHERE id = 4 AND name = 'a text lon'"), 1);

  // Fetching three at a time: three rows, then the last one with the end of the data.
  Reply p = c.prep(s, "SELECT id, name FROM t ORDER BY id", {}, 1, {kLong, kText}, 3);
  ASSERT_EQ(p.result, HS_SUCCY) << p.text;
  uint32_t sel = p.u32(0);
  EXPECT_EQ(c.exec(sel).result, HS_SUCCN);
  Reply f1 = c.call(FNC_HS_FTCH, ftch_body(sel, 3));
  EXPECT_EQ(f1.result, HS_SUCCY) << f1.text;
  EXPECT_EQ(f1.u16(0), 3);
  EXPECT_EQ(rows_in(f1, 2, 3), "1:one 2:null 3:three");
  Reply f2 = c.call(FNC_HS_FTCH, ftch_body(sel, 3));
  EXPECT_EQ(f2.result, HSENDOFFETCH) << f2.text;
  EXPECT_EQ(f2.u16(0), 1);
  EXPECT_EQ(rows_in(f2, 2, 1), "4:a text lon");
  Reply f3 = c.call(FNC_HS_FTCH, ftch_body(sel, 3));
  EXPECT_EQ(f3.result, HSENDOFFETCH) << f3.text;
  EXPECT_EQ(f3.u16(0), 0);

  // A body whose rows end early is refused, and nothing of it is stored.
  std::vector<uint8_t> cut = exec_body(ins, {{7, "seven"}, {8, "eight"}});
  cut.resize(cut.size() - 4);
  Reply bad = c.call(FNC_HS_EXEC, cut);
  EXPECT_EQ(bad.result, HSUNKNOWN) << bad.text;
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(r.count("SELECT count(*) FROM t WHERE id >= 7"), 0);
}

TEST(RowvaultHandlers, DescriptionsAndFailedPrepares)
{
  Running r;
  Client c(r.app, "CLIENT", 1), sq(r.app, "SQLTASK", 2);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(10))")).result, HS_SUCCN);
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE UNIQUE INDEX t_u ON t (id)")).result, HS_SUCCN);

  Reply d = c.call(FNC_HS_DESC, Client::texts(s, true, {"t"}));
  ASSERT_EQ(d.result, HS_SUCCY) << d.text;
  EXPECT_EQ(d.u16(0), 2);
  EXPECT_EQ(c.call(FNC_HS_DESC, Client::texts(s, true, {"nosuch"})).result, HSNOTABLE);
  EXPECT_NE(c.call(FNC_HS_DESC, Client::texts(s, true, {"t; DROP TABLE t"})).result, HS_SUCCY);

  // A nullable parameter column, described for SQLTASK: mode 2 in bits 8 to 11, nullable in bit 12.
  uint32_t s2 = sq.open_handle("HIST");
  Reply ds = sq.call(FNC_HS_DSQL, Client::texts(s2, true, {"SELECT id FROM t WHERE name = ?"}));
  ASSERT_EQ(ds.result, HS_SUCCY) << ds.text;
  ASSERT_EQ(ds.u16(0), 1);
  int16_t sub = int16_t(ds.u16(2 + 4));
  EXPECT_EQ((sub >> 8) & 0x0F, 2) << sub;
  EXPECT_EQ((sub >> 12) & 1, 1) << sub;

  Reply u = c.call(FNC_HS_UNIQ, Client::texts(s, true, {"t"}));
  ASSERT_EQ(u.result, HS_SUCCY) << u.text;
  EXPECT_EQ(u.u16(0), 1);
  EXPECT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE plain (a INTEGER)")).result, HS_SUCCN);
  EXPECT_EQ(c.call(FNC_HS_UNIQ, Client::texts(s, true, {"plain"})).result, HSENDOFFETCH);

  // A statement the database refuses: handle 0 and kind 0, and the alias stays active for the
  // other clients.
  Reply bad = c.prep(s, "SELEC id FROM t");
  EXPECT_EQ(bad.result, HSDBERROR) << bad.text;
  EXPECT_EQ(bad.u32(0), 0u);
  EXPECT_EQ(bad.u16(4), 0);
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 10);
  EXPECT_EQ(sq.exec(sq.prep_handle(s2, "INSERT INTO t (id) VALUES (5)")).result, HS_SUCCN);

  // A register text too short to say its table and columns.
  Reply reg = c.prep(s, "REGISTER FOR LOG t");
  EXPECT_EQ(reg.result, HSDBERROR);
  EXPECT_NE(reg.text.find("The REGISTER statement cannot be rewritten"), std::string::npos) << reg.text;
}

TEST(RowvaultHandlers, RegisteredRowsGoToTheirOwnClients)
{
  Running r;
  Client reader(r.app, "VIEWER", 1), other(r.app, "VIEWER2", 3), writer(r.app, "LOGGER", 2);
  uint32_t sr = reader.open_handle("HIST");
  uint32_t so = other.open_handle("HIST");
  uint32_t sw = writer.open_handle("HIST");
  ASSERT_EQ(writer.exec(writer.prep_handle(sw, "CREATE TABLE lg (id INTEGER PRIMARY KEY, name VARCHAR(10))")).result,
            HS_SUCCN);
  // Two readers register for the table, the first before and the second after the insert is
  // prepared; the second wants text for the number.
  Reply r1 = reader.prep(sr, "REGISTER FOR LOG lg name, id", {}, 1, {kText, kLong}, 1);
  ASSERT_EQ(r1.result, HS_SUCCY) << r1.text;
  EXPECT_EQ(r1.u16(4), HS_KIND_REGISTER);
  uint32_t reg1 = r1.u32(0);
  Reply p = writer.prep(sw, "LOG INTO lg (id, name) VALUES (?, ?)", {kLong, kText}, 5);
  ASSERT_EQ(p.result, HS_SUCCY) << p.text;
  EXPECT_EQ(p.u16(4), HS_KIND_LOG);
  uint32_t log = p.u32(0);
  Reply r2 = other.prep(so, "REGISTER X Y LG ID, NAME", {}, 1, {kText, kText}, 1);
  ASSERT_EQ(r2.result, HS_SUCCY) << r2.text;

  Reply e = writer.call(FNC_HS_EXEC, exec_body(log, {{10, "ten"}, {10, "dup"}, {11, "eleven"}}));
  EXPECT_EQ(e.result, HSDUPLICATE);
  // Only the stored rows, each in the statement's own column order and kinds; none to the writer.
  Reply got1 = pushed(reader);
  ASSERT_EQ(got1.result, HS_REGST);
  EXPECT_EQ(got1.id, 0u);
  EXPECT_EQ(got1.u32(0), 77u);  // the client reference of the PREP
  EXPECT_EQ(got1.u32(4), reg1);
  ASSERT_EQ(got1.u16(8), 2);
  std::string body(got1.data.begin() + 10, got1.data.end());
  EXPECT_EQ(body.substr(0, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(body.substr(2, 4), std::string("ten\0", 4));
  Reply got2 = pushed(other);
  ASSERT_EQ(got2.result, HS_REGST);
  ASSERT_EQ(got2.u16(8), 2);
  std::string t2(got2.data.begin() + 10, got2.data.end());
  EXPECT_NE(t2.find(std::string("10\0ten\0", 7)), std::string::npos);
  EXPECT_NE(t2.find(std::string("11\0eleven\0", 10)), std::string::npos);
  EXPECT_TRUE(writer.quiet(100));

  // A filter with its column named: only rows with that name reach the first reader.
  std::vector<uint8_t> f;
  Client::put32(f, reg1);
  Client::put16(f, 4);
  Client::put16(f, 1);
  for (uint16_t w : {uint16_t(3), uint16_t(11), uint16_t(50), uint16_t(10)})
    Client::put16(f, w);
  for (char ch : std::string("NAME"))
    f.push_back(uint8_t(ch));
  f.push_back(0);
  Client::put16(f, 1);
  f.push_back(1);
  for (char ch : std::string("twelve"))
    f.push_back(uint8_t(ch));
  f.push_back(0);
  EXPECT_EQ(reader.call(FNC_HS_FLTR, f).result, HS_SUCCN);
  EXPECT_EQ(writer.call(FNC_HS_EXEC, exec_body(log, {{12, "twelve"}, {13, "thirteen"}})).result, HS_SUCCY);
  Reply got3 = pushed(reader);
  ASSERT_EQ(got3.result, HS_REGST);
  EXPECT_EQ(got3.u16(8), 1);
  std::string t3(got3.data.begin() + 10, got3.data.end());
  EXPECT_EQ(t3.substr(0, 9), std::string("\x01\x01twelve\0", 9));
  EXPECT_EQ(pushed(other).u16(8), 2);
  EXPECT_TRUE(reader.quiet(100));

  // A filter without rows selects nothing; capacity 0 takes the filter away.
  std::vector<uint8_t> none(f.begin(), f.begin() + 4 + 2 + 2 + 8 + 5);
  Client::put16(none, 0);
  EXPECT_EQ(reader.call(FNC_HS_FLTR, none).result, HS_SUCCN);
  EXPECT_EQ(writer.call(FNC_HS_EXEC, exec_body(log, {{14, "twelve"}})).result, HS_SUCCY);
  pushed(other);
  EXPECT_TRUE(reader.quiet(100));
  std::vector<uint8_t> off;
  Client::put32(off, reg1);
  Client::put16(off, 0);
  Client::put16(off, 0);
  EXPECT_EQ(reader.call(FNC_HS_FLTR, off).result, HS_SUCCN);
  EXPECT_EQ(writer.call(FNC_HS_EXEC, exec_body(log, {{15, "fifteen"}})).result, HS_SUCCY);
  EXPECT_EQ(pushed(reader).u16(8), 1);

  // A filter on a statement that registers nothing is refused; after CLST the reader gets no rows.
  EXPECT_EQ(writer.call(FNC_HS_FLTR, [&] {
    std::vector<uint8_t> b = off;
    std::memcpy(b.data(), &log, 4);
    return b;
  }()).result, HSINVSTMT);
  EXPECT_EQ(reader.clst(reg1).result, HS_SUCCN);
  pushed(other, 100);
  EXPECT_EQ(writer.call(FNC_HS_EXEC, exec_body(log, {{16, "sixteen"}})).result, HS_SUCCY);
  EXPECT_EQ(pushed(other).u16(8), 1);
  EXPECT_TRUE(reader.quiet(100));
  EXPECT_EQ(writer.commit(sw).result, HS_SUCCN);
}

TEST(RowvaultHandlers, OperatorEvents)
{
  struct Case {
    const char* what;
    std::vector<std::string> items;
    int result;
  } cases[] = {
      {"first event creates the table", {"TAGNAME", "P1", "VALUE", "1"}, HS_SUCCN},
      {"the same items again", {"TAGNAME", "P2", "VALUE", "2"}, HS_SUCCN},
      {"another order", {"VALUE", "3", "TAGNAME", "P3"}, HS_SUCCN},
      {"one item only, any case", {"tagname", "P4"}, HS_SUCCN},
      {"an empty value is null", {"TAGNAME", "P5", "VALUE", ""}, HS_SUCCN},
      {"no item names a column", {"COLOR", "red"}, HSNOFIELD},
  };
  Running r;
  Client c(r.app, "GRAPHICS", 1);
  for (const Case& k : cases) {
    std::vector<std::string> t{"HIST.any", "EVLOG"};
    t.insert(t.end(), k.items.begin(), k.items.end());
    t.push_back("");
    EXPECT_EQ(c.call(FNC_HS_OPER, Client::texts(0, false, t)).result, k.result) << k.what;
  }
  EXPECT_EQ(c.call(FNC_HS_OPER, Client::texts(0, false, {"HIST", "EV;LOG", "VALUE", "1", ""})).result, HSDBERROR);
  c.sync();
  EXPECT_EQ(r.count("SELECT count(*) FROM EVLOG"), 5);
  EXPECT_EQ(r.count("SELECT count(*) FROM EVLOG WHERE TAGNAME = 'P3' AND VAL = '3'"), 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM EVLOG WHERE TAGNAME = 'P5' AND VAL IS NULL"), 1);
  // The statement of an event is kept while the items keep their order.
  std::string log = r.app.log();
  EXPECT_EQ(count_of(log, "OPENED PREPSTMT"), 4) << log;
}

TEST(RowvaultHandlers, OperatorEventsWithoutSchema)
{
  Running r(false);
  Client c(r.app, "GRAPHICS", 1);
  Reply e = c.call(FNC_HS_OPER, Client::texts(0, false, {"HIST", "EVLOG", "TAGNAME", "P1", ""}));
  EXPECT_EQ(e.result, HSSCHNOMATCH);
  EXPECT_NE(e.text.find("Schema OPEREVENT is not defined (table EVLOG)"), std::string::npos) << e.text;
}

TEST(RowvaultHandlers, DisabledAliasFailsEveryRowAndPushesNothing)
{
  Running r(false, tag(T_CTRL, 1));
  Client reader(r.app, "VIEWER", 1), writer(r.app, "LOGGER", 2);
  uint32_t sr = reader.open_handle("HIST");
  uint32_t sw = writer.open_handle("HIST");
  ASSERT_EQ(writer.exec(writer.prep_handle(sw, "CREATE TABLE lg (id INTEGER, name VARCHAR(10))")).result, HS_SUCCN);
  ASSERT_EQ(reader.prep(sr, "REGISTER FOR LOG lg id, name", {}, 1, {kLong, kText}, 1).result, HS_SUCCY);
  Reply p = writer.prep(sw, "LOG INTO lg (id, name) VALUES (?, ?)", {kLong, kText}, 5);
  ASSERT_EQ(p.result, HS_SUCCY);
  write_int(r.me, tag(T_CTRL, 1), 1);
  ASSERT_TRUE(eventually([&] { return read_int(r.me, tag(T_STAT, 1)) == 0; })) << read_int(r.me, tag(T_STAT, 1));
  Reply e = writer.call(FNC_HS_EXEC, exec_body(p.u32(0), {{1, "a"}, {2, "b"}}));
  EXPECT_EQ(e.result, HSDISABLED) << e.text;
  EXPECT_EQ(statuses(e), "(0,14,0)(1,14,0)end");
  EXPECT_TRUE(reader.quiet(150));
  write_int(r.me, tag(T_CTRL, 1), 0);
  writer.sync();
  EXPECT_EQ(r.count("SELECT count(*) FROM lg"), 0);
}

TEST(RowvaultHandlers, FetchAfterTheIdleLimitClosedTheCursor)
{
  Running r(false, NOTAG, {"-L2", "-i15"});
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (id INTEGER, name VARCHAR(10))")).result, HS_SUCCN);
  Reply pi = c.prep(s, "INSERT INTO t (id, name) VALUES (?, ?)", {kLong, kText}, 5);
  ASSERT_EQ(c.call(FNC_HS_EXEC, exec_body(pi.u32(0), {{1, "one"}, {2, "two"}, {3, "three"}})).result, HS_SUCCY);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  Reply p = c.prep(s, "SELECT id, name FROM t ORDER BY id", {}, 1, {kLong, kText}, 1);
  uint32_t sel = p.u32(0);
  EXPECT_EQ(c.exec(sel).result, HS_SUCCN);
  Reply f1 = c.call(FNC_HS_FTCH, ftch_body(sel, 1));
  EXPECT_EQ(rows_in(f1, 2, 1), "1:one");

  // The cursor goes with the idle limit: the next fetch cannot go on where it was.
  tick(r.me, r.rv.task(), 15);
  c.sync();
  EXPECT_NE(r.app.log().find("LRUCL PREPSTMT"), std::string::npos) << r.app.log();
  Reply lost = c.call(FNC_HS_FTCH, ftch_body(sel, 1));
  EXPECT_EQ(lost.result, HSDISABLED);
  EXPECT_NE(lost.text.find("the statement was closed after being idle"), std::string::npos) << lost.text;
  // Executed again, it starts from the first row.
  EXPECT_EQ(c.exec(sel).result, HS_SUCCN);
  Reply f2 = c.call(FNC_HS_FTCH, ftch_body(sel, 1));
  EXPECT_EQ(f2.result, HS_SUCCY) << f2.text;
  EXPECT_EQ(rows_in(f2, 2, 1), "1:one");
}

TEST(RowvaultHandlers, PushedRowsThatDoNotFitOneMessage)
{
  Running r(false);
  Client reader(r.app, "VIEWER", 1), writer(r.app, "LOGGER", 2);
  uint32_t sr = reader.open_handle("HIST");
  uint32_t sw = writer.open_handle("HIST");
  ASSERT_EQ(writer.exec(writer.prep_handle(sw, "CREATE TABLE lg (id INTEGER, name VARCHAR(1000))")).result, HS_SUCCN);
  const Col wide{3, 1001, 50, 1000};
  ASSERT_EQ(reader.prep(sr, "REGISTER FOR LOG lg id, name", {}, 1, {kLong, wide}, 1).result, HS_SUCCY);
  Reply p = writer.prep(sw, "LOG INTO lg (id, name) VALUES (?, ?)", {kLong, wide}, 60);
  ASSERT_EQ(p.result, HS_SUCCY);
  std::string text(900, 'x');
  std::vector<Row> rows;
  for (int i = 0; i < 60; i++)
    rows.push_back({i, text.c_str()});
  EXPECT_EQ(writer.call(FNC_HS_EXEC, exec_body(p.u32(0), rows)).result, HS_SUCCY);
  // Whole rows in each message, all 60 together.
  int total = 0, messages = 0;
  for (Reply m = pushed(reader); m.result == HS_REGST; m = pushed(reader, 200)) {
    EXPECT_LE(m.data.size(), size_t(HS_PART_DATA));
    total += m.u16(8);
    messages++;
  }
  EXPECT_EQ(total, 60);
  EXPECT_EQ(messages, 2);
  EXPECT_EQ(writer.commit(sw).result, HS_SUCCN);
}

}  // namespace handlers_test
