// sym_lookup.cpp: loading, counting, fetching and searching the symbols of the current station
// (sym_lookup.h).
#include "sym_lookup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kvbdefs.h"
#include "kvmsg.h"
#include "sym_files.h"
#include "sym_match.h"
#include "sym_ui.h"

// Loads the symbols of one station into its context and answers requests by position in the
// filtered list. sym_count_displayed drives the sequence: it calls sym_load when the station has
// changed, then keeps the number of shown symbols in g_displayed, which sym_search uses to bound
// its start. Positions count shown symbols, not array elements; sym_index translates them, and
// sym_get and sym_list_text build on it. After a change of station or filter the count has to run
// again before a search, because g_displayed still describes the former list.
int32_t last_match = -1;

namespace {

int32_t g_displayed = 0;

// The filter code of the context, -1 without a filter.
int filter_of(const STATION_CONTEXT* ctx) {
  // An unknown filter text and the all-types code 0 both become -1, so callers only test the sign
  // to know whether to filter.
  int code = 0;
  if (sym_filter_code(ctx->symbol_filter, &code) != 0 || code == 0) return -1;
  return code;
}

int stored(const STATION_CONTEXT* ctx) {
  if (!ctx->reader || !ctx->symbols) return 0;
  // Clamped to 0..32000, the size of the array sym_load allocates, so loops up to this count stay
  // inside it.
  int n = ctx->reader->symbol_count;
  return n < 0 ? 0 : (n > SYM_MAX_SYMBOLS ? SYM_MAX_SYMBOLS : n);
}

// Copies a record's text of `width` characters (terminated inside it by every reader).
void take(char* out, const char* field, size_t width) {
  if (!out) return;
  size_t n = strnlen(field, width - 1);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

void show_read_errors(STATION_CONTEXT* ctx) {
  const SYM_UI* ui = sym_ui();
  std::string caption = std::string(sym_res_string(95)) + " - " + sym_res_string(20);
  std::string text = msg_format(sym_res_string(SYM_E_READ), {ctx->arg1, ctx->arg2});
  if (ui->message_box) ui->message_box(ctx->reader->parent, caption.c_str(), text.c_str(), SYM_MB_ICONSTOP | SYM_MB_SYSTEMMODAL);
  ctx->arg1[0] = ctx->arg2[0] = ctx->arg3[0] = '\0';
}

}  // namespace

int sym_load(const char* station, STATION_CONTEXT* ctx) {
  char path[SYM_PATH_SIZE];
  // The buffer holds the station name at first; findFile then replaces it with the file's path,
  // hence its size of SYM_PATH_SIZE.
  if (!station || kvb_copy(path, sizeof path, station) != 0) {
    ctx->loaded_station[0] = '\0';
    return SYM_R_NOFILE;
  }
  std::free(ctx->symbols);
  ctx->symbols = static_cast<SYMBOL_REC*>(std::calloc(SYM_MAX_SYMBOLS, sizeof(SYMBOL_REC)));
  if (!ctx->symbols || !ctx->reader) {
    ctx->loaded_station[0] = '\0';
    return 1;
  }
  SymbolReader* r = ctx->reader;
  if (r->findFile(path) != 0) {
    ctx->loaded_station[0] = '\0';
    return SYM_R_NOFILE;
  }
  r->prepare_read(path);
  int rc = r->read(path, ctx->symbols);
  r->finish_read();
  // Must come before the flag test: 1000 & (4 | 8) gives 8, so an empty result would pass for a
  // read with warnings and open the message box.
  if (rc == SYM_R_EMPTY) {
    ctx->loaded_station[0] = '\0';
    return SYM_R_EMPTY;
  }
  if (rc != SYM_R_OPEN && (rc & (SYM_F_ERROR | SYM_F_WARNING))) {
    kvb_copy(ctx->arg1, sizeof ctx->arg1, station);
    kvb_copy(ctx->arg2, sizeof ctx->arg2, r->error_file_name.c_str());
    show_read_errors(ctx);
  }
  // Also set after a read with rejected lines, so sym_count_displayed does not read the same
  // station again.
  kvb_copy(ctx->loaded_station, sizeof ctx->loaded_station, station);
  return 0;
}

void sym_reset(STATION_CONTEXT* ctx) {
  delete ctx->reader;
  ctx->reader = nullptr;
  std::free(ctx->symbols);
  ctx->symbols = nullptr;
  ctx->loaded_station[0] = '\0';
  g_displayed = 0;
}

int sym_count_displayed(STATION_CONTEXT* ctx) {
  last_match = -1;
  if (!ctx->station[0]) {
    g_displayed = 0;
    return 0;
  }
  int rc = 0;
  if (std::strcmp(ctx->loaded_station, ctx->station) != 0) {
    rc = sym_load(ctx->station, ctx);
    // An empty or absent file does not stop here: n stays 0, the displayed count becomes 0 and the
    // caller still gets the code.
    if (rc != 0 && rc != SYM_R_EMPTY && rc != SYM_R_NOFILE) return rc;
  }
  int code = filter_of(ctx);
  int n = 0;
  if (rc == 0) {
    int total = stored(ctx);
    for (int i = 0; i < total; i++)
      if (code < 0 || ctx->symbols[i].type == code) n++;
  }
  g_displayed = n;
  return rc;
}

int sym_displayed_count() { return g_displayed; }

int sym_index(int n, const STATION_CONTEXT* ctx) {
  int code = filter_of(ctx);
  int total = stored(ctx);
  if (n < 0) return -1;
  if (code < 0) return n < total ? n : -1;
  // n drops by one at each symbol of the wanted type. With types 1, 2, 2, 1, 2 and filter code 2,
  // n = 1 passes index 1 and returns index 2; n = 3 runs out and gives -1.
  for (int i = 0; i < total; i++)
    if (ctx->symbols[i].type == code && n-- == 0) return i;
  return -1;
}

int sym_get(int n, char* address, char* name, char* type, char* comment, const STATION_CONTEXT* ctx) {
  int i = sym_index(n, ctx);
  if (i < 0) return SYM_E_NOELEMENT;
  const SYMBOL_REC& s = ctx->symbols[i];
  take(address, s.address, sizeof s.address);
  take(name, s.name, sizeof s.name);
  take(comment, s.comment, sizeof s.comment);
  // The other texts are already copied when a type code without a name makes this return 1.
  if (sym_type_name(s.type, type ? type : nullptr) != 0) return 1;
  return 0;
}

int sym_list_text(int n, bool address_first, char* out, size_t size, const STATION_CONTEXT* ctx) {
  char a[SYM_ADDR_SIZE], nm[SYM_NAME_SIZE], t[9], c[SYM_COMMENT_SIZE];
  int rc = sym_get(n, a, nm, t, c, ctx);
  if (rc != 0) return rc;
  int w = address_first ? std::snprintf(out, size, "%s\t%s\t%s\t", a, nm, c) : std::snprintf(out, size, "%s\t%s\t%s\t", nm, a, c);
  if (w < 0 || size_t(w) >= size) {
    if (size) out[0] = '\0';
    return -1;
  }
  return 0;
}

int sym_search(bool by_address, char* pattern, const STATION_CONTEXT* ctx, int start, int size) {
  sym_upper_in_place(pattern);
  int total = stored(ctx);
  if (total == 0 || !pattern) return -1;
  // Starts one past the former hit, or at the top after the last row: with size 5, start 2 gives 3
  // and start 4 gives 0.
  int first = (start == -1 || start + 1 == size) ? 0 : start + 1;
  if (first < 0 || first >= g_displayed) first = 0;
  int code = filter_of(ctx);
  int from = sym_index(first, ctx);
  if (from < 0) from = 0;
  auto hit = [&](int i) {
    const SYMBOL_REC& s = ctx->symbols[i];
    char key[SYM_COMMENT_SIZE];
    take(key, by_address ? s.address : s.name, by_address ? sizeof s.address : sizeof s.name);
    sym_upper_in_place(key);
    return glob_match(key, pattern) != 0;
  };
  int pos = first;
  for (int i = from; i < total; i++) {
    if (code >= 0 && ctx->symbols[i].type != code) continue;
    if (hit(i)) return last_match = pos;
    pos++;
  }
  pos = 0;
  // The wrapped part covers the symbols before the starting point, with positions counted from 0
  // again, so the row at start is tried last.
  for (int i = 0; i < from; i++) {
    if (code >= 0 && ctx->symbols[i].type != code) continue;
    if (hit(i)) return last_match = pos;
    pos++;
  }
  return last_match = -1;
}

int sym_offset_address(char* address, int16_t offset, const STATION_CONTEXT* ctx) {
  if (!ctx->reader || !address) return 1;
  return ctx->reader->offsetAddress(address, offset);
}

int sym_filter_code(const char* filter, int* code) {
  if (!filter) return 1;
  int c = -1;
  if (std::strcmp(filter, g_all_text) == 0) c = 0;
  for (int i = 1; i <= 4 && c < 0; i++)
    if (std::strcmp(filter, sym_type_text(i)) == 0) c = i;
  if (c < 0) return 1;
  if (code) *code = c;
  return 0;
}

int sym_type_name(int code, char* out) {
  if (code < 1 || code > 4) return 1;
  if (out) std::strcpy(out, sym_type_text(code));
  return 0;
}
