// The request protocol on damaged and random bodies: requests and replies of every function code
// encoded, then damaged many times over (bytes changed, counts and lengths set to edge numbers, cut
// short, grown, spliced) and decoded from a buffer of exactly their length, with their rows read
// into areas of several column sets; descriptor lists and rows on their own; and the joiner fed
// damaged, repeated, dropped and foreign parts. A decode gives 0 or a failure, never a read
// outside the body or a write outside an area (the sanitizer build checks), and a joined body is
// always what its parts announced.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hs_testing.h"
#include "hsbody.h"
#include "kvmutate.h"

namespace proto_mutation_test {

namespace {

using namespace hstest;
using kvmut::Rng;

const std::vector<ColDef> PARAMS = {
    {HS_T_LONG, 4, 0, 0, "TRAN_ID"},
    {HS_T_DOUBLE, 8, 0, 0, "MEAS"},
    {HS_T_TEXT, 21, HS_CODE_TEXT, 20, "OPER"},
    {HS_T_SHORT, 2, 0, 0, "Q"},
};
const std::vector<ColDef> RESULTS = {
    {HS_T_SHORT, 2, 0, 0, "STATUS"},
    {HS_T_TEXT, 9, HS_CODE_TEXT, 8, "CODE"},
};
// Areas that damaged rows are read into: the columns sent, fewer, other sizes, a text of one byte.
const std::vector<std::vector<ColDef>> INTO = {
    PARAMS,
    RESULTS,
    {{HS_T_TEXT, 1, HS_CODE_TEXT, 0, "T"}},
    {{HS_T_DOUBLE, 8, 0, 0, "D"}, {HS_T_TEXT, 300, HS_CODE_TEXT, 299, "LONG"}, {HS_T_LONG, 4, 0, 0, "L"}},
};

HS_DA* filled(const std::vector<ColDef>& cols, int rows) {
  HS_DA* da = make_area(cols, rows);
  da->used = int16_t(rows);
  for (int r = 0; r < rows; r++)
    for (size_t c = 0; c < cols.size(); c++) {
      if ((r + int(c)) % 5 == 4) {
        put_null(da, int(c), r);
        continue;
      }
      switch (cols[c].type) {
        case HS_T_LONG: put_i32(da, int(c), r, 1000 + r); break;
        case HS_T_DOUBLE: put_f64(da, int(c), r, r * 0.5); break;
        case HS_T_TEXT: put_text(da, int(c), r, std::string(size_t(r % 30), char('a' + r % 26)).c_str()); break;
        default: put_i16(da, int(c), r, int16_t(r)); break;
      }
    }
  return da;
}

Bytes encode_req(HS_REQ* q) {
  Bytes buf(1 << 17);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hs_put_request(&w, q), 0) << q->fnc;
  buf.resize(w.len);
  return buf;
}

Bytes encode_rep(const HS_REPLY* p) {
  Bytes buf(1 << 17);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hs_put_reply(&w, p), 0) << p->fnc;
  buf.resize(w.len);
  return buf;
}

// Good request bodies of every code with a layout.
struct ReqSeed {
  uint16_t fnc;
  Bytes body;
};

