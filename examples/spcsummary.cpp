// spcsummary: what the SPC data task stored for one location and subgroup, as the demo prints it
// after its run: per calculation of dimension data its control limits and centre line (the latest
// calculation history), its last points (the subgroups of its stored runs, their statistic
// computed from the stored transactions) and its rule violations: how many subgroups broke a rule,
// the first and the last of them (their last transactions and the times of those), and how many
// broke each rule. It reads the history tables through the database call layer, like demorows.
// Every line fits 100 columns.
//
//   spcsummary LOGON LOCATION SUBGROUP [POINTS]      POINTS: how many last points (default 3)
//
// Exit status: 0 done, 1 a database error or nothing stored for the keys, 2 wrong usage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "oci7.h"

namespace {

using Row = std::vector<std::string>;

// One logon, and queries with their values bound as texts (:1, :2, ...).
class Db {
 public:
  bool logon(const char* text) {
    if (int rc = olog(&lda_, hda_, text, -1, nullptr, -1, nullptr, -1, 0)) return fail(rc, "logon");
    on_ = true;
    return true;
  }
  ~Db() {
    if (on_) ologof(&lda_);
  }
  bool query(const std::string& sql, std::vector<std::string> args, std::vector<Row>* rows) {
    rows->clear();
    OCI_CDA cda{};
    if (int rc = oopen(&cda, &lda_, nullptr, -1, -1, nullptr, -1)) return fail(rc, "open");
    bool ok = run(&cda, sql, args, rows);
    oclose(&cda);
    return ok;
  }

