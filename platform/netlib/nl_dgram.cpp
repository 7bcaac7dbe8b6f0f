// nl_dgram.cpp: the adapter calls (status, reset) and global data: UDP datagrams of a small
// header of ours and up to 32 words, sent to the adapter's peers in the map and taken only from
// them; the latest data of every node are kept with the time they came.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "nl_internal.h"

namespace nl {

namespace {

constexpr int kMaxAdapters = 8;
constexpr size_t kHeader = 12;
constexpr uint8_t kMagic[4] = {'K', 'V', 'G', 'D'};
constexpr uint8_t kVersion = 1;

struct NodeData {
  bool valid = false;
  uint16_t words = 0;
  uint8_t data[2 * NCB_MAX_GLOBAL_WORDS] = {};
  uint32_t at = 0;
};

struct Global {
  int fd = -1;
  sockaddr_in bound{};
  std::vector<sockaddr_in> peers;
  NodeData nodes[256];
  uint32_t dropped = 0;
};

Global g_glob[kMaxAdapters];

void close_global(Global& g) {
  sock_close(&g.fd);
  for (NodeData& n : g.nodes) n = NodeData{};
}

// The adapter's socket, bound where the map says; NCB_RC_* on failure.
int open_global(int adapter, Global** out) {
  const Map& m = cached_map();
  if (!map_adapter(m, adapter) || adapter < 0 || adapter >= kMaxAdapters) return NCB_RC_NO_ADAPTER;
  const MapGlobal* mg = nullptr;
  for (const MapGlobal& x : m.globals)
    if (x.adapter == adapter) mg = &x;
  if (!mg || !mg->has_bind) return NCB_RC_NO_ROUTE;
  Global& g = g_glob[adapter];
  if (g.fd >= 0 && !same_addr(g.bound, mg->bind)) close_global(g);  // the map moved it
  g.peers = mg->peers;
  if (g.fd < 0) {
    g.fd = sock_udp(&mg->bind);
    if (g.fd < 0) return errno == EADDRINUSE ? NCB_RC_ADDR_IN_USE : NCB_RC_NO_RESOURCES;
    g.bound = mg->bind;
  }
  *out = &g;
  return 0;
}

bool from_peer(const Global& g, const sockaddr_in& a) {
  for (const sockaddr_in& p : g.peers)
    if (same_addr(p, a)) return true;
  return false;
}

// Takes every datagram waiting; keeps those of our peers that follow the rules.
void drain(Global& g) {
  uint8_t b[kHeader + 2 * NCB_MAX_GLOBAL_WORDS + 1];
  for (int i = 0; i < 256; i++) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(g.fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    if (fl != sizeof from || !from_peer(g, from) || size_t(n) < kHeader || std::memcmp(b, kMagic, 4) != 0 ||
        b[4] != kVersion) {
      g.dropped++;
      continue;
    }
    uint16_t node = uint16_t(b[6] | b[7] << 8), words = uint16_t(b[8] | b[9] << 8);
    if (node > 255 || words < 1 || words > NCB_MAX_GLOBAL_WORDS || size_t(n) != kHeader + 2u * words) {
      g.dropped++;
      continue;
    }
    NodeData& d = g.nodes[node];
    d.valid = true;
    d.words = words;
    std::memcpy(d.data, b + kHeader, 2u * words);
    d.at = kvclock_ms();
  }
}

int block_rc(NCB_DGRAM_BLOCK* b, int rc) {
  if (b) b->db_retcode = uint8_t(rc);
  return rc;
}

}  // namespace

void dgram_reset(int adapter) {
  if (adapter >= 0 && adapter < kMaxAdapters) close_global(g_glob[adapter]);
}

void dgram_shutdown() {
  for (Global& g : g_glob) close_global(g);
}

}  // namespace nl

using namespace nl;

int ncb_status(NCB_STATUS_BLOCK* block, int adapter) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!block || !block->sb_area) return NCB_RC_BAD_ARG;
  int rc = reload_map();
  if (rc) return block->sb_retcode = uint8_t(rc), rc;
  const MapAdapter* a = map_adapter(cached_map(), adapter);
  if (!a) return block->sb_retcode = NCB_RC_NO_ADAPTER, NCB_RC_NO_ADAPTER;
  NCB_STATUS_AREA area{};
  area.sa_signature = uint16_t(a->signature);
  area.sa_version = 1;
  area.sa_node = uint16_t(a->node & 0xFFF);
  area.sa_present = 1;
  area.sa_paths = uint16_t(paths_of(adapter).size());
  std::memcpy(block->sb_area, &area, sizeof area);
  block->sb_lana = uint8_t(adapter);
  block->sb_retcode = 0;
  // The adapter takes global data from now on, not only from its first datagram call.
  Global* glob = nullptr;
  open_global(adapter, &glob);
  return 0;
}

int ncb_reset(int adapter) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!map_adapter(cached_map(), adapter)) return NCB_RC_NO_ADAPTER;
  for (Path* p : paths_of(adapter)) {
    if (p->kind == 'M') master_drop(p);
    else slave_drop(p);
  }
  dgram_reset(adapter);
  return 0;
}

int ncb_send_datagram(NCB_DGRAM_BLOCK* block, int length, const void* data, int timeout, int adapter) {
  std::lock_guard<std::recursive_mutex> lk(lock());
  (void)timeout;  // a datagram is handed to the socket at once or not at all
  if (!data || length < 1 || timeout < 0) return block_rc(block, NCB_RC_BAD_ARG);
  if (length > 2 * NCB_MAX_GLOBAL_WORDS) return block_rc(block, NCB_RC_TOO_LONG);
  Global* g = nullptr;
  int rc = open_global(adapter, &g);
  if (rc) return block_rc(block, rc);
  uint16_t words = uint16_t((length + 1) / 2);
  uint16_t node = uint16_t(map_adapter(cached_map(), adapter)->node);
  uint8_t b[kHeader + 2 * NCB_MAX_GLOBAL_WORDS] = {};
  std::memcpy(b, kMagic, 4);
  b[4] = kVersion;
  b[6] = uint8_t(node);
  b[7] = uint8_t(node >> 8);
  b[8] = uint8_t(words);
  b[9] = uint8_t(words >> 8);
  std::memcpy(b + kHeader, data, size_t(length));  // an odd last byte is padded with 0
  size_t n = kHeader + 2u * words;
  for (const sockaddr_in& p : g->peers) {
    if (sendto(g->fd, b, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&p), sizeof p) < 0 &&
        errno != EAGAIN && errno != ECONNREFUSED)
      return block_rc(block, NCB_RC_CONNECT_FAILED);
  }
  if (block) block->db_words = words;
  return block_rc(block, 0);
}

int ncb_receive_datagram(NCB_DGRAM_BLOCK* block, int node, void* buffer, int timeout, int adapter) {
  std::lock_guard<std::recursive_mutex> lk(lock());
  if (!block || !buffer || node < 0 || node > 255 || timeout < 0) return block_rc(block, NCB_RC_BAD_ARG);
  Global* g = nullptr;
  int rc = open_global(adapter, &g);
  if (rc) return block_rc(block, rc);
  drain(*g);
  const NodeData& d = g->nodes[node];
  if (!d.valid || kvclock_reached(d.at + uint32_t(timeout_ms(timeout)))) return block_rc(block, NCB_RC_TIMEOUT);
  std::memcpy(buffer, d.data, 2u * d.words);
  block->db_words = d.words;
  block->db_node = uint16_t(node);
  return block_rc(block, 0);
}
