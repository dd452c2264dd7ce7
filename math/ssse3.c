/* The SSSE3 variant (level 6). It computes with round to nearest, setting it
 * (and restoring the caller's modes) when the caller's differ.
 *
 * Method, by |x|:
 *   below 2^-252   cos x = 1 - |x|, sin x = x (a throw-away product for the flags);
 *   below 0.35     cos x = (1 - z/2) + (rounding error of 1 - z/2) + z^2*P(z), z = x^2,
 *                  P of degree 4; sin x = x + x*z*(Taylor to x^13);
 *   below pi/4     cos x = 1 + m + ..., m = -h^2/2 exact for h the top 9 bits of
 *                  |x| (so 1 + m is exact too), the rest of x^2/2 and z^2*Q(z),
 *                  Q of degree 5, added to it; sin x = x + x*z*(Taylor to x^17);
 *   below 2^17     the T64 step of the SSE2 variant (math/t64_step.h), k rounded
 *                  with 1.5*2^52;
 *   from 2^17      the nearest even multiple of pi/4 removed in double-double
 *                  arithmetic (dd_reduce_pi_over_4, reduction.c), then the T64
 *                  step on the reduced value, its tail joining r_lo and the
 *                  quarter turns the table index.
 *
 * Error. Measured against MPFR over 1,733,333,332 arguments (the two long
 * runs of tests/math/bounds.md): cosine at most 0.561211 ulp (at
 * -0x1.920eef9a62799p-1, just below pi/4), sine 0.755131 ulp (at
 * -0x1.90e174fdf1e83p-1, the Taylor polynomial to x^17 between 0.35 and
 * pi/4); stated bounds 0.565 and 0.770 ulp.
 *
 * Coefficients (hex words of the doubles, then their values):
 *   P, below 0.35 (c4 ... c12)         Q, 0.35 to pi/4 (c4 ... c14)
 *     0x3FA5555555555552  4.1666666666666644e-2     0x3FA5555555555552  4.1666666666666644e-2
 *     0xBF56C16C16C1432F -1.3888888888866182e-3     0xBF56C16C16C15FA0 -1.388888888888197e-3
 *     0x3EFA01A018D0A971  2.4801587233871798e-5     0x3EFA01A019E10BAE  2.480158729435314e-5
 *     0xBE927E4BD6F42CAA -2.7557231070734513e-7     0xBE927E4F904755ED -2.755731574299024e-7
 *     0x3E21E36347AC48A5  2.082464476367448e-9      0x3E21EEA93999E19E  2.087590944562643e-9
 *                                                   0xBDA9003F286B698E -1.1369122018052444e-11
 * P and Q are fits of (cos x - 1 + x^2/2)/x^4 on [0, 0.35] and [0.35, pi/4];
 * with them cos x is good to 2^-64.7 and 2^-60.2 of itself (checked in
 * 300-bit arithmetic; the leading coefficient is 1/24 less 3 units of its
 * last place). The sine uses Taylor's coefficients, -1/6 0xBFC5555555555555,
 * 1/120 0x3F81111111111111, -1/5040 0xBF2A01A01A01A01A, 1/9!
 * 0x3EC71DE3A556C734, -1/11! 0xBE5AE64567F544E4, 1/13! 0x3DE6124613A86D09,
 * -1/15! 0xBD6AE7F3E733B81F, 1/17! 0x3CE952C77030AD4A (good to 2^-59.2 of
 * sin x below 0.35 and 2^-57.1 near pi/4; there, with the rounding errors
 * of x*z*P, up to 0.31 ulp, this is where the 0.75 ulp comes from). The T64 step's coefficients are listed with it. */
#include "math/t64_step.h"

#define KEEP(v) __asm__ volatile("" : : "x"(v))
#define PIN(v) __asm__ volatile("" : "+x"(v))

static const double ROUNDER = 0x1.8p52;

/* Sine Taylor coefficients, x^3 to x^17. */
static const double SIN_T[8] = {-1.0 / 6,         1.0 / 120,           -1.0 / 5040,          1.0 / 362880,
                                -1.0 / 39916800,  1.0 / 6227020800.0,  -1.0 / 1307674368000.0,
                                1.0 / 355687428096000.0};

static inline double round_int(double v) { /* |v| < 2^51 */
  return (v + ROUNDER) - ROUNDER;
}

static const double SIGN[2] = {1.0, -1.0};

