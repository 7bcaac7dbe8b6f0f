// spcb_plant.cpp: the plant of one backend as processes: the SPC test plant with its database and
// Rowvault (spckit_db.h), Qualtrend's data task, the feeder, later Qualtrend's graph task and
// chartsim; the waits on their tags, chartsim's answers, redraw lines and dumps; and the stop of
// every process in reverse order (the kits remove the kernel application, its shared memory and
// the Kvapp directory; --keep copies the directory first).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_spc.h"

namespace spcb {

namespace {

// The constructor brings the processes up in order of dependence and holds at a status tag where
// the next step needs the one before. start_graphics comes later as a call of its own, and sim and
// drawn need it first. chartsim answers commands and reports redraws on one output stream, so the
// two share the queue drawn_: sim parks redraw lines there, and drawn takes them out by chart and
// sequence number. wait_done does not use that stream but follows the dump file.
const uint32_t RV_STATUS = tag(T_STAT, 5);

std::string last(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

}  // namespace

Bench::Bench(Backend b, const Options& o) : backend_(b), opt_(o) {
  db_ = std::make_unique<DbPlant>(b);
  if (!p().ok()) die("the kernel application of the plant could not be made");
  db_->add_alias(ROAD_ALIAS);
  // The alias and the configuration are in place before Rowvault and the data task are started.
  write_config(p(), opt_.subgroups);
  if (!db_->start_rowvault()) die("Rowvault did not start");
  // A successful start only means that the process was launched; the data task must wait until the
  // status tag reads 1.
  if (!until([&] { return p().read_int(RV_STATUS) == 1; }, 20000)) die("Rowvault did not come up");
  start_data();
  raw_ = std::make_unique<Db>(logon(SPC_ALIAS));
  road_ = std::make_unique<Db>(logon(ROAD_ALIAS));
  feed_ = std::make_unique<Feeder>(p());
  if (!feed_->ok()) die("the feeder did not start");
}

void Bench::start_data() {
  // Written before the task is started, so that it finds both applications not disabled.
  if (p().write_text(R_DISABLE, "NO") != 0 || p().write_text(L_DISABLE, "NO") != 0) die("cannot write the disable tags");
  data_ = std::make_unique<Task>(p(), std::vector<std::string>{"-TDATA"});
  if (!until([&] { return p().read_int(R_STATE) == 1 && p().read_int(L_STATE) == 1; }, 60000))
    die("the data task did not enable its applications\n" + tail());
}

void Bench::start_graphics() {
  graph_ = std::make_unique<Task>(p(), std::vector<std::string>{"-TGRAPH"});
  if (!until([&] { return p().read_int(G_STATUS) == 1; }, 30000)) die("the graph task did not come up\n" + tail());
  sim_ = std::make_unique<kvkit::Child>();
  const std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/chartsim", "-g", "spcgraph", "-o",
                                         p().dir() + "/charts"};
  if (!sim_->start(argv, p().env())) die("chartsim did not start");
  const std::string ready = sim_->line(20000);
  // A READY line alone is not enough: one with graph=-1 is refused too. The blank after -1 keeps
  // the test from matching a longer number.
  if (ready.rfind("READY task=", 0) != 0 || ready.find(" graph=-1 ") != std::string::npos)
    die("chartsim did not come up: " + ready);
}

// Returns the first line that is not a redraw, which can also be TIMEOUT or EOF. The limit ms
// holds for each line read, so it starts anew after every DRAWN line.
std::string Bench::sim(const std::string& cmd, int ms) {
  sim_->send(cmd);
  for (;;) {
    std::string l = sim_->line(ms);
    if (l.rfind("DRAWN ", 0) != 0) return l;
    drawn_.push_back(l);
  }
}

std::string Bench::drawn(const std::string& chart, long seq, int ms) {
  const std::string key = " chart=" + chart + " ", want = " seq=" + std::to_string(seq);
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Queued lines of this chart are used up even when their sequence number is another one; lines
    // of other charts stay for later calls.
    for (auto it = drawn_.begin(); it != drawn_.end();) {
      if (it->find(key) == std::string::npos) {
        ++it;
        continue;
      }
      const std::string l = *it;
      it = drawn_.erase(it);
      // The number must end the line: with " seq=1" wanted, a line ending in " seq=12" is found by
      // rfind but fails the length test.
      const size_t at = l.rfind(want);
      if (at != std::string::npos && at + want.size() == l.size()) return l;
    }
    // Checked after the queue, so a line that is already there is returned even when ms is 0.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return "";
    std::string l = sim_->line(left);
    if (l == "TIMEOUT" || l == "EOF") return "";
    // Only queued here; the next pass of the loop compares it.
    if (l.rfind("DRAWN ", 0) == 0) drawn_.push_back(l);
  }
}

namespace {

std::string dump_path(Plant& p, const std::string& chart) { return p.dir() + "/charts/" + DISPLAY + "-" + chart + ".dump"; }

}  // namespace

