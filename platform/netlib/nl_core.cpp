// nl_core.cpp: the handle table and the entry points that work on handles: open, close, cancel,
// send, receive; the cached map and the last-error record.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "nl_internal.h"

namespace nl {

namespace {

// Hands out path handles as pointers into a fixed table of blocks and passes each call on to the
// master or slave code by the path's kind. An entry point that works on a handle takes the lock,
// resolves the handle through path_of and, apart from ncb_stats, leaves its result in the block's
// return-code byte. Blocks and paths share an index: the block is what the caller sees, the Path
// holds the working state. The map is cached here and read again at every open that has a valid
// path text.
std::recursive_mutex g_lock;
NCB g_blocks[NCB_MAX_PATHS];
// A slot is free exactly when its entry here is null.
std::unique_ptr<Path> g_paths[NCB_MAX_PATHS];
uint32_t g_closed_at[NCB_MAX_PATHS];  // order of closing, so that the slot closed longest ago is reused
// Raised before it is stored, so the first close is stamped 1 and slots never closed, at 0, are
// taken first.
uint32_t g_close_count = 0;
Map g_map;
bool g_map_loaded = false;
// One record per thread: the reason for a failure must be read on the thread that made the call.
thread_local NCB_LAST_ERROR g_err;

// The path of a handle, or null when the pointer is no open block of ours.
Path* path_of(const NCB* h) {
  if (!h) return nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(h), b = reinterpret_cast<uintptr_t>(g_blocks);
  // Compared as integers because h may point anywhere. With blocks of 32 bytes, offset 64 is slot
  // 2 and offset 40 is refused.
  if (p < b || p >= b + sizeof g_blocks || (p - b) % sizeof(NCB)) return nullptr;
  size_t i = (p - b) / sizeof(NCB);
  if (!g_paths[i] || g_blocks[i].ncb_kind == 0) return nullptr;
  return g_paths[i].get();
}

// Takes the free slot with the lowest stamp, the lower index on a tie, or -1 when all are open.
// Late reuse lets a closed handle answer NCB_RC_NO_HANDLE for as long as possible.
int free_slot() {
  int best = -1;
  for (int i = 0; i < NCB_MAX_PATHS; i++)
    if (!g_paths[i] && (best < 0 || g_closed_at[i] < g_closed_at[best])) best = i;
  return best;
}

// A block of our table that is not open (closed, or never opened) says so in its return-code
// byte, for a caller that reads it after the call failed.
int not_open(NCB* h) {
  if (h && !path_of(h)) {
    uintptr_t p = reinterpret_cast<uintptr_t>(h), b = reinterpret_cast<uintptr_t>(g_blocks);
    // Written only when the pointer is the start of one of our blocks; any other memory is left
    // alone.
    if (p >= b && p < b + sizeof g_blocks && (p - b) % sizeof(NCB) == 0) h->ncb_retcode = NCB_RC_NO_HANDLE;
  }
  return NCB_RC_NO_HANDLE;
}

// The result of a call on a handle: kept in its return-code byte as well.
int done(NCB* h, int rc) {
  h->ncb_retcode = uint8_t(rc);
  return rc;
}

}  // namespace

// If the load fails, this returns the map as it stands, empty or the last good one, and the next
// call tries again.
Map& cached_map() {
  if (!g_map_loaded) reload_map();
  return g_map;
}

int reload_map() {
  std::string err;
  // Loaded into a local first, so a bad file leaves the map in use untouched.
  Map m;
  int rc = map_load(&m, &err);
  if (rc) {
    set_error(rc, "map", err);
    return rc;
  }
  g_map = std::move(m);
  g_map_loaded = true;
  return 0;
}

void set_error(int code, const char* call, const std::string& text) {
  g_err.code = code;
  std::snprintf(g_err.call, sizeof g_err.call, "%s", call);
  std::snprintf(g_err.text, sizeof g_err.text, "%s", text.c_str());
}

// Zero or less means the map's default, and asking for that may load the map.
int timeout_ms(int timeout_s) {
  int s = timeout_s > 0 ? timeout_s : cached_map().timeout_s;
  return int(kvclock_scaled(uint32_t(s)));
}

// The pointers stay owned by the table and die with ncb_close, so the caller should hold the lock
// while using them.
std::vector<Path*> paths_of(int adapter) {
  std::vector<Path*> v;
  for (auto& p : g_paths)
    if (p && p->adapter == adapter) v.push_back(p.get());
  return v;
}

std::recursive_mutex& lock() { return g_lock; }

}  // namespace nl

using namespace nl;

