// The contract every variant keeps: special values and their flags, the
// caller's x87 control word and MXCSR left as they were, results that do not
// depend on the caller's x87 precision or rounding, and the FMA variant's
// own round-to-nearest under a directed MXCSR mode.
#include <fenv.h>
#include <gtest/gtest.h>

#include "testhost/fp_control.h"
#include "tests/math/math_support.h"

using namespace kzo::mathtest;
using kzo::testhost::live_mxcsr;
using kzo::testhost::live_x87_cw;
using kzo::testhost::set_live_mxcsr;
using kzo::testhost::set_live_x87_cw;

namespace {

// Restores the default floating-point environment around each test.
class Contract : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    cw_ = live_x87_cw();
    csr_ = live_mxcsr();
    if (!GetParam().runnable)
      GTEST_SKIP() << "this processor lacks " << GetParam().needs << " for the " << GetParam().name << " variant";
    c_ = fn(GetParam().cos_symbol);
    s_ = fn(GetParam().sin_symbol);
    ASSERT_TRUE(c_ && s_);
  }
  void TearDown() override {
    set_live_x87_cw(cw_);
    set_live_mxcsr(csr_);
    feclearexcept(FE_ALL_EXCEPT);
  }
  TrigFn c_ = nullptr, s_ = nullptr;
  uint16_t cw_ = 0;
  uint32_t csr_ = 0;
};

constexpr int kNone = 0;
const int kFlagsOfInterest = FE_INVALID | FE_INEXACT | FE_UNDERFLOW;

struct Special {
  const char* what;
  double x;
  double cos_value, sin_value;  // NaN means "a NaN"
  int cos_flags, sin_flags;     // flags that must be raised
  int cos_clear, sin_clear;     // flags that must stay clear
};

TEST_P(Contract, SpecialValuesAndFlags) {
  const double nan = __builtin_nan(""), inf = __builtin_inf();
  const Special cases[] = {
      {"quiet NaN", nan, nan, nan, kNone, kNone, FE_INVALID, FE_INVALID},
      {"+infinity", inf, nan, nan, FE_INVALID, FE_INVALID, 0, 0},
      {"-infinity", -inf, nan, nan, FE_INVALID, FE_INVALID, 0, 0},
      {"+0", 0.0, 1.0, 0.0, kNone, kNone, FE_INEXACT | FE_INVALID, FE_INEXACT | FE_INVALID},
      {"-0", -0.0, 1.0, -0.0, kNone, kNone, FE_INEXACT | FE_INVALID, FE_INEXACT | FE_INVALID},
      {"1e-300", 1e-300, 1.0, 1e-300, FE_INEXACT, FE_INEXACT, FE_UNDERFLOW, FE_UNDERFLOW},
      {"-2^-60", -0x1p-60, 1.0, -0x1p-60, FE_INEXACT, FE_INEXACT, FE_UNDERFLOW, FE_UNDERFLOW},
      {"2^-1074", 0x1p-1074, 1.0, 0x1p-1074, FE_INEXACT, FE_INEXACT | FE_UNDERFLOW, FE_UNDERFLOW, 0},
      {"-5*2^-1074", -5 * 0x1p-1074, 1.0, -5 * 0x1p-1074, FE_INEXACT, FE_INEXACT | FE_UNDERFLOW, FE_UNDERFLOW, 0},
      {"2^-1023", 0x1p-1023, 1.0, 0x1p-1023, FE_INEXACT, FE_INEXACT | FE_UNDERFLOW, FE_UNDERFLOW, 0},
      // The largest subnormal: a throw-away product that rounds up to 2^-1022 is not tiny.
      {"-(2^-1022 - 2^-1074)", -0x0.fffffffffffffp-1022, 1.0, -0x0.fffffffffffffp-1022, FE_INEXACT,
       FE_INEXACT | FE_UNDERFLOW, FE_UNDERFLOW, 0},
      {"2^-1022", 0x1p-1022, 1.0, 0x1p-1022, FE_INEXACT, FE_INEXACT, FE_UNDERFLOW, FE_UNDERFLOW},
  };
  for (const Special& t : cases) {
    for (int which = 0; which < 2; which++) {
      bool cosine = which == 0;
      feclearexcept(FE_ALL_EXCEPT);
      double got = (cosine ? c_ : s_)(t.x);
      int raised = fetestexcept(kFlagsOfInterest);
      double want = cosine ? t.cos_value : t.sin_value;
      const char* f = cosine ? "cos" : "sin";
      if (isnan(want)) {
        EXPECT_TRUE(isnan(got)) << f << "(" << t.what << ") = " << got;
      } else {
        EXPECT_EQ(bits(got), bits(want)) << f << "(" << t.what << ") = " << got << " want " << want;
      }
      int must = cosine ? t.cos_flags : t.sin_flags, clear = cosine ? t.cos_clear : t.sin_clear;
      EXPECT_EQ(raised & must, must) << f << "(" << t.what << ") flags raised " << std::hex << raised;
      EXPECT_EQ(raised & clear, 0) << f << "(" << t.what << ") flags raised " << std::hex << raised;
    }
  }
}

