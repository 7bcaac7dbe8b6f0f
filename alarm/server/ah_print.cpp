// ah_print.cpp: the printed alarm report: line texts of records and the job on the printer.
#include "ah_print.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "ah_propvalue.h"
#include "kvalprop.h"
#include "kvprint.h"

namespace {

// English state names by state number; anything above 6 is the last one.
const char *const kStates[] = {"Idle",           "Normal (Unack)",  "Acknowledged", "Active (Unack)",
                               "Active (Child)", "Active (Orphan)", "<unknown>"};

std::string field(const char *f, size_t size) { return std::string(f, strnlen(f, size)); }

// A record time in the runtime's ctime form without its line end, or one blank when unset.
std::string time_text(uint32_t seconds) {
  if (ah_filetime_of(seconds, 0) == 0) return " ";
  time_t t = time_t(int32_t(seconds));
  char buf[64] = "";
  if (!ctime_r(&t, buf)) return " ";
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The message with "$VA1$" to "$VA4$" replaced by the record's variables.
std::string message_text(const srr_alarm_rec &r) {
  const std::string m = field(r.text, sizeof r.text);
  std::string out;
  for (size_t i = 0; i < m.size(); i++) {
    if (m.compare(i, 3, "$VA") == 0 && i + 4 < m.size() && m[i + 3] >= '1' && m[i + 3] <= '4' && m[i + 4] == '$') {
      out += field(r.var[m[i + 3] - '1'], sizeof r.var[0]);
      i += 4;
      continue;
    }
    out += m[i];
  }
  return out;
}

std::string value_text(const srr_alarm_rec &r, LONG id) {
  switch (id) {
    case ALPROP_COMPOSITESTATE: return kStates[r.state > 6 ? 6 : r.state];
    case ALPROP_ARRANGEMENT:
    case ALPROP_GROUP: return field(r.group, sizeof r.group);
    case ALPROP_INITIAL_TIME: return time_text(r.t_initial);
    case ALPROP_NORMAL_TIME: return time_text(r.t_normal);
    case ALPROP_ACK_TIME: return time_text(r.t_ack);
    case ALPROP_PRIORITY: return std::to_string(r.priority);
    case ALPROP_AID: return std::to_string(r.aid);
    case ALPROP_LANID: return std::to_string(r.lan_id);
    case ALPROP_SEQ: return std::to_string(r.seq);
    case ALPROP_TAG: return field(r.tag, sizeof r.tag);
    case ALPROP_AREA: return field(r.area, sizeof r.area);
    // A report of alarms without their messages tells an operator little: the record's text,
    // its variables in place of their marks as a viewer shows them.
    case ALPROP_MESSAGE: return message_text(r);
    case 23: case 24: case 25: case 26: return field(r.var[id - ALPROP_VAR1], sizeof r.var[0]);
    case ALPROP_OPERATOR: return field(r.op, sizeof r.op);
    default: return "";
  }
}

// The open printer, its device context and the job's page state; closed and freed at the end of
// every path.
struct JOB {
  HANDLE printer = nullptr;
  HDC dc = nullptr;
  bool started = false;
  bool page_open = false;
  bool broken = false;  // a page could not be ended or started: every line fails
  int x = 0, y = 0, line_height = 0;
  long lines_per_page = 0, chars_per_line = 0, line = 0;

  ~JOB() {
    if (dc) DeleteDC(dc);  // drops a job that did not reach its end
    if (printer) ClosePrinter(printer);
  }

  bool open(const std::string &name) {
    if (!OpenPrinter(name.c_str(), &printer, nullptr)) return false;
    DWORD needed = 0;
    GetPrinter(printer, 2, nullptr, 0, &needed);
    if (needed < sizeof(PRINTER_INFO_2)) return false;
    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[needed]);
    if (!buf || !GetPrinter(printer, 2, buf.get(), needed, &needed)) return false;
    PRINTER_INFO_2 info;
    std::memcpy(&info, buf.get(), sizeof info);
    if (!info.pDevMode) return false;
    char device[CCHDEVICENAME + 1] = "";
    std::memcpy(device, info.pDevMode->dmDeviceName, CCHDEVICENAME);
    dc = CreateDC(info.pDriverName, device, nullptr, info.pDevMode);
    if (!dc) return false;
    TEXTMETRIC tm;
    if (!GetTextMetrics(dc, &tm)) return false;
    x = GetDeviceCaps(dc, PHYSICALOFFSETX);
    y = GetDeviceCaps(dc, PHYSICALOFFSETY);
    line_height = tm.tmHeight;
    // A page without a line or a character would never take a line: refused before anything prints.
    if (tm.tmHeight <= 0 || tm.tmAveCharWidth <= 0) return false;
    lines_per_page = (long(GetDeviceCaps(dc, PHYSICALHEIGHT)) - 2L * y) / tm.tmHeight;
    chars_per_line = (long(GetDeviceCaps(dc, PHYSICALWIDTH)) - 2L * x) / tm.tmAveCharWidth;
    if (lines_per_page <= 0 || chars_per_line <= 0) return false;
    DOCINFO di{sizeof(DOCINFO), AH_REPORT_TITLE, nullptr, "RAW", 0};
    if (StartDoc(dc, &di) <= 0) return false;
    started = true;
    if (StartPage(dc) <= 0) return false;
    page_open = true;
    return true;
  }

  bool print_piece(const char *text, size_t n) {
    if (broken) return false;
    if (line >= lines_per_page) {
      page_open = false;
      if (EndPage(dc) <= 0 || StartPage(dc) <= 0) {
        broken = true;
        return false;
      }
      page_open = true;
      line = 0;
    }
    if (!TextOut(dc, x, int(long(line_height) * line + y), text, int(n))) return false;
    line++;
    return true;
  }

  // A line longer than the page is wide goes out in pieces of the page's width.
  bool print(const std::string &s) {
    if (s.size() <= size_t(chars_per_line)) return print_piece(s.data(), s.size());
    for (size_t at = 0; at < s.size(); at += size_t(chars_per_line)) {
      size_t n = s.size() - at < size_t(chars_per_line) ? s.size() - at : size_t(chars_per_line);
      if (!print_piece(s.data() + at, n)) return false;
    }
    return true;
  }

  bool end() {
    if (page_open && EndPage(dc) <= 0) return false;
    page_open = false;
    started = false;
    return EndDoc(dc) > 0;
  }
};

}  // namespace

std::string ah_print_line(const srr_alarm_rec &rec, const std::vector<LONG> &ids) {
  std::string out;
  for (LONG id : ids) out += value_text(rec, id) + "   ";
  return out;
}

std::string ah_print_printer_name(const std::string &host, const std::string &printer) {
  if (host.rfind("\\\\", 0) == 0) return printer;
  return "\\\\" + host + "\\" + printer;
}

HRESULT ah_print_report(const std::string &printer, const std::vector<srr_alarm_rec> &recs,
                        const std::vector<LONG> &ids) {
  JOB job;
  if (!job.open(printer)) return E_FAIL;
  if (!job.print(AH_REPORT_TITLE)) return E_FAIL;
  for (int i = 0; i < 3; i++)
    if (!job.print("")) return E_FAIL;
  for (const srr_alarm_rec &r : recs)
    if (!job.print(ah_print_line(r, ids))) return E_FAIL;  // the rest of the job is dropped
  return job.end() ? S_OK : E_FAIL;
}
