// kvsvc.h: the service control calls. A service is an entry of the registry below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>; a started service runs under the
// supervisor of the `kvsvc` command, which keeps its reported status and answers on a Unix-domain
// socket (kvsvc_ipc.h). The service's own side (dispatcher, control handler, status reports) talks
// to its supervisor over the socket named by KV_SCM_FD.
//
// Calls return the Win32 results; the error of a failed call is in GetLastError().
//
// Entry values: "ImagePath" (program file), "Arguments" (REG_MULTI_SZ, one argument each),
// "DisplayName", "Type", "Start", "ErrorControl" (DWORD), "ObjectName" (account),
// "DependOnService" (REG_MULTI_SZ). No password is ever stored.
#pragma once
#include "kvsync.h"
#include "kvwin32.h"

typedef struct KVSVC_HANDLE *SC_HANDLE;
typedef struct KVSVC_STATUS_HANDLE *SERVICE_STATUS_HANDLE;

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS;

typedef void (*LPSERVICE_MAIN_FUNCTION)(DWORD argc, char **argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD control, DWORD event_type, void *event_data, void *context);

typedef struct _SERVICE_TABLE_ENTRY {
  const char *lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
} SERVICE_TABLE_ENTRY;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Access rights (accepted; the registry's file rights decide what can be changed).
inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_START = 0x10;
inline constexpr DWORD SERVICE_STOP = 0x20;
inline constexpr DWORD SERVICE_INTERROGATE = 0x80;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD DELETE = 0x10000;

// Results the callers test.
inline constexpr LONG NO_ERROR = 0;
inline constexpr LONG ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr LONG ERROR_INVALID_NAME = 123;
inline constexpr LONG ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr LONG ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr LONG ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr LONG ERROR_SERVICE_DISABLED = 1058;
inline constexpr LONG ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr LONG ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr LONG ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr LONG ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr LONG ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr LONG ERROR_PROCESS_ABORTED = 1067;
inline constexpr LONG ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr LONG ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr LONG ERROR_SERVICE_EXISTS = 1073;
inline constexpr LONG ERROR_DUPLICATE_SERVICE_NAME = 1078;
inline constexpr LONG ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr LONG RPC_S_SERVER_UNAVAILABLE = 1722;

// The registry path of the service entries, below HKEY_LOCAL_MACHINE.
inline constexpr const char *KVSVC_SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";

// ---- the control manager's side --------------------------------------------------------------------
// OpenSCManager (machine null or "", database null or "ServicesActive", access): a handle for the calls
// below. Another machine: RPC_S_SERVER_UNAVAILABLE; another database: ERROR_DATABASE_DOES_NOT_EXIST.
SC_HANDLE OpenSCManager(const char *machine, const char *database, DWORD access);
// CreateService: writes the entry (dependencies as a double-NUL list, account null = "LocalSystem";
// the password is not kept). ERROR_SERVICE_EXISTS, ERROR_DUPLICATE_SERVICE_NAME (display name taken),
// ERROR_INVALID_NAME (empty, '\' or '/', over 256 characters), ERROR_INVALID_PARAMETER (no program,
// unknown start type or error control).
SC_HANDLE CreateService(SC_HANDLE scm, const char *name, const char *display, DWORD access, DWORD type,
                        DWORD start, DWORD error_control, const char *binary_path, const char *group,
                        DWORD *tag_id, const char *dependencies, const char *account, const char *password);
// OpenService: ERROR_SERVICE_DOES_NOT_EXIST when there is no entry of that name.
SC_HANDLE OpenService(SC_HANDLE scm, const char *name, DWORD access);
// ChangeServiceConfig: SERVICE_NO_CHANGE / null leave a field as it is.
BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control, const char *binary_path,
                         const char *group, DWORD *tag_id, const char *dependencies, const char *account,
                         const char *password, const char *display);
// QueryServiceStatus: the status its supervisor keeps; SERVICE_STOPPED when none runs.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status);
// ControlService: delivers the control to the service's handler and gives back its status.
// ERROR_SERVICE_NOT_ACTIVE when it does not run, ERROR_INVALID_SERVICE_CONTROL when the service does not
// accept the control, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is start- or stop-pending (or its
// program still runs but no longer takes controls),
// ERROR_ACCESS_DENIED for a caller that is neither root nor the one who started it, else the
// handler's answer (a Handler without answer: NO_ERROR).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
// DeleteService: removes the entry (a running service keeps running); ERROR_SERVICE_MARKED_FOR_DELETE
// when it is gone already.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- the service's side ----------------------------------------------------------------------------
// StartServiceCtrlDispatcher: runs the service main routine named in the table (first entry; the table
// ends with a null entry) on a thread of its own, delivers the controls to its handler, and returns
// when the main routine has returned. Without KV_SCM_FD (not started by `kvsvc`): FALSE,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY *table);
// RegisterServiceCtrlHandler(Ex): the status handle; null with ERROR_SERVICE_NOT_IN_EXE for a name the
// dispatcher does not run, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT without a dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char *name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char *name, LPHANDLER_FUNCTION_EX handler, void *context);
// SetServiceStatus: reports the status to the supervisor. ERROR_INVALID_HANDLE, ERROR_INVALID_DATA for
// an unknown state.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS *status);
