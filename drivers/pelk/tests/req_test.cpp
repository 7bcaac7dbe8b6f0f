// Requests and replies through the driver as a process against pelkstn: values of every tag
// kind out of and into frames by object type, writes of several objects, message tags, the
// response codes and network errors with their keys and station status values, unsolicited
// rows and SPURIOUS frames. And the rules themselves in the test process: the value into a
// frame (clamped, floats by the option word) and the error of a reply record.
#include <cmath>
#include <cstring>

#include "dravik.h"
#include "road_fixture.h"

namespace req_test {

namespace {

using namespace drvt;
using pelkb::OBJ_BIT;
using pelkb::OBJ_BYTE;
using pelkb::OBJ_DWORD;
using pelkb::OBJ_WORD;

KV_VALUE number(int kind, double x) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kind == KV_FLOAT) v.f = x;
  else if (kind == KV_LONG) v.l = int32_t(x);
  else v.i = int16_t(x);
  return v;
}

TEST(DravikValues, IntoTheFrameByObjectType) {
  struct Case {
    int kind;
    double value;
    uint8_t type, mask;
    bool floats;
    Bytes want;  // the frame's first bytes after putting the value at offset 0
  } cases[] = {
      {KV_DIGITAL, 1, 1, 0x04, false, {0xF4}},       // bit set into a byte of 0xF0
      {KV_DIGITAL, 0, 1, 0x10, false, {0xE0}},       // bit cleared
      {KV_ANALOG, 300, 8, 0, false, {0xFF}},         // clamped to the byte
      {KV_ANALOG, -200, 8, 0, false, {0x80}},
      {KV_ANALOG, -2, 16, 0, false, {0xFE, 0xFF}},
      {KV_LONG, 70000, 16, 0, false, {0xFF, 0xFF}},  // clamped to 65535
      {KV_LONG, 40000, 16, 0, false, {0x40, 0x9C}},  // an unsigned word stays
      {KV_LONG, -5, 32, 0, false, {0xFB, 0xFF, 0xFF, 0xFF}},
      {KV_FLOAT, 1.5, 32, 0, true, {0x00, 0x00, 0xC0, 0x3F}},
      {KV_FLOAT, 7.9, 32, 0, false, {0x07, 0, 0, 0}},  // truncated
      {KV_FLOAT, 1e300, 32, 0, true, {0xFF, 0xFF, 0x7F, 0x7F}},  // FLT_MAX
      {KV_FLOAT, 1e12, 32, 0, false, {0xFF, 0xFF, 0xFF, 0xFF}},  // 2^32 - 1
      {KV_FLOAT, NAN, 16, 0, false, {0, 0}},
      {KV_FLOAT, NAN, 32, 0, true, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.value) + " type " + std::to_string(c.type));
    uint8_t f[8];
    std::memset(f, 0xF0, sizeof f);
    uint8_t desc[3] = {0, c.type, c.mask};
    KV_VALUE v = number(c.kind, c.value);
    ASSERT_TRUE(drv_put_value(f, 8, desc, c.kind, &v, c.floats, false));
    EXPECT_EQ(Bytes(f, f + c.want.size()), c.want);
  }
  // An object beyond the frame, or an unknown type, puts nothing.
  uint8_t f[4] = {};
  KV_VALUE v = number(KV_ANALOG, 1);
  uint8_t far[3] = {3, 16, 0}, odd[3] = {0, 12, 0};
  EXPECT_FALSE(drv_put_value(f, 4, far, KV_ANALOG, &v, false, false));
  EXPECT_FALSE(drv_put_value(f, 4, odd, KV_ANALOG, &v, false, false));
  EXPECT_EQ(Bytes(f, f + 4), Bytes(4, 0));
  // Message text: 2 bytes for words, 4 for double words; COM 9 and 10 as many as the type.
  char text[] = "WXYZ";
  KV_VALUE m;
  std::memset(&m, 0, sizeof m);
  m.msg.text = text;
  m.msg.len = 4;
  uint8_t g[8] = {};
  uint8_t w[3] = {0, 16, 0}, dw[3] = {2, 32, 0}, b8[3] = {6, 8, 0};
  EXPECT_TRUE(drv_put_value(g, 8, w, KV_MESSAGE, &m, false, false));
  EXPECT_TRUE(drv_put_value(g, 8, dw, KV_MESSAGE, &m, false, false));
  EXPECT_TRUE(drv_put_value(g, 8, b8, KV_MESSAGE, &m, false, false));
  EXPECT_EQ(Bytes(g, g + 8), (Bytes{'W', 'X', 'W', 'X', 'Y', 'Z', 0, 0}));
}

