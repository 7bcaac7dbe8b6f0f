// Request and reply bodies of every function code: encoded, decoded again and compared; every
// body cut short and every body with a byte changed is decoded without a read outside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hs_testing.h"
#include "hsbody.h"

namespace body_test {

namespace {

using namespace hstest;

// Builds requests, replies and pushed rows in memory, encodes them with the hs_put functions and
// feeds the bytes to the matching hs_get functions. encode_req and encode_rep do the encoding
// half, while params and results supply areas whose rows mix values and nulls. Decoding a request
// does not store its rows: hs_get_request leaves a reader in rows, which hs_da_get_req_rows then
// drains into an area with matching columns. A reply can only be decoded once its function code,
// result and, where rows are expected, target areas are set. Cases hold plain pointers or
// references to the areas, so each test drops these after its last loop.
const std::vector<ColDef> PARAMS = {
    {HS_T_LONG, 4, 0, 0, "TRAN_ID"},
    {HS_T_DOUBLE, 8, 0, 0, "MEAS"},
    {HS_T_TEXT, 21, HS_CODE_TEXT, 20, "OPER"},
};
// Column 1 is 9 bytes long for 8 characters, which leaves room for the NUL; the fourth word holds
// the length without it.
const std::vector<ColDef> RESULTS = {
    {HS_T_SHORT, 2, 0, 0, "STATUS"},
    {HS_T_TEXT, 9, HS_CODE_TEXT, 8, "CODE"},
};

// Fills each row from its number so that a shifted or swapped row shows: three rows give TRAN_ID
// 1000, 1001, 1002 and MEAS 0, null, 0.5. Row 1 also gets a name too long for its column, so
// encoding more than one row covers the cut as well. The caller drops the area.
HS_DA* params(int rows) {
  HS_DA* da = make_area(PARAMS, rows);
  da->used = int16_t(rows);
  for (int r = 0; r < rows; r++) {
    put_i32(da, 0, r, 1000 + r);
    if (r % 2)
      put_null(da, 1, r);
    else
      put_f64(da, 1, r, r * 0.25);
    put_text(da, 2, r, r == 1 ? "a name longer than the twenty bytes of the column" : "smith");
  }
  return da;
}

// STATUS is the row number less one, so three rows give -1, 0, 1 and a negative short is covered.
// CODE reads C0, C1 and then null, as row 2 is the only one without a text. The caller drops the
// area.
HS_DA* results(int rows) {
  HS_DA* da = make_area(RESULTS, rows);
  da->used = int16_t(rows);
  for (int r = 0; r < rows; r++) {
    put_i16(da, 0, r, int16_t(r - 1));
    if (r == 2)
      put_null(da, 1, r);
    else
      put_text(da, 1, r, ("C" + std::to_string(r)).c_str());
  }
  return da;
}

// Encodes into a 65536-byte buffer and trims it to the bytes written. The result code goes out
// through rc instead of being checked here, because some callers expect a refusal. The request is
// not const: the encoder records in number how many rows it put in.
Bytes encode_req(HS_REQ* q, int* rc = nullptr) {
  Bytes buf(1 << 16);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  int r = hs_put_request(&w, q);
  if (rc) *rc = r;
  buf.resize(w.len);
  return buf;
}

// Every reply given here has to encode, so the result is checked on the spot. The check does not
// stop the test; a failure still returns whatever length the writer reached.
Bytes encode_rep(const HS_REPLY* p) {
  Bytes buf(1 << 16);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hs_put_reply(&w, p), 0);
  buf.resize(w.len);
  return buf;
}

// Makes a null pointer printable, since building a std::string from one is undefined. It also
// keeps null apart from an empty text in comparisons.
std::string str(const char* s) { return s ? s : "(null)"; }

// Every request kind: built, encoded, decoded, compared.
TEST(HsBody, EveryRequestRoundTrips) {
  HS_DA* par = params(3);
  HS_DA* res = results(1);
  // Room for two rows but only one in use: the count on the wire has to follow used, not the
  // capacity.
  HS_DA* filter = make_area({{HS_T_LONG, 4, 0, 0, "TRAN_ID"}}, 2);
  filter->used = 1;
  put_i32(filter, 0, 0, 5);
  // Names and values alternate, two strings to a pair. The last value is empty on purpose: an
  // empty value is allowed, an empty name is not.
  const char* pairs[] = {"TAGNAME", "LINE1.TEMP", "VALUE", ""};

  struct Case {
    const char* what;
    HS_REQ q;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::function<void(HS_REQ&)> fill) {
    // The request starts from empty braces, so a fill sets only the fields its code uses and the
    // comparisons below can still look at all of them.
    Case c{what, {}};
    fill(c.q);
    cases.push_back(c);
  };
  add("OPEN", [](HS_REQ& q) {
    q.fnc = FNC_HS_OPEN;
    const char* t[] = {"KVHOME", "KVHOME", "HISTDB", "TABLELOG", "WRITER"};
    // Only the pointers are copied. The array t ends with the lambda, but the literals it points
    // to last as long as the program.
    std::copy(t, t + 5, q.text);
  });
  add("CLOS", [](HS_REQ& q) { q.fnc = FNC_HS_CLOS, q.handle = 0x00030A5Bu, q.text[0] = "HISTDB"; });
  add("COMM", [](HS_REQ& q) { q.fnc = FNC_HS_COMM, q.handle = 0x00030A5Bu; });
  add("ROLL", [](HS_REQ& q) { q.fnc = FNC_HS_ROLL, q.handle = 0xFFFFFFFFu; });
  add("DESC", [](HS_REQ& q) { q.fnc = FNC_HS_DESC, q.handle = 1, q.text[0] = "SPC_MEAS"; });
  add("DSQL", [](HS_REQ& q) { q.fnc = FNC_HS_DSQL, q.handle = 1, q.text[0] = "SELECT A FROM T WHERE B = ?"; });
  add("UNIQ", [](HS_REQ& q) { q.fnc = FNC_HS_UNIQ, q.handle = 1, q.text[0] = "OWNER.T"; });
  add("CLST", [](HS_REQ& q) { q.fnc = FNC_HS_CLST, q.handle = 0x00070A5Bu, q.text[0] = ""; });
  add("PREP with both parts", [&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = 9, q.value = 0x12345678u;
    // The capacities, 50 and 10, are independent of the rows in the areas: res has one row and par
    // three. They travel as numbers of their own and are compared as such.
    q.text[0] = "log into T (TRAN_ID, MEAS, OPER) values (?, ?, ?)", q.text[1] = "HISTDB";
    q.res_cap = 50, q.res = res, q.par_cap = 10, q.par = par;
  });
  add("PREP without parts", [](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = 9, q.text[0] = "COMMIT", q.text[1] = "HISTDB";
  });
  add("EXEC", [&](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = 0x00080A5Bu, q.par = par; });
  add("EXEC from a later row", [&](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = 8, q.par = par, q.first_row = 1; });
  add("EXEC without parameters", [](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = 8; });
  add("FTCH", [](HS_REQ& q) { q.fnc = FNC_HS_FTCH, q.handle = 8, q.number = 608; });
  add("NXID", [](HS_REQ& q) { q.fnc = FNC_HS_NXID, q.handle = 1, q.text[0] = "SPC", q.text[1] = "TRAN"; });
  add("RDID", [](HS_REQ& q) { q.fnc = FNC_HS_RDID, q.handle = 1, q.text[0] = "SPC", q.text[1] = "TRAN"; });
  add("SUID", [](HS_REQ& q) {
    q.fnc = FNC_HS_SUID, q.handle = 1, q.text[0] = "SPC", q.text[1] = "TRAN", q.value = 4000000000u, q.number = 5;
  });
  add("MAXR", [](HS_REQ& q) { q.fnc = FNC_HS_MAXR, q.handle = 1, q.text[0] = "LOGT", q.value = 50000; });
  add("SCHM", [](HS_REQ& q) { q.fnc = FNC_HS_SCHM, q.handle = 1, q.text[0] = "OPEREVENT", q.text[1] = "EVENTS"; });
  add("OPER", [&](HS_REQ& q) {
    q.fnc = FNC_HS_OPER, q.text[0] = "HISTDB.ignored", q.text[1] = "EVENTS", q.pairs = pairs, q.npairs = 2;
  });
  add("OPER without pairs", [](HS_REQ& q) { q.fnc = FNC_HS_OPER, q.text[0] = "HISTDB", q.text[1] = "EVENTS"; });
  add("FLTR", [&](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = 8, q.par_cap = 2, q.par = filter; });
  add("FLTR clearing the filter", [](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = 8; });

  for (Case& c : cases) {
    int rc;
    // Encoding must come before the comparisons, as it sets number for requests with rows. For
    // EXEC from row 1 of 3 the fill leaves number alone, yet both sides must hold 2 afterwards.
    Bytes body = encode_req(&c.q, &rc);
    ASSERT_EQ(rc, 0) << c.what;
    HS_REQ d;
    ASSERT_EQ(hs_get_request(body.data(), uint32_t(body.size()), c.q.fnc, &d), 0) << c.what;
    EXPECT_EQ(d.fnc, c.q.fnc);
    EXPECT_EQ(d.handle, c.q.handle) << c.what;
    // Compares just the texts this code carries. A text left null by the sender is expected back
    // as an empty string, so a decoded null would show up as "(null)" and fail.
    for (int i = 0; i < hs_request_texts(c.q.fnc); i++) EXPECT_EQ(str(d.text[i]), str(c.q.text[i] ? c.q.text[i] : "")) << c.what;
    EXPECT_EQ(d.value, c.q.value) << c.what;
    EXPECT_EQ(d.number, c.q.number) << c.what;
    EXPECT_EQ(d.res_cap, c.q.res_cap) << c.what;
    EXPECT_EQ(d.par_cap, c.q.par_cap) << c.what;
    // Only descriptors travel with PREP, so the result area is compared without rows, and the
    // names are cleared from the expected one first.
    if (c.q.fnc == FNC_HS_PREP && c.q.res_cap) {
      HS_DA* want = make_area(RESULTS, 0);  // descriptors of requests carry no names
      hs_da_set_name(want, 0, nullptr);
      hs_da_set_name(want, 1, nullptr);
      EXPECT_TRUE(same_area(d.res, want)) << c.what;
      hs_da_free(want);
      ASSERT_NE(d.par, nullptr);
      EXPECT_EQ(d.par->ncols, 3);
    } else if (c.q.fnc == FNC_HS_PREP) {
      EXPECT_EQ(d.res, nullptr);
      EXPECT_EQ(d.par, nullptr);
    }
    if (c.q.fnc == FNC_HS_OPER) {
      ASSERT_EQ(d.npairs, c.q.npairs);
      // npairs counts pairs while the array is flat: two pairs mean four strings to compare.
      for (int i = 0; i < 2 * d.npairs; i++) EXPECT_STREQ(d.pairs[i], c.q.pairs[i]);
    }
    if (c.q.fnc == FNC_HS_EXEC || c.q.fnc == FNC_HS_FLTR) {
      // The rows read back into an area of the same columns.
      HS_DA* src = c.q.par;
      // Only EXEC can start at a later row; for a filter the rows count from 0.
      int first = c.q.fnc == FNC_HS_EXEC ? c.q.first_row : 0;
      if (c.q.fnc == FNC_HS_FLTR && src) {
        ASSERT_NE(d.par, nullptr);
      }
      // The request has no column list to size this area by, so the test supplies the columns: one
      // for the filter, PARAMS for EXEC. Four rows are enough for the three that are sent at most.
      HS_DA* back = src ? make_area(c.q.fnc == FNC_HS_FLTR ? std::vector<ColDef>{{HS_T_LONG, 4, 0, 0, "TRAN_ID"}} : PARAMS, 4)
                        : nullptr;
      if (back) {
        ASSERT_EQ(hs_da_get_req_rows(back, &d.rows, d.number, 0), d.number) << c.what;
        // The rows are the last thing in the body. Bytes left over would mean that encoder and
        // decoder disagree on the size of some value.
        EXPECT_EQ(hs_rd_left(&d.rows), 0u) << c.what;
        EXPECT_EQ(int(d.number), src->used - first) << c.what;
        if (c.q.fnc == FNC_HS_EXEC) {
          // The long name arrives cut to its column.
          HS_DA* want = params(3);
          // The column has 21 bytes, so 20 characters and a NUL fit: the expected text is "a name
          // longer than t". The source area itself still differs here, which is why a fresh one is
          // built to compare with.
          put_text(want, 2, 1, std::string("a name longer than the twenty bytes of the column").substr(0, 20).c_str());
          // Row 0 of the decoded area matches row first of the source. With first 1, decoded rows
          // 0 and 1 are compared with source rows 1 and 2.
          EXPECT_TRUE(same_area(back, want, d.number, 0, first)) << c.what;
          drop(want);
        } else {
          EXPECT_TRUE(same_area(back, src, d.number)) << c.what;
        }
        drop(back);
      } else {
        // Without a parameter area the request has to say zero rows.
        EXPECT_EQ(d.number, 0) << c.what;
      }
    }
    // Comes after the last use of the decoded request, and must leave no stale pointer behind: res
    // is checked to be null again.
    hs_request_free(&d);
    EXPECT_EQ(d.res, nullptr);
  }

  // Codes without a body layout.
  for (int fnc : std::vector<int>{0, FNC_HS_IMMD, FNC_HS_SHUT, FNC_HS_ESMP, FNC_HS_FSMP, 23, 0xFFFF}) {
    HS_REQ q{};
    q.fnc = uint16_t(fnc);
    int rc;
    encode_req(&q, &rc);
    EXPECT_EQ(rc, -1) << fnc;
    // Eight bytes are handed over so that the refusal cannot be put down to an empty body.
    uint8_t b[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    HS_REQ d;
    EXPECT_EQ(hs_get_request(b, sizeof b, uint16_t(fnc), &d), -1) << fnc;
  }
  // An OPER pair with an empty name would end the list early: refused.
  HS_REQ bad{};
  const char* empty_name[] = {"", "x"};
  // Nothing but the name is wrong here; the OPER case above sends an empty value and is accepted.
  bad.fnc = FNC_HS_OPER, bad.pairs = empty_name, bad.npairs = 1;
  int rc;
  encode_req(&bad, &rc);
  EXPECT_EQ(rc, -1);
  drop(par);
  drop(res);
  drop(filter);
}

// Builds a reply, encodes it, decodes it with the same "in" fields, hands both to check.
struct RepCase {
  const char* what;
  std::function<void(HS_REPLY&)> fill;
  // Runs before the reply is freed, so it may look at decoded texts, columns and status lists.
  std::function<void(const HS_REPLY& sent, HS_REPLY& got)> check;
  // Sets what the decoder has to know from the request, such as kind, batch, the areas and their
  // offsets. A nullptr here makes an empty function, which the loops skip.
  std::function<void(HS_REPLY&)> in;  // decoder inputs (areas to read rows into)
};

TEST(HsBody, EveryReplyRoundTrips) {
  HS_DA* cols = make_area(PARAMS, 0);
  HS_DA* cols2 = make_area(RESULTS, 0);
  HS_DA* out_rows = params(3);
  HS_DA* res_rows = results(3);
  // The fields are row, result and database code: row 1 failed with HSDUPLICATE and code 1.
  HS_ROWSTAT stats[] = {{1, HSDUPLICATE, 1}};
  HS_ROWSTAT all14[] = {{0, HSDISABLED, 0}, {1, HSDISABLED, 0}, {2, HSDISABLED, 0}};
  // Both target areas have four rows and are reused by the cases in turn, so a row may still hold
  // values of an earlier case. A check should look for values that the earlier case did not leave
  // in the same place.
  HS_DA* got_par = make_area(PARAMS, 4);
  HS_DA* got_res = make_area(RESULTS, 4);

  auto none = [](const HS_REPLY&, HS_REPLY&) {};
  // The order counts for the cases that share got_par and got_res. Some fills set more than is
  // sent: a refused OPEN is given handle 77, and the decoded handle must be 0.
  std::vector<RepCase> cases = {
      {"OPEN accepted", [](HS_REPLY& p) { p.fnc = FNC_HS_OPEN, p.result = 1, p.handle = 0x00040A5Bu, p.word = HS_SERVER_WORD; },
       [](const HS_REPLY& s, HS_REPLY& g) {
         EXPECT_EQ(g.handle, s.handle);
         EXPECT_EQ(g.word, HS_SERVER_WORD);
       }, nullptr},
      {"OPEN refused with result 0", [](HS_REPLY& p) { p.fnc = FNC_HS_OPEN, p.result = 0, p.handle = 77; },
       [](const HS_REPLY&, HS_REPLY& g) { EXPECT_EQ(g.handle, 0u); }, nullptr},
      {"OPEN with an error text",
       [](HS_REPLY& p) { p.fnc = FNC_HS_OPEN, p.result = HSNOMATCH, p.err.text = "OPEN(9,0) no alias HISTDB"; },
       [](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_STREQ(g.err.text, "OPEN(9,0) no alias HISTDB");
         // The length includes the NUL: 25 characters make 26.
         EXPECT_EQ(g.err.len, 26);
       }, nullptr},
      {"CLOS", [](HS_REPLY& p) { p.fnc = FNC_HS_CLOS; }, none, nullptr},
      {"COMM with a database error",
       [](HS_REPLY& p) { p.fnc = FNC_HS_COMM, p.result = HSDBERROR, p.err.dbcode = 3114, p.err.text = "COMM(17,3114) not connected"; },
       [](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.err.dbcode, 3114u);
         EXPECT_STREQ(g.err.text, "COMM(17,3114) not connected");
       }, nullptr},
      {"ROLL", [](HS_REPLY& p) { p.fnc = FNC_HS_ROLL; }, none, nullptr},
      {"DESC", [&](HS_REPLY& p) { p.fnc = FNC_HS_DESC, p.result = 1, p.cols = cols; },
       [&](const HS_REPLY&, HS_REPLY& g) { EXPECT_TRUE(same_area(g.cols, cols)); }, nullptr},
      {"DESC of a missing table", [](HS_REPLY& p) { p.fnc = FNC_HS_DESC, p.result = 0; },
       [](const HS_REPLY&, HS_REPLY& g) { EXPECT_EQ(g.cols, nullptr); }, nullptr},
      {"UNIQ", [&](HS_REPLY& p) { p.fnc = FNC_HS_UNIQ, p.result = 1, p.cols = cols2; },
       [&](const HS_REPLY&, HS_REPLY& g) { EXPECT_TRUE(same_area(g.cols, cols2)); }, nullptr},
      {"DSQL", [&](HS_REPLY& p) { p.fnc = FNC_HS_DSQL, p.result = 1, p.cols = cols, p.cols2 = cols2; },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_TRUE(same_area(g.cols, cols));
         EXPECT_TRUE(same_area(g.cols2, cols2));
       }, nullptr},
      {"DSQL of a text without parameters", [&](HS_REPLY& p) { p.fnc = FNC_HS_DSQL, p.result = 1, p.cols2 = cols2; },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.cols, nullptr);
         EXPECT_TRUE(same_area(g.cols2, cols2));
       }, nullptr},
      {"CLST", [](HS_REPLY& p) { p.fnc = FNC_HS_CLST, p.result = HSINVSTMT; }, none, nullptr},
      {"PREP", [](HS_REPLY& p) { p.fnc = FNC_HS_PREP, p.result = 1, p.handle = 0x00090A5Bu, p.word = HS_KIND_REGISTER; },
       [](const HS_REPLY& s, HS_REPLY& g) {
         EXPECT_EQ(g.handle, s.handle);
         EXPECT_EQ(g.word, HS_KIND_REGISTER);
       }, nullptr},
      {"EXEC with a failed row",
       [&](HS_REPLY& p) { p.fnc = FNC_HS_EXEC, p.batch = 3, p.list = 1, p.stats = stats, p.nstats = 1; },
       [](const HS_REPLY&, HS_REPLY& g) {
         // The "in" function gives only the batch size, so list must be set by the decoder on
         // finding a status list in the body.
         EXPECT_EQ(g.list, 1);
         ASSERT_EQ(g.nstats, 1u);
         EXPECT_EQ(g.stats[0].row, 1);
         EXPECT_EQ(g.stats[0].result, HSDUPLICATE);
         EXPECT_EQ(g.stats[0].dbcode, 1u);
       }, [](HS_REPLY& p) { p.batch = 3; }},
      {"EXEC of a disabled log insert: every row failed",
       [&](HS_REPLY& p) { p.fnc = FNC_HS_EXEC, p.result = HSDISABLED, p.batch = 3, p.list = 1, p.stats = all14, p.nstats = 3; },
       [](const HS_REPLY&, HS_REPLY& g) {
         ASSERT_EQ(g.nstats, 3u);
         EXPECT_EQ(g.stats[2].row, 2);
       }, [](HS_REPLY& p) { p.batch = 3; }},
      {"EXEC without parameters", [](HS_REPLY& p) { p.fnc = FNC_HS_EXEC; },
       [](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.list, 0);
         EXPECT_EQ(g.nstats, 0u);
       }, nullptr},
      {"EXEC of a call with output and result rows",
       [&](HS_REPLY& p) {
         p.fnc = FNC_HS_EXEC, p.kind = HS_KIND_CALL, p.batch = 3, p.list = 1;
         p.area = out_rows, p.nrows = 3, p.area2 = res_rows, p.nrows2 = 3;
       },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.nrows, 3);
         // nrows is the number of rows in the message and stored the number that found room. They
         // agree here because three rows fit into four.
         EXPECT_EQ(g.stored, 3);
         EXPECT_EQ(g.nrows2, 3);
         EXPECT_EQ(g.stored2, 3);
         EXPECT_EQ(get_i32(got_par, 0, 2), 1002);
         EXPECT_TRUE(same_area(got_res, res_rows, 3));
       },
       [&](HS_REPLY& p) { p.kind = HS_KIND_CALL, p.batch = 3, p.list = 1, p.area = got_par, p.area2 = got_res; }},
      {"EXEC of a call without rows: one status and one output row",
       [&](HS_REPLY& p) {
         p.fnc = FNC_HS_EXEC, p.kind = HS_KIND_CALL, p.batch = 0, p.list = 1;
         // With batch 0 and nrows 0 one output row is still sent, taken from row 2 of out_rows,
         // along with the single status in stat1.
         p.area = out_rows, p.offset = 2, p.nrows = 0, p.stat1 = {0, HSDBERROR, 6550};
         p.area2 = res_rows, p.nrows2 = 1;
       },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.nrows, 0);
         EXPECT_EQ(g.stored, 1);
         EXPECT_EQ(g.stat1.result, HSDBERROR);
         EXPECT_EQ(g.stat1.dbcode, 6550u);
         // Sent row 2 holds 1002 and lands in row 1, the receiver's offset. The previous case left
         // 1001 there, so this proves that the row was really written.
         EXPECT_EQ(get_i32(got_par, 0, 1), 1002);
         EXPECT_EQ(g.stored2, 1);
       },
       [&](HS_REPLY& p) { p.kind = HS_KIND_CALL, p.batch = 0, p.list = 1, p.area = got_par, p.offset = 1, p.area2 = got_res; }},
      {"EXEC of a call without parameter columns",
       [&](HS_REPLY& p) { p.fnc = FNC_HS_EXEC, p.kind = HS_KIND_CALL, p.area2 = res_rows, p.nrows2 = 2; },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.list, 0);
         EXPECT_EQ(g.stored2, 2);
         EXPECT_TRUE(same_area(got_res, res_rows, 2));
       },
       [&](HS_REPLY& p) { p.kind = HS_KIND_CALL, p.list = 0, p.area2 = got_res; }},
      {"FTCH", [&](HS_REPLY& p) { p.fnc = FNC_HS_FTCH, p.result = 1, p.area = res_rows, p.nrows = 3; },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.nrows, 3);
         EXPECT_EQ(g.stored, 3);
         // Offset 1 puts the three rows into rows 1 to 3, so the comparison starts at row 1 of the
         // target and row 0 of the source.
         EXPECT_TRUE(same_area(got_res, res_rows, 3, 1, 0));
       },
       [&](HS_REPLY& p) { p.area = got_res, p.offset = 1; }},
      {"FTCH at the end with rows past the capacity",
       [&](HS_REPLY& p) { p.fnc = FNC_HS_FTCH, p.result = HSENDOFFETCH, p.area = res_rows, p.nrows = 3; },
       [&](const HS_REPLY&, HS_REPLY& g) {
         EXPECT_EQ(g.nrows, 3);
         // Offset 3 in an area of four rows leaves room for one. The message's count stays 3, so a
         // caller can tell that rows were left out.
         EXPECT_EQ(g.stored, 1);
         EXPECT_TRUE(same_area(got_res, res_rows, 1, 3, 0));
       },
       [&](HS_REPLY& p) { p.area = got_res, p.offset = 3; }},
      {"FTCH past the end", [](HS_REPLY& p) { p.fnc = FNC_HS_FTCH, p.result = HSENDOFFETCH; },
       [](const HS_REPLY&, HS_REPLY& g) { EXPECT_EQ(g.nrows, 0); }, nullptr},
      {"FTCH failed", [](HS_REPLY& p) { p.fnc = FNC_HS_FTCH, p.result = HSDBERROR, p.err.dbcode = 1001; },
       [](const HS_REPLY&, HS_REPLY& g) { EXPECT_EQ(g.err.dbcode, 1001u); }, nullptr},
      {"NXID", [](HS_REPLY& p) { p.fnc = FNC_HS_NXID, p.result = 1, p.value = 15; },
       [](const HS_REPLY&, HS_REPLY& g) { EXPECT_EQ(g.value, 15u); }, nullptr},
      {"RDID of a missing key", [](HS_REPLY& p) { p.fnc = FNC_HS_RDID, p.result = HSENDOFFETCH, p.value = 0; },
       [](const HS_REPLY&, HS_REPLY& g) { EXPECT_EQ(g.value, 0u); }, nullptr},
      {"SUID", [](HS_REPLY& p) { p.fnc = FNC_HS_SUID; }, none, nullptr},
      {"MAXR", [](HS_REPLY& p) { p.fnc = FNC_HS_MAXR; }, none, nullptr},
      {"SCHM without the schema", [](HS_REPLY& p) { p.fnc = FNC_HS_SCHM, p.result = HSSCHNOMATCH; }, none, nullptr},
      {"OPER", [](HS_REPLY& p) { p.fnc = FNC_HS_OPER; }, none, nullptr},
      {"FLTR", [](HS_REPLY& p) { p.fnc = FNC_HS_FLTR; }, none, nullptr},
  };
  for (RepCase& c : cases) {
    HS_REPLY sent{};
    c.fill(sent);
    Bytes body = encode_rep(&sent);
    HS_REPLY got{};
    // Function code and result are not read from the body; the decoder picks the layout by them,
    // so they must be set first.
    got.fnc = sent.fnc;
    got.result = sent.result;
    if (c.in) c.in(got);
    ASSERT_EQ(hs_get_reply(body.data(), uint32_t(body.size()), &got), 0) << c.what;
    EXPECT_EQ(got.err.dbcode, sent.err.dbcode) << c.what;
    // A reply sent without an error text decodes to an empty string, not to null.
    EXPECT_STREQ(got.err.text, sent.err.text ? sent.err.text : "") << c.what;
    c.check(sent, got);
    // Frees what the decoder built, the column lists and statuses. The areas passed in through
    // "in" must survive it, as later cases use them again and the test drops them at the end.
    hs_reply_free(&got);
    EXPECT_EQ(got.cols, nullptr);
    EXPECT_EQ(got.stats, nullptr);
  }

  // A body cut short anywhere is refused, except where what is left is a whole reply of its own
  // (an EXEC reply without a status list, a failed NXID or RDID without its value).
  for (RepCase& c : cases) {
    HS_REPLY sent{};
    c.fill(sent);
    Bytes body = encode_rep(&sent);
    // Length of the error part that starts each reply: 6 bytes, then the text with its NUL. The
    // text of 25 characters gives 6 + 26 = 32, no text gives 7.
    uint32_t prefix = 6 + (sent.err.text && sent.err.text[0] ? uint32_t(std::strlen(sent.err.text)) + 1 : 1);
    for (uint32_t len = 0; len < body.size(); len++) {
      Bytes cut(body.begin(), body.begin() + len);  // its own allocation: ASan sees any read past it
      HS_REPLY got{};
      got.fnc = sent.fnc;
      got.result = sent.result;
      if (c.in) c.in(got);
      int rc = hs_get_reply(cut.data(), len, &got);
      // Cut exactly behind the error part, these replies look complete, so either outcome is
      // accepted. A call is not among them, because its decoder is told what to expect.
      bool whole = len == prefix && ((sent.fnc == FNC_HS_EXEC && sent.kind != HS_KIND_CALL) ||
                                     ((sent.fnc == FNC_HS_NXID || sent.fnc == FNC_HS_RDID) && sent.result != 1));
      if (!whole) {
        EXPECT_NE(rc, 0) << c.what << " cut to " << len;
      }
      // Also runs after a refused decode, so a half-filled reply has to be freeable.
      hs_reply_free(&got);
    }
  }
  drop(cols);
  drop(cols2);
  drop(out_rows);
  drop(res_rows);
  drop(got_par);
  drop(got_res);
}

