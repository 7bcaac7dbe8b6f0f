// The builders of the driver's files, read back at the offsets the driver and the diagnostic
// interface read them at (the CT files through the base library's reader).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvcm.h"
#include "kvtestkit.h"
#include "pelkbuild.h"

namespace pelkbuild_test {

namespace {

using Bytes = std::vector<uint8_t>;
// Reads a little-endian number byte by byte, so it works at odd offsets too, such as 71 in the
// parameter records: bytes 0x34, 0x12 give 0x1234.
uint16_t u16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t u32(const uint8_t* b) { return uint32_t(u16(b)) | uint32_t(u16(b + 2)) << 16; }

// A file that cannot be opened gives an empty vector, so a missing file shows up as a failed
// comparison in the caller.
Bytes slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PelkBuild, TemplatesAtTheirOffsets) {
  pelkb::Addr a{1, 2, 3, 4, 5, 6};
  pelkb::Template t = pelkb::read_template(a, 7, 0x1234, {{pelkb::OBJ_WORD}, {pelkb::OBJ_BIT, 0x04}, {pelkb::OBJ_DWORD}}, 3);
  t.options = 0x0100;
  Bytes b = t.bytes();
  // The frame is 16 bytes of header, 3 bytes of descriptor for each of the three objects, then
  // their data: 2 for the word, 1 for the bit, 4 for the double word. That makes 32; with the 16
  // bytes ahead of the frame the template has 48, and T_LEN holds 32 + 6 = 38.
  EXPECT_EQ(t.length(), 16 + 9 + 2 + 1 + 4);
  ASSERT_EQ(b.size(), size_t(16 + t.length()));
  EXPECT_EQ(b[pelkb::T_DROP], 7);
  EXPECT_EQ(b[pelkb::T_LEN], t.length() + 6);
  EXPECT_EQ(u16(&b[pelkb::T_OPT]), 0x0100);
  EXPECT_EQ(u16(&b[pelkb::T_TIMEOUT]), 3);
  // The fourth and fifth address fields share one byte, the fourth in the high half: 4 and 5
  // become 0x45.
  EXPECT_EQ(Bytes(b.begin() + pelkb::T_ADR, b.begin() + pelkb::T_ADR + 6), (Bytes{0, 1, 2, 3, 0x45, 6}));
  EXPECT_EQ(b[pelkb::T_FRAME], pelkb::REQ_READ);
  EXPECT_EQ(u16(&b[pelkb::T_FRAME + pelkb::F_MEMADR]), 0x1234);
  // One triple per object, in the order given; the third byte carries the mask, 4 for the bit and
  // 0 for the other two.
  EXPECT_EQ(Bytes(b.begin() + pelkb::T_DESC, b.begin() + pelkb::T_DESC + 9), (Bytes{25, 16, 0, 27, 1, 4, 28, 32, 0}));
  EXPECT_EQ(pelkb::Addr::from_template(&b[pelkb::T_ADR]), a);
  // 0xFE does not fit in half a byte. It takes the shared byte whole, and reading back must return
  // it as the fifth field instead of splitting it into 15 and 14.
  pelkb::Addr fe{1, 2, 0, 0, 0xFE, 0};
  uint8_t x[6];
  fe.to_template(x);
  EXPECT_EQ(x[4], 0xFE);
  EXPECT_EQ(pelkb::Addr::from_template(x), fe);

  Bytes s = pelkb::session_template(a, 1).bytes();
  EXPECT_EQ(s[pelkb::T_LEN], 18);
  EXPECT_EQ(s[pelkb::T_FRAME], pelkb::REQ_SESSION);
  EXPECT_EQ(s[pelkb::T_DIAG], pelkb::DIAG_MARK);
  EXPECT_EQ(s[pelkb::T_SESSION1], 0);
  // The third argument selects the acknowledge form, which differs from the logon above in the
  // first session byte: 1 instead of 0.
  Bytes k = pelkb::session_template(a, 1, true).bytes();
  EXPECT_EQ(k[pelkb::T_SESSION1], 1);
  EXPECT_EQ(k[pelkb::T_SESSION2], 0);
  EXPECT_EQ(Bytes(k.begin() + pelkb::T_DESC, k.begin() + pelkb::T_DESC + 3), (Bytes{6, 16, 0}));
  Bytes m = pelkb::multiwrite_template(a, 1, 0, {{pelkb::OBJ_BYTE}, {pelkb::OBJ_BYTE}}).bytes();
  EXPECT_EQ(u16(&m[pelkb::T_NOBJ]), 2);
  EXPECT_EQ(m[pelkb::T_FRAME], pelkb::REQ_WRITE_N);
}

TEST(PelkBuild, DctFileLayoutAndReadBack) {
  pelkb::Dct d;
  d.write_mode = 2;
  d.read_trigger = ctgen::tagref(3, 1);
  d.read_done = ctgen::tagref(3, 2);
  d.write_status = ctgen::tagref(3, 9);
  pelkb::Template t = pelkb::read_template({}, 1, 0, {{pelkb::OBJ_WORD}});
  d.rows.push_back({4, 1, {ctgen::tagref(5, 0)}, t.bytes()});
  d.rows.push_back({5, 2, {ctgen::tagref(6, 0), ctgen::tagref(6, 1)}, t.bytes()});
  Bytes b = d.bytes();
  // The areas after the 66-byte header: three tag references of 4 bytes (one from the first row,
  // two from the second), then both templates, then two row records of 24 bytes.
  size_t l1 = 12, l2 = 2 * t.bytes().size();
  ASSERT_EQ(b.size(), 66 + l1 + l2 + 48);
  EXPECT_EQ(u16(&b[6]), 2);
  EXPECT_EQ(u32(&b[14]), ctgen::tagref(3, 1));
  // This tag was left unset above, so it must read as kNoTag.
  EXPECT_EQ(u32(&b[20]), pelkb::kNoTag);
  EXPECT_EQ(u32(&b[26]), ctgen::tagref(3, 2));
  EXPECT_EQ(u32(&b[58]), ctgen::tagref(3, 9));
  EXPECT_EQ(u16(&b[62]), l1);
  EXPECT_EQ(u16(&b[64]), l2);
  const uint8_t* row2 = &b[66 + l1 + l2 + 24];
  EXPECT_EQ(u16(row2 + 8), 5);
  EXPECT_EQ(u16(row2 + 10), 2);
  EXPECT_EQ(u16(row2 + 12), 2);
  EXPECT_EQ(u32(row2 + 16), t.bytes().size());
  // The row's tags are found by byte offset in the tag area: the first row's single reference
  // takes 4 bytes, so the second row starts at 4 and its second tag lies at 8.
  EXPECT_EQ(u32(row2 + 20), 4u);
  EXPECT_EQ(u32(&b[66 + 8]), ctgen::tagref(6, 1));
  pelkb::DctRead r;
  std::string why;
  ASSERT_TRUE(pelkb::dct_parse(b, &r, &why)) << why;
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.write_mode, 2);
  // Damage: a remainder after the rows, no rows, a row beyond its areas.
  Bytes c = b;
  // One extra byte is enough: the file must end exactly with its last row.
  c.push_back(0);
  EXPECT_FALSE(pelkb::dct_parse(c, &r, &why));
  c.assign(b.begin(), b.begin() + long(66 + l1 + l2));
  EXPECT_FALSE(pelkb::dct_parse(c, &r, &why));
  c = b;
  // Raises the second row's tag count from 2 to 9. From offset 4 that would reach 4 + 9 * 4 = 40,
  // past the 12-byte tag area. The message counts rows from 1.
  c[66 + l1 + l2 + 24 + 12] = 9;
  EXPECT_FALSE(pelkb::dct_parse(c, &r, &why));
  EXPECT_NE(why.find("row 2"), std::string::npos);
  EXPECT_EQ(pelkb::dct_name('R', 7, "ABC"), "r007_abc.dct");
}