TEST(DravikValues, ErrorOfAReplyRecord) {
  struct Case {
    uint8_t cls;
    Bytes frame;
    const char* key;
    int status;
    bool to_tags;
  } cases[] = {
      {0, {}, "ERRDTGR", 9, false},          {0, {0x01}, "ERRDTGR", 9, false},
      {0, {0x03}, "BADUNSOL", 9, false},     {0, {0xFD, 3}, "NAKRECD", 6, false},
      {0, {0xFF, 7}, "NAKRECD", 6, false},   {0, {0xFE}, nullptr, 0, false},
      {0, {0xB3, 1}, nullptr, 0, false},     {0, {0xB3, 0}, nullptr, 0, true},
      {0, {0xB6, 0}, nullptr, 0, true},      {0x80, {2}, "SEND_ERROR", 9, false},
      {0x80, {4}, "SEND_ERROR", 9, false},   {0x80, {0x10}, "SEND_DEAD", 1, false},
      {0x80, {0x80}, "SEND_TIMEOUT", 3, false}, {0x80, {0x81}, "SEND_REMACK", 1, false},
      {0x80, {0x82}, nullptr, 0, false},     {0x81, {0xFF, 7}, "SEND_DEAD", 1, false},
      {0x82, {0xFD, 2}, "SEND_RSRC", 1, false}, {0x83, {0xFD, 3}, "SEND_NODST", 1, false},
      {0x84, {0xFD, 4}, "SEND_ERRLIG", 1, false}, {0x85, {0xFD, 1}, "SEND_RSBS", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cls) + " " + hex(c.frame));
    DRV_REPLYERR e = drv_reply_error(c.cls, c.frame.data(), int(c.frame.size()));
    EXPECT_STREQ(e.key, c.key);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.to_tags, c.to_tags);
  }
}

class DravikReq : public Road {};

// One row per object: the row's kind, its tag, the object and the template's options.
struct OneRow {
  uint16_t kind;
  uint32_t tag;
  pelkb::Object obj;
  uint16_t mem;
  uint16_t options = 0;
};

pelkb::Dct rows_table(const std::vector<OneRow>& rows, bool write) {
  pelkb::Dct d;
  for (const OneRow& r : rows) {
    pelkb::Template t = write ? pelkb::write_template(kA, 1, r.mem, r.obj, 300)
                              : pelkb::read_template(kA, 1, r.mem, {r.obj}, 300);
    t.options = r.options;
    d.rows.push_back({1, r.kind, {r.tag}, t.bytes()});
  }
  return d;
}

