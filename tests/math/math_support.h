// Shared by the math tests: the variants reached through internal_symbol,
// the processor features they need, and errors in ulps against MPFR.
#pragma once
#include <float.h>
#include <gmp.h>
#include <math.h>
#include <mpfr.h>
#include <stdint.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "testhost/loader.h"

namespace kzo::mathtest {

using TrigFn = double (*)(double);

struct Variant {
  const char* name;
  const char* cos_symbol;
  const char* sin_symbol;
  bool runnable;     // this processor has what the variant needs
  const char* needs;
};

// Test names show the variant, not its bytes.
inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

inline std::vector<Variant> variants() {
  __builtin_cpu_init();
  return {
      {"x87", "cos_x87", "sin_x87", true, "x87"},
      {"SSE2", "cos_sse2", "sin_sse2", __builtin_cpu_supports("sse2") != 0, "SSE2"},
      {"SSSE3", "cos_ssse3", "sin_ssse3", __builtin_cpu_supports("ssse3") != 0, "SSSE3"},
      {"SSE4.1", "cos_sse41", "sin_sse41", __builtin_cpu_supports("sse4.1") != 0, "SSE4.1"},
      {"FMA", "cos_fma", "sin_fma",
       __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2"), "FMA and AVX2"},
      {"AVX-512", "cos_avx512", "sin_avx512", __builtin_cpu_supports("avx512f") != 0, "AVX-512F"},
  };
}

// A row of MathDispatchTable as the library lays it out: the feature bits
// that select the level and the addresses the three slots bind to.
struct DispatchRow {
  uint32_t required_low, required_high;
  uintptr_t cos, sin, round_mode;
};
inline const DispatchRow* dispatch_table() {
  return reinterpret_cast<const DispatchRow*>(testhost::internal_symbol("MathDispatchTable"));
}

inline TrigFn fn(const char* symbol) {
  return reinterpret_cast<TrigFn>(testhost::internal_symbol(symbol));
}

// Every routine with an accuracy of its own: the six variants and the
// extended routine (sincos_extended, called through a wrapper per slot).
struct Routine {
  const char* name;
  TrigFn cos, sin;  // null when the processor lacks what it needs
  const char* needs;
};

namespace detail {
using ExtendedFn = void (*)(double, double*, int32_t);
inline ExtendedFn extended() {
  static ExtendedFn f = reinterpret_cast<ExtendedFn>(testhost::internal_symbol("sincos_extended"));
  return f;
}
inline double extended_cos(double x) {
  double out[2];
  extended()(x, out, 1);
  return out[0];
}
inline double extended_sin(double x) {
  double out[2];
  extended()(x, out, 2);
  return out[1];
}
}  // namespace detail

inline std::vector<Routine> routines() {
  std::vector<Routine> r;
  for (const Variant& v : variants())
    r.push_back({v.name, v.runnable ? fn(v.cos_symbol) : nullptr, v.runnable ? fn(v.sin_symbol) : nullptr, v.needs});
  r.push_back({"extended", &detail::extended_cos, &detail::extended_sin, "x87"});
  return r;
}

inline uint64_t bits(double x) {
  uint64_t u;
  memcpy(&u, &x, 8);
  return u;
}
inline double from_bits(uint64_t u) {
  double x;
  memcpy(&x, &u, 8);
  return x;
}

// The exact sine or cosine of x to 256 bits.
struct Reference {
  mpfr_t v;
  Reference() { mpfr_init2(v, 256); }
  ~Reference() { mpfr_clear(v); }
  void set(double x, bool cosine) {
    mpfr_t a;
    mpfr_init2(a, 53);
    mpfr_set_d(a, x, MPFR_RNDN);
    if (cosine) mpfr_cos(v, a, MPFR_RNDN);
    else mpfr_sin(v, a, MPFR_RNDN);
    mpfr_clear(a);
  }
  double rounded() const { return mpfr_get_d(v, MPFR_RNDN); }
  // |got - exact| in units of the last place of the exact value's binade.
  double ulps(double got) const {
    if (isnan(got) || isinf(got)) return INFINITY;
    mpfr_t d;
    mpfr_init2(d, 320);
    mpfr_sub_d(d, v, got, MPFR_RNDN);
    mpfr_abs(d, d, MPFR_RNDN);
    long e = mpfr_zero_p(v) ? -1074 : mpfr_get_exp(v) - 1;  // |v| in [2^e, 2^(e+1))
    long ulp_exp = e - 52 < -1074 ? -1074 : e - 52;
    mpfr_mul_2si(d, d, -ulp_exp, MPFR_RNDN);
    double r = mpfr_get_d(d, MPFR_RNDN);
    mpfr_clear(d);
    return r;
  }
};

// Sine and cosine of x to 256 bits from one MPFR call, kept as double-double
// values: an error measured against head + tail is off by 2^-53 of itself
// at most, and needs no MPFR arithmetic per routine.
struct Exact {
  double hi = 0, lo = 0;
  // |got - exact| in units of the last place of the exact value's binade
  // (the same measure as Reference::ulps).
  double ulps(double got) const {
    if (isnan(got) || isinf(got)) return INFINITY;
    int e;
    frexp(hi, &e);  // |hi| in [2^(e-1), 2^e)
    // An exact value just below a power of two belongs to the binade below.
    if (hi != 0 && fabs(hi) == ldexp(0.5, e) && lo != 0 && signbit(lo) != signbit(hi)) e--;
    const int ulp_exp = hi == 0 || e - 53 < -1074 ? -1074 : e - 53;
    return ldexp(fabs((hi - got) + lo), -ulp_exp);  // hi - got is exact for any got near hi
  }
};

struct SinCos {
  Exact sin, cos;
  mpfr_t s, c;  // the 256-bit values themselves
  SinCos() { mpfr_inits2(256, s, c, (mpfr_ptr)0); }
  ~SinCos() { mpfr_clears(s, c, (mpfr_ptr)0); }
  SinCos(const SinCos&) = delete;
  SinCos& operator=(const SinCos&) = delete;
  void set(double x) {
    mpfr_t a;
    mpfr_init2(a, 53);
    mpfr_set_d(a, x, MPFR_RNDN);
    mpfr_sin_cos(s, c, a, MPFR_RNDN);
    mpfr_clear(a);
    split(s, sin);
    split(c, cos);
  }
  const Exact& of(bool cosine) const { return cosine ? cos : sin; }

 private:
  static void split(mpfr_srcptr v, Exact& out) {
    mpfr_t t;
    mpfr_init2(t, 256);
    out.hi = mpfr_get_d(v, MPFR_RNDN);
    mpfr_sub_d(t, v, out.hi, MPFR_RNDN);
    out.lo = mpfr_get_d(t, MPFR_RNDN);
    mpfr_clear(t);
  }
};

// Deterministic generator for the argument sets.
struct SplitMix {
  uint64_t s;
  explicit SplitMix(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform(double lo, double hi) { return lo + (hi - lo) * ((next() >> 11) * 0x1p-53); }
};

// Multiples of pi/2 and pi/4 rounded to double, with their neighbours: the
// arguments whose reduced value is smallest.
inline void add_multiples(std::vector<double>& out, double count_from, double count_to, int n, uint64_t seed) {
  SplitMix g(seed);
  mpfr_t pi4, t;
  mpfr_init2(pi4, 2200);
  mpfr_init2(t, 2200);
  mpfr_const_pi(pi4, MPFR_RNDN);
  mpfr_div_2ui(pi4, pi4, 2, MPFR_RNDN);
  for (int i = 0; i < n; i++) {
    double k = floor(g.uniform(count_from, count_to));
    mpfr_mul_d(t, pi4, k, MPFR_RNDN);
    double x = mpfr_get_d(t, MPFR_RNDN);
    if (!isfinite(x)) continue;
    out.push_back(x);
    out.push_back(nextafter(x, INFINITY));
    out.push_back(nextafter(x, -INFINITY));
    out.push_back(-x);
  }
  mpfr_clear(pi4);
  mpfr_clear(t);
}

inline std::vector<double> hard_cases() {
  std::vector<double> v;
  for (int k = 1; k <= 400; k++) {  // small multiples of pi/4, every one
    mpfr_t t;
    mpfr_init2(t, 300);
    mpfr_const_pi(t, MPFR_RNDN);
    mpfr_mul_si(t, t, k, MPFR_RNDN);
    mpfr_div_2ui(t, t, 2, MPFR_RNDN);
    double x = mpfr_get_d(t, MPFR_RNDN);
    mpfr_clear(t);
    v.insert(v.end(), {x, nextafter(x, 0), nextafter(x, INFINITY), -x});
  }
  add_multiples(v, 400, 1e5, 500, 1);
  add_multiples(v, 1e5, 0x1p21, 500, 2);
  add_multiples(v, 0x1p21, 0x1p31, 500, 3);
  add_multiples(v, 0x1p31, 0x1p60, 500, 4);
  add_multiples(v, 0x1p60, 0x1p200, 200, 5);
  const double fixed[] = {90111.99, 90112.0, 0x1p17, 0x1p20, 0x1p21, 0x1p23, 0x1p30, 0x1p31, 1e22, DBL_MAX,
                          7.838356, 7.8383, 0.1875, M_PI_2, M_PI, 0x1p-32, 0x1p-16, 0x1p-10, 0.35, M_PI_4,
                          6381956970095103.0 * 0x1p797,  // a double very close to a multiple of pi/2
                          5.0 * 0x1p-1074, 0x1p-1022, 1e-300};
  // Just below 1.5707960 (upper word 0x3FF921FB), where cos is about 3e-7:
  // a sum of two products near 0.0083 cancels there.
  for (uint64_t b = 0x3FF921FAFFFFFFFFull, i = 0; i < 3000; i++, b -= 97) {
    v.push_back(from_bits(b));
    v.push_back(-from_bits(b));
  }
  for (double x : fixed) {
    double y = x;
    for (int i = 0; i < 4; i++) y = nextafter(y, 0);
    for (int i = 0; i < 9 && isfinite(y); i++) {
      v.push_back(y);
      v.push_back(-y);
      y = nextafter(y, INFINITY);
    }
  }
  return v;
}

// The accuracy sets: uniform in [-pi, pi] and [-1e5, 1e5], every binary
// exponent of the finite doubles, and the hard cases.
// KZO_MATH_QUICK set (runs under an emulator): a tenth of the random
// arguments and two per exponent, held to the same bounds.
inline std::vector<double> accuracy_arguments() {
  const char* quick_env = getenv("KZO_MATH_QUICK");
  const bool quick = quick_env && *quick_env;
  const int uniform = quick ? 10000 : 100000, per_exponent = quick ? 2 : 14;
  std::vector<double> v;
  SplitMix g(0x6b7a6f);
  for (int i = 0; i < uniform; i++) v.push_back(g.uniform(-M_PI, M_PI));
  for (int i = 0; i < uniform; i++) v.push_back(g.uniform(-1e5, 1e5));
  for (int e = -1074; e <= 1023; e++) {
    for (int i = 0; i < per_exponent; i++) {
      uint64_t mant = g.next() & 0xFFFFFFFFFFFFFull;
      uint64_t b = e < -1022 ? (mant >> (-1022 - e)) | (1ull << (52 - (-1022 - e)))
                             : ((uint64_t)(e + 1023) << 52) | mant;
      v.push_back(from_bits(b | (i & 1 ? 0x8000000000000000ull : 0)));
    }
  }
  auto h = hard_cases();
  v.insert(v.end(), h.begin(), h.end());
  return v;
}

}  // namespace kzo::mathtest
