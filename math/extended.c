/* Sine and cosine in x87 extended precision for any finite double, with the
 * argument reduced modulo pi/4: Cody-Waite splits of pi/4 below 2^30, the
 * 32-bit chunks of 4/pi (Payne-Hanek) above. The table-driven variants use
 * this path for large arguments, the x87 variant from 7.84 up. */
#include "math/math_internal.h"

typedef long double ld;

union ld_bits {
  ld v;
  struct {
    uint64_t mant;
    uint16_t sign_exp;
  } p;
};

/* Keeps the compiler from moving work on v across a control-word change. */
#define PIN(v) __asm__ volatile("" : "+m"(v))

/* The head of v to 32 significant bits (Veltkamp's split, in registers). */
static inline ld split32(ld v) {
  ld c = v * 0x1.00000001p32L;
  return c - (c - v);
}

/* Integer part of 0 <= v < 2^63, from its bits. */
static inline uint64_t ld_int_part(ld v) {
  union ld_bits u;
  u.v = v;
  int e = (int)(u.p.sign_exp & 0x7FFF) - 16383;
  if (e < 0) return 0;
  return u.p.mant >> (63 - e);
}

/* An integer next to v (the nearest for |v| < 2^62, within 2 below 2^63),
 * in 64-bit precision with round to nearest. */
static inline ld ld_round(ld v) {
  const ld magic = 0x1.8p63L;
  return (v + magic) - magic;
}

static inline ld two_sum(ld a, ld b, ld* err) {
  ld s = a + b;
  ld bb = s - a;
  *err = (a - (s - bb)) + (b - bb);
  return s;
}

static const double F = 0x1.45f306dc9c883p+0; /* 4/pi */
static const double A[3] = {-0x1.921fb54443000p-1, 0x1.73dcb3b39a000p-44, -0x1.45c06e0e68948p-87};
static const double B[4] = {-0x1.921fb54400000p-1, -0x1.0b4611a600000p-35, -0x1.3198a2e000000p-70,
                            -0x1.b839a252049c1p-105};
static const double PI4_SHORT[3] = {0x1.921fb54442d00p-1, 0x1.8469898cc5180p-49, -0x1.fc8f8cbb5bf6cp-98};
static const double PI4_LONG[5] = {0x1.921fb54400000p-1, 0x1.0b4611a600000p-35, 0x1.3198a2e000000p-70,
                                   0x1.b839a25200000p-105, 0x1.27044533e63a0p-143};
static const double PI4_HEAD = 0x1.921fb54400000p-1, PI4_TAIL = 0x1.0b4611a626331p-35;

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

/* Writes head + tail of r (+ r_lo) as two doubles: the head rounded to
 * about 51 bits so that the tail holds the rest exactly enough. */
static void store_split(ld r, ld r_lo, double* out) {
  ld s = r + r_lo;
  ld s_lo = r_lo - (s - r);
  ld t = s * 6144.0L;
  ld u = s + t;
  PIN(u);
  ld head = u - t;
  out[0] = (double)head;
  out[1] = (double)((s - head) + s_lo);
}

/* Payne-Hanek: v * 4/pi modulo 8 from the chunks of 4/pi, for v >= 2^30.
 * Returns the count g = floor(v * 4/pi) mod 8 and leaves f = v*4/pi - m in
 * *hi + *lo, m the even integer nearest to v*4/pi (|f| <= 1). */
