// Arguments for the long accuracy run (tests/math/math_bounds.cpp) and the
// math fuzzer: random ones over [-pi, pi], [-1e6, 1e6] and every binade;
// arguments next to the places where a routine changes method, to its table
// angles and to the multiples of pi/4 (the reduction's worst cases); and
// arguments moved next to a rounding midpoint of their sine or cosine.
// G is any generator with uint64_t next().
#pragma once
#include <algorithm>

#include "tests/math/math_support.h"

namespace kzo::mathtest {

template <class G>
double unit(G& g) {
  return static_cast<double>(g.next() >> 11) * 0x1p-53;
}

template <class G>
double uniform(G& g, double lo, double hi) {
  return lo + (hi - lo) * unit(g);
}

// Any finite double, every binade as likely as another (the subnormals split
// into their own binades too), random mantissa and sign.
template <class G>
double any_binade(G& g) {
  const uint64_t r = g.next();
  const int e = static_cast<int>(g.next() % (2046 + 52)) - 51;  // biased exponent; -51 to 0: subnormal binades
  uint64_t b = r & 0x800FFFFFFFFFFFFFull;
  if (e >= 1) return from_bits(b | static_cast<uint64_t>(e) << 52);
  const int shift = 1 - e;  // 1..52: the leading bit at 52 - shift
  const uint64_t mant = ((r & 0xFFFFFFFFFFFFFull) | 1ull << 52) >> shift;
  return from_bits((r & 0x8000000000000000ull) | mant);
}

// Where some routine changes method or table (|x|, either sign).
inline const std::vector<double>& method_boundaries() {
  static const std::vector<double> v = {
      0x1p-252, 0x1p-57, 0x1p-32, 0x1p-28, 0x1p-16, 0x1p-10, 0.1875, 0.35, M_PI_4, from_bits(0x3FE921FC00000000ull),
      M_PI_2, 3 * M_PI_4, 5 * M_PI_4, 7 * M_PI_4, 9 * M_PI_4, from_bits(0x401F5A7A00000000ull), 90112.0, 0x1p17,
      0x1p20, 0x1p21, 0x1p30, 0x1p31, 0x1p52, 0x1p63, 1e22, 0x1p200, DBL_MAX};
  return v;
}

// pi*a/b + 2*pi*m to double, m of any size up to 2^40.
template <class G>
double angle(G& g, long a, long b) {
  mpfr_t t;
  mpfr_init2(t, 300);
  mpfr_const_pi(t, MPFR_RNDN);
  const double m = ldexp(floor(unit(g) * 16), static_cast<int>(g.next() % 37));
  mpfr_mul_d(t, t, static_cast<double>(a) / b + 2 * m, MPFR_RNDN);  // a/b with b a power of two: exact
  const double x = mpfr_get_d(t, MPFR_RNDN);
  mpfr_clear(t);
  return x;
}

// A place worth a close look, moved by a random relative amount
// (2^-52 ... 2^-4) or by a few ulps.
template <class G>
double near_a_place(G& g) {
  double x;
  switch (g.next() % 5) {
    case 0: x = method_boundaries()[g.next() % method_boundaries().size()]; break;
    case 1: x = angle(g, static_cast<long>(g.next() % 64), 32); break;   // the SSE tables' angles
    case 2: x = angle(g, static_cast<long>(g.next() % 128), 64); break;  // the FMA tables' angles
    case 3: {  // n/32 + m*pi/2, the x87 table's points
      const int m = static_cast<int>(g.next() % 5), n = static_cast<int>(g.next() % 26);
      x = m * M_PI_2 + (g.next() & 1 ? n : -n) / 32.0;
      break;
    }
    default: {  // a multiple of pi/4 of any size: the reduced value is smallest there
      mpfr_t t;
      mpfr_init2(t, 2200);
      mpfr_const_pi(t, MPFR_RNDN);
      mpfr_div_2ui(t, t, 2, MPFR_RNDN);
      const double k = floor(ldexp(1 + unit(g), static_cast<int>(g.next() % 1020)));
      mpfr_mul_d(t, t, k, MPFR_RNDN);
      x = mpfr_get_d(t, MPFR_RNDN);
      mpfr_clear(t);
      if (!isfinite(x)) x = DBL_MAX;
      break;
    }
  }
  if (g.next() & 1) {
    x *= 1 + (g.next() & 1 ? 1 : -1) * ldexp(1 + unit(g), -4 - static_cast<int>(g.next() % 49));
  } else {
    for (int i = static_cast<int>(g.next() % 8); i > 0 && isfinite(x); i--)
      x = nextafter(x, g.next() & 1 ? 0 : INFINITY);
  }
  if (!isfinite(x)) x = DBL_MAX;
  return g.next() & 1 ? -x : x;
}

// Moves x0 by up to a few hundred ulps so that its exact sine (cosine) lies
// within `window` ulps of a midpoint between two doubles; returns x0 where
// no neighbour is in reach. The sine (cosine) of x0 + n*ulp(x0) is followed
// through its Taylor expansion about x0 to the third power, each term's
// phase against the doubles' grid kept as a 64-bit fraction (exact modular
// arithmetic in n); the window of n is cut until the next term stays below
// 2^-12 ulp. Beyond about 2^36, where an ulp of x is a sizeable angle, and
// for sines of tiny arguments, whose phase hardly moves, nothing is in reach.
class MidpointFinder {
 public:
  MidpointFinder() { mpfr_inits2(320, s_, c_, t_, (mpfr_ptr)0); }
  ~MidpointFinder() { mpfr_clears(s_, c_, t_, (mpfr_ptr)0); }
  MidpointFinder(const MidpointFinder&) = delete;
  MidpointFinder& operator=(const MidpointFinder&) = delete;

