// The picture of a chart as an SVG file: the statistic as polylines, the limit pens as lines with
// their names and values beside the plot, the points marked in their pen-1 colour (a violating
// point in the colour the graph task gave it), bars for a bar chart, the x axis (the label
// object's ends, as times for a time axis, or the points' numbers), the label object's labels and
// title, and a legend line. Every value is also written exactly (%.17g) into data-* attributes, so
// that a test can read the picture back and compare it with the numbers it expects.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "chartsim.h"

namespace {

constexpr double W = 800, H = 420, LEFT = 70, RIGHT = 700, TOP = 40, BOTTOM = 330, MARGIN = 12;
// The time axis counts seconds from 1980-01-01 00:00 of local time (the graph task's local times).
constexpr long long SECONDS_1970_TO_1980 = 315532800;

std::string exact(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A number as the picture shows it.
std::string shown(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// A limit's value beside its line.
std::string shown_limit(double v) {
  char b[40];
  std::snprintf(b, sizeof b, std::isfinite(v) && std::fabs(v) < 1e6 ? "%.3f" : "%g", v);
  return b;
}

// A time of the time axis as "YYYY-MM-DD HH:MM:SS"; "" for none (0) or one out of range.
std::string time_text(double v) {
  if (!std::isfinite(v) || v <= 0 || v > 4e9) return "";
  const std::time_t t = std::time_t(SECONDS_1970_TO_1980 + (long long)(v));
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

std::string px(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// XML text: printable ASCII, the markup characters as entities, any other byte as '?'.
std::string xml(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
  }
  return out;
}

// The graphics run-time's colour numbers: the 16 colours of a VGA palette, any other a hue.
std::string colour(unsigned c) {
  static const char* const vga[16] = {"#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa",
                                      "#aa5500", "#aaaaaa", "#555555", "#5555ff", "#55ff55", "#55ffff",
                                      "#ff5555", "#ff55ff", "#ffff55", "#ffffff"};
  if (c < 16) return vga[c];
  char b[40];
  std::snprintf(b, sizeof b, "hsl(%u,70%%,40%%)", (c * 47u) % 360u);
  return b;
}

struct Scale {
  double lo = 0, hi = 1;
  size_t slots = 1;
  double x(size_t i) const { return slots > 1 ? LEFT + double(i) * (RIGHT - LEFT) / double(slots - 1) : (LEFT + RIGHT) / 2; }
  double slot_width() const { return (RIGHT - LEFT) / double(slots); }
  double centre(size_t i) const { return LEFT + (double(i) + 0.5) * slot_width(); }  // of bar i
  // The axis range takes the plot area but a margin at the top and the bottom, so that a line at
  // either end of the range is not drawn on the frame.
  double y(double v) const {
    if (!std::isfinite(v)) return v > 0 ? TOP : BOTTOM;
    double y = BOTTOM - MARGIN - (v - lo) / (hi - lo) * (BOTTOM - TOP - 2 * MARGIN);
    if (!std::isfinite(y)) return BOTTOM;  // a range too wide for a double
    return y < TOP ? TOP : y > BOTTOM ? BOTTOM : y;
  }
};

// The y axis of the chart: pen 1's axis range of the set-up (or of the newest set); when that is
// no range, the range of the values drawn.
Scale scale_of(const CS_VIEW& v) {
  Scale s;
  size_t window = cs_window(v);
  s.slots = v.have_points && window < CS_MAX_SHOWN ? window : v.sets.size();
  if (s.slots < v.sets.size()) s.slots = v.sets.size();
  if (s.slots == 0) s.slots = 1;
  const CS_PEN* axis = v.have_setup ? &v.setup.pen[1] : v.sets.empty() ? nullptr : &v.sets.back().pen[1];
  if (axis && std::isfinite(axis->low) && std::isfinite(axis->high) && axis->high > axis->low) {
    s.lo = axis->low;
    s.hi = axis->high;
    return s;
  }
  bool any = false;
  double lo = 0, hi = 0;
  for (const CS_SET& set : v.sets)
    for (const CS_PEN& p : set.pen) {
      if (p.attr == 0 || !std::isfinite(p.value)) continue;
      lo = any ? std::fmin(lo, p.value) : p.value;
      hi = any ? std::fmax(hi, p.value) : p.value;
      any = true;
    }
  if (!any || !(hi > lo) || !std::isfinite(hi - lo)) {
    lo = any ? lo - 1 : 0;
    hi = lo + 2;
  }
  s.lo = lo;
  s.hi = hi;
  return s;
}

// Runs of consecutive sets where the pen is drawn (and, for a line, at one value).
template <class Same>
void runs(const CS_VIEW& v, int pen, Same same, const std::function<void(size_t, size_t)>& each) {
  size_t i = 0, n = v.sets.size();
  while (i < n) {
    if (v.sets[i].pen[pen].attr == 0) {
      i++;
      continue;
    }
    size_t j = i;
    while (j + 1 < n && v.sets[j + 1].pen[pen].attr != 0 && same(v.sets[i].pen[pen], v.sets[j + 1].pen[pen])) j++;
    each(i, j);
    i = j + 1;
  }
}

// A pen's runs as polylines: at the points of a line chart, or at the bars' centres.
void polylines(std::string* out, const CS_VIEW& v, const Scale& s, int pen, const char* cls, const char* stroke,
               bool at_bars) {
  runs(v, pen, [](const CS_PEN&, const CS_PEN&) { return true; }, [&](size_t from, size_t to) {
    std::string values, points;
    for (size_t i = from; i <= to; i++) {
      double val = v.sets[i].pen[pen].value;
      values += (i == from ? "" : " ") + exact(val);
      points += (i == from ? "" : " ") + px(at_bars ? s.centre(i) : s.x(i)) + "," + px(s.y(val));
    }
    *out += "<polyline class=\"" + std::string(cls) + "\" data-pen=\"" + std::to_string(pen) + "\" data-from=\"" +
            std::to_string(from) + "\" data-values=\"" + values + "\" points=\"" + points + "\" fill=\"none\" stroke=\"" +
            stroke + "\" stroke-width=\"1.5\"/>\n";
  });
}

// The name a limit line is labelled with; nullptr for the lines that carry none (zones, pen 0).
const char* limit_name(int pen) {
  switch (pen) {
    case 2: return "LSL";
    case 3: return "USL";
    case 4: return "Nominal";
    case 5: return "CL";
    case 6: return "UCL";
    case 9: return "LCL";
    default: return nullptr;
  }
}

void text(std::string* out, const std::string& cls, const std::string& attrs, double x, double y, const char* anchor,
          const std::string& body) {
  *out += "<text class=\"" + cls + "\"" + attrs + " x=\"" + px(x) + "\" y=\"" + px(y) + "\" text-anchor=\"" + anchor +
          "\" font-family=\"sans-serif\" font-size=\"11\">" + xml(body) + "</text>\n";
}

void limit_lines(std::string* out, const CS_VIEW& v, const Scale& s) {
  for (int pen = 0; pen < CS_PENS; pen++) {
    if (pen == 1) continue;
    runs(v, pen, [](const CS_PEN& a, const CS_PEN& b) { return a.value == b.value; }, [&](size_t from, size_t to) {
      const CS_PEN& p = v.sets[from].pen[pen];
      double x1 = s.x(from), x2 = s.x(to);
      if (from == to) {
        x1 -= 4;
        x2 += 4;
      }
      const bool zone = pen == 7 || pen == 8 || pen == 10 || pen == 11;
      *out += "<line class=\"limit\" data-pen=\"" + std::to_string(pen) + "\" data-role=\"" + cs_role(pen) +
              "\" data-value=\"" + exact(p.value) + "\" data-from=\"" + std::to_string(from) + "\" data-to=\"" +
              std::to_string(to) + "\" x1=\"" + px(x1) + "\" y1=\"" + px(s.y(p.value)) + "\" x2=\"" + px(x2) +
              "\" y2=\"" + px(s.y(p.value)) + "\" stroke=\"" + colour(p.colour) + "\"" +
              (zone ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
    });
  }
  // Beside the plot, the name and value of each limit where its line ends last.
  for (int pen = 0; pen < CS_PENS; pen++) {
    const char* name = limit_name(pen);
    if (!name) continue;
    long last = -1;
    runs(v, pen, [](const CS_PEN& a, const CS_PEN& b) { return a.value == b.value; },
         [&](size_t, size_t to) { last = long(to); });
    if (last < 0) continue;
    const CS_PEN& p = v.sets[size_t(last)].pen[pen];
    text(out, "limit-label",
         " data-pen=\"" + std::to_string(pen) + "\" data-role=\"" + cs_role(pen) + "\" data-value=\"" + exact(p.value) +
             "\" fill=\"" + colour(p.colour) + "\"",
         RIGHT + 6, s.y(p.value) + 4, "start", std::string(name) + " " + shown_limit(p.value));
  }
}

void points(std::string* out, const CS_VIEW& v, const Scale& s) {
  for (size_t i = 0; i < v.sets.size(); i++) {
    const CS_PEN& p = v.sets[i].pen[1];
    if (p.attr == 0) continue;
    const bool bad = cs_violated(v.sets[i]);
    const double r = bad ? 4 : 2.5;
    *out += "<rect class=\"point" + std::string(bad ? " violation" : "") + "\" data-index=\"" + std::to_string(i) +
            "\" data-value=\"" + exact(p.value) + "\" data-colour=\"" + std::to_string(p.colour) + "\" data-attr=\"" +
            std::to_string(p.attr) + "\"" + (p.label[0] ? " data-label=\"" + xml(p.label) + "\"" : "") + " x=\"" +
            px(s.x(i) - r) + "\" y=\"" + px(s.y(p.value) - r) + "\" width=\"" + px(2 * r) + "\" height=\"" + px(2 * r) +
            "\" fill=\"" + colour(p.colour) + "\"/>\n";
  }
}

void bars(std::string* out, const CS_VIEW& v, const Scale& s) {
  const double sw = s.slot_width();
  for (size_t i = 0; i < v.sets.size(); i++) {
    const CS_PEN& p = v.sets[i].pen[1];
    if (p.attr == 0) continue;
    double top = s.y(p.value), base = s.y(s.lo < 0 && s.hi > 0 ? 0 : s.lo);
    double y = std::fmin(top, base), h = std::fabs(base - top);
    *out += "<rect class=\"bar\" data-index=\"" + std::to_string(i) + "\" data-value=\"" + exact(p.value) +
            "\" data-colour=\"" + std::to_string(p.colour) + "\" data-attr=\"" + std::to_string(p.attr) + "\" x=\"" +
            px(s.centre(i) - 0.4 * sw) + "\" y=\"" + px(y) + "\" width=\"" + px(0.8 * sw) + "\" height=\"" +
            px(h) + "\" fill=\"" + colour(p.colour) + "\"/>\n";
  }
}

// The step of an axis of values: 1, 2 or 5 times a power of ten, at most `most` steps over the
// range; 0 when the range is none.
double value_step(double range, int most) {
  if (!std::isfinite(range) || !(range > 0)) return 0;
  const double raw = range / most, p = std::pow(10.0, std::floor(std::log10(raw)));
  const double m = raw / p;
  return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * p;
}

// The y axis labelled at even steps, all with the decimals of the step.
void value_axis(std::string* out, const Scale& s) {
  const double step = value_step(s.hi - s.lo, 6);
  if (step <= 0 || !std::isfinite(step)) return;
  int decimals = int(-std::floor(std::log10(step) + 1e-9));
  decimals = decimals < 0 ? 0 : decimals > 9 ? 9 : decimals;
  const double first = std::ceil(s.lo / step - 1e-9);
  for (int k = 0; k <= 12; k++) {
    const double v = (first + k) * step;
    if (v > s.hi + step * 1e-9) break;
    const double y = s.y(v);
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", decimals, std::fabs(v) < step * 1e-9 ? 0.0 : v);
    *out += "<line class=\"y-tick\" x1=\"" + px(LEFT - 4) + "\" y1=\"" + px(y) + "\" x2=\"" + px(LEFT) + "\" y2=\"" +
            px(y) + "\" stroke=\"#808080\"/>\n";
    text(out, "y-axis", " data-value=\"" + exact(v) + "\"", LEFT - 6, y + 4, "end", b);
  }
}

// The times of a time axis between its ends at an even step (seconds, minutes or hours), each as
// "HH:MM:SS"; the ends themselves carry the date and time.
void time_ticks(std::string* out, const CS_LABELS& l) {
  const double a = l.axis.end_a, b = l.axis.end_b;
  if (time_text(a).empty() || time_text(b).empty() || !(b > a)) return;
  static const double steps[] = {1,    2,    5,    10,    15,    30,    60,    120,   300,  600,
                                 900,  1800, 3600, 7200,  10800, 21600, 43200, 86400};
  double step = 0;
  for (double st : steps)
    if ((b - a) / st <= 6) {
      step = st;
      break;
    }
  if (step == 0) return;
  for (double t = std::ceil(a / step) * step; t <= b; t += step) {
    const double x = LEFT + (t - a) / (b - a) * (RIGHT - LEFT);
    // Room for the ends' own texts.
    if (x < LEFT + 130 || x > RIGHT - 130) continue;
    const std::string when = time_text(t);
    text(out, "x-tick", " data-time=\"" + when + "\"", x, BOTTOM + 16, "middle", when.substr(11));
  }
}

// The x axis of a line chart: a tick at every point and a caption. The label object's axis, when
// it gives one, has its ends written by labels(): the subgroups' times, or their numbers;
// without one the points are numbered (the oldest shown is 1) at every fifth.
void point_axis(std::string* out, const CS_CHART& c, const Scale& s) {
  const size_t n = c.shown.sets.size();
  const bool axis = c.labels.have_axis, timed = axis && c.labels.axis.mode == GMSG_AXIS_TIME;
  for (size_t i = 0; i < n; i++) {
    *out += "<line class=\"tick\" x1=\"" + px(s.x(i)) + "\" y1=\"" + px(BOTTOM) + "\" x2=\"" + px(s.x(i)) + "\" y2=\"" +
            px(BOTTOM + 4) + "\" stroke=\"#808080\"/>\n";
    if (!axis && (i % 5 == 4 || i == 0 || i + 1 == n))
      text(out, "point-number", " data-index=\"" + std::to_string(i) + "\"", s.x(i), BOTTOM + 15, "middle",
           std::to_string(i + 1));
  }
  text(out, "x-axis", "", (LEFT + RIGHT) / 2, BOTTOM + 30, "middle",
       timed ? "time of the subgroup" : axis ? "subgroup" : "point (the oldest shown is 1)");
}

void labels(std::string* out, const CS_CHART& c, const Scale& s) {
  const CS_LABELS& l = c.labels;
  if (l.have_title) text(out, "title", "", W / 2, 24, "middle", l.title);
  if (l.have_axis && l.axis.mode == GMSG_AXIS_TIME) time_ticks(out, l);
  if (l.have_axis) {
    std::string common = " data-mode=\"" + std::to_string(l.axis.mode) + "\" data-bars=\"" + exact(l.axis.bars) + "\"";
    const bool timed = l.axis.mode == GMSG_AXIS_TIME;
    for (int end = 0; end < 2; end++) {
      const double v = end ? l.axis.end_b : l.axis.end_a;
      const std::string when = timed ? time_text(v) : "";
      text(out, "axis-end",
           std::string(" data-end=\"") + (end ? "b" : "a") + "\" data-value=\"" + exact(v) + "\"" + common +
               (when.empty() ? "" : " data-time=\"" + when + "\""),
           end ? RIGHT : LEFT, BOTTOM + 16, end ? "end" : "start", timed ? when : shown(v));
    }
  }
  const bool bar = cs_is_bar(c.shown);
  for (const auto& [index, body] : l.text) {
    double x = index < 0 ? LEFT : bar ? s.centre(size_t(index)) : s.x(size_t(index));
    x = x < LEFT ? LEFT : x > RIGHT ? RIGHT : x;
    text(out, "label", " data-index=\"" + std::to_string(index) + "\"", x, BOTTOM + 36, "middle", body);
  }
}

// The legend line under the chart: a key of each kind of mark drawn, in its colour.
void legend(std::string* out, const CS_VIEW& v, bool bar) {
  struct Key {
    const char* what;
    const char* shown;
    bool line;
    bool found = false;
    unsigned colour = 0;
  };
  Key keys[] = {{"point", bar ? "count" : "point", false}, {"violation", "violation (a rule broken)", false},
                {"centre", "centre line", true},           {"limit", "control limit", true},
                {"zone", "zone line", true},               {"tolerance", "tolerance limit (LSL, USL)", true}};
  auto see = [](Key& k, unsigned colour) {
    if (k.found) return;
    k.found = true;
    k.colour = colour;
  };
  for (const CS_SET& set : v.sets) {
    const CS_PEN& p1 = set.pen[1];
    if (p1.attr != 0) see(keys[!bar && cs_violated(set) ? 1 : 0], p1.colour);
    if (bar) continue;
    for (int pen = 2; pen < CS_PENS; pen++) {
      const CS_PEN& p = set.pen[pen];
      if (p.attr == 0) continue;
      see(keys[pen == 5 ? 2 : pen == 6 || pen == 9 ? 3 : pen <= 4 ? 5 : 4], p.colour);
    }
  }
  double x = LEFT;
  const double y = H - 14;
  for (const Key& k : keys) {
    if (!k.found) continue;
    const std::string c = colour(k.colour);
    if (k.line)
      *out += "<line class=\"legend-key\" data-what=\"" + std::string(k.what) + "\" x1=\"" + px(x) + "\" y1=\"" +
              px(y - 4) + "\" x2=\"" + px(x + 16) + "\" y2=\"" + px(y - 4) + "\" stroke=\"" + c + "\"" +
              (std::strcmp(k.what, "zone") == 0 ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
    else
      *out += "<rect class=\"legend-key\" data-what=\"" + std::string(k.what) + "\" x=\"" + px(x + 4) + "\" y=\"" +
              px(y - 8) + "\" width=\"8\" height=\"8\" fill=\"" + c + "\"/>\n";
    text(out, "legend", " data-what=\"" + std::string(k.what) + "\" data-colour=\"" + std::to_string(k.colour) + "\"",
         x + 20, y, "start", k.shown);
    x += 28 + 6.2 * double(std::strlen(k.shown));
  }
}

}  // namespace

std::string cs_svg(const CS_CHART& c) {
  const CS_VIEW& v = c.shown;
  const bool bar = cs_is_bar(v);
  const Scale s = scale_of(v);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px(W) + "\" height=\"" + px(H) + "\" viewBox=\"0 0 " +
         px(W) + " " + px(H) + "\" data-display=\"" + xml(c.display) + "\" data-chart=\"" + xml(c.chart) +
         "\" data-qualifier=\"" + xml(c.qualifier) + "\" data-kind=\"" + (bar ? "bar" : "line") + "\" data-points=\"" +
         (v.have_points ? exact(v.points) : "") + "\" data-shown=\"" + std::to_string(v.sets.size()) +
         "\" data-redraws=\"" + std::to_string(c.redraws) + "\" data-updates=\"" + std::to_string(c.updates) +
         "\" data-seq=\"" + std::to_string(c.seq) + "\">\n";
  out += "<rect class=\"frame\" x=\"" + px(LEFT) + "\" y=\"" + px(TOP) + "\" width=\"" + px(RIGHT - LEFT) +
         "\" height=\"" + px(BOTTOM - TOP) + "\" fill=\"#ffffff\" stroke=\"#808080\"/>\n";
  text(&out, "name", "", 8, 14, "start", c.display + " " + c.chart + (c.qualifier.empty() ? "" : " " + c.qualifier));
  // Without a title of the graph task's the chart says what it shows.
  if (!c.labels.have_title)
    text(&out, "title", " data-made=\"1\"", W / 2, 24, "middle",
         "Chart " + c.chart + " of " + c.display + ": " + std::to_string(v.sets.size()) +
             (bar ? " cells" : " points, the oldest on the left") + (bar ? "" : ", with its centre line and limits"));
  value_axis(&out, s);
  if (bar) {
    bars(&out, v, s);
    polylines(&out, v, s, 0, "pen0", "#202020", true);
  } else {
    limit_lines(&out, v, s);
    polylines(&out, v, s, 1, "statistic", "#202020", false);
    points(&out, v, s);
    point_axis(&out, c, s);
  }
  labels(&out, c, s);
  legend(&out, v, bar);
  out += "</svg>\n";
  return out;
}

int cs_svg_write(const CS_CHART& c, const std::string& dir, std::string* err) {
  const std::string path = dir + "/" + c.stem + ".svg";
  const std::string tmp = dir + "/." + c.stem + ".svg." + std::to_string(getpid()) + ".tmp";
  const std::string body = cs_svg(c);
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    *err = tmp + ": " + std::strerror(errno);
    return -1;
  }
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return -1;
  }
  return 0;
}