static inline int32_t chunk_reduce(ld v, int E, ld* hi_out, ld* lo_out) {
  /* v * 2^-217 in two parts of at most 32 bits (the head a multiple of
   * 2^(E-31-217)), so that every product with a chunk is exact. */
  ld vs = v * 0x1p-217L;
  ld vh = split32(vs), vl = vs - vh;
  /* Products of vh with entries below ih, and of vl below il, are whole
   * multiples of 8: they do not change the result. */
  int ih = E >= 33 ? (E - 33) / 32 + 1 : 1;
  int il = E >= 65 ? (E - 65) / 32 + 1 : 1;
  if (ih > 252) ih = 252;
  if (il > 252) il = 252;
  /* The lowest bit of vh * entry (ih + k) weighs 2^(E-30-32(ih+k)), that of
   * vl * entry (il + k) 2^(E-62-32(il+k)): the products are added pairwise
   * from the heaviest down with their rounding errors kept. The
   * first two pairs are taken less a multiple of 8 (exactly: p < 2^66, so
   * the rounded p/8 is an integer within 2 of it and the difference has few
   * bits) and the sum is brought to [-1, 1], less an even count, after
   * each, so that it keeps its fraction bits; later products are below 8. */
  ld hi = 0, lo = 0, err;
  ld count = 1024.0L; /* an even count, kept as a float (no conversions in the loop) */
  for (int k = 0; k < 2; k++) {
    ld ph = vh * trig_four_over_pi_x87[ih + k], pl = vl * trig_four_over_pi_x87[il + k];
    ph -= 8.0L * ld_round(ph * 0.125L);
    pl -= 8.0L * ld_round(pl * 0.125L);
    hi = two_sum(hi, ph, &err);
    lo += err;
    hi = two_sum(hi, pl, &err);
    lo += err;
    ld j = 2.0L * ld_round(hi * 0.5L);
    hi -= j;
    count += j;
  }
  for (int k = 2; k < 4; k++) {
    hi = two_sum(hi, vh * trig_four_over_pi_x87[ih + k], &err);
    lo += err;
    hi = two_sum(hi, vl * trig_four_over_pi_x87[il + k], &err);
    lo += err;
  }
  /* Pairs 4 to 6 (seven pairs reach 2^-150) are below 2^-62: a plain sum
   * of them is good to 2^-126. */
  ld rest = 0;
  for (int k = 4; k < 7; k++)
    rest += vh * trig_four_over_pi_x87[ih + k] + vl * trig_four_over_pi_x87[il + k];
  lo += rest;
  {
    ld j = 2.0L * ld_round(hi * 0.5L);
    hi -= j;
    count += j;
    ld s = hi + lo;
    lo = lo - (s - hi);
    hi = s;
  }
  if (hi > 1.0L) {
    hi -= 2.0L;
    count += 2.0L;
  } else if (hi < -1.0L) {
    hi += 2.0L;
    count -= 2.0L;
  }
  *hi_out = hi;
  *lo_out = lo;
  if (hi + lo < 0) count -= 1.0L;
  return (int32_t)(ld_int_part(count) & 7);
}

/* v * 4/pi reduced by Payne-Hanek and multiplied back by pi/4, as an
 * extended head and tail; returns the count. */
static inline int32_t chunk_reduce_scaled(ld v, int e, ld* r_out, ld* r_lo_out) {
  ld hi, lo;
  int32_t count = chunk_reduce(v, e - 16383, &hi, &lo);
  /* (hi + lo) * pi/4 with pi/4 = head + tail, the head products exact. */
  ld hh = split32(hi), hl = hi - hh, e1, e2, e3;
  ld r = two_sum(hh * (ld)PI4_HEAD, hl * (ld)PI4_HEAD, &e1);
  r = two_sum(r, hh * (ld)PI4_TAIL, &e2);
  r = two_sum(r, hl * (ld)PI4_TAIL + lo * ((ld)PI4_HEAD + (ld)PI4_TAIL), &e3);
  *r_out = r;
  *r_lo_out = e1 + e2 + e3;
  return count;
}

/* The reduction for a value whose biased extended exponent is e; the
 * control word is already the working one. */
static inline int32_t reduce_core(ld v, int e, double* out) {
  if (e < 16413) {
    ld q = v * (ld)F;
    uint64_t g = ld_int_part(q);
    ld m = (ld)((g + 1) & ~(uint64_t)1);
    const double* parts = e < 16383 + 17 ? PI4_SHORT : PI4_LONG;
    int n = e < 16383 + 17 ? 3 : 5;
    ld r = v - m * (ld)parts[0], r_lo = 0, err;
    for (int i = 1; i < n; i++) {
      r = two_sum(r, -(m * (ld)parts[i]), &err);
      r_lo += err;
    }
    store_split(r, r_lo, out);
    return (int32_t)g;
  }
  ld r, r_lo;
  int32_t count = chunk_reduce_scaled(v, e, &r, &r_lo);
  store_split(r, r_lo, out);
  return count;
}

int32_t reduce_pi_over_4(ld v, int32_t bias, double* out) {
  uint16_t cw = x87_get_cw(), work = X87_WORK_CW(cw);
  if (cw != work) x87_set_cw(work);
  PIN(v);
  union ld_bits u;
  u.v = v;
  int32_t count = reduce_core(v, u.p.sign_exp & 0x7FFF, out);
  PIN(out[0]);
  PIN(out[1]);
  if (cw != work) x87_set_cw(cw);
  return count + bias;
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
    n = chunk_reduce_scaled(a, (int)(u >> 20) - 1023 + 16383, &r, &r_lo) + 1;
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
