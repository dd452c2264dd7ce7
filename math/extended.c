/* Sine and cosine in x87 extended precision for any finite double (the
 * table-driven variants from 90112, or from 2^20 through the SSE2 variant;
 * the x87 variant from 7.84), with the precision control raised to 64 bits.
 *
 * Method. The argument is reduced modulo pi/4: below 2^30 inline,
 * n = trunc(|x|*4/pi) + 1 and r = |x| - (n rounded down to even)*pi/4 with
 * -pi/4 in three parts below 2^21 (0xBFE921FB54443000, 0x3D373DCB3B39A000,
 * 0xBA845C06E0E68948) and four above (0xBFE921FB54400000,
 * 0xBDC0B4611A600000, 0xBB93198A2E000000, 0xB96B839A252049C1); from 2^30 by
 * the chunks of 4/pi (reduce_chunks_extended, reduction.c). Then, z = r^2,
 * sin r = r + r*z*S(z) and cos r = 1 + z*C(z), S and C of degree 7 in
 * Estrin's form, bit 1 of n choosing between them and the sign table the
 * sign.
 *
 * Error. Measured against MPFR over 1,733,333,332 arguments (the two long
 * runs of tests/math/bounds.md, the routine called directly): cosine at most
 * 0.501140 ulp (at -0x1.00ef971d6a48bp+21), sine 0.501037 ulp (at
 * 0x1.5ff0ba941966ap+21); stated bounds 0.505 and 0.505 ulp.
 *
 * Coefficients. The first two of each in extended precision, -1/6, 1/120
 * and -1/2, 1/24 rounded to 64 bits; the others as doubles (their rounding
 * cannot show in a double result), near Taylor's:
 *   S: 0xBF2A01A01A01A019 -1.9841269841269839e-4   C: 0xBF56C16C16C16C14 -1.3888888888888883e-3
 *      0x3EC71DE3A556C2C9  2.7557319223981103e-6      0x3EFA01A01A01959E  2.4801587301578208e-5
 *      0xBE5AE64567E732F0 -2.5052108382390747e-8      0xBE927E4FB767ECA0 -2.7557319218192543e-7
 *      0x3DE61245FB517698  1.605904278125548e-10      0x3E21EED8D315BDDB  2.0876754983421024e-9
 *      0xBD6AE7C53DFDA349 -7.646961372069911e-13      0xBDA9393D46DFCF3B -1.147036130558611e-11
 *      0x3CE9242C54260FF1  2.7912451685952993e-15     0x3D2AB0A0F9C17407  4.741088640409499e-14
 * On |r| <= pi/4 the polynomials are good to 2^-67.4 (sine) and 2^-65.3
 * (cosine) of the functions, checked in 300-bit arithmetic. */
#include "math/math_internal.h"

typedef long double ld;

/* Keeps the compiler from moving work on v across a control-word change. */
#define PIN(v) __asm__ volatile("" : "+m"(v))

static const double F = 0x1.45f306dc9c883p+0; /* 4/pi */
static const double A[3] = {-0x1.921fb54443000p-1, 0x1.73dcb3b39a000p-44, -0x1.45c06e0e68948p-87};
static const double B[4] = {-0x1.921fb54400000p-1, -0x1.0b4611a600000p-35, -0x1.3198a2e000000p-70,
                            -0x1.b839a252049c1p-105};
/* Polynomial coefficients (r^3 ... r^17 and r^2 ... r^16): the leading
 * ones in extended precision, the others, whose rounding to double cannot
 * show in a double result, as doubles (faster to load). */
static const ld SIN_HEAD[2] = {-0x1.5555555555555556p-3L, 0x1.1111111111111112p-7L};
static const double SIN_REST[6] = {-1.9841269841269839e-4,  2.7557319223981103e-6, -2.5052108382390747e-8,
                                   1.605904278125548e-10,   -7.646961372069911e-13, 2.7912451685952993e-15};
static const ld COS_HEAD[2] = {-0.5L, 0x1.5555555555555556p-5L};
static const double COS_REST[6] = {-1.3888888888888883e-3, 2.4801587301578208e-5, -2.7557319218192543e-7,
                                   2.0876754983421024e-9,  -1.147036130558611e-11, 4.741088640409499e-14};

/* c0 + c1 z + ... + c7 z^7 in Estrin's form (short dependency chains). */
static inline ld poly8(const ld* head, const double* rest, ld z, ld z2, ld z4) {
  ld a = head[0] + head[1] * z;
  ld b = (ld)rest[0] + (ld)rest[1] * z;
  ld c = (ld)rest[2] + (ld)rest[3] * z;
  ld d = (ld)rest[4] + (ld)rest[5] * z;
  return (a + b * z2) + (c + d * z2) * z4;
}

static inline uint32_t double_int_part(double t) {
  uint64_t b = bits_of(t);
  int e = (int)((b >> 52) & 0x7FF) - 1023;
  if (e < 0) return 0;
  uint64_t m = (b & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  return (uint32_t)(m >> (52 - e));
}

ld trig_extended_kernel(double x, int32_t selector) {
  uint32_t lo_word, hi_word;
  ARG_WORDS(x, lo_word, hi_word);
  (void)lo_word;
  int negative = (int)(hi_word >> 31);
  uint32_t u = hi_word & 0x7FFFFFFFu;
  ld a = __builtin_fabsl((ld)x), r;
  int32_t n;
  if (u >= 0x41D00000) {
    /* As reduce_pi_over_4 computes it, kept in extended precision. */
    ld r_lo;
    n = reduce_chunks_extended(a, (int)(u >> 20) - 1023 + 16383, &r, &r_lo) + 1;
    r += r_lo;
  } else {
    double t = (double)(a * (ld)F);
    n = (int32_t)double_int_part(t) + 1;
    ld m = (ld)(n & ~1);
    if (u < 0x41400000)
      r = ((a + m * (ld)A[0]) + m * (ld)A[1]) + m * (ld)A[2];
    else
      r = (((a + m * (ld)B[0]) + m * (ld)B[1]) + m * (ld)B[2]) + m * (ld)B[3];
  }
  ld z = r * r, z2 = z * z, z4 = z2 * z2;
  ld ps = poly8(SIN_HEAD, SIN_REST, z, z2, z4);
  ld pc = poly8(COS_HEAD, COS_REST, z, z2, z4);
  ld s = r + r * z * ps;
  ld c = 1.0L + z * pc;
  ld res;
  int neg;
  if (selector == 2) {
    res = (n & 2) ? c : s;
    neg = negative ^ ((n >> 2) & 1);
  } else {
    res = (n & 2) ? s : c;
    neg = ((n + 2) >> 2) & 1;
  }
  return neg ? -res : res;
}

void sincos_extended(double x, double* out, int32_t selector) {
  int slot = selector == 2 ? 1 : 0;
  if ((upper_of(x) & 0x7FF00000u) == 0x7FF00000u) {
    out[slot] = x * 0.0; /* NaN stays NaN; infinity gives NaN, invalid */
    return;
  }
  uint16_t cw = x87_get_cw(), work = X87_WORK_CW(cw);
  if (cw != work) x87_set_cw(work);
  PIN(x);
  volatile double result = (double)trig_extended_kernel(x, selector);
  if (cw != work) x87_set_cw(cw);
  out[slot] = result;
}