TEST_F(DravikReq, ReadsOfEveryKindByObjectType) {
  pelkb::Dct d = rows_table({{KV_DIGITAL, tag(T_DG, 3), {OBJ_BIT, 0x04}, 400},
                             {KV_ANALOG, tag(T_AN, 0), {OBJ_BIT, 0x04}, 400},
                             {KV_ANALOG, tag(T_AN, 9), {OBJ_WORD}, 402},
                             {KV_ANALOG, tag(T_AN, 10), {OBJ_BYTE}, 404},
                             {KV_LONG, tag(T_LG, 1), {OBJ_DWORD}, 408},
                             {KV_FLOAT, tag(T_FL, 1), {OBJ_DWORD}, 412, 0x0100},
                             {KV_FLOAT, tag(T_FL, 2), {OBJ_DWORD}, 416},
                             {KV_MESSAGE, tag(T_TEXT, 5), {OBJ_DWORD}, 420},
                             {KV_MESSAGE, tag(T_TEXT, 6), {OBJ_WORD}, 424}},
                            false);
  // Three words of one request into three tags.
  d.rows.push_back({1, KV_ANALOG, {tag(T_AN, 11), tag(T_AN, 12), tag(T_AN, 13)},
                    pelkb::read_template(kA, 1, 430, {{OBJ_WORD}, {OBJ_WORD}, {OBJ_WORD}}, 300).bytes()});
  d.read_trigger = tag(T_DG, 0);
  d.read_done = tag(T_DG, 1);
  table('R', "all", d);
  ASSERT_NO_FATAL_FAILURE(start());
  set(kA, 400, "u8", "0x05");
  set(kA, 402, "i16", "-1234");
  set(kA, 404, "u8", "200");
  set(kA, 408, "i32", "-100000");
  set(kA, 412, "f32", "2.5");
  set(kA, 416, "i32", "7");
  set(kA, 420, "hex", "41424344");
  set(kA, 424, "hex", "4546");
  set(kA, 430, "hex", "0100020003FF");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 1), 0), 0);
  fire(tag(T_DG, 0));
  ASSERT_TRUE(until([&] { return num(tag(T_DG, 1)) == 1; }));
  // The masked byte, not 1: 4 in an analog tag; the kernel keeps digital tags at 0 or 1.
  EXPECT_EQ(num(tag(T_AN, 0)), 4);
  EXPECT_EQ(num(tag(T_DG, 3)), 1);
  EXPECT_EQ(num(tag(T_AN, 9)), -1234);
  EXPECT_EQ(num(tag(T_AN, 10)), 200);
  EXPECT_EQ(num(tag(T_LG, 1)), -100000);
  KV_VALUE v[2];
  uint32_t fl[2] = {tag(T_FL, 1), tag(T_FL, 2)};
  ASSERT_EQ(kv_read(k.me, &fl[0], 1, &v[0]), 0);
  ASSERT_EQ(kv_read(k.me, &fl[1], 1, &v[1]), 0);
  EXPECT_DOUBLE_EQ(v[0].f, 2.5);
  EXPECT_DOUBLE_EQ(v[1].f, 7.0);
  EXPECT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 5)), "ABCD");
  EXPECT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 6)), "EF");
  EXPECT_EQ(num(tag(T_AN, 11)), 1);
  EXPECT_EQ(num(tag(T_AN, 12)), 2);
  EXPECT_EQ(num(tag(T_AN, 13)), -253);
  EXPECT_EQ(num(tag(T_STAT, 2)), 0);
}

TEST_F(DravikReq, WritesOfEveryKindIntoTheFrame) {
  table('E', "exc",
        rows_table({{KV_DIGITAL, tag(T_DG, 4), {OBJ_BIT, 0x10}, 500},
                    {KV_ANALOG, tag(T_AN, 14), {OBJ_WORD}, 502},
                    {KV_LONG, tag(T_LG, 2), {OBJ_DWORD}, 504},
                    {KV_FLOAT, tag(T_FL, 3), {OBJ_DWORD}, 508, 0x0100},
                    {KV_FLOAT, tag(T_FL, 0), {OBJ_WORD}, 512},
                    {KV_FLOAT, tag(T_FL, 2), {OBJ_DWORD}, 516},
                    {KV_MESSAGE, tag(T_TEXT, 7), {OBJ_DWORD}, 520}},
                   true));
  // A block write of three objects in one request, each from its own tag.
  pelkb::Dct w;
  w.write_trigger = tag(T_DG, 5);
  w.write_done = tag(T_DG, 6);
  w.write_status = tag(T_AN, 3);
  w.rows.push_back({1, KV_ANALOG, {tag(T_AN, 12), tag(T_AN, 13), tag(T_AN, 15)},
                    pelkb::multiwrite_template(kA, 1, 540, {{OBJ_WORD}, {OBJ_WORD}, {OBJ_WORD}}, 300).bytes()});
  table('W', "mul", w);
  ASSERT_NO_FATAL_FAILURE(start());
  set(kA, 500, "u8", "0x01");
  set(kA, 516, "u32", "77");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 4), 1), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 14), -5), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_LG, 2), 123456), 0);
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  uint32_t t = tag(T_FL, 3);
  v.f = 1.5;
  ASSERT_EQ(kv_write(k.me, &t, 1, &v), 0);
  t = tag(T_FL, 0);
  v.f = 1e9;
  ASSERT_EQ(kv_write(k.me, &t, 1, &v), 0);
  t = tag(T_FL, 2);
  v.f = NAN;
  ASSERT_EQ(kv_write(k.me, &t, 1, &v), 0);
  ASSERT_EQ(kvkit::write_text(k.me, tag(T_TEXT, 7), "WXYZ"), 0);
  EXPECT_TRUE(until([&] { return get(kA, 500, "u8") == 0x11; }));
  EXPECT_TRUE(until([&] { return get(kA, 502, "i16") == -5; }));
  EXPECT_TRUE(until([&] { return get(kA, 504, "i32") == 123456; }));
  EXPECT_TRUE(until([&] { return cmd("get " + kA.text() + " 508 f32") == "OK 1.5"; }));
  EXPECT_TRUE(until([&] { return get(kA, 512, "u16") == 65535; }));
  EXPECT_TRUE(until([&] { return get(kA, 516, "u32") == 0; }));
  EXPECT_TRUE(until([&] { return cmd("get " + kA.text() + " 520 hex 4") == "OK 5758595A"; }));
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 12), 11), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 13), 22), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 15), 33), 0);
  fire(tag(T_DG, 5));
  EXPECT_TRUE(until([&] { return get(kA, 544, "u16") == 33; }));
  EXPECT_EQ(get(kA, 540, "u16"), 11);
  EXPECT_EQ(get(kA, 542, "u16"), 22);
  EXPECT_TRUE(until([&] { return num(tag(T_DG, 6)) == 1 && num(tag(T_AN, 3)) == 1; }));
}

