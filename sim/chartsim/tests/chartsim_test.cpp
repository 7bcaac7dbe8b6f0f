// chartsim as a real process on a kernel application, the test process playing the graph task
// with raw mailbox messages: the displays it opens and the request it answers, the close and pan
// commands as 72-byte messages, a line chart redrawn in batches and updated, a bar chart with its
// labels, and the messages it refuses while it goes on.
#include <cmath>
#include <string>
#include <vector>

#include "chartsim_plant.h"
#include "kvmutate.h"

namespace chartsim_test {

namespace {

using namespace cstest;

// ---- opening, the request, close and pan ----

TEST(ChartSim, OpensDisplaysAnswersRequestsAndSendsCloseAndPan) {
  Plant p;
  ASSERT_GE(p.graph, 0);
  Sim s(p, {"DISP:XBAR:Q1:20", "DISP:PBAR"});
  ASSERT_EQ(s.ready, "READY task=" + std::to_string(s.task) + " graph=" + std::to_string(p.graph) + " displays=2");
  EXPECT_EQ(kvkit::read_int(p.graph, STATUS), 1);

  // The displays of the command line open at once: the 72-byte message on SPCGMBX, SrcTag the
  // reply mailbox, from chartsim.
  auto expect_opens = [&](const std::vector<std::string>& want) {
    // Takes the messages one by one, so their order counts. An ASSERT that fails in here leaves
    // this lambda, not the test around it.
    for (const std::string& w : want) {
      Got g;
      ASSERT_TRUE(take(p, &g)) << w;
      EXPECT_EQ(brief(g), w);
      EXPECT_EQ(g.len, 72);
      EXPECT_EQ(g.src_tag, REPLY);
      EXPECT_EQ(g.from, s.task);
    }
    // With the wanted messages taken the mailbox must be empty, so one message too many fails as
    // well as one too few.
    EXPECT_EQ(count_msgs(p.graph, GMBX), 0);
  };
  // The first display was given all four parts, the second only two: its qualifier is empty and
  // its number is sent as 0.
  expect_opens({"1 DISP/XBAR/Q1 20", "1 DISP/PBAR/ 0"});

  // The request for the open displays: one OPEN each.
  ASSERT_EQ(request(p), 0);
  expect_opens({"1 DISP/XBAR/Q1 20", "1 DISP/PBAR/ 0"});
  // On a command a "-" stands for the empty qualifier, which goes out as an empty name; the next
  // command shows that a number may also follow the chart directly.
  EXPECT_EQ(s.call("open DISP RBAR - 15"), "OK open DISP RBAR - 15");
  expect_opens({"1 DISP/RBAR/ 15"});
  EXPECT_EQ(s.call("open DISP CCHART 7"), "OK open DISP CCHART - 7");
  expect_opens({"1 DISP/CCHART/ 7"});
  // Names may be typed in lower case: the open display is found all the same, and the answer and
  // the message carry it in upper case.
  EXPECT_EQ(s.call("close DISP pbar"), "OK close DISP PBAR -");
  expect_opens({"2 DISP/PBAR/ 0"});
  EXPECT_EQ(s.call("pan disp xbar q1 3"), "OK pan DISP XBAR Q1 3");
  expect_opens({"4 DISP/XBAR/Q1 3"});
  // The answer goes to SPCGMBX whatever mailbox the request names.
  ASSERT_EQ(request(p, -1, {}, OTHER_MBX), 0);
  // PBAR was closed above and is no longer among the displays sent, while the two opened by
  // command have joined in the order they were opened.
  expect_opens({"1 DISP/XBAR/Q1 20", "1 DISP/RBAR/ 15", "1 DISP/CCHART/ 7"});
  EXPECT_EQ(count_msgs(p.graph, OTHER_MBX), 0);

  // Commands that cannot be: each answered, nothing sent.
  struct Bad {
    const char* cmd;
    const char* answer;
  };
  // An open display is known by all three names. XBAR was opened with the qualifier Q1, so closing
  // it without one finds nothing, and opening it with Q1 again is a duplicate. The name ending in
  // Q has 17 letters, one more than allowed.
  const std::vector<Bad> bad = {
      {"pan DISP PBAR 1", "ERR not open: DISP PBAR -"},
      {"close DISP XBAR", "ERR not open: DISP XBAR -"},
      {"open DISP XBAR Q1", "ERR open already: DISP XBAR Q1"},
      {"open ../etc passwd", "ERR a name is 1 to 16 letters, digits, _ . or - (not beginning with .; the qualifier may be empty)"},
      {"open DISP ABCDEFGHIJKLMNOPQ", "ERR a name is 1 to 16 letters, digits, _ . or - (not beginning with .; the qualifier may be empty)"},
      {"open DISP X - many", "ERR N is a number"},
      {"pan DISP XBAR Q1 far", "ERR usage: pan D C [Q] OFFSET"},
      {"open DISP", "ERR usage: open D C [Q] [N]"},
      {"redraw DISP XBAR", "ERR unknown command redraw (open, close, pan, quit)"},
  };
  for (const Bad& b : bad) EXPECT_EQ(s.call(b.cmd), b.answer) << b.cmd;
  EXPECT_EQ(count_msgs(p.graph, GMBX), 0);

  // A request from another task, or with a body, is refused; the graph task's next one answered.
  int16_t other = int16_t(p.app.register_task("OTHER", "another task", "D1", "U1"));
  ASSERT_GE(other, 0);
  ASSERT_EQ(request(p, other), 0);
  // The body of a request must be empty; here it has 8 bytes, and the reason checked below names
  // that number.
  ASSERT_EQ(request(p, -1, Bytes(8, 1)), 0);
  ASSERT_EQ(request(p), 0);
  // Three requests went in, but one round of displays comes out: the empty mailbox at the end of
  // the check shows that the two refused ones brought no answer.
  expect_opens({"1 DISP/XBAR/Q1 20", "1 DISP/RBAR/ 15", "1 DISP/CCHART/ 7"});
  std::vector<chartdump::Message> general;
  ASSERT_TRUE(eventually([&] {
    general = chartdump::read_file(p.file("chartsim.dump"));
    // Three of the five requests were accepted: the first one, the one naming the other mailbox
    // and the last. The refused two stand in the dump as REJECT and are not counted here.
    return chartdump::of_kind(general, "REQUEST").size() == 3;
  }));
  std::vector<chartdump::Message> rejects = chartdump::of_kind(general, "REJECT");
  ASSERT_EQ(rejects.size(), 2u);
  EXPECT_EQ(rejects[0].from, other);
  EXPECT_NE(rejects[0].reason.find("a request from task " + std::to_string(other) + ", not the graph task spcgraph"),
            std::string::npos)
      << rejects[0].reason;
  EXPECT_EQ(rejects[1].reason, "a request with a body of 8 bytes");
  std::vector<chartdump::Message> reqs = chartdump::of_kind(general, "REQUEST");
  ASSERT_EQ(reqs.size(), 3u);
  // The counts follow the displays open at the time: two at first, then three after two were
  // opened and one closed.
  EXPECT_EQ(reqs[0].answered, 2);
  EXPECT_EQ(reqs[1].answered, 3);
  EXPECT_EQ(reqs[2].answered, 3);
  EXPECT_EQ(reqs[0].from, p.graph);
  // The tag holds the element above the type: 0x00000003 is element 0 of type 3, which is GMBX,
  // and 0x00030003 is element 3, which is OTHER_MBX.
  EXPECT_EQ(reqs[0].field("srctag"), "0x00000003");
  EXPECT_EQ(reqs[1].field("srctag"), "0x00030003");

  // The displays close with chartsim: a CLOSE each, status 0.
  EXPECT_EQ(s.quit(), 0);
  // The displays are closed from the last opened to the first. PBAR is missing because it was
  // closed by command before.
  expect_opens({"2 DISP/CCHART/ 0", "2 DISP/RBAR/ 0", "2 DISP/XBAR/Q1 0"});
  EXPECT_EQ(kvkit::read_int(p.graph, STATUS), 0);
  std::vector<chartdump::Message> d = chartdump::read_file(p.file("DISP-PBAR.dump"));
  // Answering a request adds nothing to the dump of a chart, so this one holds its opening and its
  // closing and no more.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kind, "OPENED");
  EXPECT_EQ(d[1].kind, "CLOSED");
}

// A graph task that is not registered yet gets the displays when it asks for them.
TEST(ChartSim, WaitsForAGraphTaskThatStartsLater) {
  Plant p;
  // The two colons in a row leave the qualifier empty, so that 12 is read as the number and not as
  // a qualifier.
  Sim s(p, {"-g", "LATER", "DISP:XBAR::12"});
  // A graph task that cannot be found does not stop the start: the line shows -1 and the display
  // counts as open, though nothing can be sent for it yet.
  EXPECT_EQ(s.ready, "READY task=" + std::to_string(s.task) + " graph=-1 displays=1");
  EXPECT_EQ(s.call("pan DISP XBAR 2"), "ERR pan DISP XBAR - 2 not sent: the graph task LATER is not registered");
  int16_t later = int16_t(p.app.register_task("LATER", "a graph task that came later", "D1", "U1"));
  ASSERT_GE(later, 0);
  ASSERT_EQ(request(p, later), 0);
  Got g;
  // take() reads as the plant's own graph task, although the request came from LATER. This works
  // because the answer goes to the shared mailbox SPCGMBX, not to one that belongs to a task.
  ASSERT_TRUE(take(p, &g));
  EXPECT_EQ(brief(g), "1 DISP/XBAR/ 12");
}

// Options and mailboxes that do not let it start: exit code 1 with the reason.
TEST(ChartSim, RefusesToStartWithoutItsMailboxes) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Object 9 has no row in global.ct, while 43 has one but is in use for SPCGMBX. The last case
  // gives the same display twice in different case, which counts as a duplicate. Each reason is
  // looked for as a part of the output, so it need not be the whole line.
  const std::vector<Case> cases = {
      {{"-r", "9"}, "the reply mailbox (global object 9) is not a mailbox"},
      {{"-r", "43"}, "-r takes a global object number other than 42 and 43"},
      {{"-x"}, "unknown option -x"},
      {{"DISP"}, "DISP: a display is DISPLAY:CHART[:QUALIFIER[:NUMSUBG]]"},
      {{"DISP:A/B"}, "DISP:A/B: a name is 1 to 16 letters"},
      {{"D:C", "d:c"}, "d:c: open already: d c -"},
  };
  for (const Case& c : cases) {
    Plant p;
    std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/chartsim", "-o", p.out_dir()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A plain Program is used instead of Sim, because Sim would wait for a READY line that a
    // refused start does not print.
    kvkit::Program prog;
    ASSERT_TRUE(prog.start(argv, p.app.env("U1", "D1", p.app.app_dir())));
    EXPECT_EQ(prog.wait_exit(20000), 1) << c.reason;
    EXPECT_NE(prog.output().find(c.reason), std::string::npos) << prog.output();
  }
}

// ---- a line chart: a redraw of 200 points in batches, then an update ----

constexpr double LOW = 9.9, HIGH = 10.1;

// The sine swings by 0.0123 around 10 and the small slope adds at most 0.00002 by point 200, so
// the values stay between the control limits 9.97 and 10.03. The slope also keeps the values from
// repeating, so a lost or swapped point shows up in the comparison.
double stat_of(int i) { return 10.0 + 0.0123 * std::sin(i * 0.7) + i * 1e-7; }

// One subgroup as 12 pens. Pen 1 is the statistic; the limits checked below come from pens 2 and 3
// (lsl, usl), 5 (centre), 6 (ucl), 7 (ucl-z) and 9 (lcl). The zone line is set 0.01 below the
// upper limit, so it steps together with it.
SetV point(int i, double ucl) {
  SetV s(12);
  // The attribute is 0x181, which the dump is checked for further down.
  s[1] = {0x80 | 0x100 | 1, 8, stat_of(i), LOW, HIGH, ""};
  s[2] = {1, 16, 9.95, LOW, HIGH, ""};
  s[3] = {1, 16, 10.05, LOW, HIGH, ""};
  s[5] = {2, 4, 10.0, LOW, HIGH, ""};
  s[6] = {3, 4, ucl, LOW, HIGH, ""};
  s[9] = {3, 4, 9.97, LOW, HIGH, ""};
  s[7] = {4, 4, ucl - 0.01, LOW, HIGH, ""};
  // Pens 4, 8, 10 and 11 are not drawn (their limit flags do not hold).
  s[4] = {0, 16, 10.0, LOW, HIGH, ""};
  return s;
}

TEST(ChartSim, LineChartRedrawnInBatchesAndUpdated) {
  Plant p;
  Sim s(p, {"DISP:XBAR::200"});
  Got g;
  ASSERT_TRUE(take(p, &g));

  // The history: 200 subgroups, the upper control limit steps up at 150, subgroup 57 violates
  // (pen 1 colour 0) and carries a cause label.
  std::vector<SetV> history;
  for (int i = 0; i < 200; i++) history.push_back(point(i, i < 150 ? 10.03 : 10.04));
  // Colour 0 on pen 1 is what marks the violation; the value itself lies within the limits. The
  // bar in the label checks that a text with such a sign comes back from the dump and the SVG
  // unchanged.
  history[57][1].colour = 0;
  history[57][1].label = "CAUSE A|B";
  SetV setup(12);
  for (PenV& pen : setup) pen = {0, 0, 0, LOW, HIGH, ""};
  setup[1].attr = 0x80;

  // The order of a redraw is begin, points, setup, the history batches, done. Another order is
  // taken too, but leaves notes in the dump, which CodesOutOfPlaceAreNoted checks.
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_BEGIN, {SetV(12)})), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, points_msg("DISP", "XBAR", "", 199)), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_SETUP, {setup})), 0);
  // A message holds at most 95 sets, so the 200 go out as 95, 95 and 10, and the code of each
  // batch carries its own count in the upper half.
  for (size_t from = 0; from < history.size(); from += 95) {
    size_t n = std::min<size_t>(95, history.size() - from);
    std::vector<SetV> batch(history.begin() + long(from), history.begin() + long(from + n));
    ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", int32_t(n) * 65536 + 9, batch)), 0);
  }
  // The closing message repeats the last set of the history. It is not a further point: 200 are
  // shown below, not 201.
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_DONE, {history.back()})), 0);

  std::string drawn = s.drawn();
  // The sequence number is 8 because the opening of the display takes the first one and seven
  // messages follow: begin, points, setup, three batches and done. The upper limit is given with
  // its latest value, 10.04.
  EXPECT_EQ(drawn,
            "DRAWN display=DISP chart=XBAR qualifier= kind=line points=199 shown=200 violations=1 "
            "limits=lsl:9.95,usl:10.05,centre:10,ucl:10.04,ucl-z:10.03,lcl:9.97 seq=8");

  // The dump: every message with its code, length and sets; the history's values exactly.
  std::vector<chartdump::Message> d = chartdump::read_file(p.file("DISP-XBAR.dump"));
  std::vector<chartdump::Message> pens = chartdump::of_kind(d, "PENS");
  ASSERT_EQ(pens.size(), 6u);
  // Each row holds code, length and sets. The lengths follow from 56 + 624 per set: 680 for one,
  // 59336 for 95 and 6296 for 10. The codes of the batches are 95 * 65536 + 9 = 6225929 and 10 *
  // 65536 + 9 = 655369.
  const std::vector<std::vector<long>> want = {{1, 680, 1},       {5, 680, 1},       {6225929, 59336, 95},
                                               {6225929, 59336, 95}, {655369, 6296, 10}, {10, 680, 1}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(pens[i].code, want[i][0]) << i;
    EXPECT_EQ(pens[i].len, want[i][1]) << i;
    EXPECT_EQ(pens[i].nsets, want[i][2]) << i;
    EXPECT_EQ(long(pens[i].sets.size()), want[i][2]) << i;
    EXPECT_EQ(pens[i].from, p.graph);
    EXPECT_EQ(pens[i].names, (std::vector<std::string>{"DISP", "XBAR", ""}));
  }
  std::vector<chartdump::Message> pts = chartdump::of_kind(d, "POINTS");
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].points, 199);
  EXPECT_EQ(pts[0].len, 60);
  // Takes the sets of the three batches and not those of begin, setup and done, which would make
  // 203.
  std::vector<chartdump::Set> sets = chartdump::history_sets(d);
  ASSERT_EQ(sets.size(), 200u);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(sets[size_t(i)].size(), 12u);
    // Compared for equality without a tolerance: the dump has to write enough digits to give the
    // same double back.
    EXPECT_EQ(sets[size_t(i)][1].value, stat_of(i)) << i;
    EXPECT_EQ(sets[size_t(i)][6].value, i < 150 ? 10.03 : 10.04) << i;
    EXPECT_EQ(sets[size_t(i)][1].number, 1);
    EXPECT_EQ(sets[size_t(i)][1].end, 65535u);
  }
  EXPECT_EQ(sets[57][1].label, "CAUSE A|B");
  EXPECT_EQ(sets[57][1].colour, 0u);
  EXPECT_EQ(sets[56][1].attr, 0x181u);

  // The SVG: the statistic, the limit lines of the pens drawn, the violating point.
  std::vector<Element> e = svg_elements(svg_at(p, "DISP-XBAR", 8));
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0]["data-kind"], "line");
  EXPECT_EQ(e[0]["data-shown"], "200");
  EXPECT_EQ(e[0]["data-points"], "199");
  std::vector<Element> stat = with_class(e, "statistic");
  ASSERT_EQ(stat.size(), 1u);
  std::vector<double> values = numbers(stat[0]["data-values"]);
  ASSERT_EQ(values.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(values[size_t(i)], stat_of(i)) << i;
  std::vector<std::string> lines;
  for (const Element& l : with_class(e, "limit"))
    lines.push_back(l["data-role"] + "=" + l["data-value"] + "@" + l["data-from"] + ".." + l["data-to"]);
  // Seventeen significant digits identify a double exactly, so the text compared with the SVG
  // stands for the very same value and not for a rounded one.
  auto ex = [](double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  // A limit that changes its value is drawn as one line per value: the upper limit runs from 0 to
  // 149 and from 150 to 199. The zone values are computed as 10.03 - 0.01, just as point() does
  // it, because a written 10.02 might differ in the last digit.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "lsl=" + ex(9.95) + "@0..199", "usl=" + ex(10.05) + "@0..199", "centre=10@0..199",
                       "ucl=" + ex(10.03) + "@0..149", "ucl=" + ex(10.04) + "@150..199",
                       "ucl-z=" + ex(10.03 - 0.01) + "@0..149", "ucl-z=" + ex(10.04 - 0.01) + "@150..199",
                       "lcl=" + ex(9.97) + "@0..199"}));
  std::vector<Element> viol = with_class(e, "point violation");
  ASSERT_EQ(viol.size(), 1u);
  EXPECT_EQ(viol[0]["data-index"], "57");
  EXPECT_EQ(viol[0]["data-colour"], "0");
  EXPECT_EQ(viol[0]["fill"], "#000000");
  EXPECT_EQ(viol[0]["data-label"], "CAUSE A|B");
  // The violating point has the class "point violation", which does not match "point", so 199 of
  // the 200 are left here.
  EXPECT_EQ(with_class(e, "point").size(), 199u);
  // Beside the plot, each limit's name and value where its line ends last (zones carry none);
  // without an axis from the label object the points are numbered, the oldest shown 1; the legend
  // names what is drawn in its colour, the violation in the colour the graph task gave it.
  std::vector<std::string> named;
  for (const Element& t : with_class(e, "limit-label")) named.push_back(t["data-role"] + "=" + t.text + "@" + t["fill"]);
  // Five names for eight lines: the upper limit is named once, with the value of its last piece,
  // and the zone line not at all. The values are shown with three decimals.
  EXPECT_EQ(named, (std::vector<std::string>{"lsl=LSL 9.950@hsl(32,70%,40%)", "usl=USL 10.050@hsl(32,70%,40%)", "centre=CL 10.000@#aa0000",
                                             "ucl=UCL 10.040@#aa0000", "lcl=LCL 9.970@#aa0000"}));
  std::vector<Element> numbered = with_class(e, "point-number");
  // Number 1 and the multiples of 5 up to 200 make 1 + 40 = 41 numbers, while the ticks counted
  // below are one for each point.
  ASSERT_EQ(numbered.size(), 41u);
  EXPECT_EQ(numbered.front().text, "1");
  EXPECT_EQ(numbered[1].text, "5");
  EXPECT_EQ(numbered.back().text, "200");
  EXPECT_EQ(with_class(e, "tick").size(), 200u);
  EXPECT_EQ(with_class(e, "x-axis").at(0).text, "point (the oldest shown is 1)");
  std::vector<std::string> legend;
  for (const Element& t : with_class(e, "legend")) legend.push_back(t["data-what"] + ":" + t["data-colour"] + "=" + t.text);
  EXPECT_EQ(legend, (std::vector<std::string>{"point:8=point", "violation:0=violation (a rule broken)",
                                              "centre:4=centre line", "limit:4=control limit", "zone:4=zone line",
                                              "tolerance:16=tolerance limit (LSL, USL)"}));

  // An update: one more point; 200 are shown (199 points + 1), the oldest gone.
  SetV next = point(200, 10.04);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {next})), 0);
  // The update is the next message, so its sequence number is 9. Waiting for it makes sure that
  // the file read here is not the one from the redraw.
  e = svg_elements(svg_at(p, "DISP-XBAR", 9));
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0]["data-updates"], "1");
  EXPECT_EQ(e[0]["data-shown"], "200");
  values = numbers(with_class(e, "statistic").at(0)["data-values"]);
  ASSERT_EQ(values.size(), 200u);
  // With the oldest point dropped the rest move up by one: point 1 is now the first, and the
  // violation goes from index 57 to 56.
  EXPECT_EQ(values.front(), stat_of(1));
  EXPECT_EQ(values.back(), stat_of(200));
  EXPECT_EQ(with_class(e, "point violation").at(0)["data-index"], "56");
  d = chartdump::read_file(p.file("DISP-XBAR.dump"));
  // The new point is found in the dump by its code 8, and there must be exactly one, since the
  // redraw used other codes.
  ASSERT_EQ(chartdump::pens_of(d, 8).size(), 1u);
  EXPECT_EQ(chartdump::pens_of(d, 8)[0].sets.at(0).at(1).value, stat_of(200));
  // An update is no redraw: no line before the answer of the next command.
  EXPECT_EQ(s.call("pan DISP XBAR 0"), "OK pan DISP XBAR - 0");
  EXPECT_EQ(s.drawn_waiting(), 0u);
}