std::vector<ReqSeed> request_seeds() {
  HS_DA* par = filled(PARAMS, 6);
  HS_DA* res = filled(RESULTS, 1);
  const char* pairs[] = {"TAGNAME", "LINE1.TEMP", "VALUE", "12.5", "EVNTMSG", ""};
  std::vector<ReqSeed> out;
  auto add = [&](std::function<void(HS_REQ&)> fill) {
    HS_REQ q{};
    fill(q);
    out.push_back({q.fnc, encode_req(&q)});
  };
  add([](HS_REQ& q) {
    q.fnc = FNC_HS_OPEN;
    const char* t[] = {"KVHOME", "KVHOME", "HISTDB", "TABLELOG", "WRITER"};
    std::copy(t, t + 5, q.text);
  });
  add([](HS_REQ& q) { q.fnc = FNC_HS_CLOS, q.handle = 0x00030A5Bu, q.text[0] = "HISTDB"; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_COMM, q.handle = 0x00030A5Bu; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_ROLL, q.handle = 7; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_DESC, q.handle = 1, q.text[0] = "SPC_MEAS"; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_DSQL, q.handle = 1, q.text[0] = "SELECT A FROM T WHERE B = ?"; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_UNIQ, q.handle = 1, q.text[0] = "OWNER.T"; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_CLST, q.handle = 0x00070A5Bu, q.text[0] = "S"; });
  add([&](HS_REQ& q) {
    q.fnc = FNC_HS_PREP, q.handle = 9, q.value = 0x12345678u;
    q.text[0] = "log into T (TRAN_ID, MEAS, OPER, Q) values (?, ?, ?, ?)", q.text[1] = "HISTDB";
    q.res_cap = 50, q.res = res, q.par_cap = 10, q.par = par;
  });
  add([](HS_REQ& q) { q.fnc = FNC_HS_PREP, q.handle = 9, q.text[0] = "COMMIT", q.text[1] = "HISTDB"; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = 0x00080A5Bu, q.par = par; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_EXEC, q.handle = 8; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_FTCH, q.handle = 8, q.number = 608; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_NXID, q.handle = 1, q.text[0] = "SPC", q.text[1] = "TRAN"; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_RDID, q.handle = 1, q.text[0] = "SPC", q.text[1] = "TRAN"; });
  add([](HS_REQ& q) {
    q.fnc = FNC_HS_SUID, q.handle = 1, q.text[0] = "SPC", q.text[1] = "TRAN", q.value = 4000000000u, q.number = 5;
  });
  add([](HS_REQ& q) { q.fnc = FNC_HS_MAXR, q.handle = 1, q.text[0] = "LOGT", q.value = 50000; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_SCHM, q.handle = 1, q.text[0] = "OPEREVENT", q.text[1] = "EVENTS"; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_OPER, q.text[0] = "HISTDB", q.text[1] = "EVENTS", q.pairs = pairs, q.npairs = 3; });
  add([&](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = 8, q.par_cap = 6, q.par = par; });
  add([](HS_REQ& q) { q.fnc = FNC_HS_FLTR, q.handle = 8; });
  drop(par);
  drop(res);
  return out;
}

// Decodes a request as the historian does, rows read into each of the areas; every text the
// decode gave must end inside the body.
int decode_request(const Bytes& body, uint16_t fnc) {
  Bytes exact(body);  // its own allocation of exactly the body's size
  HS_REQ d;
  int rc = hs_get_request(exact.empty() ? nullptr : exact.data(), uint32_t(exact.size()), fnc, &d);
  if (rc != 0) return rc;
  const uint8_t* lo = exact.data();
  const uint8_t* hi = exact.data() + exact.size();
  int texts = hs_request_texts(fnc);
  for (int i = 0; i < texts && i < HS_REQ_TEXTS; i++) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(d.text[i]);
    if (!t) continue;
    EXPECT_TRUE(t >= lo && t + std::strlen(d.text[i]) < hi) << "text " << i << " of code " << fnc;
  }
  for (int i = 0; i < 2 * d.npairs; i++) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(d.pairs[i]);
    EXPECT_TRUE(t >= lo && t + std::strlen(d.pairs[i]) < hi) << "pair " << i;
  }
  if (fnc == FNC_HS_EXEC || fnc == FNC_HS_FLTR) {
    for (const auto& cols : INTO) {
      HS_DA* into = make_area(cols, 1 + int(d.number % 7));
      HS_RD rows = d.rows;
      int got = hs_da_get_req_rows(into, &rows, d.number, int(d.number % 3));
      EXPECT_LE(got, int(into->cap));
      drop(into);
    }
  }
  if (d.res) {
    EXPECT_GE(d.res->ncols, 0);
  }
  hs_request_free(&d);
  return 0;
}

TEST(ProtoMutation, DamagedRequests) {
  std::vector<ReqSeed> seeds = request_seeds();
  for (const ReqSeed& s : seeds) ASSERT_EQ(decode_request(s.body, s.fnc), 0) << s.fnc;
  for (uint64_t seed : kvmut::seeds()) {
    Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(400); i < n; i++) {
      const ReqSeed& s = seeds[rng.below(seeds.size())];
      Bytes b = kvmut::mutated(s.body, rng, 5);
      // Mostly the code the body was made for; now and then another one, as a forged header has.
      uint16_t fnc = rng.chance(85) ? s.fnc : uint16_t(rng.below(FNC_HS_LAST + 3));
      decode_request(b, fnc);
    }
  }
}

