// drv_model.cpp: reading the communication tables and stations of a station type (drv_model.h).
#include "drv_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cnf_access.h"
#include "hsc_list.h"
#include "kvbdefs.h"
#include "sym_ui.h"

// Loads a station type's communication table and station list from Cnfstore into global arrays,
// and serves them to the display by position. drv_open must succeed first, since the listing and
// loading functions use the session and AC it leaves in the context. drv_load_table allocates the
// rows, and drv_load_rows fills them row by row, adds each tag's attributes and sorts them. The
// display functions count only rows that pass the table filter, so their positions are not array
// indexes. On failure a DRV_E code is returned, often with arg1 and arg2 set for the message.
STATION_CONTEXT g_ctx;
TYPE_PROFILE g_profile = {-1, {}};
DRIVER_ROW* g_rows;
uint16_t g_row_count;
STATION_ENTRY* g_stations;
uint16_t g_station_count;
char g_all_text[9] = "ALL";

namespace {

// Indexed by station type, so the order is fixed; drv_read_row also tests for type 2 by number.
const DRV_TYPE_INFO k_types[DRV_TYPE_COUNT] = {
    {"Pelk S\xc3\xa9rie7", "qn__.ac", "QNDBASE", "QN__HDR", "QN__PHDR", "NAMSTA", false},
    {"Varkel Pelk", "qn__.ac", "QNDBASE", "QN__HDR", "QN__PHDR", "NAMSTA", false},
    {"ORLIN/ Modbus", "mbus.ac", "EDI", "MBUS_HDR", "MBUSSHDR", "COMMENT", true},
    {"ORLIN/ Modbus Plus", "modp.ac", "EDI", "MODP_HDR", "MODPSHDR", "COMMENT", true},
};

// `arg` must point to 256 characters, the size given to snprintf.
void set_arg(char* arg, const char* text) {
  // Arguments are shown, not stored: a text too long for its argument is shown cut.
  std::snprintf(arg, 256, "%s", text ? text : "");
}

// The leading decimal number of a text (0 without one; false when it passes 32 bits).
bool leading_number(const char* s, unsigned long long max, unsigned long long* out) {
  // "12AB" gives 12 and an empty text 0. The limit is tested after each digit, so with the limits
  // used here v cannot overflow 64 bits; past the limit *out is left alone.
  unsigned long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + static_cast<unsigned>(*s - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// -1 marks a character that is not a hexadecimal digit, and ends the loop in parm_word.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A PARM word: up to four hexadecimal digits; false for more (the value would not fit).
bool parm_word(const char* s, uint16_t* out) {
  unsigned v = 0;
  int n = 0;
  for (; hexval(*s) >= 0; s++) {
    // Digits are counted, not the value, so leading zeros count as well: "1F" gives 31 but "00001"
    // is refused.
    if (++n > 4) return false;
    v = v * 16 + static_cast<unsigned>(hexval(*s));
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

// The current row's whole value of a field: false when the CDB has no such field. (Read at its
// full width, so that a value longer than a slot is seen as such, not as a missing field.)
bool read_value(KVCFG_CDB info, const char* field, std::string& out) {
  KVCFG_FLD f = 0;
  if (kvCfgCDB_find_fld(info, field, &f) != 0) return false;
  int size = kvCfgFld_get_size(f);
  if (size < 0) return false;
  // Sized from the field itself, with one more character for the terminator.
  std::vector<char> v(static_cast<size_t>(size) + 1);
  if (kvCfgFld_get_value(f, v.data(), size + 1) != 0) return false;
  out = v.data();
  return true;
}

// Reads one field into a slot; a missing field leaves the slot as it is. False when the value
// does not fit (the arguments then name the tag and the field).
bool read_slot(KVCFG_CDB info, const char* field, char* slot, size_t size, const DRIVER_ROW& row,
               STATION_CONTEXT* ctx) {
  std::string v;
  if (!read_value(info, field, v)) return true;
  // Strictly less, which leaves room for the terminator.
  if (v.size() < size) {
    std::memcpy(slot, v.c_str(), v.size() + 1);
    return true;
  }
  std::string tag;
  // TAG is the first field drv_read_row reads, so the tag slot is still empty when TAG itself is
  // too long. The value is then read again to name the tag in the message.
  if (!row.tag[0] && read_value(info, "TAG", tag)) set_arg(ctx->arg1, tag.c_str());
  else set_arg(ctx->arg1, row.tag);
  set_arg(ctx->arg2, field);
  return false;
}

int by_seqno(const void* a, const void* b) {
  // Compared rather than subtracted: the difference of two 32-bit unsigned numbers may not fit an
  // int.
  uint32_t x = static_cast<const DRIVER_ROW*>(a)->seqno, y = static_cast<const DRIVER_ROW*>(b)->seqno;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Turns the n-th displayed row into its index in g_rows, or -1. With types D, A, D and a filter
// starting with D, position 1 is index 2.
int displayed_index(int n, const STATION_CONTEXT* ctx) {
  if (n < 0 || !g_rows) return -1;
  bool all = std::strcmp(ctx->table_filter, g_all_text) == 0;
  int seen = 0;
  for (int i = 0; i < g_row_count; i++) {
    // Outside the "ALL" filter only the first character of the type counts. drv_count_displayed
    // has to apply the same rule, or positions and count disagree.
    if (!all && g_rows[i].type[0] != ctx->table_filter[0]) continue;
    if (seen++ == n) return i;
  }
  return -1;
}

}  // namespace

const DRV_TYPE_INFO* drv_type_info(unsigned type) { return type < DRV_TYPE_COUNT ? &k_types[type] : nullptr; }

void drv_free_rows() { do_free<g_rows, g_row_count>(); }
void drv_free_stations() { do_free<g_stations, g_station_count>(); }

// Offset "00017" with kind "INT" gives "17 (INT)": the number is rewritten, so leading zeros go. A
// result that does not fit leaves an empty text, not a cut one.
int modbus_address_text(char* out, size_t size, const char* offset, const char* kind) {
  unsigned long long v = 0;
  if (!out || size == 0 || !offset || !kind || !leading_number(offset, 0xFFFFFFFFull, &v)) return -1;
  int n = std::snprintf(out, size, "%u%c%c%s%c", static_cast<unsigned>(v), ' ', '(', kind, ')');
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int drv_open(STATION_CONTEXT* ctx, const char* domain) {
  kvb_copy(ctx->domain, sizeof ctx->domain, domain ? domain : "");
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  // An unknown station type opens nothing and is not an error here; the listing and loading
  // functions refuse it later.
  if (!t) return 0;
  if (cnf_open_ac(ctx->kvapp, t->ac_file, t->ac_task, &ctx->sess, &ctx->ac) != 0) {
    // The box names the Kvapp directory and the database that could not be opened.
    kvb_copy(ctx->arg1, sizeof ctx->arg1, ctx->kvapp);
    kvb_copy(ctx->arg2, sizeof ctx->arg2, t->ac_file);
    return DRV_E_OPEN;
  }
  return 0;
}

void drv_close(STATION_CONTEXT* ctx) {
  if (ctx->sess && ctx->ac) cnf_close_ac(&ctx->sess, ctx->ac);
  // Cleared so that a second drv_close does nothing.
  ctx->ac = 0;
}

namespace {

// The rows of a header CDB into a combo: 0, DRV_E_ACCESS, or `none` when there is no row.
int list_header(STATION_CONTEXT* ctx, const char* header, const char* field, void (*add)(const char*), int none) {
  KVCFG_CDB hdr = 0;
  if (cnf_find_header(ctx->ac, header, &hdr) != 0) return DRV_E_ACCESS;
  if (kvCfgCDB_select_begin(hdr) != 0) return DRV_E_ACCESS;
  KVCFG_FLD dom = 0;
  // The domain is set after the selection begins and before the first row is fetched, so that it
  // applies to the walk.
  if (kvCfgCDB_get_domfld(hdr, &dom) == 0 && dom) kvCfgDom_set_value(dom, ctx->domain);
  int r = kvCfgCDB_select_first(hdr);
  // A failed first fetch is taken as no rows. The caller's `none` code tells a missing table from
  // a missing port.
  if (r != 0) {
    kvCfgCDB_select_end(hdr);
    return none;
  }
  for (; r == 0; r = kvCfgCDB_select_next(hdr)) {
    char v[CNF_VALUE_SIZE];
    // A row whose field cannot be read is skipped; `add` may be null when the user interface has
    // no such list.
    if (cnf_read_field(hdr, field, v) == 0 && add) add(v);
  }
  kvCfgCDB_select_end(hdr);
  return 0;
}

}  // namespace

int drv_list_tables(STATION_CONTEXT* ctx) {
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  if (!t) return DRV_E_ACCESS;
  return list_header(ctx, t->header, "TABLE_NAME", sym_ui()->add_table, DRV_E_NOTABLE);
}

int drv_list_ports(STATION_CONTEXT* ctx) {
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  if (!t) return DRV_E_ACCESS;
  return list_header(ctx, t->station_header, "LOGIC_PORT", sym_ui()->add_port, DRV_E_NOPORT);
}

int drv_list_stations(STATION_ENTRY** list, uint16_t* count, STATION_CONTEXT* ctx) {
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  KVCFG_CDB hdr = 0, st = 0;
  if (!t || cnf_find_header(ctx->ac, t->station_header, &hdr) != 0 ||
      cnf_find_related(hdr, "LOGIC_PORT", ctx->port, ctx->domain, &st) != 0)
    return DRV_E_STATIONS;
  // Counted before the selection below begins, because cnf_count_rows runs and ends a selection of
  // its own on the same CDB.
  int n = cnf_count_rows(st, ctx->domain);
  if (n < 0) return DRV_E_STATIONS;
  if (n > 0xFFFF) n = 0xFFFF;  // the list's count is 16-bit
  // The old list goes in every case, so no earlier port's stations stay behind.
  if (list == &g_stations && count == &g_station_count) {
    drv_free_stations();
  } else {
    std::free(*list);
    *list = nullptr;
    *count = 0;
  }
  if (n == 0) return 0;
  // Zeroed, so a station without one of the two fields has an empty text there. The new list
  // belongs to the caller.
  STATION_ENTRY* entries = static_cast<STATION_ENTRY*>(std::calloc(static_cast<size_t>(n), sizeof(STATION_ENTRY)));
  if (!entries) return DRV_E_NOMEM;
  if (kvCfgCDB_select_begin(st) != 0) {
    std::free(entries);
    return DRV_E_STATIONS;
  }
  KVCFG_FLD dom = 0;
  if (kvCfgCDB_get_domfld(st, &dom) == 0 && dom) kvCfgDom_set_value(dom, ctx->domain);
  int r = kvCfgCDB_select_first(st);
  if (r != 0) {
    kvCfgCDB_select_end(st);
    std::free(entries);
    return DRV_E_STATIONS;
  }
  int filled = 0;
  bool fits = true;
  // The list was sized by the count above: rows added meanwhile are not written past its end.
  for (; r == 0 && filled < n; r = kvCfgCDB_select_next(st)) {
    std::string v;
    STATION_ENTRY& e = entries[filled++];
    // Once a text has not fitted, `fits` stays false for the rest of the walk, and the list is
    // dropped afterwards.
    if (read_value(st, t->station_field, v)) fits = fits && kvb_copy(e.name, sizeof e.name, v.c_str()) == 0;
    if (read_value(st, "LOGSTA", v)) fits = fits && kvb_copy(e.logical, sizeof e.logical, v.c_str()) == 0;
  }
  kvCfgCDB_select_end(st);
  if (!fits) {  // a station text longer than its slot: no list rather than a wrong one
    std::free(entries);
    return DRV_E_STATIONS;
  }
  *list = entries;
  *count = static_cast<uint16_t>(filled);
  return 0;
}

int station_load(STATION_CONTEXT* ctx) {
  int r = drv_list_stations(&g_stations, &g_station_count, ctx);
  // An empty list is a success for drv_list_stations but an error here, with the port named in
  // arg1.
  if (r == 0 && g_station_count == 0) {
    set_arg(ctx->arg1, ctx->port);
    return DRV_E_NOSTATION;
  }
  return r;
}

int station_logical(const char* name, char* out) {
  // The first station with this name wins; a null name finds nothing. With a null `out` the call
  // only tells whether the station exists.
  for (int i = 0; name && i < g_station_count; i++) {
    if (std::strcmp(g_stations[i].name, name) != 0) continue;
    if (out) std::memcpy(out, g_stations[i].logical, sizeof g_stations[i].logical);
    return 1;
  }
  return 0;
}

int station_name(int n, char* out) {
  if (n < 0 || n >= g_station_count || !out) return 0;
  // Copies the whole slot, so `out` must be as large as the name field of a station entry.
  std::memcpy(out, g_stations[n].name, sizeof g_stations[n].name);
  return 1;
}

int drv_load_table(STATION_CONTEXT* ctx) {
  drv_free_rows();
  // Zeroed, because drv_read_row leaves a slot untouched when its field is missing.
  g_rows = static_cast<DRIVER_ROW*>(std::calloc(DRV_TABLE_SIZE, sizeof(DRIVER_ROW)));
  if (!g_rows) return DRV_E_NOMEM;
  return drv_load_rows(g_rows, &g_row_count, ctx);
}

int drv_read_row(KVCFG_CDB info, DRIVER_ROW* rows, int index, STATION_CONTEXT* ctx) {
  DRIVER_ROW& row = rows[index];
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  if (!t) return DRV_E_ACCESS;
  // TAG comes first because the error texts for the other fields name the row by it.
  if (!read_slot(info, "TAG", row.tag, sizeof row.tag, row, ctx) ||
      !read_slot(info, "ADDRESS", row.address, sizeof row.address, row, ctx) ||
      !read_slot(info, "STATION", row.station, sizeof row.station, row, ctx))
    return DRV_E_TOOLONG;
  if (!t->orlin) {
    if (!read_slot(info, "XPROSTA", row.station_name, sizeof row.station_name, row, ctx)) return DRV_E_TOOLONG;
    // Fields PARM0 to PARM7; a missing one leaves its word as it was.
    for (int i = 0; i < 8; i++) {
      char name[16];  // room for any int, so the sanitized build sees no truncation
      std::string v;
      std::snprintf(name, sizeof name, "PARM%d", i);
      if (!read_value(info, name, v)) continue;
      if (!parm_word(v.c_str(), &row.u.parm[i])) {
        set_arg(ctx->arg1, row.tag);
        set_arg(ctx->arg2, name);
        return DRV_E_TOOLONG;
      }
    }
    return 0;
  }
  const char* kind;
  // The two types keep their fields in different members of the union, so `kind` must come from
  // the member filled here.
  if (ctx->station_type == 2) {
    if (!read_slot(info, "BITOFFSET", row.u.modbus.bitoffset, sizeof row.u.modbus.bitoffset, row, ctx) ||
        !read_slot(info, "DATATYPE", row.u.modbus.datatype, sizeof row.u.modbus.datatype, row, ctx))
      return DRV_E_TOOLONG;
    kind = row.u.modbus.datatype;
  } else {
    if (!read_slot(info, "BIT", row.u.modp.bit, sizeof row.u.modp.bit, row, ctx) ||
        !read_slot(info, "DATATYPE", row.u.modp.datatype, sizeof row.u.modp.datatype, row, ctx) ||
        !read_slot(info, "DESC", row.u.modp.desc, sizeof row.u.modp.desc, row, ctx))
      return DRV_E_TOOLONG;
    kind = row.u.modp.datatype;
  }
  char addr[sizeof row.address];
  // Built in a separate buffer because row.address is the source. Afterwards it holds the display
  // text, no longer the bare offset.
  if (modbus_address_text(addr, sizeof addr, row.address, kind) != 0) {
    set_arg(ctx->arg1, row.tag);
    set_arg(ctx->arg2, "ADDRESS");
    return DRV_E_TOOLONG;
  }
  std::memcpy(row.address, addr, sizeof addr);
  return 0;
}

int drv_lookup_tag(const char* tag, char* type, char* domain, char* desc, char* dim, STATION_CONTEXT* ctx) {
  char base[CNF_VALUE_SIZE];
  // A table row may name an array element, while the object database is searched by the base name.
  // The error text keeps the full tag as given.
  cnf_base_name(tag, base, sizeof base);
  if (cnf_read_tag(ctx->sess, base, type, domain, desc, dim) != 0) {
    set_arg(ctx->arg1, tag);
    return DRV_E_NOTAG;
  }
  return 0;
}

int drv_load_rows(DRIVER_ROW* rows, uint16_t* count, STATION_CONTEXT* ctx) {
  *count = 0;
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  KVCFG_CDB hdr = 0, info = 0;
  if (!t || cnf_find_header(ctx->ac, t->header, &hdr) != 0 ||
      cnf_find_related(hdr, "TABLE_NAME", ctx->table, ctx->domain, &info) != 0)
    return DRV_E_ACCESS;
  // An empty table is a success with no rows. Past this point a failing first fetch is therefore
  // an access error.
  if (cnf_count_rows(info, ctx->domain) <= 0) return 0;
  if (kvCfgCDB_select_begin(info) != 0) return DRV_E_ACCESS;
  KVCFG_FLD dom = 0, seq = 0;
  if (kvCfgCDB_get_domfld(info, &dom) == 0 && dom) kvCfgDom_set_value(dom, ctx->domain);
  bool has_seq = kvCfgCDB_get_seqfld(info, &seq) == 0 && seq;
  if (kvCfgCDB_select_first(info) != 0) {
    kvCfgCDB_select_end(info);
    return DRV_E_ACCESS;
  }
  int result = 0;
  uint16_t n = 0;
  for (int r = 0; r == 0; r = kvCfgCDB_select_next(info)) {
    // The rows read so far are kept, sorted and counted, and DRV_E_FULL is returned with them.
    if (n >= DRV_MAX_ROWS) {
      set_arg(ctx->arg1, ctx->table);
      result = DRV_E_FULL;
      break;
    }
    int rr = drv_read_row(info, rows, n, ctx);
    if (rr != 0) {  // a value too long for its slot: no row of the table is shown cut
      // Clears all DRV_TABLE_SIZE rows, so `rows` must be that long. *count is still 0 from the
      // start.
      std::memset(rows, 0, sizeof(DRIVER_ROW) * DRV_TABLE_SIZE);
      kvCfgCDB_select_end(info);
      return rr;
    }
    DRIVER_ROW& row = rows[n];
    uint32_t s = 0;
    // Without a sequence field each row gets 0.
    if (has_seq) kvCfgSeq_get_value(seq, &s);
    row.seqno = s;
    row.is_new = 0;
    char dim[CNF_DIM_SIZE] = "";
    if (drv_lookup_tag(row.tag, row.type, row.domain, row.description, dim, ctx) != 0) {
      kvCfgCDB_select_end(info);
      *count = n;
      return DRV_E_NOTAG;
    }
    unsigned long long d = 0;
    // A dimension of "10" gives 10, an empty one 0, and "70000" passes 16 bits and becomes 0xFFFF.
    if (!leading_number(dim, 0xFFFF, &d)) d = 0xFFFF;  // larger than any array Symbind handles
    row.dimension = static_cast<uint16_t>(d);
    n++;
  }
  kvCfgCDB_select_end(info);
  // Sorted only now, since the walk need not return the rows in sequence order.
  std::qsort(rows, n, sizeof(DRIVER_ROW), by_seqno);
  *count = n;
  return result;
}

int drv_count_displayed(const STATION_CONTEXT* ctx) {
  if (!g_rows) return 0;
  if (std::strcmp(ctx->table_filter, g_all_text) == 0) return g_row_count;
  int n = 0;
  for (int i = 0; i < g_row_count; i++)
    if (g_rows[i].type[0] == ctx->table_filter[0]) n++;
  return n;
}

int drv_row_index(int n, const STATION_CONTEXT* ctx) { return displayed_index(n, ctx); }

int drv_row_text(int n, bool address_first, char* out, const STATION_CONTEXT* ctx) {
  int i = displayed_index(n, ctx);
  if (i < 0 || !out) return DRV_E_NOROW;
  const DRIVER_ROW& r = g_rows[i];
  // `out` must hold DRV_LINE_SIZE characters. Each column, the last included, ends with a tab.
  if (address_first) std::snprintf(out, DRV_LINE_SIZE, "%s\t%s\t%s\t", r.address, r.tag, r.description);
  else std::snprintf(out, DRV_LINE_SIZE, "%s\t%s\t%s\t", r.tag, r.address, r.description);
  return 0;
}

int drv_row_caption(int n, char* out, const STATION_CONTEXT* ctx) {
  int i = displayed_index(n, ctx);
  if (i < 0 || !out) return DRV_E_NOROW;
  std::snprintf(out, DRV_LINE_SIZE, "%s / %s", g_rows[i].tag, g_rows[i].address);
  return 0;
}

int drv_remove_row(int n, const STATION_CONTEXT* ctx) {
  int i = displayed_index(n, ctx);
  if (i < 0) return DRV_E_NOROW;
  // Closes the gap. With 5 rows and index 1, three rows move down and slot 4 is then cleared; for
  // the last row nothing moves. Only the array in memory changes, and later positions shift by
  // one.
  std::memmove(&g_rows[i], &g_rows[i + 1], sizeof(DRIVER_ROW) * static_cast<size_t>(g_row_count - i - 1));
  g_row_count--;
  std::memset(&g_rows[g_row_count], 0, sizeof(DRIVER_ROW));
  return 0;
}
