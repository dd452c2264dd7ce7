// Accuracy of every variant this processor runs, called directly, and of
// the extended routine, against MPFR on a few hundred thousand arguments
// (uniform in [-pi, pi] and [-1e5, 1e5], every binary exponent, multiples
// of pi/4 rounded to double and other hard cases) and on the worst
// arguments the long runs found: each routine held to its stated bound
// (accuracy_bounds.h), and to golden values whose correct rounding a slip of
// a small fraction of an ulp would lose.
#include <gtest/gtest.h>
#include <stdio.h>

#include "tests/math/accuracy_bounds.h"
#include "tests/math/math_support.h"

using namespace kzo::mathtest;

namespace {

// Where some routine's error is largest: the two arguments at which the
// bounds once stated (the maxima over this test's own set) were exceeded,
// and the worst arguments of the two long runs (tests/math/bounds.md).
struct WorstArgument {
  const char* routine;
  int cosine;
  double x, ulps;  // the error measured there
};
const WorstArgument kWorstArguments[] = {
    {"SSSE3", 0, 0x1.80800281a4458p-1, 0.715924},
    {"SSE2", 1, 0x1.241ffd599778p+16, 0.515002},
    {"SSE4.1", 1, 0x1.241ffd599778p+16, 0.515002},
    {"x87", 1, 0x1.7fffc7115c192p-3, 0.535756},
    {"x87", 0, 0x1.7fffaea18f5c8p-3, 0.502298},
    {"SSE2", 1, 0x1.5fdd5d53dddabp+16, 0.527097},
    {"SSE2", 0, 0x1.588843498de0cp+16, 0.526469},
    {"SSSE3", 1, -0x1.920eef9a62799p-1, 0.561211},
    {"SSSE3", 0, -0x1.8bdf72903ef61p-1, 0.753312},
    {"SSE4.1", 1, 0x1.5fdd5d53dddabp+16, 0.527097},
    {"SSE4.1", 0, 0x1.588843498de0cp+16, 0.526469},
    {"FMA", 1, -0x1.442ddb17e6779p+16, 0.501920},
    {"FMA", 0, -0x1.a3ecb30a661fap-6, 0.501875},
    {"AVX-512", 1, -0x1.442ddb17e6779p+16, 0.501920},
    {"AVX-512", 0, -0x1.a3ecb30a661fap-6, 0.501875},
    {"extended", 1, -0x1.00ef971d6a48bp+21, 0.501140},
    {"extended", 0, -0x1.e27563e97930cp+18, 0.501027},
    // The second run's maxima above the first's.
    {"x87", 1, -0x1.7ffff8bef7a58p-3, 0.535757},
    {"SSSE3", 0, -0x1.90e174fdf1e83p-1, 0.755131},
    {"FMA", 0, 0x1.1fb5dc68ce5ffp+18, 0.501908},
    {"AVX-512", 0, 0x1.1fb5dc68ce5ffp+18, 0.501908},
    {"extended", 0, 0x1.5ff0ba941966ap+21, 0.501037},
};

struct RefSet {
  std::vector<double> args;  // the test's own set, then the worst arguments
  size_t own = 0;
  std::vector<Reference*> cos_ref, sin_ref;
};

const RefSet& refs() {
  static RefSet* set = [] {
    auto* s = new RefSet;
    s->args = accuracy_arguments();
    s->own = s->args.size();
    for (const WorstArgument& w : kWorstArguments) s->args.push_back(w.x);
    for (double x : s->args) {
      auto* c = new Reference;
      c->set(x, true);
      auto* n = new Reference;
      n->set(x, false);
      s->cos_ref.push_back(c);
      s->sin_ref.push_back(n);
    }
    return s;
  }();
  return *set;
}

struct Stats {
  double max = 0, sum = 0, worst_arg = 0;
  size_t n = 0;
  void add(double err, double x) {
    if (!(err <= max)) {
      max = err;
      worst_arg = x;
    }
    sum += err;
    n++;
  }
};

double bound_of(const char* routine, bool cosine) {
  const StatedBound* b = stated_bound(routine);
  if (!b) {
    ADD_FAILURE() << "no stated bound for " << routine;
    return 0;
  }
  return cosine ? b->cos_ulps : b->sin_ulps;
}

void check_function(const char* label, TrigFn f, bool cosine) {
  const RefSet& r = refs();
  Stats st;
  for (size_t i = 0; i < r.args.size(); i++) {
    double x = r.args[i];
    double got = f(x);
    st.add((cosine ? r.cos_ref : r.sin_ref)[i]->ulps(got), x);
  }
  printf("accuracy %-8s %s: max %.4f ulp (at %a), mean %.4f ulp over %zu arguments\n", label,
         cosine ? "cos" : "sin", st.max, st.worst_arg, st.sum / st.n, st.n);
  EXPECT_LE(st.max, bound_of(label, cosine)) << label << (cosine ? " cos" : " sin") << " worst at " << std::hexfloat
                                             << st.worst_arg;
  testing::Test::RecordProperty(std::string(label) + (cosine ? "_cos" : "_sin") + "_max_ulp",
                                std::to_string(st.max));
}

class VariantAccuracy : public testing::TestWithParam<Variant> {};

TEST_P(VariantAccuracy, WithinItsStatedBoundOfMpfr) {
  const Variant& v = GetParam();
  if (!v.runnable) GTEST_SKIP() << "this processor lacks " << v.needs << " for the " << v.name << " variant";
  TrigFn c = fn(v.cos_symbol), s = fn(v.sin_symbol);
  ASSERT_TRUE(c && s);
  check_function(v.name, c, true);
  check_function(v.name, s, false);
}

struct Golden {
  const char* variant;
  int cosine;
  double x, rounded, distance;
};
const Golden kGolden[] = {
#include "tests/math/golden_values.inc"
};

// Arguments whose exact value lies a few ten-thousandths of an ulp from the
// midpoint between two doubles, two per function and path: the variant
// returns the nearest double (checked here against MPFR as well). The
// AVX-512 variant is held to the FMA variant's values.
TEST_P(VariantAccuracy, GoldenValuesCorrectlyRounded) {
  const Variant& v = GetParam();
  if (!v.runnable) GTEST_SKIP() << "this processor lacks " << v.needs << " for the " << v.name << " variant";
  const char* own = strcmp(v.name, "AVX-512") ? v.name : "FMA";
  TrigFn c = fn(v.cos_symbol), s = fn(v.sin_symbol);
  ASSERT_TRUE(c && s);
  int checked = 0;
  Reference ref;
  for (const Golden& g : kGolden) {
    if (strcmp(g.variant, own)) continue;
    ref.set(g.x, g.cosine);
    ASSERT_EQ(bits(ref.rounded()), bits(g.rounded)) << "golden value of " << g.x << " is not MPFR's";
    double got = (g.cosine ? c : s)(g.x);
    EXPECT_EQ(bits(got), bits(g.rounded)) << v.name << (g.cosine ? " cos(" : " sin(") << std::hexfloat << g.x
                                          << ") = " << got << ", correctly rounded " << g.rounded;
    checked++;
  }
  EXPECT_GE(checked, 12) << "golden values of " << own;
}

INSTANTIATE_TEST_SUITE_P(All, VariantAccuracy, testing::ValuesIn(variants()),
                         [](const testing::TestParamInfo<Variant>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

using Extended = void (*)(double, double*, int32_t);

// The extended routine called directly (every third argument of the test's
// own set, and the worst arguments): each selector fills only its slot.
TEST(ExtendedPrecision, SincosExtendedWithinItsBoundAndFillsOnlyItsSlot) {
  auto ext = reinterpret_cast<Extended>(kzo::testhost::internal_symbol("sincos_extended"));
  ASSERT_TRUE(ext);
  const RefSet& r = refs();
  Stats sc, ss;
  for (size_t i = 0; i < r.args.size(); i += i < r.own ? 3 : 1) {
    double out[2] = {-7.0, -7.0};
    ext(r.args[i], out, 1);
    ASSERT_EQ(out[1], -7.0);
    sc.add(r.cos_ref[i]->ulps(out[0]), r.args[i]);
    out[0] = -7.0;
    ext(r.args[i], out, 2);
    ASSERT_EQ(out[0], -7.0);
    ss.add(r.sin_ref[i]->ulps(out[1]), r.args[i]);
  }
  printf("accuracy extended cos: max %.4f ulp (at %a), mean %.4f\n", sc.max, sc.worst_arg, sc.sum / sc.n);
  printf("accuracy extended sin: max %.4f ulp (at %a), mean %.4f\n", ss.max, ss.worst_arg, ss.sum / ss.n);
  EXPECT_LE(sc.max, bound_of("extended", true)) << "worst at " << std::hexfloat << sc.worst_arg;
  EXPECT_LE(ss.max, bound_of("extended", false)) << "worst at " << std::hexfloat << ss.worst_arg;
}

// At its worst arguments each routine is still as bad as the long runs
// measured, to a ten-thousandth of an ulp: an argument that no longer
// reaches its figure is no longer the worst, and the bound built on it
// is to be measured again.
TEST(WorstArguments, ReachTheErrorsRecordedForThem) {
  for (const Routine& rt : routines()) {
    for (const WorstArgument& w : kWorstArguments) {
      if (strcmp(w.routine, rt.name)) continue;
      if (!rt.cos) continue;
      Reference ref;
      ref.set(w.x, w.cosine);
      const double err = ref.ulps((w.cosine ? rt.cos : rt.sin)(w.x));
      printf("worst %-8s %s(%a): %.6f ulp\n", rt.name, w.cosine ? "cos" : "sin", w.x, err);
      EXPECT_NEAR(err, w.ulps, 1e-4) << rt.name << (w.cosine ? " cos(" : " sin(") << std::hexfloat << w.x << ")";
      EXPECT_LE(err, bound_of(rt.name, w.cosine));
    }
  }
}

// The long runs and the fuzzer measure errors against a double-double of
// MPFR's value (Exact): the same figures as the 320-bit difference here, for
// results a few ulps either side of the exact value too.
TEST(ErrorMeasure, DoubleDoubleReferenceGivesMpfrDifference) {
  const RefSet& r = refs();
  SinCos sc;
  double worst = 0;
  for (size_t i = 0; i < r.args.size(); i += 5) {
    const double x = r.args[i];
    sc.set(x);
    for (int cosine = 0; cosine < 2; cosine++) {
      const Reference& ref = *(cosine ? r.cos_ref : r.sin_ref)[i];
      double got = ref.rounded();
      for (int k = 0; k < 3; k++) got = nextafter(got, 0);
      for (int k = 0; k < 7; k++, got = nextafter(got, INFINITY)) {
        const double d = fabs(sc.of(cosine).ulps(got) - ref.ulps(got));
        worst = std::max(worst, d);
        ASSERT_LT(d, 1e-9) << (cosine ? "cos(" : "sin(") << std::hexfloat << x << ") at " << got;
      }
    }
  }
  printf("error measure: largest difference %.3g ulp\n", worst);
}

using Reduce = int32_t (*)(long double, int32_t, double*);

// reduce_pi_over_4: v = (count + 1 rounded down to even) * pi/4 + head + tail,
// checked against MPFR for both reduction methods (below and above 2^30).
TEST(ExtendedPrecision, ReducePiOver4MatchesMpfr) {
  auto reduce = reinterpret_cast<Reduce>(kzo::testhost::internal_symbol("reduce_pi_over_4"));
  ASSERT_TRUE(reduce);
  std::vector<double> vs = {1.0, 0.5, 100.0, 90112.0, 0x1p17, 0x1p17 + 1, 0x1p29, 0x1p30 - 1, 0x1p30,
                            0x1p31, 1e22, DBL_MAX, 6381956970095103.0 * 0x1p797};
  SplitMix g(99);
  for (int i = 0; i < 3000; i++) vs.push_back(ldexp(g.uniform(1, 2), (int)(g.next() % 1024)));
  add_multiples(vs, 1, 0x1p40, 300, 7);
  mpfr_t pi4, x, q, fl, red;
  mpfr_inits2(2400, pi4, x, q, fl, red, (mpfr_ptr)0);
  mpfr_const_pi(pi4, MPFR_RNDN);
  mpfr_div_2ui(pi4, pi4, 2, MPFR_RNDN);
  for (double v : vs) {
    if (v < 0) continue;
    double out[2];
    int32_t count = reduce((long double)v, 5, out);
    mpfr_set_d(x, v, MPFR_RNDN);
    mpfr_div(q, x, pi4, MPFR_RNDN);
    mpfr_floor(fl, q);
    long g8 = (long)mpfr_fmod_ui(fl, fl, 8, MPFR_RNDN) , dummy = 0;
    (void)dummy;
    g8 = (long)mpfr_get_si(fl, MPFR_RNDN);
    EXPECT_EQ((count - 5) & 7, g8 & 7) << "count for " << v;
    // Reduced value: x - m*pi/4 with m = floor + 1 rounded down to even.
    mpfr_floor(fl, q);
    mpfr_add_ui(fl, fl, 1, MPFR_RNDN);
    mpfr_div_2ui(fl, fl, 1, MPFR_RNDN);
    mpfr_floor(fl, fl);
    mpfr_mul_2ui(fl, fl, 1, MPFR_RNDN);
    mpfr_mul(red, fl, pi4, MPFR_RNDN);
    mpfr_sub(red, x, red, MPFR_RNDN);
    double exact = mpfr_get_d(red, MPFR_RNDN);
    mpfr_sub_d(red, red, out[0], MPFR_RNDN);
    mpfr_sub_d(red, red, out[1], MPFR_RNDN);
    double rel = fabs(mpfr_get_d(red, MPFR_RNDN) / exact);
    EXPECT_LT(rel, 0x1p-60) << "reduced value of " << v << ": " << out[0] << " + " << out[1] << " vs " << exact;
    EXPECT_LE(fabs(out[0]), 0.7854) << v;
  }
  mpfr_clears(pi4, x, q, fl, red, (mpfr_ptr)0);
}

}  // namespace