TEST_F(DravikReq, ResponseCodesAndNetworkErrors) {
  pelkb::Dct r;
  r.read_trigger = tag(T_DG, 0);
  r.read_done = tag(T_DG, 1);
  r.rows.push_back({1, KV_ANALOG, {tag(T_AN, 4)}, pelkb::read_template(kA, 1, 200, {{OBJ_WORD}}, 20).bytes()});
  table('R', "one", r);
  // A row to an address the network does not know; LSTA 2 is station B's status tag.
  pelkb::Dct far;
  far.read_trigger = tag(T_DG, 2);
  far.rows.push_back({2, KV_ANALOG, {tag(T_AN, 5)},
                      pelkb::read_template({1, 7, 0, 0, 0, 0}, 2, 10, {{OBJ_WORD}}, 20).bytes()});
  table('R', "far", far);
  table('E', "exc", rows_table({{KV_ANALOG, tag(T_AN, 8), {OBJ_WORD}, 300}}, true));
  ASSERT_NO_FATAL_FAILURE(start());
  auto read_once = [&] {
    kvkit::write_int(k.me, tag(T_DG, 1), 0);
    fire(tag(T_DG, 0));
    return until([&] { return num(tag(T_DG, 1)) == 1; });
  };
  struct Case {
    std::string fault;  // a pelkstn command for the next request
    const char* key;
    int status;
  } cases[] = {
      {"refuse A 1 0xFD 3", "SEND_NODST", 1}, {"refuse A 1 0xFF 7", "SEND_DEAD", 1},
      {"refuse A 1 0xFD 2", "SEND_RSRC", 1},  {"refuse A 1 0xFF 4", "SEND_ERRLIG", 1},
      {"refuse A 1 0xFD 1", "SEND_RSBS", 1},  {"drop A 1", "SEND_TIMEOUT", 3},
      {"down A", "SEND_DEAD", 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.fault);
    std::string f = cs.fault;
    f.replace(f.find(" A"), 2, " " + kA.text());
    ASSERT_EQ(cmd(f), "OK");
    ASSERT_TRUE(read_once());
    EXPECT_TRUE(until([&] { return k.errtext() == lsta(cs.key, 1); })) << k.errtext();
    EXPECT_EQ(num(tag(T_STAT, 2)), cs.status);
    ASSERT_EQ(cmd("up " + kA.text()), "OK");
    // A good reply clears the station's status again.
    set(kA, 200, "u16", "9");
    ASSERT_TRUE(read_once());
    EXPECT_TRUE(until([&] { return num(tag(T_STAT, 2)) == 0 && num(tag(T_AN, 4)) == 9; }));
    set(kA, 200, "u16", "0");
  }
  // 0xFE, the answer to a write: nothing posted, the status stays 0.
  kvkit::write_text(k.me, tag(T_TEXT, 1), "");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 8), 5), 0);
  ASSERT_TRUE(until([&] { return get(kA, 300, "u16") == 5; }));
  EXPECT_FALSE(until([&] { return k.errtext() != ""; }, 300)) << k.errtext();
  EXPECT_EQ(num(tag(T_STAT, 2)), 0);
  // An address the network does not know: refused at the send, the row finished at once.
  fire(tag(T_DG, 2));
  EXPECT_TRUE(until([&] { return k.errtext() == lsta("SEND_BADPARA", 2); })) << k.errtext();
  EXPECT_TRUE(until([&] { return num(tag(T_STAT, 3)) == 1; }));
}

