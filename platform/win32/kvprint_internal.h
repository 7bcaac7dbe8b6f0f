// kvprint_internal.h: what the printer calls share: a printer entry as read from the registry, the
// spooler command that takes a finished job, and the two renderings of a page (text rows, PDF).
#pragma once

#include "kvprint.h"

#include <string>
#include <vector>

namespace kvprinti {

// A defined printer, checked when read.
struct Printer {
  std::string name;   // as the caller wrote it ("\\host\printer" or a local name)
  std::string server; // "\\host" of a network name, else empty
  std::string driver;
  std::string comment;
  std::vector<std::string> spooler; // program and arguments
  bool pdf = false;
  int width = 595, height = 842; // points
  int margin_x = 18, margin_y = 18;
  int font = 10;
};

// Reads the entry of the printer `name`; 0, or the Win32 error (ERROR_INVALID_PRINTER_NAME).
LONG load_printer(const char *name, Printer &out);

// Finds the printer whose name begins with the 31 characters kept in a device mode; 0 when exactly
// one defined printer matches.
LONG find_by_device_prefix(const std::string &prefix, Printer &out);

// The device mode of a printer: its name (cut to 31 characters) and paper size.
void fill_devmode(const Printer &p, DEVMODE &dm);

// Splits a spooler command into words; false for an empty command or an open quote.
bool split_command(const std::string &command, std::vector<std::string> &words);

// Runs the spooler command with `job` on its standard input, without a shell, and waits for it;
// 0 when it ended with status 0, else ERROR_PRINT_CANCELLED.
LONG run_spooler(const std::vector<std::string> &command, const std::string &job);

// One page as rows of characters (row 0 is the first printable line).
typedef std::vector<std::string> PageRows;

// The text job: each row a line, a form feed between pages.
std::string render_text(const std::vector<PageRows> &pages);

// The PDF job: one PDF page per page, the rows in Courier at their places.
std::string render_pdf(const Printer &p, int line_height, int ascent, const std::vector<PageRows> &pages);

} // namespace kvprinti