// One argument from every path of every variant.
const double kPathArgs[] = {0.0,     -0.0,   0x1p-1074, 1e-300, 0x1p-60,  -0x1p-40, 0x1p-20, 1e-6,   -0.001,
                            0.1,     0.2,    -0.3,      0.5,    0.7,      -0.8,     1.0,     1.5707, 2.0,
                            3.14159, -5.0,   7.8,       7.9,    100.0,    -1000.5,  90111.99, 90112.0, 1e5,
                            0x1p17,  -3e5,   0x1p20,    3e6,    0x1p23,   1e8,      0x1p30,  -0x1p31, 1e15,
                            1e22,    1e300,  DBL_MAX,   __builtin_inf(), __builtin_nan("")};

TEST_P(Contract, LeavesControlWordAndMxcsrAsFound) {
  // Default state, x87 at 53-bit precision with round-down, x87 at 24-bit
  // precision with round-up, MXCSR toward zero with flush-to-zero.
  const struct { uint16_t cw; uint32_t csr; } states[] = {
      {0x037F, 0x1F80}, {0x067F, 0x1F80}, {0x087F, 0x1F80}, {0x037F, 0x7F80 | 0x8000}, {0x0E7F, 0x3F80}};
  for (auto st : states) {
    for (double x : kPathArgs) {
      for (TrigFn f : {c_, s_}) {
        set_live_x87_cw(st.cw);
        set_live_mxcsr(st.csr);
        f(x);
        uint16_t cw = live_x87_cw();
        uint32_t csr = live_mxcsr();
        set_live_x87_cw(cw_);
        set_live_mxcsr(csr_);
        EXPECT_EQ(cw, st.cw) << "x87 control word after " << (f == c_ ? "cos" : "sin") << "(" << x << ")";
        EXPECT_EQ(csr & ~0x3Fu, st.csr) << "MXCSR after " << (f == c_ ? "cos" : "sin") << "(" << x << ")";
      }
    }
  }
}

// The x87 parts of every variant compute with their own precision and
// rounding: the caller's x87 settings do not change any result.
void expect_results_independent_of(TrigFn c_, TrigFn s_, uint16_t cw_, std::initializer_list<uint16_t> cws) {
  std::vector<double> args(std::begin(kPathArgs), std::end(kPathArgs));
  SplitMix g(5);
  for (int i = 0; i < 2000; i++) args.push_back(ldexp(g.uniform(-1, 1), (int)(g.next() % 80) - 20));
  for (uint16_t cw : cws) {
    for (double x : args) {
      for (TrigFn f : {c_, s_}) {
        set_live_x87_cw(cw_);
        double want = f(x);
        set_live_x87_cw(cw);
        double got = f(x);
        set_live_x87_cw(cw_);
        if (isnan(want)) {
          EXPECT_TRUE(isnan(got));
        } else {
          EXPECT_EQ(bits(got), bits(want)) << (f == c_ ? "cos" : "sin") << "(" << x << ") under control word "
                                           << std::hex << cw;
        }
      }
    }
  }
}