static double ssse3_core(double x, int cosine) {
  uint64_t b = bits_of(x);
  uint32_t exponent = (uint32_t)(b >> 52) & 0x7FFu;
  double ax = from_bits(b & 0x7FFFFFFFFFFFFFFFull);
  if (exponent == 0x7FF) return (b & 0xFFFFFFFFFFFFFull) ? x * x : x * 0.0;
  if (exponent < 771) {                      /* |x| < 2^-252 */
    if (cosine) return 1.0 - ax;
    /* x*(1 + 2^-52) is tiny for every subnormal x but the largest, where it
     * rounds to 2^-1022; times 1 - 2^-53 it is tiny again, and for normal x
     * neither product is. */
    double inexact = 1.0 + ax, tiny = x * 0x1.0000000000001p0 * 0x1.fffffffffffffp-1;
    KEEP(inexact);
    KEEP(tiny);
    return x;
  }
  uint32_t u = upper_of(ax);
  double z = x * x;
  if (u < 0x3FD66667) {                      /* about 0.35 */
    if (cosine) {
      double hz = 0.5 * z, head = 1.0 - hz;
      double poly = 0x1.5555555555552p-5 +
                    z * (-0x1.6c16c16c1432fp-10 +
                         z * (0x1.a01a018d0a971p-16 + z * (-0x1.27e4bd6f42caap-22 + z * 0x1.1e36347ac48a5p-29)));
      return head + (((1.0 - head) - hz) + z * z * poly);
    }
    double poly = SIN_T[5];
    for (int i = 4; i >= 0; i--) poly = poly * z + SIN_T[i];
    return x + x * z * poly;
  }
  if (u < 0x3FE921FC) {                      /* about pi/4 */
    if (cosine) {
      double hx = from_bits(bits_of(ax) & 0x7FFFF00000000000ull), lx = ax - hx;
      double m = -0.5 * (hx * hx);           /* exact */
      double one_m = 1.0 + m;                /* exact */
      double rest = 0.5 * (lx * (ax + hx));  /* (x^2 - hx^2) / 2 */
      double poly = 0x1.5555555555552p-5 +
                    z * (-0x1.6c16c16c15fa0p-10 +
                         z * (0x1.a01a019e10baep-16 +
                              z * (-0x1.27e4f904755edp-22 + z * (0x1.1eea93999e19ep-29 + z * -0x1.9003f286b698ep-37))));
      return one_m + ((z * z * poly - rest) + ((1.0 - one_m) + m));
    }
    double poly = SIN_T[7];
    for (int i = 6; i >= 0; i--) poly = poly * z + SIN_T[i];
    return x + x * z * poly;
  }
  double y = x, y_lo = 0;
  int32_t q = 0;
  if (exponent > 1039) {                     /* |x| >= 2^17 */
    int negative = (int)(b >> 63);
    q = dd_reduce_pi_over_4(ax, &y, &y_lo) / 2;
    y *= SIGN[negative];
    y_lo *= SIGN[negative];
    if (negative) q = -q;
  }
  double kd = round_int(y * T64_INV);
  int32_t k = (int32_t)kd;
  return t64_step(y, y_lo, 1, kd, (uint32_t)(k + 16 * q + (cosine ? 16 : 0)));
}

/* Computes with round to nearest in both units. set_round_mode(mode) alone
 * would give MXCSR the x87 mode on the way out, so MXCSR is saved and put
 * back as it was, and a directed MXCSR mode is handled the same way. */
static inline __attribute__((always_inline)) double ssse3_entry(double arg, int cosine) {
  uint32_t lo, hi;
  ARG_WORDS(arg, lo, hi);
  double x;
  WORDS_TO_XMM(x, lo, hi);
  int32_t mode = get_x87_round_mode();
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  if (mode == 0 && !(csr & 0x6000u)) return ssse3_core(x, cosine);
  set_round_mode(0);
  PIN(x);
  double result = ssse3_core(x, cosine);
  PIN(result);
  set_round_mode(mode);
  uint32_t now;
  __asm__ volatile("stmxcsr %0" : "=m"(now));
  csr |= now & 0x3Fu;  /* keep the flags raised meanwhile */
  __asm__ volatile("ldmxcsr %0" : : "m"(csr) : "memory");
  return result;
}

double cos_ssse3(double x) { return ssse3_entry(x, 1); }
double sin_ssse3(double x) { return ssse3_entry(x, 0); }