TEST(ProtoMutation, RandomRequestBodies) {
  for (uint64_t seed : kvmut::seeds()) {
    Rng rng(seed + 1000);
    for (int i = 0, n = kvmut::rounds(300); i < n; i++) {
      Bytes b = kvmut::random_bytes(rng, rng.below(96));
      // Random bytes are mostly refused at the first text; make them likelier to get further.
      for (auto& c : b)
        if (rng.chance(30)) c = 0;
      decode_request(b, uint16_t(rng.below(FNC_HS_LAST + 3)));
    }
  }
}

// Good replies with the "in" fields their decoder needs.
struct RepSeed {
  HS_REPLY in;  // fnc, result, list, kind, batch (areas set by the decode)
  int areas;    // 0 none, 1 area, 2 area and area2
  Bytes body;
};

std::vector<RepSeed> reply_seeds() {
  HS_DA* cols = make_area(PARAMS, 0);
  HS_DA* cols2 = make_area(RESULTS, 0);
  HS_DA* out_rows = filled(PARAMS, 4);
  HS_DA* res_rows = filled(RESULTS, 5);
  static HS_ROWSTAT stats[] = {{1, HSDUPLICATE, 1}, {2, HSDBERROR, 1400}};
  std::vector<RepSeed> out;
  auto add = [&](int areas, std::function<void(HS_REPLY&)> fill) {
    HS_REPLY p{};
    fill(p);
    RepSeed s{};
    s.in.fnc = p.fnc, s.in.result = p.result, s.in.list = p.list, s.in.kind = p.kind, s.in.batch = p.batch;
    s.areas = areas;
    s.body = encode_rep(&p);
    out.push_back(s);
  };
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_OPEN, p.result = 1, p.handle = 0x00040A5Bu, p.word = HS_SERVER_WORD; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_OPEN, p.result = HSNOMATCH, p.err.text = "OPEN(9,0) no alias HISTDB"; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_COMM, p.result = HSDBERROR, p.err.dbcode = 3114, p.err.text = "not connected"; });
  add(0, [&](HS_REPLY& p) { p.fnc = FNC_HS_DESC, p.result = 1, p.cols = cols; });
  add(0, [&](HS_REPLY& p) { p.fnc = FNC_HS_UNIQ, p.result = 1, p.cols = cols2; });
  add(0, [&](HS_REPLY& p) { p.fnc = FNC_HS_DSQL, p.result = 1, p.cols = cols, p.cols2 = cols2; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_PREP, p.result = 1, p.handle = 0x00090A5Bu, p.word = HS_KIND_REGISTER; });
  add(0, [&](HS_REPLY& p) { p.fnc = FNC_HS_EXEC, p.batch = 3, p.list = 1, p.stats = stats, p.nstats = 2; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_EXEC; });
  add(2, [&](HS_REPLY& p) {
    p.fnc = FNC_HS_EXEC, p.kind = HS_KIND_CALL, p.batch = 4, p.list = 1;
    p.area = out_rows, p.nrows = 4, p.area2 = res_rows, p.nrows2 = 5;
  });
  add(2, [&](HS_REPLY& p) {
    p.fnc = FNC_HS_EXEC, p.kind = HS_KIND_CALL, p.batch = 0, p.list = 1;
    p.area = out_rows, p.nrows = 0, p.stat1 = {0, HSDBERROR, 6550}, p.area2 = res_rows, p.nrows2 = 1;
  });
  add(1, [&](HS_REPLY& p) { p.fnc = FNC_HS_FTCH, p.result = 1, p.area = res_rows, p.nrows = 5; });
  add(1, [&](HS_REPLY& p) { p.fnc = FNC_HS_FTCH, p.result = HSENDOFFETCH, p.area = res_rows, p.nrows = 2; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_NXID, p.result = 1, p.value = 15; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_RDID, p.result = HSENDOFFETCH; });
  add(0, [](HS_REPLY& p) { p.fnc = FNC_HS_SCHM, p.result = HSSCHNOMATCH; });
  drop(cols);
  drop(cols2);
  drop(out_rows);
  drop(res_rows);
  return out;
}