// 53-bit and 24-bit precision, the latter also with round-down and toward zero.
TEST_P(Contract, ResultsIndependentOfCallerX87Precision) {
  expect_results_independent_of(c_, s_, cw_, {0x027F, 0x007F, 0x047F, 0x0C7F});
}
// Each directed rounding at the default 64-bit precision.
TEST_P(Contract, ResultsIndependentOfCallerX87Rounding) {
  expect_results_independent_of(c_, s_, cw_, {0x077F, 0x0B7F, 0x0F7F});
}

INSTANTIATE_TEST_SUITE_P(All, Contract, testing::ValuesIn(variants()),
                         [](const testing::TestParamInfo<Variant>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

bool has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
}

// Under any directed MXCSR rounding the FMA variant returns what it returns
// under round-to-nearest (for the arguments it computes itself), and puts
// MXCSR back.
TEST(FmaVariant, DirectedMxcsrRoundingGivesNearestResults) {
  if (!has_fma()) GTEST_SKIP() << "this processor lacks FMA and AVX2";
  TrigFn c = fn("cos_fma"), s = fn("sin_fma");
  uint32_t csr0 = live_mxcsr();
  SplitMix g(11);
  for (uint32_t mode : {0x2000u, 0x4000u, 0x6000u}) {
    for (int i = 0; i < 3000; i++) {
      // |x| from 2^-32 (below it the tiny-argument path runs in the caller's mode) to 2^20.
      double x = i < 1500 ? g.uniform(-M_PI, M_PI) : ldexp(g.uniform(0.5, 1), (int)(g.next() % 52) - 31);
      if (i & 1) x = -x;
      for (TrigFn f : {c, s}) {
        set_live_mxcsr(csr0);
        double want = f(x);
        set_live_mxcsr((csr0 & ~0x6000u) | mode);
        double got = f(x);
        uint32_t after = live_mxcsr();
        set_live_mxcsr(csr0);
        ASSERT_EQ(bits(got), bits(want)) << (f == c ? "cos" : "sin") << "(" << x << ") MXCSR mode " << std::hex
                                         << mode;
        ASSERT_EQ(after & ~0x3Fu, (csr0 & ~0x6000u & ~0x3Fu) | mode);
      }
    }
  }
}

using Extended = void (*)(double, double*, int32_t);

// Where the variants hand over to one another they agree with the routine
// they hand over to: SSE2 and SSE4.1 at 90112 with the extended routine,
// FMA at 2^20 and above with SSE2.
TEST(Handover, VariantsAgreeWithTheRoutineTheyCall) {
  auto ext = reinterpret_cast<Extended>(kzo::testhost::internal_symbol("sincos_extended"));
  ASSERT_TRUE(ext);
  for (double x : {90112.0, -90112.0, 90112.5, 1e6, 1e22, DBL_MAX}) {
    double out[2];
    ext(x, out, 1);
    ext(x, out, 2);
    EXPECT_EQ(bits(fn("cos_sse2")(x)), bits(out[0])) << x;
    EXPECT_EQ(bits(fn("sin_sse2")(x)), bits(out[1])) << x;
    EXPECT_EQ(bits(fn("cos_sse41")(x)), bits(out[0])) << x;
    EXPECT_EQ(bits(fn("sin_sse41")(x)), bits(out[1])) << x;
  }
  if (!has_fma()) GTEST_SKIP() << "this processor lacks FMA and AVX2";
  for (double x : {0x1p20, -0x1p20, 0x1p20 + 1, 3e7, 1e22}) {
    EXPECT_EQ(bits(fn("cos_fma")(x)), bits(fn("cos_sse2")(x))) << x;
    EXPECT_EQ(bits(fn("sin_fma")(x)), bits(fn("sin_sse2")(x))) << x;
  }
}

// At k*pi/32 the SSE2 sine is the table's sine of entry k mod 64.
TEST(Tables, Sse2SineAtTableAnglesIsTheTableValue) {
  TrigFn s = fn("sin_sse2");
  auto t64 = reinterpret_cast<const double(*)[4]>(kzo::testhost::internal_symbol("trig_t64"));
  ASSERT_TRUE(t64);
  for (int k = -200; k <= 200; k++) {
    double x = k * M_PI / 32;
    double table = t64[((k % 64) + 64) % 64][1];
    EXPECT_NEAR(s(x), table, fabs(x) * 0x1p-51 + 0x1p-60) << k;
  }
}

}  // namespace
