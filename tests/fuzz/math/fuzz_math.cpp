// The math fuzzer: sine and cosine of every routine (the six variants and
// the extended routine, each called directly) against MPFR, on arguments
// drawn fresh from the seed: uniform in [-pi, pi] and [-1e6, 1e6], from any
// binade, the generator's edge values (zeros, denormals, infinities, NaNs),
// the accuracy test's hard cases, places where a routine changes method or
// table, and any of these moved next to a rounding midpoint of its sine or
// cosine (tests/math/math_draws.h). A case fails when a routine's error
// exceeds its stated bound (tests/math/accuracy_bounds.h) or it breaks the
// contract the contract test holds the variants to: special values, the
// flags raised and left clear, the caller's x87 control word and MXCSR left
// as found, results that do not depend on the caller's x87 settings, and
// the FMA variant's round-to-nearest results under a directed MXCSR mode.
#include <fenv.h>
#include <stdio.h>

#include "testhost/fp_control.h"
#include "tests/fuzz/fuzz.h"
#include "tests/math/accuracy_bounds.h"
#include "tests/math/math_draws.h"

namespace {

using namespace kzo::mathtest;
using kzo::testhost::live_mxcsr;
using kzo::testhost::live_x87_cw;
using kzo::testhost::set_live_mxcsr;
using kzo::testhost::set_live_x87_cw;

constexpr uint16_t kDefaultCw = 0x037F;
constexpr uint32_t kDefaultCsr = 0x1F80;
constexpr int kFlags = FE_INVALID | FE_INEXACT | FE_UNDERFLOW;

const std::vector<Routine>& all_routines() {
  static const std::vector<Routine> r = routines();
  return r;
}

const std::vector<double>& hard() {
  static const std::vector<double> v = hard_cases();
  return v;
}

void setup() {
  for (const Routine& r : all_routines())
    if (!r.cos) printf("fuzz_math: %s skipped: this processor lacks %s\n", r.name, r.needs);
  hard();
}

std::string flag_names(int f) {
  std::string s;
  if (f & FE_INVALID) s += " invalid";
  if (f & FE_INEXACT) s += " inexact";
  if (f & FE_UNDERFLOW) s += " underflow";
  return s.empty() ? " none" : s;
}

// What one routine's function does wrong at x, called from the default
// state and from the caller's (cw, csr); empty when nothing.
std::string check_one(const Routine& r, bool cosine, double x, const Exact& exact, uint16_t cw, uint32_t csr) {
  const TrigFn f = cosine ? r.cos : r.sin;
  char b[240];
  std::string out;
  auto fail = [&](const char* what) {
    snprintf(b, sizeof b, "%s %s(%a): %s; ", r.name, cosine ? "cos" : "sin", x, what);
    out += b;
  };
  set_live_x87_cw(kDefaultCw);
  set_live_mxcsr(kDefaultCsr);
  feclearexcept(FE_ALL_EXCEPT);
  const double got = f(x);
  const int raised = fetestexcept(kFlags);
  char what[160];
  const uint64_t xb = bits(x);
  if (isnan(x)) {
    if (!isnan(got)) fail("not a NaN");
    const bool quiet = xb & 0x0008000000000000ull;
    if (quiet && (raised & FE_INVALID)) fail("invalid raised for a quiet NaN");
  } else if (isinf(x)) {
    if (!isnan(got)) fail("not a NaN");
    if (!(raised & FE_INVALID)) fail("invalid not raised");
  } else if (x == 0) {
    const double want = cosine ? 1.0 : x;
    if (bits(got) != bits(want)) {
      snprintf(what, sizeof what, "%a, not %a", got, want);
      fail(what);
    }
    if (raised & (FE_INEXACT | FE_INVALID)) fail(("raised" + flag_names(raised & kFlags)).c_str());
  } else {
    const StatedBound* bound = stated_bound(r.name);
    const double limit = bound ? (cosine ? bound->cos_ulps : bound->sin_ulps) : 0;
    const double err = exact.ulps(got);
    if (!(err <= limit)) {
      snprintf(what, sizeof what, "%a is %.6f ulp from the exact value, bound %.3f", got, err, limit);
      fail(what);
    }
    // The extended routine is reached from |x| >= 7.84 only: its flags for
    // subnormal arguments are no routine's.
    const bool subnormal = (xb & 0x7FF0000000000000ull) == 0;
    const int want = FE_INEXACT | (!cosine && subnormal ? FE_UNDERFLOW : 0);
    if ((raised & kFlags) != want && !(subnormal && !strcmp(r.name, "extended"))) {
      snprintf(what, sizeof what, "flags raised:%s, want:%s", flag_names(raised & kFlags).c_str(),
               flag_names(want).c_str());
      fail(what);
    }
  }
  if (cw == kDefaultCw && csr == kDefaultCsr) return out;

  set_live_x87_cw(cw);
  set_live_mxcsr(csr);
  const double got2 = f(x);
  const uint16_t cw_after = live_x87_cw();
  const uint32_t csr_after = live_mxcsr();
  set_live_x87_cw(kDefaultCw);
  set_live_mxcsr(kDefaultCsr);
  if (cw_after != cw) {
    snprintf(what, sizeof what, "x87 control word %#x left as %#x", cw, cw_after);
    fail(what);
  }
  if ((csr_after & ~0x3Fu) != csr) {
    snprintf(what, sizeof what, "MXCSR %#x left as %#x", csr, csr_after);
    fail(what);
  }
  // Results must not change with the caller's x87 settings; under a directed
  // MXCSR mode, only the FMA variant's own range keeps round-to-nearest.
  const double ax = fabs(x);
  const bool same = csr == kDefaultCsr ||
                    (!strcmp(r.name, "FMA") && !(csr & 0x8000u) && ax >= 0x1p-32 && ax < 0x1p20);
  if (same && bits(got2) != bits(got) && !(isnan(got) && isnan(got2))) {
    snprintf(what, sizeof what, "%a under control word %#x and MXCSR %#x, %a otherwise", got2, cw, csr, got);
    fail(what);
  }
  return out;
}

std::string check(double x, uint16_t cw, uint32_t csr) {
  SinCos sc;
  if (isfinite(x)) sc.set(x);
  std::string out;
  for (const Routine& r : all_routines()) {
    if (!r.cos) continue;
    for (bool cosine : {true, false}) out += check_one(r, cosine, x, sc.of(cosine), cw, csr);
  }
  return out;
}

double draw(kzo::fuzz::Rng& rng, MidpointFinder& finder) {
  switch (rng.below(13)) {
    case 0:
    case 1: return uniform(rng, -M_PI, M_PI);
    case 2: return uniform(rng, -1e6, 1e6);
    case 3:
    case 4: return any_binade(rng);
    case 5: return from_bits(rng.edgy_f64());
    case 6: return hard()[rng.below(hard().size())];
    case 7:
    case 8: return near_a_place(rng);
    default: {  // next to a midpoint, within what some bound allows past one half
      static const double kWindows[] = {0.005, 0.02, 0.05, 0.25};
      double x0;
      switch (rng.below(3)) {
        case 0: x0 = uniform(rng, -M_PI, M_PI); break;
        case 1: x0 = any_binade(rng); break;
        default: x0 = near_a_place(rng); break;
      }
      return finder.near(x0, rng.next() & 1, kWindows[rng.below(4)], rng.next());
    }
  }
}

size_t batch(kzo::fuzz::Rng& rng, kzo::fuzz::Report& report) {
  static MidpointFinder finder;
  const int kCases = 64;
  for (int i = 0; i < kCases; i++) {
    const double x = draw(rng, finder);
    uint16_t cw = kDefaultCw;
    uint32_t csr = kDefaultCsr;
    if (rng.one_in(4)) {  // the caller's own x87 precision and rounding, and half the time MXCSR's
      static const uint16_t kPrecision[] = {0x000, 0x200, 0x300};
      cw = static_cast<uint16_t>(0x007F | kPrecision[rng.below(3)] | rng.below(4) << 10);
      if (rng.one_in(2)) csr = static_cast<uint32_t>(kDefaultCsr | rng.below(4) << 13 | (rng.one_in(4) ? 0x8000u : 0));
    }
    const std::string why = check(x, cw, csr);
    if (why.empty()) continue;
    char head[96];
    snprintf(head, sizeof head, "# x = %a\n", x);
    report.fail(why.substr(0, why.size() - 2),
                head + ("x=" + kzo::fuzz::hex64(bits(x))) + "\ncw=" + kzo::fuzz::hex64(cw) +
                    "\nmxcsr=" + kzo::fuzz::hex64(csr) + "\n");
  }
  return kCases;
}

std::string replay(const std::string& text) {
  const std::string cw = kzo::fuzz::field(text, "cw"), csr = kzo::fuzz::field(text, "mxcsr");
  const std::string why = check(from_bits(kzo::fuzz::field_u64(text, "x")),
                                cw.empty() ? kDefaultCw : static_cast<uint16_t>(kzo::fuzz::field_u64(text, "cw")),
                                csr.empty() ? kDefaultCsr : static_cast<uint32_t>(kzo::fuzz::field_u64(text, "mxcsr")));
  return why.empty() ? why : why.substr(0, why.size() - 2);
}

}  // namespace

const kzo::fuzz::Fuzzer kzo::fuzz::kFuzzer{
    "math", "sine and cosine of every variant and the extended routine against MPFR: bounds, special values, flags",
    setup, batch, replay};
