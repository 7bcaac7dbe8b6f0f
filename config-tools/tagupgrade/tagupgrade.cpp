// tagupgrade.cpp: the conversion of QSL's tag-or-constant fields (tagupgrade.h).
#include "tagupgrade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kvstart.h"
#include "kvutil.h"

namespace {

// Rewrites a field in the rows of QSL's related tables inside one Cnfstore transaction and writes
// a report of it. tagupgrade_main gathers the environment and arguments into a TU_STATE, and
// convert opens the session and walks from header rows to related tables to single rows. A failing
// step sets st->failed, which stops the conversion loops and makes convert roll back instead of
// committing. Cnfstore's messages come in through report_message_box, which finds the run through
// g_state.
TU_STATE* g_state = nullptr;  // the run whose report takes Cnfstore's messages
int g_fail_at = 0;            // test hook: the update that fails (0: none)

const std::string kDashes69(69, '-');

// One update of the current row, looked at: false after a failure (the run then keeps nothing).
bool update_row(TU_STATE* st, KVCFG_CDB cdb, KVCFG_VALERR err) {
  // Counts calls, not rows: after tu_fail_update_at(3) the counter goes 3, 2, 1, 0, so the third
  // call fails and the hook is off again. A row that names a tag takes two calls.
  if (g_fail_at > 0 && --g_fail_at == 0) {
    report_message_box("Cnfstore", "the update of a row failed (test)", 0x10);
    st->failed = 1;
    return false;
  }
  if (kvCfgCDB_select_update(cdb, err) != 0) {
    st->failed = 1;
    return false;
  }
  return true;
}

bool read_nth(KVCFG_CDB cdb, int index, char* buf, int size, KVCFG_FLD* fld = nullptr) {
  KVCFG_FLD f = 0;
  // Emptied first, so a missing field reads as an empty string in convert_header_table, which does
  // not test the result.
  buf[0] = '\0';
  if (kvCfgCDB_nth_fld(cdb, index, &f) != 0) return false;
  if (fld) *fld = f;
  int r = kvCfgFld_get_value(f, buf, size);
  return r == 0 || r == KVCFG_E_TRUNCATED;
}

void out(TU_STATE* st, const std::string& line) {
  if (st->report) std::fputs(line.c_str(), st->report);
}

}  // namespace

void tu_fail_update_at(int n) { g_fail_at = n > 0 ? n : 0; }

// The handler's parameters carry no run state, hence g_state. Text sent to the report is also kept
// in messages, because convert deletes the report after a failure; text sent to standard output
// has been shown already and is not kept.
int report_message_box(const char* caption, const char* text, int style) {
  std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "") + "\n";
  if (g_state && g_state->report) {
    std::fputs(line.c_str(), g_state->report);
    g_state->messages += line;
  } else {
    std::fputs(line.c_str(), stdout);
  }
  return style ? 1 : 0;
}

// What `tagupgrade -h` shows (and follows an argument it does not know).
const char kUsage[] =
    "usage: tagupgrade [-P<installation>] [-A<kvapp>] [-C]\n"
    "  converts QSL's tag-or-constant fields of the Kvapp directory (-A, else KVAPP) once; the\n"
    "  installation (-P, else KVHOME) holds the configuration's descriptions; -C converts again.\n";

void parse_argument(TU_STATE* st, const char* arg) {
  size_t n = std::strlen(arg);
  // The option letter may have either case and its value is joined to it: -p/data gives /data. A
  // bare -P sets an empty directory, replacing KVHOME, and text after -C is ignored.
  char opt = n >= 2 && arg[0] == '-' ? char(std::toupper(static_cast<unsigned char>(arg[1]))) : 0;
  if (opt == 'P') st->instdir = arg + 2;
  else if (opt == 'A') st->kvapp = arg + 2;
  else if (opt == 'C') st->force = 1;
  else std::printf(" ****** unknown argument:%s\n%s", arg, kUsage);  // and the run goes on
}