// ---- a bar chart with its labels ----

TEST(ChartSim, BarChartWithItsLabels) {
  Plant p;
  Sim s(p, {"DISP:PARETO"});
  Got g;
  ASSERT_TRUE(take(p, &g));
  // The labels come first (the graph task scales its axes before it redraws).
  const GMSG_BAR_AXIS ax = axis(0, 0, 3, GMSG_AXIS_BARS);
  const GMSG_BAR_TEXT title = text_payload(0, "XXXXXXXXXXXXXXXX");
  // The label messages name the object BARS and not the chart PARETO. They are nevertheless
  // expected in the dump and the picture of PARETO, which is the one chart open on that display.
  std::vector<Bytes> labels = {label_msg("DISP", "BARS", "", GMSG_BAR_AXISREC, &ax),
                               label_msg("DISP", "BARS", "", GMSG_BAR_COPY, &ax),
                               label_msg("DISP", "BARS", "", GMSG_BAR_TITLETEXT, &title)};
  const char* names[3] = {"SCRATCH", "DENT", "CHIP, deep"};
  for (int i = 0; i < 3; i++) {
    GMSG_BAR_TEXT t = text_payload(int16_t(i + 1), names[i]);
    labels.push_back(label_msg("DISP", "BARS", "", GMSG_BAR_LABELTEXT, &t));
    // Sends the same payload once more as a copy, which the dump has to recognise as equal to the
    // message before it. The three pairs join the axis, its copy and the title, and the stray copy
    // makes ten.
    labels.push_back(label_msg("DISP", "BARS", "", GMSG_BAR_COPY, &t));
  }
  // A copy that copies nothing is taken as nothing.
  GMSG_BAR_TEXT stray = text_payload(9, "STRAY");
  labels.push_back(label_msg("DISP", "BARS", "", GMSG_BAR_COPY, &stray));
  for (const Bytes& b : labels) ASSERT_EQ(put(p, s, GMSG_BAR_LABELS, b), 0);

  // Cells of 5, 3 and 2 sent from the last: the empty cell, then 2, 3, 5 with the sums after.
  auto cell = [](double sum_after, double count) {
    SetV v(12);
    v[0] = {0x101, 0, sum_after, 0, 10, ""};
    v[1] = {0x20, 12, count, 0, 10, ""};
    return v;
  };
  SetV setup(12);
  for (PenV& pen : setup) pen = {0, 0, 0, 0, 10, ""};
  setup[0].attr = 0x101;
  setup[1].attr = 0x20;
  // The total is 10. After the cell of 2 there remain 8, after the 3 there remain 5 and after the
  // 5 nothing; the empty cell in front has the full sum.
  std::vector<SetV> cells = {cell(10, 0), cell(8, 2), cell(5, 3), cell(0, 5)};
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "PARETO", "", GMSG_CODE_BEGIN, {SetV(12)})), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, points_msg("DISP", "PARETO", "", 3)), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "PARETO", "", GMSG_CODE_SETUP, {setup})), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "PARETO", "", 4 * 65536 + 9, cells)), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "PARETO", "", GMSG_CODE_DONE, {cells.back()})), 0);
  // The opening, ten label messages and five messages of the redraw make sequence number 16. Four
  // sets are shown for three points, because the empty cell is counted as a set too.
  EXPECT_EQ(s.drawn(), "DRAWN display=DISP chart=PARETO qualifier= kind=bar points=3 shown=4 violations=0 limits=- seq=16");

  std::vector<Element> e = svg_elements(svg_at(p, "DISP-PARETO", 16));
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0]["data-kind"], "bar");
  std::vector<std::string> bars;
  for (const Element& b : with_class(e, "bar")) bars.push_back(b["data-index"] + ":" + b["data-value"] + ":" + b["data-colour"]);
  // Each entry is index, value and colour. The empty cell keeps its place as bar 0 with value 0,
  // so the bars with a height have the indexes 1 to 3, the same as their labels.
  EXPECT_EQ(bars, (std::vector<std::string>{"0:0:12", "1:2:12", "2:3:12", "3:5:12"}));
  EXPECT_EQ(numbers(with_class(e, "pen0").at(0)["data-values"]), (std::vector<double>{10, 8, 5, 0}));
  EXPECT_EQ(with_class(e, "title").at(0).text, "XXXXXXXXXXXXXXXX");
  std::vector<std::string> texts;
  for (const Element& t : with_class(e, "label")) texts.push_back(t["data-index"] + "=" + t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"1=SCRATCH", "2=DENT", "3=CHIP, deep"}));
  std::vector<Element> ends = with_class(e, "axis-end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["data-mode"], "2");
  EXPECT_EQ(ends[0]["data-bars"], "3");

  // The dump: each label message decoded, its copies compared with the message before.
  std::vector<chartdump::Message> d = chartdump::of_kind(chartdump::read_file(p.file("DISP-PARETO.dump")), "LABEL");
  ASSERT_EQ(d.size(), 10u);
  std::vector<std::string> got;
  for (const auto& m : d)
    got.push_back(std::to_string(m.sub) + " " + m.what + " of=" + std::to_string(m.of) + (m.same ? " same" : "") +
                  " index=" + std::to_string(m.index) + " text=" + m.text + " object=" + m.object);
  // A copy names the sub-command it repeats, 16 for the axis and 17 for a label, and is marked
  // same. The stray one gets of=0 and no text. The comma in "CHIP, deep" checks that a text is not
  // split on its way through the dump.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "16 axis of=0 index=0 text= object=BARS", "15 copy of=16 same index=0 text= object=BARS",
                     "18 title of=0 index=0 text=XXXXXXXXXXXXXXXX object=BARS",
                     "17 label of=0 index=1 text=SCRATCH object=BARS", "15 copy of=17 same index=1 text=SCRATCH object=BARS",
                     "17 label of=0 index=2 text=DENT object=BARS", "15 copy of=17 same index=2 text=DENT object=BARS",
                     "17 label of=0 index=3 text=CHIP, deep object=BARS",
                     "15 copy of=17 same index=3 text=CHIP, deep object=BARS", "15 copy of=0 index=0 text= object=BARS"}));
  EXPECT_EQ(d[0].bars, 3);
  EXPECT_EQ(d[0].mode, 2);
  EXPECT_EQ(d[0].names, (std::vector<std::string>{"DISP", "BARS", ""}));
}

