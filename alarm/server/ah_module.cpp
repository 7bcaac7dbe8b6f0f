// ah_module.cpp: Alerthub's service module: its class objects, its log, the end of a run by hand
// when the last lock goes, and the run thread (COM, the class objects and the alarm task on one
// thread).
#include "ah_alarm.h"
#include "ah_filter.h"
#include "ah_group.h"
#include "alerthub.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"
#include "kvdalsrv.h"
#include "kvevent.h"
#include "lbcoll.h"
#include "kvkernel.h"
#include "kvcom_term.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

CServiceModule _Module;

namespace {

std::atomic<int16_t> g_task_id{0};
// A SIGTERM or SIGINT that comes while the task is still being registered: the stop it asks for
// is made once the task can stop in order.
std::atomic<bool> g_stop_asked{false};

// A kernel environment value of at most 16 characters, or "".
std::string kernel_env(const char *name) {
  char value[17] = "";
  if (!kv_get_env(name, value, sizeof value)) {
    return "";
  }
  value[16] = '\0';
  return value;
}

} // namespace

int16_t ah_task_id() { return g_task_id.load(); }

void CServiceModule::Init(HINSTANCE instance) {
  static KVCOM_OBJMAP_ENTRY map[] = {
      KVCOM_OBJECT_ENTRY(CLSID_Alarm, CAlarm, IDR_ALARM)
      KVCOM_OBJECT_ENTRY(CLSID_LBColl, LBColl, IDR_LBCOLL)
      KVCOM_OBJECT_ENTRY(CLSID_AlarmFilter, CAlarmFilter, IDR_ALARMFILTER)
      KVCOM_OBJECT_ENTRY(CLSID_AlarmGroup, CAlarmGroup, IDR_ALARMGROUP)
      KVCOM_OBJECT_ENTRY_FACTORY(CLSID_AlarmServer, CAlarmServerClassFactory, IDR_ALARMSERVER)
      KVCOM_OBJECT_MAP_END};
  InitService(map, instance, &TYPELIB_KVALARMSERVERLib, IDS_SERVICENAME);
  m_bService = false;
}

void CServiceModule::LogEvent(const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  LogLine(line);
}

// The last lock given back outside service mode ends the run thread's wait like a stop control.
LONG CServiceModule::Unlock() {
  LONG n = KvComModule::Unlock();
  if (n == 0 && !m_bService && m_dwThreadID) {
    PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
  }
  return n;
}

// The run thread does not read its messages while the alarm task runs: a stop control's quit
// message does not end it, the server ends when the kernel ends its task.
//
// COM's default access holds for the class objects (own user, root and the AppID's
// AccessPermission): no descriptor that lets every caller in.
void CServiceModule::Run() {
  m_dwThreadID = GetCurrentThreadId();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  kvps_register_KVALARMSERVERLib();
  HRESULT hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
  if (FAILED(hr)) {
    // Another Alerthub serves the classes (or they cannot be published): this one does not run
    // its task beside it and leaves the other's entries and LocalServer32 alone.
    kvcom_log_not_serving(m_szServiceName, hr);
    m_exitCode = 1;
    m_bNotServed = true;
    RevokeClassObjects();
    CoUninitialize();
    return;
  }
  // From here on a stop signal stops the server in order: until the task can take it, it is
  // kept (else the process would end by the signal with its task half registered).
  g_stop_asked = false;
  kvcom_term_set_stop([] { g_stop_asked = true; });
  LogEvent("Service started");
  if (m_bService) {
    SetServiceStatus(SERVICE_RUNNING);
  }
  std::string app = kernel_env("KVNAME"), user = kernel_env("KVUSER");
  const char *dom = getenv("KVDOMAIN");
  std::string domain = dom && *dom ? dom : "shared";
  {
    CKVAlarmTask task(app.c_str(), domain.c_str(), user.c_str());
    if (task.TaskId() <= 0 || kv_test_term(0) != 0) {
      task.LogMessage(1, "Error in creating Task, could not get Task Id");
      m_exitCode = 1;  // the task class said why on standard error
      kvcom_term_set_stop(nullptr);
    } else {
      // SIGTERM and SIGINT stop the task as the run manager does, from its registration on (a
      // stop during the set-up ends the loop at once): the classes are then revoked in order.
      int16_t id = task.TaskId();
      kvcom_term_set_stop([id] { kv_signal_task(id, "ALERTHUB", KV_SIG_TERM); });
      if (g_stop_asked)
        kv_signal_task(id, "ALERTHUB", KV_SIG_TERM);
      kvdalsrv_set_task_id(task.TaskId());
      kvdalsrv_set_log(kvaltask_log_protocol);
      g_task_id = task.TaskId();
      kvaltask_publish(&task);
      task.ReportStatus(KVTASK_RUNNING, "Init");
      kv_mask_signal(task.TaskId(), 15, 0);
      task.ReportStatus(KVTASK_RUNNING, "INIT");
      // A failed first set-up is shown as an error; the loop still runs, and signal 15 sets up again.
      if (task.SetUp() != 0) {
        task.ReportStatus(KVTASK_ERROR, "Set-up failed");
      } else {
        task.ReportStatus(KVTASK_RUNNING, "Running");
      }
      task.SetLoopEndHook([] { CThreadMap::Instance().TerminateAll(); });
      task.Run();
      kvcom_term_set_stop(nullptr);
      task.ReportStatus(KVTASK_STOPPED, "Normal Shutdown");
      kvdalsrv_set_log(nullptr);
      g_task_id = 0;
      kvaltask_withdraw();
      task.Shutdown();
    }
  }
  RevokeClassObjects();
  CoUninitialize();
}
