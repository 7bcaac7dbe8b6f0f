// Printing: printer entries of the registry, device contexts and pages, text and PDF jobs handed to
// real spooler commands (tee into a file, false, a missing program), PDF read back with pdftotext.
#include "kvprint.h"
#include "kvreg.h"
#include "kvtestreg.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvprint_test {

namespace {

// Drives the printing functions with printers defined in a private registry and with real commands
// as their spoolers. The fixture writes a printer's key, by default with a tee command that copies
// the job into a file, and can print a whole document from device context to EndDoc. Tests then
// compare the file's bytes, or the text that pdftotext finds in it, with what was drawn. Others
// call the functions singly to check handles, the order of document calls and the error codes.
struct Value {
  const char *name;
  bool number;
  // Must not be null when number is false, because define takes its length.
  const char *text;
  DWORD num;
};

class PrintTest : public PrivateRegistry {
protected:
  PrintTest() : PrivateRegistry("kvprint") {}

  // Defines a printer (key name as the registry writes it) whose spooler copies the job into `out`.
  void define(const char *key, std::vector<Value> values, bool with_spooler = true)
  {
    HKEY k = nullptr;
    std::string path = std::string(KVPRINT_PRINTERS_KEY) + "\\" + key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The output path holds a blank ("job out"), so the quotes are needed to keep it one argument.
    std::string tee = "tee \"" + out() + "\"";
    // The row only borrows the text of tee, which lives until the values are written. It goes in
    // first, so a Spooler row given by the caller would be written later and replace it; tests
    // with their own command pass false instead.
    if (with_spooler)
      values.insert(values.begin(), Value{"Spooler", false, tee.c_str(), 0});
    for (const Value &v : values) {
      if (v.number)
        RegSetValueEx(k, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v.num), sizeof v.num);
      else
        RegSetValueEx(k, v.name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.text), DWORD(strlen(v.text) + 1));
    }
    RegCloseKey(k);
  }
  std::string out() const { return (dir / "job out").string(); }
  // A file that is not there reads as an empty string, the same as an empty job.
  std::string read_out() const
  {
    std::ifstream f(out(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Prints pages of (x, y, text) on the printer; the result of EndDoc.
  struct Draw {
    int x, y;
    std::string text;
  };
  int print(const char *printer, const std::vector<std::vector<Draw>> &pages)
  {
    HDC dc = CreateDC(nullptr, printer, nullptr, nullptr);
    // ASSERT returns without a value and cannot be used in a function that returns int, so the
    // null context is left by hand below.
    EXPECT_NE(dc, nullptr);
    if (!dc)
      return SP_ERROR;
    DOCINFO di{sizeof(DOCINFO), "doc", nullptr, "RAW", 0};
    EXPECT_GT(StartDoc(dc, &di), 0);
    for (const auto &page : pages) {
      EXPECT_GT(StartPage(dc), 0);
      // A page without draws still gets its StartPage and EndPage and so counts as a blank page.
      for (const Draw &d : page)
        EXPECT_TRUE(TextOut(dc, d.x, d.y, d.text.data(), int(d.text.size())));
      EXPECT_GT(EndPage(dc), 0);
    }
    // Callers look at GetLastError after print returns, so the DeleteDC below must leave the error
    // of a failed EndDoc in place.
    int rc = EndDoc(dc);
    EXPECT_TRUE(DeleteDC(dc));
    return rc;
  }
};

TEST_F(PrintTest, OpenGetAndCloseAPrinter)
{
  define("office", {{"Driver", false, "Line Printer", 0}, {"Comment", false, "hall 2", 0}});
  // A key name cannot hold a backslash, so commas stand for them: this key is the printer
  // \\plant1\alarms opened further down.
  define(",,plant1,alarms", {});
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinter("Office", &h, nullptr)); // names without regard to case, as registry keys
  DWORD needed = 0;
  // The usual first call with no buffer: it fails but leaves the size to allocate in needed.
  EXPECT_FALSE(GetPrinter(h, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // The strings and the device mode need room beyond the struct itself.
  ASSERT_GT(needed, sizeof(PRINTER_INFO_2));
  // One byte too few must be refused as well, not filled in part.
  std::vector<BYTE> small(needed - 1);
  EXPECT_FALSE(GetPrinter(h, 2, small.data(), DWORD(small.size()), &needed));
  auto *buf = new BYTE[needed];
  ASSERT_TRUE(GetPrinter(h, 2, buf, needed, &needed));
  auto *pi = reinterpret_cast<PRINTER_INFO_2 *>(buf);
  // The name comes back as the caller wrote it, "Office", not as the key "office".
  EXPECT_STREQ(pi->pPrinterName, "Office");
  EXPECT_EQ(pi->pServerName, nullptr);
  EXPECT_STREQ(pi->pDriverName, "Line Printer");
  EXPECT_STREQ(pi->pComment, "hall 2");
  EXPECT_STREQ(pi->pDatatype, "RAW");
  ASSERT_NE(pi->pDevMode, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(pi->pDevMode->dmDeviceName), "Office");
  EXPECT_EQ(pi->pDevMode->dmSize, sizeof(DEVMODE));
  EXPECT_FALSE(GetPrinter(h, 1, buf, needed, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
  delete[] buf;
  EXPECT_TRUE(ClosePrinter(h));
  // A closed handle is refused by ClosePrinter and, below, by GetPrinter.
  EXPECT_FALSE(ClosePrinter(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetPrinter(h, 2, nullptr, 0, &needed));

  // A network name is a defined printer too, and shows its server.
  ASSERT_TRUE(OpenPrinter("\\\\plant1\\alarms", &h, nullptr));
  GetPrinter(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> nb(needed + 16);
  ASSERT_TRUE(GetPrinter(h, 2, nb.data() + 0, needed, &needed));
  PRINTER_INFO_2 info;
  // The copy is properly aligned whatever the buffer's address, but its pointers still refer to
  // the data behind nb, which must outlive them.
  memcpy(&info, nb.data(), sizeof info);
  EXPECT_STREQ(info.pServerName, "\\\\plant1");
  EXPECT_STREQ(info.pPrinterName, "\\\\plant1\\alarms");
  ClosePrinter(h);
}

TEST_F(PrintTest, OnlyUsableEntriesOfDefinedPrintersOpen)
{
  define("good", {});
  define("badformat", {{"Format", false, "postscript", 0}});
  // The number is left out and so is 0: a font size of zero makes the printer unusable.
  define("nofont", {{"FontSize", true, nullptr, 0}});
  // Two margins of 51 take 102 points of a page 100 wide, which leaves nothing to print on.
  define("bigmargin", {{"PageWidth", true, nullptr, 100}, {"MarginX", true, nullptr, 51}});
  // 595 is a good width as a number, but here it is stored as text, and a value of the wrong type
  // is refused rather than converted.
  define("textwidth", {{"PageWidth", false, "595", 0}});
  define("nospooler", {}, false);
  define("openquote", {{"Spooler", false, "lp -d \"office", 0}}, false);
  struct Case {
    const char *name;
    bool opens;
  } cases[] = {
      {"good", true},         {"badformat", false}, {"nofont", false},   {"bigmargin", false},
      {"textwidth", false},   {"nospooler", false}, {"openquote", false}, {"unknown", false},
      {"\\\\otherhost\\good", false}, {"go,od", false}, {"", false},
      {"good\\..\\good", false}, // the name is one key, never a path
  };
  // OpenPrinter and CreateDC must agree on each name. One bad value makes the whole printer
  // unknown; no default takes its place.
  for (const Case &c : cases) {
    HANDLE h = nullptr;
    BOOL ok = OpenPrinter(c.name, &h, nullptr);
    EXPECT_EQ(ok, c.opens ? TRUE : FALSE) << c.name;
    if (ok)
      ClosePrinter(h);
    else
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PRINTER_NAME)) << c.name;
    HDC dc = CreateDC(nullptr, c.name, nullptr, nullptr);
    EXPECT_EQ(dc != nullptr, c.opens) << c.name;
    if (dc)
      DeleteDC(dc);
  }
  HANDLE h = nullptr;
  EXPECT_FALSE(OpenPrinter(nullptr, &h, nullptr));
}

TEST_F(PrintTest, DeviceContextMetricsAndItsChecks)
{
  // No values at all: the checks below pin the defaults, a page of 595 x 842 points with margins
  // of 18 and a font of 10.
  define("a4", {});
  define("small", {{"Driver", false, "Tiny", 0},
                   {"PageWidth", true, nullptr, 300},
                   {"PageHeight", true, nullptr, 200},
                   {"MarginX", true, nullptr, 0},
                   {"MarginY", true, nullptr, 10},
                   {"FontSize", true, nullptr, 12}});
  define("a long printer name of more than 31 chars", {});
  HDC dc = CreateDC("Korvane Print", "a4", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), 595);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALHEIGHT), 842);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), 18);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETY), 18);
  EXPECT_EQ(GetDeviceCaps(dc, 12345), 0);
  TEXTMETRIC tm;
  ASSERT_TRUE(GetTextMetrics(dc, &tm));
  EXPECT_EQ(tm.tmHeight, 10);
  EXPECT_EQ(tm.tmAveCharWidth, 6);
  EXPECT_EQ(tm.tmMaxCharWidth, tm.tmAveCharWidth);
  // The Win32 flag reads the wrong way round: the bit set means variable pitch, so 0 is what a
  // fixed pitch font reports.
  EXPECT_EQ(tm.tmPitchAndFamily & TMPF_FIXED_PITCH, 0);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  // A deleted context answers 0, the same as an unknown index above.
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), 0);
  EXPECT_FALSE(GetTextMetrics(dc, &tm));

  dc = CreateDC("Tiny", "small", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALHEIGHT), 200);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), 0);
  ASSERT_TRUE(GetTextMetrics(dc, &tm));
  EXPECT_EQ(tm.tmHeight, 12);
  // The width is six tenths of the font size in whole points: 10 gives 6, and 12 gives 7.2, kept
  // as 7.
  EXPECT_EQ(tm.tmAveCharWidth, 7);
  DeleteDC(dc);

  // The device mode keeps 31 characters of a name; that beginning finds the printer.
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinter("a long printer name of more than 31 chars", &h, nullptr));
  DWORD needed = 0;
  GetPrinter(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  ASSERT_TRUE(GetPrinter(h, 2, buf.data(), needed, &needed));
  auto *pi = reinterpret_cast<PRINTER_INFO_2 *>(buf.data());
  const char *dev = reinterpret_cast<const char *>(pi->pDevMode->dmDeviceName);
  // The full name has 41 characters and is cut to "a long printer name of more tha", which leaves
  // room for the NUL in 32 bytes.
  EXPECT_EQ(strlen(dev), 31u);
  // Opens the context the way a program does that only has the PRINTER_INFO_2 at hand.
  dc = CreateDC(pi->pDriverName, dev, nullptr, pi->pDevMode);
  EXPECT_NE(dc, nullptr);
  DeleteDC(dc);
  ClosePrinter(h);

  // A driver name may be null, but one that is given has to match the printer's.
  EXPECT_EQ(CreateDC("Other Driver", "a4", nullptr, nullptr), nullptr);
  EXPECT_EQ(CreateDC(nullptr, "a4", "/tmp/file.prn", nullptr), nullptr); // jobs go to the spooler only
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(CreateDC(nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(PrintTest, TextJobRowsPagesAndClipping)
{
  // 100 x 60 points, no margins, font 10: 16 columns of 6 points, 6 rows.
  define("tiny", {{"PageWidth", true, nullptr, 100},
                  {"PageHeight", true, nullptr, 60},
                  {"MarginX", true, nullptr, 0},
                  {"MarginY", true, nullptr, 0}});
  ASSERT_GT(print("tiny", {{{0, 0, "title"},
                            {0, 10, ""},
                            {0, 30, "0123456789abcdefXYZ"}, // cut at 16 columns
                            {12, 40, "a(b)\x01"},
                            {48, 40, "c"}, // column 8, a blank between
                            {0, 60, "below the page"},
                            {-5, 0, "left of the page"}},
                           {},
                           {{0, 20, "p3"}}}),
            0);
  // Row is y / 10 and column is x / 6. In row 4, x 12 gives two leading blanks, the control
  // character prints as '?' in column 6 and "c" lands in column 8. Empty row 5 is not written.
  // Text at y 60 or at a negative x is dropped whole. A form feed stands between pages, so the
  // blank second page shows as two in a row.
  EXPECT_EQ(read_out(), std::string("title\n\n\n0123456789abcdef\n  a(b)? c\n") + "\f" + "\f\n\np3\n");
}

TEST_F(PrintTest, StatesOfADocument)
{
  define("p", {});
  HDC dc = CreateDC(nullptr, "p", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  DOCINFO di{sizeof(DOCINFO), "doc", nullptr, nullptr, 0};
  // Before StartDoc there is neither a document nor a page, so all three calls fail.
  EXPECT_EQ(StartPage(dc), SP_ERROR);
  EXPECT_EQ(EndDoc(dc), SP_ERROR);
  EXPECT_FALSE(TextOut(dc, 20, 20, "x", 1));
  DOCINFO bad{sizeof(DOCINFO), "doc", nullptr, "EMF", 0};
  EXPECT_EQ(StartDoc(dc, &bad), SP_ERROR);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATATYPE));
  DOCINFO to_file{sizeof(DOCINFO), "doc", "/tmp/x.prn", nullptr, 0};
  EXPECT_EQ(StartDoc(dc, &to_file), SP_ERROR);
  int job = StartDoc(dc, &di);
  EXPECT_GT(job, 0);
  EXPECT_EQ(StartDoc(dc, &di), SP_ERROR);
  // A document alone is not enough: text and EndPage need an open page.
  EXPECT_FALSE(TextOut(dc, 20, 20, "x", 1));
  EXPECT_EQ(EndPage(dc), SP_ERROR);
  EXPECT_GT(StartPage(dc), 0);
  EXPECT_EQ(StartPage(dc), SP_ERROR);
  EXPECT_FALSE(TextOut(dc, 20, 20, "x", -1));
  EXPECT_FALSE(TextOut(dc, 20, 20, nullptr, 1));
  // 18, 18 is the corner inside the default margins, row 0 and column 0, so the line has no
  // leading blanks.
  EXPECT_TRUE(TextOut(dc, 18, 18, "kept", 4));
  // Text far off the page succeeds and prints nothing; the row and column worked out from such
  // coordinates must not overflow or add lines.
  EXPECT_TRUE(TextOut(dc, 2000000000, 2000000000, "far away", 8));
  // A document ended with its page open prints that page; the next document has its own job id.
  EXPECT_GT(EndDoc(dc), 0);
  EXPECT_EQ(read_out(), "kept\n");
  EXPECT_GT(StartDoc(dc, &di), job);
  EXPECT_GT(StartPage(dc), 0);
  EXPECT_TRUE(TextOut(dc, 18, 18, "dropped", 7));
  // Takes away the first document's output, so that a file found afterwards could only come from
  // the dropped one.
  std::filesystem::remove(out());
  EXPECT_TRUE(DeleteDC(dc)); // an unfinished document is dropped, nothing is sent
  EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(PrintTest, SpoolerCommandsDecideTheJob)
{
  std::string script = (dir / "spool.sh").string();
  {
    // The block closes the stream, so the script is complete and no longer open for writing when
    // it is run.
    std::ofstream f(script);
    // The script copies the job only if both arguments arrive exactly as expected; otherwise it
    // exits with a failure and EndDoc reports an error.
    f << "#!/bin/sh\n[ \"$1\" = 'two words' ] && [ \"$2\" = '$HOME;x' ] && cat > \"$3\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // A shell would expand $HOME and end the command at the semicolon.
  std::string args = "\"" + script + "\" \"two words\" $HOME;x \"" + out() + "\"";
  define("args", {{"Spooler", false, args.c_str(), 0}}, false);
  define("fails", {{"Spooler", false, "false", 0}}, false);
  define("missing", {{"Spooler", false, "kvprint-no-such-program", 0}}, false);
  define("reads-nothing", {{"Spooler", false, "true", 0}}, false);

  // Arguments reach the command as written, without a shell between.
  ASSERT_GT(print("args", {{{18, 18, "via script"}}}), 0);
  EXPECT_EQ(read_out(), "via script\n");
  // One command runs and exits with a failure, the other cannot be started; the caller sees the
  // same error for both.
  for (const char *p : {"fails", "missing"}) {
    EXPECT_EQ(print(p, {{{18, 18, "x"}}}), SP_ERROR) << p;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PRINT_CANCELLED)) << p;
  }
  // The command starts without the signals the calling thread blocks.
  define("unblocked", {{"Spooler", false, "grep -Eq \"^SigBlk:[[:space:]]*0+$\" /proc/self/status", 0}}, false);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The mask is inherited across fork and exec unless it is reset. The old one is put back below
  // so that later tests are not affected.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  EXPECT_GT(print("unblocked", {{{18, 18, "x"}}}), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // A big job for a command that never reads it does not block.
  std::vector<Draw> lines;
  // The lines fill the default page: 806 points of height give 80 rows, and 559 of width give 93
  // columns for 90 characters.
  for (int i = 0; i < 80; i++)
    lines.push_back({18, 18 + 10 * i, std::string(90, 'x')});
  // 300 pages of 80 lines with 91 bytes each make about 2.2 MB, far more than a pipe holds. The
  // command exits without reading, and its exit code of 0 still makes the job a success.
  std::vector<std::vector<Draw>> pages(300, lines);
  EXPECT_GT(print("reads-nothing", pages), 0);
}

// pdftotext of a PDF file, as its lines with trailing blanks dropped.
std::vector<std::string> pdf_lines(const std::string &file)
{
  // Error output is merged in, so a missing pdftotext shows up in the compared lines. The quotes
  // carry the blank in the path.
  std::string cmd = "pdftotext -layout -enc UTF-8 '" + file + "' - 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string all;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
    all.append(buf, n);
  if (p)
    pclose(p);
  std::vector<std::string> lines;
  std::stringstream ss(all);
  std::string line;
  while (std::getline(ss, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f'))
      line.pop_back();
    // pdftotext ends a page with a form feed, which lands at the start of the next page's first
    // line.
    if (!line.empty() && line[0] == '\f')
      line.erase(0, 1);
    lines.push_back(line);
  }
  // The form feed after the last page leaves an empty line, which is dropped here; blank lines
  // between texts stay.
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

TEST_F(PrintTest, PdfJobReadsBackAsItsLines)
{
  define("pdf", {{"Format", false, "pdf", 0}});
  // Parentheses and backslashes have a meaning in PDF strings and must come back unchanged. The
  // single byte e9 is read back as the two UTF-8 bytes c3 a9.
  ASSERT_GT(print("pdf", {{{18, 18, "Report (1) \\ 100%"}, {18, 28, ""}, {18, 38, "caf\xe9   T1   5"}},
                          {{18, 18, "second page"}}}),
            0);
  std::string pdf = read_out();
  // A search from the end limited to position 0, which is a test for the beginning of the string.
  ASSERT_EQ(pdf.rfind("%PDF-1.4", 0), 0u);
  auto lines = pdf_lines(out());
  std::vector<std::string> expect = {"Report (1) \\ 100%", "", "caf\xc3\xa9   T1   5", "second page"};
  EXPECT_EQ(lines, expect);
}

} // namespace

}  // namespace kvprint_test
