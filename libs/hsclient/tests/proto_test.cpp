// The wire primitives: error prefixes, descriptors, row statuses, message ids, and bodies split
// into parts and joined again, including sequences of parts that a faulty or hostile sender makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hsproto.h"

namespace proto_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Fills a body with bytes that depend on their offset. i * 7 alone would repeat every 256 bytes; i
// / 251 shifts the pattern so that data joined at a wrong offset differs. For example byte 0 is 0,
// while byte 60000, the first of the second part, is (160 + 239) mod 256 = 143.
Bytes body_of(uint32_t n) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// A body split by hs_part_build into the messages a sender writes.
std::vector<Bytes> split(const Bytes& body) {
  std::vector<Bytes> msgs;
  uint32_t parts = hs_part_count(uint32_t(body.size()));
  // A body that fits one part travels bare, with no prefix: 60000 bytes give one message of 60000
  // bytes. An empty body also counts as one part and gives one empty message.
  if (parts == 1) return {body};
  for (uint32_t i = 0; i < parts; i++) {
    // The buffer has the size of a full part. hs_part_build returns the bytes it used and the
    // resize below cuts the message to them, because the joiner judges a part by its length.
    Bytes m(HS_PART_MSG);
    uint32_t n = hs_part_build(body.data(), uint32_t(body.size()), i, m.data());
    EXPECT_GT(n, 0u);
    m.resize(n);
    msgs.push_back(m);
  }
  return msgs;
}

// A hand-made part: prefix and `data` bytes.
Bytes part(uint32_t to_come, uint32_t total, uint32_t data, uint8_t fill = 0x5A) {
  // The two counts are written over the first HS_PART_PREFIX bytes only. Nothing checks them
  // against each other or against `data`, so a case can announce what hs_part_build never would:
  // part(2, 60001, 60000) is a 60008-byte message that promises one part too many.
  Bytes m(HS_PART_PREFIX + data, fill);
  HS_WR w;
  hs_wr_init(&w, m.data(), HS_PART_PREFIX);
  hs_put_u32(&w, to_come);
  hs_put_u32(&w, total);
  return m;
}

// Failure sticks in both the writer and the reader: after the first access past the end, later
// calls fail too, so a caller may make a run of calls and check once at the end.
TEST(HsWire, WriterAndReaderStopAtTheirBounds) {
  uint8_t buf[7];
  HS_WR w;
  hs_wr_init(&w, buf, sizeof buf);
  EXPECT_EQ(hs_put_u32(&w, 0x04030201u), 0);
  EXPECT_EQ(hs_put_u16(&w, 0x0605), 0);
  EXPECT_EQ(hs_put_u16(&w, 0x0807), -1);  // one byte left: nothing written
  EXPECT_EQ(w.len, 6u);
  // The seventh byte of buf is still free and would hold this value; the call fails because of the
  // earlier failure, not for lack of room.
  EXPECT_EQ(hs_put_u8(&w, 9), -1);        // failed for good
  // Numbers go low byte first, whatever the machine: 0x04030201 lies as 01 02 03 04.
  EXPECT_EQ(std::memcmp(buf, "\x01\x02\x03\x04\x05\x06", 6), 0);

  const uint8_t in[] = {1, 2, 3, 4, 'a', 'b', 0, 'c'};
  HS_RD r;
  hs_rd_init(&r, in, sizeof in);
  uint32_t v;
  const char* s;
  uint32_t len;
  EXPECT_EQ(hs_get_u32(&r, &v), 0);
  EXPECT_EQ(v, 0x04030201u);
  EXPECT_EQ(hs_get_text(&r, &s, &len), 0);
  EXPECT_STREQ(s, "ab");
  // The length leaves out the NUL, unlike the length in an error prefix, which counts it.
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(hs_get_text(&r, &s, &len), -1);  // "c" has no NUL inside the body
  EXPECT_TRUE(r.fail);
  // Nothing is left to read after a failure, although the 'c' was never consumed.
  EXPECT_EQ(hs_rd_left(&r), 0u);
}