TEST(HsBody, PushedRowsRoundTrip) {
  HS_DA* rows = results(3);
  Bytes buf(256);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  // Sends two rows starting at row 1, which includes the null CODE of row 2.
  ASSERT_EQ(hs_put_pushed(&w, 0xCAFE0001u, 0x000B0A5Bu, rows, 1, 2), 0);
  HS_PUSHED p;
  ASSERT_EQ(hs_get_pushed(buf.data(), w.len, &p), 0);
  EXPECT_EQ(p.ref, 0xCAFE0001u);
  EXPECT_EQ(p.handle, 0x000B0A5Bu);
  ASSERT_EQ(p.nrows, 2);
  HS_DA* back = make_area(RESULTS, 2);
  ASSERT_EQ(hs_da_get_rows(back, &p.rows, p.nrows, 0), 2);
  // Rows 0 and 1 of the new area are compared with rows 1 and 2 of the source.
  EXPECT_TRUE(same_area(back, rows, 2, 0, 1));
  // The same bytes with a length of only 9 must be refused. This stays last because it reuses p,
  // whose row reader is needed above.
  EXPECT_EQ(hs_get_pushed(buf.data(), 9, &p), -1);
  drop(back);
  drop(rows);
}

// Every request body cut short, and every body with one byte changed, decodes without a read
// outside the body (the sanitizer build checks) and a cut body is never taken as whole.
TEST(HsBody, DamagedRequestsAreReadSafely) {
  HS_DA* par = params(3);
  HS_DA* res = results(1);
  const char* pairs[] = {"TAGNAME", "T1"};
  std::vector<HS_REQ> reqs(6);
  reqs[0].fnc = FNC_HS_OPEN;
  for (int i = 0; i < 5; i++) reqs[0].text[i] = "KVHOME";
  reqs[1].fnc = FNC_HS_PREP, reqs[1].handle = 3, reqs[1].text[0] = "SELECT 1", reqs[1].text[1] = "DB";
  reqs[1].res_cap = 5, reqs[1].res = res, reqs[1].par_cap = 2, reqs[1].par = par;
  reqs[2].fnc = FNC_HS_EXEC, reqs[2].handle = 4, reqs[2].par = par;
  reqs[3].fnc = FNC_HS_SUID, reqs[3].handle = 5, reqs[3].text[0] = "A", reqs[3].text[1] = "B", reqs[3].value = 1;
  reqs[4].fnc = FNC_HS_OPER, reqs[4].text[0] = "DB", reqs[4].text[1] = "EV", reqs[4].pairs = pairs, reqs[4].npairs = 1;
  // The filter uses the three PARAMS columns here, unlike in the round trip test, so that decode
  // can read EXEC and FLTR rows into the same kind of area.
  reqs[5].fnc = FNC_HS_FLTR, reqs[5].handle = 6, reqs[5].par_cap = 3, reqs[5].par = par;

  for (HS_REQ& q : reqs) {
    Bytes body = encode_req(&q);
    auto decode = [&](const Bytes& b) {
      HS_REQ d;
      int rc = hs_get_request(b.data(), uint32_t(b.size()), q.fnc, &d);
      // Rows are read in a second step, so a body counts as refused when either step fails.
      // Without this a cut within the rows could go unnoticed.
      if (rc == 0 && (q.fnc == FNC_HS_EXEC || q.fnc == FNC_HS_FLTR)) {
        HS_DA* into = make_area(PARAMS, 4);
        // A changed byte may raise the row count above the four rows of the area; rows without
        // room are read past, not stored.
        if (hs_da_get_req_rows(into, &d.rows, d.number, 0) < 0) rc = -1;
        drop(into);
      }
      hs_request_free(&d);
      return rc;
    };
    // The intact body has to pass first, or the refusals below would prove nothing about the cuts.
    ASSERT_EQ(decode(body), 0) << hs_request_texts(q.fnc);
    for (size_t len = 0; len < body.size(); len++)
      EXPECT_NE(decode(Bytes(body.begin(), body.begin() + long(len))), 0) << "code " << q.fnc << " cut to " << len;
    // Each byte is set to 0, to 0xFF and to its value plus one, which wraps from 255 to 0. The
    // first two may equal the original byte; the third always differs.
    for (size_t at = 0; at < body.size(); at++)
      for (uint8_t v : {uint8_t(0), uint8_t(0xFF), uint8_t(body[at] + 1)}) {
        // Starts from the intact body each time, so exactly one byte is touched.
        Bytes damaged = body;
        damaged[at] = v;
        // The result is ignored because a changed byte can still give a valid body, for instance
        // with another handle.
        decode(damaged);
      }
  }
  drop(par);
  drop(res);
}

}  // namespace

}  // namespace body_test
