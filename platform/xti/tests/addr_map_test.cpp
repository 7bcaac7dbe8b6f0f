// Address records and the XTI map: the records the driver builds, checked reading of damaged
// ones, the map's lines and its errors, and where the map is looked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "xti_map.h"
#include "xti_testkit.h"

namespace addr_map_test {

using xtk::Bytes;

namespace {

// The bytes are checked one by one before the record is parsed back, so a mistake shared by the
// builder and the parser still shows.
TEST(AddrRecord, LocalTsapOfEightCharacters) {
  xtk::Addr a(Bytes{}, "KVDRV001");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(a.b);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[4] | (p[5] << 8), 10);  // 8 + 0 + 2
  EXPECT_EQ(p[6], 0x13);
  EXPECT_EQ(p[8], 0);
  // With an empty network address the TSAP length follows directly; a longer address would push it
  // further back.
  EXPECT_EQ(p[9], 8);
  // Eight bytes come before the part that bytes 4 and 5 measure: 8 + 10 = 18.
  EXPECT_EQ(a.nb.len, 18u);
  XTI_ADDR back{};
  ASSERT_EQ(xti_addr_parse(a.nb, &back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.tsap), back.tsap_len), "KVDRV001");
}

TEST(AddrRecord, StationNsapFromMac) {
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  XTI_ADDR a{};
  xti_nsap_from_mac(mac, &a);
  EXPECT_EQ(Bytes(a.net, a.net + a.net_len), Bytes({0x49, 0x80, 0x00, 0x08, 0x00, 0x06, 0x01, 0x02, 0x03, 0xFE}));
  uint8_t back[6];
  ASSERT_EQ(xti_nsap_mac(a, back), 1);
  EXPECT_EQ(Bytes(back, back + 6), Bytes(mac, mac + 6));
  // The six MAC bytes are still in place here; a different last byte alone makes the NSAP one that
  // yields no MAC.
  a.net[9] = 0xFF;
  EXPECT_EQ(xti_nsap_mac(a, back), 0);
  // The largest record: a 10-byte NSAP and a 32-byte TSAP fill the 52 bytes exactly.
  xtk::Addr big(xtk::nsap(mac), std::string(32, 'T'));
  // 8 bytes of header, two length bytes, 10 and 32 give 52.
  EXPECT_EQ(big.nb.len, 52u);
}

TEST(AddrRecord, DamagedRecordsAreRefused) {
  struct Case {
    const char* what;
    Bytes rec;
    unsigned len;
  } cases[] = {
      {"shorter than its header", {1, 0, 0, 0, 2, 0, 0x13, 0, 0}, 9},
      {"length field beyond the buffer", {1, 0, 0, 0, 40, 0, 0x13, 0, 0, 0}, 10},
      {"network length beyond the part", {1, 0, 0, 0, 4, 0, 0x13, 0, 9, 1, 2, 3}, 12},
      {"TSAP length disagrees", {1, 0, 0, 0, 4, 0, 0x13, 0, 0, 5, 'a', 'b'}, 12},
      {"network address of 21 bytes", [] {
         // The lengths agree (1 + 21 + 1 = 23, and 8 + 23 = 31), so only the size of the network
         // address is left to refuse.
         Bytes b = {1, 0, 0, 0, 23, 0, 0x13, 0, 21};
         b.insert(b.end(), 21, 0);
         b.push_back(0);
         return b;
       }(), 31},
      {"TSAP of 33 bytes", [] {
         // Consistent as well: 1 + 1 + 33 = 35 and 8 + 35 = 43. The TSAP is one byte longer than
         // in the largest record above.
         Bytes b = {1, 0, 0, 0, 35, 0, 0x13, 0, 0, 33};
         b.insert(b.end(), 33, 'T');
         return b;
       }(), 43},
  };
  // Not a const reference, because netbuf.buf is a plain char* into the record.
  for (Case& c : cases) {
    netbuf nb{unsigned(c.rec.size()), c.len, reinterpret_cast<char*>(c.rec.data())};
    XTI_ADDR a{};
    EXPECT_EQ(xti_addr_parse(nb, &a), -1) << c.what;
  }
  netbuf none{0, 0, nullptr};
  XTI_ADDR a{};
  EXPECT_EQ(xti_addr_parse(none, &a), -1);
  // Writing into a buffer that is too small fails and leaves the length alone.
  char small[12];
  netbuf out{sizeof small, 0, small};
  // A TSAP of eight needs at least 18 bytes, as in the first test, and the buffer has 12.
  a.tsap_len = 8;
  EXPECT_EQ(xti_addr_put(out, a), -1);
  EXPECT_EQ(out.len, 0u);
}

