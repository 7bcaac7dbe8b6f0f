// The scan cycle of one command line: the wait with its per-second checks, the scan, the
// counting of error scans, the rotation of numbered dump files, and the decision to stop.
#include <unistd.h>

#include <cstring>

#include "statefix.h"

using namespace kvshm;

namespace {

std::string version_text(const UGD* u) {
  if (std::memcmp(u->sig, "KVK", 4) != 0) return "?.?";
  return sf_printf("%u.%u", (u->kversion >> 8) & 0xFF, u->kversion & 0xFF);
}

// Look at the main sections until one passes: 1 found, 0 none yet, 3 the run must end.
int check_sections(SF_RUN& r) {
  bool version_error = false;
  for (int slot = 0; slot < SF_SLOTS; slot++) {
    if (r.slot_state[slot] == SS_SKIP) continue;
    if (ker_attached()) ker_release_app();
    UGD* u = ker_open_app(slot);
    if (!u) continue;
    // A section of another application is none of our business when one is named.
    if (u->active == 0 || (r.o.app_only && !sf_passes(r, u))) {
      ker_release_app();
      continue;
    }
    if (std::memcmp(u->sig, "KVK", 4) != 0 || u->kversion != KVER_VERSION) {
      r.slot_state[slot] = SS_SKIP;
      std::string text = std::string(sf_text("U_KER_VER_1")) + "\n" + sf_text("U_KER_VER_2") + "\n" + sf_text("U_KER_VER_3");
      std::string found = version_text(u);
      ker_release_app();
      sf_error(r, sf_format(text.c_str(), {found, "6.81"}));
      if (!r.o.app_only) return 3;
      version_error = true;
      continue;
    }
    ker_release_app();
    return 1;
  }
  return version_error ? 3 : 0;
}

// The wait before a scan: up to `steps` Statefix seconds, each ending on a full second of the
// tick count with the per-second check. -3 when the run must end with status 3.
int wait_steps(SF_RUN& r, uint32_t steps, uint32_t scan, bool& found) {
  uint32_t sec = sf_second();
  uint64_t late = 0;
  for (uint32_t k = 0; k < steps; k++) {
    if (!found) {
      int c = check_sections(r);
      if (c == 3) return -3;
      found = c == 1;
    }
    uint32_t now = sf_ticks();
    uint32_t target = (now / sec + 1) * sec;
    sf_sleep_ms(target - now);
    int32_t over = int32_t(sf_ticks() - target);
    if (over > 0) late += uint32_t(over);
    int w = statefix_watch(r);
    if ((w & SR_NOAPP) && r.o.quit && scan >= 2) break;
    if ((w & SR_FROZEN) && !(r.o.first_wait && scan == 1)) break;
  }
  r.cpu_lost = late > sf_starve_ms(r.o) ? uint32_t(late) : 0;
  return 0;
}

void timing_test(SF_RUN& r) {
  uint32_t t;
  KER_TIME lt;
  std::fputs("Running timing test ... \n", r.out);
  ker_get_time(&t, &lt);
  std::fprintf(r.out, "Time: %s\n", sf_time_text(t, lt).c_str());
  std::fputs("Sleeping for 10 seconds ... \n", r.out);
  std::fflush(r.out);
  sf_sleep_ms(10 * sf_second());
  ker_get_time(&t, &lt);
  std::fprintf(r.out, "Time: %s\n", sf_time_text(t, lt).c_str());
  std::fflush(r.out);
}

}  // namespace

int statefix_cycle(SF_RUN& r) {
  const SF_OPTS& o = r.o;
  if (o.console) sf_name_line(r);
  if (o.timing) timing_test(r);
  struct Kept {
    uint32_t scan = 0;
    int bits = 0;
  };
  std::vector<Kept> ring(size_t(o.keep > 0 ? o.keep : 0));
  const int keep_bits = SR_REPAIRED | SR_REMAIN | SR_ERRORS | SR_RUNNING | SR_STOPPED | SR_SHUTDOWN | SR_STARVED | SR_FORCED;
  int status = 0;
  long total_err = 0, consec = 0, clean = 0;
  bool found = false;
  for (uint32_t scan = 1;; scan++) {
    r.scan_no = scan;
    r.prefix_used = false;
    r.dump_path = o.keep ? sf_dump_name(r, scan) : o.dump;
    r.dump_failed = false;
    uint32_t steps = scan == 1 ? uint32_t(o.first_wait >= 3 ? o.first_wait : 2) : uint32_t(o.rescan ? o.rescan : 5);
    if (wait_steps(r, steps, scan, found) < 0) {
      status = 3;
      break;
    }
    if (o.timing) {
      std::fprintf(r.out, "        scan time = %010lu ms\n", (unsigned long)sf_ticks());
      std::fflush(r.out);
    }
    bool forced = o.full && long(scan) <= o.full;
    int res = statefix_scan(r, scan, o.keep > 0 || forced);
    bool noapp = res & SR_NOAPP;
    bool errs = !noapp && (res & (SR_ERRORS | SR_REMAIN));
    if (r.dump_failed)
      sf_say(r, "S_CANNOT_DUMP",
             {r.dump_path, sf_text(errs || (res & SR_REPAIRED) ? "S_NO_LOG_ERRORS" : "S_NO_LOG_DUMP")});
    bool failed_file = r.dump_failed;
    sf_close_dump(r);

    if (errs) {
      total_err++;
      consec++;
      clean = 0;
    } else {
      consec = 0;
      clean++;
    }

    bool end = false;
    if (noapp) {
      if (o.quit || !(o.cont || o.total_errs || o.rescan)) {
        end = true;
        r.quit_no_app = o.quit;
      }
    } else if (errs) {
      status = 2;
      if (!o.cont && !o.total_errs) end = true;
      if (o.cont && o.cont_errs && consec >= o.cont_errs) end = true;
      if (o.total_errs && total_err >= o.total_errs) end = true;
    } else {
      if ((res & SR_REPAIRED) && status != 2) status = 1;
      if (!o.cont && !o.total_errs && !o.rescan) end = true;
    }

    if (!ring.empty()) {
      Kept& k = ring[scan % ring.size()];
      // The scan n back had nothing worth keeping and enough clean scans followed it.
      if (k.scan && !(k.bits & keep_bits) && clean > long(ring.size()) && !end) unlink(sf_dump_name(r, k.scan).c_str());
      k.scan = noapp || failed_file ? 0 : scan;
      k.bits = res | (forced ? SR_FORCED : 0);
    }
    if (end) break;
  }
  if (ker_attached()) ker_release_app();
  return status;
}