TEST(PelkBuild, ParameterRecords) {
  Bytes b = pelkb::prm_bytes({{5, "DRAVIK5", "QNET5"}, {9, "DRAVIK9", "ETH9"}});
  ASSERT_EQ(b.size(), 142u);
  EXPECT_EQ(u16(&b[71]), 9);
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[71 + 2]), "DRAVIK9");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[71 + 62]), "ETH9");
  // The last field runs from 62 to the record's end at 71, room for eight characters and the
  // terminating zero. A ninth makes the builder throw instead of cutting the name.
  EXPECT_THROW(pelkb::prm_bytes({{1, "T", "NINECHARS"}}), std::runtime_error);
  kvkit::TempDir dir("pelkbuild");
  // The test does not create the ctgen directory itself; prm_write has to.
  pelkb::prm_write(dir.path + "/ctgen/dravik.prm", {{5, "DRAVIK5", "QNET5"}, {9, "DRAVIK9", "ETH9"}});
  EXPECT_EQ(slurp(dir.path + "/ctgen/dravik.prm"), b);
}

TEST(PelkBuild, PortsAndStationTablesThroughTheReader) {
  kvkit::TempDir dir("pelkbuild");
  pelkb::edi_dev({{3, 17, "QN_3", 0x20}, {4, 0, "eths_4", 0x21}}).write(dir.path + "/ct/edi_dev.ct");
  pelkb::StationTable st;
  st.lport = 3;
  st.com = 5;
  st.first = 20;
  st.last = 24;
  st.errmsg_tag = ctgen::tagref(8, 1);
  pelkb::Station s1;
  s1.lsta = 11;
  s1.status_tag = ctgen::tagref(9, 2);
  s1.adr = {1, 2, 0, 1, 0, 0};
  s1.type = 21;
  s1.flag = 1;
  s1.drop = 42;
  st.stations = {s1, pelkb::Station{}};
  // One station table and one trigger give two tables in the file, the station table first.
  pelkb::qn_ct({st}, {{ctgen::tagref(12, 7), 3}}).write(dir.path + "/ct/qn__.ct");

  KVCM_FILE f{};
  ASSERT_EQ(kvcm_open(&f, dir.path.c_str(), "ct/edi_dev.ct"), KVCM_OK);
  ASSERT_EQ(kvcm_get_hdr(&f, 0), KVCM_OK);
  EXPECT_EQ(f.tbl.rec_size, pelkb::kPortRecordSize);
  EXPECT_EQ(f.tbl.rec_count, 2u);
  uint8_t p[42];
  ASSERT_EQ(kvcm_read_rec(&f, p, 0), KVCM_OK);
  EXPECT_EQ(u16(p), 3);
  EXPECT_EQ(u16(p + 4), 17);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 6), 4), "QN_3");
  EXPECT_EQ(u16(p + 16), 0x20);
  kvcm_close(&f);

  ASSERT_EQ(kvcm_open(&f, dir.path.c_str(), "ct/qn__.ct"), KVCM_OK);
  ASSERT_EQ(f.count, 2u);
  ASSERT_EQ(kvcm_get_hdr(&f, 0), KVCM_OK);
  EXPECT_EQ(f.tbl.id, 'S');
  EXPECT_EQ(std::string(f.tbl.name), "3");
  EXPECT_EQ(f.tbl.hdr_size, pelkb::kStationHeaderSize);
  EXPECT_EQ(f.tbl.rec_size, pelkb::kStationRecordSize);
  // The read calls are given no buffer size, so these must hold the largest header and record read
  // below. Both buffers are used again for the control table.
  uint8_t h[20], r[31];
  ASSERT_EQ(kvcm_read_hdr(&f, h), KVCM_OK);
  EXPECT_EQ(u16(h + 8), 5);
  EXPECT_EQ(u16(h + 10), 20);
  EXPECT_EQ(u16(h + 12), 24);
  EXPECT_EQ(u32(h + 16), ctgen::tagref(8, 1));
  ASSERT_EQ(kvcm_read_rec(&f, r, 0), KVCM_OK);
  EXPECT_EQ(u16(r), 1);
  EXPECT_EQ(u32(r + 2), ctgen::tagref(9, 2));
  EXPECT_EQ(u16(r + 6), 11);
  EXPECT_EQ(u16(r + 16), 21);
  // The same packing as in the templates: 1 in the fourth field and 0 in the fifth give 0x10.
  EXPECT_EQ(Bytes(r + 18, r + 24), (Bytes{0, 1, 2, 0, 0x10, 0}));
  EXPECT_EQ(r[26], 1);
  EXPECT_EQ(r[27], 42);
  EXPECT_EQ(r[28], 0);
  EXPECT_EQ(u16(r + 29), 0);
  // The control table after the station tables: the read trigger and the port.
  ASSERT_EQ(kvcm_get_hdr(&f, 1), KVCM_OK);
  EXPECT_EQ(f.tbl.id, '_');
  EXPECT_EQ(f.tbl.name[0], '_');
  ASSERT_EQ(kvcm_read_hdr(&f, h), KVCM_OK);
  // Here the trigger's two parts are separate 16-bit numbers, unlike the error tag in the station
  // header, which is one 32-bit reference.
  EXPECT_EQ(u16(h + 14), 12);
  EXPECT_EQ(u16(h + 16), 7);
  ASSERT_EQ(kvcm_read_rec(&f, r, 0), KVCM_OK);
  EXPECT_EQ(int16_t(u16(r + 6)), 3);
  kvcm_close(&f);
}

TEST(PelkBuild, MapText) {
  pelkb::MapDriver d;
  // Only the listening port and the link are set, so the expected text also pins the defaults:
  // name, base, count and local address.
  d.listen = {{16, 4000}};
  d.link = "1.9.0.0.0.0";
  EXPECT_EQ(pelkb::map_text({d}, {{"1.2.0.0.0.0", 4001}}),
            "driver QNET base 16 count 16 listen 16:4000 local 1.1.0.0.0.0 link 1.9.0.0.0.0\n"
            "station 1.2.0.0.0.0 127.0.0.1:4001\n");
  // The port is free only at the moment of the call; nothing reserves it until somebody binds it.
  int p = pelkb::free_udp_port();
  EXPECT_GT(p, 0);
}

}  // namespace

}  // namespace pelkbuild_test
