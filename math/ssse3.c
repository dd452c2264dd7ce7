/* The SSSE3 variant (level 6): polynomials below pi/4, the T64 method of the
 * SSE2 variant above, and from 2^17 a double-double reduction modulo pi/4
 * over 24-bit pieces of 4/pi. It computes with round to nearest, setting
 * it (and restoring the caller's modes) when the caller's differ. */
#include "math/math_internal.h"

typedef double v2d __attribute__((vector_size(16)));

#define KEEP(v) __asm__ volatile("" : : "x"(v))
#define PIN(v) __asm__ volatile("" : "+x"(v))

static const double INV = 0x1.45f306dc9c883p+3;   /* 32/pi */
static const double P1 = 0x1.921fb54400000p-4;
static const double P2 = 0x1.0b4611a600000p-38;
static const double P3 = 0x1.3198a2e037073p-73;
static const double ROUNDER = 0x1.8p52;
static const v2d A1 = {-1.0 / 6, -1.0 / 2};
static const v2d A2 = {1.0 / 120, 1.0 / 24};
static const v2d A3 = {-1.0 / 5040, -1.0 / 720};
static const v2d A4 = {0x1.71de3a556c734p-19, 0x1.a01a01a01a01ap-16};

/* Sine Taylor coefficients, x^3 to x^17. */
static const double SIN_T[8] = {-1.0 / 6,         1.0 / 120,           -1.0 / 5040,          1.0 / 362880,
                                -1.0 / 39916800,  1.0 / 6227020800.0,  -1.0 / 1307674368000.0,
                                1.0 / 355687428096000.0};

static inline double two_sum(double a, double b, double* err) {
  double s = a + b, bb = s - a;
  *err = (a - (s - bb)) + (b - bb);
  return s;
}

static inline void split26(double a, double* hi, double* lo) {
  double c = 134217729.0 * a;
  *hi = c - (c - a);
  *lo = a - *hi;
}

static inline double two_prod(double a, double b, double* err) {
  double p = a * b, ah, al, bh, bl;
  split26(a, &ah, &al);
  split26(b, &bh, &bl);
  *err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return p;
}

static inline double round_int(double v) { /* |v| < 2^51 */
  return (v + ROUNDER) - ROUNDER;
}

static inline double pow2(int e) { return from_bits((uint64_t)(e + 1023) << 52); }

int32_t dd_reduce_pi_over_4(double ax, double* hi_out, double* lo_out) {
  uint64_t b = bits_of(ax);
  int e = (int)((b >> 52) & 0x7FF) - 1075;  /* ax = X * 2^e, X of 53 bits */
  uint64_t X = (b & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  double xh = (double)(int64_t)(X >> 26), xl = (double)(int64_t)(X & 0x3FFFFFFull);
  /* xh * piece_i weighs 2^(e+3-24i), xl * piece_i 2^(e-23-24i): pieces below
   * these starts only add multiples of 8. */
  int ih = e >= 0 ? e / 24 + 1 : 0;
  int il = e >= 26 ? (e - 26) / 24 + 1 : 0;
  /* xh * piece_k and xl * piece_(il-ih+k) are added pairwise, the heaviest
   * first; the sum is kept in three parts (a cascade of exact two-sums), so
   * that nothing is lost before the leading bits cancel (down to 2^-62 for
   * some doubles). The first two pairs are taken less a multiple of 8 and
   * the sum is brought to [-1, 1] after each; later products are below 32. */
  double hi = 0, mid = 0, lo = 0, e1, e2;
  int32_t count = 0;
  double wh = pow2(e + 3 - 24 * ih), wl = pow2(e - 23 - 24 * il);  /* weights of the first pair */
  for (int k = 0; k < 9; k++, wh *= 0x1p-24, wl *= 0x1p-24) {
    double ph = xh * trig_four_over_pi_pieces[ih + k] * wh;
    double pl = xl * trig_four_over_pi_pieces[il + k] * wl;
    if (k < 2) {
      ph -= 8.0 * round_int(ph * 0.125);
      pl -= 8.0 * round_int(pl * 0.125);
    }
    hi = two_sum(hi, ph, &e1);
    mid = two_sum(mid, e1, &e2);
    lo += e2;
    hi = two_sum(hi, pl, &e1);
    mid = two_sum(mid, e1, &e2);
    lo += e2;
    if (k < 2) {
      double j = 2.0 * round_int(hi * 0.5);
      hi -= j;
      count += (int32_t)j;
    }
  }
  {
    double j = 2.0 * round_int(hi * 0.5);
    hi -= j;
    count += (int32_t)j;
    hi = two_sum(hi, mid, &mid);
    mid = two_sum(mid, lo, &lo);
    hi = two_sum(hi, mid, &mid);
  }
  if (hi > 1.0) {
    hi -= 2.0;
    count += 2;
  } else if (hi < -1.0) {
    hi += 2.0;
    count -= 2;
  }
  hi = two_sum(hi, mid, &e1);
  lo = e1 + lo;
  /* (hi + lo) * pi/4. */
  double p4h = 0.5 * trig_pi_over_2_parts[0], p4l = 0.5 * trig_pi_over_2_parts[1], err;
  double yh = two_prod(hi, p4h, &err);
  err += hi * p4l + lo * p4h;
  double y = yh + err;
  *lo_out = err - (y - yh);
  *hi_out = y;
  return count;
}

static const double SIGN[2] = {1.0, -1.0};

static double ssse3_core(double x, int cosine) {
  uint64_t b = bits_of(x);
  uint32_t exponent = (uint32_t)(b >> 52) & 0x7FFu;
  double ax = from_bits(b & 0x7FFFFFFFFFFFFFFFull);
  if (exponent == 0x7FF) return (b & 0xFFFFFFFFFFFFFull) ? x * x : x * 0.0;
  if (exponent < 771) {                      /* |x| < 2^-252 */
    if (cosine) return 1.0 - ax;
    double inexact = 1.0 + ax, tiny = x * 0x1.0000000000001p0;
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
  double kd = round_int(y * INV);
  int32_t k = (int32_t)kd;
  const double* e = trig_t64[(uint32_t)(k + 16 * q + (cosine ? 16 : 0)) & 63];
  double c_tail = e[0], s_hi = e[1], s_lo = e[2], c_head = e[3];
  double c = c_head + c_tail;
  double x1 = y - kd * P1;
  double kp2 = kd * P2;
  double r = x1 - kp2;
  double r_lo = (((x1 - r) - kp2) - kd * P3) + y_lo;
  double r2 = r * r;
  v2d rr = {r2, r2};
  v2d p = A1 + A2 * rr + (A3 + A4 * rr) * (rr * rr);
  double t_s = c * r * r2 * p[0];
  double t_c = s_hi * r2 * p[1];
  double h1 = c_head * r;
  double h2 = h1 + s_hi;
  double rct = r * c_tail;
  double head = rct + h2;
  double tail = r_lo * (c - s_hi * r) + s_lo + ((s_hi - h2) + h1) + ((h2 - head) + rct) + t_s + t_c;
  return head + tail;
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