TEST(HsWire, MessageIdsAndHeaders) {
  // The session is the high half and the slot the low half: 32767 is 0x7FFF and 99 is 0x0063.
  uint32_t id = hs_msgid(32767, 99);
  EXPECT_EQ(id, 0x7FFF0063u);
  EXPECT_EQ(hs_msgid_session(id), 32767);
  EXPECT_EQ(hs_msgid_slot(id), 99);
  EXPECT_EQ(hs_msgid_slot(0x0001FFFFu), -1);  // the halves are signed
  // m is not initialised, so the values checked below can only come from hs_header, which sets
  // size and len both to the body's length.
  MBXMSG m;
  char b[4];
  hs_header(&m, b, 4, 0x00030006u, FNC_HS_COMM, id);
  EXPECT_EQ(m.size, 4);
  EXPECT_EQ(m.len, 4);
  EXPECT_EQ(m.Type, 0);
  EXPECT_EQ(m.User1, FNC_HS_COMM);
  EXPECT_EQ(m.User2, id);
  EXPECT_EQ(hs_server_kind(HS_SERVER_WORD), 1);
  EXPECT_EQ(hs_server_level(HS_SERVER_WORD), 0);
  EXPECT_EQ(HS_SERVER_WORD & 0xFF, 0x10);
}

// An error prefix is a 4-byte code, a 2-byte length and the text with its NUL. Length 0 is still
// followed by one NUL, which gives the minimum of 4 + 2 + 1 = 7 bytes.
TEST(HsWire, ErrorPrefix) {
  uint8_t buf[400];
  HS_WR w;
  HS_RD r;
  HS_ERRINFO e;

  // No text: exactly 7 bytes, code, length 0, one NUL.
  hs_wr_init(&w, buf, sizeof buf);
  ASSERT_EQ(hs_put_errinfo(&w, 942, nullptr), 0);
  EXPECT_EQ(w.len, HS_ERRINFO_MIN);
  // 942 is 0x03AE, so the code starts with AE 03.
  EXPECT_EQ(std::memcmp(buf, "\xAE\x03\0\0\0\0\0", 7), 0);
  hs_rd_init(&r, buf, w.len);
  ASSERT_EQ(hs_get_errinfo(&r, &e), 0);
  EXPECT_EQ(e.dbcode, 942u);
  EXPECT_EQ(e.len, 0);
  EXPECT_STREQ(e.text, "");

  // A text of 300 characters goes as 249 and the NUL.
  std::string long_text(300, 'x');
  hs_wr_init(&w, buf, sizeof buf);
  ASSERT_EQ(hs_put_errinfo(&w, 1, long_text.c_str()), 0);
  // The length field counts the NUL: 249 characters and the NUL make 250, after 6 bytes of code
  // and length.
  EXPECT_EQ(w.len, 6u + 250u);
  hs_rd_init(&r, buf, w.len);
  ASSERT_EQ(hs_get_errinfo(&r, &e), 0);
  EXPECT_EQ(e.len, 250);
  EXPECT_EQ(std::string(e.text), std::string(249, 'x'));

  // Prefixes a sender must not make.
  struct Case {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"length above 250", {0, 0, 0, 0, 251, 0}},
      {"text without its NUL", {0, 0, 0, 0, 3, 0, 'a', 'b', 'c'}},
      {"text shorter than its length", {0, 0, 0, 0, 5, 0, 'a', 0}},
      {"no NUL after length 0", {0, 0, 0, 0, 0, 0}},
      {"byte after length 0 is not NUL", {0, 0, 0, 0, 0, 0, 'a'}},
      {"code cut short", {1, 2}},
  };
  // The sizes matter here: {3, 'a', 'b', 'c'} has all its bytes but no NUL as the last, while {5,
  // 'a', 0} has a NUL but only two of its five bytes. The reader must also be left failed, so that
  // nothing after a bad prefix is decoded.
  for (const Case& c : bad) {
    hs_rd_init(&r, c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(hs_get_errinfo(&r, &e), -1) << c.what;
    EXPECT_TRUE(r.fail) << c.what;
  }
}