void decode_reply(const RepSeed& s, const Bytes& body, Rng& rng) {
  Bytes exact(body);
  HS_REPLY got = s.in;
  HS_DA* a = nullptr;
  HS_DA* a2 = nullptr;
  if (s.areas >= 1) {
    a = make_area(INTO[rng.below(INTO.size())], 1 + int(rng.below(6)));
    got.area = a;
    got.offset = int(rng.below(size_t(a->cap) + 1));
  }
  if (s.areas >= 2) {
    a2 = make_area(INTO[rng.below(INTO.size())], 1 + int(rng.below(6)));
    got.area2 = a2;
    got.offset2 = int(rng.below(size_t(a2->cap) + 1));
  }
  int rc = hs_get_reply(exact.empty() ? nullptr : exact.data(), uint32_t(exact.size()), &got);
  if (rc == 0) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(got.err.text);
    if (t && got.err.len) {
      EXPECT_TRUE(t >= exact.data() && t + std::strlen(got.err.text) < exact.data() + exact.size());
    }
    if (a) {
      EXPECT_LE(int(got.stored), a->cap - got.offset);
    }
    if (a2) {
      EXPECT_LE(int(got.stored2), a2->cap - got.offset2);
    }
    EXPECT_TRUE(got.nstats == 0 || got.stats != nullptr);
  } else {
    EXPECT_EQ(got.cols, nullptr);
    EXPECT_EQ(got.stats, nullptr);
  }
  hs_reply_free(&got);
  if (a) drop(a);
  if (a2) drop(a2);
}

TEST(ProtoMutation, DamagedReplies) {
  std::vector<RepSeed> seeds = reply_seeds();
  for (uint64_t seed : kvmut::seeds()) {
    Rng rng(seed + 2000);
    for (int i = 0, n = kvmut::rounds(400); i < n; i++) {
      const RepSeed& s = seeds[rng.below(seeds.size())];
      RepSeed forged = s;
      // A forged header: another result now and then (the client trusts User1 no more than the body).
      if (rng.chance(15)) forged.in.result = uint16_t(rng.below(HS_RESULT_LAST + 2));
      decode_reply(forged, kvmut::mutated(s.body, rng, 5), rng);
    }
  }
  // Pushed rows of a registered statement, damaged, read into every area.
  HS_DA* rows = filled(RESULTS, 6);
  Bytes buf(4096);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  ASSERT_EQ(hs_put_pushed(&w, 0xCAFE0001u, 0x000B0A5Bu, rows, 0, 6), 0);
  buf.resize(w.len);
  drop(rows);
  for (uint64_t seed : kvmut::seeds()) {
    Rng rng(seed + 3000);
    for (int i = 0, n = kvmut::rounds(150); i < n; i++) {
      Bytes b = kvmut::mutated(buf, rng, 4);
      HS_PUSHED p;
      if (hs_get_pushed(b.empty() ? nullptr : b.data(), uint32_t(b.size()), &p) != 0) continue;
      HS_DA* into = make_area(INTO[rng.below(INTO.size())], 1 + int(rng.below(4)));
      EXPECT_LE(hs_da_get_rows(into, &p.rows, p.nrows, int(rng.below(2))), int(into->cap));
      drop(into);
    }
  }
}

