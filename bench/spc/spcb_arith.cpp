// spcb_arith.cpp: the floors' arithmetic on plain arrays: the subgroup means and ranges of stored
// transaction rows, the X-bar and range limits with the control-chart factors of five, and the
// five built-in run rules applied at every point as the SPC task applies them (the window walked
// from the point towards older points, a trend step also comparing the point with its newer
// neighbour).
#include <algorithm>
#include <cmath>

#include "bench_spc.h"

namespace spcb {

namespace {

constexpr double A2 = 0.577, D3 = 0.0, D4 = 2.114;  // the factors of subgroups of five
enum { UPPER = 1, LOWER = 2 };

struct Rule {
  int zone, needed, window;
  bool trend;
};
const Rule BUILTIN[] = {{3, 1, 1, false}, {0, 2, 3, false}, {1, 4, 5, false}, {2, 8, 8, false}, {2, 7, 7, true}};

struct Band {
  double ui, li;
};

Band band(int zone, const Limits& l) {
  const double su = std::fabs(l.ucl - l.centre) / 3, sl = std::fabs(l.centre - l.lcl) / 3;
  switch (zone) {
    case 0: return {l.ucl - su, l.lcl + sl};
    case 1: return {l.ucl - 2 * su, l.lcl + 2 * sl};
    case 2: return {l.centre, l.centre};
    default: return {l.ucl, l.lcl};
  }
}

int side(double v, const Band& b) { return (v > b.ui ? UPPER : 0) | (v < b.li ? LOWER : 0); }

struct Count {
  int upper = 0, lower = 0;
  void add(int r, int window) {
    if ((r & UPPER) && (r & LOWER)) r = UPPER;
    if (r & UPPER) upper += upper < window;
    else if (r & LOWER) lower += lower < window;
  }
};

// Whether rule r fires at point i (filter EITHER).
bool fires(const Rule& r, const std::vector<double>& v, size_t i, const Band& b) {
  Count c;
  int visited = 0, dir = 0;
  for (size_t k = i + 1; k-- > 0 && visited < r.window;) {
    visited++;
    if (!r.trend) {
      c.add(side(v[k], b), r.window);
      continue;
    }
    const int s = side(v[k], b);
    if (k + 1 < v.size()) {
      if (v[k] == v[k + 1]) break;
      const int d = v[k] > v[k + 1] ? 1 : -1;
      if (dir == -d || s == 0) break;
      dir = d;
    }
    c.add(s, r.window);
    if (c.upper >= r.needed || c.lower >= r.needed) break;
  }
  if (visited < r.needed) return false;
  return c.upper >= r.needed || c.lower >= r.needed;
}

}  // namespace

void subgroup_stats(const Rows& dimn, size_t value_col, std::vector<double>* means, std::vector<double>* ranges) {
  means->clear();
  ranges->clear();
  const std::vector<double>& v = dimn.dbls[value_col];
  for (size_t a = 0; a + SIZE <= dimn.count; a += SIZE) {
    double sum = 0, lo = v[a], hi = v[a];
    for (size_t k = a; k < a + SIZE; k++) {
      sum += v[k];
      lo = std::min(lo, v[k]);
      hi = std::max(hi, v[k]);
    }
    means->push_back(sum / SIZE);
    ranges->push_back(hi - lo);
  }
}

Limits xbar_limits(const std::vector<double>& means, const std::vector<double>& ranges) {
  double xbar = 0, rbar = 0;
  for (double m : means) xbar += m;
  for (double r : ranges) rbar += r;
  xbar /= double(means.size());
  rbar /= double(ranges.size());
  return {xbar - A2 * rbar, xbar + A2 * rbar, xbar};
}

Limits range_limits(const std::vector<double>& ranges) {
  double rbar = 0;
  for (double r : ranges) rbar += r;
  rbar /= double(ranges.size());
  return {D3 * rbar, D4 * rbar, rbar};
}

int rules_on_arrays(const std::vector<double>& v, const Limits& l) {
  Band bands[5];
  for (int r = 0; r < 5; r++) bands[r] = band(BUILTIN[r].zone, l);
  int points = 0;
  for (size_t i = 0; i < v.size(); i++) {
    bool any = false;
    for (int r = 0; r < 5; r++) any = fires(BUILTIN[r], v, i, bands[r]) || any;
    points += any;
  }
  return points;
}

}  // namespace spcb