TEST(HsWire, ReceivedDescriptorsAreCheckedAndTextsAdjusted) {
  struct Case {
    HS_COLDESC in;
    int rc;
    HS_COLDESC out;
  } cases[] = {
      {{HS_T_INT16, 2, 0, 0}, 0, {HS_T_INT16, 2, 0, 0}},
      {{HS_T_SHORT, 2, 0, 0}, 0, {HS_T_SHORT, 2, 0, 0}},
      {{HS_T_DOUBLE, 8, 51, 3}, 0, {HS_T_DOUBLE, 8, 51, 3}},
      {{HS_T_LONG, 4, 0, 0}, 0, {HS_T_LONG, 4, 0, 0}},
      {{HS_T_TEXT, 11, 50, 10}, 0, {HS_T_TEXT, 11, 50, 10}},
      {{HS_T_TEXT, 10, 0, 0}, 0, {HS_T_TEXT, 11, 50, 10}},   // character count: one more for the NUL
      {{HS_T_TEXT, 32767, 0, 0}, -1, {}},                    // one more would not fit
      {{HS_T_TEXT, 0, 50, 0}, -1, {}},
      {{HS_T_TEXT, -5, 50, 0}, -1, {}},
      {{HS_T_INT16, 4, 0, 0}, -1, {}},                       // a 16-bit value is 2 bytes
      {{HS_T_DOUBLE, 4, 0, 0}, -1, {}},
      {{HS_T_LONG, 2, 0, 0}, -1, {}},
      {{9, 7, 0, 0}, 0, {9, 7, 0, 0}},                       // other types travel as raw bytes
      {{9, 0, 0, 0}, -1, {}},
  };
  for (const Case& c : cases) {
    // hs_coldesc_accept rewrites the descriptor in place, so it works on a copy. A text with code
    // 0 and length 10 becomes length 11, code 50 and fourth 10; a text that already has code 50
    // keeps its length, which includes the NUL.
    HS_COLDESC d = c.in;
    EXPECT_EQ(hs_coldesc_accept(&d), c.rc) << c.in.type << "/" << c.in.length;
    // The out values of refused descriptors are only fillers and are not compared.
    if (c.rc == 0) {
      EXPECT_EQ(d.type, c.out.type);
      EXPECT_EQ(d.length, c.out.length);
      EXPECT_EQ(d.code, c.out.code);
      EXPECT_EQ(d.fourth, c.out.fourth);
    }
  }
}