// Descriptor lists with and without names, damaged: a decoded area always holds columns with a
// length, storage for them can be made, and rows read into it stay inside it.
TEST(ProtoMutation, DamagedDescriptorLists) {
  HS_DA* cols = make_area(PARAMS, 0);
  HS_DA* bound = filled(PARAMS, 1);
  for (int named = 0; named <= 1; named++) {
    Bytes buf(1024);
    HS_WR w;
    hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
    ASSERT_EQ(named ? hs_da_put_named_descs(&w, cols) : hs_da_put_descs(&w, bound), 0);
    buf.resize(w.len);
    for (uint64_t seed : kvmut::seeds()) {
      Rng rng(seed + 4000 + uint64_t(named));
      for (int i = 0, n = kvmut::rounds(300); i < n; i++) {
        Bytes b = kvmut::mutated(buf, rng, 4);
        HS_RD r;
        hs_rd_init(&r, b.empty() ? nullptr : b.data(), uint32_t(b.size()));
        HS_DA* da = nullptr;
        int rc = hs_da_get_descs(&r, &da, named);
        if (rc != 0) {
          EXPECT_EQ(da, nullptr);
          continue;
        }
        if (!da) continue;
        for (int c = 0; c < da->ncols; c++) EXPECT_GE(da->col[c].length, 1);
        if (hs_da_alloc_rows(da, 2) == 0) {
          // Rows of the decoded columns, damaged, read back into it.
          Bytes rows = kvmut::random_bytes(rng, rng.below(200));
          HS_RD rr;
          hs_rd_init(&rr, rows.empty() ? nullptr : rows.data(), uint32_t(rows.size()));
          EXPECT_LE(hs_da_get_rows(da, &rr, int(rng.below(4)), int(rng.below(3))), 2);
        }
        drop(da);
      }
    }
  }
  drop(cols);
  drop(bound);
}

// A long body as parts, fed to the joiner in order and with damage: dropped, repeated, swapped
// and foreign parts, prefixes changed, parts cut or grown. Whenever the joiner says done, the body
// has the length the first part announced and comes only from parts that followed its rules.
TEST(ProtoMutation, JoinerOnDamagedPartSequences) {
  Rng fill(77);
  const uint32_t total = 2 * HS_PART_DATA + 12345;
  Bytes body = kvmut::random_bytes(fill, total);
  body[0] = 1;  // a request handle is never 0
  std::vector<Bytes> parts;
  for (uint32_t i = 0; i < hs_part_count(total); i++) {
    Bytes m(HS_PART_MSG);
    uint32_t n = hs_part_build(body.data(), total, i, m.data());
    ASSERT_GT(n, 0u);
    m.resize(n);
    parts.push_back(m);
  }
  for (int handle_bodies = 0; handle_bodies <= 1; handle_bodies++) {
    HS_JOIN j;
    hs_join_init(&j, handle_bodies);
    // In order: joined whole.
    int rc = 0;
    for (const Bytes& p : parts) rc = hs_join_feed(&j, p.data(), uint32_t(p.size()));
    ASSERT_EQ(rc, HS_JOIN_DONE);
    ASSERT_EQ(j.total, total);
    EXPECT_EQ(std::memcmp(j.body, body.data(), total), 0);
    for (uint64_t seed : kvmut::seeds()) {
      Rng rng(seed + 5000 + uint64_t(handle_bodies));
      for (int i = 0, n = kvmut::rounds(120); i < n; i++) {
        std::vector<Bytes> seq = parts;
        int changes = 1 + int(rng.below(3));
        for (int k = 0; k < changes; k++) {
          size_t at = rng.below(seq.size());
          switch (rng.below(6)) {
            case 0: seq.erase(seq.begin() + long(at)); break;
            case 1: seq.insert(seq.begin() + long(at), seq[rng.below(seq.size())]); break;
            case 2: std::swap(seq[at], seq[rng.below(seq.size())]); break;
            case 3: kvmut::put_le(seq[at], rng.below(8), kvmut::edge_number(rng), rng.chance(50) ? 2 : 4); break;
            case 4: seq[at].resize(rng.below(seq[at].size() + 16)); break;
            default: seq.insert(seq.begin() + long(at), kvmut::random_bytes(rng, rng.below(64))); break;
          }
        }
        hs_join_reset(&j);
        for (const Bytes& m : seq) {
          rc = hs_join_feed(&j, m.empty() ? nullptr : m.data(), uint32_t(m.size()));
          if (rc == HS_JOIN_DONE) {
            ASSERT_NE(j.body, nullptr);
            EXPECT_GT(j.total, HS_PART_DATA);
            EXPECT_LE(j.total, HS_BODY_MAX);
            EXPECT_EQ(j.got, j.total);
            EXPECT_EQ(j.body[j.total], 0);
          }
        }
      }
    }
    hs_join_reset(&j);
  }
}

}  // namespace

}  // namespace proto_mutation_test
