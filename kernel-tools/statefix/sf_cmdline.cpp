// The command line of Statefix (normal options, hidden options, the dump-file argument, the
// usage texts) and the script file that runs one command line per line.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "statefix.h"

namespace {

// A usage or error text of the message file, printed as an error.
int fail(SF_RUN& r, const char* key, std::initializer_list<SF_ARG> args = {}) {
  sf_error(r, sf_format(sf_text(key), args));
  return 3;
}
int fail_text(SF_RUN& r, const std::string& text) {
  sf_error(r, text);
  return 3;
}

bool has_text(const char* key) { return std::strcmp(sf_text(key), key) != 0; }

int usage(SF_RUN& r, const char* letter) {
  sf_name_line(r);
  for (int i = 0;; i++) {
    std::string key = sf_printf("H%s_%d", letter, i);
    if (!has_text(key.c_str())) break;
    std::fprintf(r.out, "%s\n", sf_text(key.c_str()));
  }
  std::fflush(r.out);
  return 3;
}

int hidden_usage(SF_RUN& r) {
  sf_name_line(r);
  std::fputs("Usage: STATEFIX --hidden\n"
             "       --hidden ..... print hidden options (listed below)\n"
             "   or: STATEFIX [--<hidden option(s)> ...] [-<normal option(s)> ...]\n"
             "       --critical ... do not enter critical mode\n"
             "       --details .... print execution details\n"
             "       --timing ..... run timing test and print results\n"
             "       --error# ..... induce error # (for test purposes)\n",
             r.out);
  std::fflush(r.out);
  return 3;
}

// A number directly after its letter: decimal, or hexadecimal after "0x". The text is
// advanced past it; false when there is none.
bool number(const char*& p, long long& v) {
  const char* q = p;
  int base = 10;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && std::isxdigit(static_cast<unsigned char>(q[2]))) {
    base = 16;
    q += 2;
  }
  if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(*q)) : std::isdigit(static_cast<unsigned char>(*q))))
    return false;
  v = 0;
  for (; base == 16 ? std::isxdigit(static_cast<unsigned char>(*q)) : std::isdigit(static_cast<unsigned char>(*q)); q++) {
    int d = std::isdigit(static_cast<unsigned char>(*q)) ? *q - '0' : std::tolower(*q) - 'a' + 10;
    if (v < 1000000000000LL) v = v * base + d;  // large enough to be out of every range
  }
  p = q;
  return true;
}

bool file_exists(const std::string& path, time_t* mtime = nullptr) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  if (mtime) *mtime = st.st_mtime;
  return true;
}

}  // namespace

std::string sf_dump_name(const SF_RUN& r, uint32_t scan) {
  return r.dump_dir + sf_printf("%08lu.%s", (unsigned long)scan, r.run_name.c_str());
}