// ---- messages it refuses ----

TEST(ChartSim, RefusesMalformedMessagesAndGoesOn) {
  Plant p;
  Sim s(p, {"DISP:XBAR"});
  Got g;
  ASSERT_TRUE(take(p, &g));
  int16_t other = int16_t(p.app.register_task("OTHER", "another task", "D1", "U1"));
  ASSERT_GE(other, 0);
  const SetV one = point(0, 10.03);
  Bytes longer = pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {one});
  longer.push_back(0);
  // Announces 95 sets but carries 10, so the body has 6296 bytes where 59336 are called for. This
  // must be noticed from the length, before a set is read.
  Bytes few = pens_msg("DISP", "XBAR", "", 95 * 65536 + 9, std::vector<SetV>(10, one));
  // Here length and count agree, 56 + 96 x 624 = 59960 bytes, so that it is the limit on the sets
  // that refuses the message and not the length check.
  Bytes many = pens_msg("DISP", "XBAR", "", 96 * 65536 + 9, std::vector<SetV>(96, one));
  Bytes points_long = points_msg("DISP", "XBAR", "", 10);
  points_long.resize(64);
  Bytes label_short = label_msg("DISP", "BARS", "", GMSG_BAR_AXISREC);
  label_short.pop_back();
  Bytes head_short = pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {});
  // 54 bytes lie between the end of the code at 52 and the end of the head at 56: the code can be
  // read, but npens is cut in half.
  head_short.resize(54);
  struct Case {
    const char* what;
    uint16_t type;
    Bytes body;
    int16_t from;
    // The dump in which the refusal is expected, without its ending, and the exact reason.
    std::string file, reason;
  };
  // A message that names an open chart is refused in the dump of that chart, even if the rest of
  // it is broken. Two cases go to chartsim.dump: the empty body, which has no names, and RBAR,
  // which is not open. Code 9 alone is a history batch whose upper half, the count, is 0.
  const std::vector<Case> cases = {
      {"one byte more", GMSG_PENS, longer, -1, "DISP-XBAR", "length 681 is not 56 + 52 x 12 x 1 sets"},
      {"11 pens", GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {one}, 11), -1, "DISP-XBAR", "npens 11 is not 12"},
      {"sets beyond the length", GMSG_PENS, few, -1, "DISP-XBAR", "length 6296 is not 56 + 52 x 12 x 95 sets"},
      {"96 sets", GMSG_PENS, many, -1, "DISP-XBAR", "96 sets, more than a message holds (95)"},
      {"a batch of none", GMSG_PENS, pens_msg("DISP", "XBAR", "", 9, {one}), -1, "DISP-XBAR", "a history batch of 0 sets"},
      {"code 7", GMSG_PENS, pens_msg("DISP", "XBAR", "", 7, {one}), -1, "DISP-XBAR", "unknown code 7"},
      {"points of 64 bytes", GMSG_PENS, points_long, -1, "DISP-XBAR", "the points form is 60 bytes, not 64"},
      {"head of 54 bytes", GMSG_PENS, head_short, -1, "DISP-XBAR", "a pens message of 54 bytes is shorter than its head (56)"},
      {"no body", GMSG_PENS, {}, -1, "chartsim", "a pens message of 0 bytes is shorter than its code"},
      {"label of 87 bytes", GMSG_BAR_LABELS, label_short, -1, "DISP-XBAR", "a bar-label message is 88 bytes, not 87"},
      {"sub-command 20", GMSG_BAR_LABELS, label_msg("DISP", "BARS", "", 20), -1, "DISP-XBAR", "unknown sub-command 20"},
      {"unknown type", 0x1234, pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {one}), -1, "DISP-XBAR", "unknown type 0x1234"},
      {"no such chart", GMSG_PENS, pens_msg("DISP", "RBAR", "", GMSG_CODE_POINT, {one}), -1, "chartsim",
       "no open chart of these names"},
      {"another sender", GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {one}), other, "DISP-XBAR",
       "from task " + std::to_string(other) + ", not the graph task spcgraph (" + std::to_string(p.graph) + ")"},
  };
  // The messages are sent without waiting in between, so a refusal must not disturb the ones
  // queued behind it.
  for (const Case& c : cases) ASSERT_EQ(put(p, s, c.type, c.body, c.from), 0) << c.what;
  // Every one is refused, in the dump of the chart it names (or chartsim.dump), in order.
  auto rejects_of = [&](const std::string& stem) {
    return chartdump::of_kind(chartdump::read_file(p.file(stem + ".dump")), "REJECT");
  };
  ASSERT_TRUE(eventually([&] { return rejects_of("DISP-XBAR").size() + rejects_of("chartsim").size() == cases.size(); }, 15000));
  std::vector<chartdump::Message> x = rejects_of("DISP-XBAR"), gen = rejects_of("chartsim");
  // The order is kept within each of the two dumps, so one counter runs through each while the
  // cases are gone through in the order sent.
  size_t xi = 0, gi = 0;
  for (const Case& c : cases) {
    // at() throws if a dump has fewer refusals than expected, where plain indexing would read past
    // the end.
    const chartdump::Message& m = c.file == "chartsim" ? gen.at(gi++) : x.at(xi++);
    EXPECT_EQ(m.reason, c.reason) << c.what;
    // The length noted is that of the body as sent, also for a message that was too short or too
    // long.
    EXPECT_EQ(m.len, int(c.body.size())) << c.what;
    EXPECT_EQ(m.type, c.type) << c.what;
  }
  // Nothing was drawn, and chartsim goes on: it answers, and a redraw draws.
  EXPECT_FALSE(kvkit::slurp(p.file("DISP-XBAR.svg")).size());
  EXPECT_EQ(s.call("pan DISP XBAR 1"), "OK pan DISP XBAR - 1");
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_BEGIN, {SetV(12)})), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_DONE, {one})), 0);
  // The opening, the 14 refused messages, begin and done give 17. The two refusals filed in
  // chartsim.dump count as well, so the numbers run across the dumps. No points message came,
  // hence points=-, and the set of the done message alone shows no point.
  EXPECT_EQ(s.drawn(), "DRAWN display=DISP chart=XBAR qualifier= kind=line points=- shown=0 violations=0 limits=- seq=" +
                           std::to_string(cases.size() + 3));
  EXPECT_EQ(s.quit(), 0);
}