  double near(double x0, bool cosine, double window, uint64_t random) {
    if (!isfinite(x0) || x0 == 0) return x0;
    const uint64_t ax = bits(x0) & 0x7FFFFFFFFFFFFFFFull;
    const int biased = static_cast<int>(ax >> 52);
    const int64_t m = static_cast<int64_t>(biased ? (ax & 0xFFFFFFFFFFFFFull) | 1ull << 52 : ax);
    const int64_t m_lo = biased ? 1ll << 52 : 1, m_hi = (1ll << 53) - 1;  // |x| stays in the binade
    const int u_exp = biased ? biased - 1075 : -1074;                       // ulp(x0) = 2^u_exp
    {
      mpfr_t a;
      mpfr_init2(a, 53);
      mpfr_set_d(a, x0, MPFR_RNDN);
      mpfr_sin_cos(s_, c_, a, MPFR_RNDN);
      mpfr_clear(a);
    }
    mpfr_srcptr f[4];  // the function and its first three derivatives
    int neg[4];
    if (cosine) f[0] = c_, f[1] = s_, f[2] = c_, f[3] = s_, neg[0] = 0, neg[1] = 1, neg[2] = 1, neg[3] = 0;
    else f[0] = s_, f[1] = c_, f[2] = s_, f[3] = c_, neg[0] = 0, neg[1] = 0, neg[2] = 1, neg[3] = 1;
    if (mpfr_zero_p(f[0])) return x0;
    const long fe = mpfr_get_exp(f[0]) - 1;  // |f| in [2^fe, 2^(fe+1))
    const long ulp_f = fe - 52 < -1074 ? -1074 : fe - 52;
    // The first neglected term, (N*ulp(x))^4/24 in ulps of f, below 2^-12.
    int64_t n_max = 256;
    while (n_max >= 1 && 4.0 * (u_exp + log2(static_cast<double>(n_max))) - log2(24.0) - ulp_f > -12) n_max /= 2;
    if (n_max < 1) return x0;
    int64_t lo = -n_max, hi = n_max;  // x = x0 + n*ulp(x0)
    if (x0 > 0) lo = std::max(lo, m_lo - m), hi = std::min(hi, m_hi - m);
    else lo = std::max(lo, m - m_hi), hi = std::min(hi, m - m_lo);
    // phase[k] = frac(f^(k)(x0) * ulp(x)^k / k! / ulp(f)), as a 64-bit fraction.
    uint64_t phase[4];
    static const double kFactorial[4] = {1, 1, 2, 6};
    for (int k = 0; k < 4; k++) {
      mpfr_mul_2si(t_, f[k], static_cast<long>(k) * u_exp - ulp_f, MPFR_RNDN);
      mpfr_div_d(t_, t_, kFactorial[k], MPFR_RNDN);
      if (neg[k]) mpfr_neg(t_, t_, MPFR_RNDN);
      phase[k] = fraction64(t_);
    }
    // Among the n whose phase lies within the window of one half, one at random.
    const uint64_t half = 1ull << 63;
    const uint64_t reach = static_cast<uint64_t>(ldexp(std::min(window, 0.5), 64) - 1);
    uint64_t state = random | 1, seen = 0;
    int64_t chosen = 0;
    bool found = false;
    for (int64_t n = lo; n <= hi; n++) {
      const uint64_t un = static_cast<uint64_t>(n);
      const uint64_t p = phase[0] + un * phase[1] + un * un * phase[2] + un * un * un * phase[3];
      const uint64_t d = p >= half ? p - half : half - p;
      if (d > reach) continue;
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      if (state % ++seen == 0) chosen = n, found = true;
    }
    return found ? x0 + ldexp(static_cast<double>(chosen), u_exp) : x0;
  }

 private:
  // frac(v) in [0, 1) times 2^64, rounded down.
  uint64_t fraction64(mpfr_srcptr v) {
    mpfr_frac(t_, v, MPFR_RNDN);
    if (mpfr_sgn(t_) < 0) mpfr_add_ui(t_, t_, 1, MPFR_RNDN);
    mpfr_mul_2ui(t_, t_, 32, MPFR_RNDN);
    const uint64_t high = mpfr_get_ui(t_, MPFR_RNDZ);
    mpfr_frac(t_, t_, MPFR_RNDN);
    mpfr_mul_2ui(t_, t_, 32, MPFR_RNDN);
    const uint64_t low = mpfr_get_ui(t_, MPFR_RNDZ);
    return high << 32 | low;
  }
  mpfr_t s_, c_, t_;
};

}  // namespace kzo::mathtest
