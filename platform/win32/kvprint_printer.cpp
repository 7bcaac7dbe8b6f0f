// kvprint_printer.cpp: printer handles (OpenPrinter, GetPrinter at level 2, ClosePrinter). A printer
// handle is a kvsync handle, so that handles of all kinds share one table of checked numbers; this file
// keeps the printer entry read when it was opened.
#include "kvprint_internal.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex g_mu;
std::map<uintptr_t, kvprinti::Printer> g_printers;

BOOL fail(DWORD e)
{
  SetLastError(e);
  return FALSE;
}

bool find(HANDLE h, kvprinti::Printer &out)
{
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_printers.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_printers.end())
    return false;
  out = it->second;
  return true;
}

// Tenths of a millimetre of a length in points, as a device mode keeps paper sizes.
short tenth_mm(int points) { return short(points * 254 / 72); }

} // namespace

namespace kvprinti {

void fill_devmode(const Printer &p, DEVMODE &dm)
{
  memset(&dm, 0, sizeof dm);
  size_t n = p.name.size() < size_t(CCHDEVICENAME - 1) ? p.name.size() : size_t(CCHDEVICENAME - 1);
  memcpy(dm.dmDeviceName, p.name.data(), n);
  dm.dmSpecVersion = 0x0401;
  dm.dmSize = sizeof(DEVMODE);
  dm.dmFields = DM_PAPERLENGTH | DM_PAPERWIDTH;
  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmPaperLength = tenth_mm(p.height);
  dm.dmPaperWidth = tenth_mm(p.width);
}

} // namespace kvprinti

BOOL OpenPrinter(const char *name, HANDLE *printer, PRINTER_DEFAULTS *)
{
  if (!printer)
    return fail(ERROR_INVALID_PARAMETER);
  *printer = nullptr;
  kvprinti::Printer p;
  if (LONG rc = kvprinti::load_printer(name, p))
    return fail(DWORD(rc));
  HANDLE h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!h)
    return FALSE;
  std::lock_guard<std::mutex> lk(g_mu);
  g_printers[reinterpret_cast<uintptr_t>(h)] = std::move(p);
  *printer = h;
  return TRUE;
}

BOOL ClosePrinter(HANDLE printer)
{
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_printers.erase(reinterpret_cast<uintptr_t>(printer)))
      return fail(ERROR_INVALID_HANDLE);
  }
  CloseHandle(printer);
  return TRUE;
}

BOOL GetPrinter(HANDLE printer, DWORD level, BYTE *buffer, DWORD size, DWORD *needed)
{
  kvprinti::Printer p;
  if (!find(printer, p))
    return fail(ERROR_INVALID_HANDLE);
  if (level != 2)
    return fail(ERROR_INVALID_LEVEL);
  if (!needed)
    return fail(ERROR_INVALID_PARAMETER);
  const std::string port = "KVSPOOL:", processor = "kvprint", datatype = "RAW";
  const std::string *texts[] = {&p.server, &p.name, &p.name, &port, &p.driver, &p.comment, &processor, &datatype};
  size_t total = sizeof(PRINTER_INFO_2) + alignof(DEVMODE) + sizeof(DEVMODE);
  for (const std::string *t : texts)
    total += t->size() + 1;
  *needed = DWORD(total);
  if (!buffer || size < total)
    return fail(ERROR_INSUFFICIENT_BUFFER);

  // The record first, then the device mode (aligned in the caller's memory), then the texts.
  uintptr_t at = reinterpret_cast<uintptr_t>(buffer) + sizeof(PRINTER_INFO_2);
  at = (at + alignof(DEVMODE) - 1) & ~uintptr_t(alignof(DEVMODE) - 1);
  DEVMODE dm;
  kvprinti::fill_devmode(p, dm);
  memcpy(reinterpret_cast<void *>(at), &dm, sizeof dm);
  PRINTER_INFO_2 info;
  memset(&info, 0, sizeof info);
  info.pDevMode = reinterpret_cast<DEVMODE *>(at);
  at += sizeof(DEVMODE);
  char *strings[8];
  for (size_t i = 0; i < 8; i++) {
    strings[i] = reinterpret_cast<char *>(at);
    memcpy(strings[i], texts[i]->c_str(), texts[i]->size() + 1);
    at += texts[i]->size() + 1;
  }
  info.pServerName = p.server.empty() ? nullptr : strings[0];
  info.pPrinterName = strings[1];
  info.pShareName = strings[2];
  info.pPortName = strings[3];
  info.pDriverName = strings[4];
  info.pComment = strings[5];
  info.pPrintProcessor = strings[6];
  info.pDatatype = strings[7];
  info.Priority = info.DefaultPriority = 1;
  memcpy(buffer, &info, sizeof info);
  return TRUE;
}
