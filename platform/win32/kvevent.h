// kvevent.h: the event log. Every report goes to syslog with the source as its ident, and also, as a
// line in syslog form, to the file that $KVEVENTLOG names (appended; tests read it).
//
// Line: "<Mmm dd hh:mm:ss> <host> <source>[<pid>]: <TYPE> <event id>: <text 1> <text 2> ...", line
// breaks in the texts written as blanks so that one report stays one line.
#pragma once
#include "kvsync.h"
#include "kvwin32.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// RegisterEventSource (server null or "", source): a handle for ReportEvent; null with
// ERROR_INVALID_PARAMETER for no source, RPC_S_SERVER_UNAVAILABLE (1722) for another machine.
HANDLE RegisterEventSource(const char *server, const char *source);
// ReportEvent (source, type, category, event id, user (ignored), count of texts, size of data (ignored),
// texts, data (ignored)). FALSE with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER.
BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD event_id, void *user, WORD count, DWORD data_size,
                 const char **strings, void *data);
BOOL DeregisterEventSource(HANDLE source);
