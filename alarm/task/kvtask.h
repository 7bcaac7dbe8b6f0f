// kvtask: the task class of the alarm programs. It registers the process as a kernel task, keeps
// the task's identity and task info record, reports each stage of the task's life in its status
// and message tags, writes a log with one level for the debugger output and one for a log file,
// runs the loop on the kernel's termination test and deregisters at the end.
//
// Two forms share the one class, chosen by the constructor:
//   - the alarm form (the alarm server's task): status codes 0 to 4 (others become 2), "RUN" at
//     the end of construction and "STOP" in Exit, texts of 79 characters in the message tag,
//     debugger output through OutputDebugString, -d off by default;
//   - the diagnostic form (the diagnostic interface): the identity also holds KVAPP, nothing is
//     reported by the constructor or by Exit, status codes are written as given, texts of 159
//     characters, the console is standard output and is on (level 1) unless -d0 is given.
//
// Options are read from the start arguments of the task info record, never from the command
// line: -d<n> debugger-output (console) level, -l<n> log-file level, -x exact levels (a line
// goes to an output only when its level equals that output's level), -s<ms> sleep interval.
//
// Every text is a message key first (msg_get gives the key itself when no file defines it) and
// is filled with its arguments by msg_format, never as a printf format. The log (file, levels and
// error state) has a lock of its own: the alarm server's COM threads log through the object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "kvkernel.h"
#include "kvmsg.h"

enum class kvtask_form { alarm, diag };

// Status codes of the status tag.
enum { KVTASK_STOPPED = 0, KVTASK_RUNNING = 1, KVTASK_ERROR = 2, KVTASK_INIT = 3, KVTASK_ENDED = 4 };

// StopRequested's answer when the kernel says the task is to stop.
constexpr int32_t KVTASK_STOP = 27;

class kvtask {
 public:
  using Args = std::initializer_list<MSG_ARG>;

  // Alarm form, identity from the kernel environment (kv_register_task).
  kvtask(const char* name, const char* desc, const char* msgfile);
  // Alarm form, explicit identity (kv_register_task_in); an empty string is kept as none.
  kvtask(const char* name, const char* desc, const char* app, const char* domain, const char* user,
         const char* msgfile);
  // Diagnostic form, identity from the kernel environment; the message file is the task name.
  kvtask(kvtask_form form, const char* name, const char* desc);

  // Closes the log file; never deregisters.
  virtual ~kvtask();
  kvtask(const kvtask&) = delete;
  kvtask& operator=(const kvtask&) = delete;

  // KVTASK_STOP when the kernel's termination test says the task is to stop, else 0.
  virtual int32_t StopRequested();
  // Waits on the kernel until a stop is requested; then GetErrno.
  virtual int32_t Run();
  // Alarm form: "STOP" with status 0, then deregistration; diagnostic form: deregistration only.
  // Nothing when the task is not registered.
  virtual void Exit();

  // Writes the key's text to the message tag and the status to the status tag, and logs the text
  // at level 1. 0, -1 without memory, else the failing kernel result.
  int32_t ReportStatus(int32_t status, const char* key, Args args = {});
  // One log line of the key's text at `level` (1 the most important).
  void LogMessage(int level, const char* key, Args args = {});
  // -1 when not registered; else the kernel's error number of the task, kept as the last error.
  int32_t GetErrno();

  kvtask_form Form() const { return form_; }
  int16_t TaskId() const { return task_id_; }
  int32_t LastError() const { return last_error_; }
  const KV_TASK_INFO& TaskInfo() const { return info_; }
  uint32_t StatusTag() const { return info_.status_tag; }
  uint32_t MessageTag() const { return info_.msg_tag; }
  std::string AppDir() const;     // the Kvapp directory of the task info record
  std::string StartArgs() const;  // its start arguments, and then the command line's (CommandLine)
  // The text of the last ReportStatus, whole (the message tag may hold less of it).
  const std::string& LastReport() const { return last_report_; }
  // The arguments of the program's command line, taken as options after the start arguments by
  // every task object made afterwards (a task started by hand gives them there).
  static void CommandLine(int argc, char** argv);
  const char* TaskName() const { return text(name_); }
  const char* Description() const { return text(desc_); }
  const char* AppName() const { return text(app_); }
  const char* Domain() const { return text(domain_); }
  const char* User() const { return text(user_); }
  const char* Kvapp() const { return text(kvapp_); }  // diagnostic form only
  int32_t SleepInterval() const { return sleep_ms_; }
  void SetKvapp(const char* dir);  // the diagnostic task's -a option

  // What the options set, and the log's state (for the derived tasks and the tests).
  int DebugLevel();
  int LogLevel();
  bool ExactLevels();
  int32_t LogErrorState();
  std::string LogPath();
  bool LogFileOpen();

 protected:
  void SetLogOptions();
  void SetSleepOption();

 private:
  const char* text(const std::string& s) const { return s.empty() && keep_none_ ? nullptr : s.c_str(); }
  void read_environment(bool with_kvapp);
  void open_log_file(const std::string& dir_name);
  bool passes(int line_level, int output_level) const;
  void write_file_line(const std::string& line);

  kvtask_form form_ = kvtask_form::alarm;
  bool keep_none_ = false;  // the explicit identity keeps an empty string as none
  int16_t task_id_ = -1;
  int32_t last_error_ = 0;
  std::string name_, desc_, app_, domain_, user_, kvapp_;
  KV_TASK_INFO info_{};
  int32_t sleep_ms_ = 100;
  std::string last_report_;

  // The log; everything below is guarded by log_mu_.
  std::mutex log_mu_;
  std::string log_path_;
  int log_fd_ = -1;
  int debug_level_ = 0;
  int log_level_ = 0;
  bool exact_ = false;
  int32_t log_error_ = 0;
};
