// Environment, clock, console and the layer's own formatted print (used for object names
// and console texts; it writes every line end as carriage return and line feed).
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvshm.h"

// Wraps the system services the layer leans on and formats its texts. Environment, clock, command
// line and program name are copied into the caller's buffers, cut to fit. Process and thread ids
// are cached until a fork, and a process is recognised by its id together with the start time read
// from /proc. The formatted print sends its output through one character writer, which expands
// line ends, and writes without a length limit, while the object names are built by snprintf into
// 64-byte buffers.
char* ker_getenv(const char* name, char* buf, int size) {
  if (buf && size > 0) buf[0] = 0;
  if (!name) return nullptr;
  const char* v = std::getenv(name);
  if (!v) return nullptr;
  if (!buf || size <= 0) return nullptr;
  std::snprintf(buf, size_t(size), "%s", v);
  return buf;
}

// Milliseconds of the monotonic clock, cut to 32 bits: the count wraps after about 49.7 days, so
// compare two values by unsigned subtraction, not by size.
uint32_t ker_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

int ker_get_time(uint32_t* ticks, KER_TIME* t) {
  if (ticks) *ticks = ker_ticks();
  if (t) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    time_t s = ts.tv_sec;
    localtime_r(&s, &lt);
    t->hour = uint16_t(lt.tm_hour);
    t->minute = uint16_t(lt.tm_min);
    t->second = uint16_t(lt.tm_sec);
    // Nanoseconds divided by ten million: 987654321 gives 98. The month and year below are shifted
    // because tm counts months from 0 and years from 1900.
    t->hundredths = uint16_t(ts.tv_nsec / 10000000);
    t->day = uint16_t(lt.tm_mday);
    t->month = uint16_t(lt.tm_mon + 1);
    t->year = uint16_t(lt.tm_year + 1900);
    t->wday = uint16_t(lt.tm_wday);
  }
  return 0;
}

// Process and thread ids are asked on every kernel call: keep them, and forget them in the
// child of a fork.
static uint32_t g_pid;
// Starts at 1 and moves on in the child of each fork, so a thread's kept id can be told to be out
// of date.
static unsigned g_forkgen = 1;
static void after_fork() {
  g_pid = 0;
  g_forkgen++;
}
// The function-local static registers the handler once, however many threads come here; the
// handler runs in the child only.
static void watch_forks() {
  static const bool once = [] { return pthread_atfork(nullptr, nullptr, after_fork) == 0; }();
  (void)once;
}

// Zero means not yet asked. Threads that arrive together may each ask, but they store the same
// number, so a relaxed store is enough. The fork handler is in place before the id is kept.
uint32_t ker_getpid() {
  uint32_t p = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
  if (!p) {
    watch_forks();
    p = uint32_t(getpid());
    __atomic_store_n(&g_pid, p, __ATOMIC_RELAXED);
  }
  return p;
}

// The forking thread lives on in the child with its thread-local copy of the parent's id; the
// changed generation makes it ask again.
int ker_gettid() {
  static thread_local int tid;
  static thread_local unsigned gen;
  unsigned g = __atomic_load_n(&g_forkgen, __ATOMIC_RELAXED);
  if (!tid || gen != g) {
    watch_forks();
    tid = int(syscall(SYS_gettid));
    gen = g;
  }
  return tid;
}

int ker_get_cmdline(char* buf, int size) {
  if (!buf || size <= 0) return -1;
  buf[0] = 0;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return -1;
  int n = 0, c;
  while ((c = std::fgetc(f)) != EOF && n < size - 1) buf[n++] = c ? char(c) : ' ';
  std::fclose(f);
  while (n > 0 && buf[n - 1] == ' ') n--;
  buf[n] = 0;
  return n;
}

int ker_module_name(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  // readlink does not terminate the text, so one byte is held back for the NUL.
  ssize_t n = readlink("/proc/self/exe", buf, size_t(size - 1));
  if (n <= 0) {
    buf[0] = 0;
    return 0;
  }
  buf[n] = 0;
  return 1;
}

int ker_write_console(const char* text) {
  if (text) {
    size_t len = std::strlen(text);
    while (len > 0) {
      ssize_t w = write(1, text, len);
      // A write may take only part of the text, so the loop goes on with the rest; an error or a
      // count of 0 drops what is left.
      if (w <= 0) break;
      text += w;
      len -= size_t(w);
    }
  }
  return -1;
}

// Append one character, turning "\n" into "\r\n".
static char* put(char* o, char c) {
  if (c == '\n') *o++ = '\r';
  *o++ = c;
  return o;
}

// The width is a minimum: longer text is not cut. Padding on the right is blank whatever `pad`
// says, since zeros behind a number would change its value.
static char* put_field(char* o, const char* s, int width, bool left, char pad) {
  int len = int(std::strlen(s));
  if (!left)
    for (int i = len; i < width; i++) o = put(o, pad);
  for (int i = 0; i < len; i++) o = put(o, s[i]);
  if (left)
    for (int i = len; i < width; i++) o = put(o, ' ');
  return o;
}