 private:
  static constexpr int COLS = 16, WIDTH = 128;
  bool fail(int rc, const char* what) {
    char text[512] = "";
    oerhms(&lda_, short(rc), text, sizeof text);
    std::fprintf(stderr, "spcsummary: %s: %s\n", what, text);
    return false;
  }
  bool run(OCI_CDA* cda, const std::string& sql, std::vector<std::string>& args, std::vector<Row>* rows) {
    if (int rc = oparse(cda, sql.c_str(), -1, 0, 0)) return fail(rc, "query");
    for (size_t i = 0; i < args.size(); i++)
      if (int rc = obndrn(cda, int(i + 1), args[i].data(), -1, OCI_STRING, -1, nullptr, nullptr, -1, -1))
        return fail(rc, "bind");
    if (int rc = oexec(cda)) return fail(rc, "query");
    char buf[COLS][WIDTH];
    short ind[COLS] = {};
    int ncols = 0;
    for (; ncols < COLS; ncols++) {
      short type = 0;
      if (odescr(cda, ncols + 1, nullptr, &type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) break;
      if (int rc = odefin(cda, ncols + 1, buf[ncols], WIDTH, OCI_STRING, -1, &ind[ncols], nullptr, -1, -1, nullptr,
                          nullptr))
        return fail(rc, "define");
    }
    for (;;) {
      int rc = ofetch(cda);
      if (rc == OCI_E_NODATA) return true;
      if (rc && rc != OCI_E_NULLFETCH) return fail(rc, "fetch");
      Row r;
      for (int i = 0; i < ncols; i++) r.push_back(ind[i] < 0 ? "" : std::string(buf[i]));
      rows->push_back(std::move(r));
    }
  }
  OCI_LDA lda_{};
  unsigned char hda_[OCI_HDA_SIZE] = {};
  bool on_ = false;
};

long num(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

// The keyword of a calculation type of dimension data the demo shows.
std::string type_name(long type) {
  switch (type) {
    case 1: return "XBARR";
    case 2: return "XBARS";
    case 5: return "RANGE";
    case 6: return "SIGMA";
    case 10: return "INDIV";
    case 11: return "MOVRNG";
    default: return "TYPE " + std::to_string(type);
  }
}

// The statistic of one subgroup of the type from its values (in transaction order).
double statistic(long type, const std::vector<double>& v) {
  if (v.empty()) return 0;
  switch (type) {
    case 5: return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    case 10: return v.back();
    default: {
      double s = 0;
      for (double x : v) s += x;
      return s / double(v.size());
    }
  }
}

// A transaction time (seconds since 1970, UTC) as local time.
// The time of day of a transaction (the run's date is in the logged rows).
std::string tran_time(long t) {
  std::time_t at = t;
  std::tm tm{};
  localtime_r(&at, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  return b;
}

std::string fixed(const std::string& number) {
  if (number.empty()) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", std::strtod(number.c_str(), nullptr));
  return b;
}

struct Subgroup {
  long first, last;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: spcsummary LOGON LOCATION SUBGROUP [POINTS]\n", stderr);
    return 2;
  }
  const long want = argc == 5 ? std::max(1L, num(argv[4])) : 3;
  Db db;
  if (!db.logon(argv[1])) return 1;
  std::vector<Row> r;
  if (!db.query("SELECT L.LOC_ID, S.SUB_ID FROM LOC_MST L, SUB_MST S WHERE RTRIM(L.LOC_NAME) = :1 AND RTRIM(S.SUB_NAME) = :2",
                {argv[2], argv[3]}, &r))
    return 1;
  if (r.empty()) {
    std::fprintf(stderr, "spcsummary: nothing stored for location %s, subgroup %s\n", argv[2], argv[3]);
    return 1;
  }
  const std::string loc = r[0][0], sub = r[0][1];
  std::map<long, std::string> rules;
  if (!db.query("SELECT RULE_ID, RTRIM(RULE_NAME) FROM RULE_MST", {}, &r)) return 1;
  for (const Row& x : r) rules[num(x[0])] = x[1];

  std::vector<Row> insts;
  if (!db.query("SELECT I.CALC_INST, I.CALC_ID, I.DORC_ID, RTRIM(D.DIMN_NAME) FROM MEAS_INST I, DIMN_MST D WHERE "
                "I.SPC_ID = :1 AND I.SUB_ID = :2 AND D.DIMN_ID = I.DORC_ID ORDER BY I.CALC_INST",
                {loc, sub}, &insts))
    return 1;
  for (const Row& in : insts) {
    const std::string inst = in[0], dimn = in[2];
    const long type = num(in[1]);
    std::printf("  %s of %s\n", type_name(type).c_str(), in[3].c_str());
    // The limits in force: the latest history row (a limit that was never given is NULL).
    if (!db.query("SELECT LCL, CENTER, UCL FROM MEAS_HIST WHERE CALC_INST = :1 ORDER BY CALC_HIST DESC", {inst}, &r))
      return 1;
    if (r.empty() || (r[0][0].empty() && r[0][2].empty()))
      std::printf("    limits: none computed\n");
    else
      std::printf("    limits: LCL %s  centre %s  UCL %s\n", fixed(r[0][0]).c_str(), fixed(r[0][1]).c_str(),
                  fixed(r[0][2]).c_str());
    // Its subgroups: each stored run holds consecutive subgroups of its size.
    if (!db.query("SELECT FIRST_TRAN, LAST_TRAN, CALC_SIZE FROM MEAS_TRAN WHERE CALC_INST = :1 ORDER BY FIRST_TRAN",
                  {inst}, &r))
      return 1;
    std::vector<Subgroup> subgs;
    for (const Row& run : r) {
      const long first = num(run[0]), last = num(run[1]), size = std::max(1L, num(run[2]));
      for (long a = first; a + size - 1 <= last; a += size) subgs.push_back({a, a + size - 1});
    }
    std::printf("    subgroups stored: %zu; the last:", subgs.size());
    const size_t from = subgs.size() > size_t(want) ? subgs.size() - size_t(want) : 0;
    for (size_t i = from; i < subgs.size(); i++) {
      std::vector<Row> vals;
      if (!db.query("SELECT DIMN_VAL FROM DIMN_TRAN WHERE SPC_ID = :1 AND SUB_ID = :2 AND DIMN_ID = :3 AND "
                    "DIMN_TRAN >= :4 AND DIMN_TRAN <= :5 ORDER BY DIMN_TRAN",
                    {loc, sub, dimn, std::to_string(subgs[i].first), std::to_string(subgs[i].last)}, &vals))
        return 1;
      std::vector<double> v;
      for (const Row& x : vals) v.push_back(std::strtod(x[0].c_str(), nullptr));
      if (subgs[i].first == subgs[i].last)
        std::printf(" %.3f (%ld)", statistic(type, v), subgs[i].last);
      else
        std::printf(" %.3f (%ld-%ld)", statistic(type, v), subgs[i].first, subgs[i].last);
    }
    std::printf("\n");
    // The violations: every mask word stored for the subgroups, a bit a rule (rule id r: word
    // (r-1)/32, bit (r-1)%32).
    if (!db.query("SELECT M.CALC_TRAN, M.MASK_NUM, M.VIO_MASK, T.DIMN_TIME FROM MEAS_MNTR M, DIMN_TRAN T "
                  "WHERE M.CALC_INST = :1 AND M.VIO_MASK <> 0 AND T.SPC_ID = :2 AND T.SUB_ID = :3 AND "
                  "T.DIMN_ID = :4 AND T.DIMN_TRAN = M.CALC_TRAN ORDER BY M.CALC_TRAN, M.MASK_NUM",
                  {inst, loc, sub, dimn}, &r))
      return 1;
    // The subgroups that broke a rule, each with the rules it broke.
    struct Broken {
      long tran, time;
    };
    std::vector<Broken> broken;
    std::map<long, long> by_rule;  // rule id -> subgroups that broke it
    for (const Row& m : r) {
      const long word = num(m[1]);
      // A 32-bit column: the top bit reads back negative.
      const uint32_t mask = uint32_t(std::strtoll(m[2].c_str(), nullptr, 10));
      if (broken.empty() || broken.back().tran != num(m[0])) broken.push_back({num(m[0]), num(m[3])});
      for (int bit = 0; bit < 32; bit++)
        if (mask & (1u << bit)) by_rule[32 * word + bit + 1]++;
    }
    if (broken.size() == 1) {
      std::printf("    violated: 1 subgroup, ending with transaction %ld (%s)\n", broken[0].tran,
                  tran_time(broken[0].time).c_str());
    } else if (!broken.empty()) {
      std::printf("    violated: %zu subgroups, ending with transactions %ld to %ld (%s to %s)\n", broken.size(),
                  broken.front().tran, broken.back().tran, tran_time(broken.front().time).c_str(),
                  tran_time(broken.back().time).c_str());
    }
    if (!broken.empty()) {
      std::string line = "      rules broken:";
      for (const auto& [id, n] : by_rule) {
        std::string item = " " + (rules.count(id) ? rules[id] : "rule " + std::to_string(id)) + " by " +
                           std::to_string(n) + ",";
        if (line.size() + item.size() > 100) {
          std::printf("%s\n", line.c_str());
          line = "                  ";
        }
        line += item;
      }
      line.pop_back();
      std::printf("%s\n", line.c_str());
    }
    if (broken.empty()) std::printf("    violations: none\n");
  }
  if (insts.empty()) std::printf("  no calculation instance stored\n");
  return 0;
}
