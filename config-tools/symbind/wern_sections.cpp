// wern_sections.cpp: the declaration-section form of a WERN file: the line capture and the
// parser's actions (wern_capture.h), and the read that runs scanner and parser.
#include <cstdio>
#include <cstring>

#include "sym_files.h"
#include "wern_capture.h"
#include "wern_parse.hpp"
#include "wern_reader.h"
#include "wern_scan.h"

// Collects what the parser reports about one line of a declaration section and turns it into a
// stored record, a logged message or nothing. wern_read_sections runs the scanner and parser,
// whose actions fill g_line_capture. When the scanner reads a line feed, it calls
// wern_on_line_end, which judges the capture and zeroes it for the next line. This state is
// global, so two reads must not overlap.
LINE_CAPTURE g_line_capture;

namespace {

// Zero bytes stand for cleared flags and empty strings, which the address[0] tests rely on;
// LINE_CAPTURE must stay plain data.
void clear_capture() { std::memset(&g_line_capture, 0, sizeof g_line_capture); }

// Code 0 makes message_of return the given message number. An earlier error is overwritten, so
// callers test c.error first.
void fail(int code, int message = 0) {
  g_line_capture.error = 1;
  g_line_capture.code = code;
  g_line_capture.message = message;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Message of an error code of the line.
int message_of(const LINE_CAPTURE& c) {
  switch (c.code) {
    case 1: return 69;
    case 2: return 68;
    case 3: return 131;
    case 4: return 126;
    case 5: return 63;
    default: return c.message;
  }
}

}  // namespace

// The first error of a line wins: a syntax error after a rejected name does not replace its
// message.
void wern_on_error(WERN_PARSE*, int code) {
  if (g_line_capture.error) return;
  fail(code);
}

void wern_on_symbol(WERN_PARSE* p, const std::string& name) {
  LINE_CAPTURE& c = g_line_capture;
  if (c.error) return;
  c.symbol_seen = 1;
  bool warning = false;
  int rc = p->reader->check_wern_name(name.c_str(), &warning);
  if (rc) return fail(0, rc);
  std::snprintf(c.symbol, sizeof c.symbol, "%s", name.c_str());
}

void wern_on_address(WERN_PARSE*, const std::string& text) {
  LINE_CAPTURE& c = g_line_capture;
  if (c.error) return;
  c.address_seen = 1;
  // Neither the capture nor the record holds a longer one.
  if (text.size() >= sizeof c.address) return fail(0, 64);
  size_t d = 0;
  while (d < text.size() && !is_digit(text[d])) d++;
  std::string prefix = text.substr(0, d);
  // %QW3 splits into the prefix %QW and the digit 3. %MW3 and %QB3 fail here, %ID3 on the next
  // line.
  if (prefix.size() < 3 || (prefix[1] != 'I' && prefix[1] != 'Q') || !std::strchr("DWX", prefix[2])) return fail(0, 79);
  if (prefix.compare(1, 2, "ID") == 0) return fail(0, 79);
  unsigned long v = 0;
  for (size_t i = d; i < text.size() && is_digit(text[i]); i++) {
    v = v * 10 + unsigned(text[i] - '0');
    // Stopping at the first value over the limit keeps long digit strings from overflowing v:
    // %QW700001 stops at 70000 and gives 67.
    if (v > 65535) break;
  }
  if (v < 1 || v > 65535) return fail(0, 67);
  std::memcpy(c.address, text.c_str(), text.size() + 1);
}

void wern_on_type(WERN_PARSE* p, const std::string& text) {
  LINE_CAPTURE& c = g_line_capture;
  if (c.error) return;
  int code = wern_type_code(text.c_str());
  if (!code) return fail(0, 109);
  if (c.address[0]) {
    char kind = c.address[2];
    bool ok = (kind == 'X' && code == SYM_DIGITAL) || (kind == 'W' && code == SYM_ANALOG) ||
              (kind == 'D' && (code == SYM_LONGANA || code == SYM_FLOAT));
    if (!ok) return fail(0, 128);
  }
  std::snprintf(c.type, sizeof c.type, "%s", text.c_str());
  if (c.address[0]) {
    char drv[SYM_ADDR_SIZE] = "";
    p->reader->driverAddress(c.address, drv, sym_type_text(code));
    // An address already in the map is a warning, not an error: wern_on_line_end logs 132 and
    // still passes the record to store.
    if (p->reader->address_map.count(sym_upper(drv))) {
      c.pending_warning = 1;
      c.pending_message = 132;
    }
  }
}

// Runs while the scanner fetches characters, so a declaration has to be complete within its line.
// A name without an address, or the reverse, gives 104; a line with neither logs nothing.
void wern_on_line_end(WERN_PARSE* p, const std::string& line, int line_no) {
  WernReader* r = p->reader;
  LINE_CAPTURE& c = g_line_capture;
  r->progress_step();
  if (c.error) {
    r->log_error(p->err, message_of(c), line.c_str(), line_no);
  } else if (c.symbol_seen && c.address_seen) {
    int code = wern_type_code(c.type);
    if (!code) {
      // The type on a later line: a record without a type is of no use to the frame.
      r->log_error(p->err, 131, line.c_str(), line_no);
    } else {
      if (c.pending_warning) r->log_error(p->err, c.pending_message, line.c_str(), line_no);
      char drv[SYM_ADDR_SIZE] = "";
      r->driverAddress(c.address, drv, sym_type_text(code));
      r->store(c.address, c.symbol, "", code, drv);
    }
  } else if (c.symbol_seen || c.address_seen) {
    r->log_error(p->err, 104, line.c_str(), line_no);
  }
  clear_capture();
}

bool wern_read_sections(WernReader* r, FILE* in, const std::string& scratch_path, FILE* err, bool* scratch_failed) {
  *scratch_failed = false;
  FILE* scratch = std::fopen(scratch_path.c_str(), "w");
  if (!scratch) {
    *scratch_failed = true;
    return false;
  }
  clear_capture();
  WERN_PARSE actions{nullptr, r, err, 0};
  WernScanner scanner(in, scratch, [&actions](const std::string& line, int line_no) { wern_on_line_end(&actions, line, line_no); });
  actions.scanner = &scanner;
  scanner.reader = r;
  scanner.err = err;
  // capture_mode is still 0 here, so lines ahead of the first section are not reported. If END_VAR
  // or the end of the file comes first, g_wern_notation keeps its value.
  bool sections = scanner.nextToken() == WT_SECTION_OPEN;
  if (sections) {
    g_wern_notation = WERN_SECTIONS;
    scanner.capture_mode = 1;
    WernParser parser;
    parser.parse(&scanner);
    if (scanner.overflow) {
      // A token longer than the scanner holds ends the read; what was stored stays.
      r->log_error(err, 63, scanner.current_line.c_str(), scanner.line);
    }
  }
  clear_capture();
  std::fclose(scratch);
  std::remove(scratch_path.c_str());
  return sections;
}