// A dump that does not exist yet counts as 0 bytes. Taken before a redraw is caused, the size
// serves as the offset for wait_done, which then passes over older lines.
long Bench::dump_size(const std::string& chart) {
  struct stat st;
  return stat(dump_path(p(), chart).c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// The dump is read from the offset on as chartsim appends it; only the head of each line is
// looked at (a pens line of a batch is some 60 kB).
Bench::Done Bench::wait_done(const std::string& chart, long from, int ms) {
  const std::string path = dump_path(p(), chart);
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  int fd = -1;
  while ((fd = open(path.c_str(), O_RDONLY)) < 0) {
    if (Clock::now() > end) die("chartsim wrote no dump " + path);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  off_t at = from;
  bool line_start = true;
  // If the offset falls inside a line, the rest of that line must not be taken for a head; only a
  // newline just before it marks a line start.
  if (from > 0) {
    char c = 0;
    line_start = pread(fd, &c, 1, from - 1) == 1 && c == '\n';
  }
  std::string head;
  // Static because a megabyte is much for the stack; calls therefore share it and must not
  // overlap.
  static char buf[1 << 20];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    // The end of the file so far. Time is checked only here, so data already written is looked at
    // even past the deadline.
    if (n <= 0) {
      if (Clock::now() > end) {
        close(fd);
        die("no redraw of " + chart + " reached chartsim\n" + tail());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (c == '\n') {
        // Acting at the newline means the whole line is in the file. "PENS seq=" has 9 characters,
        // so "PENS seq=42 " gives 42.
        if (line_start && head.rfind("PENS seq=", 0) == 0 && head.find(" code=10 ") != std::string::npos) {
          Done d{Clock::now(), std::atol(head.c_str() + 9)};
          close(fd);
          return d;
        }
        line_start = true;
        head.clear();
        continue;
      }
      // head lives across reads, so a line split between two buffers is still recognised.
      if (line_start && head.size() < 96) head += c;
    }
    at += n;
  }
}

// Gives "user/password@connection", or "user@connection" when the password is empty.
std::string Bench::logon(const std::string& alias) const {
  const histkit::Alias* a = db_->alias(alias);
  if (!a) die("the plant has no alias " + alias);
  return a->user + (a->pwd.empty() ? "" : "/" + a->pwd) + "@" + a->conn;
}

void Bench::keys(Db& db, const std::string& loc, const std::string& subg, int32_t* spc, int32_t* sub) {
  *spc = int32_t(db.number("SELECT LOC_ID FROM LOC_MST WHERE RTRIM(LOC_NAME) = '" + loc + "'"));
  *sub = int32_t(db.number("SELECT SUB_ID FROM SUB_MST WHERE RTRIM(SUB_NAME) = '" + subg + "'"));
  // Db::number gives -1 when no row matches.
  if (*spc < 0 || *sub < 0) die("no master rows of " + loc + "/" + subg);
}

int32_t Bench::instance(Db& db, int32_t spc, int32_t sub, int type) {
  long v = db.number("SELECT CALC_INST FROM MEAS_INST WHERE SPC_ID = " + std::to_string(spc) +
                        " AND SUB_ID = " + std::to_string(sub) + " AND CALC_ID = " + std::to_string(type));
  if (v < 0) die("no instance of calculation " + std::to_string(type));
  return int32_t(v);
}

// Can be called at any stage of the start, as tasks not yet made are left out.
std::string Bench::tail() {
  std::string s = "--- data task trace:\n" + last(p().trace("sd"), 3000);
  if (data_) s += "\n--- data task output:\n" + last(data_->output(), 2000);
  if (graph_) s += "\n--- graph task trace:\n" + last(p().trace("sg"), 3000) + "\n--- graph task output:\n" +
                   last(graph_->output(), 2000);
  return s;
}

// Does nothing for a task that was never started. It needs db_ for the signal, so it must run
// before db_ is reset.
void Bench::stop(const char* task, std::unique_ptr<Task>& t) {
  if (!t) return;
  db_->signal_stop(task);
  if (t->wait_exit(60000) != 0) std::fprintf(stderr, "bench_spc: %s did not stop cleanly\n%s\n", task, last(t->output(), 2000).c_str());
  t.reset();
}

Bench::~Bench() {
  if (feed_) feed_->quit();
  feed_.reset();
  // chartsim's displays close with it, before the graph task goes; the data task goes last.
  if (sim_) {
    sim_->send("quit");
    if (sim_->wait_exit(15000) != 0) std::fprintf(stderr, "bench_spc: chartsim did not stop cleanly\n");
    sim_.reset();
  }
  stop("spcgraph", graph_);
  stop("spcdata", data_);
  // Both sessions log off while the database is still up.
  raw_.reset();
  road_.reset();
  if (db_) {
    db_->stop_rowvault();
    // After the tasks have stopped and before db_ goes, which takes the directory with it. With
    // the error code, a failed copy is printed instead of thrown out of the destructor.
    if (opt_.keep) {
      std::string to = "/tmp/bench-spc-" + std::string(backend_name(backend_)) + "-" + std::to_string(getpid());
      std::error_code ec;
      std::filesystem::copy(p().dir(), to, std::filesystem::copy_options::recursive, ec);
      std::printf("Kvapp kept in %s%s\n", to.c_str(), ec ? (" (" + ec.message() + ")").c_str() : "");
    }
  }
  db_.reset();
}

}  // namespace spcb
