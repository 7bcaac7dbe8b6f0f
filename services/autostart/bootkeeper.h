// bootkeeper.h: the service module of Bootkeeper, the auto-start service, and the helpers that find,
// build and run the installation's run script.
#pragma once
#include "kvcom.h"
#include "kvcom_service.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// Resource ids of the program's string table and registration script.
inline constexpr UINT IDS_SERVICENAME = 100;
inline constexpr UINT IDS_SETTINGS_KEY = 103;
inline constexpr UINT IDS_KVAPP_VALUE = 106;
inline constexpr UINT IDR_BOOTKEEPER = 100;

inline constexpr const char *BK_APPID = "{677E1972-E97A-11D3-B46D-00A024D58295}";
inline constexpr const char *BK_WARM_KEY = "Software\\Tarnwell\\Korvane\\Bootkeeper";
inline constexpr const char *BK_DEFAULT_ACCOUNT = "SVC_Bootkeeper";
inline constexpr size_t BK_KVAPP_MAX = 260;

extern KVRES_MODULE g_bk_resources;
extern const KVCOM_TYPELIB g_bk_typelib;

class CServiceModule : public KvServiceModule {
public:
  void Init(HINSTANCE instance);
  // Registration: the result to end the process with.
  HRESULT RegisterServer(BOOL typelib, BOOL service);
  HRESULT UnregisterServer();
  void Run() override;
  void LogEvent(const char *text);

  char m_szSettingsKey[260] = "";
  char m_szKvappValue[64] = "";
  bool m_bLogFile = true;
  std::string m_account; // the account the install gives the service, read before the old entry goes

protected:
  // The settings' account, checked, as host\account: no entry at all for one that cannot be used.
  bool ServiceAccount(std::string *object) override;
  // A stop while the script runs (or before it has started) sends it SIGTERM, once.
  void OnStop() override;

private:
  // The Kvapp directory of the settings; false when there is none to start.
  bool ReadSettings(std::string *kvapp);
  void StartScript(const std::string &kvapp);
  // The script pid runs from now until it has ended (0): a stop reaches it meanwhile.
  void Watch(pid_t pid);
  // SIGTERM to the running script, logged; with m_lock held.
  void TellScriptToStop();

  // The dispatcher's thread signals the script the run thread waits for: the run thread clears
  // m_script before it reaps the ended script, so that its pid can never be another's by then.
  std::mutex m_lock;
  pid_t m_script = 0;
  bool m_stopping = false;
};

extern CServiceModule _Module;

// The run script KVRUN.BAT in directory kvbin, matched without regard to case; 0 or the error:
// ENOENT when there is none, EACCES or EISDIR when it is there but cannot be run.
int bk_find_script(const char *kvbin, std::string *path);
// The script's argument vector: script, "-a" dir, "-i" name, "-w" when warm, "-s".
std::vector<std::string> bk_script_args(const std::string &script, const std::string &kvapp, const char *kvname,
                                        bool warm);
// The script's output: a new file "Bootkeeper..." (mode 0600) in $TMPDIR (default /tmp) when to_file,
// else /dev/null. 0 and the descriptor (and the file's path, "" for /dev/null), or the errno.
int bk_open_output(bool to_file, int *fd, std::string *path);
// Starts the script with its output on fd (standard output and error); 0 and its pid, or the errno.
int bk_spawn(const std::vector<std::string> &args, int fd, pid_t *pid);
// Waits without limit for the process to end, and leaves it unreaped: 0, -1 when it cannot be had.
int bk_wait_end(pid_t pid);
// Reaps the process, waiting without limit for its end: its wait status, -1 when it cannot be had.
int bk_wait(pid_t pid);
// The line that logs a wait status: "KVRUN exit code N" or "KVRUN ended by signal N (name)".
std::string bk_status_text(int status);
// The account the service is to run under, checked: 0, or the reason it cannot be used.
int bk_check_account(const std::string &account);
// The message of an account that cannot be used (rc from bk_check_account).
std::string bk_account_message(const std::string &account, int rc);
