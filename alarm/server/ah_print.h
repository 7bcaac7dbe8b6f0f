// ah_print.h: the printed alarm report of an alarm filter: the line of one alarm record for the
// client's printed property ids, and the report (title, three empty lines, a line per alarm) on a
// printer of the spooler, with lines split at the page's width and pages broken at its height.
#pragma once

#include <string>
#include <vector>

#include "kvcom.h"
#include "kvdalsrv.h"

// The report's title, also its document name.
inline constexpr const char *AH_REPORT_TITLE = "Alerthub Present Alarm Report";

// The printed line of a record: each id's value text followed by three blanks (ids without a printed
// value give the blanks alone).
std::string ah_print_line(const srr_alarm_rec &rec, const std::vector<LONG> &ids);

// The printer name of Print(hostName, printerName): "\\host\printer", or the printer name alone when
// the host name already begins with two backslashes.
std::string ah_print_printer_name(const std::string &host, const std::string &printer);

// Prints the report of these records (in their order) on the printer: S_OK, or E_FAIL when the
// printer cannot be opened, its page holds no line or no character, the job cannot be started, a
// line cannot be printed, or the spooler fails the job. The printer is closed in every case.
HRESULT ah_print_report(const std::string &printer, const std::vector<srr_alarm_rec> &recs,
                        const std::vector<LONG> &ids);
