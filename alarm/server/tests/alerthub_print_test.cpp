// Printed alarm reports of a running Alerthub, from this process over COM: the filter's alarms in
// its order on printers of the registry whose spooler commands are real programs (tee into a file,
// false), as text checked line by line and as PDF read back with pdftotext; the failures.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "alerthub_fixture.h"

namespace alerthub_print_test {

namespace {

using namespace ahtest;

const std::string kLongTag(47, 'L');

std::string config() {
  return "lan 3\nasec global 10\npoll POLL\nsrvreq SRVREQ\nsrvrsp SRVRSP\n"
         "group PLANT ack \"Plant alarms\"\ngroup INFO ack \"Information\"\n"
         "alarm 201 group=PLANT priority=5 tag=T1 area=A1 \"Level high\"\n"
         "alarm 202 group=PLANT priority=7 tag=" +
         kLongTag +
         " \"Pressure high\"\n"
         "alarm 203 group=INFO priority=3 tag=T3 \"Door open\"\n";
}

constexpr uint32_t kInitial = 1700000000;  // Wed Nov 15 00:13:20 2023 at UTC+2

class PrintRun : public HubRun {
 protected:
  bool com = false;
  std::string warden_config() override { return config(); }

  void SetUp() override {
    setenv("TZ", "XYZ-2", 1);
    tzset();
    HubRun::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(warden.call("time " + std::to_string(kInitial)), "OK");
    // 100 characters of 6 points a line, 8 lines of 10 points a page.
    define({"narrow", {{"PageWidth", 600}, {"PageHeight", 90}, {"MarginX", 0}, {"MarginY", 5}}, "text", ""});
    define({",,plant1,pdfprn", {{"PageWidth", 600}, {"PageHeight", 90}, {"MarginX", 0}, {"MarginY", 5}}, "pdf", ""});
    define({"fails", {}, "text", "false"});
    define({"zero", {{"FontSize", 1000}}, "text", ""});
    start_hub_for_clients(&com);
  }
  void TearDown() override {
    if (com) CoUninitialize();
    HubRun::TearDown();
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(hub.output().find("Sanitizer"), std::string::npos) << hub.output();
  }
  KvComPtr<IAlarmFilter> make_filter() {
    CLSID clsid;
    KvComPtr<IAlarmFilter> f;
    if (CLSIDFromProgID(u"KVAlarmServer.AlarmFilter", &clsid) != S_OK) return f;
    CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmFilter, (void **)&f);
    return f;
  }
  KvComPtr<IBasicPrint> printing(IAlarmFilter *f) {
    KvComPtr<IBasicPrint> p;
    f->QueryInterface(IID_IBasicPrint, (void **)&p);
    return p;
  }
  HRESULT print(IBasicPrint *p, const char16_t *host, const char16_t *printer) {
    BSTR h = SysAllocString(host), n = SysAllocString(printer);
    HRESULT hr = p->Print(h, n);
    SysFreeString(h);
    SysFreeString(n);
    return hr;
  }
  HRESULT set_ids(IBasicPrint *p, std::vector<LONG> ids) { return p->SetPrintedProperties(ULONG(ids.size()), ids.data()); }
  // The job of the printer's file as its lines ('\f' kept where a page ends).
  std::vector<std::string> job_lines(const std::string &key) {
    std::vector<std::string> lines;
    std::stringstream ss(kvkit::slurp(out(key)));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
  // Prints on "narrow" until the job shows `alarms` alarm lines (Alerthub has the list after a poll).
  bool printed(IBasicPrint *p, size_t lines) {
    return eventually([&] {
      std::filesystem::remove(out("narrow"));
      return print(p, u"\\\\", u"narrow") == S_OK && job_lines("narrow").size() == lines;
    }, 20000, 50);
  }
};

std::vector<std::string> pdftotext(const std::string &file) {
  std::string cmd = "pdftotext -layout '" + file + "' - 2>&1";
  std::vector<std::string> lines;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string all;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
  pclose(p);
  std::stringstream ss(all);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// Lines without trailing blanks and with a page's form feed on a line of its own.
std::vector<std::string> normal(const std::vector<std::string> &in) {
  std::vector<std::string> out;
  for (std::string l : in) {
    if (!l.empty() && l[0] == '\f') {
      out.push_back("\f");
      l.erase(0, 1);
    }
    while (!l.empty() && (l.back() == ' ' || l.back() == '\f')) l.pop_back();
    out.push_back(l);
  }
  while (!out.empty() && (out.back().empty() || out.back() == "\f")) out.pop_back();
  return out;
}

TEST_F(PrintRun, TextAndPdfReportsOfTheFilteredSortedList) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  KvComPtr<IBasicPrint> p = printing(f.get());
  ASSERT_TRUE(p);
  ASSERT_EQ(set_ids(p.get(), {16, 19}), S_OK);
  for (int aid = 201; aid <= 203; aid++) ASSERT_EQ(warden.call("raise " + std::to_string(aid)).rfind("OK", 0), 0u);

  // Sorted by priority: the title, three empty lines, then a line per alarm.
  ASSERT_EQ(f->Sort(16, 1), S_OK);
  ASSERT_TRUE(printed(p.get(), 7)) << kvkit::slurp(out("narrow"));
  const std::vector<std::string> by_priority = {
      "Alerthub Present Alarm Report", "", "", "", "3   T3   ", "5   T1   ", "7   " + kLongTag + "   "};
  EXPECT_EQ(job_lines("narrow"), by_priority);

  // The filter's group and a descending sort.
  BSTR plant = SysAllocString(u"PLANT");
  ASSERT_EQ(f->SetGroup(plant), S_OK);
  SysFreeString(plant);
  ASSERT_EQ(f->Sort(16, 0), S_OK);
  ASSERT_EQ(print(p.get(), u"\\\\", u"narrow"), S_OK);
  EXPECT_EQ(job_lines("narrow"), (std::vector<std::string>{"Alerthub Present Alarm Report", "", "", "",
                                                           "7   " + kLongTag + "   ", "5   T1   "}));

  // A 250-character line on a page of 100 goes out as 100, 100 and 50; the ninth line starts a page.
  ASSERT_EQ(f->SetGroup(nullptr), S_OK);
  ASSERT_EQ(set_ids(p.get(), {19, 19, 19, 19, 19}), S_OK);
  ASSERT_EQ(print(p.get(), u"\\\\", u"narrow"), S_OK);
  std::string l250;
  for (int i = 0; i < 5; i++) l250 += kLongTag + "   ";
  ASSERT_EQ(l250.size(), 250u);
  EXPECT_EQ(job_lines("narrow"),
            (std::vector<std::string>{"Alerthub Present Alarm Report", "", "", "", l250.substr(0, 100),
                                      l250.substr(100, 100), l250.substr(200), "T1   T1   T1   T1   T1   ",
                                      "\fT3   T3   T3   T3   T3   "}));

  // No printed ids (a new filter): an empty line per alarm. Times: the initial time and blanks for the unset ones.
  KvComPtr<IAlarmFilter> fresh = make_filter();
  ASSERT_TRUE(fresh);
  ASSERT_EQ(print(printing(fresh.get()).get(), u"\\\\", u"narrow"), S_OK);
  EXPECT_EQ(job_lines("narrow"), (std::vector<std::string>{"Alerthub Present Alarm Report", "", "", "", "", "", ""}));
  ASSERT_EQ(set_ids(p.get(), {20, 13, 14, 15, 1}), S_OK);
  ASSERT_EQ(print(p.get(), u"\\\\", u"narrow"), S_OK);
  auto lines = job_lines("narrow");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "202   Wed Nov 15 00:13:20 2023           Active (Unack)   ");
  // The alarm's message as the logger gave it.
  ASSERT_EQ(set_ids(p.get(), {20, 7}), S_OK);
  ASSERT_EQ(print(p.get(), u"\\\\", u"narrow"), S_OK);
  lines = job_lines("narrow");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "202   Pressure high   ");

