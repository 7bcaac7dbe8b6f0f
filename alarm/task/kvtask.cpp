// The task class: construction in its two forms, the options of the start arguments, the run
// loop, the exit and the error number.
#include "kvtask.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "kvstart.h"

namespace {

// A string field of the given capacity (with its terminator): longer texts are cut.
std::string field(const char* s, size_t size) { return s ? std::string(s, strnlen(s, size - 1)) : std::string(); }

// The options of the command line (kvtask::CommandLine), "" when it gave none.
std::string g_command_line;

// The start arguments as a terminated text (the record's field need not end in a NUL), and the
// command line's options after them.
std::string args_of(const KV_TASK_INFO& info) {
  std::string a(info.args, strnlen(info.args, sizeof info.args));
  if (!g_command_line.empty()) a += (a.empty() ? "" : " ") + g_command_line;
  return a;
}

// The digit right after an option, or -1 when none follows.
int digit_after(const std::string& args, size_t at) {
  return at + 2 < args.size() && args[at + 2] >= '0' && args[at + 2] <= '9' ? args[at + 2] - '0' : -1;
}

}  // namespace

kvtask::kvtask(const char* name, const char* desc, const char* msgfile) {
  name_ = field(name, 33);
  desc_ = field(desc, 81);
  int id = kv_register_task(name_.c_str(), desc_.c_str());
  if (id < 0) {
    task_id_ = int16_t(id);
    last_error_ = id;
    kv_start_register_failed(name_.c_str(), id);
    return;
  }
  task_id_ = int16_t(id);
  msg_init(msgfile ? msgfile : "");
  read_environment(false);
  kv_get_task_info(task_id_, &info_);
  ReportStatus(KVTASK_RUNNING, "RUN");
  SetLogOptions();
  SetSleepOption();
}

kvtask::kvtask(const char* name, const char* desc, const char* app, const char* domain, const char* user,
               const char* msgfile)
    : keep_none_(true) {
  name_ = field(name, 33);
  desc_ = field(desc, 81);
  app_ = field(app, 17);
  domain_ = field(domain, 17);
  user_ = field(user, 17);
  int id = kv_register_task_in(name_.c_str(), desc_.c_str(), app_.c_str(), domain_.c_str(), user_.c_str());
  if (id < 0) {
    task_id_ = int16_t(id);
    last_error_ = id;
    kv_start_register_failed(name_.c_str(), id);
    return;
  }
  task_id_ = int16_t(id);
  msg_init(msgfile ? msgfile : "");
  kv_get_task_info(task_id_, &info_);
  SetLogOptions();
  ReportStatus(KVTASK_RUNNING, "RUN");
  // The sleep option is not read in this form; the interval keeps its default of 100.
}

kvtask::kvtask(kvtask_form form, const char* name, const char* desc) : form_(form) {
  name_ = field(name, 33);
  desc_ = field(desc, 81);
  if (form_ == kvtask_form::diag) sleep_ms_ = 1000;
  int id = kv_register_task(name_.c_str(), desc_.c_str());
  if (id < 0) {
    task_id_ = int16_t(id);
    last_error_ = id;
    kv_start_register_failed(name_.c_str(), id);
    return;
  }
  task_id_ = int16_t(id);
  msg_init(name_.c_str());
  read_environment(form_ == kvtask_form::diag);
  kv_get_task_info(task_id_, &info_);
  SetLogOptions();
  SetSleepOption();
  if (form_ == kvtask_form::alarm) ReportStatus(KVTASK_RUNNING, "RUN");
}

