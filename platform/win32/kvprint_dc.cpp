// kvprint_dc.cpp: printer device contexts: the page metrics of the printer's entry, a fixed-pitch font,
// and a document of pages into which TextOut draws lines; EndDoc renders the pages as the printer's
// format and hands the job to its spooler command.
//
// A device context is a checked number (never reused) into this file's table, so a deleted or made-up
// one fails rather than touching freed memory.
#include "kvprint_internal.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>

namespace {

enum class DocState { none, open, page };

struct Dc {
  std::mutex mu;
  kvprinti::Printer printer;
  TEXTMETRIC tm{};
  DocState state = DocState::none;
  int job = 0;
  std::vector<kvprinti::PageRows> pages;
  kvprinti::PageRows page;
};

std::mutex g_mu;
std::map<uintptr_t, std::shared_ptr<Dc>> g_dcs;
uintptr_t g_next = 0x5000;
int g_next_job = 1;

std::shared_ptr<Dc> lookup(HDC h)
{
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_dcs.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_dcs.end()) {
    SetLastError(DWORD(ERROR_INVALID_HANDLE));
    return nullptr;
  }
  return it->second;
}

int sp_error(DWORD e)
{
  SetLastError(e);
  return SP_ERROR;
}

// Courier: a character is 3/5 of the font's height wide, 4/5 of the height above the baseline.
TEXTMETRIC courier(int size)
{
  TEXTMETRIC tm;
  memset(&tm, 0, sizeof tm);
  tm.tmHeight = size;
  tm.tmAscent = (size * 4 + 2) / 5;
  tm.tmDescent = size - tm.tmAscent;
  tm.tmAveCharWidth = tm.tmMaxCharWidth = (size * 3 + 2) / 5 > 0 ? (size * 3 + 2) / 5 : 1;
  tm.tmWeight = FW_NORMAL;
  tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = 72;
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xff;
  tm.tmDefaultChar = '?';
  tm.tmBreakChar = ' ';
  tm.tmPitchAndFamily = FF_MODERN; // TMPF_FIXED_PITCH clear: fixed pitch
  tm.tmCharSet = ANSI_CHARSET;
  return tm;
}

} // namespace

HDC CreateDC(const char *driver, const char *device, const char *output, const DEVMODE *)
{
  if (output) {
    SetLastError(DWORD(ERROR_NOT_SUPPORTED));
    return nullptr;
  }
  if (!device) {
    SetLastError(DWORD(ERROR_INVALID_PRINTER_NAME));
    return nullptr;
  }
  auto dc = std::make_shared<Dc>();
  LONG rc = kvprinti::load_printer(device, dc->printer);
  // A device mode keeps 31 characters of the name: a longer name is found by its beginning.
  if (rc && strnlen(device, CCHDEVICENAME) == size_t(CCHDEVICENAME - 1))
    rc = kvprinti::find_by_device_prefix(device, dc->printer);
  if (!rc && driver && strcasecmp(driver, dc->printer.driver.c_str()) != 0 && strcasecmp(driver, "WINSPOOL") != 0)
    rc = ERROR_INVALID_PRINTER_NAME;
  if (rc) {
    SetLastError(DWORD(rc));
    return nullptr;
  }
  dc->tm = courier(dc->printer.font);
  std::lock_guard<std::mutex> lk(g_mu);
  uintptr_t h = g_next;
  g_next += 4;
  g_dcs[h] = std::move(dc);
  return reinterpret_cast<HDC>(h);
}

BOOL DeleteDC(HDC h)
{
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_dcs.erase(reinterpret_cast<uintptr_t>(h))) {
    SetLastError(DWORD(ERROR_INVALID_HANDLE));
    return FALSE;
  }
  return TRUE;
}

int GetDeviceCaps(HDC h, int index)
{
  auto dc = lookup(h);
  if (!dc)
    return 0;
  const kvprinti::Printer &p = dc->printer;
  switch (index) {
  case PHYSICALWIDTH:
    return p.width;
  case PHYSICALHEIGHT:
    return p.height;
  case PHYSICALOFFSETX:
    return p.margin_x;
  case PHYSICALOFFSETY:
    return p.margin_y;
  case HORZRES:
    return p.width - 2 * p.margin_x;
  case VERTRES:
    return p.height - 2 * p.margin_y;
  case LOGPIXELSX:
  case LOGPIXELSY:
    return 72;
  default:
    return 0;
  }
}