  // The same report as PDF on a network printer that is defined here, read back as the same lines.
  ASSERT_EQ(set_ids(p.get(), {19, 19, 19, 19, 19}), S_OK);
  ASSERT_EQ(print(p.get(), u"\\\\", u"narrow"), S_OK);
  ASSERT_EQ(print(p.get(), u"plant1", u"pdfprn"), S_OK);
  EXPECT_EQ(kvkit::slurp(out(",,plant1,pdfprn")).rfind("%PDF-", 0), 0u);
  EXPECT_EQ(normal(pdftotext(out(",,plant1,pdfprn"))), normal(job_lines("narrow")));
}

TEST_F(PrintRun, FailuresNoListAndThePrintedIds) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  KvComPtr<IBasicPrint> p = printing(f.get());
  ASSERT_TRUE(p);

  // No alarms: nothing is printed.
  EXPECT_EQ(print(p.get(), u"\\\\", u"narrow"), S_OK);
  EXPECT_FALSE(std::filesystem::exists(out("narrow")));

  std::vector<LONG> ids = {16, 19, 4711, -3};
  ASSERT_EQ(p->SetPrintedProperties(ULONG(ids.size()), ids.data()), S_OK);
  ULONG n = 0;
  LONG *back = nullptr;
  ASSERT_EQ(p->GetPrintedProperties(&n, &back), S_OK);
  EXPECT_EQ(std::vector<LONG>(back, back + n), ids);
  CoTaskMemFree(back);

  // An empty list clears them, then the ids are set again for the report below.
  ASSERT_EQ(p->SetPrintedProperties(0, nullptr), S_OK);
  back = nullptr;
  ASSERT_EQ(p->GetPrintedProperties(&n, &back), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(back, nullptr);
  ASSERT_EQ(p->SetPrintedProperties(ULONG(ids.size()), ids.data()), S_OK);

  ASSERT_EQ(warden.call("raise 201").rfind("OK", 0), 0u);
  ASSERT_TRUE(printed(p.get(), 5)) << kvkit::slurp(out("narrow"));
  EXPECT_EQ(job_lines("narrow")[4], "5   T1         ");

  struct Case {
    const char16_t *host, *printer;
    const char *why;
  } cases[] = {
      {u"\\\\", u"unknown", "no such printer"},
      {u"otherhost", u"narrow", "a printer of another host is not defined here"},
      {u"plant1", u"narrow", "not defined as a printer of plant1"},
      {u"\\\\", u"fails", "the spooler command ends with 1"},
      {u"\\\\", u"zero", "a page without a character"},
  };
  for (const Case &c : cases) EXPECT_EQ(print(p.get(), c.host, c.printer), E_FAIL) << c.why;
  EXPECT_FALSE(std::filesystem::exists(out("zero")));  // refused before a job was started
}

}  // namespace

}  // namespace alerthub_print_test