TEST_F(DravikReq, ObjectBeyondTheReplyGetsNoValue) {
  pelkb::Dct d;
  d.read_trigger = tag(T_DG, 0);
  d.read_done = tag(T_DG, 1);
  pelkb::Template t = pelkb::read_template(kA, 1, 430, {{OBJ_WORD}, {OBJ_WORD}}, 300);
  d.rows.push_back({1, KV_ANALOG, {tag(T_AN, 11), tag(T_AN, 12)}, t.bytes()});
  table('R', "cut", d);
  ASSERT_NO_FATAL_FAILURE(start());
  set(kA, 430, "hex", "05000600");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 12), -7), 0);
  // The reply ends after the first object.
  ASSERT_EQ(cmd("cut " + kA.text() + " " + std::to_string(t.offsets()[1])), "OK");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 1), 0), 0);
  fire(tag(T_DG, 0));
  ASSERT_TRUE(until([&] { return num(tag(T_DG, 1)) == 1; }));
  EXPECT_EQ(num(tag(T_AN, 11)), 5);
  EXPECT_EQ(num(tag(T_AN, 12)), -7);
  EXPECT_TRUE(until([&] { return k.errtext() == lsta("ERRDTGR", 1); })) << k.errtext();
  EXPECT_EQ(num(tag(T_STAT, 2)), 9);
  // Whole again: both values, the station's status 0.
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 1), 0), 0);
  fire(tag(T_DG, 0));
  EXPECT_TRUE(until([&] { return num(tag(T_AN, 12)) == 6 && num(tag(T_STAT, 2)) == 0; }));
}

TEST_F(DravikReq, UnsolicitedRowsAndSpuriousFrames) {
  unsol = true;
  c.tables[0].stations[0].status_tag = tag(T_STAT, 2);
  pelkb::Dct forced, plain;
  forced.write_mode = 2;
  forced.rows.push_back({1, KV_MESSAGE, {tag(T_TEXT, 5)}, pelkb::unsol_template(kA, 28).bytes()});
  plain.rows.push_back({2, KV_MESSAGE, {tag(T_TEXT, 6)}, pelkb::unsol_template(kB, 0).bytes()});
  table('U', "frc", forced);
  table('U', "pln", plain);
  ASSERT_NO_FATAL_FAILURE(start());
  auto changed = [&](uint32_t t) {
    int pos = 0;
    return kv_change_read(k.me, &t, 1, &pos, nullptr) == 0;
  };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(cmd("unsol " + kA.text() + " FC00414243"), "OK");
    ASSERT_EQ(cmd("unsol " + kB.text() + " FC00585958"), "OK");
    ASSERT_TRUE(until([&] { return kvkit::read_text(k.me, tag(T_TEXT, 5)) == "ABC"; }));
    ASSERT_TRUE(until([&] { return kvkit::read_text(k.me, tag(T_TEXT, 6)) == "XYX"; }));
    // The forced row flags each frame, the plain one only a new value.
    EXPECT_TRUE(until([&] { return changed(tag(T_TEXT, 5)); }, 2000));
    EXPECT_EQ(changed(tag(T_TEXT, 6)), round == 0);
  }
  // A frame of one byte carries no payload: nothing written, ERRDTGR.
  ASSERT_EQ(cmd("unsol " + kA.text() + " FC"), "OK");
  EXPECT_TRUE(until([&] { return k.errtext() == lsta("ERRDTGR", 1); })) << k.errtext();
  EXPECT_EQ(num(tag(T_STAT, 2)), 9);
  EXPECT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 5)), "ABC");
  // A long frame: 127 bytes of it from byte 2 on reach the tag.
  std::string big = "FC00";
  for (int i = 0; i < 150; i++) big += i < 126 ? "61" : "62";
  ASSERT_EQ(cmd("unsol " + kA.text() + " " + big), "OK");
  EXPECT_TRUE(until([&] { return kvkit::read_text(k.me, tag(T_TEXT, 5)).size() > 3; }));
  EXPECT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 5)), std::string(126, 'a') + "b");
  // A frame that does not begin 0xFC matches no row.
  ASSERT_EQ(cmd("unsol " + kB.text() + " B00102"), "OK");
  EXPECT_TRUE(until([&] { return k.errtext().rfind(key_text("SPURIOUS"), 0) == 0; })) << k.errtext();
  EXPECT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 6)), "XYX");
}

}  // namespace

}  // namespace req_test