// Codes out of their place are taken as if in place, and noted.
TEST(ChartSim, CodesOutOfPlaceAreNoted) {
  Plant p;
  Sim s(p, {"DISP:XBAR"});
  const SetV one = point(0, 10.03);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {one})), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", 2 * 65536 + 9, {one, one})), 0);
  ASSERT_EQ(put(p, s, GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_DONE, {one})), 0);
  // The two points shown are those of the batch; the single point sent before it is not added to
  // them. The opening and three messages give sequence number 4.
  EXPECT_EQ(s.drawn(),
            "DRAWN display=DISP chart=XBAR qualifier= kind=line points=- shown=2 violations=0 "
            "limits=lsl:9.95,usl:10.05,centre:10,ucl:10.03,ucl-z:10.02,lcl:9.97 seq=4");
  std::vector<chartdump::Message> notes = chartdump::of_kind(chartdump::read_file(p.file("DISP-XBAR.dump")), "NOTE");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].reason, "a new point before the first complete redraw");
  // The opening has number 1, so the first message, the early point, is number 2; a note carries
  // the number of the message it belongs to.
  EXPECT_EQ(notes[0].seq, 2);
  EXPECT_EQ(notes[1].reason, "history without a redraw begun");
  EXPECT_EQ(notes[1].code, 2 * 65536 + 9);
}