void write_banner(TU_STATE* st, uint32_t now) {
  time_t t = time_t(now);
  struct tm lt {};
  localtime_r(&t, &lt);
  char date[64];
  std::snprintf(date, sizeof date, "DATE:  %04i-%02i-%02i %02i:%02i:%02i \n", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  out(st, "0001 " + std::string(63, '-') + "\n");
  out(st, "Tagupgrade:  Converter Vx.x -> Vx.7\n");
  out(st, "             (update I/O TAG-Constant Field)\n");
  out(st, date);
  out(st, "KVAPP: " + st->kvapp + "\n");
  out(st, "KVHOME: " + st->instdir + "\n");
  out(st, kDashes69 + "\n");
}

int tag_exists(TU_STATE* st, const char* name) {
  KVCFG_CDB obj = 0;
  if (kvCfgObj_get_cdb(st->sess, &obj) != 0) {
    std::printf("Cannot find object CDB\n");
    return -1;
  }
  KVCFG_TAG tag = 0;
  if (kvCfgTag_create(&tag) != 0) return -1;
  int r = kvCfgObj_select_begin(obj);
  if (r == KVCFG_E_NOTAGS) {  // no tag at all: the selection has begun all the same
    kvCfgObj_select_end(obj);
    kvCfgTag_destroy(&tag);
    return 0;
  }
  if (r != 0) {
    kvCfgTag_destroy(&tag);
    return -1;
  }
  // With a tag PUMP1, looking up pump1 fetches PUMP1; the exact comparison below then fails, and
  // the value counts as a constant.
  char found[TU_VALUE_SIZE] = "";
  if (kvCfgObj_select_name(obj, name, tag) == 0) kvCfgTag_get_attrval(tag, KVCFG_ATTR_NAME, found, sizeof found);
  kvCfgObj_select_end(obj);
  kvCfgTag_destroy(&tag);
  // Cnfstore finds names without regard to case; a reference must name the tag exactly.
  return std::strcmp(found, name) == 0 ? 1 : 0;
}

void convert_row(TU_STATE* st, KVCFG_CDB related, int server) {
  char value[TU_VALUE_SIZE];
  KVCFG_FLD fld = 0;
  if (!read_nth(related, 1, value, sizeof value, &fld)) {
    st->failed = 1;
    return;
  }
  // This test lets a run with -C pass over converted rows; without it they would gain a second
  // apostrophe.
  if (value[0] == '\'') return;  // converted already
  // Under a SERVER header row the value becomes a constant without a lookup, even if a tag has
  // that name.
  int exists = server ? 0 : tag_exists(st, value);
  if (exists < 0) {
    st->failed = 1;
    return;
  }
  KVCFG_VALERR err = 0;
  kvCfgValErr_create(&err);
  if (!exists) {
    out(st, std::string("  update constant: ") + value + "\n");
    std::string constant = std::string("'") + value;
    if (kvCfgFld_set_value(fld, constant.c_str()) != 0) st->failed = 1;
    else update_row(st, related, err);
  } else {
    out(st, std::string("  update TAG: ") + value + "\n");
    // The name must be written last, or the row would stay empty. The chain stops at the first
    // failing step, and the flag then makes convert roll back, which also undoes a row emptied
    // halfway.
    if (kvCfgFld_set_value(fld, "") != 0 || !update_row(st, related, err) || kvCfgFld_set_value(fld, value) != 0 ||
        !update_row(st, related, err))
      st->failed = 1;
  }
  kvCfgValErr_destroy(&err);
}

void convert_related_table(TU_STATE* st, KVCFG_CDB related, int server) {
  // Only the rows of the current header row: a server's pass must not touch the rows of the
  // other header rows.
  if (kvCfgCDB_select_criteria(related) != 0) {
    st->failed = 1;
    return;
  }
  if (kvCfgCDB_select_begin(related) != 0) return;
  for (int r = kvCfgCDB_select_first(related); r == 0 && !st->failed; r = kvCfgCDB_select_next(related))
    convert_row(st, related, server);
  kvCfgCDB_select_end(related);
}

void convert_header_table(TU_STATE* st, KVCFG_CDB header) {
  if (kvCfgCDB_select_begin(header) != 0) return;
  if (kvCfgCDB_select_first(header) != 0) {
    kvCfgCDB_select_end(header);
    return;
  }
  int n = kvCfgCDB_num_relatecdb(header);
  // The first row is selected already, so r starts at 0. The header moves on after the related
  // tables are done, because their selection depends on its current row.
  for (int r = 0; r == 0 && !st->failed; r = kvCfgCDB_select_next(header)) {
    char f0[TU_VALUE_SIZE], f1[TU_VALUE_SIZE];
    read_nth(header, 0, f0, sizeof f0);
    read_nth(header, 1, f1, sizeof f1);
    int server = std::strcmp(f1, "SERVER") == 0 ? 1 : 0;
    out(st, std::string("HEADER: ") + f0 + " " + f1 + " " + std::to_string(server) + "\n");
    for (int i = 0; i < n && !st->failed; i++) {
      KVCFG_CDB rel = 0;
      if (kvCfgCDB_nth_relatecdb(header, i, &rel) == 0) convert_related_table(st, rel, server);
    }
  }
  kvCfgCDB_select_end(header);
}

namespace {

bool same_nocase(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // Both strings must end together: QSL against QSLX compares the terminator with X and gives
  // false.
  return *a == *b;
}

// The run after the arguments: its exit code.
int convert(TU_STATE& st) {
  std::string admin = st.kvapp + "/admin";
  std::string path = admin + "/qsl.dat";
  if (!st.force) {
    // An existing report ends the run before the database is opened, with the same exit code as a
    // failure.
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      std::fclose(f);
      return 1;
    }
  }
  uint32_t now = util_utc_now(nullptr);
  int r = kvCfgSess_open(st.instdir.c_str(), st.kvapp.c_str(), &st.sess);
  if (r != 0) {
    std::printf("Error(%d): unable to open edit session\n", r);
    std::printf("Tagupgrade: the configuration database of the Kvapp %s cannot be opened (installation %s)\n",
                st.kvapp.c_str(), st.instdir.empty() ? "not given: set KVHOME or give -P" : st.instdir.c_str());
    return 1;
  }
  KVCFG_AC ac = 0;
  for (int i = 0; i < kvCfgSess_num_ac(st.sess); i++) {
    KVCFG_AC a = 0;
    if (kvCfgSess_nth_ac(st.sess, i, &a) == 0 && same_nocase(kvCfgAC_get_task(a), "QSL")) {
      ac = a;
      break;
    }
  }
  if (!ac) {
    std::printf("QSL is not installed\n");
    kvCfgSess_close(&st.sess);
    return 1;
  }
  r = kvCfgAC_open_cdbs(ac, 1);
  if (r != 0) {
    std::printf("Error(%d): unable to open QSL tables\n", r);
    kvCfgSess_close(&st.sess);
    return 1;
  }
  // The report is written beside its place and takes its name after the commit.
  mkdir(admin.c_str(), 0777);
  // In the same directory the later rename stays within one file system and replaces an older
  // report in one step, as happens with -C.
  std::string tmp = admin + "/.qsl.dat.XXXXXX";
  int fd = mkstemp(tmp.data());
  st.report = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!st.report) {
    if (fd >= 0) close(fd);
    std::printf("unable to open File:%s\n", path.c_str());
    kvCfgSess_close(&st.sess);
    return 1;
  }
  // mkstemp creates the file for its owner alone; this lets other users read the report.
  fchmod(fd, 0644);
  bool ok = kvCfgSess_begin(st.sess) == 0;
  if (ok) {
    write_banner(&st, now);
    out(&st, std::string("AC: ") + kvCfgAC_get_title(ac) + "\n");
    KVCFG_CDB header = 0;
    if (kvCfgAC_nth_hdrcdb(ac, 0, &header) == 0) convert_header_table(&st, header);
    out(&st, kDashes69 + "\n");
    ok = !st.failed;
  }
  // Flushing and closing come before the commit, so a report that cannot be written, for instance
  // on a full disk, rolls the conversion back. ok stands on the right so that both calls run even
  // after a failure.
  ok = std::fflush(st.report) == 0 && ok;
  ok = std::fclose(st.report) == 0 && ok;
  // From here on, messages raised by the commit or rollback go to standard output instead of the
  // closed file.
  st.report = nullptr;
  if (ok) ok = kvCfgSess_commit(st.sess) == 0;
  else kvCfgSess_rollback(st.sess);
  kvCfgSess_close(&st.sess);
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::printf("unable to open File:%s\n", path.c_str());
    ok = false;
  }
  if (!ok) {
    std::remove(tmp.c_str());
    std::fputs(st.messages.c_str(), stdout);  // they were in the report that is not kept
    std::printf("Tagupgrade: the conversion failed; nothing was changed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int tagupgrade_main(int argc, char** argv) {
  if (kv_start_wants_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  TU_STATE st;
  g_state = &st;
  kvCfg_set_msgbox_handler(report_message_box);
  if (const char* v = std::getenv("KVHOME")) st.instdir = v;
  if (const char* v = std::getenv("KVAPP")) st.kvapp = v;
  // Arguments are read after the environment, so -A and -P override KVAPP and KVHOME.
  for (int i = 1; i < argc; i++) parse_argument(&st, argv[i]);
  int code = 1;
  if (st.kvapp.empty()) {
    // An empty Kvapp directory would put the report at the root of the file system.
    std::printf("Tagupgrade: no Kvapp directory (set KVAPP or give -A)\n");
  } else if (st.kvapp.size() > TU_MAX_DIR || st.instdir.size() > TU_MAX_DIR) {
    std::printf("Tagupgrade: a directory is longer than %d characters\n", TU_MAX_DIR);
  } else {
    code = convert(st);
  }
  std::fflush(stdout);
  // The handler is removed and g_state cleared before st goes out of scope, or a later message
  // would reach a dead object.
  kvCfg_set_msgbox_handler(nullptr);
  g_state = nullptr;
  return code;
}