TEST(XtiMap, LinesAndDefaults) {
  XTIMAP m;
  std::string err;
  ASSERT_EQ(xtimap_parse("", &m, &err), 0);
  EXPECT_EQ(m.listen_port, 102);
  EXPECT_EQ(m.listen_ip, 0u);
  EXPECT_EQ(m.connect_timeout_s, 5u);
  EXPECT_EQ(m.tsdu, -1);
  ASSERT_EQ(xtimap_parse("# plant line 3\n"
                         "plc 080006010203 127.0.0.5   # press\n"
                         "plc 08000601aBcD 127.0.0.6:10102\n"
                         "listen 127.0.0.1:2102\n"
                         "connect_timeout 2\n"
                         "tsdu 128\n",
                         &m, &err),
            0)
      << err;
  ASSERT_EQ(m.plcs.size(), 2u);
  // A plc line without a port gets 102, the same default as the listener.
  EXPECT_EQ(m.plcs[0].port, 102);
  // Addresses are held in network byte order, as inet_addr gives them, but ports are plain
  // numbers.
  EXPECT_EQ(m.plcs[0].ip, inet_addr("127.0.0.5"));
  EXPECT_EQ(m.plcs[1].port, 10102);
  // The map line spells these last bytes "aBcD", so hex digits must match in either case.
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0xAB, 0xCD};
  ASSERT_NE(xtimap_by_mac(m, mac), nullptr);
  // Compared by pointer: both lookups must find the same entry, not just equal ones.
  EXPECT_EQ(xtimap_by_ip(m, inet_addr("127.0.0.6")), xtimap_by_mac(m, mac));
  EXPECT_EQ(xtimap_by_ip(m, inet_addr("127.0.0.7")), nullptr);
  EXPECT_EQ(m.listen_port, 2102);
  EXPECT_EQ(m.connect_timeout_s, 2u);
  EXPECT_EQ(m.tsdu, 128);
}

TEST(XtiMap, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"plc 0800060102 127.0.0.1\n", "line 1: MAC"},
      {"\nplc 08000601020G 127.0.0.1\n", "line 2: MAC"},
      {"plc 080006010203 127.0.0.1\nplc 080006010203 127.0.0.2\n", "line 2: MAC given twice"},
      {"plc 080006010203 localhost\n", "line 1: not an IPv4"},
      {"plc 080006010203 127.0.0.1:0\n", "line 1: not an IPv4"},
      {"plc 080006010203 127.0.0.1:65536\n", "line 1: not an IPv4"},
      {"plc 080006010203\n", "line 1: plc takes"},
      {"listen 127.0.0.1:x\n", "line 1: listen"},
      {"connect_timeout 0\n", "line 1: connect_timeout"},
      {"connect_timeout 99999999999999\n", "line 1: connect_timeout"},
      {"tsdu -3\n", "line 1: tsdu"},
      {"route 1 2\n", "line 1: unknown keyword"},
      {"tsdu 1\n", nullptr},
  };
  for (const Case& c : cases) {
    XTIMAP m;
    std::string err;
    int rc = xtimap_parse(c.text, &m, &err);
    // A null err marks text that must parse; "tsdu 1" is the counterpart to the refused "tsdu -3".
    if (!c.err) {
      EXPECT_EQ(rc, 0) << c.text << err;
      continue;
    }
    EXPECT_EQ(rc, -1) << c.text;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.text << " -> " << err;
  }
  std::string longline(2000, 'x');
  XTIMAP m;
  std::string err;
  EXPECT_EQ(xtimap_parse(longline, &m, &err), -1);
}

TEST(XtiMap, FoundThroughKvxtimapOrTheKvapp) {
  kvkit::TempDir app("kvxtiapp");
  // Cleared first because KVXTIMAP wins over the Kvapp directory and may be set in the environment
  // of the test run.
  unsetenv("KVXTIMAP");
  setenv("KVAPP", app.path.c_str(), 1);
  EXPECT_EQ(xtimap_path(), app.path + "/xti.map");
  XTIMAP m;
  std::string err;
  // No file: the defaults.
  EXPECT_EQ(xtimap_load(&m, &err), 0);
  EXPECT_TRUE(m.plcs.empty());
  std::ofstream(app.path + "/xti.map") << "tsdu 256\n";
  ASSERT_EQ(xtimap_load(&m, &err), 0);
  EXPECT_EQ(m.tsdu, 256);
  std::ofstream(app.path + "/other.map") << "tsdu 64\nbogus\n";
  // The valid xti.map is still in place, so a failure now shows that KVXTIMAP was followed.
  setenv("KVXTIMAP", (app.path + "/other.map").c_str(), 1);
  EXPECT_EQ(xtimap_load(&m, &err), -1);
  EXPECT_NE(err.find("other.map: line 2"), std::string::npos) << err;
  // A broken map stops the start-up and every open with a reason.
  WTINFO info{};
  // WtStartup returns the XTI error number itself, not -1 as t_open does.
  EXPECT_EQ(WtStartup(1, &info), TSYSERR);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(std::string(kvxti_error_text()).find("line 2"), std::string::npos);
  EXPECT_EQ(t_open("IP4", O_RDWR, nullptr), -1);
  EXPECT_EQ(t_errno, TSYSERR);
  unsetenv("KVXTIMAP");
  unsetenv("KVAPP");
  // The same process starts cleanly once the variables are gone, so the earlier map failure must
  // not be remembered.
  ASSERT_EQ(WtStartup(1, &info), 0);
  EXPECT_EQ(info.max_teps, 1024);
  EXPECT_GT(std::strlen(info.description), 0u);
  EXPECT_EQ(WtStartup(0, &info), TNOTSUPPORT);
}

}  // namespace

}  // namespace addr_map_test