NCB* ncb_open(const char* path, int adapter) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  PathText t;
  if (!parse_path(path, &t)) {
    set_error(NCB_RC_NO_ROUTE, "ncb_open", "not a path text");
    return nullptr;
  }
  // Reading the map at each open lets an edited file take effect without a restart. The error is
  // already recorded when this fails.
  int rc = reload_map();
  if (rc) return nullptr;
  if (!map_adapter(g_map, adapter)) {
    set_error(NCB_RC_NO_ADAPTER, "ncb_open", "no adapter " + std::to_string(adapter));
    return nullptr;
  }
  int slot = free_slot();
  if (slot < 0) {
    set_error(NCB_RC_NO_RESOURCES, "ncb_open", "every handle is in use");
    return nullptr;
  }
  auto p = std::make_unique<Path>();
  p->kind = t.kind;
  p->adapter = adapter;
  // The path is not in the table yet, so a failed open just frees it and the slot stays free.
  rc = t.kind == 'M' ? master_open(p.get(), t, g_map) : slave_open(p.get(), t, g_map);
  if (rc) return nullptr;  // the open set the error
  NCB* h = &g_blocks[slot];
  // Read before the memset wipes it; the generation must go on counting across reuses of the slot,
  // wrapping from 65535 to 0.
  uint16_t gen = uint16_t(h->ncb_gen + 1);
  std::memset(h, 0, sizeof *h);
  h->ncb_kind = uint8_t(t.kind);
  h->ncb_slot = uint16_t(slot);
  h->ncb_gen = gen;
  g_paths[slot] = std::move(p);
  return h;
}

int ncb_close(NCB* h) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  Path* p = path_of(h);
  if (!p) {
    set_error(NCB_RC_NO_HANDLE, "ncb_close", "not an open handle");
    return not_open(h);
  }
  // The connections are let go while the Path still exists; the reset below destroys it.
  if (p->kind == 'M') master_drop(p);
  else slave_close(p);
  size_t i = size_t(h - g_blocks);
  g_paths[i].reset();
  g_closed_at[i] = ++g_close_count;
  h->ncb_kind = 0;
  // The block is static storage, so it can still be written after its path is gone.
  return done(h, 0);
}

int ncb_cancel(NCB* h) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  Path* p = path_of(h);
  if (!p) return not_open(h);
  // A slave path has nothing to cancel and still answers 0.
  if (p->kind == 'M') master_cancel(p);
  return done(h, 0);
}

int ncb_send(NCB* h, int length, const void* frame, int timeout) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  Path* p = path_of(h);
  if (!p) return not_open(h);
  // Two bytes are the least a frame can have: the address and the function code.
  if (!frame || length < 2 || timeout < 0) return done(h, NCB_RC_BAD_ARG);
  if (length > NCB_MAX_FRAME) return done(h, NCB_RC_TOO_LONG);
  const uint8_t* f = static_cast<const uint8_t*>(frame);
  return done(h, p->kind == 'M' ? master_send(p, f, length, timeout) : slave_send(p, f, length, timeout));
}

int ncb_receive(NCB* h, void* buffer, int room) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  Path* p = path_of(h);
  if (!p) return not_open(h);
  if (!buffer || room < 0) return done(h, NCB_RC_BAD_ARG);
  uint8_t* b = static_cast<uint8_t*>(buffer);
  uint16_t got = 0;
  int rc = p->kind == 'M' ? master_receive(p, b, room, &got) : slave_receive(p, b, room, &got);
  // The length changes only on success; after a failed or pending receive it still belongs to the
  // earlier frame.
  if (rc == 0) h->ncb_length = got;
  return done(h, rc);
}

// The handle is const, so the result is not noted in its block. A null `out` also gives
// NCB_RC_NO_HANDLE.
int ncb_stats(const NCB* h, NCB_STATS* out) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  Path* p = path_of(h);
  if (!p || !out) return NCB_RC_NO_HANDLE;
  *out = p->stats;
  return 0;
}

// Points at the thread's live record: a later failure overwrites it, and a successful call does
// not clear it.
const NCB_LAST_ERROR* ncb_last_error() { return &g_err; }

const char* ncb_rc_text(int code) {
  switch (code) {
    case NCB_RC_OK: return "ok";
    case NCB_RC_BAD_ARG: return "bad argument";
    case NCB_RC_NO_ROUTE: return "no route for the path";
    case NCB_RC_NO_ADAPTER: return "no such adapter";
    case NCB_RC_BUSY: return "a request is outstanding";
    case NCB_RC_PENDING: return "no reply yet";
    case NCB_RC_TIMEOUT: return "timed out";
    case NCB_RC_REFUSED: return "connection refused";
    case NCB_RC_CONNECT_FAILED: return "connection failed";
    case NCB_RC_LOST: return "connection lost";
    case NCB_RC_NO_ROOM: return "frame does not fit";
    case NCB_RC_WRONG_PATH: return "wrong kind of path";
    case NCB_RC_NO_REQUEST: return "no request";
    case NCB_RC_NO_RESOURCES: return "no resources";
    case NCB_RC_NO_HANDLE: return "no handle";
    case NCB_RC_TOO_LONG: return "too long";
    case NCB_RC_BAD_MAP: return "bad map";
    case NCB_RC_ADDR_IN_USE: return "address in use";
    case NCB_RC_BAD_REPLY: return "bad reply";
    default: return "unknown";
  }
}

void ncb_shutdown() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  for (int i = 0; i < NCB_MAX_PATHS; i++) {
    if (!g_paths[i]) continue;
    if (g_paths[i]->kind == 'M') master_drop(g_paths[i].get());
    else slave_close(g_paths[i].get());
    g_paths[i].reset();
    // The generation is left as it is, so the next open of the slot counts on from it.
    g_blocks[i].ncb_kind = 0;
    g_closed_at[i] = ++g_close_count;
  }
  dgram_shutdown();
  // Makes the next use of the cached map read the file again.
  g_map_loaded = false;
}