int statefix_parse(SF_RUN& r, const std::vector<std::string>& args) {
  SF_OPTS& o = r.o;
  for (size_t i = 0; i < args.size(); i++) o.options += (i ? " " : "") + args[i];

  if (args.size() >= 1 && args[0] == "--hidden") return args.size() == 1 ? hidden_usage(r) : usage(r, "");
  std::vector<std::string> rest;  // arguments that are not options
  bool x_named = false;
  size_t x_name_at = 0;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      rest.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string h = a.substr(2);
      if (h == "hidden" || h == "help") return usage(r, "");
      if (h == "critical") o.no_critical = true;
      else if (h == "details") o.details = true;
      else if (h == "timing") o.timing = true;
      else if (h.compare(0, 5, "error") == 0) {
        const char* p = h.c_str() + 5;
        long long v;
        if (!*p) return fail_text(r, "Option '--error' requires an error number to be specified");
        if (!number(p, v) || *p || v < 1 || v > 30) return fail_text(r, "Option '--error' requires an error number in the range 1-30");
        o.test_error = int(v);
      } else {
        return fail_text(r, "Unknown hidden option '--" + h + "'");
      }
      continue;
    }
    for (const char* p = a.c_str() + 1; *p;) {
      char c = *p++;
      long long v = 0;
      bool has = false;
      // Options with numbers: letter, key stem, lowest, highest, required.
      struct Num {
        char letter;
        const char* stem;
        long long lo, hi;
        bool required;
      };
      static const Num nums[] = {{'b', "UB", 1, 1000000, true},  {'c', "UC", 1, 1000000, false},
                                 {'f', "UF", 1, 1000000, false}, {'l', "UL", 1, 86400, true},
                                 {'s', "US", 1, 86400, false},   {'w', "UW", 1, 86400, true},
                                 {'x', "UX", 1, 600, false}};
      const Num* nd = nullptr;
      for (const Num& n : nums)
        if (n.letter == c) nd = &n;
      if (nd) {
        has = number(p, v);
        if (has && (v < nd->lo || v > nd->hi))
          return fail(r, (std::string(nd->stem) + "_1").c_str(), {(long long)v, nd->lo, nd->hi});
        if (!has && nd->required) return fail(r, (std::string(nd->stem) + "_2").c_str());
      }
      switch (c) {
        case 'a': o.app_only = true; break;
        case 'b': o.total_errs = long(v); break;
        case 'c': o.cont = true; o.cont_errs = has ? long(v) : 0; break;
        case 'd': o.console = true; break;
        case 'f': o.full = has ? long(v) : 1; break;
        case 'k': o.kill = true; break;
        case 'l': o.lock_limit = long(v); break;
        case 'q': o.quit = true; break;
        case 'r': o.repair = true; break;
        case 's': o.rescan = has ? long(v) : 5; break;
        case 't': o.changes = true; break;
        case 'w': o.first_wait = long(v); break;
        case 'x':
          o.keep = has ? long(v) : 5;
          // The name follows in the same argument or as the next one.
          if (*p) {
            o.dump = p;
          } else if (i + 1 < args.size()) {
            o.dump = args[++i];
          } else {
            return fail(r, "UX_2");
          }
          x_named = true;
          x_name_at = i;
          p += std::strlen(p);
          break;
        case 'h': {
          std::string rest_of = p;
          if (rest_of.size() == 1 && std::strchr("abcdfklqrstwx", rest_of[0])) {
            char up[2] = {char(std::toupper(static_cast<unsigned char>(rest_of[0]))), 0};
            return usage(r, up);
          }
          return usage(r, "");
        }
        default: {
          char l[2] = {c, 0};
          return fail(r, "U_UNK_OPT", {l});
        }
      }
    }
  }

  if (o.app_only) {
    const char* app = std::getenv("KVAPP");
    const char* name = std::getenv("KVNAME");
    if (!app || !*app || std::strlen(app) > 64) return fail(r, "U_ENV_KVAPP");
    if (!name || !*name || std::strlen(name) > 16) return fail(r, "U_ENV_KVNAME");
    o.filt_dir = app;
    o.filt_name = name;
    // The directory and name are used as they stand, never as a format.
    r.dump_dir = o.filt_dir + "/" + o.filt_name + "/";
  } else {
    r.dump_dir.clear();
  }
  if (o.kill && !o.repair) return fail(r, "U_K_REQ_R");
  // The test hooks fake errors: together with repairs they would terminate real processes.
  if (o.test_error && o.repair) return fail_text(r, "Option '--error' cannot be combined with option '-r'");

  if (x_named) {
    if (!o.cont && !o.total_errs) return fail(r, "U_X_REQ_CB");
    // Nothing may follow the name: neither options nor a dump file.
    if (!rest.empty() || x_name_at + 1 < args.size()) return fail(r, "U_X_EXCL_DF");
    // The scan number goes before the file's base name: a directory in the name stays in front
    // (a relative one below the application's directory with -a).
    std::string nm = o.dump;
    if (size_t slash = nm.rfind('/'); slash != std::string::npos) {
      std::string dir = nm.substr(0, slash + 1);
      r.dump_dir = dir[0] == '/' ? dir : r.dump_dir + dir;
      nm.erase(0, slash + 1);
    }
    if (nm.size() == 10 && nm[5] == '[' && std::isdigit(static_cast<unsigned char>(nm[6])) && nm[7] == '-' &&
        std::isdigit(static_cast<unsigned char>(nm[8])) && nm[9] == ']' && nm[6] < nm[8]) {
      std::string stem = nm.substr(0, 5);
      char pick = 0, oldest = nm[6];
      time_t oldest_t = 0;
      for (char d = nm[6]; d <= nm[8] && !pick; d++) {
        r.run_name = stem + d;
        time_t mt = 0;
        if (!file_exists(sf_dump_name(r, 0), &mt)) pick = d;
        else if (d == nm[6] || mt < oldest_t) oldest = d, oldest_t = mt;
      }
      r.run_name = stem + (pick ? pick : oldest);
    } else {
      r.run_name = nm;
    }
    r.header_path = sf_dump_name(r, 0);
    FILE* f = std::fopen(r.header_path.c_str(), "w");
    if (!f) return fail(r, "U_OPEN_DF", {r.header_path});
    sf_report_header(r, f);
    std::fclose(f);
    r.header_written = true;
  } else {
    if (rest.size() > 1) return fail(r, "U_MULT_DFS");
    if (rest.size() == 1) {
      o.dump = rest[0];
      FILE* f = std::fopen(o.dump.c_str(), "a");
      if (!f) return fail(r, "U_OPEN_DF", {o.dump});
      std::fclose(f);
    } else {
      if (o.full) return fail(r, "U_F_REQ_DF");
      if (o.changes) return fail(r, "U_T_REQ_DF");
    }
  }
  return 0;
}

