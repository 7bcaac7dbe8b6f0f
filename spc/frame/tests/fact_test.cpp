// Tests of the control-chart factors: the built-in table against values computed here from the
// definitions of the factors, the merge of spcfact over it, the lookups, and their loading by the
// set-up.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spccause.h"
#include "spcdtp.h"
#include "spcfact.h"
#include "spckit.h"
#include "spckit_cfg.h"
#include "spcmsg.h"
#include "spcutil.h"

namespace fact_test {

namespace {

using namespace spckit;

// ---- the factors from their definitions ----
// For n standard normal values: d2 = E[R], the mean range, and d3 = sd(R); c4 = E[s] / sigma.
// E[R] = ∫ (1 - Φ(x)^n - (1 - Φ(x))^n) dx, and E[R²] = 2 ∫_0^∞ r P(R > r) dr with
// P(R <= r) = n ∫ φ(x) (Φ(x + r) - Φ(x))^(n-1) dx: a double integral. Simpson's rule on a grid
// of step 0.02 over |x| <= 8 and 0 <= r <= 12 is exact far beyond the third decimal.
struct Moments {
  double d2, d3, c4;
};

double phi_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

std::vector<Moments> moments() {
  const double L = 8.0, h = 0.02;
  const int M = int(2 * L / h + 0.5);  // x from -L to L: M intervals (even)
  const int R = 600;                   // r from 0 to 12 (even)
  std::vector<double> P(M + R + 1), pdf(M + 1);
  for (int i = 0; i <= M + R; i++) P[i] = i <= M ? phi_cdf(-L + i * h) : 1.0;
  for (int i = 0; i <= M; i++) pdf[i] = std::exp(-0.5 * std::pow(-L + i * h, 2)) / std::sqrt(2 * M_PI);
  auto w = [](int i, int m) { return (i == 0 || i == m) ? 1.0 : (i % 2 ? 4.0 : 2.0); };
  std::vector<Moments> out;
  for (int n = 2; n <= 25; n++) {
    double d2 = 0;
    for (int i = 0; i <= M; i++) d2 += w(i, M) * (1 - std::pow(P[i], n) - std::pow(1 - P[i], n));
    d2 *= h / 3;
    double er2 = 0;
    for (int j = 0; j <= R; j++) {
      double F = 0;
      for (int i = 0; i <= M; i++) F += w(i, M) * pdf[i] * std::pow(P[i + j] - P[i], n - 1);
      F *= n * h / 3;
      er2 += w(j, R) * (j * h) * (1 - F);
    }
    er2 *= 2 * h / 3;
    double c4 = std::sqrt(2.0 / (n - 1)) * std::exp(std::lgamma(n / 2.0) - std::lgamma((n - 1) / 2.0));
    out.push_back({d2, std::sqrt(er2 - d2 * d2), c4});
  }
  return out;
}

double factor_of(const std::string& name, int n, const Moments& m) {
  double rn = std::sqrt(double(n));
  double b = 3 * std::sqrt(1 - m.c4 * m.c4) / m.c4;
  if (name == "A2") return 3 / (m.d2 * rn);
  if (name == "A3") return 3 / (m.c4 * rn);
  if (name == "B3") return std::max(0.0, 1 - b);
  if (name == "B4") return 1 + b;
  if (name == "c4") return m.c4;
  if (name == "d2") return m.d2;
  if (name == "d3") return m.d3;
  if (name == "D2") return m.d2 + 3 * m.d3;
  if (name == "D3") return std::max(0.0, 1 - 3 * m.d3 / m.d2);
  if (name == "D4") return 1 + 3 * m.d3 / m.d2;
  if (name == "E2") return 3 / m.d2;
  if (name == "E3") return 3 / m.c4;
  return NAN;
}

TEST(FactorTable, EveryBuiltInValueRoundsFromItsDefinition) {
  // The textbook values the integration must reproduce before it judges the table.
  std::vector<Moments> m = moments();
  EXPECT_NEAR(m[0].d2, 2 / std::sqrt(M_PI), 1e-9);
  EXPECT_NEAR(m[0].d3, std::sqrt(2 - 4 / M_PI), 1e-9);
  EXPECT_NEAR(m[0].c4, std::sqrt(2 / M_PI), 1e-12);

  FACT_REC* list = nullptr;
  fact_load_builtin(&list);
  const char* names[] = {"A2", "A3", "B3", "B4", "c4", "d2", "d3", "D2", "D3", "D4", "E2", "E3"};
  int i = 0;
  for (FACT_REC* f = list; f; f = f->next, i++) {
    ASSERT_LT(i, 12);
    EXPECT_STREQ(f->name, names[i]);
    const double scale = f->name == std::string("c4") ? 1e4 : 1e3;  // the printed decimals
    int n = 2;
    for (FACT_SIZE* s = f->sizes; s; s = s->next, n++) {
      ASSERT_LE(n, 25);
      EXPECT_EQ(s->rec.size, n);
      double want = std::round(factor_of(f->name, n, m[n - 2]) * scale) / scale;
      EXPECT_NEAR(s->rec.value, want, 1e-9) << f->name << " n=" << n << " computed "
                                            << factor_of(f->name, n, m[n - 2]);
    }
    EXPECT_EQ(n, 26) << f->name;
  }
  EXPECT_EQ(i, 12);
  fact_free_all(&list);
  EXPECT_EQ(list, nullptr);
}

SPCCT_FACTSIZE fsize(int16_t n, double v) {
  SPCCT_FACTSIZE s{};
  s.size = n;
  s.value = v;
  return s;
}

class Factors : public ::testing::Test {
 protected:
  void TearDown() override { fact_free_all(&spc_fact_list); }
  // (name, size) -> "result value".
  static std::string get(const char* name, int32_t size) {
    double v = -1;
    int rc = fact_get_value(name, size, &v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %.3f", rc, v);
    return buf;
  }
  Plant p;
  SpcTask t{p};
};

TEST_F(Factors, TheBuiltInTableAloneWithoutSpcfact) {
  ASSERT_TRUE(p.ok());
  fact_load_builtin(&spc_fact_list);
  fact_load_ct(&spc_fact_list, t.get());  // no file: silent, nothing changes
  EXPECT_EQ(get("D4", 5), "0 2.114");
  EXPECT_EQ(get("D4", 26), "-100 0.000");
  EXPECT_EQ(get("d4", 5), "-100 0.000");  // names are case-sensitive
  EXPECT_EQ(get("d2", 2), "0 1.128");
  EXPECT_EQ(get("D2", 2), "0 3.686");
  EXPECT_EQ(get("K1", 2), "-100 0.000");
  EXPECT_EQ(get(nullptr, 2), "-100 0.000");
  EXPECT_EQ(fact_get_value("D4", 5, nullptr), -1);
  FACT_REC* f = nullptr;
  EXPECT_EQ(fact_find(spc_fact_list, nullptr, &f), -1);
  EXPECT_EQ(fact_find(spc_fact_list, "A2", nullptr), -1);
  EXPECT_EQ(fact_find_size(nullptr, 2, nullptr), -1);
}

TEST_F(Factors, SpcfactOverridesValuesAddsSizesAndFactors) {
  ASSERT_TRUE(p.ok());
  spc_trace_open(t.get(), 7);
  p.write_spc(spcfact({{"D4", {fsize(5, 2.2), fsize(30, 1.4)}},
                       {"K1", {fsize(3, 0.5), fsize(3, 0.7), fsize(4, 0.9)}},
                       {"d2", {fsize(2, 1.2)}}}),
              "spcfact");
  fact_load_builtin(&spc_fact_list);
  fact_load_ct(&spc_fact_list, t.get());
  struct Case {
    const char* name;
    int32_t size;
    const char* want;
  } cases[] = {
      {"D4", 5, "0 2.200"},   {"D4", 30, "0 1.400"}, {"D4", 6, "0 2.004"},  // override, new size, untouched
      {"K1", 3, "0 0.500"},                                                // duplicate sizes: the first
      {"K1", 4, "0 0.900"},   {"K1", 2, "-100 0.000"},                     // only the file's sizes
      {"d2", 2, "0 1.200"},   {"D2", 2, "0 3.686"},  {"d4", 5, "-100 0.000"},  // case-sensitive names
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.name, c.size), c.want) << c.name << " " << c.size;
  // The new size is appended at the tail of D4, K1 at the tail of the list with its records in order.
  FACT_REC* f = nullptr;
  ASSERT_EQ(fact_find(spc_fact_list, "D4", &f), 0);
  FACT_SIZE* last = f->sizes;
  while (last->next) last = last->next;
  EXPECT_EQ(last->rec.size, 30);
  ASSERT_EQ(fact_find(spc_fact_list, "K1", &f), 0);
  EXPECT_EQ(f->next, nullptr);
  std::string sizes;
  for (FACT_SIZE* s = f->sizes; s; s = s->next) sizes += std::to_string(s->rec.size) + " ";
  EXPECT_EQ(sizes, "3 3 4 ");
  fact_dump(spc_fact_list);
  spc_trace_close();
  std::string tr = p.trace("sd");
  EXPECT_NE(tr.find("CL Calc Factor D4 Found; Size = 5, Value = 2.200000"), std::string::npos) << tr;
  EXPECT_NE(tr.find("CL Calc Factor K1, Size = 2 NOT FOUND"), std::string::npos) << tr;
  EXPECT_NE(tr.find("**fact_find_size** CL Calc Factor Size=<2> not found"), std::string::npos) << tr;
  EXPECT_NE(tr.find("CL Calc Factor d4 Not Found "), std::string::npos);
  EXPECT_NE(tr.find("Factor Name: K1"), std::string::npos) << tr;
  EXPECT_NE(tr.find("Size: 4\tValue: 0.900000"), std::string::npos) << tr;
}

TEST_F(Factors, AFactorNameFillingItsFieldStaysTerminated) {
  ASSERT_TRUE(p.ok());
  p.write_spc(spcfact({{std::string(20, 'F'), {fsize(2, 4.5)}}}), "spcfact");
  fact_load_ct(&spc_fact_list, t.get());
  ASSERT_NE(spc_fact_list, nullptr);
  EXPECT_EQ(std::strlen(spc_fact_list->name), 20u);
  EXPECT_EQ(get(std::string(20, 'F').c_str(), 2), "0 4.500");
}

TEST_F(Factors, ATableThatCannotBeReadEndsTheReadingAndIsNotMerged) {
  ASSERT_TRUE(p.ok());
  ctgen::CtFile f = spcfact({{"K1", {fsize(2, 0.5)}}});
  std::vector<uint8_t> name(20, 0);
  std::memcpy(name.data(), "K2", 2);
  f.table(700, "K2").raw_header(name).fields("b:bytes[12]").row({});  // records of 12 bytes, not 16
  std::memcpy(name.data(), "K3", 2);
  f.table(700, "K3").raw_header(name).fields("value:f64 size:i16 spare:bytes[6]").row({0.7, 2, ctgen::Value()});
  p.write_spc(f, "spcfact");
  fact_load_ct(&spc_fact_list, t.get());
  std::string names;
  for (FACT_REC* x = spc_fact_list; x; x = x->next) names += std::string(x->name) + " ";
  EXPECT_EQ(names, "K1 ");  // K3 after the failure is not read
}

TEST_F(Factors, TheSetUpLoadsThemDumpsThemAtLevelTenAndTheShutDownFreesThemWithTheCauses) {
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  p.write_spc(spcfact({{"D4", {fsize(5, 2.5)}}}), "spcfact");
  spc_trace_open(task, 10);
  EXPECT_GE(Dtp_Create(task), 0);
  EXPECT_EQ(get("D4", 5), "0 2.500");
  EXPECT_EQ(get("A2", 5), "0 0.577");
  // The shut-down frees the configured causes with the other global lists.
  task->causes = static_cast<CAUSE_CFG*>(spc_zalloc(sizeof(CAUSE_CFG)));
  EXPECT_EQ(Dtp_Destroy(task), 0);
  EXPECT_EQ(spc_fact_list, nullptr);
  EXPECT_EQ(task->causes, nullptr);
  spc_trace_close();
  std::string tr = p.trace("sd");
  EXPECT_NE(tr.find("Factor Name: E3"), std::string::npos) << tr;
  EXPECT_NE(tr.find("Size: 5\tValue: 2.500000"), std::string::npos) << tr;
  // Without spcfact only the built-in values, the earlier ones gone.
  std::filesystem::remove(p.dir() + "/ct/spcfact.ct");
  EXPECT_GE(Dtp_Create(task), 0);
  int n = 0;
  for (FACT_REC* f = spc_fact_list; f; f = f->next) n++;
  EXPECT_EQ(n, 12);
  EXPECT_EQ(get("D4", 5), "0 2.114");
  EXPECT_EQ(Dtp_Destroy(task), 0);
}

}  // namespace

}  // namespace fact_test
