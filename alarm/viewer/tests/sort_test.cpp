// The sort methods and the filters of a view, run in the test process on lists made up here:
// every method against a reference bubble sort over the method's keys, and the priority and
// status filters through their handlers' effect on the view's list.
#include <algorithm>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "alertpane.h"

namespace sort_test {

namespace {

struct Lists {
  Lists() {
    // The fixed seed gives every Lists the same content within a run, so all methods sort the same
    // alarms. The small ranges below make equal keys frequent, which puts the tie-breakers to the
    // test.
    std::mt19937 rng(7);
    auto r = [&](int n) { return uint32_t(rng() % uint32_t(n)); };
    t.groups.resize(3);
    std::snprintf(t.groups[0].name, sizeof t.groups[0].name, "G1");
    std::snprintf(t.groups[1].name, sizeof t.groups[1].name, "G2");
    t.groups[0].ack_required = 1;
    for (int i = 0; i < 6; i++) {
      view_alarm_rec d{};
      // Definitions i and i + 3 share an aid, so an alarm's definition is told by its bind and not
      // by its aid.
      d.aid = 100 + uint32_t(i % 3);
      d.priority = uint16_t(r(4));
      d.group = uint16_t(r(2));
      std::snprintf(d.area, sizeof d.area, "%s", r(2) ? "A1" : "B2");
      std::snprintf(d.group_name, sizeof d.group_name, "%s", t.groups[d.group].name);
      t.defs.push_back(d);
    }
    for (int i = 0; i < 40; i++) {
      view_active_rec a{};
      a.bind = r(6);
      a.aid = t.defs[a.bind].aid;
      // The upper part makes the whole word count in comparisons: with it set, number 5 is
      // 16777221 and sorts after 999.
      a.seq = (r(2) << 24) | r(1000);
      a.t_alarm = r(5);
      a.ms_alarm = uint16_t(r(3));
      a.t_ack = r(3);
      a.t_normal = r(3);
      a.state = uint8_t(1 + r(3));
      t.active.push_back(a);
    }
  }
  VIEWER_TASK t;
};

// The keys of each method; a must come after b when its key is greater (descending: smaller).
std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> key(const VIEWER_TASK& t, int m, const view_active_rec& a) {
  const view_alarm_rec& d = t.defs[a.bind];
  // Only the low four bits of the state byte are the state.
  int st = a.state & 15;
  switch (m) {
    case 0: case 1: return {a.t_alarm, a.ms_alarm, a.seq, 0};
    case 2: case 3: return {a.t_ack, a.seq, 0, 0};
    case 4: case 5: return {a.t_normal, a.seq, 0, 0};
    case 6: return {d.priority, a.seq, 0, 0};
    // Two characters are enough because the areas made above have just two: "A1" becomes 0x4131
    // and sorts before "B2", 0x4232.
    case 7: return {uint64_t(d.area[0]) << 8 | uint64_t(d.area[1]), a.seq, 0, 0};
    case 8: return {uint64_t(d.group_name[0]) << 8 | uint64_t(d.group_name[1]), a.seq, 0, 0};
    case 9: return {uint64_t(st), a.seq, 0, 0};
    // There is no tie-breaker here: alarms with the same aid must keep the order they had in the
    // list.
    case 10: return {a.aid, 0, 0, 0};
    default: {
      // Alarms still to be acknowledged come first: state 3 in G1 counts 13 and gets key 87, while
      // state 3 in G2 gets 97 and an acknowledged alarm 98. Equal ones follow by time, then by
      // sequence.
      int eff = st + (t.groups[d.group].ack_required && st != 2 ? 10 : 0);
      return {uint64_t(100 - eff), a.t_alarm, a.ms_alarm, a.seq};
    }
  }
}

TEST(ViewSort, EveryMethodGivesTheBubbleSortsOrder) {
  for (int m = 0; m <= 12; m++) {
    Lists l;
    VIEW_REC v;
    for (uint32_t i = 0; i < l.t.active.size(); i++) v.alarms.push_back(i);
    std::vector<uint32_t> ref = v.alarms;
    // Method 12 is one past the last; sort_view must treat it as 0 and write 0 back to the view.
    int rm = m == 12 ? 0 : m;
    bool desc = rm == 1 || rm == 3 || rm == 5;
    auto must_after = [&](uint32_t x, uint32_t y) {
      auto kx = key(l.t, rm, l.t.active[x]), ky = key(l.t, rm, l.t.active[y]);
      // The comparison is strict both ways, so equal keys are never swapped and the reference sort
      // is stable. Descending turns the tie-breakers round as well.
      return desc ? kx < ky : kx > ky;
    };
    bool swapped = true;
    for (size_t i = 0; i + 1 < ref.size() && swapped; i++) {
      swapped = false;
      for (size_t j = 0; j + 1 < ref.size() - i; j++)
        if (must_after(ref[j], ref[j + 1])) std::swap(ref[j], ref[j + 1]), swapped = true;
    }
    v.sort_method = int16_t(m);
    v.flags = AV_SORT;
    sort_view(&l.t, &v);
    EXPECT_EQ(v.alarms, ref) << "method " << m;
    EXPECT_EQ(v.sort_method, rm);
    // Sorting uses up the AV_SORT request.
    EXPECT_EQ(v.flags, 0);
  }
}

TEST(ViewFilters, PriorityStatusAndArea) {
  Lists l;
  auto shown = [&](VIEW_REC& v) {
    // The list is built anew on each call, so the filters set in v can change from one check to
    // the next.
    build_view(&l.t, &v);
    return v.alarms.size();
  };
  auto count = [&](auto pred) {
    size_t n = 0;
    // The definition is looked up without a range check, so count may not be called once a bind
    // lies outside the list.
    for (const auto& a : l.t.active) n += pred(a, l.t.defs[a.bind]) ? 1 : 0;
    return n;
  };
  VIEW_REC v;
  v.prio_cmp = 3, v.prio_value = 1;
  EXPECT_EQ(shown(v), count([](auto&, auto& d) { return d.priority > 1; }));
  v.prio_cmp = 99;  // unknown: less or equal
  EXPECT_EQ(shown(v), count([](auto&, auto& d) { return d.priority <= 1; }));
  // This is the pair an empty priority text gives; every priority passes, which leaves the status
  // filter alone to decide.
  v.prio_cmp = 6, v.prio_value = 9999;
  v.status_filter = 4;
  // Unacknowledged needs both a group that requires it and a state other than 2; alarms of G2
  // never count.
  EXPECT_EQ(shown(v), count([&](auto& a, auto& d) { return l.t.groups[d.group].ack_required && (a.state & 15) != 2; }));
  v.status_filter = 2;
  EXPECT_EQ(shown(v), count([](auto& a, auto&) { return (a.state & 15) == 2; }));
  v.status_filter = 0;
  // Blanks around the name and its case are ignored, so this matches A1.
  build_area_filter(&l.t, &v, " a1 ");
  EXPECT_EQ(v.area_count, 1);
  EXPECT_EQ(shown(v), count([](auto&, auto& d) { return std::string(d.area) == "A1"; }));
  build_area_filter(&l.t, &v, "");
  EXPECT_EQ(v.area_count, -1);
  // A definition index outside the list drops that alarm only.
  l.t.active[0].bind = 99;
  // All filters are off by now, so 39 of the 40 alarms must remain.
  EXPECT_EQ(shown(v), l.t.active.size() - 1);
}

}  // namespace

}  // namespace sort_test