// Seeded mutations of good pens and bar-label messages through the mailbox: each one is taken or
// refused with one line of the dump, and chartsim goes on.
TEST(ChartSim, MutatedMessagesNeverStopIt) {
  Plant p;
  Sim s(p, {"DISP:XBAR"});
  const GMSG_BAR_AXIS ax = axis(0, 1, 2, GMSG_AXIS_TIME);
  const GMSG_BAR_TEXT txt = text_payload(1, "A LABEL");
  // Messages that are good as they stand, one for each form the decoder tells apart, so that the
  // mutations start from bytes that would pass and can reach the later checks.
  const std::vector<std::pair<uint16_t, Bytes>> good = {
      {GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_POINT, {point(1, 10.03)})},
      {GMSG_PENS, pens_msg("DISP", "XBAR", "", 3 * 65536 + 9, {point(1, 10.03), point(2, 10.03), point(3, 10.03)})},
      {GMSG_PENS, pens_msg("DISP", "XBAR", "", GMSG_CODE_DONE, {point(4, 10.03)})},
      {GMSG_PENS, points_msg("DISP", "XBAR", "", 12)},
      {GMSG_BAR_LABELS, label_msg("DISP", "LBL", "", GMSG_BAR_AXISREC, &ax)},
      {GMSG_BAR_LABELS, label_msg("DISP", "LBL", "", GMSG_BAR_LABELTEXT, &txt)},
  };
  size_t sent = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(20); round++) {
      const auto& g = good[rng.below(good.size())];
      // The mailbox has to accept even a broken message, for it is chartsim that must judge it.
      // The seed and the round are printed on failure so that the case can be found again.
      ASSERT_EQ(put(p, s, g.first, kvmut::mutated(g.second, rng, 3, 60000)), 0) << seed << " " << round;
      sent++;
    }
  }
  auto taken = [&] {
    size_t n = 0;
    // A mutation may hit the names, so the message can end up in either dump, and both are
    // counted. NOTE lines are left out because they come in addition to the line of the message
    // and would count it twice.
    for (const char* f : {"DISP-XBAR.dump", "chartsim.dump"})
      for (const auto& m : chartdump::read_file(p.file(f)))
        n += m.kind == "PENS" || m.kind == "POINTS" || m.kind == "LABEL" || m.kind == "REJECT";
    return n;
  };
  // Equality is asked for, so a message that left no line and one that left two both fail. The
  // wait is needed because chartsim works through its mailbox while the test is already reading.
  ASSERT_TRUE(eventually([&] { return taken() == sent; }, 30000)) << taken() << " of " << sent;
  // An answered command and an exit code of 0 show that the process is still the one started and
  // ends in the ordinary way.
  EXPECT_EQ(s.call("pan DISP XBAR 1"), "OK pan DISP XBAR - 1");
  EXPECT_EQ(s.quit(), 0);
}

}  // namespace

}  // namespace chartsim_test