BOOL GetTextMetrics(HDC h, TEXTMETRIC *metrics)
{
  auto dc = lookup(h);
  if (!dc)
    return FALSE;
  if (!metrics) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  *metrics = dc->tm;
  return TRUE;
}

int StartDoc(HDC h, const DOCINFO *doc)
{
  auto dc = lookup(h);
  if (!dc)
    return SP_ERROR;
  if (!doc)
    return sp_error(ERROR_INVALID_PARAMETER);
  if (doc->lpszOutput)
    return sp_error(ERROR_NOT_SUPPORTED);
  if (doc->lpszDatatype && strcasecmp(doc->lpszDatatype, "RAW") != 0)
    return sp_error(ERROR_INVALID_DATATYPE);
  std::lock_guard<std::mutex> lk(dc->mu);
  if (dc->state != DocState::none)
    return sp_error(ERROR_INVALID_PARAMETER);
  dc->state = DocState::open;
  dc->pages.clear();
  {
    std::lock_guard<std::mutex> glk(g_mu);
    dc->job = g_next_job++;
    if (g_next_job <= 0)
      g_next_job = 1;
  }
  return dc->job;
}

int StartPage(HDC h)
{
  auto dc = lookup(h);
  if (!dc)
    return SP_ERROR;
  std::lock_guard<std::mutex> lk(dc->mu);
  if (dc->state != DocState::open)
    return sp_error(ERROR_INVALID_PARAMETER);
  dc->state = DocState::page;
  dc->page.clear();
  return 1;
}

int EndPage(HDC h)
{
  auto dc = lookup(h);
  if (!dc)
    return SP_ERROR;
  std::lock_guard<std::mutex> lk(dc->mu);
  if (dc->state != DocState::page)
    return sp_error(ERROR_INVALID_PARAMETER);
  dc->pages.push_back(std::move(dc->page));
  dc->page.clear();
  dc->state = DocState::open;
  return 1;
}

int EndDoc(HDC h)
{
  auto dc = lookup(h);
  if (!dc)
    return SP_ERROR;
  std::string job;
  std::vector<std::string> command;
  {
    std::lock_guard<std::mutex> lk(dc->mu);
    if (dc->state == DocState::none)
      return sp_error(ERROR_INVALID_PARAMETER);
    if (dc->state == DocState::page)
      dc->pages.push_back(std::move(dc->page));
    dc->page.clear();
    dc->state = DocState::none;
    const kvprinti::Printer &p = dc->printer;
    job = p.pdf ? kvprinti::render_pdf(p, dc->tm.tmHeight, dc->tm.tmAscent, dc->pages) : kvprinti::render_text(dc->pages);
    dc->pages.clear();
    command = p.spooler;
  }
  if (LONG rc = kvprinti::run_spooler(command, job))
    return sp_error(DWORD(rc));
  return 1;
}

BOOL TextOut(HDC h, int x, int y, const char *text, int length)
{
  auto dc = lookup(h);
  if (!dc)
    return FALSE;
  if (length < 0 || (length > 0 && !text)) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(dc->mu);
  if (dc->state != DocState::page) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  // Place the text in the page's grid of rows and columns; what falls outside the printable area is
  // clipped, as on paper.
  const kvprinti::Printer &p = dc->printer;
  long rows = (long(p.height) - 2L * p.margin_y) / dc->tm.tmHeight;
  long cols = (long(p.width) - 2L * p.margin_x) / dc->tm.tmAveCharWidth;
  long dy = long(y) - p.margin_y, dx = long(x) - p.margin_x;
  if (dy < 0 || dx < 0)
    return TRUE;
  long row = dy / dc->tm.tmHeight, col = dx / dc->tm.tmAveCharWidth;
  if (row >= rows)
    return TRUE;
  if (dc->page.size() <= size_t(row))
    dc->page.resize(size_t(row) + 1); // an empty line is a row of its own too
  std::string &line = dc->page[size_t(row)];
  long n = col >= cols ? 0 : (length < cols - col ? length : cols - col);
  if (n > 0 && line.size() < size_t(col + n))
    line.resize(size_t(col + n), ' ');
  for (long i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    line[size_t(col + i)] = (c < 0x20 || c == 0x7f) ? '?' : char(c);
  }
  return TRUE;
}
