// kvprint.h: the printing calls the servers use: printers of the spooler (OpenPrinter, GetPrinter at
// level 2, ClosePrinter) and a printer device context that draws lines of fixed-pitch text into a
// document (CreateDC, GetDeviceCaps, GetTextMetrics, StartDoc, StartPage, TextOut, EndPage, EndDoc,
// DeleteDC).
//
// A printer is a key of the registry below KVPRINT_PRINTERS_KEY (HKEY_LOCAL_MACHINE), named by the
// printer; a network name "\\host\printer" is the key ",,host,printer" (the registry's way of writing
// such a name). Only defined printers are ever used: no other machine is contacted. Values:
//   "Spooler"   REG_SZ  the command that takes a finished job on its standard input, for example
//                       "lp -d office": words separated by blanks, "double quotes" around a word with
//                       blanks; run without a shell (the first word is looked up in PATH)
//   "Format"    REG_SZ  "text" (default: one line per text row, a form feed between pages) or "pdf"
//   "PageWidth", "PageHeight"  REG_DWORD  in points (1/72 inch; default 595 x 842, A4)
//   "MarginX", "MarginY"       REG_DWORD  the unprintable edge in points (default 18)
//   "FontSize"  REG_DWORD  the height of a text line in points (default 10)
//   "Driver", "Comment"  REG_SZ  shown by GetPrinter (default driver "Korvane Print")
// Device units are points. The font is Courier: a character is 3/5 of the font size wide.
//
// A job is sent to its spooler command when EndDoc ends it; a command that cannot be started or ends
// with a status other than 0 fails the job. The error of a failed call is in GetLastError().
#pragma once

#include "kvsync.h"
#include "kvwin32.h"

#define KVPRINT_PRINTERS_KEY "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers"

typedef struct KVPRINT_DC *HDC;

inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_INVALID_LEVEL = 124;
inline constexpr LONG ERROR_INVALID_PRINTER_NAME = 1801;
inline constexpr LONG ERROR_INVALID_DATATYPE = 1804;
inline constexpr LONG ERROR_PRINT_CANCELLED = 63; // the spooler command failed
inline constexpr LONG ERROR_BAD_CONFIGURATION = 1610; // a printer entry that cannot be used
inline constexpr int SP_ERROR = -1;

inline constexpr int CCHDEVICENAME = 32;

// The device mode: the printer's default settings. Only the leading fields are kept.
typedef struct _DEVMODEA {
  BYTE dmDeviceName[CCHDEVICENAME]; // the printer's name, cut to 31 characters
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;        // sizeof(DEVMODE)
  WORD dmDriverExtra; // 0
  DWORD dmFields;     // DM_PAPERLENGTH | DM_PAPERWIDTH
  short dmOrientation; // DMORIENT_PORTRAIT
  short dmPaperSize;   // 0: given by length and width
  short dmPaperLength; // tenths of a millimetre
  short dmPaperWidth;
} DEVMODE;

inline constexpr DWORD DM_PAPERLENGTH = 0x4;
inline constexpr DWORD DM_PAPERWIDTH = 0x8;
inline constexpr short DMORIENT_PORTRAIT = 1;

typedef struct _PRINTER_DEFAULTSA {
  char *pDatatype;
  DEVMODE *pDevMode;
  DWORD DesiredAccess;
} PRINTER_DEFAULTS;

// Level 2 printer information; the texts and the device mode lie in the caller's buffer behind it.
typedef struct _PRINTER_INFO_2A {
  char *pServerName; // "\\host" of a network name, else null
  char *pPrinterName; // as opened
  char *pShareName;
  char *pPortName; // "KVSPOOL:"
  char *pDriverName;
  char *pComment;
  char *pLocation;
  DEVMODE *pDevMode;
  char *pSepFile;
  char *pPrintProcessor;
  char *pDatatype; // "RAW"
  char *pParameters;
  void *pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
} PRINTER_INFO_2;

// OpenPrinter (name, out handle, defaults or null): TRUE with a printer handle, FALSE with
// ERROR_INVALID_PRINTER_NAME when no such printer is defined (or its entry cannot be used).
BOOL OpenPrinter(const char *name, HANDLE *printer, PRINTER_DEFAULTS *defaults);

// GetPrinter (printer, level 2, buffer or null, its size, out size needed): FALSE with
// ERROR_INSUFFICIENT_BUFFER and the size in *needed when the buffer is too small, ERROR_INVALID_LEVEL
// for another level, ERROR_INVALID_HANDLE.
BOOL GetPrinter(HANDLE printer, DWORD level, BYTE *buffer, DWORD size, DWORD *needed);

// ClosePrinter (printer): FALSE with ERROR_INVALID_HANDLE for a handle that is not an open printer.
BOOL ClosePrinter(HANDLE printer);

// CreateDC (driver or null, device: the printer's name, output (must be null), device mode or null):
// a device context for the printer, or null (ERROR_INVALID_PRINTER_NAME, ERROR_NOT_SUPPORTED).
HDC CreateDC(const char *driver, const char *device, const char *output, const DEVMODE *devmode);

// DeleteDC (dc): frees the context; a document still open is dropped and not sent.
BOOL DeleteDC(HDC dc);

inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int PHYSICALWIDTH = 110;
inline constexpr int PHYSICALHEIGHT = 111;
inline constexpr int PHYSICALOFFSETX = 112;
inline constexpr int PHYSICALOFFSETY = 113;

// GetDeviceCaps (dc, index): the page's size and edges in device units; 0 for another index or a bad dc.
int GetDeviceCaps(HDC dc, int index);

typedef struct _TEXTMETRICA {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  BYTE tmFirstChar;
  BYTE tmLastChar;
  BYTE tmDefaultChar;
  BYTE tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily; // FF_MODERN, TMPF_FIXED_PITCH clear: a fixed-pitch font
  BYTE tmCharSet;
} TEXTMETRIC;

inline constexpr BYTE TMPF_FIXED_PITCH = 0x01; // set for a variable-pitch font (the Win32 meaning)
inline constexpr BYTE FF_MODERN = 0x30;
inline constexpr BYTE ANSI_CHARSET = 0;
inline constexpr LONG FW_NORMAL = 400;

// GetTextMetrics (dc, out metrics): the metrics of the context's font.
BOOL GetTextMetrics(HDC dc, TEXTMETRIC *metrics);

typedef struct _DOCINFOA {
  int cbSize;
  const char *lpszDocName;
  const char *lpszOutput;   // must be null: a job goes to the printer's spooler only
  const char *lpszDatatype; // null or "RAW"
  DWORD fwType;
} DOCINFO;

// StartDoc (dc, document): the job id (> 0), or SP_ERROR (a document already open, a bad datatype).
int StartDoc(HDC dc, const DOCINFO *doc);
// StartPage / EndPage (dc): > 0, or SP_ERROR outside a document or with a page (not) open.
int StartPage(HDC dc);
int EndPage(HDC dc);
// EndDoc (dc): ends the document (and an open page) and hands the job to the spooler command;
// > 0, or SP_ERROR when the command could not be started or failed (ERROR_PRINT_CANCELLED).
int EndDoc(HDC dc);

// TextOut (dc, x, y, text, length): draws `length` 8-bit characters with the top left of the first at
// (x, y) of the open page. Control characters are drawn as '?'. FALSE outside a page.
BOOL TextOut(HDC dc, int x, int y, const char *text, int length);
