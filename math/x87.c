/* The x87 variant (levels 1-3): every step in extended precision, with the
 * precision control raised to 64 bits for the call.
 *
 * Method, by |x| (cosine; the sine has odd polynomials on the same ranges):
 *   below 2^-57    1 - |x| (sine: x, less a negligible product for the flags);
 *   below 2^-28    1 - x^2;
 *   below 2^-16    1 + c*x^2, c = 0xBFDFFFFFFFFEAAAB (-0.4999999999951494);
 *   below 2^-10    1 + x^2*(c2 + c4*x^2), c2 = 0xBFDFFFFFFFFFFFFD
 *                  (-0.49999999999999983), c4 = 0x3FA5555549F49F4D
 *                  (0.041666665342119026), fitted to their intervals;
 *   below 0.1875   Taylor to x^10 (sine to x^11);
 *   below 7.84     y = |x| - m*pi/2 (m picked by thresholds on the upper
 *                  word, pi/2 in three doubles), n = the nearest integer to
 *                  32*|y| (truncate_to_int32), r = |y| - n/32 (exact), and
 *                  sin(n/32), cos(n/32) from an 80-bit table combined with
 *                  Taylor polynomials of r to r^7 and r^6 (|r| <= 1/64,
 *                  good to 2^-66 and 2^-63);
 *   from 7.84      the extended-precision routine's kernel (extended.c).
 *
 * Error. Measured against MPFR over 1,733,333,332 arguments (the two long
 * runs of tests/math/bounds.md): cosine at most 0.535757 ulp (at
 * -0x1.7ffff8bef7a58p-3, just below 0.1875, where Taylor's polynomial to
 * x^10, good to 2^-57.8, ends), sine 0.502298 ulp (at 0x1.7fffaea18f5c8p-3,
 * the same place); stated bounds 0.540 and 0.505 ulp. */
#include "math/math_internal.h"

typedef long double ld;

#define PIN(v) __asm__ volatile("" : "+m"(v))

/* Truncation of st0 toward zero through the shared helper. */
static inline int32_t truncate_st0(ld v) {
  int32_t n;
  __asm__ volatile("call truncate_to_int32" : "=a"(n) : "t"(v) : "cc", "memory");
  return n;
}

static ld sin_cos_x87(double x, int selector) {
  uint32_t lo_word, hi_word;
  ARG_WORDS(x, lo_word, hi_word);
  (void)lo_word;
  uint32_t u = hi_word & 0x7FFFFFFFu;
  int negative = (int)(hi_word >> 31);
  ld xx = (ld)x, ax = __builtin_fabsl(xx);
  int cosine = selector == 1;
  if (u < 0x3C600000) {                 /* |x| < 2^-57 */
    if (cosine) return 1.0L - ax;
    return ax == 0 ? xx : xx - xx * 0x1p-64L; /* inexact, and underflow when subnormal */
  }
  ld z = xx * xx;
  if (u < 0x3E300000)                   /* 2^-28 */
    return cosine ? 1.0L - z : xx - xx * z;
  if (u < 0x3EF00000)                   /* 2^-16 */
    return cosine ? 1.0L + (ld)-0x1.ffffffffeaaabp-2 * z : xx + xx * z * (-1.0L / 6);
  if (u < 0x3F500000)                   /* 2^-10 */
    return cosine ? 1.0L + z * ((ld)-0x1.ffffffffffffdp-2 + z * (ld)0x1.5555549f49f4dp-5)
                  : xx + xx * z * (-1.0L / 6 + z * (1.0L / 120));
  if (u < 0x3FC80000) {                 /* 0.1875 */
    if (cosine)
      return 1.0L + z * (-0.5L + z * (1.0L / 24 + z * (-1.0L / 720 + z * (1.0L / 40320 + z * (-1.0L / 3628800)))));
    return xx + xx * z * (-1.0L / 6 + z * (1.0L / 120 + z * (-1.0L / 5040 +
                          z * (1.0L / 362880 + z * (-1.0L / 39916800)))));
  }
  if (u >= 0x401F5A7A)                  /* 7.838356 and beyond */
    return trig_extended_kernel(x, selector);

  /* y = |x| - m*pi/2 with m the nearest multiple, picked by comparing u
   * with the odd multiples of pi/4 (|y| stays within pi/4 and a hair): the
   * products are exact, the differences lose nothing near the multiples. */
  int32_t m = u < 0x3FE921FB ? 0 : u < 0x4002D97C ? 1 : u < 0x400F6A7A ? 2 : u < 0x4015FDBB ? 3 : u < 0x401C463A ? 4 : 5;
  ld y = ax;
  if (m != 0) {
    ld mm = (ld)m;
    y = ((ax - mm * (ld)trig_pi_over_2_parts[0]) - mm * (ld)trig_pi_over_2_parts[1]) -
        mm * (ld)trig_pi_over_2_parts[2];
  }
  int y_negative = y < 0;
  ld ay = y_negative ? -y : y;
  int32_t n = truncate_st0(ay * 32.0L + 0.5L);
  ld r = ay - (ld)n * (1.0L / 32), r2 = r * r;
  ld sr = r + r * r2 * (-1.0L / 6 + r2 * (1.0L / 120 + r2 * (-1.0L / 5040)));
  ld cr = 1.0L + r2 * (-0.5L + r2 * (1.0L / 24 + r2 * (-1.0L / 720)));
  ld S = trig_x87_sincos32[n][0], C = trig_x87_sincos32[n][1];
  ld sin_y = S * cr + C * sr, cos_y = C * cr - S * sr;
  if (y_negative) sin_y = -sin_y;
  ld res;
  if (cosine) {
    switch (m & 3) {
      case 0: res = cos_y; break;
      case 1: res = -sin_y; break;
      case 2: res = -cos_y; break;
      default: res = sin_y; break;
    }
    return res;
  }
  switch (m & 3) {
    case 0: res = sin_y; break;
    case 1: res = cos_y; break;
    case 2: res = -sin_y; break;
    default: res = -cos_y; break;
  }
  return negative ? -res : res;
}

static inline double x87_entry(double x, int selector) {
  uint32_t u = upper_of(x) & 0x7FFFFFFFu;
  if (u >= 0x7FF00000u) {
    if (u == 0x7FF00000u && (uint32_t)bits_of(x) == 0) return x * 0.0; /* infinity: NaN, invalid */
    return x * 1.0;
  }
  uint16_t cw = x87_get_cw(), work = X87_WORK_CW(cw);
  if (cw != work) x87_set_cw(work);
  PIN(x);
  volatile double result = (double)sin_cos_x87(x, selector);
  if (cw != work) x87_set_cw(cw);
  return result;
}

double cos_x87(double x) { return x87_entry(x, 1); }
double sin_x87(double x) { return x87_entry(x, 2); }