TEST(HsWire, RowStatusLists) {
  uint8_t buf[128];
  HS_WR w;
  hs_wr_init(&w, buf, sizeof buf);
  HS_ROWSTAT s[] = {{0, HSDUPLICATE, 1}, {1, HSDBERROR, 1400}};
  ASSERT_EQ(hs_put_rowstats(&w, s, 2), 0);
  // Each entry takes 8 bytes, and hs_put_rowstats adds a closing entry of its own: 2 failures make
  // 3 entries.
  EXPECT_EQ(w.len, 24u);

  struct Case {
    const char* what;
    uint32_t len;   // bytes of buf offered
    // Row numbers start at 0 and must be below this count: the entry for row 1 passes with 2 rows
    // and is refused with 1.
    uint32_t rows;  // rows of the request
    int rc;
    uint32_t n;
  } cases[] = {
      {"whole list", 24, 3, 0, 2},
      {"every row failed: the closing entry is still read", 24, 2, 0, 2},
      {"row number outside the request", 24, 1, -1, 0},
      {"no list at all", 0, 3, 0, 0},
      {"entry cut short", 20, 3, -1, 0},
      {"list without closing entry ends inside an entry", 12, 3, -1, 0},
  };
  for (const Case& c : cases) {
    HS_RD r;
    hs_rd_init(&r, buf, c.len);
    HS_ROWSTAT out[4] = {};
    // A start value that no case expects, so a count left unset is noticed.
    uint32_t n = 99;
    EXPECT_EQ(hs_get_rowstats(&r, c.rows, out, 4, &n), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(n, c.n) << c.what;
      if (n == 2) {
        EXPECT_EQ(out[0].row, 0);
        EXPECT_EQ(out[0].result, HSDUPLICATE);
        EXPECT_EQ(out[1].dbcode, 1400u);
        // The closing entry is consumed though not counted in n, which leaves the reader at
        // whatever follows the list.
        EXPECT_EQ(r.pos, 24u) << c.what;
      }
    }
  }
  // A list of failures with no closing entry stops after rows + 1 entries.
  HS_ROWSTAT many[6];
  // All six entries name row 0: repeated rows are accepted, so only the limit on the number of
  // entries ends this list.
  for (int i = 0; i < 6; i++) many[i] = {0, HSDBERROR, 1};
  hs_wr_init(&w, buf, sizeof buf);
  for (auto& e : many) hs_put_rowstat(&w, &e);
  HS_RD r;
  hs_rd_init(&r, buf, w.len);
  uint32_t n;
  // With no output array the entries are still read and counted. For 2 rows the limit is 3
  // entries, so reading stops at byte 24 of the 48 written.
  EXPECT_EQ(hs_get_rowstats(&r, 2, nullptr, 0, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(r.pos, 24u);
}

// Splitting and joining bodies around the part size and at the row limit.
TEST(HsParts, SplitAndJoinAtTheBoundaries) {
  struct Case {
    uint32_t total;
    // Each part of a split body adds an 8-byte prefix: 130000 is 60000 + 60000 + 10000, so the
    // messages are 60008, 60008 and 10008 bytes long.
    std::vector<uint32_t> lengths;  // message lengths on the wire
  } cases[] = {
      {0, {0}},
      {59999, {59999}},
      {60000, {60000}},
      {60001, {60008, 9}},
      {120000, {60008, 60008}},
      {120001, {60008, 60008, 9}},
      {130000, {60008, 60008, 10008}},
      {614400, {60008, 60008, 60008, 60008, 60008, 60008, 60008, 60008, 60008, 60008, 14408}},
  };
  for (const Case& c : cases) {
    Bytes body = body_of(c.total);
    std::vector<Bytes> msgs = split(body);
    ASSERT_EQ(msgs.size(), c.lengths.size()) << c.total;
    for (size_t i = 0; i < msgs.size(); i++) EXPECT_EQ(msgs[i].size(), c.lengths[i]) << c.total << " part " << i;
    // A single message has no prefix, so its first bytes are body data and must not be read as
    // counts.
    if (msgs.size() > 1) {
      // The first part counts the parts after it; each later one one less.
      HS_RD r;
      uint32_t to_come, total;
      for (size_t i = 0; i < msgs.size(); i++) {
        hs_rd_init(&r, msgs[i].data(), uint32_t(msgs[i].size()));
        hs_get_u32(&r, &to_come);
        hs_get_u32(&r, &total);
        EXPECT_EQ(to_come, msgs.size() - 1 - i);
        EXPECT_EQ(total, c.total);
      }
    }
    // Sound sequences must join alike in both modes. The non-empty bodies begin with 00 07 0E 15,
    // which is not a zero handle, so the single ones are not taken for stray final parts when
    // handle_bodies is 1.
    for (int handle_bodies = 0; handle_bodies <= 1; handle_bodies++) {
      HS_JOIN j;
      hs_join_init(&j, handle_bodies);
      int rc = 0;
      for (size_t i = 0; i < msgs.size(); i++) {
        rc = hs_join_feed(&j, msgs[i].data(), uint32_t(msgs[i].size()));
        if (i + 1 < msgs.size()) {
          EXPECT_EQ(rc, HS_JOIN_MORE) << c.total;
        }
      }
      if (msgs.size() == 1) {
        EXPECT_EQ(rc, HS_JOIN_SINGLE) << c.total;
      } else {
        // These must stop the test on failure, since the comparison below reads c.total bytes of
        // j.body.
        ASSERT_EQ(rc, HS_JOIN_DONE) << c.total;
        ASSERT_EQ(j.total, c.total);
        EXPECT_EQ(std::memcmp(j.body, body.data(), c.total), 0);
        EXPECT_EQ(j.body[c.total], 0);  // a NUL after the body
      }
      // The joined body stays with the joiner after HS_JOIN_DONE, so every round ends with a
      // reset.
      hs_join_reset(&j);
    }
  }
  uint8_t out[HS_PART_MSG];
  Bytes small = body_of(100), big = body_of(70000);
  EXPECT_EQ(hs_part_build(small.data(), 100, 0, out), 0u);  // needs no parts
  EXPECT_EQ(hs_part_build(big.data(), 70000, 2, out), 0u);  // only parts 0 and 1
}

// Sequences of parts that a sound sender never makes: each is refused whole, the joiner holds
// nothing afterwards, and it joins the next sound sequence.
TEST(HsParts, MalformedSequencesAreRefusedWhole) {
  const uint32_t D = HS_PART_DATA;
  Bytes stray_request = {0x21, 0x43, 0x01, 0x00, 0x07, 0x00};  // handle 0x14321, a short EXEC
  struct Case {
    const char* what;
    // When 1, bodies start with a handle that is never 0, so a message starting with four zero
    // bytes while nothing is being joined is recognised as a stray final part. When 0, the same
    // message passes as HS_JOIN_SINGLE.
    int handle_bodies;
    std::vector<Bytes> msgs;
    // One expected result for each message, in order. A negative result is a refusal.
    std::vector<int> rcs;
  } cases[] = {
      {"short total: 60001 bytes announced with two parts to come", 0, {part(2, 60001, D)}, {HS_JOIN_EFIRST}},
      {"total that needs no parts", 0, {part(1, 50000, D)}, {HS_JOIN_EFIRST}},
      {"total of one part exactly", 0, {part(1, 60000, D)}, {HS_JOIN_EFIRST}},
      {"total above the largest body", 0, {part(HS_BODY_MAX / D, HS_BODY_MAX + 1, D)}, {HS_JOIN_EFIRST}},
      {"first part with no parts to come", 0, {part(0, 70000, D)}, {HS_JOIN_EFIRST}},
      {"first part longer than a part", 0, {part(1, 70000, D + 2)}, {HS_JOIN_ELEN}},
      {"extra part: the second repeats the count", 0, {part(1, 120000, D), part(1, 120000, D)}, {HS_JOIN_MORE, HS_JOIN_ESEQ}},
      {"extra part after the last one", 0,
       {part(1, 120000, D), part(0, 120000, D), part(0, 120000, D)},
       {HS_JOIN_MORE, HS_JOIN_DONE, HS_JOIN_EFIRST}},
      {"skipped part", 0, {part(2, 130000, D), part(0, 130000, 10000)}, {HS_JOIN_MORE, HS_JOIN_ESEQ}},
      {"count goes up", 0, {part(2, 130000, D), part(3, 130000, D)}, {HS_JOIN_MORE, HS_JOIN_ESEQ}},
      {"last part short of the total", 0, {part(1, 70000, D), part(0, 70000, 5000)}, {HS_JOIN_MORE, HS_JOIN_ELEN}},
      {"last part past the total", 0, {part(1, 70000, D), part(0, 70000, 20000)}, {HS_JOIN_MORE, HS_JOIN_ELEN}},
      {"middle part short", 0, {part(2, 130000, D), part(1, 130000, 30000)}, {HS_JOIN_MORE, HS_JOIN_ELEN}},
      {"middle part long", 0, {part(2, 130000, D), part(1, 130000, D + 1)}, {HS_JOIN_MORE, HS_JOIN_ELEN}},
      {"total changes", 0, {part(2, 130000, D), part(1, 190000, D)}, {HS_JOIN_MORE, HS_JOIN_ETOTAL}},
      {"message shorter than a prefix", 0, {part(1, 70000, D), Bytes{0, 0, 0}}, {HS_JOIN_MORE, HS_JOIN_ELEN}},
      {"stray final part", 1, {part(0, 70000, 10000)}, {HS_JOIN_ESTRAY}},
      {"stray final part of the client: a message like any other", 0, {part(0, 70000, 10000)}, {HS_JOIN_SINGLE}},
      {"another request between two parts", 1,
       {part(1, 70000, D), stray_request, part(0, 70000, 10000)},
       {HS_JOIN_MORE, HS_JOIN_SINGLE, HS_JOIN_DONE}},
      {"final part of a lost assembly", 1, {part(1, 70000, D), part(0, 70000, 10000), part(0, 70000, 10000)},
       {HS_JOIN_MORE, HS_JOIN_DONE, HS_JOIN_ESTRAY}},
      {"a part of another body in the middle", 1, {part(2, 130000, D), part(1, 70000, D)}, {HS_JOIN_MORE, HS_JOIN_ETOTAL}},
  };
  // The counts must fit each other: 60001 bytes need 2 parts, so a first part that says 2 to come
  // is refused at once. After that the count must fall by one, the total must stay the same, and
  // each part but the last must be full. In handle mode a short message with its own handle is
  // passed on as single without disturbing the assembly.
  for (const Case& c : cases) {
    HS_JOIN j;
    hs_join_init(&j, c.handle_bodies);
    ASSERT_EQ(c.msgs.size(), c.rcs.size()) << c.what;
    for (size_t i = 0; i < c.msgs.size(); i++)
      EXPECT_EQ(hs_join_feed(&j, c.msgs[i].data(), uint32_t(c.msgs[i].size())), c.rcs[i]) << c.what << ", message " << i;
    // A refusal also drops a body joined just before it, as when a second final part follows
    // HS_JOIN_DONE. Cases that end in success are left out because the joiner may still hold their
    // body.
    if (c.rcs.back() < 0) {
      EXPECT_EQ(j.active, 0) << c.what;
      EXPECT_EQ(j.body, nullptr) << c.what;
    }
    // The joiner is whole again.
    Bytes body = body_of(70001);
    // Fed without a reset in between, so the joiner must have cleaned up by itself. 70001 bytes
    // make messages of 60008 and 10009 bytes.
    std::vector<Bytes> msgs = split(body);
    EXPECT_EQ(hs_join_feed(&j, msgs[0].data(), uint32_t(msgs[0].size())), HS_JOIN_MORE) << c.what;
    EXPECT_EQ(hs_join_feed(&j, msgs[1].data(), uint32_t(msgs[1].size())), HS_JOIN_DONE) << c.what;
    EXPECT_EQ(std::memcmp(j.body, body.data(), body.size()), 0) << c.what;
    hs_join_reset(&j);
  }
}

// The joiner keeps the header of the first part for the whole body, so the receiver can answer the
// request by it once the last part is in.
TEST(HsParts, FirstHeaderIsKept) {
  Bytes body = body_of(65000);
  std::vector<Bytes> msgs = split(body);
  HS_JOIN j;
  hs_join_init(&j, 1);
  MBXMSG m;
  // The cast to 16 bits loses nothing, as a part message has at most 60008 bytes.
  hs_header(&m, msgs[0].data(), uint16_t(msgs[0].size()), 0x00020006u, FNC_HS_EXEC, hs_msgid(7, 3));
  EXPECT_EQ(hs_join_feed_msg(&j, &m), HS_JOIN_MORE);
  hs_header(&m, msgs[1].data(), uint16_t(msgs[1].size()), 0x00020006u, FNC_HS_EXEC, hs_msgid(7, 3));
  // Makes the second header differ from the first; if the joiner took over later headers,
  // first.User1 would be 99.
  m.User1 = 99;
  EXPECT_EQ(hs_join_feed_msg(&j, &m), HS_JOIN_DONE);
  EXPECT_EQ(j.first.User1, FNC_HS_EXEC);
  EXPECT_EQ(j.first.User2, hs_msgid(7, 3));
  // This is the length of the first message, 60008, not that of the joined body, 65000, which is
  // in j.total.
  EXPECT_EQ(j.first.len, HS_PART_MSG);
  hs_join_reset(&j);
}

}  // namespace

}  // namespace proto_test