// Reset what belongs to one command line; the slot states and contexts stay.
static void reset_run(SF_RUN& r) {
  r.o = SF_OPTS{};
  r.name_shown = false;
  r.scan_no = 0;
  r.prefix_used = false;
  r.header_written = false;
  sf_close_dump(r);
  r.dump_failed = false;
  r.dump_path.clear();
  r.header_path.clear();
  r.dump_dir.clear();
  r.run_name.clear();
  r.cpu_lost = 0;
  r.quit_no_app = false;
  r.found.clear();
  r.repairs.clear();
}

int statefix_command(SF_RUN& r, const std::vector<std::string>& args) {
  reset_run(r);
  int rc = statefix_parse(r, args);
  if (rc != 0) return rc;
  rc = statefix_cycle(r);
  // Without -d and without a dump file a run tells nothing but its exit status, which a person at
  // a terminal does not see: one line says what the scan found and where the report is to be had.
  if (!r.o.console && r.o.dump.empty()) {
    const char* key = rc == 2 ? "S_QUIET_ERRORS" : rc == 1 ? "S_QUIET_REPAIRED" : "S_QUIET_OK";
    std::fprintf(r.out, "%s\n", sf_format(sf_text(key), {r.prog}).c_str());
    std::fflush(r.out);
  }
  return rc;
}

void sf_abort_prompt(SF_RUN& r) {
  const char* t = sf_text("ABORT");
  std::fprintf(r.out, "%s\n", std::strcmp(t, "ABORT") ? t : "--- Hit any key to close this window ---");
  std::fflush(r.out);
  // Only a person at a terminal can answer; a script run by a service must not hang here.
  if (isatty(0)) {
    char c;
    ssize_t n = read(0, &c, 1);
    (void)n;
  }
}

int statefix_script(SF_RUN& r) {
  const char* home = std::getenv("KVHOME");
  std::string path = std::string(home ? home : "") + "/bin/statefix.run";
  std::ifstream in(path, std::ios::binary);
  int status = 0;
  if (!in) {
    reset_run(r);
    status = fail(r, "U_OPEN_SCRIPT", {path});
  } else {
    std::string line;
    int lineno = 0;
    char buf[512];
    // Up to 511 characters make one line; the rest of a longer line is read as the next one.
    for (;;) {
      in.getline(buf, sizeof buf);
      std::streamsize got = in.gcount();
      if (got == 0 && !in) break;
      bool cut = in.fail() && !in.eof() && got == std::streamsize(sizeof buf - 1);
      if (cut) in.clear();
      lineno++;
      std::string text(buf);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      std::vector<std::string> words;
      size_t k = 0;
      while (words.size() < 99) {
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) k++;
        if (k >= text.size()) break;
        size_t e = k;
        while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e]))) e++;
        words.push_back(text.substr(k, e - k));
        k = e;
      }
      if (words.empty() || words[0][0] == '*') {
        if (in.eof()) break;
        continue;
      }
      reset_run(r);
      status = statefix_parse(r, words);
      if (status == 0) {
        r.scan_no = 1;  // the line's first scan
        sf_say(r, "S_SCRIPT_LINE", {lineno});
        status = statefix_cycle(r);
      }
      if (status == 3) {
        sf_error(r, sf_format(sf_text("U_LINE_SCRIPT"), {lineno, path}));
        break;
      }
      if (r.quit_no_app) break;
      if (in.eof()) break;
    }
  }
  if (status == 3 || status == 4) sf_abort_prompt(r);
  return status;
}