kvtask::~kvtask() {
  std::lock_guard<std::mutex> g(log_mu_);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

void kvtask::read_environment(bool with_kvapp) {
  char b[129];
  auto env = [&](const char* nm, size_t size) { return field(kv_get_env(nm, b, int(size)) ? b : "", size); };
  app_ = env("KVNAME", 17);
  // The Kvapp directory is a path: it gets its whole field, never a cut one.
  if (with_kvapp) kvapp_ = env("KVAPP", 129);
  domain_ = env("KVDOMAIN", 17);
  user_ = env("KVUSER", 17);
}

void kvtask::SetLogOptions() {
  std::string args = args_of(info_);
  const bool diag = form_ == kvtask_form::diag;
  int dbg = diag ? 1 : 0;
  size_t at = args.find("-d");
  if (at != std::string::npos) {
    int d = digit_after(args, at);
    dbg = diag ? (d >= 0 ? d : 1) : (d >= 1 ? d : 1);
    if (!diag) std::printf("Debugging turned on\n");
    else if (dbg > 0) {
      std::printf("%s: Debugging turned on\n", name_.c_str());
      if (dbg > 1) std::printf("%s: DBG - dbg_level %d\n", name_.c_str(), dbg);
    }
  }
  bool exact = args.find("-x") != std::string::npos;
  {
    std::lock_guard<std::mutex> g(log_mu_);
    debug_level_ = dbg;
    exact_ = exact;
    log_level_ = 0;
  }
  at = args.find("-l");
  if (at != std::string::npos) {
    int d = digit_after(args, at);
    {
      std::lock_guard<std::mutex> g(log_mu_);
      log_level_ = d >= 1 ? d : 1;
    }
    // The alarm form files its log below the application name, the diagnostic form below the
    // task name.
    open_log_file(diag ? name_ : app_);
  }
  std::fflush(stdout);
}

void kvtask::SetSleepOption() {
  std::string args = args_of(info_);
  size_t at = args.find("-s");
  if (at == std::string::npos) {
    sleep_ms_ = form_ == kvtask_form::diag ? 1000 : 100;
    return;
  }
  int32_t v = 0;
  for (size_t i = at + 2; i < args.size() && i < at + 6 && args[i] >= '0' && args[i] <= '9'; i++)
    v = v * 10 + (args[i] - '0');
  sleep_ms_ = v;
}

int32_t kvtask::StopRequested() { return kv_test_term(task_id_) == 1 ? KVTASK_STOP : 0; }

int32_t kvtask::Run() {
  while (StopRequested() == 0) kv_wait(task_id_, 1);
  return GetErrno();
}

void kvtask::Exit() {
  if (task_id_ < 0) return;
  if (form_ == kvtask_form::alarm) ReportStatus(KVTASK_STOPPED, "STOP");
  kv_exit_task(task_id_);
}

int32_t kvtask::GetErrno() {
  if (task_id_ < 0) return -1;
  last_error_ = kv_get_errno(task_id_);
  return last_error_;
}

std::string kvtask::AppDir() const { return std::string(info_.app_dir, strnlen(info_.app_dir, sizeof info_.app_dir)); }
std::string kvtask::StartArgs() const { return args_of(info_); }

void kvtask::CommandLine(int argc, char** argv) {
  g_command_line.clear();
  for (int i = 1; i < argc && argv; i++) g_command_line += (i == 1 ? "" : " ") + std::string(argv[i]);
}

void kvtask::SetKvapp(const char* dir) { kvapp_ = field(dir, 129); }

int kvtask::DebugLevel() {
  std::lock_guard<std::mutex> g(log_mu_);
  return debug_level_;
}
int kvtask::LogLevel() {
  std::lock_guard<std::mutex> g(log_mu_);
  return log_level_;
}
bool kvtask::ExactLevels() {
  std::lock_guard<std::mutex> g(log_mu_);
  return exact_;
}
int32_t kvtask::LogErrorState() {
  std::lock_guard<std::mutex> g(log_mu_);
  return log_error_;
}
std::string kvtask::LogPath() {
  std::lock_guard<std::mutex> g(log_mu_);
  return log_path_;
}
bool kvtask::LogFileOpen() {
  std::lock_guard<std::mutex> g(log_mu_);
  return log_fd_ >= 0;
}
