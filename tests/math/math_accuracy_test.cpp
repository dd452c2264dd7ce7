// Accuracy of every variant this processor runs, called directly, against
// MPFR on a few hundred thousand arguments (uniform in [-pi, pi] and
// [-1e5, 1e5], every binary exponent, multiples of pi/4 rounded to double and
// other hard cases): each variant held to a bound just above its own
// measured maximum, and to golden values whose correct rounding a slip of a
// small fraction of an ulp would lose.
#include <gtest/gtest.h>
#include <stdio.h>

#include "tests/math/math_support.h"

using namespace kzo::mathtest;

namespace {

struct RefSet {
  std::vector<double> args, exact_cos, exact_sin;  // the exact values, rounded
  std::vector<Reference*> cos_ref, sin_ref;
};

const RefSet& refs() {
  static RefSet* set = [] {
    auto* s = new RefSet;
    s->args = accuracy_arguments();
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

// Each bound sits just above the maximum measured on this argument set (given
// with the argument where it is reached), so that a change that worsens a
// variant by a few hundredths of an ulp fails. The AVX-512 variant rounds
// x/pi with embedded round-to-nearest where the FMA variant relies on MXCSR;
// every other operation is the same, so it has the FMA variant's figures.
struct Bound {
  const char* variant;
  double cos_ulps, sin_ulps;
  const char* measured;
};
const Bound kBounds[] = {
    {"x87", 0.535, 0.505, "cos 0.5308 at 0x1.7c87b08e4b289p-3, sin 0.5008 at 0x1.36918fc2293a4p+19"},
    {"SSE2", 0.515, 0.515, "cos 0.5123 at 0x1.2435fad451093p+16, sin 0.5118 at 0x1.4a6266fcd7034p+16"},
    {"SSSE3", 0.550, 0.680, "cos 0.5439 at 0x1.7aef0aa187dbbp-1, sin 0.6768 at 0x1.813d2c7e2d9bp-1"},
    {"SSE4.1", 0.515, 0.515, "cos 0.5123 at 0x1.2435fad451093p+16, sin 0.5118 at 0x1.4a6266fcd7034p+16"},
    {"FMA", 0.505, 0.505, "cos 0.5004 at -0x1.6a85e88d08135p+659, sin 0.5004 at -0x1.ff7ce89cf79dbp-2"},
    {"AVX-512", 0.505, 0.505, "as the FMA variant"},
};
// The extended routine called directly.
const Bound kExtendedBound = {"extended", 0.505, 0.505,
                              "cos 0.5004 at -0x1.b0e234dd3fcd2p+15, sin 0.5008 at 0x1.36918fc2293a4p+19"};

const Bound& bound_of(const char* variant) {
  for (const Bound& b : kBounds)
    if (!strcmp(b.variant, variant)) return b;
  ADD_FAILURE() << "no bound for " << variant;
  return kBounds[0];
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
  const Bound& b = bound_of(label);
  EXPECT_LE(st.max, cosine ? b.cos_ulps : b.sin_ulps)
      << label << (cosine ? " cos" : " sin") << " worst at " << st.worst_arg << "; measured before: " << b.measured;
  testing::Test::RecordProperty(std::string(label) + (cosine ? "_cos" : "_sin") + "_max_ulp",
                                std::to_string(st.max));
}

class VariantAccuracy : public testing::TestWithParam<Variant> {};

TEST_P(VariantAccuracy, WithinItsMeasuredBoundOfMpfr) {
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

// The extended routine called directly (every third argument): each
// selector fills only its slot.
TEST(ExtendedPrecision, SincosExtendedWithinItsBoundAndFillsOnlyItsSlot) {
  auto ext = reinterpret_cast<Extended>(kzo::testhost::internal_symbol("sincos_extended"));
  ASSERT_TRUE(ext);
  const RefSet& r = refs();
  Stats sc, ss;
  for (size_t i = 0; i < r.args.size(); i += 3) {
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
  EXPECT_LE(sc.max, kExtendedBound.cos_ulps) << "worst at " << sc.worst_arg << "; " << kExtendedBound.measured;
  EXPECT_LE(ss.max, kExtendedBound.sin_ulps) << "worst at " << ss.worst_arg << "; " << kExtendedBound.measured;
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