// No length is checked: buf must have room for the expanded text, the added carriage returns and
// the NUL.
int ker_vsprintf(char* buf, const char* fmt, va_list ap) {
  char* o = buf;
  for (const char* p = fmt; *p; p++) {
    if (*p != '%') {
      o = put(o, *p);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      *o++ = '%';
      continue;
    }
    bool left = false;
    char pad = ' ';
    int width = 0;
    if (*p == '-') left = true, p++;
    if (*p == '0') pad = '0', p++;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    bool lng = false;
    if (*p == 'l') lng = true, p++;  // the size is taken from the argument, the letter changes nothing else
    // The longest number is a 64-bit value in octal, 22 digits, so 40 bytes suffice.
    char num[40];
    // The type read must match the type passed, or the arguments after it are misread; hence long
    // only with the letter l, else int.
    auto sarg = [&]() { return lng ? va_arg(ap, long) : long(va_arg(ap, int)); };
    auto uarg = [&]() { return lng ? va_arg(ap, unsigned long) : (unsigned long)va_arg(ap, unsigned); };
    switch (*p) {
      case 's': {
        const char* s = va_arg(ap, const char*);
        o = put_field(o, s ? s : "", width, left, ' ');
        break;
      }
      case 'c':
        num[0] = char(va_arg(ap, int));
        num[1] = 0;
        o = put_field(o, num, width, left, pad);
        break;
      case 'd': std::snprintf(num, sizeof num, "%ld", sarg()); o = put_field(o, num, width, left, pad); break;
      case 'u': std::snprintf(num, sizeof num, "%lu", uarg()); o = put_field(o, num, width, left, pad); break;
      case 'x': std::snprintf(num, sizeof num, "%lx", uarg()); o = put_field(o, num, width, left, pad); break;
      case 'X': std::snprintf(num, sizeof num, "%lX", uarg()); o = put_field(o, num, width, left, pad); break;
      case 'o': std::snprintf(num, sizeof num, "%lo", uarg()); o = put_field(o, num, width, left, pad); break;
      case 0:  // a lone "%" at the end is copied
        for (const char* q = start; q < p; q++) o = put(o, *q);
        // Steps back so that the loop's own increment lands on the terminating NUL again and ends
        // the loop, not one past it.
        p--;
        break;
      default:  // an unknown letter is copied and takes no argument
        for (const char* q = start; q <= p; q++) o = put(o, *q);
        break;
    }
  }
  *o = 0;
  // The NUL is not counted, but added carriage returns are: "a\n" gives 3.
  return int(o - buf);
}

int ker_sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ker_vsprintf(buf, fmt, ap);
  va_end(ap);
  return n;
}

void ker_main_name(char* buf, int slot) { std::snprintf(buf, 64, "/KVNT_KV000%03d", slot); }
// The precision 16 lets app be a 16-byte field without a NUL. "DEMO", slot 1, segment 2 give
// "/DEMO_01_SEG02".
void ker_seg_name(char* buf, const char* app, int slot, int n) {
  std::snprintf(buf, 64, "/%.16s_%02d_SEG%02d", app, slot, n);
}
void ker_sync_name(char* buf, const char* app, int slot) { std::snprintf(buf, 64, "/%.16s_%02d_SYNC", app, slot); }

// With n = 4, "abcdef" is stored as "abc" and a NUL. A null source gives an empty text; bytes
// behind the NUL keep their old contents.
void ker_copy(char* dst, size_t n, const char* src) {
  if (!dst || n == 0) return;
  size_t i = 0;
  if (src)
    for (; i + 1 < n && src[i]; i++) dst[i] = src[i];
  dst[i] = 0;
}

uint64_t ker_proc_start(uint32_t pid, char* state) {
  if (state) *state = 0;
  if (pid == 0) return 0;
  char path[40], buf[1024];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the fields
  // are counted from the last ')'; the start time is field 22, the 20th after the command.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  p++;
  // The command is field 2, so the first word after it counts as 3, the state letter. A line that
  // ends before field 22 gives 0.
  int field = 2;
  unsigned long long v = 0;
  while (*p && field < 22) {
    while (*p == ' ') p++;
    field++;
    if (field == 3 && state) *state = *p;
    if (field == 22) v = std::strtoull(p, nullptr, 10);
    while (*p && *p != ' ') p++;
  }
  return field == 22 ? v : 0;
}

bool ker_proc_alive(uint32_t pid, uint64_t start) {
  // A larger number would turn negative as pid_t, and kill takes negative numbers as process
  // groups.
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  // Signal 0 only tests for existence; EPERM still means that the process is there, under another
  // user.
  if (kill(pid_t(pid), 0) < 0 && errno != EPERM) return false;
  char state = 0;
  uint64_t st = ker_proc_start(pid, &state);
  if (state == 'Z' || state == 'X') return false;  // ended, only not yet reaped
  // When either start time is unknown (0) they are not compared, and the process counts as alive.
  if (start && st && st != start) return false;    // the id belongs to another process now
  return true;
}
